// The NAND layer against the board's controller model: built-in parameters,
// page read and program at every buffer alignment, ECC status decoding, chip
// select, addressing, failing operations and a hung controller.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include <ceddk.h>

#include "unit_direct.h"

namespace qlntest {
namespace {

class NandLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    simboard::ResetControllerModel();
    NandController.lastChip = 0;
    driver_ = std::make_unique<DirectDriver>(board_);
    ASSERT_NE(driver_->context(), 0u) << "QLN_Init failed on a default board";
    board_.ResetStats();
  }
  void TearDown() override {
    driver_.reset();
    ExpectNoViolations(board_.Stats());
  }

  TestBoard board_{UBootBoard()};
  std::unique_ptr<DirectDriver> driver_;
};

TEST(NandParams, DefaultsAndBothInstancesAfterInit) {
  NandParameters p;
  memset(&p, 0, sizeof(p));
  NandFillDefaults(p);
  EXPECT_EQ(p.blockCount, 1024u);
  EXPECT_EQ(p.blockBytes, 0x20000u);
  EXPECT_EQ(p.blockBytes, DWORD(p.pagesPerBlock) * p.pageBytes);
  EXPECT_EQ(p.pageBytes, 2048);
  EXPECT_EQ(p.spareBytes, 64);
  EXPECT_EQ(p.chipId, 0xF1ECu);
  EXPECT_EQ(p.statusFailBit, 0);
  EXPECT_EQ(p.statusCommand, 0x70);
  EXPECT_EQ(p.readCommand1 | p.readCommand2 << 8, 0x3000);
  EXPECT_EQ(p.programCommand1 | p.programCommand2 << 8, 0x1080);
  EXPECT_EQ(p.eraseCommand1 | p.eraseCommand2 << 8, 0xD060);
  EXPECT_EQ(p.readIdCommand, 0x90);
  EXPECT_EQ(p.resetCommand, 0xFF);
  EXPECT_EQ(p.chipCount, 1);
  // The two command bytes of a pair are adjacent, first command first.
  EXPECT_EQ(offsetof(NandParameters, readCommand2), offsetof(NandParameters, readCommand1) + 1);
  EXPECT_EQ(offsetof(NandParameters, programCommand2), offsetof(NandParameters, programCommand1) + 1);
  EXPECT_EQ(offsetof(NandParameters, eraseCommand2), offsetof(NandParameters, eraseCommand1) + 1);

  TestBoard board(UBootBoard());
  memset(&g_nandGeometry, 0xA5, sizeof(g_nandGeometry));  // init must zero it before filling
  memset(&NandController.params, 0, sizeof(NandController.params));
  DirectDriver driver(board);
  ASSERT_NE(driver.context(), 0u);
  EXPECT_EQ(memcmp(&g_nandGeometry, &NandController.params, sizeof(NandParameters)), 0);
  EXPECT_EQ(memcmp(&g_nandGeometry, &p, sizeof(NandParameters)), 0);
  ExpectNoViolations(board.Stats());
}

// Buffers at every address modulo 4, programmed and read back byte-exactly, with
// the bytes around the caller's buffer left alone.
TEST_F(NandLayer, ReadAndProgramAtEveryAlignment) {
  const DWORD page = 5 * 64 + 3;
  for (unsigned writeAlign = 0; writeAlign < 4; ++writeAlign) {
    for (unsigned readAlign = 0; readAlign < 4; ++readAlign) {
      SCOPED_TRACE(testing::Message() << "program buffer at +" << writeAlign << ", read buffer at +" << readAlign);
      std::vector<uint8_t> data = Pattern(2048, writeAlign * 4 + readAlign + 1);
      alignas(4) uint8_t spare[64];
      for (int i = 0; i < 64; ++i) spare[i] = static_cast<uint8_t>(0xC0 ^ i);
      alignas(4) uint8_t source[2048 + 8];
      memcpy(source + writeAlign, data.data(), 2048);

      EraseBlocks(page / 64, 1);
      {
        Bracket bracket;
        ASSERT_TRUE(NandProgramPage(page, source + writeAlign, spare));
      }
      ASSERT_EQ(memcmp(board_.Flash().page(page), data.data(), 2048), 0) << "flash holds other bytes";
      ASSERT_EQ(memcmp(board_.Flash().spare(page), spare, 64), 0) << "spare in sector order";

      alignas(4) uint8_t destination[2048 + 8];
      memset(destination, 0x5A, sizeof(destination));
      alignas(4) uint8_t readSpare[64];
      {
        Bracket bracket;
        ASSERT_TRUE(NandReadPage(page, destination + readAlign, readSpare));
      }
      EXPECT_EQ(memcmp(destination + readAlign, data.data(), 2048), 0);
      EXPECT_EQ(memcmp(readSpare, spare, 64), 0);
      for (unsigned i = 0; i < readAlign; ++i) EXPECT_EQ(destination[i], 0x5A) << "byte before the buffer";
      for (unsigned i = readAlign + 2048; i < sizeof(destination); ++i)
        EXPECT_EQ(destination[i], 0x5A) << "byte after the buffer";
    }
  }
}

