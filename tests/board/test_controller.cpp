// The NAND controller and chip models driven at register level, the way the
// flash driver drives them: flash contents, ECC and status results, addressing,
// the handshake, every watcher and every fault.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "board.h"
#include "board_internal.h"
#include "common/test_files.h"
#include "nand_bus.h"

using namespace boardtest;
using simboard::kPageDataBytes;
using simboard::kPageSpareBytes;
using simboard::kPagesPerBlock;

namespace {

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  return v;
}

class ControllerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(TempBoardDir("nfc"));
    simboard::CreateBoard(*dir_, simboard::CreateOptions{});
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(*dir_, ec);
    delete dir_;
  }
  void SetUp() override {
    simboard::SetBoardDirectory(*dir_);
    simboard::WriteFaults(*dir_, simboard::Faults{});
    simboard::ResetControllerModel();
    simboard::ResetStats(*dir_);
  }
  void TearDown() override { simboard::SetBoardDirectory(""); }
  simboard::Stats Stats() { return simboard::ReadStats(*dir_); }
  void SetFaults(const simboard::Faults& f) { simboard::WriteFaults(*dir_, f); }
  simboard::FlashFile& Flash() {
    if (!flash_) flash_ = std::make_unique<simboard::FlashFile>(*dir_);
    return *flash_;
  }
  // The body of HandEditsReachTheNextBracket, run for each way of looking.
  void HandEditsReachTheNextBracketOnce();
  static std::string* dir_;
  std::unique_ptr<simboard::FlashFile> flash_;
};
std::string* ControllerTest::dir_ = nullptr;

uint64_t Total(const simboard::Violations& v) {
  return v.clockGated + v.lockNotHeld + v.readId + v.reset + v.overProgrammed + v.unknownOffset + v.badAddress;
}

TEST_F(ControllerTest, ProgramThenReadRoundTripsDataAndSpareShares) {
  NandBus bus;
  Bracket bracket;
  const uint32_t page = 100 * kPagesPerBlock + 7;
  ASSERT_TRUE(bus.EraseBlock(100));
  auto data = Pattern(kPageDataBytes, 1), spare = Pattern(kPageSpareBytes, 2);
  ASSERT_TRUE(bus.ProgramPage(page, data.data(), spare.data()));

  // nand.bin: 2048 data bytes then the 64 spare bytes, the sector shares in order.
  const uint8_t* raw = Flash().page(page);
  EXPECT_EQ(0, std::memcmp(raw, data.data(), kPageDataBytes));
  EXPECT_EQ(0, std::memcmp(raw + kPageDataBytes, spare.data(), kPageSpareBytes));
  // Sector s's share sits at 0x1000 + 0x40 * s of the buffer RAM.
  std::vector<uint8_t> main(kPageDataBytes), sp(kPageSpareBytes);
  ASSERT_TRUE(bus.ReadPage(page, main.data(), sp.data()));
  EXPECT_EQ(main, data);
  EXPECT_EQ(sp, spare);
  for (uint32_t s = 0; s < 4; ++s)
    EXPECT_EQ(READ_REGISTER_UCHAR(const_cast<UCHAR*>(bus.buffer() + 0x1000 + 0x40 * s)), spare[16 * s]);
  EXPECT_EQ(bus.Read(kEccStatus), 0u);
  EXPECT_EQ(Total(Stats().violations), 0u);
  EXPECT_EQ(Stats().pagePrograms, 1u);
  EXPECT_EQ(Stats().pageReads, 1u);
  EXPECT_EQ(Stats().blockErases, 1u);
  EXPECT_EQ(Stats().eraseCounts[100], 1u);
}

TEST_F(ControllerTest, ProgramOnlyClearsBitsAndEraseSetsAllBytes) {
  NandBus bus;
  Bracket bracket;
  const uint32_t page = 101 * kPagesPerBlock;
  ASSERT_TRUE(bus.EraseBlock(101));
  std::vector<uint8_t> a(kPageDataBytes, 0xF0), b(kPageDataBytes, 0x3C), ff(kPageSpareBytes, 0xFF);
  ASSERT_TRUE(bus.ProgramPage(page, a.data(), ff.data()));
  ASSERT_TRUE(bus.ProgramPage(page, b.data(), ff.data()));
  EXPECT_EQ(Flash().page(page)[0], 0x30);
  EXPECT_EQ(Flash().page(page)[kPageDataBytes - 1], 0x30);
  EXPECT_EQ(Flash().page(page)[kPageDataBytes], 0xFF);
  Flash().page(page + kPagesPerBlock)[5] = 0x00;  // next block's first page: must survive
  ASSERT_TRUE(bus.EraseBlock(101));
  for (uint32_t p = page; p < page + kPagesPerBlock; ++p)
    for (uint32_t i = 0; i < simboard::kPageRawBytes; i += 97) ASSERT_EQ(Flash().page(p)[i], 0xFF);
  EXPECT_EQ(Flash().page(page + kPagesPerBlock)[5], 0x00);
  EXPECT_EQ(Stats().eraseCounts[101], 2u);
  EXPECT_EQ(Stats().eraseCounts[102], 0u);
}

