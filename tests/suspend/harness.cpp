/*
 * Launches Suspend in a child process and turns what it leaves behind into an Outcome that tests
 * can query. MakeBoard writes the board directory, StartSuspend forks and points the child's trace
 * and standard error at files in it, and WaitSuspend reaps the child, reads both files and
 * normally deletes the directory. The two halves share the Outcome: its boardDir, set by the
 * first, is where the second looks, so both need the same object. ReadTrace and ParseCall also
 * work alone, on a trace still being written.
 */
#include "harness.h"
#include "common/test_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace suspendtest {

// An absent field yields a fixed text instead of throwing, so a comparison in a test fails
// readably. The text is static because a reference to it is returned.
const std::string& Call::operator[](const std::string& key) const {
  static const std::string missing = "<missing>";
  auto it = fields.find(key);
  return it == fields.end() ? missing : it->second;
}

// Splits e.g. `Foo text="a b" n=1` into name Foo and fields text → `a b`, n → `1`. A repeated key
// keeps its last value.
Call ParseCall(const std::string& line) {
  Call c;
  c.line = line;
  size_t i = line.find(' ');
  // Without a space, find gives npos: the whole line becomes the name and the loop is skipped.
  c.name = line.substr(0, i);
  while (i != std::string::npos && i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t eq = line.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = line.substr(i, eq - i);
    std::string value;
    size_t j = eq + 1;
    if (j < line.size() && line[j] == '"') {
      for (++j; j < line.size() && line[j] != '"'; ++j) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (line[j] == '\\' && j + 1 < line.size()) ++j;
        value += line[j];
      }
      // Steps over the closing quote. If there was none, j lands past the end and the outer loop
      // stops.
      ++j;
    } else {
      while (j < line.size() && line[j] != ' ') value += line[j++];
    }
    c.fields[key] = value;
    i = j;
  }
  return c;
}

std::vector<Call> Outcome::All(const std::string& name) const {
  std::vector<Call> out;
  for (const Call& c : calls)
    if (c.name == name) out.push_back(c);
  return out;
}

// A negative from counts as 0, so a search can start at an earlier result plus one even when that
// result was -1.
int Outcome::IndexOf(const std::string& name, int from) const {
  for (size_t i = size_t(std::max(from, 0)); i < calls.size(); ++i)
    if (calls[i].name == name) return int(i);
  return -1;
}

// Counts lines, not occurrences: a line holding the text twice adds one.
int Outcome::ErrorLines(const std::string& text) const {
  int n = 0;
  std::istringstream in(errors);
  std::string line;
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

std::string Outcome::Dump() const {
  std::string out = "exit " + std::to_string(exitCode) + "\n--- record\n";
  for (const Call& c : calls) out += c.line + "\n";
  out += "--- standard error\n" + errors;
  return out;
}

// A non-empty QLN_BIN_DIR in the environment overrides the path compiled in under the same name.
std::string BinDir() {
  const char* env = std::getenv("QLN_BIN_DIR");
  return env && *env ? env : QLN_BIN_DIR;
}

// An unknown GPIO state or call name throws, so a typo in a test cannot pass as a board without
// faults.
std::string MakeBoard(const Board& board, const std::string& guiFail) {
  std::string dir = testfiles::MakeTempDir("suspend-board-");
  std::ofstream toml(dir + "/board.toml");
  toml << "[screen]\nwidth = " << board.width << "\nheight = " << board.height << "\n\n[faults]\n";
  if (board.gpio == "absent") toml << "gpio_absent = true\n";
  else if (board.gpio == "setup-fails") toml << "gpio_setup_fails = true\n";
  else if (board.gpio != "ok") throw std::runtime_error("no such GPIO state " + board.gpio);
  if (guiFail == "RegisterClassW") toml << "fail_register_class = true\n";
  else if (guiFail == "CreateWindowExW") toml << "fail_create_window = true\n";
  else if (!guiFail.empty()) throw std::runtime_error("no fault makes " + guiFail + " fail");
  return dir;
}

// A file that cannot be opened gives an empty list, which lets callers poll before the first call
// is recorded.
std::vector<Call> ReadTrace(const std::string& path) {
  std::vector<Call> calls;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) calls.push_back(ParseCall(line));
  return calls;
}

int StartSuspend(const Launch& run, Outcome* outcome) {
  outcome->boardDir = MakeBoard(run.board, run.guiFail);
  std::string program = BinDir() + "/Suspend";
  std::string trace = outcome->boardDir + "/trace.txt";
  std::string errors = outcome->boardDir + "/stderr.txt";
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setenv("SIMBOARD", outcome->boardDir.c_str(), 1);
    setenv("SIMBOARD_TRACE", trace.c_str(), 1);
    // The child inherits the test's environment, so an empty setting must be removed explicitly;
    // otherwise the tester's own DISPLAY would reach the program.
    if (run.input.empty()) unsetenv("SIMBOARD_INPUT"); else setenv("SIMBOARD_INPUT", run.input.c_str(), 1);
    if (run.display.empty()) unsetenv("DISPLAY"); else setenv("DISPLAY", run.display.c_str(), 1);
    int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, 2);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) { dup2(null, 0); dup2(null, 1); }
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and stream buffers copied from
    // the test process; the parent sees exit code 127.
    _exit(127);
  }
  return pid;
}

void WaitSuspend(int pid, int timeoutMs, Outcome* outcome) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      // Replaces the status of the killed child with a marker that the exit code line below maps
      // to -1.
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  outcome->exitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(outcome->boardDir + "/stderr.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  outcome->errors = ss.str();
  outcome->calls = ReadTrace(outcome->boardDir + "/trace.txt");
  // Comes last, since the files read above live in this directory. The error_code overload keeps a
  // failed removal from throwing.
  if (!std::getenv("SUSPEND_TEST_KEEP_BOARDS")) {
    std::error_code ec;
    std::filesystem::remove_all(outcome->boardDir, ec);
  }
}

Outcome RunSuspend(const Launch& run) {
  Outcome outcome;
  int pid = StartSuspend(run, &outcome);
  WaitSuspend(pid, run.timeoutMs, &outcome);
  return outcome;
}

}  // namespace suspendtest
