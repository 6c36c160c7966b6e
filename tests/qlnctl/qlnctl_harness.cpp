/*
 * Runs programs as child processes and hands their exit code and output to the tests, beside
 * helpers that read and write files and parse JSON. A child's standard streams are files in /tmp
 * rather than pipes, so it can print any amount without blocking while nobody reads. The output is
 * therefore collected only after the child has ended. RunProgram does all this in one call;
 * Process splits it, so that a test can act or send signals while the child runs, then collect the
 * result with wait().
 */
#include "qlnctl_harness.h"
#include "common/test_files.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qlntest {

// An environment variable that is set but empty counts as unset and falls back to the path
// compiled in.
std::string BinDir() {
  const char* env = std::getenv("QLN_BIN_DIR");
  return env && *env ? env : QLN_BIN_DIR;
}

static std::string Slurp(int fd) {
  std::string out;
  // The child writes through a copy of this descriptor and shares its offset, which stands at the
  // end of the output by now.
  lseek(fd, 0, SEEK_SET);
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

static int TempFd() {
  char name[] = "/tmp/qlnctl-io-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  // The file loses its name at once but lives until its last descriptor is closed, so nothing is
  // left in /tmp even if the test crashes.
  unlink(name);
  return fd;
}

Result RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input) {
  // A bare name is looked up in BinDir(), not in PATH; anything with a slash is used as it is.
  std::string path = program.find('/') == std::string::npos ? BinDir() + "/" + program : program;
  int in = TempFd(), out = TempFd(), err = TempFd();
  if (write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    throw std::runtime_error("writing the input failed");
  // The child inherits this offset: without the rewind it would find end of file at once.
  lseek(in, 0, SEEK_SET);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process; 127 is the shell's code for a command not found.
    _exit(127);
  }
  Result r;
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is reported as a shell does: SIGKILL (9) gives 137.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = Slurp(out);
  r.err = Slurp(err);
  close(in);
  close(out);
  close(err);
  return r;
}

// Returns while the child is still running; its input is /dev/null, so a read there ends at once.
Process::Process(const std::string& program, const std::vector<std::string>& args) {
  std::string path = program.find('/') == std::string::npos ? BinDir() + "/" + program : program;
  out_ = TempFd();
  err_ = TempFd();
  pid_ = fork();
  if (pid_ == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out_, 1);
    dup2(err_, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
}

// Blocks until the child ends, without signalling it: one that runs until told to stop needs
// signal() first.
Process::~Process() {
  if (!waited_) wait();
}

// Once the child has been reaped, its pid may belong to another process, so nothing is sent after
// wait().
bool Process::signal(int sig) const { return !waited_ && kill(pid_, sig) == 0; }

// To be called once, as it closes both output files; waited_ keeps the destructor from doing it
// again.
Result Process::wait() {
  Result r;
  int status = 0;
  waitpid(pid_, &status, 0);
  waited_ = true;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = Slurp(out_);
  r.err = Slurp(err_);
  close(out_);
  close(err_);
  return r;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

void WriteText(const std::string& path, const std::string& text) {
  WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  // One read of the whole file: nand.bin is 132 MiB.
  f.seekg(0, std::ios::end);
  std::vector<uint8_t> bytes(static_cast<size_t>(f.tellg()));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::vector<std::string> PartialFiles(const std::string& dir, const std::string& out) {
  std::vector<std::string> found;
  const std::string head = out + ".", tail = ".partial";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The length test asks for at least one character between head and tail, and keeps the
    // subtraction below from wrapping: for "a.bin", "a.bin.7.partial" is found and "a.bin.partial"
    // is not.
    if (name.size() > head.size() + tail.size() && name.compare(0, head.size(), head) == 0 &&
        name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
      found.push_back(name);
  }
  return found;
}

std::vector<uint8_t> ImagePattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  // An xorshift state of 0 would stay 0 for ever; the 1 added keeps seed 0 from that. Seed 0
  // starts at 1, and its first byte is 0x21.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

// ---- JSON -----------------------------------------------------------------------------

const Json& Json::operator[](const std::string& key) const {
  // A missing key gives a reference to this shared empty value, so lookups can be chained without
  // checking each level.
  static const Json kNull;
  auto it = members.find(key);
  return it == members.end() ? kNull : it->second;
}

namespace {

// A recursive descent parser: value() calls itself for nested arrays and objects, and all methods
// advance the one position i_. Errors are thrown, so no partial result is returned.
class Parser {
 public:
  explicit Parser(const std::string& t) : t_(t) {}
  Json document() {
    Json v = value();
    blanks();
    if (i_ != t_.size()) fail("text after the value");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(i_) + " of: " + t_);
  }
  void blanks() {
    while (i_ < t_.size() && std::strchr(" \t\r\n", t_[i_])) ++i_;
  }
  // Blanks are skipped even when the character does not match; the character itself is consumed
  // only on a match.
  bool take(char c) {
    blanks();
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!take(c)) fail(std::string("expected '") + c + "'");
  }
  bool word(const char* w) {
    size_t n = std::strlen(w);
    if (t_.compare(i_, n, w) == 0) {
      i_ += n;
      return true;
    }
    return false;
  }
  std::string string() {
    expect('"');
    std::string out;
    while (true) {
      if (i_ >= t_.size()) fail("unterminated string");
      char c = t_[i_++];
      if (c == '"') return out;
      // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and be
      // refused here.
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= t_.size()) fail("unterminated escape");
      char e = t_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (i_ + 4 > t_.size()) fail("short \\u escape");
          unsigned cp = static_cast<unsigned>(std::stoul(t_.substr(i_, 4), nullptr, 16));
          i_ += 4;
          if (cp < 0x80) {
            out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default: fail("unknown escape");
      }
    }
  }
  Json value() {
    blanks();
    Json v;
    if (i_ >= t_.size()) fail("missing value");
    char c = t_[i_];
    if (c == '{') {
      ++i_;
      v.kind = Json::Object;
      // Empty objects are handled before the loop, which demands a key each time round; a comma
      // before the closing brace therefore fails.
      if (take('}')) return v;
      do {
        blanks();
        std::string k = string();
        expect(':');
        // When a key is repeated, the last value wins.
        v.members[k] = value();
      } while (take(','));
      expect('}');
    } else if (c == '[') {
      ++i_;
      v.kind = Json::Array;
      if (take(']')) return v;
      do v.items.push_back(value());
      while (take(','));
      expect(']');
    } else if (c == '"') {
      v.kind = Json::String;
      v.text = string();
    } else if (word("true")) {
      v.kind = Json::Bool;
      v.boolean = true;
    } else if (word("false")) {
      v.kind = Json::Bool;
    } else if (word("null")) {
    } else {
      size_t end = i_;
      while (end < t_.size() && std::strchr("+-0123456789.eE", t_[end])) ++end;
      // No number character here means no value starts here, as at the bracket in "[1,]".
      if (end == i_) fail("unexpected character");
      v.kind = Json::Number;
      v.number = std::stod(t_.substr(i_, end - i_));
      i_ = end;
    }
    return v;
  }
  const std::string& t_;
  size_t i_ = 0;
};

}  // namespace

Json ParseJson(const std::string& text) { return Parser(text).document(); }

}  // namespace qlntest
