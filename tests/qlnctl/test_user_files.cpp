// The files qlnctl writes and reads at a user's word (read's OUT, save-config's
// FILE, restore-config's FILE, scripts, images): what becomes of the name given,
// whatever it is now; that a refused or failed write leaves nothing of its own
// behind; and that a file that cannot be read is refused as cleanly as a
// missing one.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <board.h>
#include <board_files.h>

#include "common/test_files.h"
#include "qlnctl_harness.h"

using namespace qlntest;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The names in a directory, "." and ".." left out.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

constexpr uint32_t kBlock = simboard::kBlockDataBytes;
constexpr uint32_t kEnvBase = 8 * kBlock, kEnvSize = 4 * kBlock;
constexpr uint32_t kKernelBase = 12 * kBlock, kKernelSize = 8 * kBlock;
constexpr uint32_t kReadBytes = 300000;  // more than a pipe holds: the reader must keep up

// A default U-Boot board in b/ of a temporary directory whose other entries the
// test makes; kept configuration files go to kept/.
class Place {
 public:
  Place() {
    simboard::CreateOptions o;
    o.config.bootLoaderKind = 2;
    o.config.partitions = "mxc_nand:1m(boot),512k(env),1m(kernel)";
    o.env = {{"bootdelay", "3"}, {"bootcmd", "run nandboot"}};
    simboard::CreateBoard(dir_.path() + "/b", o);
    setenv("QLNCTL_BACKUP_DIR", (dir_.path() + "/kept").c_str(), 1);
  }
  ~Place() { unsetenv("QLNCTL_BACKUP_DIR"); }
  std::string dir() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string board() const { return dir_.path() + "/b"; }
  Result qlnctl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--board", board()});
    return RunProgram("qlnctl", args);
  }
  std::vector<uint8_t> flash(uint32_t address, uint32_t length) const {
    simboard::FlashFile f(board());
    return f.readData(address, length);
  }

 private:
  TempDir dir_;
};

// A save that cannot land leaves the name as it was and no file of its own
// beside it, whatever stopped it.
TEST(QlnctlOutputFiles, AFailedSaveLeavesNothingBehind) {
  struct Case {
    const char* name;
    const char* file;  // FILE, in the temporary directory
    const char* says;
  };
  const Case cases[] = {
      {"a directory", "d2", "it is a directory"},
      {"a directory that does not exist", "nodir/saved.bin", "cannot write"},
      {"a path through a regular file", "plain/saved.bin", "cannot write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Place place;
    ASSERT_EQ(mkdir(place.file("d2").c_str(), 0755), 0);
    WriteText(place.file("plain"), "x");
    const std::set<std::string> before = Names(place.dir());
    Result r = place.qlnctl({"--json", "save-config", place.file(c.file)});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    EXPECT_TRUE(ParseJson(r.out).has("error")) << r.out;
    EXPECT_EQ(Names(place.dir()), before);
    EXPECT_TRUE(Names(place.file("d2")).empty());
  }
}

// What a FIFO or a socket in the test's directory is sent while a command
// runs: a thread takes it in as it comes, and ends when the sender closes or,
// once stop() is called, when nothing more is there (a command that never
// opened it leaves it empty, never the test waiting).
class Receiver {
 public:
  static std::unique_ptr<Receiver> Fifo(const std::string& path) {
    if (mkfifo(path.c_str(), 0644) != 0) return nullptr;
    // Opened without waiting, before the command: the command's own open then
    // finds its reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 ? nullptr : std::unique_ptr<Receiver>(new Receiver(fd, false));
  }
  static std::unique_ptr<Receiver> Socket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return nullptr;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0)
      return nullptr;
    return std::unique_ptr<Receiver>(new Receiver(fd, true));
  }
  ~Receiver() {
    stop();
    ::close(fd_);
  }
  // The bytes received, once the sender is done.
  const std::vector<uint8_t>& stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return bytes_;
  }

 private:
  Receiver(int fd, bool listening) : fd_(fd) {
    thread_ = std::thread([this, listening] { listening ? Accept() : Take(fd_); });
  }
  void Accept() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) continue;
      Take(c);
      ::close(c);
      return;
    }
  }
  // Reads until the end (0 once something came) or, when stopping, until
  // nothing more is there.
  void Take(int fd) {
    bool came = false;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 20);
      char buffer[65536];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        bytes_.insert(bytes_.end(), buffer, buffer + n);
        came = true;
        continue;
      }
      if ((n == 0 && came) || (stopping_ && (n == 0 || errno == EAGAIN))) return;
    }
  }

  int fd_;
  std::atomic<bool> stopping_{false};
  std::vector<uint8_t> bytes_;
  std::thread thread_;
};

