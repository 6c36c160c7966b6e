// SIGINT and SIGTERM sent to qlnctl while it changes the board's configuration
// or writes an image. The signal is sent at points found by watching the
// board's shared counters: before anything, right after the configuration
// block's erase, after k of its page programs, after the write-back. Whatever
// the point, the configuration on flash must be the old one or the new one
// (its checksum valid), never erased or half-written, and the message and exit
// code must say which.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include <board.h>
#include <board_files.h>
#include <board_formats.h>

#include "qlnctl_harness.h"

using namespace qlntest;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool Exited(int pid) {
  siginfo_t info{};
  return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Where the signal goes: -1 once the process has read a page (the driver is
// loading the configuration); k >= 0 once the board has seen a block erase and
// then k page programs from this process.
// True when the signal was sent while the process was still running.
bool SignalAt(Process& p, const std::string& board, int point, int sig) {
  const simboard::Stats base = simboard::ReadStats(board);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const simboard::Stats now = simboard::ReadStats(board);
    const bool reached = point < 0 ? now.pageReads > base.pageReads
                                   : now.blockErases > base.blockErases &&
                                         now.pagePrograms >= base.pagePrograms + static_cast<uint64_t>(point);
    if (!reached) {
      if (Exited(p.pid())) return false;
      continue;
    }
    if (Exited(p.pid())) return false;
    return p.signal(sig);
  }
  return false;
}

// One way of changing the configuration, and how to read it back from flash.
struct Change {
  const char* name;
  simboard::CreateOptions options;
  // The command that sets the value.
  std::vector<std::string> (*command)(const std::string& value);
  // The value on flash, or "" when the configuration there is not valid (checksum).
  std::string (*onFlash)(const std::string& board);
  const char* values[2];
};

std::string UBootValue(const std::string& board) {
  simboard::FlashFile f(board);
  const simboard::BoardConfig c = simboard::LoadBoardConfig(board);
  const uint32_t block = simboard::EnvBlockOf(c, simboard::ReadBadBlockTable(f));
  std::vector<uint8_t> data = f.readData(block * simboard::kBlockDataBytes, simboard::kBlockDataBytes);
  simboard::EnvContents env = simboard::ParseEnvBlock(data.data(), data.size());
  if (!env.crcMatches()) return "";
  for (const auto& [name, value] : env.entries)
    if (name == "bootdelay") return value;
  return "(missing)";
}

simboard::ConfigContents RedBootArea(const std::string& board) {
  simboard::FlashFile f(board);
  const simboard::BoardConfig c = simboard::LoadBoardConfig(board);
  std::vector<uint8_t> area = f.readData(c.redBootConfig, simboard::kConfigAreaBytes);
  return simboard::ParseConfigArea(area.data());
}

std::string RedBootValue(const std::string& board) {
  simboard::ConfigContents cfg = RedBootArea(board);
  if (!cfg.checksumMatches()) return "";
  for (const simboard::ConfigItem& item : cfg.items)
    if (item.key == "bootp_my_ip") return simboard::FormatConfigValue(item);
  return "(missing)";
}

// The kernel entry's data length, when the FIS directory and the configuration
// that shares its block are both intact.
std::string FisValue(const std::string& board) {
  if (!RedBootArea(board).checksumMatches()) return "";
  simboard::FlashFile f(board);
  const simboard::BoardConfig c = simboard::LoadBoardConfig(board);
  const uint32_t base = c.fisDirectory & ~(simboard::kBlockDataBytes - 1);
  std::vector<uint8_t> block = f.readData(base, simboard::kBlockDataBytes);
  for (const simboard::FisEntry& e : simboard::ParseFisBlock(block.data(), c.redBootConfig - base))
    if (e.name == "kernel") return std::to_string(e.dataLength);
  return "";
}

simboard::CreateOptions UBoot() {
  simboard::CreateOptions o;
  o.config.partitions = "mxc_nand:1m(boot),512k(env),1m(kernel),2m(rootfs)";
  o.env = {{"bootdelay", "3"}, {"bootcmd", "run nandboot"}};
  return o;
}

simboard::CreateOptions RedBoot() {
  simboard::CreateOptions o;
  o.config.bootLoaderKind = 1;
  return o;
}

TEST(QlnctlInterrupt, AConfigurationChangeLeavesTheOldOrTheNewValueNeverAnErasedBlock) {
  const Change changes[] = {
      {"U-Boot setvar", UBoot(), [](const std::string& v) { return std::vector<std::string>{"setvar", "bootdelay", v}; },
       UBootValue, {"1", "2"}},
      {"RedBoot setvar", RedBoot(),
       [](const std::string& v) { return std::vector<std::string>{"setvar", "bootp_my_ip", v}; }, RedBootValue,
       {"10.0.0.1", "10.0.0.2"}},
      {"RedBoot setdesc", RedBoot(),
       [](const std::string& v) { return std::vector<std::string>{"setdesc", "kernel", "data-length=" + v}; },
       FisValue, {"1000", "2000"}},
  };
  const int points[] = {-1, 0, 1, 2, 5, 12, 30, 50, 62, 63, 64};
  for (const Change& change : changes) {
    TempDir dir;
    const std::string board = dir.path() + "/b";
    simboard::CreateBoard(board, change.options);
    int inWriteBack = 0;  // signals that came during the write-back and were acted on after it
    int round = 0;
    for (int sig : {SIGINT, SIGTERM}) {
      for (int point : points) {
        const std::string before = change.onFlash(board);
        const std::string asked = change.values[round++ % 2];
        SCOPED_TRACE(std::string(change.name) + ", " + strsignal(sig) + " at point " + std::to_string(point) +
                     ", " + before + " -> " + asked);
        ASSERT_FALSE(before.empty()) << "the configuration is not valid before the change";
        std::vector<std::string> args = {"--board", board};
        for (const std::string& a : change.command(asked)) args.push_back(a);
        Process p("qlnctl", args);
        const bool sent = SignalAt(p, board, point, sig);
        Result r = p.wait();
        const std::string after = change.onFlash(board);
        EXPECT_TRUE(after == before || after == asked) << "flash holds '" << after << "'\n" << r.err;
        const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
        if (r.code == 0) {
          EXPECT_EQ(after, asked) << r.err;
        } else {
          ASSERT_TRUE(sent) << r.err;
          EXPECT_EQ(r.code, 128 + sig) << r.err;
          EXPECT_TRUE(Contains(r.err, "stopped by " + name)) << r.err;
          if (after == asked && before != asked) {
            EXPECT_TRUE(Contains(r.err, "was written to flash")) << r.err;
            if (point >= 0 && point < 64) ++inWriteBack;
          } else {
            EXPECT_TRUE(Contains(r.err, "nothing was changed")) << r.err;
          }
        }
      }
    }
    // The sweep must have met the write-back itself, not only its ends.
    EXPECT_GT(inWriteBack, 0) << change.name;
  }
}

// The board's hold-page fault stops a process right after it reads or
// programs the page, until the faults change; the file "held" in the board
// directory says it is held. A signal sent then reaches the tool at a known
// point of its work, however loaded the machine.
class HeldRun {
 public:
  HeldRun(const std::string& board, uint32_t page, const std::vector<std::string>& args) : board_(board) {
    std::remove((board + "/" + simboard::files::kHeld).c_str());  // none left by an earlier run
    simboard::Faults f;
    f.holdPages = {page};
    simboard::WriteFaults(board, f);
    std::vector<std::string> all = {"--board", board};
    all.insert(all.end(), args.begin(), args.end());
    process_ = std::make_unique<Process>("qlnctl", all);
  }
  // Waits until the process is held at the page (false when it ended first),
  // sends it the signal and lets it go on.
  bool signalWhenHeld(int sig) {
    const std::string held = board_ + "/" + simboard::files::kHeld;
    while (!std::ifstream(held).good()) {
      if (Exited(process_->pid())) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool sent = process_->signal(sig);
    simboard::WriteFaults(board_, simboard::Faults{});
    return sent;
  }
  Result wait() { return process_->wait(); }
  int pid() const { return process_->pid(); }
  // A run left early (a failed check) is let go before it is collected.
  ~HeldRun() { simboard::WriteFaults(board_, simboard::Faults{}); }

 private:
  std::string board_;
  std::unique_ptr<Process> process_;
};

// The kernel partition of UBoot() starts at block 12.
constexpr uint32_t kKernelPage = 12 * simboard::kPagesPerBlock;

TEST(QlnctlInterrupt, AnInterruptedWriteSaysHowMuchOfTheImageThePartitionHolds) {
  TempDir dir;
  const std::string board = dir.path() + "/b";
  simboard::CreateBoard(board, UBoot());
  const std::vector<uint8_t> image = ImagePattern(900 * 1024, 7);
  WriteFile(dir.file("kernel.img"), image);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    // Held a quarter into the image: at its page 112, in the fourth 64 KiB
    // write step (pages 96-127), which the tool finishes before it stops.
    HeldRun run(board, kKernelPage + 112, {"write", "kernel", dir.file("kernel.img")});
    ASSERT_TRUE(run.signalWhenHeld(sig));
    Result r = run.wait();
    ASSERT_EQ(r.code, 128 + sig) << r.err;
    const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
    const std::string says = "stopped by " + name + ": partition 'kernel' (index 2) holds the first ";
    ASSERT_TRUE(Contains(r.err, says)) << r.err;
    const uint64_t held = std::stoull(r.err.substr(r.err.find(says) + says.size()));
    EXPECT_EQ(held, 128u * 2048) << r.err;
    EXPECT_TRUE(Contains(r.err, " of " + std::to_string(image.size()) + " bytes of " + dir.file("kernel.img") +
                                    ", the rest is not written: write the image again"))
        << r.err;
    ASSERT_GT(held, 0u);
    ASSERT_LT(held, image.size());
    // The flash holds exactly those bytes, and the rest of the partition is erased.
    simboard::FlashFile f(board);
    std::vector<uint8_t> flash = f.readData(12 * simboard::kBlockDataBytes, 8 * simboard::kBlockDataBytes);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + held, flash.begin()));
    EXPECT_TRUE(std::all_of(flash.begin() + held, flash.end(), [](uint8_t b) { return b == 0xFF; }));
  }
}

