// The configuration blocks against the board's flash, the driver initialised
// directly: loading and writing back the FIS block and the environment block,
// their dirty flags, error codes and debug lines, and what a failure leaves on
// flash.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "unit_direct.h"

namespace qlntest {
namespace {

// Tests here run a load or write function of the driver on a fresh simulated board and compare
// three things: the bytes on flash, the dirty flag in the device context, and the thread's last
// error or the captured debug lines. Start builds the board first and the driver on top of it, and
// Stop takes them down in the reverse order. Flash contents and faults are set on the board, past
// the driver, while the environment block's location is passed in through driver globals. Those
// globals and the device fields have to be set after Start, which creates the driver they belong
// to.
const uint32_t kBlock = simboard::kBlockDataBytes;
const uint32_t kPages = simboard::kPagesPerBlock;
const uint32_t kPage = simboard::kPageDataBytes;
// The directory starts on a block boundary, so the division is exact: 0x07F80000 / 0x20000 is
// block 1020.
const uint32_t kFisBlockNumber = kFisDirectory / kBlock;
// Planted as the last error before a call, so that a call which sets no code can be told from one
// which does.
const DWORD kSentinel = 0x12345678;

// Erases first because programming NAND can only clear bits. `bytes` must hold at least kBlock
// bytes, since the loop reads a full block from it whatever its size.
void PutBlock(TestBoard& board, uint32_t block, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> spare(simboard::kPageSpareBytes, 0xFF);
  board.Flash().eraseBlock(block);
  // Pages are numbered across the whole chip: page 5 of block 1020 is 1020 * 64 + 5 = 65285,
  // filled from offset 10240 of `bytes`.
  for (uint32_t k = 0; k < kPages; ++k) board.Flash().programPage(block * kPages + k, bytes.data() + k * kPage, spare.data());
}

// Compares whole lines, so `wanted` must include the closing "\r\n".
bool HasLine(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& line : lines)
    if (line == wanted) return true;
  return false;
}

class ConfigFlash : public ::testing::Test {
 protected:
  void Start(const simboard::CreateOptions& options) {
    Stop();  // the earlier board of a case table goes first
    board_ = std::make_unique<TestBoard>(options);
    // The controller model and NandController are global and outlive a board, so both are reset
    // before the next driver is built.
    simboard::ResetControllerModel();
    NandController.lastChip = 0;
    driver_ = std::make_unique<DirectDriver>(*board_);
    ASSERT_NE(driver_->context(), 0u) << "QLN_Init failed";
    device_ = driver_->device();
    // Zeroed for each board, so bytes loaded in an earlier case cannot satisfy a later comparison.
    buffer_.assign(kBlock, 0);
  }
  // Reads the violation counters while the board still exists, then drops the driver before the
  // board it was built on. Calling it again, or before any Start, does nothing.
  void Stop() {
    if (board_) ExpectNoViolations(board_->Stats());
    driver_.reset();
    board_.reset();
  }
  void TearDown() override { Stop(); }