// The commands that write a file the user names, each with the bytes it is to
// write there (read from the flash apart from the tool).
struct Writer {
  const char* name;
  std::function<Result(const Place&, const std::string&)> run;
  std::function<std::vector<uint8_t>(const Place&)> expected;
};

const Writer kWriters[] = {
    {"qlnctl read",
     [](const Place& p, const std::string& out) {
       return p.qlnctl({"read", "kernel", out, "--length", std::to_string(kReadBytes)});
     },
     [](const Place& p) { return p.flash(kKernelBase, kReadBytes); }},
    {"qlnctl save-config", [](const Place& p, const std::string& out) { return p.qlnctl({"save-config", out}); },
     [](const Place& p) { return p.flash(kEnvBase, kEnvSize); }},
    {"simboard dump",
     [](const Place& p, const std::string& out) { return RunProgram("simboard", {"dump", p.board(), "kernel", out}); },
     [](const Place& p) { return p.flash(kKernelBase, kKernelSize); }},
};

// A kernel partition that holds an image, so that no two of its pieces look alike.
void FillKernel(const Place& p) {
  WriteFile(p.file("k.img"), ImagePattern(kKernelSize, 3));
  ASSERT_EQ(p.qlnctl({"write", "kernel", p.file("k.img"), "--no-verify"}).code, 0);
  ASSERT_EQ(unlink(p.file("k.img").c_str()), 0);
}

bool IsKind(const std::string& path, mode_t kind) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// A file's bytes; empty when there is no file to read.
std::vector<uint8_t> Bytes(const std::string& path) {
  try {
    return ReadFile(path);
  } catch (const std::exception&) {
    return {};
  }
}

std::string LinkText(const std::string& path) {
  char to[4096];
  const ssize_t n = readlink(path.c_str(), to, sizeof to);
  return n < 0 ? "" : std::string(to, size_t(n));
}

