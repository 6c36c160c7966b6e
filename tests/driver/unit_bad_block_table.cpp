// The bad-block table scan against flash contents laid out by hand: which copy
// answers, which blocks are found, how the two bits of a block are read.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "host.h"
#include "unit_direct.h"

namespace qlntest {
namespace {

constexpr uint32_t kLastBlock = 1023;

// Table bytes with every block good except the listed ones.
std::vector<uint8_t> Marks(const std::vector<uint32_t>& bad) {
  std::vector<uint8_t> marks(256, 0xFF);
  for (uint32_t b : bad) marks[b / 4] &= static_cast<uint8_t>(~(3u << (2 * (b % 4))));
  return marks;
}

void EraseScanArea(simboard::FlashFile& flash) {
  (void)flash;
  EraseBlocks(kLastBlock - 9, 10);
}

void WriteTable(simboard::FlashFile& flash, uint32_t block, const char* marker, uint8_t version,
                const std::vector<uint8_t>& marks) {
  std::vector<uint8_t> page(2048, 0xFF);
  memcpy(page.data(), marks.data(), marks.size());
  uint8_t spare[64];
  memset(spare, 0xFF, sizeof(spare));
  memcpy(spare, marker, 4);
  spare[4] = version;
  flash.programPage(block * 64, page.data(), spare);
}

class BadBlockScan : public ::testing::Test {
 protected:
  void SetUp() override {
    simboard::ResetControllerModel();
    NandController.lastChip = 0;
    driver_ = std::make_unique<DirectDriver>(board_);
    ASSERT_NE(driver_->context(), 0u);
    EraseScanArea(board_.Flash());
  }
  void TearDown() override {
    board_.SetFaults({});
    driver_.reset();
    ExpectNoViolations(board_.Stats());
  }
  bool Scan() {
    Bracket bracket;
    return LoadBadBlockTable();
  }
  TestBoard board_{UBootBoard()};
  std::unique_ptr<DirectDriver> driver_;
};

// Main marks block 5 bad, mirror marks block 6 bad: the answer to those two tells
// which copy is in use.
TEST_F(BadBlockScan, WhichCopyAnswers) {
  struct Table {
    uint32_t block;
    const char* marker;
    uint8_t version;
  };
  struct Case {
    const char* name;
    std::vector<Table> tables;
    uint32_t eccFailBlock;  // first page of this block reads uncorrectable; 0 none
    bool found;
    DWORD kind;
    DWORD mainBlock, mirrorBlock;
  } cases[] = {
      {"main only", {{1023, "Bbt0", 1}}, 0, true, 1, 1023, 0},
      {"mirror only", {{1022, "1tbB", 1}}, 0, true, 2, 0, 1022},
      {"mirror newer 5/6", {{1023, "Bbt0", 5}, {1022, "1tbB", 6}}, 0, true, 2, 1023, 1022},
      {"equal versions 6/6", {{1023, "Bbt0", 6}, {1022, "1tbB", 6}}, 0, true, 1, 1023, 1022},
      {"no wrap-around 255/0", {{1023, "Bbt0", 255}, {1022, "1tbB", 0}}, 0, true, 1, 1023, 1022},
      {"mirror above main", {{1017, "Bbt0", 1}, {1023, "1tbB", 1}}, 0, true, 1, 1017, 1023},
      {"lowest scanned block", {{1016, "1tbB", 3}}, 0, true, 2, 0, 1016},
      {"block count - 9 not scanned", {{1015, "Bbt0", 1}}, 0, false, 0, 0, 0},
      {"nothing on flash", {}, 0, false, 0, 0, 0},
      {"uncorrectable main skipped", {{1023, "Bbt0", 9}, {1022, "1tbB", 1}}, 1023, true, 2, 0, 1022},
      {"two mains: the higher block", {{1023, "Bbt0", 1}, {1020, "Bbt0", 7}}, 0, true, 1, 1023, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EraseScanArea(board_.Flash());
    for (const Table& t : c.tables) {
      bool main = t.marker[0] == 'B';
      WriteTable(board_.Flash(), t.block, t.marker, t.version, Marks(main ? std::vector<uint32_t>{5} : std::vector<uint32_t>{6}));
    }
    simboard::Faults faults;
    if (c.eccFailBlock) faults.ecc.push_back({c.eccFailBlock * 64, 0, 0xF});
    board_.SetFaults(faults);

    EXPECT_EQ(Scan(), c.found);
    EXPECT_EQ(BadBlockTable.kind, c.kind);
    EXPECT_EQ(BadBlockTable.mainBlock, c.mainBlock);
    EXPECT_EQ(BadBlockTable.mirrorBlock, c.mirrorBlock);
    if (c.kind == 1) {
      EXPECT_FALSE(IsBlockGood(5));
      EXPECT_TRUE(IsBlockGood(6));
    } else if (c.kind == 2) {
      EXPECT_TRUE(IsBlockGood(5));
      EXPECT_FALSE(IsBlockGood(6));
    } else {
      EXPECT_TRUE(IsBlockGood(5)) << "without a table every block counts as good";
      EXPECT_TRUE(IsBlockGood(6));
    }
  }
}

// A controller that does not acknowledge the first table block's read is hung:
// the scan ends there, after one bounded wait instead of one per block, finds
// no table (the driver then does not load) and says why in a debug line. An
// uncorrectable page alone does not end it (above: the mirror is still found).
TEST_F(BadBlockScan, HungControllerEndsTheScanAtItsFirstWait) {
  struct LimitScope {
    LimitScope() { g_nandPollLimit = 0x1000; }
    ~LimitScope() { g_nandPollLimit = NAND_POLL_LIMIT; }
  } limit;
  WriteTable(board_.Flash(), 1023, "Bbt0", 1, Marks({5}));
  WriteTable(board_.Flash(), 1022, "1tbB", 1, Marks({6}));
  simboard::Faults faults;
  faults.neverAck = true;
  board_.SetFaults(faults);
  board_.ResetStats();
  board_.ClearDebugLines();
  EXPECT_FALSE(Scan());
  EXPECT_EQ(BadBlockTable.kind, 0u);
  EXPECT_EQ(board_.Stats().pageReads, 1u) << "only block 1023's page was launched";
  bool said = false;
  for (const std::string& line : board_.DebugLines())
    said = said || (line.find("did not acknowledge the read of block 1023") != std::string::npos &&
                    line.find("hung") != std::string::npos);
  EXPECT_TRUE(said) << "no debug line names the hung controller";
  EXPECT_FALSE(g_nandUnanswered) << "the scan acted on it";

  // The controller answers again: the next scan reads the tables as usual.
  board_.SetFaults({});
  EXPECT_TRUE(Scan());
  EXPECT_EQ(BadBlockTable.kind, 1u);
}

TEST_F(BadBlockScan, VersionsAreRecorded) {
  WriteTable(board_.Flash(), 1023, "Bbt0", 0x21, Marks({}));
  WriteTable(board_.Flash(), 1021, "1tbB", 0x42, Marks({}));
  ASSERT_TRUE(Scan());
  EXPECT_EQ(BadBlockTable.mainVersion, 0x21);
  EXPECT_EQ(BadBlockTable.mirrorVersion, 0x42);
  EXPECT_EQ(BadBlockTable.kind, 2u);
}

// Block b's two bits are bits 2(b mod 4) and 2(b mod 4)+1 of byte b / 4; only
// both set means good.
TEST_F(BadBlockScan, TwoBitsPerBlock) {
  struct Case {
    uint8_t byte1;  // table byte 1: blocks 4..7
    bool good4, good5, good6, good7;
  } cases[] = {
      {0x0C, false, true, false, false},  // bits 2 and 3 alone: block 5
      {0x04, false, false, false, false},  // one of block 5's bits: bad
      {0x08, false, false, false, false},
      {0xF3, true, false, true, true},
      {0xFF, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "byte 1 = 0x" << std::hex << int(c.byte1));
    EraseScanArea(board_.Flash());
    std::vector<uint8_t> marks = Marks({});
    marks[1] = c.byte1;
    WriteTable(board_.Flash(), 1023, "Bbt0", 1, marks);
    ASSERT_TRUE(Scan());
    EXPECT_EQ(IsBlockGood(4), c.good4);
    EXPECT_EQ(IsBlockGood(5), c.good5);
    EXPECT_EQ(IsBlockGood(6), c.good6);
    EXPECT_EQ(IsBlockGood(7), c.good7);
    EXPECT_TRUE(IsBlockGood(3));
    EXPECT_TRUE(IsBlockGood(8));
  }
}

TEST_F(BadBlockScan, BlocksBeyondTheDeviceAreBad) {
  WriteTable(board_.Flash(), 1023, "Bbt0", 1, Marks({}));
  ASSERT_TRUE(Scan());
  EXPECT_TRUE(IsBlockGood(1023));
  EXPECT_FALSE(IsBlockGood(1024));
  EXPECT_FALSE(IsBlockGood(5000));
  EXPECT_FALSE(IsBlockGood(0xFFFFFFFFu));
}

TEST(BadBlockTableRecord, EveryBlockGoodBeforeLoading) {
  memset(&BadBlockTable, 0, sizeof(BadBlockTable));  // the record as the DLL's load leaves it
  for (DWORD b : {0u, 5u, 1023u, 1024u, 0xFFFFFFFFu}) EXPECT_TRUE(IsBlockGood(b)) << b;
}

// Without a table the driver does not load, and it leaves the controller as it
// must: clock gated, lock free for the system's NAND driver.
TEST(BadBlockTableRecord, NoTableFailsInitWithClockOffAndLockReleased) {
  simboard::CreateOptions options = UBootBoard();
  options.writeBadBlockTable = false;
  TestBoard board(options);
  simboard::ResetControllerModel();
  DirectDriver driver(board);
  EXPECT_EQ(driver.context(), 0u);
  EXPECT_FALSE(simboard::ControllerSnapshot().clockOn);
  EXPECT_FALSE(ceplat::ThreadHoldsNamedMutex(u"NAND_Flash_Controller_Lock"));
  EXPECT_TRUE(OtherThreadCanTakeControllerLock()) << "another thread can take the lock";
  ExpectNoViolations(board.Stats());
}

}  // namespace
}  // namespace qlntest