TEST_F(ControllerTest, AddressRegistersCarryTheRowAsTheDriverWritesIt) {
  NandBus bus;
  Bracket bracket;
  // Page 0x12345: 0x23450000 in register 0, 1 in bits 0-15 of register 8.
  const uint32_t upper = bus.Read(kAddress8) & 0xFFFF0000;
  bus.SetupPageAddress(0x12345);
  EXPECT_EQ(bus.Read(kAddress0), 0x23450000u);
  EXPECT_EQ(bus.Read(kAddress8), upper | 1u);
  EXPECT_NE(upper, 0u) << "register 8's other half starts set, so a plain write would show";
  // That row lies past the 65536 pages of the chip: the read comes back with every
  // sector uncorrectable and counts as a bad address.
  std::vector<uint8_t> main(kPageDataBytes, 0xAA), sp(kPageSpareBytes, 0xAA);
  EXPECT_FALSE(bus.ReadPage(0x12345, main.data(), sp.data()));
  EXPECT_EQ(Stats().violations.badAddress, 1u);
  EXPECT_EQ(main[0], 0xAA);

  // Block 0x1234 is 0x48D00 in register 0 (past the chip: the erase fails).
  bus.Write(kCommand, 0xD060);
  bus.Write(kAddress0, 0x1234 * kPagesPerBlock);
  EXPECT_EQ(bus.Read(kAddress0), 0x48D00u);
  EXPECT_FALSE(bus.EraseBlock(0x1234));
  EXPECT_EQ(Stats().violations.badAddress, 2u);
  EXPECT_EQ(Stats().blockErases, 0u);

  // Rows that register 8 carries: page 0x1FFC0 is past the chip; 0xFFC0 (block
  // 1023, register 8 = 0) is not, and reads what nand.bin holds there.
  struct Case { uint32_t page; bool ok; };
  for (Case c : {Case{0xFFC0, true}, Case{0x1FFC0, false}, Case{0x10000, false}, Case{0, true}}) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(bus.ReadPage(c.page, main.data(), sp.data()), c.ok);
    if (c.ok) {
      EXPECT_EQ(0, std::memcmp(sp.data(), Flash().page(c.page) + kPageDataBytes, 16));
    }
  }
}

TEST_F(ControllerTest, EraseUsesTheWholeRowInRegisterZero) {
  NandBus bus;
  Bracket bracket;
  std::vector<uint8_t> zero(kPageDataBytes, 0), ff(kPageSpareBytes, 0xFF);
  for (uint32_t block : {0x234u, 0x233u, 0x235u}) {
    ASSERT_TRUE(bus.EraseBlock(block));
    ASSERT_TRUE(bus.ProgramPage(block * kPagesPerBlock + 3, zero.data(), ff.data()));
  }
  ASSERT_TRUE(bus.EraseBlock(0x234));
  EXPECT_EQ(Flash().page(0x234 * kPagesPerBlock + 3)[0], 0xFF);
  EXPECT_EQ(Flash().page(0x233 * kPagesPerBlock + 3)[0], 0x00);
  EXPECT_EQ(Flash().page(0x235 * kPagesPerBlock + 3)[0], 0x00);
}

TEST_F(ControllerTest, EccStatusPerSectorFromTheFaults) {
  struct Case {
    const char* name;
    std::vector<simboard::Faults::Ecc> ecc;
    uint32_t expectedRegister;
    bool readOk;
  };
  const uint32_t page = 200 * kPagesPerBlock + 1;
  const std::vector<Case> cases = {
      {"none", {}, 0x0000, true},
      {"corrected 0,E,3,1", {{page, 1, 0xE}, {page, 2, 3}, {page, 3, 1}}, 0x13E0, true},
      {"third sector uncorrectable", {{page, 2, 0xF}}, 0x0F00, false},
      {"first sector uncorrectable", {{page, 0, 0xF}}, 0x000F, false},
      {"fifth field is not a sector of the page", {{page, 4, 0xF}}, 0xF0000, true},
      {"another page", {{page + 1, 0, 0xF}}, 0x0000, true},
  };
  NandBus bus;
  Bracket bracket;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simboard::Faults f;
    f.ecc = c.ecc;
    SetFaults(f);
    std::vector<uint8_t> main(kPageDataBytes, 0xAA), sp(kPageSpareBytes, 0xAA);
    EXPECT_EQ(bus.ReadPage(page, main.data(), sp.data()), c.readOk);
    EXPECT_EQ(bus.Read(kEccStatus), c.expectedRegister);
    EXPECT_EQ(main[0], c.readOk ? Flash().page(page)[0] : 0xAA);
  }
}

TEST_F(ControllerTest, ProgramAndEraseFailuresSetTheStatusFailBitOnTheirBlocksOnly) {
  NandBus bus;
  Bracket bracket;
  std::vector<uint8_t> zero(kPageDataBytes, 0), ff(kPageSpareBytes, 0xFF);
  ASSERT_TRUE(bus.EraseBlock(300));
  ASSERT_TRUE(bus.EraseBlock(301));
  simboard::Faults f;
  f.programFailBlocks = {300};
  f.eraseFailBlocks = {301};
  SetFaults(f);
  EXPECT_FALSE(bus.ProgramPage(300 * kPagesPerBlock, zero.data(), ff.data()));
  EXPECT_EQ(bus.StatusByte(), 0xC1) << "ready, not protected, failed";
  EXPECT_EQ(Flash().page(300 * kPagesPerBlock)[0], 0xFF) << "a failed program leaves the page";
  EXPECT_TRUE(bus.ProgramPage(301 * kPagesPerBlock, zero.data(), ff.data()));
  EXPECT_EQ(bus.StatusByte(), 0xC0);
  EXPECT_TRUE(bus.EraseBlock(300));
  EXPECT_FALSE(bus.EraseBlock(301));
  EXPECT_EQ(Flash().page(301 * kPagesPerBlock)[0], 0x00) << "a failed erase leaves the block";
  SetFaults(simboard::Faults{});
  EXPECT_TRUE(bus.EraseBlock(301));
  EXPECT_EQ(Flash().page(301 * kPagesPerBlock)[0], 0xFF);
}