TEST_F(NandLayer, NullBuffersFailWithoutTouchingTheController) {
  alignas(4) uint8_t main[2048], spare[64];
  Bracket bracket;
  EXPECT_FALSE(NandReadPage(10, nullptr, spare));
  EXPECT_FALSE(NandReadPage(10, main, nullptr));
  EXPECT_FALSE(NandProgramPage(10, nullptr, spare));
  EXPECT_FALSE(NandProgramPage(10, main, nullptr));
  simboard::Stats s = board_.Stats();
  EXPECT_EQ(s.pageReads, 0u);
  EXPECT_EQ(s.pagePrograms, 0u);
}

// The ECC status nibbles of one page read: four fields count (one per 512-byte
// sector); 0xF in any of them fails the read and leaves the buffers untouched.
TEST_F(NandLayer, EccStatusFields) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> fields;  // sector, value
    bool ok;
  } cases[] = {
      {"clean", {}, true},
      {"corrected 0x0 0xE 0x3 0x1", {{1, 0xE}, {2, 0x3}, {3, 0x1}}, true},
      {"uncorrectable third field", {{2, 0xF}}, false},
      {"uncorrectable first field", {{0, 0xF}}, false},
      {"uncorrectable last field", {{3, 0xF}}, false},
      {"0xF in the fifth field ignored", {{4, 0xF}}, true},
  };
  const DWORD page = 7 * 64 + 1;
  std::vector<uint8_t> data = Pattern(2048, 77);
  alignas(4) uint8_t spare[64];
  memset(spare, 0x3C, sizeof(spare));
  EraseBlocks(7, 1);
  board_.Flash().programPage(page, data.data(), spare);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simboard::Faults faults;
    for (auto [sector, value] : c.fields) faults.ecc.push_back({page, sector, value});
    board_.SetFaults(faults);
    alignas(4) uint8_t main[2048], readSpare[64];
    memset(main, 0x11, sizeof(main));
    memset(readSpare, 0x22, sizeof(readSpare));
    simboard::ControllerRegisters after;
    bool ok;
    {
      Bracket bracket;
      ok = NandReadPage(page, main, readSpare);
      after = simboard::ControllerSnapshot();
    }
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(memcmp(main, data.data(), 2048), 0);
      EXPECT_EQ(memcmp(readSpare, spare, 64), 0);
    } else {
      EXPECT_EQ(std::vector<uint8_t>(main, main + 2048), std::vector<uint8_t>(2048, 0x11)) << "main buffer touched";
      EXPECT_EQ(std::vector<uint8_t>(readSpare, readSpare + 64), std::vector<uint8_t>(64, 0x22));
      EXPECT_EQ(after.handshake, 0u) << "a failed read clears the handshake register";
      EXPECT_EQ(after.statusSummary, 0u) << "a failed read clears the status summary";
    }
  }
  board_.SetFaults({});
}