// The name the user gives, by what it is before the command: a regular file
// is replaced whole (its permission bits kept), a link's final target is
// written and the link stays a link, a FIFO and a socket are written into
// directly and stay what they were, a directory is refused; and nothing else
// appears beside any of them, nor does a file of the user's named like a
// partial file (out.partial) change or go.
TEST(QlnctlOutputFiles, EachKindOfNameIsWrittenAsItIs) {
  enum Kind { New, Regular, NewBesidePartial, RegularBesidePartial, LinkToFile, LinkToNew, LinkChain, Fifo, Socket,
              Directory };
  struct Case {
    const char* name;
    Kind kind;
    std::set<std::string> made;  // the names the command adds
  };
  const Case cases[] = {
      {"a name not taken", New, {"out"}},
      {"an older regular file", Regular, {}},
      {"a name not taken, beside the user's out.partial", NewBesidePartial, {"out"}},
      {"an older regular file, beside the user's out.partial", RegularBesidePartial, {}},
      {"a link to a regular file", LinkToFile, {}},
      {"a link to a name not taken", LinkToNew, {"made"}},
      {"a relative link to a relative link in another directory", LinkChain, {}},
      {"a FIFO", Fifo, {}},
      {"a socket", Socket, {}},
      {"a directory", Directory, {}},
  };
  for (const Writer& w : kWriters) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(w.name) + " into " + c.name);
      Place place;
      FillKernel(place);
      const std::string out = place.file("out");
      std::unique_ptr<Receiver> receiver;
      const bool besidePartial = c.kind == NewBesidePartial || c.kind == RegularBesidePartial;
      if (besidePartial) WriteText(out + ".partial", "my own notes\n");
      switch (c.kind) {
        case New:
        case NewBesidePartial: break;
        case Regular:
        case RegularBesidePartial:
          WriteText(out, "older");
          ASSERT_EQ(chmod(out.c_str(), 0600), 0);
          break;
        case LinkToFile:
          WriteText(place.file("real"), "older");
          ASSERT_EQ(symlink("real", out.c_str()), 0);
          break;
        case LinkToNew: ASSERT_EQ(symlink("made", out.c_str()), 0); break;
        case LinkChain:
          // out -> sub/link -> ../real (relative to sub, so real beside out)
          ASSERT_EQ(mkdir(place.file("sub").c_str(), 0755), 0);
          WriteText(place.file("real"), "older");
          ASSERT_EQ(symlink("../real", place.file("sub/link").c_str()), 0);
          ASSERT_EQ(symlink("sub/link", out.c_str()), 0);
          break;
        case Fifo:
          receiver = Receiver::Fifo(out);
          ASSERT_TRUE(receiver) << std::strerror(errno);
          break;
        case Socket:
          receiver = Receiver::Socket(out);
          ASSERT_TRUE(receiver) << std::strerror(errno);
          break;
        case Directory: ASSERT_EQ(mkdir(out.c_str(), 0755), 0); break;
      }
      std::set<std::string> after = Names(place.dir());
      after.insert(c.made.begin(), c.made.end());
      const std::vector<uint8_t> expected = w.expected(place);
      Result r = w.run(place, out);
      const std::vector<uint8_t> received = receiver ? receiver->stop() : std::vector<uint8_t>{};
      EXPECT_EQ(Names(place.dir()), after) << "nothing beside the name but what it names";
      if (besidePartial) {
        EXPECT_EQ(testfiles::ReadText(out + ".partial"), "my own notes\n");
      }
      switch (c.kind) {
        case New:
        case Regular:
        case NewBesidePartial:
        case RegularBesidePartial:
          EXPECT_EQ(r.code, 0) << r.err;
          EXPECT_TRUE(IsKind(out, S_IFREG));
          EXPECT_EQ(Bytes(out), expected);
          if (c.kind == Regular || c.kind == RegularBesidePartial) {
            struct stat st;
            EXPECT_EQ(stat(out.c_str(), &st) == 0 ? st.st_mode & 0777 : 0, 0600u) << "the older file's permission bits";
          }
          break;
        case LinkToFile:
        case LinkToNew:
        case LinkChain:
          EXPECT_EQ(r.code, 0) << r.err;
          EXPECT_EQ(LinkText(out), c.kind == LinkToFile ? "real" : c.kind == LinkToNew ? "made" : "sub/link");
          if (c.kind == LinkChain) {
            EXPECT_EQ(LinkText(place.file("sub/link")), "../real");
          }
          EXPECT_TRUE(IsKind(place.file(c.kind == LinkToNew ? "made" : "real"), S_IFREG));
          EXPECT_EQ(Bytes(place.file(c.kind == LinkToNew ? "made" : "real")), expected);
          break;
        case Fifo:
        case Socket:
          EXPECT_EQ(r.code, 0) << r.err;
          EXPECT_TRUE(IsKind(out, c.kind == Fifo ? S_IFIFO : S_IFSOCK));
          EXPECT_EQ(received, expected);
          break;
        case Directory:
          EXPECT_EQ(r.code, 1) << r.out;
          EXPECT_TRUE(Contains(r.err, "cannot write " + out + ": it is a directory")) << r.err;
          EXPECT_TRUE(IsKind(out, S_IFDIR));
          EXPECT_TRUE(Names(out).empty());
          break;
      }
    }
  }
}

