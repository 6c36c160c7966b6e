// Board creation: the bad-block tables, U-Boot's environment in the first good
// block of "env", RedBoot's FIS directory and configuration area, platform.reg.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <tuple>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "board.h"
#include "board_formats.h"
#include "nand_bus.h"

#include "common/test_files.h"

using testfiles::ReadText;

using namespace boardtest;
using namespace simboard;

namespace {

// Creates whole boards in a temporary directory and checks the bytes that land in the flash and in
// the text files beside it, then feeds the format readers and writers edge cases built in memory.
// Tests that need a board call CreateBoard on dir_ first and read back through Flash(), which
// opens the flash file on first use and keeps it open. A board made anew in the same directory
// therefore needs flash_ reset before it is read. The expected positions rest on 128 KiB blocks
// and on bad-block marks of two bits each.
class CreateBoardTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = TempBoardDir("create"); }
  void TearDown() override {
    // The flash file is closed before its directory goes, and the error_code overload keeps a
    // failed removal from throwing out of the teardown.
    flash_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Opened on demand because SetUp has no board yet: the flash file exists only after the test has
  // called CreateBoard.
  FlashFile& Flash() {
    if (!flash_) flash_ = std::make_unique<FlashFile>(dir_);
    return *flash_;
  }
  std::string dir_;
  std::unique_ptr<FlashFile> flash_;
};

TEST_F(CreateBoardTest, BadBlockTablesInTheLastBlocksMarkTheListedBlocks) {
  CreateOptions o;
  o.badBlocks = {0, 5, 9, 1000};
  CreateBoard(dir_, o);
  const uint8_t* mainPage = Flash().page(kBbtMainBlock * kPagesPerBlock);
  const uint8_t* mirrorPage = Flash().page(kBbtMirrorBlock * kPagesPerBlock);
  EXPECT_EQ(0, std::memcmp(mainPage + kPageDataBytes, "Bbt0", 4));
  EXPECT_EQ(0, std::memcmp(mirrorPage + kPageDataBytes, "1tbB", 4));
  EXPECT_EQ(mainPage[kPageDataBytes + 4], 1);
  // Two bits for each of the 1024 blocks make 256 bytes; the copies must agree in all of them and
  // differ in their markers.
  EXPECT_EQ(0, std::memcmp(mainPage, mirrorPage, kBlockCount / 4));
  // Block 5: bits 2 and 3 of byte 1; block 9: bits 2-3 of byte 2.
  EXPECT_EQ(mainPage[1] & 0x0C, 0);
  // The other six bits stay set, so the neighbours 4, 6 and 7 still read as good: a cleared pair
  // marks a bad block.
  EXPECT_EQ(mainPage[1] & 0xF3, 0xF3);
  EXPECT_EQ(mainPage[2] & 0x0C, 0);
  EXPECT_EQ(mainPage[0] & 0x03, 0);
  BadBlockTable t = ReadBadBlockTable(Flash());
  ASSERT_TRUE(t.found());
  for (uint32_t b = 0; b < kBlockCount; ++b) {
    // The two blocks that hold the tables also read as not good, although the options never listed
    // them.
    bool listed = b == 0 || b == 5 || b == 9 || b == 1000 || b == kBbtMainBlock || b == kBbtMirrorBlock;
    ASSERT_EQ(t.good(b), !listed) << "block " << b;
  }
  EXPECT_EQ(t.marks[kBbtMainBlock], 2) << "the tables' own blocks are reserved";
}

TEST_F(CreateBoardTest, WithoutATableNoMarkerIsOnTheFlash) {
  CreateOptions o;
  o.writeBadBlockTable = false;
  CreateBoard(dir_, o);
  EXPECT_FALSE(ReadBadBlockTable(Flash()).found());
}