// The chip-select field is written only when the chip changes.
TEST_F(NandLayer, ChipSelectWrittenOnlyOnChange) {
  const DWORD chipMask = 0x7000;
  volatile ULONG* config = reinterpret_cast<volatile ULONG*>(NandController.window[0] + 0x1E34);
  Bracket bracket;
  // Another driver left chip 5 selected; ours believes chip 0 is: no write.
  WRITE_REGISTER_ULONG(config, (READ_REGISTER_ULONG(config) & ~chipMask) | (5u << 12));
  NandController.lastChip = 0;
  NandEraseBlock(20);  // goes to chip 5, which this board does not have
  EXPECT_EQ((simboard::ControllerSnapshot().config & chipMask) >> 12, 5u);
  // Ours last selected chip 3: the erase selects chip 0.
  NandController.lastChip = 3;
  ASSERT_TRUE(NandEraseBlock(20));
  EXPECT_EQ(simboard::ControllerSnapshot().config & chipMask, 0u);
  EXPECT_EQ(NandController.lastChip, 0u);
  // Chips 8 and above are not selectable.
  NandSelectChip(9);
  EXPECT_EQ(NandController.lastChip, 0u);
  EXPECT_EQ(simboard::ControllerSnapshot().config & chipMask, 0u);
  NandSelectChip(2);
  EXPECT_EQ((simboard::ControllerSnapshot().config & chipMask) >> 12, 2u);
  NandSelectChip(0);
}

TEST_F(NandLayer, PageAndBlockAddressing) {
  volatile ULONG* address8 = reinterpret_cast<volatile ULONG*>(NandController.window[0] + 0x1E24);
  alignas(4) uint8_t main[2048], spare[64];
  Bracket bracket;
  WRITE_REGISTER_ULONG(address8, 0xABCD0000u);
  NandReadPage(0x12345, main, spare);  // beyond this chip: only the registers matter
  simboard::ControllerRegisters r = simboard::ControllerSnapshot();
  EXPECT_EQ(r.address0, 0x23450000u);
  EXPECT_EQ(r.address8 & 0xFFFF, 0x0001u);
  EXPECT_EQ(r.address8 >> 16, 0xABCDu) << "upper half of address register 8 preserved";
  EXPECT_EQ(r.command, 0x3000u);

  NandEraseBlock(0x1234);
  r = simboard::ControllerSnapshot();
  EXPECT_EQ(r.address0, 0x48D00u);
  EXPECT_EQ(r.address8 & 0xFFFF, 0u);
  EXPECT_EQ(r.address8 >> 16, 0xABCDu);
  WRITE_REGISTER_ULONG(address8, 0);
}

TEST_F(NandLayer, EraseAndProgramReachTheAddressedBlockAndPage) {
  const DWORD block = 30;
  std::vector<uint8_t> data = Pattern(2048, 9);
  alignas(4) uint8_t spare[64];
  memset(spare, 0xFF, sizeof(spare));
  // Dirty blocks 29..31, erase 30: only 30 is erased.
  std::vector<uint8_t> zeros(2048, 0);
  for (DWORD b = 29; b <= 31; ++b) board_.Flash().programPage(b * 64 + 2, zeros.data(), spare);
  {
    Bracket bracket;
    ASSERT_TRUE(NandEraseBlock(block));
    ASSERT_TRUE(NandProgramPage(block * 64 + 63, data.data(), spare));
  }
  EXPECT_EQ(board_.Flash().page(29 * 64 + 2)[0], 0x00);
  EXPECT_EQ(board_.Flash().page(31 * 64 + 2)[0], 0x00);
  EXPECT_EQ(board_.Flash().page(30 * 64 + 2)[0], 0xFF);
  EXPECT_EQ(memcmp(board_.Flash().page(block * 64 + 63), data.data(), 2048), 0);
  simboard::Stats s = board_.Stats();
  EXPECT_EQ(s.blockErases, 1u);
  EXPECT_EQ(s.pagePrograms, 1u);
  EXPECT_EQ(s.eraseCounts.at(block), 1u);
}

