// Contention on the controller: a second process plays the system's own NAND
// driver, taking "NAND_Flash_Controller_Lock" around its own erases, programs
// and reads of the rootfs partition, while qlnctl writes the kernel and changes
// a variable, again and again. Both sides' data must be right, and the board's
// watchers must count no controller access outside the lock (nor with the
// clock gated). Rounds and contended brackets are printed for
// docs/reliability.md (QLN_CONTENTION_REPORT=1).
//
// And a board tool against a running qlnctl: simboard's commands that change
// the flash itself (markbad, create --force) refuse a board that a process has
// the driver loaded on, and while they change it no qlnctl loads the driver.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <board.h>
#include <board_files.h>
#include <host.h>

#include "qlnctl_harness.h"

using namespace qlntest;

namespace {

constexpr uint32_t kBlock = simboard::kBlockDataBytes;
// boot 0/8, env 8/4, kernel 12/8, rootfs 20/16; the peer works in rootfs's last 8 blocks.
constexpr uint32_t kKernelBase = 12 * kBlock;
constexpr uint32_t kPeerFirstBlock = 28, kPeerBlocks = 8;

struct PeerReport {
  unsigned long rounds = 0, pages = 0, mismatches = 0, contended = 0;
};

TEST(Contention, SystemNandDriverAndQlnctlShareTheController) {
  TempDir dir;
  const std::string board = dir.file("b");
  simboard::CreateOptions o;
  o.config.bootLoaderKind = 2;
  o.config.partitions = "mxc_nand:1m(boot),512k(env),1m(kernel),2m(rootfs)";
  o.env = {{"bootdelay", "3"}, {"bootcmd", "run nandboot"}};
  simboard::CreateBoard(board, o);
  const std::string stop = dir.file("stop");
  const unsigned long kMaxRounds = 100000;
  Process peer("qln_nand_peer", {board, std::to_string(kPeerFirstBlock), std::to_string(kPeerBlocks),
                                 std::to_string(kMaxRounds), stop});

  const int kSteps = 6;
  std::vector<uint8_t> last;
  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE(step);
    last = ImagePattern(900 * 1024 + 77 * step + 13, static_cast<uint32_t>(100 + step));
    const std::string image = dir.file("kernel" + std::to_string(step) + ".img");
    WriteFile(image, last);
    Result w = RunProgram("qlnctl", {"--board", board, "write", "kernel", image});
    ASSERT_EQ(w.code, 0) << w.err;
    Result s = RunProgram("qlnctl", {"--board", board, "setvar", "bootdelay", std::to_string(10 + step)});
    ASSERT_EQ(s.code, 0) << s.err;
  }
  WriteText(stop, "");
  Result p = peer.wait();
  PeerReport r;
  ASSERT_EQ(std::sscanf(p.out.c_str(), "rounds=%lu pages=%lu mismatches=%lu contended=%lu", &r.rounds, &r.pages,
                        &r.mismatches, &r.contended),
            4)
      << p.out << p.err;
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(r.mismatches, 0u) << "the peer's own pages were changed under it";
  EXPECT_GT(r.rounds, 0u);
  EXPECT_LT(r.rounds, kMaxRounds) << "the peer stopped before qlnctl was done";

  simboard::FlashFile flash(board);
  EXPECT_EQ(flash.readData(kKernelBase, static_cast<uint32_t>(last.size())), last) << "qlnctl's kernel image";
  Result g = RunProgram("qlnctl", {"--board", board, "getvar", "bootdelay"});
  EXPECT_EQ(g.out, std::to_string(10 + kSteps - 1) + "\n");
  simboard::Stats stats = simboard::ReadStats(board);
  EXPECT_EQ(stats.violations.lockNotHeld, 0u) << "controller accesses outside the lock";
  EXPECT_EQ(stats.violations.clockGated, 0u) << "controller accesses with the clock gated";
  EXPECT_EQ(stats.violations.overProgrammed, 0u);
  if (getenv("QLN_CONTENTION_REPORT"))
    printf("contention: %d qlnctl writes and setvars, peer rounds=%lu pages=%lu contended=%lu mismatches=%lu "
           "lock_not_held=%llu clock_gated=%llu\n",
           kSteps, r.rounds, r.pages, r.contended, r.mismatches,
           static_cast<unsigned long long>(stats.violations.lockNotHeld),
           static_cast<unsigned long long>(stats.violations.clockGated));
}