TEST_F(CreateBoardTest, EnvironmentGoesToTheFirstGoodBlockOfEnv) {
  struct Case {
    std::vector<uint32_t> bad;
    uint32_t expectedBlock;
  };
  // Block 8 is where "env" starts in the default partitions; each bad block at its front moves the
  // environment on by one, so {8, 9} gives block 10.
  for (Case c : {Case{{}, 8}, Case{{8}, 9}, Case{{8, 9}, 10}}) {
    SCOPED_TRACE(c.expectedBlock);
    CreateOptions o;
    o.badBlocks = c.bad;
    o.env = {{"bootdelay", "3"}, {"rate", "115200"}};
    CreateBoard(dir_, o);
    // Drops the file opened for the previous case, so that Flash() opens the board just created.
    flash_.reset();
    std::vector<uint8_t> block = Flash().readData(c.expectedBlock * kBlockDataBytes, kEnvBlockBytes);
    EnvContents env = ParseEnvBlock(block.data(), block.size());
    EXPECT_TRUE(env.crcMatches());
    EXPECT_EQ(env.entries, o.env);
    EXPECT_EQ(block, MakeEnvBlock(o.env));
    // Entries start at byte 4, behind the CRC, so 0xFF there shows that no environment was written
    // into the skipped block.
    for (uint32_t b : c.bad) EXPECT_EQ(Flash().page(b * kPagesPerBlock)[4], 0xFF) << "bad block " << b << " untouched";
  }
  CreateOptions o;
  // With blocks 8 to 10 all bad the environment has no place left, and creation must throw instead
  // of writing it elsewhere.
  o.badBlocks = {8, 9, 10};
  EXPECT_THROW(CreateBoard(dir_, o), BoardError);
}

TEST_F(CreateBoardTest, RefusedOptionsLeaveTheOldBoardWhole) {
  CreateOptions o;
  o.env = {{"keep", "me"}};
  CreateBoard(dir_, o);
  const std::string toml = ReadText(dir_ + "/board.toml");
  CreateOptions bad;
  bad.config.partitions = "x:1m(boot)";  // no "env"
  EXPECT_THROW(CreateBoard(dir_, bad), BoardError);
  bad = CreateOptions{};
  // Blocks run from 0 to 1023, so 1024 is the first number out of range.
  bad.badBlocks = {1024};
  EXPECT_THROW(CreateBoard(dir_, bad), BoardError);
  // Both refusals must come before anything is overwritten: the settings text and the environment
  // in block 8 are still those of the first board.
  EXPECT_EQ(ReadText(dir_ + "/board.toml"), toml);
  std::vector<uint8_t> block = Flash().readData(8 * kBlockDataBytes, kEnvBlockBytes);
  EXPECT_EQ(ParseEnvBlock(block.data(), block.size()).entries, o.env);
}

TEST_F(CreateBoardTest, RedBootBoardHasItsDirectoryAndConfiguration) {
  CreateOptions o;
  o.config.bootLoaderKind = 1;
  CreateBoard(dir_, o);
  BoardConfig c = LoadBoardConfig(dir_);
  // The directory starts on a block boundary and the configuration area lies further on in the
  // same block, so one block read below covers both.
  ASSERT_EQ(c.fisDirectory % kBlockDataBytes, 0u);
  std::vector<uint8_t> block = Flash().readData(c.fisDirectory, kBlockDataBytes);
  // The length stops the parser at the configuration area, whose bytes would otherwise be taken
  // for more directory entries.
  std::vector<FisEntry> fis = ParseFisBlock(block.data(), c.redBootConfig - c.fisDirectory);
  std::vector<std::string> names;
  for (const FisEntry& e : fis) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"RedBoot", "kernel", "rootfs", "FIS directory", "RedBoot config"}));
  EXPECT_EQ(fis[3].flashBase, c.fisDirectory);
  EXPECT_EQ(fis[4].flashBase, c.redBootConfig);
  EXPECT_EQ(block[5 * kFisEntryBytes], 0xFF) << "the entry after the last is empty";

  const uint8_t* area = block.data() + (c.redBootConfig - c.fisDirectory);
  ConfigContents cfg = ParseConfigArea(area);
  EXPECT_TRUE(cfg.checksumMatches());
  // The checksum covers the first 0xFFC bytes, which include the second marker at 0xFF8 to 0xFFB.
  EXPECT_EQ(cfg.storedChecksum, Crc32Plain(area, 0xFFC));
  std::set<uint8_t> types;
  for (const ConfigItem& item : cfg.items) types.insert(item.type);
  EXPECT_EQ(types, (std::set<uint8_t>{1, 2, 3, 4, 5, 6}));
  uint32_t marker;
  // Copied out with memcpy because a position in a byte buffer has no guaranteed alignment for a
  // 32-bit read.
  std::memcpy(&marker, area + 4, 4);
  EXPECT_EQ(marker, kConfigMarker);
  std::memcpy(&marker, area + 0xFF8, 4);
  EXPECT_EQ(marker, kConfigMarker2);
}