// Two commands writing one OUT at once: a qlnctl read, held at a page of the
// kernel after its partial file is open, and a simboard dump of the same
// partition that runs meanwhile (the dump reads nand.bin, not through the
// controller, so the hold does not stop it). Each writes a partial file of its
// own: the dump's complete file is OUT first, the read's replaces it whole
// when it ends, and neither fails or leaves anything beside OUT.
TEST(QlnctlOutputFiles, TwoWritersOfOneNameAtOnceEachCompleteAWholeFile) {
  Place place;
  FillKernel(place);
  const std::string out = place.file("out");
  const std::string held = place.board() + "/" + simboard::files::kHeld;
  std::remove(held.c_str());
  simboard::Faults hold;
  hold.holdPages = {(kKernelBase / kBlock + 1) * simboard::kPagesPerBlock};  // the kernel's second block
  simboard::WriteFaults(place.board(), hold);
  Process reader("qlnctl", {"--board", place.board(), "read", "kernel", out, "--length", std::to_string(kReadBytes)});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::ifstream(held).good() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(std::ifstream(held).good()) << "the read was not held";
  Result dump = RunProgram("simboard", {"dump", place.board(), "kernel", out});
  EXPECT_EQ(dump.code, 0) << dump.err;
  EXPECT_EQ(Bytes(out), place.flash(kKernelBase, kKernelSize)) << "the dump's whole file";
  simboard::WriteFaults(place.board(), simboard::Faults{});
  Result read = reader.wait();
  EXPECT_EQ(read.code, 0) << read.err;
  EXPECT_EQ(Bytes(out), place.flash(kKernelBase, kReadBytes)) << "the read's whole file";
  EXPECT_TRUE(PartialFiles(place.dir(), "out").empty());
}

// A device node (made here, the null device's numbers) stays the device it
// was: the bytes go into it, no regular file takes its place.
TEST(QlnctlOutputFiles, ADeviceIsWrittenIntoAndStaysADevice) {
  if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.name);
    Place place;
    const std::string out = place.file("mynull");
    if (mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
      GTEST_SKIP() << "mknod is refused here: " << std::strerror(errno);
    const std::set<std::string> before = Names(place.dir());
    Result r = w.run(place, out);
    EXPECT_EQ(r.code, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    EXPECT_EQ(Names(place.dir()), before);
  }
}

// A read that stops at a page it cannot read leaves in a FIFO what it wrote
// there, in order, and says so; an older regular OUT stays as it was.
TEST(QlnctlOutputFiles, AStoppedReadSaysWhatADirectTargetGot) {
  Place place;
  FillKernel(place);
  simboard::Faults ecc;
  ecc.ecc = {{(12 + 2) * simboard::kPagesPerBlock + 1, 0, 0xF}};  // image block 2
  simboard::WriteFaults(place.board(), ecc);
  const std::string out = place.file("ff");
  std::unique_ptr<Receiver> receiver = Receiver::Fifo(out);
  ASSERT_TRUE(receiver) << std::strerror(errno);
  Result r = place.qlnctl({"read", "kernel", out});
  const std::vector<uint8_t> received = receiver->stop();
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.err, out + " (a FIFO, written into directly) got the first " +
                                  std::to_string(received.size()) + " bytes of them"))
      << r.err;
  EXPECT_GT(received.size(), 0u);
  EXPECT_LE(received.size(), 2 * kBlock);
  EXPECT_EQ(received, place.flash(kKernelBase, uint32_t(received.size())));
  EXPECT_TRUE(IsKind(out, S_IFIFO));
}

