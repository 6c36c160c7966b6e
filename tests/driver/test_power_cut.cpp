// Power cuts swept over a variable change written back at close: a child process
// loads the driver, changes a variable and closes, and the board cuts its power
// after the N-th flash operation. After every cut the driver loads and opens
// again, the variable holds its old or its new value or is not found, and no
// block outside the environment's has changed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/board_fixture.h"

namespace qlntest {
namespace {

std::vector<uint8_t> BlockRaw(TestBoard& board, uint32_t block) {
  std::vector<uint8_t> raw;
  for (uint32_t p = block * 64; p < (block + 1) * 64; ++p)
    raw.insert(raw.end(), board.Flash().page(p), board.Flash().page(p) + simboard::kPageRawBytes);
  return raw;
}

TEST(PowerCut, VariableWriteBackAtClose) {
  // Flash operations of the child: table scan, environment load, then the
  // write-back (one erase and the block's pages); cuts before, inside and after.
  const uint32_t cuts[] = {1, 3, 66, 67, 68, 100, 131, 132, 0};
  for (uint32_t cut : cuts) {
    SCOPED_TRACE(testing::Message() << "power cut after operation " << cut);
    TestBoard board(UBootBoard());
    const uint32_t envBlock = board.EnvironmentBlock();
    std::vector<std::vector<uint8_t>> before;
    for (uint32_t b = 0; b < simboard::kBlockCount; b += 1) before.push_back(b == envBlock ? std::vector<uint8_t>() : BlockRaw(board, b));

    simboard::Faults faults;
    faults.powerCutAfter = cut;
    board.SetFaults(faults);
    int status = InChild([&] {
      if (!board.Load()) return 10;
      HANDLE h = board.Open();
      if (h == INVALID_HANDLE_VALUE) return 11;
      if (!SetVariable(h, "bootdelay", "10").ok) return 12;
      CloseHandle(h);
      board.Unload();
      return 0;
    });
    EXPECT_TRUE(status == 0 || status == simboard::kPowerCutExitCode) << "child ended with " << status;
    board.SetFaults({});

    ASSERT_TRUE(board.Load()) << "the driver loads after the cut";
    HANDLE h = board.Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "the driver opens after the cut";
    std::optional<std::u16string> value = GetVariable(h, "bootdelay");
    if (value) { EXPECT_TRUE(*value == u"3" || *value == u"10") << "bootdelay is neither old nor new"; }
    if (cut == 0) { EXPECT_EQ(value, u"10") << "without a cut the change is on flash"; }
    board.Close(h);
    board.Unload();
    for (uint32_t b = 0; b < simboard::kBlockCount; ++b) {
      if (b == envBlock) continue;
      ASSERT_EQ(BlockRaw(board, b), before[b]) << "block " << b << " changed";
    }
    ExpectNoViolations(board.Stats());
  }
}

}  // namespace
}  // namespace qlntest