TEST_F(CreateBoardTest, RegistryCarriesTheDriversValuesOnEveryKind) {
  for (uint32_t kind : {1u, 2u}) {
    CreateOptions o;
    o.config.bootLoaderKind = kind;
    // 0x07F80000 is the start of block 1020, and the configuration lies 0x1F000 into it, leaving
    // 0x1000 bytes to the block's end.
    o.config.fisDirectory = 0x07F80000;
    o.config.redBootConfig = 0x07F9F000;
    CreateBoard(dir_, o);
    std::string reg = ReadText(dir_ + "/platform.reg");
    EXPECT_NE(reg.find("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Quillon]"), std::string::npos);
    EXPECT_NE(reg.find("\"Prefix\"=\"QLN\""), std::string::npos);
    EXPECT_NE(reg.find("\"Dll\"=\"quillon.dll\""), std::string::npos);
    // Both addresses must appear for kind 2 as well as kind 1, written as eight lower-case hex
    // digits with the leading zero kept.
    EXPECT_NE(reg.find("\"FISDirectory\"=dword:07f80000"), std::string::npos) << reg;
    EXPECT_NE(reg.find("\"RedBootConfig\"=dword:07f9f000"), std::string::npos) << reg;
  }
}

TEST_F(CreateBoardTest, PartitionStringAsTheDriverReadsIt) {
  struct Case {
    const char* text;
    std::vector<std::tuple<std::string, uint32_t, uint32_t>> parts;
  };
  // Expected values are name, first block and block count. A part without "@" follows the one
  // before it: 1m at 2m covers blocks 16 to 23, so "b" starts at 24. Sizes round down to whole
  // blocks, which makes 64k zero blocks. A "g" is not taken as a gigabyte, which would be 8192
  // blocks. "-" takes what is left, 8 blocks from 1016, and a part after it is still listed, at
  // 1024, past the last block.
  const std::vector<Case> cases = {
      {"x:1m(boot),512k(env),4m(kernel),-(rootfs)",
       {{"boot", 0, 8}, {"env", 8, 4}, {"kernel", 12, 32}, {"rootfs", 44, 980}}},
      {"x:-@0x7F00000(tail),1m(after)", {{"tail", 1016, 8}, {"after", 1024, 8}}},
      {"x:0x100000@0x200000(env)ro", {{"env", 16, 8}}},
      {"x:1m@2m(a),1m(b)", {{"a", 16, 8}, {"b", 24, 8}}},
      {"x:64k(env)", {{"env", 0, 0}}},
      {"x:1g(a),0X100(b),0x2k(c)", {{"a", 0, 0}, {"b", 0, 0}, {"c", 0, 0}}},
      {"x:1m()", {{"", 0, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Partition> got = ParsePartitions(c.text);
    ASSERT_EQ(got.size(), c.parts.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, std::get<0>(c.parts[i]));
      EXPECT_EQ(got[i].firstBlock, std::get<1>(c.parts[i]));
      EXPECT_EQ(got[i].blockCount, std::get<2>(c.parts[i]));
    }
  }
  EXPECT_TRUE(ParsePartitions("x:0x100000@0x200000(env)ro")[0].readOnly);
  EXPECT_THROW(ParsePartitions("no colon"), BoardError);
  // A name of 64 characters is refused, as are a string without a colon and a name without its
  // closing bracket.
  EXPECT_THROW(ParsePartitions("x:1m(" + std::string(64, 'n') + ")"), BoardError);
  EXPECT_THROW(ParsePartitions("x:1m(unclosed"), BoardError);
}

TEST(Checksums, KnownValues) {
  const uint8_t* digits = reinterpret_cast<const uint8_t*>("123456789");
  EXPECT_EQ(Crc32(digits, 9), 0xCBF43926u);
  // The same input gives different results in the two functions, so they cannot stand in for each
  // other; the configuration area is checked with Crc32Plain.
  EXPECT_EQ(Crc32Plain(digits, 9), 0x2DFD2D88u);
  // One 128 KiB block less four bytes, all erased.
  std::vector<uint8_t> ff(0x1FFFC, 0xFF);
  EXPECT_EQ(Crc32(ff.data(), ff.size()), 0x619D86DBu);
}

}  // namespace

namespace {

// The readers stay inside their buffers whatever the flash holds (the sanitizer
// build turns a read past the end into a failure).
TEST(FormatReaders, StayInsideTheirBuffers) {
  // Configuration area whose last item claims more bytes than are left.
  std::vector<uint8_t> area = MakeConfigArea({ConfigWord(kConfigInt, "a", 7)});
  // After item "a" the zero fill walks in 4-byte steps; at 0xFF2 a script item
  // with the longest key and enable key would run past the area's end.
  size_t at = 0xFF2;
  area[at] = kConfigScript;
  area[at + 1] = 255;
  area[at + 3] = 255;
  // The edited bytes lie inside the range the checksum covers, so this also shows that items are
  // read without a matching checksum.
  ConfigContents cfg = ParseConfigArea(area.data());
  ASSERT_EQ(cfg.items.size(), 1u);
  EXPECT_EQ(FormatConfigValue(cfg.items[0]), "7");
  // An area of all 0xFF bytes (erased flash): item headers of 0xFF lengths.
  std::vector<uint8_t> erased(kConfigAreaBytes, 0xFF);
  ConfigContents none = ParseConfigArea(erased.data());
  EXPECT_FALSE(none.checksumMatches());

  // Environment without an end mark and with a last entry cut by the block's end.
  std::vector<uint8_t> env(64, 'x');
  // Seven bytes overwrite positions 4 to 10; the 'x' bytes after them run to the end without a
  // zero, so the second value has no terminator.
  std::memcpy(env.data() + 4, "a=1\0b=2", 7);
  EnvContents e = ParseEnvBlock(env.data(), env.size());
  EXPECT_FALSE(e.terminated);
  ASSERT_EQ(e.entries.size(), 2u);
  EXPECT_EQ(e.entries[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(e.entries[1].first, "b");
  // Of 64 bytes, 4 are the CRC and 6 are "a=1", its zero and "b=", which leaves 54: the "2" and 53
  // times 'x'.
  EXPECT_EQ(e.entries[1].second.size(), 64u - 4 - 6);

  // FIS block that is full up to the configuration area: no empty entry.
  std::vector<uint8_t> fis(2 * kFisEntryBytes, 0x41);
  // The length alone ends the walk here, and a name that fills its 16 bytes without a zero must
  // not be read further.
  EXPECT_EQ(ParseFisBlock(fis.data(), fis.size()).size(), 2u);
  EXPECT_EQ(ParseFisBlock(fis.data(), fis.size())[0].name, std::string(16, 'A'));
}

TEST(FormatWriters, RefuseWhatDoesNotFit) {
  EXPECT_THROW(MakeEnvBlock({{"big", std::string(kEnvBlockBytes, 'v')}}), BoardError);
  EXPECT_THROW(ConfigText(kConfigString, "s", std::string(128, 'x')), BoardError);
  EXPECT_NO_THROW(ConfigText(kConfigString, "s", std::string(127, 'x')));
  // Three scripts are too many for one area even with a text of a single character each.
  std::vector<ConfigItem> many(3, ConfigText(kConfigScript, "script", "x"));
  EXPECT_THROW(MakeConfigArea(many), BoardError);
  // An environment that exactly fills the block keeps its end mark inside it.
  std::string value(kEnvBlockBytes - 4 - 2 - 2, 'v');
  std::vector<uint8_t> block = MakeEnvBlock({{"n", value}});
  EXPECT_EQ(block.back(), 0);
  EXPECT_THROW(MakeEnvBlock({{"n", value + "v"}}), BoardError);
  EXPECT_TRUE(ParseEnvBlock(block.data(), block.size()).terminated);
}

}  // namespace