// A qlnctl write held at a page of the kernel (the hold-page fault) has the
// driver loaded on the board: simboard's commands that change the flash under
// it are refused, naming the process, and change nothing; `simboard fault`
// stays usable (it lets the write go on), the write ends with the image on
// flash as written, and then the same command goes through.
TEST(Contention, SimboardDoesNotChangeTheFlashOfABoardAProcessHasInUse) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // "BOARD" is the board's path
  };
  const Case cases[] = {
      {"markbad a block the write is yet to reach", {"--board", "BOARD", "markbad", "15"}},
      {"markbad with the board from SIMBOARD", {"markbad", "14"}},
      {"create --force", {"create", "--force", "BOARD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string board = dir.file("b");
    simboard::CreateOptions o;
    o.config.bootLoaderKind = 2;
    o.config.partitions = "mxc_nand:1m(boot),512k(env),1m(kernel),2m(rootfs)";  // kernel in blocks 12-19
    simboard::CreateBoard(board, o);
    const std::vector<uint8_t> image = ImagePattern(1000 * 1024, 21);
    WriteFile(dir.file("k.img"), image);
    ASSERT_EQ(RunProgram("simboard", {"--board", board, "fault", "--hold-page", std::to_string(13 * 64)}).code, 0);
    Process write("qlnctl", {"--board", board, "write", "kernel", dir.file("k.img")});
    const std::string held = board + "/" + simboard::files::kHeld;
    for (int i = 0; i < 30000 && !std::ifstream(held).good(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(std::ifstream(held).good()) << "the write was not held";
    const std::vector<uint8_t> before = ReadFile(board + "/" + simboard::files::kFlash);

    std::string line;
    for (const std::string& a : c.args) line += " '" + (a == "BOARD" ? board : a) + "'";
    const bool bySimboard = c.args[0] != "--board" && c.args[0] != "create";
    auto simboardRun = [&] {
      return RunProgram("/bin/sh", {"-c", std::string(bySimboard ? "SIMBOARD='" + board + "' " : "") + "'" +
                                              BinDir() + "/simboard'" + line});
    };
    const Result refused = simboardRun();
    EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("the board " + board + " is in use by process " + std::to_string(write.pid()) +
                               ", which has the driver loaded on it"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("nothing was changed"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("`simboard --board " + board + " fault --clear hold-page` lets it go on"),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(ReadFile(board + "/" + simboard::files::kFlash) == before) << "the flash changed";

    // The fault settings change while it runs: that is what lets it go on.
    ASSERT_EQ(RunProgram("simboard", {"--board", board, "fault", "--clear", "hold-page"}).code, 0);
    const Result w = write.wait();
    ASSERT_EQ(w.code, 0) << w.err;
    const Result read = RunProgram("qlnctl", {"--board", board, "read", "kernel", dir.file("back.img"), "--length",
                                              std::to_string(image.size())});
    ASSERT_EQ(read.code, 0) << read.err;
    EXPECT_TRUE(ReadFile(dir.file("back.img")) == image) << "the image on flash is not the one written";

    const Result after = simboardRun();
    EXPECT_EQ(after.code, 0) << "refused once the write was done: " << after.err;
  }
}

// While a board tool holds the device manager's claim for a change, a qlnctl
// started meanwhile is refused, naming the tool's process, and once the claim
// is let go it runs.
TEST(Contention, NoProcessLoadsTheDriverWhileABoardToolChangesTheBoard) {
  TempDir dir;
  const std::string board = dir.file("b");
  simboard::CreateBoard(board, simboard::CreateOptions{});
  {
    ceplat::BoardChangeClaim claim(board);
    ASSERT_TRUE(claim.held()) << claim.openError() << claim.holder();
    ceplat::BoardChangeClaim second(board);
    EXPECT_FALSE(second.held());
    EXPECT_EQ(second.holder(), std::to_string(getpid()));
    const Result r = RunProgram("qlnctl", {"--board", board, "list"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("is in use by another process, process " + std::to_string(getpid())), std::string::npos)
        << r.err;
  }
  const Result r = RunProgram("qlnctl", {"--board", board, "list"});
  EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