  std::unique_ptr<TestBoard> board_;
  std::unique_ptr<DirectDriver> driver_;
  // Borrowed from driver_, so it is valid only from Start until the next Stop.
  DeviceContext* device_ = nullptr;
  std::vector<uint8_t> buffer_;
};

// ---- FIS block ----------------------------------------------------------------------------

TEST_F(ConfigFlash, FisBlockLoadedWholeAndWrittenBack) {
  Start(RedBootBoard());
  const std::vector<uint8_t> image = Pattern(kBlock, 5);
  PutBlock(*board_, kFisBlockNumber, image);
  // Set by hand, so the FALSE expected below can only come from the load.
  device_->fisDirty = TRUE;
  ASSERT_TRUE(LoadFisBlock(device_, buffer_.data()));
  EXPECT_EQ(buffer_, image);
  EXPECT_FALSE(device_->fisDirty);

  // A different pattern from the loaded one, so writing the old image back would not pass.
  std::vector<uint8_t> changed = Pattern(kBlock, 6);
  device_->fisDirty = TRUE;
  const uint64_t erases = board_->Stats().blockErases;
  ASSERT_TRUE(WriteFisBlock(device_, changed.data()));
  EXPECT_FALSE(device_->fisDirty);
  EXPECT_EQ(board_->ReadData(kFisDirectory, kBlock), changed);
  EXPECT_EQ(board_->Stats().blockErases, erases + 1);
  EXPECT_EQ(board_->Stats().violations.overProgrammed, 0u);
}

TEST_F(ConfigFlash, FisBlockFailures) {
  struct Case {
    const char* what;
    bool nullBuffer;
    bool programFails, eraseFails;
    LONG error;
  };
  const Case cases[] = {
      {"no buffer", true, false, false, QLN_ERR_NO_OUTBUF},
      {"program fails", false, true, false, QLN_ERR_PROGRAM},
      {"erase fails", false, false, true, QLN_ERR_ERASE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(RedBootBoard());
    // Taken before the faults are set, as the reference for the rows that must not change flash.
    const std::vector<uint8_t> before = board_->ReadData(kFisDirectory, kBlock);
    simboard::Faults faults;
    if (c.programFails) faults.programFailBlocks.push_back(kFisBlockNumber);
    if (c.eraseFails) faults.eraseFailBlocks.push_back(kFisBlockNumber);
    board_->SetFaults(faults);
    device_->fisDirty = TRUE;
    std::vector<uint8_t> changed = Pattern(kBlock, 9);
    SetLastError(kSentinel);
    EXPECT_FALSE(WriteFisBlock(device_, c.nullBuffer ? nullptr : changed.data()));
    EXPECT_EQ(static_cast<LONG>(GetLastError()), c.error);
    EXPECT_TRUE(device_->fisDirty) << "the copy stays dirty";
    const std::vector<uint8_t> after = board_->ReadData(kFisDirectory, kBlock);
    // The write erases before it programs, so a program failure costs the old contents and the
    // block reads as 0xFF. A missing buffer or a failed erase leaves the old bytes in place.
    if (c.programFails) {
      EXPECT_EQ(after, std::vector<uint8_t>(kBlock, 0xFF)) << "erased, and nothing programmed after the failure";
    } else {
      EXPECT_EQ(after, before) << "flash untouched";
    }
    if (c.nullBuffer) {
      SetLastError(kSentinel);
      EXPECT_FALSE(LoadFisBlock(device_, nullptr));
      EXPECT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_NO_OUTBUF);
    }
    board_->SetFaults(simboard::Faults());
  }
}

// An uncorrectable page stops the load: the pages before it are in the buffer,
// no driver code is set.
TEST_F(ConfigFlash, FisBlockReadFailure) {
  Start(RedBootBoard());
  const std::vector<uint8_t> image = Pattern(kBlock, 11);
  PutBlock(*board_, kFisBlockNumber, image);
  simboard::Faults faults;
  // The fault is on page 5 of the block, so the five pages before it, 5 * 2048 = 10240 bytes, are
  // what the comparison below covers.
  faults.ecc.push_back({kFisBlockNumber * kPages + 5, 1, 0xF});
  board_->SetFaults(faults);
  device_->fisDirty = TRUE;
  SetLastError(kSentinel);
  EXPECT_FALSE(LoadFisBlock(device_, buffer_.data()));
  EXPECT_EQ(GetLastError(), kSentinel);
  EXPECT_TRUE(device_->fisDirty);
  EXPECT_EQ(std::memcmp(buffer_.data(), image.data(), 5 * kPage), 0);
  board_->SetFaults(simboard::Faults());
}

// A directory address inside a block: both directions refuse it before any
// flash operation, with a line saying why.
TEST_F(ConfigFlash, FisDirectoryInsideABlockIsRefused) {
  Start(RedBootBoard());
  // Two blocks are compared because a block-sized write from 0x07F80800 would run on into the
  // following one.
  const std::vector<uint8_t> before = board_->ReadData(kFisDirectory, 2 * kBlock);
  board_->ResetStats();
  // 0x800 is one page: the address is still the start of a page, but not of a block.
  device_->fisDirectory = kFisDirectory + 0x800;
  board_->ClearDebugLines();
  EXPECT_FALSE(LoadFisBlock(device_, buffer_.data()));
  EXPECT_FALSE(WriteFisBlock(device_, buffer_.data()));
  EXPECT_EQ(board_->Stats().pageReads, 0u);
  EXPECT_EQ(board_->Stats().blockErases, 0u);
  EXPECT_EQ(board_->ReadData(kFisDirectory, 2 * kBlock), before);
  EXPECT_TRUE(HasLine(board_->DebugLines(),
                      "[LoadFisBlock]: FIS directory address 0x07f80800 is not the start of a flash block, refused\r\n"));
  EXPECT_TRUE(HasLine(board_->DebugLines(),
                      "[WriteFisBlock]: FIS directory address 0x07f80800 is not the start of a flash block, refused\r\n"));
}

// ---- environment block ------------------------------------------------------------------

TEST_F(ConfigFlash, EnvBlockChosenPastBadBlocks) {
  // `start` is where the search begins and `used` the block it must settle on, with 0 for none. At
  // most three blocks are tried: from 8 with 8 and 9 bad it takes 10, and with 10 bad as well it
  // gives up.
  struct Case {
    const char* what;
    DWORD start;
    std::vector<uint32_t> bad;
    bool ok;
    DWORD used;
  };
  const Case cases[] = {
      {"first good", 8, {}, true, 8},
      {"one bad", 8, {8}, true, 9},
      {"two bad", 8, {8, 9}, true, 10},
      {"three bad", 8, {8, 9, 10}, false, 0},
      {"bad beyond the three do not matter", 8, {11, 12}, true, 8},
      {"block 0 is never used", 0, {}, false, 0},
      {"block 0 bad, block 1 used", 0, {0}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    simboard::CreateOptions options = UBootBoard();
    options.badBlocks = c.bad;
    options.writeEnv = false;
    Start(options);
    std::vector<uint8_t> image = Pattern(kBlock, 20);
    // Only the expected block gets the image, so a load from any other block fails the comparison.
    // Rows that expect failure have `used` 0 and are skipped, or block 0 would be erased here.
    if (c.ok) PutBlock(*board_, c.used, image);
    g_envPartitionFound = TRUE;
    g_envBlockNumber = c.start;
    device_->envDirty = TRUE;
    board_->ClearDebugLines();
    ASSERT_EQ(LoadEnvBlock(device_, buffer_.data()), c.ok);
    // The load stores its choice in this global, 0 when it finds no block, and the write-back
    // below has to land in the same block.
    EXPECT_EQ(g_envBlockNumber, c.used);
    if (!c.ok) {
      EXPECT_TRUE(board_->DebugLines().empty()) << "no message";
      continue;
    }
    EXPECT_FALSE(device_->envDirty);
    EXPECT_EQ(buffer_, image);
    // Written back where it was read, the bad blocks untouched.
    std::vector<uint8_t> changed = Pattern(kBlock, 21);
    device_->envDirty = TRUE;
    ASSERT_TRUE(WriteEnvBlock(device_, changed.data()));
    EXPECT_FALSE(device_->envDirty);
    EXPECT_EQ(board_->ReadData(c.used * kBlock, kBlock), changed);
    for (uint32_t b : c.bad) EXPECT_EQ(board_->Stats().eraseCounts[b], 0u) << "bad block " << b << " erased";
  }
}

// A missing partition gives the same code as a missing buffer, for the write and for the load.
// Both are refused before the erase, so block 8 keeps its bytes.
TEST_F(ConfigFlash, EnvBlockFailures) {
  struct Case {
    const char* what;
    bool nullBuffer, noPartition, programFails, eraseFails;
    LONG error;
  };
  const Case cases[] = {
      {"no buffer", true, false, false, false, QLN_ERR_NO_OUTBUF},
      {"no partition", false, true, false, false, QLN_ERR_NO_OUTBUF},
      {"program fails", false, false, true, false, QLN_ERR_PROGRAM},
      {"erase fails", false, false, false, true, QLN_ERR_ERASE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(UBootBoard());
    g_envPartitionFound = c.noPartition ? FALSE : TRUE;
    g_envBlockNumber = 8;
    const std::vector<uint8_t> before = board_->ReadData(8 * kBlock, kBlock);
    simboard::Faults faults;
    if (c.programFails) faults.programFailBlocks.push_back(8);
    if (c.eraseFails) faults.eraseFailBlocks.push_back(8);
    board_->SetFaults(faults);
    std::vector<uint8_t> changed = Pattern(kBlock, 30);
    BYTE* buffer = c.nullBuffer ? nullptr : changed.data();
    // Must still be TRUE after each failed write, so the unsaved copy is not taken for a stored
    // one.
    device_->envDirty = TRUE;
    SetLastError(kSentinel);
    EXPECT_FALSE(WriteEnvBlock(device_, buffer));
    EXPECT_EQ(static_cast<LONG>(GetLastError()), c.error);
    EXPECT_TRUE(device_->envDirty);
    const std::vector<uint8_t> after = board_->ReadData(8 * kBlock, kBlock);
    if (c.programFails) {
      EXPECT_EQ(after, std::vector<uint8_t>(kBlock, 0xFF));
    } else {
      EXPECT_EQ(after, before);
    }
    if (c.nullBuffer || c.noPartition) {
      SetLastError(kSentinel);
      EXPECT_FALSE(LoadEnvBlock(device_, buffer));
      EXPECT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_NO_OUTBUF);
    }
    board_->SetFaults(simboard::Faults());
  }
}

TEST_F(ConfigFlash, EnvBlockReadFailureNamesThePage) {
  Start(UBootBoard());
  g_envPartitionFound = TRUE;
  g_envBlockNumber = 8;
  simboard::Faults faults;
  // Page 37 of block 8 is 8 * 64 + 37 = 549, or 0x225: the debug line gives the chip-wide page
  // number, not the one within the block.
  faults.ecc.push_back({8 * kPages + 37, 0, 0xF});
  board_->SetFaults(faults);
  board_->ClearDebugLines();
  SetLastError(kSentinel);
  EXPECT_FALSE(LoadEnvBlock(device_, buffer_.data()));
  // As with the FIS block, a failed read sets no driver code, so the planted value survives.
  EXPECT_EQ(GetLastError(), kSentinel);
  EXPECT_TRUE(HasLine(board_->DebugLines(),
                      "[LoadEnvBlock]: failed to read NAND flash sector at sectoraddress 0x00000225 !\r\n"));
  board_->SetFaults(simboard::Faults());
}

}  // namespace
}  // namespace qlntest