// A signal that comes once the work is done cuts nothing short: the command's
// own result and exit code stand (and a note says the signal came). One that
// comes while a read is under way stops it at its next step, with no OUT left
// (an older OUT as it was).
TEST(QlnctlInterrupt, ASignalOnceTheWorkIsDoneLeavesTheCommandsResult) {
  TempDir dir;
  const std::string board = dir.path() + "/b";
  simboard::CreateBoard(board, UBoot());
  const std::vector<uint8_t> image = ImagePattern(900 * 1024, 9);
  WriteFile(dir.file("kernel.img"), image);
  struct Case {
    const char* name;
    uint32_t page;
    std::vector<std::string> args;
    int code;
    std::string says;  // on standard output for 0, on standard error otherwise
  };
  const Case cases[] = {
      // The program of the image's last page: its last step; the read-back
      // that verifies it comes after the signal.
      {"write, at its last page", kKernelPage + 449, {"write", "kernel", dir.file("kernel.img")}, 0,
       "wrote 921600 bytes to partition 'kernel' (index 2) in "},
      // The environment block (block 8), read when the driver opens.
      {"getvar, at the environment's first page", 8 * simboard::kPagesPerBlock, {"getvar", "bootdelay"}, 0, "3\n"},
      {"getvar -q, the same: nothing printed", 8 * simboard::kPagesPerBlock, {"-q", "getvar", "bootdelay"}, 0, ""},
      {"read, in its middle", kKernelPage + 300, {"read", "kernel", dir.file("out.bin")}, 130,
       "stopped by SIGINT: reading partition 'kernel' (index 2) stopped after "},
      // Over an older OUT, which stays as it was.
      {"read over an older file, in its middle", kKernelPage + 300, {"read", "kernel", dir.file("old.bin")}, 130,
       "; " + dir.file("old.bin") + " was not written; nothing on the board changed"},
      // A read of one driver request: the signal waits for it, and it is the whole read.
      {"read of one request, inside it", kKernelPage, {"read", "kernel", dir.file("one.bin"), "--length", "16"}, 0,
       "read 16 bytes (--length) of partition 'kernel' (index 2)"},
  };
  WriteFile(dir.file("old.bin"), {7, 8, 9});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldRun run(board, c.page, c.args);
    ASSERT_TRUE(run.signalWhenHeld(SIGINT));
    Result r = run.wait();
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_TRUE(Contains(c.code == 0 ? r.out : r.err, c.says)) << r.out << r.err;
    if (c.code == 0 && c.args[0] == "-q") {
      EXPECT_EQ(r.out, "") << "-q: nothing but errors";
      EXPECT_FALSE(Contains(r.err, "SIGINT")) << "-q: nothing but errors\n" << r.err;
    } else if (c.code == 0) {
      // Held at a page, the tool is inside a driver request when the signal comes.
      EXPECT_TRUE(Contains(r.err, "qlnctl: SIGINT came during a driver request, which cannot be stopped; it "
                                  "completed, and so did the command: nothing was cut short"))
          << r.err;
      // Said at once, while the request still waited.
      EXPECT_TRUE(Contains(r.err, "qlnctl: SIGINT noted: the driver request under way cannot be stopped"))
          << r.err;
      EXPECT_FALSE(Contains(r.err, "once the work was done")) << r.err;
      EXPECT_FALSE(Contains(r.err, "stopped by")) << r.err;
    }
  }
  // The write stands, verified; the cut-short read left no file behind.
  simboard::FlashFile f(board);
  EXPECT_TRUE(f.readData(12 * simboard::kBlockDataBytes, static_cast<uint32_t>(image.size())) == image);
  EXPECT_FALSE(std::ifstream(dir.file("out.bin")).good());
  EXPECT_TRUE(PartialFiles(dir.path(), "out.bin").empty());
  EXPECT_EQ(ReadFile(dir.file("old.bin")), (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_TRUE(PartialFiles(dir.path(), "old.bin").empty());
  EXPECT_EQ(ReadFile(dir.file("one.bin")), std::vector<uint8_t>(image.begin(), image.begin() + 16));
}

// A signal while the configuration block is being programmed again: the
// program goes on to the block's end, and the command then stops, saying that
// the block was written but not read back. A restore writes the block as a
// setvar's write-back does, and says so the same way, with the same exit code.
TEST(QlnctlInterrupt, ASignalDuringTheWriteBackStopsSetvarAndRestoreAlikeOnceTheBlockIsWritten) {
  TempDir dir;
  const std::string board = dir.path() + "/b";
  simboard::CreateBoard(board, UBoot());
  ASSERT_EQ(RunProgram("qlnctl", {"--board", board, "save-config", dir.file("saved.bin")}).code, 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* value;  // bootdelay on flash afterwards
    const char* says;
  } cases[] = {
      {"setvar", {"setvar", "bootdelay", "9"}, "9",
       "the new value of 'bootdelay' was written to flash (the configuration is new); it was not read back to check"},
      {"restore-config", {"restore-config", dir.file("saved.bin")}, "3",
       " was written into partition 'env' (the configuration is restored); it was not read back to check"},
  };
  // The environment's second page (block 8): read at open and when the block
  // is kept, then programmed; the hold at its program is the one signalled.
  const uint32_t page = 8 * simboard::kPagesPerBlock + 1;
  for (int sig : {SIGTERM, SIGHUP}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + strsignal(sig));
      ASSERT_EQ(RunProgram("qlnctl", {"--board", board, "setvar", "bootdelay", "7"}).code, 0);
      const simboard::Stats base = simboard::ReadStats(board);
      HeldRun run(board, page, c.args);
      // Each hold at a read is let go (a change of the fault settings) until
      // the one that comes after the block's erase.
      bool sent = false;
      for (int holds = 0; holds < 8 && !sent; ++holds) {
        const std::string held = board + "/" + simboard::files::kHeld;
        while (!std::ifstream(held).good() && !Exited(run.pid())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (Exited(run.pid())) break;
        if (simboard::ReadStats(board).blockErases > base.blockErases) {
          sent = run.signalWhenHeld(sig);
          break;
        }
        // New settings end this hold and hold at the page again. They differ in
        // size from the last (a page no command here touches is added or left
        // out): the board tells new settings by the file's inode, size and
        // time, and a quick rewrite can get the same inode and time.
        simboard::Faults f;
        f.holdPages = {page};
        if (holds % 2 == 0) f.holdPages.push_back(1000 * simboard::kPagesPerBlock);
        const auto operations = [&] {
          const simboard::Stats st = simboard::ReadStats(board);
          return st.pageReads + st.pagePrograms + st.blockErases;
        };
        const uint64_t before = operations();
        simboard::WriteFaults(board, f);
        // Gone on once the board sees its next operation (the next hold may
        // write the marker again at once).
        while (operations() == before && !Exited(run.pid())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(sent) << "never held after the erase";
      Result r = run.wait();
      EXPECT_EQ(r.code, 128 + sig) << r.out << r.err;
      EXPECT_TRUE(Contains(r.err, "stopped by " + std::string(sig == SIGTERM ? "SIGTERM" : "SIGHUP") + ": ")) << r.err;
      EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
      EXPECT_FALSE(Contains(r.err, "nothing was cut short")) << r.err;
      EXPECT_EQ(UBootValue(board), c.value) << "the block is whole on flash";
    }
  }
}

// SIGINT while the environment block is read (at open, and again when the
// block is kept) stops every command that would change the configuration
// before its erase: the block on flash stays as it was, byte for byte.
TEST(QlnctlInterrupt, AnEarlySignalStopsEveryConfigurationChangeBeforeItsErase) {
  TempDir dir;
  const std::string board = dir.path() + "/b";
  simboard::CreateBoard(board, UBoot());
  WriteFile(dir.file("k.img"), ImagePattern(5000, 4));
  ASSERT_EQ(RunProgram("qlnctl", {"--board", board, "save-config", dir.file("saved.bin")}).code, 0);
  ASSERT_EQ(RunProgram("qlnctl", {"--board", board, "setvar", "bootdelay", "7"}).code, 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {"restore-config", {"restore-config", dir.file("saved.bin")}, "nothing was erased or written"},
      {"setvar", {"setvar", "bootdelay", "9"}, "nothing was changed"},
      {"erase env", {"erase", "env"}, "nothing was erased"},
      {"write env", {"write", "env", dir.file("k.img")}, "nothing was erased or written"},
  };
  const uint32_t envPage = 8 * simboard::kPagesPerBlock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simboard::FlashFile before(board);
    const std::vector<uint8_t> env = before.readData(8 * simboard::kBlockDataBytes, 4 * simboard::kBlockDataBytes);
    HeldRun run(board, envPage + 3, c.args);
    ASSERT_TRUE(run.signalWhenHeld(SIGINT));
    Result r = run.wait();
    EXPECT_EQ(r.code, 130) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, std::string("stopped by SIGINT: ") + c.says)) << r.err;
    simboard::FlashFile after(board);
    EXPECT_TRUE(after.readData(8 * simboard::kBlockDataBytes, 4 * simboard::kBlockDataBytes) == env);
    EXPECT_EQ(UBootValue(board), "7");
  }
}

}  // namespace
