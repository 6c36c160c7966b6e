// Contention on the controller: a second process plays the system's own NAND
// driver, taking "NAND_Flash_Controller_Lock" around its own erases, programs
// and reads of the rootfs partition, while qlnctl writes the kernel and changes
// a variable, again and again. Both sides' data must be right, and the board's
// watchers must count no controller access outside the lock (nor with the
// clock gated). Rounds and contended brackets are printed for
// docs/reliability.md (QLN_CONTENTION_REPORT=1).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <board.h>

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

}  // namespace