// The chip's fail bit makes a program or erase fail; nothing marks the block bad.
TEST_F(NandLayer, FailingProgramAndErase) {
  simboard::Faults faults;
  faults.programFailBlocks = {40};
  faults.eraseFailBlocks = {41};
  board_.SetFaults(faults);
  alignas(4) uint8_t main[2048], spare[64];
  memset(main, 0, sizeof(main));
  memset(spare, 0xFF, sizeof(spare));
  struct Case {
    const char* name;
    bool (*op)(uint8_t*, uint8_t*);
    bool ok;
  } cases[] = {
      {"program in a failing block", [](uint8_t* m, uint8_t* s) { return NandProgramPage(40 * 64 + 1, m, s); }, false},
      {"program in a good block", [](uint8_t* m, uint8_t* s) { return NandProgramPage(41 * 64 + 1, m, s); }, true},
      {"erase of a failing block", [](uint8_t*, uint8_t*) { return NandEraseBlock(41); }, false},
      {"erase of a good block", [](uint8_t*, uint8_t*) { return NandEraseBlock(40); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bracket bracket;
    EXPECT_EQ(c.op(main, spare), c.ok);
  }
  board_.SetFaults({});
  EXPECT_TRUE(IsBlockGood(40));
  EXPECT_TRUE(IsBlockGood(41));
}

// Every wait ends with the access request withdrawn (and so the acknowledge
// gone): after a finished operation, and after one whose acknowledge never came
// or whose done bit never rose, the handshake leaves the controller to the
// system's NAND driver.
TEST_F(NandLayer, RequestWithdrawnWhenTheWaitEnds) {
  struct LimitScope {
    LimitScope() { g_nandPollLimit = 0x1000; }
    ~LimitScope() { g_nandPollLimit = NAND_POLL_LIMIT; }
  } limit;
  alignas(4) uint8_t main[2048], spare[64];
  memset(main, 0x5A, sizeof(main));
  memset(spare, 0xFF, sizeof(spare));
  struct Case {
    const char* name;
    bool neverAck, neverDone;
  } cases[] = {{"controller answers", false, false}, {"acknowledge never comes", true, false},
               {"done never comes", false, true}};
  struct Op {
    const char* name;
    std::function<void()> run;
  } ops[] = {
      {"read", [&] { NandReadPage(64, main, spare); }},
      {"program", [&] { NandProgramPage(65, main, spare); }},
      {"erase", [&] { NandEraseBlock(2); }},
      {"status", [&] { NandCheckStatus(); }},
  };
  for (const Case& c : cases) {
    simboard::Faults faults;
    faults.neverAck = c.neverAck;
    faults.neverDone = c.neverDone;
    board_.SetFaults(faults);
    for (const Op& op : ops) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << op.name);
      Bracket bracket;
      op.run();
      const uint32_t handshake = simboard::ControllerSnapshot().handshake;
      EXPECT_EQ(handshake & 1u, 0u) << "request bit left set";
      EXPECT_EQ(handshake & 2u, 0u) << "acknowledge left set";
    }
  }
  board_.SetFaults({});
}

// A controller that never acknowledges fails the operation after the bounded
// wait instead of hanging inside the lock; one that never raises done goes on
// and is judged by the ECC check.
TEST_F(NandLayer, HungControllerFailsWithinTheBound) {
  EXPECT_EQ(g_nandPollLimit, 0xFFFFFFu);
  struct LimitScope {
    LimitScope() { g_nandPollLimit = 0x10000; }
    ~LimitScope() { g_nandPollLimit = NAND_POLL_LIMIT; }
  } limit;
  alignas(4) uint8_t main[2048], spare[64];
  memset(main, 0, sizeof(main));
  memset(spare, 0xFF, sizeof(spare));
  simboard::Faults faults;
  faults.neverAck = true;
  board_.SetFaults(faults);
  auto start = std::chrono::steady_clock::now();
  {
    Bracket bracket;
    EXPECT_FALSE(NandReadPage(64, main, spare));
    EXPECT_FALSE(NandProgramPage(65, main, spare));
    EXPECT_FALSE(NandEraseBlock(2));
  }
  faults.neverAck = false;
  faults.neverProgramComplete = true;
  board_.SetFaults(faults);
  {
    Bracket bracket;
    EXPECT_FALSE(NandProgramPage(66, main, spare)) << "program complete never raised";
    EXPECT_TRUE(NandReadPage(64, main, spare)) << "reads do not wait for program complete";
    EXPECT_TRUE(NandEraseBlock(3)) << "erases do not wait for program complete";
  }
  faults.neverProgramComplete = false;
  faults.neverDone = true;
  board_.SetFaults(faults);
  {
    Bracket bracket;
    EXPECT_TRUE(NandReadPage(64, main, spare)) << "a missing done bit alone is not a failure";
  }
  board_.SetFaults({});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 60.0);
  // The controller answers again afterwards.
  Bracket bracket;
  EXPECT_TRUE(NandReadPage(64, main, spare));
}

}  // namespace
}  // namespace qlntest