// Sends `text` into a FIFO once a reader has it open, from a thread; gives up
// when stop() comes first (a command that never opens it leaves the test
// waiting for nothing).
class Sender {
 public:
  Sender(const std::string& path, std::string text) {
    thread_ = std::thread([this, path, text = std::move(text)] {
      int fd = -1;
      while (!stopping_ && (fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      for (size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n <= 0) break;
        at += size_t(n);
      }
      ::close(fd);
    });
  }
  ~Sender() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A file to read that is no readable file (a directory, a path through a
// regular file) is refused as a missing one is: exit 1, the reason, the --json
// error object, nothing on the flash changed.
TEST(QlnctlInputFiles, AnInputThatCannotBeReadIsRefusedAndChangesNothing) {
  struct Command {
    std::vector<std::string> words;  // FILE follows them
    const char* nothing;
  };
  const Command commands[] = {
      {{"restore-config"}, "nothing was changed"},
      {{"setvar", "--script"}, "nothing was changed"},
      {{"run"}, "nothing was run"},
      {{"write", "kernel"}, "nothing was erased or written"},
  };
  struct Input {
    const char* name;
    const char* file;
    std::string says;
  };
  const Input inputs[] = {
      {"a directory", "adir", "is a directory"},
      {"a path through a regular file", "plain/x", std::strerror(ENOTDIR)},
  };
  Place place;
  ASSERT_EQ(mkdir(place.file("adir").c_str(), 0755), 0);
  WriteText(place.file("plain"), "bootdelay 9\n");
  const std::vector<uint8_t> before = place.flash(kEnvBase, kEnvSize + kKernelSize);
  for (const Command& c : commands) {
    for (const Input& in : inputs) {
      SCOPED_TRACE(c.words[0] + " " + in.name);
      std::vector<std::string> args = {"--json"};
      args.insert(args.end(), c.words.begin(), c.words.end());
      args.push_back(place.file(in.file));
      Result r = place.qlnctl(args);
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_TRUE(Contains(r.err, in.says)) << r.err;
      EXPECT_TRUE(Contains(r.err, c.nothing)) << r.err;
      Json json;
      try {
        json = ParseJson(r.out);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "no JSON on standard output: " << e.what() << ": " << r.out;
        continue;
      }
      const Json& error = json.kind == Json::Array && !json.items.empty() ? json[0] : json;  // run: one per line
      EXPECT_TRUE(Contains(error["error"].text, in.says)) << r.out;
      EXPECT_EQ(error["exit_code"].integer(), 1) << r.out;
    }
  }
  EXPECT_EQ(place.flash(kEnvBase, kEnvSize + kKernelSize), before);
}

// A script or a kept image that comes through a FIFO (as a shell's <(...)
// gives one) is read to its end.
TEST(QlnctlInputFiles, AScriptOrAKeptImageThroughAFifoIsReadToItsEnd) {
  Place place;
  ASSERT_EQ(place.qlnctl({"save-config", place.file("saved.bin")}).code, 0);
  const std::vector<uint8_t> saved = ReadFile(place.file("saved.bin"));
  ASSERT_EQ(mkfifo(place.file("ff").c_str(), 0644), 0);
  {
    Sender sender(place.file("ff"), "bootdelay 9\nbootcmd run other\n");
    Result r = place.qlnctl({"setvar", "--script", place.file("ff")});
    sender.stop();
    EXPECT_EQ(r.code, 0) << r.err;
  }
  EXPECT_EQ(place.qlnctl({"getvar", "bootdelay"}).out, "9\n");
  EXPECT_EQ(place.qlnctl({"getvar", "bootcmd"}).out, "run other\n");
  {
    Sender sender(place.file("ff"), std::string(saved.begin(), saved.end()));
    Result r = place.qlnctl({"restore-config", place.file("ff")});
    sender.stop();
    EXPECT_EQ(r.code, 0) << r.err;
  }
  EXPECT_EQ(place.qlnctl({"getvar", "bootdelay"}).out, "3\n");
  EXPECT_EQ(place.flash(kEnvBase, kEnvSize), saved);
}

}  // namespace