// The models take the board's settings once per flash operation, not per access:
// a change a tool makes in another process reaches the very next operation of
// a bracket already running, an edit of board.toml by hand the next bracket, and
// a board made again the next operation with its new flash.
TEST_F(ControllerTest, BoardChangesReachTheNextFlashOperation) {
  NandBus bus;
  std::vector<uint8_t> zero(kPageDataBytes, 0), ff(kPageSpareBytes, 0xFF), main(kPageDataBytes), sp(kPageSpareBytes);
  const uint32_t block = 310, page = block * kPagesPerBlock;
  auto inChild = [](const std::function<void()>& act) {
    pid_t child = fork();
    if (child == 0) {
      act();
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  const std::string dir = *dir_;
  {
    Bracket bracket;
    ASSERT_TRUE(bus.EraseBlock(block));
    ASSERT_TRUE(bus.ProgramPage(page, zero.data(), ff.data()));
    ASSERT_TRUE(inChild([&] {
      simboard::Faults f;
      f.programFailBlocks = {block};
      simboard::WriteFaults(dir, f);
    }));
    EXPECT_FALSE(bus.ProgramPage(page + 1, zero.data(), ff.data())) << "another process's fault change, same bracket";
    ASSERT_TRUE(inChild([&] { simboard::WriteFaults(dir, simboard::Faults{}); }));
    EXPECT_TRUE(bus.ProgramPage(page + 2, zero.data(), ff.data())) << "and its clearing";
  }

  // An editor's save: a new file in place of board.toml.
  const std::string toml = dir + "/board.toml";
  std::string text = testfiles::ReadText(toml);
  const std::string empty = "erase_fail_blocks = []";
  ASSERT_NE(text.find(empty), std::string::npos);
  testfiles::WriteText(toml + ".new", text.replace(text.find(empty), empty.size(), "erase_fail_blocks = [310]"));
  std::filesystem::rename(toml + ".new", toml);
  {
    Bracket bracket;
    EXPECT_FALSE(bus.EraseBlock(block)) << "an edit by hand, next bracket";
  }
  SetFaults(simboard::Faults{});

  {
    Bracket bracket;
    ASSERT_TRUE(bus.ReadPage(page, main.data(), sp.data()));
    EXPECT_EQ(main[0], 0x00);
    ASSERT_TRUE(inChild([&] { simboard::CreateBoard(dir, simboard::CreateOptions{}); }));
    ASSERT_TRUE(bus.ReadPage(page, main.data(), sp.data()));
    EXPECT_EQ(main[0], 0xFF) << "the flash of the board made again";
  }
  EXPECT_EQ(Total(Stats().violations), 0u);
}

// Edits by hand between brackets, each reaching the very next bracket, both
// before the process has made the board directory's watch (the files looked at
// every bracket) and with it, where the files are looked at again only when the
// watch reports a change to them, so every way of changing them must be
// reported. The board directory reached through a symbolic link has no watch
// (its target can be changed under it) and is looked at every bracket.
TEST_F(ControllerTest, HandEditsReachTheNextBracket) {
  const struct {
    const char* name;
    uint32_t bracketsBeforeWatch;
  } kWays[] = {{"the watch made at the first bracket", 0}, {"no watch yet: a look at every bracket", 1u << 30}};
  for (const auto& way : kWays) {
    SCOPED_TRACE(way.name);
    simboard::detail::SetBracketsBeforeWatch(way.bracketsBeforeWatch);
    HandEditsReachTheNextBracketOnce();
  }
  simboard::detail::SetBracketsBeforeWatch(simboard::detail::kBracketsBeforeWatch);
}

void ControllerTest::HandEditsReachTheNextBracketOnce() {
  NandBus bus;
  const uint32_t block = 311, page = block * kPagesPerBlock;
  const std::string dir = *dir_, toml = dir + "/board.toml", flash = dir + "/nand.bin";
  const std::string empty = "erase_fail_blocks = []", failing = "erase_fail_blocks = [311]";
  auto withSetting = [&](const std::string& from, const std::string& to) {
    std::string text = testfiles::ReadText(toml);
    EXPECT_NE(text.find(from), std::string::npos);
    return text.replace(text.find(from), from.size(), to);
  };
  auto eraseFails = [&] {
    Bracket bracket;
    return !bus.EraseBlock(block);
  };
  auto firstByte = [&] {
    Bracket bracket;
    std::vector<uint8_t> main(kPageDataBytes), sp(kPageSpareBytes);
    EXPECT_TRUE(bus.ReadPage(page, main.data(), sp.data()));
    return main[0];
  };
  auto inChild = [](const std::function<bool()>& act) {
    pid_t child = fork();
    if (child == 0) _exit(act() ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };

  {
    SCOPED_TRACE("board.toml rewritten in place (the same file)");
    ASSERT_FALSE(eraseFails());
    testfiles::WriteText(toml, withSetting(empty, failing));
    EXPECT_TRUE(eraseFails());
    testfiles::WriteText(toml, withSetting(failing, empty));
    EXPECT_FALSE(eraseFails());
  }
  {
    SCOPED_TRACE("an edit seen by a forked child's bracket and by the parent's next one");
    ASSERT_FALSE(eraseFails());
    testfiles::WriteText(toml, withSetting(empty, failing));
    EXPECT_TRUE(inChild(eraseFails));
    EXPECT_TRUE(eraseFails()) << "the child took the parent's report";
    testfiles::WriteText(toml, withSetting(failing, empty));
    EXPECT_TRUE(inChild([&] { return !eraseFails(); }));
    EXPECT_FALSE(eraseFails());
  }
  {
    // A copy with the page's first byte 0, put in place by a rename: a new
    // file, as a copy brought from elsewhere would be.
    SCOPED_TRACE("nand.bin replaced by another file");
    {
      Bracket bracket;
      ASSERT_TRUE(bus.EraseBlock(block));
    }
    ASSERT_EQ(firstByte(), 0xFF);
    std::filesystem::copy_file(flash, flash + ".new", std::filesystem::copy_options::overwrite_existing);
    {
      std::fstream f(flash + ".new", std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(std::streamoff(page) * simboard::kPageRawBytes);
      f.put(0x00);
    }
    std::filesystem::rename(flash + ".new", flash);
    EXPECT_EQ(firstByte(), 0x00);
    flash_.reset();
  }
  {
    SCOPED_TRACE("the board directory through a symbolic link, pointed at another board");
    const std::string other = TempBoardDir("nfc-other"), link = TempBoardDir("nfc-link") + "/board";
    simboard::CreateBoard(other, simboard::CreateOptions{});
    std::filesystem::create_directory_symlink(dir, link);
    simboard::SetBoardDirectory(link);
    EXPECT_EQ(firstByte(), 0x00);
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink(other, link);
    EXPECT_EQ(firstByte(), 0xFF) << "the other board's flash, at the next bracket";
    simboard::SetBoardDirectory(dir);
    std::error_code ec;
    std::filesystem::remove_all(other, ec);
    std::filesystem::remove_all(std::filesystem::path(link).parent_path(), ec);
  }
  EXPECT_EQ(Total(Stats().violations), 0u);
}

TEST_F(ControllerTest, StatusReadNeedsTheStatusCommand) {
  NandBus bus;
  Bracket bracket;
  EXPECT_EQ(bus.StatusByte() & 0x41, 0x40) << "bit 6 ready, bit 0 clear";
  // Launch 0x20 straight after a page read, without command 0x70: the bus floats.
  std::vector<uint8_t> main(kPageDataBytes), sp(kPageSpareBytes);
  bus.ReadPage(0, main.data(), sp.data());
  bus.Write(kLaunch, 0x20);
  bus.WaitDone();
  EXPECT_EQ((bus.Read(kConfig) >> 16) & 0xFF, 0xFFu);
}

TEST_F(ControllerTest, ConfigurationBitsOutsideTheDriversFieldsArePreserved) {
  NandBus bus;
  Bracket bracket;
  const uint32_t before = bus.Read(kConfig);
  EXPECT_NE(before & 0x70, 0u) << "the 4-6 field starts set as the system's driver left it";
  bus.CheckStatus();
  const uint32_t after = bus.Read(kConfig);
  EXPECT_EQ(after & ~0x00FF0070u, before & ~0x00FF0070u);
  EXPECT_EQ(after & 0x70, 0u);
}

TEST_F(ControllerTest, HandshakeDoneAcknowledgeAndTheirFaults) {
  struct Case {
    const char* name;
    bool neverDone, neverAck;
  };
  NandBus bus;
  Bracket bracket;
  for (Case c : {Case{"healthy", false, false}, Case{"never done", true, false}, Case{"never ack", false, true}}) {
    SCOPED_TRACE(c.name);
    simboard::Faults f;
    f.neverDone = c.neverDone;
    f.neverAck = c.neverAck;
    SetFaults(f);
    bus.WriteControl(kHandshake, 0);
    bus.Write(kCommand, 0x70);
    bus.Write(kLaunch, 0x01);
    bool done = false;
    for (int i = 0; i < 100 && !done; ++i) done = bus.ReadControl(kHandshake) & kDone;
    EXPECT_EQ(done, !c.neverDone);
    bus.WriteControl(kHandshake, bus.ReadControl(kHandshake) | kRequest);
    EXPECT_EQ((bus.ReadControl(kHandshake) & kAck) != 0, !c.neverAck);
    bus.WriteControl(kHandshake, bus.ReadControl(kHandshake) & ~kDone);
    bus.WriteControl(kHandshake, bus.ReadControl(kHandshake) & ~kRequest);
    EXPECT_EQ(bus.ReadControl(kHandshake) & (kDone | kAck | kRequest), 0u);
  }
  // The program-complete flag follows a program launch only, and a write of 0 clears it.
  SetFaults(simboard::Faults{});
  bus.WriteControl(kHandshake, 0);
  bus.Write(kCommand, 0xD060);
  bus.Write(kAddress0, 400 * kPagesPerBlock);
  bus.Write(kLaunch, 0x200);
  EXPECT_EQ(bus.ReadControl(kHandshake) & kProgramComplete, 0u);
  bus.WaitDone();
  bus.Write(kCommand, 0x1080);
  bus.SetupPageAddress(400 * kPagesPerBlock);
  bus.Write(kLaunch, 0x40);
  EXPECT_NE(bus.ReadControl(kHandshake) & kProgramComplete, 0u);
  bus.WaitDone();
  // A controller that never raises it: the program runs, the flag stays down.
  simboard::Faults never;
  never.neverProgramComplete = true;
  SetFaults(never);
  bus.WriteControl(kHandshake, 0);
  bus.SetupPageAddress(400 * kPagesPerBlock + 1);
  bus.Write(kLaunch, 0x40);
  EXPECT_EQ(bus.ReadControl(kHandshake) & kProgramComplete, 0u);
  bus.WaitDone();
  SetFaults(simboard::Faults{});
  bus.WriteControl(kHandshake, 0);
  EXPECT_EQ(bus.ReadControl(kHandshake), 0u);
}

TEST_F(ControllerTest, TimingModelAddsDatasheetFigures) {
  NandBus bus;
  Bracket bracket;
  std::vector<uint8_t> main(kPageDataBytes), sp(kPageSpareBytes, 0xFF);
  // 100 reads: 100 x (25 us + 2119 bus bytes x 25 ns) = 7797.5 us, 7797 whole.
  for (int i = 0; i < 100; ++i) bus.ReadPage(500 * kPagesPerBlock, main.data(), sp.data());
  EXPECT_EQ(Stats().deviceTimeUs, 7797u);
  simboard::ResetStats(*dir_);
  // An erase with its status check: 2 ms + 5 bus bytes, then 2 single cycles.
  // 10 of them: 10 x (2000000 + 125 + 50) ns = 20001 us (rounded down).
  for (int i = 0; i < 10; ++i) bus.EraseBlock(500);
  EXPECT_EQ(Stats().deviceTimeUs, 20001u);
  simboard::ResetStats(*dir_);
  // Programs with their status checks: 200 us + 2119 x 25 ns + 50 ns each.
  for (uint32_t p = 0; p < 16; ++p) bus.ProgramPage(500 * kPagesPerBlock + p, main.data(), sp.data());
  EXPECT_EQ(Stats().deviceTimeUs, 16u * (200000 + 52975 + 50) / 1000);
  EXPECT_EQ(Stats().pagePrograms, 16u);
}

// ---- watchers ---------------------------------------------------------------------

TEST_F(ControllerTest, EveryWatcherFiresOnItsFaultAndOnlyThere) {
  struct Case {
    const char* name;
    void (*act)(NandBus&);
    uint64_t simboard::Violations::*counter;
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"read-ID command", [](NandBus& b) { b.SendCommand(0x90); }, &simboard::Violations::readId, 1},
      {"reset command", [](NandBus& b) { b.SendCommand(0xFF); }, &simboard::Violations::reset, 1},
      {"status command is fine", [](NandBus& b) { b.SendCommand(0x70); }, &simboard::Violations::readId, 0},
      {"read-ID as a pair's first command",
       [](NandBus& b) {
         b.Write(kCommand, 0x3090);
         b.Write(kAddress0, 0);
         b.Write(kLaunch, 0x80);
         b.WaitDone();
       },
       &simboard::Violations::readId, 1},
      {"address register 1 is not used", [](NandBus& b) { b.Read(0x1E08); }, &simboard::Violations::unknownOffset, 1},
      {"control window offset 0", [](NandBus& b) { b.WriteControl(0, 1); }, &simboard::Violations::unknownOffset, 1},
      {"between buffer RAM and registers", [](NandBus& b) { b.Read(0x1800); }, &simboard::Violations::unknownOffset, 1},
      {"unaligned register word", [](NandBus& b) { b.Read(0x1E02); }, &simboard::Violations::unknownOffset, 1},
      {"window mapped but never used",
       [](NandBus&) {
         auto* w = static_cast<volatile ULONG*>(Map(0x63FD8000, 0x10));
         READ_REGISTER_ULONG(w);
       },
       &simboard::Violations::unknownOffset, 1},
      {"known registers and buffer RAM",
       [](NandBus& b) {
         for (uint32_t off : {0x0u, 0x7FCu, 0x1000u, 0x10FCu, 0x1E00u, 0x1E04u, 0x1E24u, 0x1E34u, 0x1E38u, 0x1E3Cu})
           b.Read(off);
         b.ReadControl(kHandshake);
       },
       &simboard::Violations::unknownOffset, 0},
      {"column address not 0",
       [](NandBus& b) {
         b.Write(kCommand, 0x3000);
         b.Write(kAddress0, 0x00010004);
         b.Write(kLaunch, 0x80);
         b.WaitDone();
       },
       &simboard::Violations::badAddress, 1},
  };
  NandBus bus;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simboard::ResetStats(*dir_);
    {
      Bracket bracket;
      c.act(bus);
    }
    simboard::Violations v = Stats().violations;
    EXPECT_EQ(v.*(c.counter), c.expected);
    EXPECT_EQ(Total(v), c.expected) << "no other watcher fires";
  }
}

TEST_F(ControllerTest, ClockAndLockWatchersCountAccessesOutsideTheBracket) {
  NandBus bus;
  std::vector<uint8_t> main(kPageDataBytes), sp(kPageSpareBytes);
  {
    Bracket bracket;
    ASSERT_TRUE(bus.ReadPage(0, main.data(), sp.data()));
  }
  EXPECT_EQ(Total(Stats().violations), 0u);

  // Lock held, clock gated.
  HANDLE lock = CreateMutexW(nullptr, FALSE, u"NAND_Flash_Controller_Lock");
  WaitForSingleObject(lock, INFINITE);
  bus.Read(kConfig);
  bus.Read(kCommand);
  EXPECT_EQ(Stats().violations.clockGated, 2u);
  EXPECT_EQ(Stats().violations.lockNotHeld, 0u);
  EXPECT_FALSE(simboard::ControllerSnapshot().clockOn);
  // Clock on, lock released.
  DDKClockSetGatingMode(DDK_CLOCK_GATE_INDEX_NFC, DDK_CLOCK_GATE_MODE_ENABLED_ALL);
  EXPECT_TRUE(simboard::ControllerSnapshot().clockOn);
  ReleaseMutex(lock);
  bus.Read(kConfig);
  EXPECT_EQ(Stats().violations.clockGated, 2u);
  EXPECT_EQ(Stats().violations.lockNotHeld, 1u);
  // Another clock of the SoC does not gate the controller's.
  DDKClockSetGatingMode(0x10, DDK_CLOCK_GATE_MODE_DISABLED);
  EXPECT_TRUE(simboard::ControllerSnapshot().clockOn);
  DDKClockSetGatingMode(DDK_CLOCK_GATE_INDEX_NFC, DDK_CLOCK_GATE_MODE_DISABLED);
  EXPECT_FALSE(simboard::ControllerSnapshot().clockOn);
  CloseHandle(lock);
}

// The watchers keep per-thread answers on the fast path; every access is still
// judged by the lock and clock as they stand at that access, in buffer RAM as in
// the registers of every window of the controller (the bus watches them before
// the window's handler is called), and a run of the buffer accessors counts
// each of its words.
// Each step puts the lock (depth of this thread's ownership) and the clock in
// its state and makes three accesses (or runs) of one kind.
TEST_F(ControllerTest, FastPathCountsEveryAccessWithoutTheLockOrWithTheClockGated) {
  NandBus bus;
  HANDLE lock = CreateMutexW(nullptr, FALSE, u"NAND_Flash_Controller_Lock");
  ASSERT_NE(lock, nullptr);
  auto* unused = static_cast<volatile ULONG*>(Map(0x63FDA000, 0x9C));
  ASSERT_NE(unused, nullptr);
  enum Where { kRegister, kRegisterWrite, kHandshakeRegister, kUnusedWindow, kMainRam, kSpareRam, kMainRamByte, kMainRamRun, kSpareRamRun };
  ULONG words[16] = {};
  // Word accesses made by one touch.
  auto touch = [&](Where where) -> uint64_t {
    auto* buffer = reinterpret_cast<volatile ULONG*>(bus.buffer());
    switch (where) {
      case kRegister: bus.Read(kConfig); return 1;
      case kRegisterWrite: bus.Write(kStatusSummary, 0); return 1;
      case kHandshakeRegister: bus.WriteControl(kHandshake, 0); return 1;
      case kUnusedWindow: READ_REGISTER_ULONG(unused + 1); return 1;
      case kMainRam: bus.Write(0x7FC, 0x12345678); return 1;
      case kSpareRam: bus.Read(0x10C0 + 12); return 1;
      case kMainRamByte: WRITE_REGISTER_UCHAR(bus.buffer() + 3, 0x5A); return 1;
      case kMainRamRun: WRITE_REGISTER_BUFFER_ULONG(buffer + 0x7C0 / 4, words, 16); return 16;
      case kSpareRamRun: READ_REGISTER_BUFFER_ULONG(buffer + 0x10C0 / 4, words, 4); return 4;
    }
    return 0;
  };
  int depth = 0;
  struct Step {
    const char* what;
    int lockDepth;
    bool clockOn;
    Where where;
    uint64_t clockGated, lockNotHeld;  // counted per access
  } steps[] = {
      {"in the bracket", 1, true, kMainRam, 0, 0},
      {"lock released", 0, true, kMainRam, 0, 1},
      {"lock released, a register", 0, true, kRegister, 0, 1},
      {"lock released, the handshake register", 0, true, kHandshakeRegister, 0, 1},
      {"lock released, clock gated, a register written", 0, false, kRegisterWrite, 1, 1},
      {"lock released, clock gated, a window never used", 0, false, kUnusedWindow, 1, 1},
      {"lock taken again, clock gated", 1, false, kSpareRam, 1, 0},
      {"clock gated, the handshake register", 1, false, kHandshakeRegister, 1, 0},
      {"clock gated, lock released", 0, false, kMainRamByte, 1, 1},
      {"in the bracket again", 1, true, kSpareRam, 0, 0},
      {"lock taken twice", 2, true, kMainRam, 0, 0},
      {"released once of twice: still held", 1, true, kMainRamByte, 0, 0},
      {"released", 0, true, kRegister, 0, 1},
      {"a run of spare RAM in the bracket", 1, true, kSpareRamRun, 0, 0},
      {"a run of buffer RAM, clock gated", 1, false, kMainRamRun, 1, 0},
      {"a run of spare RAM, lock released, clock gated", 0, false, kSpareRamRun, 1, 1},
      {"a run of buffer RAM, lock released", 0, true, kMainRamRun, 0, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (; depth < step.lockDepth; ++depth) ASSERT_EQ(WaitForSingleObject(lock, INFINITE), WAIT_OBJECT_0);
    for (; depth > step.lockDepth; --depth) ASSERT_TRUE(ReleaseMutex(lock));
    DDKClockSetGatingMode(DDK_CLOCK_GATE_INDEX_NFC,
                          step.clockOn ? DDK_CLOCK_GATE_MODE_ENABLED_ALL : DDK_CLOCK_GATE_MODE_DISABLED);
    simboard::ResetStats(*dir_);
    uint64_t accesses = 0;
    for (int i = 0; i < 3; ++i) accesses += touch(step.where);
    EXPECT_EQ(Stats().violations.clockGated, accesses * step.clockGated);
    EXPECT_EQ(Stats().violations.lockNotHeld, accesses * step.lockNotHeld);
  }

  // Held here, with the answer known: another thread, and a forked child, do not hold it.
  ASSERT_EQ(WaitForSingleObject(lock, INFINITE), WAIT_OBJECT_0);
  simboard::ResetStats(*dir_);
  touch(kMainRam);
  std::thread other([&] { touch(kMainRam); });
  other.join();
  pid_t child = fork();
  if (child == 0) {
    touch(kSpareRam);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  touch(kMainRam);
  EXPECT_EQ(Stats().violations.lockNotHeld, 2u) << "the other thread and the child";
  EXPECT_EQ(Stats().violations.clockGated, 0u);
  ReleaseMutex(lock);
  DDKClockSetGatingMode(DDK_CLOCK_GATE_INDEX_NFC, DDK_CLOCK_GATE_MODE_DISABLED);
  CloseHandle(lock);
}

// The buffer accessors move a run of words at consecutive addresses: the same
// words as single accesses, in buffer RAM and over registers alike. A run that
// leaves buffer RAM is made word by word, each word judged where it lies (an
// unknown offset reads 0 and is counted), and every word, in buffer RAM or not,
// is counted by the clock watcher.
TEST_F(ControllerTest, BufferAccessorsMakeEveryWordAnAccess) {
  NandBus bus;
  auto* buffer = reinterpret_cast<volatile ULONG*>(bus.buffer());
  {
    Bracket bracket;
    for (uint32_t k = 0; k < 4; ++k) bus.Write(0x7F0 + 4 * k, 0xA0B0C0D0u + k);
  }
  struct Case {
    const char* name;
    uint32_t offset, count;
    bool write, clockOn;
    uint64_t unknownOffset, clockGated;
  } cases[] = {
      {"read of main RAM", 0x7F0, 4, false, true, 0, 0},
      {"read over the end of main RAM", 0x7F8, 4, false, true, 2, 0},
      {"read of three registers", 0x1E34, 3, false, true, 0, 0},
      {"write of spare RAM", 0x1000, 4, true, true, 0, 0},
      {"write over the end of main RAM, clock gated", 0x7F8, 4, true, false, 2, 4},
      {"read of main RAM, clock gated", 0x7F0, 4, false, false, 0, 4},
      {"no words", 0x7F0, 0, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE lock = CreateMutexW(nullptr, FALSE, u"NAND_Flash_Controller_Lock");
    WaitForSingleObject(lock, INFINITE);
    DDKClockSetGatingMode(DDK_CLOCK_GATE_INDEX_NFC, DDK_CLOCK_GATE_MODE_ENABLED_ALL);
    // What single accesses give, before the run.
    std::vector<ULONG> single(c.count), run(c.count, 0xEEEEEEEEu);
    for (uint32_t k = 0; k < c.count; ++k) single[k] = bus.Read(c.offset + 4 * k);
    if (!c.clockOn) DDKClockSetGatingMode(DDK_CLOCK_GATE_INDEX_NFC, DDK_CLOCK_GATE_MODE_DISABLED);
    simboard::ResetStats(*dir_);
    std::vector<ULONG> values(c.count);
    for (uint32_t k = 0; k < c.count; ++k) values[k] = 0x11000000u + k;
    if (c.write) WRITE_REGISTER_BUFFER_ULONG(buffer + c.offset / 4, values.data(), c.count);
    else READ_REGISTER_BUFFER_ULONG(buffer + c.offset / 4, run.data(), c.count);
    const simboard::Violations v = Stats().violations;
    EXPECT_EQ(v.unknownOffset, c.unknownOffset);
    EXPECT_EQ(v.clockGated, c.clockGated);
    EXPECT_EQ(v.lockNotHeld, 0u);
    DDKClockSetGatingMode(DDK_CLOCK_GATE_INDEX_NFC, DDK_CLOCK_GATE_MODE_ENABLED_ALL);
    for (uint32_t k = 0; k < c.count; ++k) {
      const bool known = c.offset + 4 * k < 0x800 || c.offset + 4 * k >= 0x1000;
      if (c.write) EXPECT_EQ(bus.Read(c.offset + 4 * k), known ? values[k] : 0u) << "word " << k;
      else EXPECT_EQ(run[k], single[k]) << "word " << k;
    }
    DDKClockSetGatingMode(DDK_CLOCK_GATE_INDEX_NFC, DDK_CLOCK_GATE_MODE_DISABLED);
    ReleaseMutex(lock);
    CloseHandle(lock);
  }
}

TEST_F(ControllerTest, LockWatcherAsksForTheCallingThread) {
  NandBus bus;
  Bracket bracket;  // this thread holds the lock, with the clock on
  bus.Read(kConfig);
  std::thread other([&] {
    bus.Read(kConfig);
    bus.Read(kEccStatus);
  });
  other.join();
  bus.Read(kConfig);
  EXPECT_EQ(Stats().violations.lockNotHeld, 2u);
  EXPECT_EQ(Stats().violations.clockGated, 0u);
}

// Register accesses take no lock: each is one atomic step on its register, so
// a thread without the controller lock racing the holder loses none of the
// holder's writes (a write of half a register keeps the other half as it stands
// at that moment), and each of its accesses is counted, the holder's none.
TEST_F(ControllerTest, RacingThreadsKeepEachOthersHalfOfARegister) {
  NandBus bus;
  constexpr int kRounds = 20000;
  auto half = [&](uint32_t offset) { return reinterpret_cast<volatile USHORT*>(bus.buffer() + offset); };
  auto writeAndCheck = [&](uint32_t offset, USHORT salt) {
    int lost = 0;
    for (int i = 0; i < kRounds; ++i) {
      const USHORT value = USHORT(i * 7 + salt);
      WRITE_REGISTER_USHORT(half(offset), value);
      if (READ_REGISTER_USHORT(half(offset)) != value) ++lost;
    }
    return lost;
  };
  int lostLow = 0, lostHigh = 0;
  {
    Bracket bracket;
    std::thread other([&] { lostHigh = writeAndCheck(kStatusSummary + 2, 0x5000); });
    lostLow = writeAndCheck(kStatusSummary, 0x0A00);
    other.join();
  }
  EXPECT_EQ(lostLow, 0) << "the holder's half, written over by the other thread";
  EXPECT_EQ(lostHigh, 0) << "the other thread's half";
  EXPECT_EQ(Stats().violations.lockNotHeld, 2u * kRounds) << "every access of the other thread";
  EXPECT_EQ(Stats().violations.clockGated, 0u);
  EXPECT_EQ(Stats().violations.unknownOffset, 0u);
}

TEST_F(ControllerTest, MoreThanFourProgramsOfAPageBetweenErasesAreCounted) {
  NandBus bus;
  Bracket bracket;
  const uint32_t page = 600 * kPagesPerBlock + 9;
  std::vector<uint8_t> main(kPageDataBytes, 0xFF), sp(kPageSpareBytes, 0xFF);
  ASSERT_TRUE(bus.EraseBlock(600));
  for (int i = 0; i < 4; ++i) bus.ProgramPage(page, main.data(), sp.data());
  bus.ProgramPage(page + 1, main.data(), sp.data());
  EXPECT_EQ(Stats().violations.overProgrammed, 0u);
  bus.ProgramPage(page, main.data(), sp.data());
  bus.ProgramPage(page, main.data(), sp.data());
  EXPECT_EQ(Stats().violations.overProgrammed, 2u);
  // A reset of the counters does not erase the page: the next program still counts.
  simboard::ResetStats(*dir_);
  bus.ProgramPage(page, main.data(), sp.data());
  EXPECT_EQ(Stats().violations.overProgrammed, 1u);
  ASSERT_TRUE(bus.EraseBlock(600));
  for (int i = 0; i < 4; ++i) bus.ProgramPage(page, main.data(), sp.data());
  EXPECT_EQ(Stats().violations.overProgrammed, 1u);
  // An erase straight on the flash file counts as an erase too.
  Flash().eraseBlock(600);
  for (int i = 0; i < 4; ++i) bus.ProgramPage(page, main.data(), sp.data());
  EXPECT_EQ(Stats().violations.overProgrammed, 1u);
  bus.ProgramPage(page, main.data(), sp.data());
  EXPECT_EQ(Stats().violations.overProgrammed, 2u);
}

// ---- power cut -------------------------------------------------------------------

TEST_F(ControllerTest, PowerCutEndsTheProcessRightAfterTheNthFlashOperation) {
  NandBus bus;
  const uint32_t block = 700, first = block * kPagesPerBlock;
  {
    Bracket bracket;
    ASSERT_TRUE(bus.EraseBlock(block));
  }
  simboard::Faults f;
  f.powerCutAfter = 3;  // erase, program, program
  SetFaults(f);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Bracket bracket;
    std::vector<uint8_t> zero(kPageDataBytes, 0), ff(kPageSpareBytes, 0xFF);
    bus.EraseBlock(block);                            // 1
    bus.CheckStatus();                                // status checks are no flash operations
    bus.ProgramPage(first, zero.data(), ff.data());   // 2
    bus.ProgramPage(first + 1, zero.data(), ff.data());  // 3: completes, then the power goes
    bus.ProgramPage(first + 2, zero.data(), ff.data());
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), simboard::kPowerCutExitCode);
  EXPECT_EQ(Flash().page(first)[0], 0x00);
  EXPECT_EQ(Flash().page(first + 1)[0], 0x00);
  EXPECT_EQ(Flash().page(first + 2)[0], 0xFF);
  // The counters of the ended process stay on the board.
  EXPECT_EQ(Stats().pagePrograms, 2u);
  EXPECT_EQ(Stats().blockErases, 2u);
}

// The torn cut: the N-th operation stops half done. What a child leaves behind
// for a given seed when its first flash operation, an erase of the block or a
// program of `data` over the page holding `start`, is torn.
struct TornResult {
  std::vector<uint8_t> page;  // raw page after the cut
  int status;
};
class TornTest : public ControllerTest {
 protected:
  TornResult TornRun(NandBus& bus, bool tearErase, uint32_t seed, const std::vector<uint8_t>& start,
                   const std::vector<uint8_t>& data) {
  const uint32_t block = 710, page = block * kPagesPerBlock;
  {
    Bracket bracket;
    EXPECT_TRUE(bus.EraseBlock(block));
    EXPECT_TRUE(bus.ProgramPage(page, start.data(), start.data() + kPageDataBytes));
  }
  simboard::Faults f;
  f.powerCutAfter = 1;
  f.powerCutTorn = true;
  f.tornSeed = seed;
  SetFaults(f);
  pid_t child = fork();
  if (child == 0) {
    Bracket bracket;
    if (tearErase) bus.EraseBlock(block);
    else bus.ProgramPage(page, data.data(), data.data() + kPageDataBytes);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  SetFaults({});
  const uint8_t* raw = Flash().page(page);
  return {std::vector<uint8_t>(raw, raw + simboard::kPageRawBytes), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}
};

TEST_F(TornTest, ProgramClearsOnlyAShareOfItsBitsAndRepeatsForTheSameSeed) {
  NandBus bus;
  const uint32_t kPageRawBytes = simboard::kPageRawBytes;
  std::vector<uint8_t> start(kPageRawBytes), data(kPageRawBytes);
  for (uint32_t i = 0; i < kPageRawBytes; ++i) {
    start[i] = uint8_t(0xF0 | (i * 7));   // the page before: some bits already cleared
    data[i] = uint8_t(0x0F ^ (i * 13));   // what the program would make of it: start AND data
  }
  const TornResult a = TornRun(bus, false, 11, start, data);
  ASSERT_EQ(a.status, simboard::kPowerCutExitCode);
  uint64_t cleared = 0, couldClear = 0;
  for (uint32_t i = 0; i < kPageRawBytes; ++i) {
    const uint8_t full = uint8_t(start[i] & data[i]);
    // Never a bit the program keeps, never a bit set: between the page before and after.
    ASSERT_EQ(a.page[i] & ~start[i], 0) << "byte " << i << " gained a bit";
    ASSERT_EQ(full & ~a.page[i], 0) << "byte " << i << " lost a bit the program keeps";
    cleared += __builtin_popcount(unsigned(start[i] & ~a.page[i]));
    couldClear += __builtin_popcount(unsigned(start[i] & ~data[i]));
  }
  EXPECT_GT(cleared, 0u);
  EXPECT_LT(cleared, couldClear) << "a torn program is not a whole one";
  EXPECT_EQ(TornRun(bus, false, 11, start, data).page, a.page) << "the same seed tears the same bits";
  EXPECT_NE(TornRun(bus, false, 12, start, data).page, a.page) << "another seed tears other bits";
}

TEST_F(TornTest, EraseSetsOnlyAShareOfTheBlocksBits) {
  NandBus bus;
  std::vector<uint8_t> zero(simboard::kPageRawBytes, 0x00);
  std::vector<uint8_t> keep(simboard::kPageRawBytes, 0xFF);
  // The child's erase is torn: the zeroed page comes up partly set.
  const TornResult r = TornRun(bus, true, 5, zero, keep);
  ASSERT_EQ(r.status, simboard::kPowerCutExitCode);
  uint64_t set = 0;
  for (uint8_t b : r.page) set += __builtin_popcount(b);
  EXPECT_GT(set, 0u);
  EXPECT_LT(set, uint64_t(simboard::kPageRawBytes) * 8) << "a torn erase is not a whole one";
}

TEST_F(ControllerTest, CountersAddUpAcrossProcesses) {
  NandBus bus;
  std::vector<uint8_t> main(kPageDataBytes), sp(kPageSpareBytes);
  for (int round = 0; round < 2; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Bracket bracket;
      for (int i = 0; i < 5; ++i) bus.ReadPage(i, main.data(), sp.data());
      bus.SendCommand(0xFF);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
  }
  {
    Bracket bracket;
    bus.ReadPage(0, main.data(), sp.data());
  }
  simboard::Stats s = Stats();
  EXPECT_EQ(s.pageReads, 11u);
  EXPECT_EQ(s.violations.reset, 2u);
  simboard::ResetStats(*dir_);
  s = Stats();
  EXPECT_EQ(s.pageReads, 0u);
  EXPECT_EQ(s.deviceTimeUs, 0u);
  EXPECT_EQ(Total(s.violations), 0u);
}

}  // namespace
