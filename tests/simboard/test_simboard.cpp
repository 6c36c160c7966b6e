// simboard as a user runs it: create, then env / fis / config / dump / stats /
// fault, their exit codes and messages; U-Boot's mkenvimage as the reference
// for the environment block.
#include <gtest/gtest.h>
#include <notify.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "board.h"
#include "board_formats.h"
#include "nand_bus.h"
#include "power_host.h"

#include "common/test_files.h"

using testfiles::ReadText;
using testfiles::WriteText;

namespace fs = std::filesystem;
using namespace simboard;

namespace {

struct ToolRun {
  int status = -1;
  std::string out, err;
};

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string BinDir() {
  const char* env = getenv("QLN_BIN_DIR");
  return env ? env : QLN_BIN_DIR;
}

class SimboardTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = boardtest::TempBoardDir("tool");
    unsetenv("SIMBOARD");
  }
  void TearDown() override {
    simboard::SetBoardDirectory("");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Runs a shell command line (variables in front of the program) in the directory.
  ToolRun Shell(const std::string& line) {
    ToolRun r;
    const std::string out = dir_ + "/.out", err = dir_ + "/.err";
    std::string cmd = "cd " + Quote(dir_) + " && " + line + " >" + Quote(out) + " 2>" + Quote(err);
    int st = std::system(cmd.c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = ReadText(out);
    r.err = ReadText(err);
    return r;
  }
  ToolRun Tool(const std::string& args) { return Shell(Quote(BinDir() + "/simboard") + " " + args); }
  ToolRun Ok(const std::string& args) {
    ToolRun r = Tool(args);
    EXPECT_EQ(r.status, 0) << "simboard " << args << "\n" << r.err;
    return r;
  }
  std::string board(const char* name) { return dir_ + "/" + name; }
  std::string dir_;
};

std::vector<uint8_t> EnvBlockOnFlash(const std::string& board, uint32_t block) {
  FlashFile flash(board);
  return flash.readData(block * kBlockDataBytes, kEnvBlockBytes);
}

// ---- environment --------------------------------------------------------------------

TEST_F(SimboardTool, EnvironmentBlockIsTheOneMkenvimageMakes) {
  if (std::system("command -v mkenvimage >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "mkenvimage (Debian u-boot-tools) is not installed";
  struct Case {
    const char* name;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"plain", "bootdelay=3\nbaudrate=115200\n"},
      {"no final newline", "a=1\nb=2"},
      {"comments and empty lines", "# made by hand\n\nbootcmd=run a; run b\n\n#x=1\nipaddr=10.0.0.2\n"},
      {"values with = and spaces", "bootargs=console=ttymxc0,115200 root=/dev/mtdblock3 rw\nempty=\n"},
      {"carriage returns are data", "a=1\r\nb=2\r\n"},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_ + "/env.txt", ref = dir_ + "/ref.bin";
    WriteText(file, c.text);
    ASSERT_EQ(std::system(("mkenvimage -s 0x20000 -o " + Quote(ref) + " " + Quote(file)).c_str()), 0);
    Ok("create --force " + Quote(board("u")) + " --env " + Quote(file));
    std::string expected = ReadText(ref);
    std::vector<uint8_t> got = EnvBlockOnFlash(board("u"), 8);
    ASSERT_EQ(expected.size(), got.size());
    EXPECT_TRUE(std::memcmp(expected.data(), got.data(), got.size()) == 0) << "block differs from mkenvimage's";
  }
}

TEST_F(SimboardTool, EnvPrintsTheStoredVariablesAndFeedsBackIntoCreate) {
  const std::string file = dir_ + "/env.txt";
  WriteText(file, "bootdelay=3\nbootargs=console=ttymxc0 quiet\nempty=\n");
  Ok("create " + Quote(board("a")) + " --bad-blocks 8 --env " + Quote(file));
  ToolRun r = Ok("--board " + Quote(board("a")) + " env");
  EXPECT_NE(r.out.find("# environment in block 9;"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": matches\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nbootdelay=3\nbootargs=console=ttymxc0 quiet\nempty=\n"), std::string::npos) << r.out;
  // The printed list is an --env file: the same block comes back.
  WriteText(dir_ + "/printed.txt", r.out);
  Ok("create " + Quote(board("b")) + " --bad-blocks 8 --env " + Quote(dir_ + "/printed.txt"));
  EXPECT_EQ(EnvBlockOnFlash(board("a"), 9), EnvBlockOnFlash(board("b"), 9));

  // A damaged block is shown with its mismatch; SIMBOARD finds the board.
  {
    FlashFile flash(board("a"));
    flash.page(9 * kPagesPerBlock)[100] = 0;
  }
  setenv("SIMBOARD", board("a").c_str(), 1);
  r = Ok("env");
  EXPECT_NE(r.out.find("DOES NOT MATCH"), std::string::npos) << r.out;
  r = Ok("env --json");
  EXPECT_NE(r.out.find("\"crc_ok\": false"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("{\"name\": \"bootdelay\", \"value\": \"3\"}"), std::string::npos) << r.out;
}

// Puts these bytes at the start of a block (erased first; the rest stays 0xFF).
void WriteBlockBytes(const std::string& board, uint32_t block, const std::string& bytes) {
  FlashFile flash(board);
  flash.eraseBlock(block);
  for (size_t at = 0; at < bytes.size(); at += kPageDataBytes) {
    std::vector<uint8_t> page(kPageDataBytes, 0xFF);
    std::memcpy(page.data(), bytes.data() + at, std::min<size_t>(kPageDataBytes, bytes.size() - at));
    flash.programPage(block * kPagesPerBlock + uint32_t(at / kPageDataBytes), page.data(), nullptr);
  }
}

bool HasByteAbove7F(const std::string& s, const std::string& allowed = "") {
  std::string rest = s;
  if (!allowed.empty())
    for (size_t p; (p = rest.find(allowed)) != std::string::npos;) rest.erase(p, allowed.size());
  for (unsigned char c : rest)
    if (c >= 0x80) return true;
  return false;
}

// What the flash holds after an erase or a cut-off write: short, printable, and
// saying what it is.
TEST_F(SimboardTool, EnvShowsErasedAndDamagedBlocksAsText) {
  Ok("create " + Quote(board("u")));
  const std::string b = "--board " + Quote(board("u")) + " ";
  {
    FlashFile flash(board("u"));
    flash.eraseBlock(8);
  }
  ToolRun r = Ok(b + "env");
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "# the block is erased (all 0xFF)\n") << r.out.substr(0, 400);
  EXPECT_NE(r.out.find("CRC stored 0xFFFFFFFF"), std::string::npos);
  r = Ok(b + "env --json");
  EXPECT_NE(r.out.find("\"erased\": true"), std::string::npos) << r.out.substr(0, 400);
  EXPECT_NE(r.out.find("\"variables\": []"), std::string::npos) << r.out.substr(0, 400);

  // Bytes that are not UTF-8 text, escaped; the UTF-8 around them kept.
  const std::string utf8 = "caf\xC3\xA9";
  WriteBlockBytes(board("u"), 8, std::string("\0\0\0\0a=1\0", 8) + "name=" + utf8 + " \xFF\x80\xC3(\x1B[2J" +
                                     std::string("\0b=2\0\0", 6));
  r = Ok(b + "env");
  EXPECT_NE(r.out.find("\na=1\nname=" + utf8 + " \\xFF\\x80\\xC3(\\x1B[2J\nb=2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("# bytes that are not text are shown as \\xHH\n"), std::string::npos) << r.out;
  EXPECT_FALSE(HasByteAbove7F(r.out, utf8)) << r.out;
  EXPECT_EQ(r.out.find('\x1B'), std::string::npos);
  r = Ok(b + "env --json");
  EXPECT_NE(r.out.find("{\"name\": \"name\", \"value\": \"" + utf8 + " \\ufffd\\ufffd\\ufffd(\\u001b[2J\"}"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(HasByteAbove7F(r.out, utf8)) << r.out;

  // A list with no end mark: its last entry runs to the block's end, shown cut short.
  WriteBlockBytes(board("u"), 8, std::string("\0\0\0\0a=1\0b=", 10) + std::string(kBlockDataBytes - 10, 'y'));
  r = Ok(b + "env");
  EXPECT_NE(r.out.find("\na=1\nb=" + std::string(254, 'y') + "\n# the list has no end mark inside the block; "
                       "its last entry runs " + std::to_string(kBlockDataBytes - 8) +
                       " bytes to the block's end, the first 256 shown\n"),
            std::string::npos)
      << r.out.substr(0, 600);
  EXPECT_LT(r.out.size(), 1000u);
  r = Ok(b + "env --json");
  EXPECT_NE(r.out.find("\"terminated\": false"), std::string::npos);
  EXPECT_LT(r.out.size(), 1000u);
}

// ---- redundant environment ----------------------------------------------------------

// Both copies are mkenvimage -r's image of the same file, byte for byte, but for
// the flags byte (1 in copy 0, 0 in copy 1); each lies in the first good block of
// its half of "env" (blocks 8-9 and 10-11 on the default board).
TEST_F(SimboardTool, RedundantCopiesAreTheOnesMkenvimageMakes) {
  if (std::system("command -v mkenvimage >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "mkenvimage (Debian u-boot-tools) is not installed";
  struct Case {
    const char* name;
    const char* text;
    std::string badBlocks;
    uint32_t blocks[2];
  };
  const std::vector<Case> cases = {
      {"plain", "bootdelay=3\nbaudrate=115200\n", "", {8, 10}},
      {"comments, empty value", "# by hand\n\nbootcmd=run a; run b\nempty=\n", "8", {9, 10}},
      {"first block of each half bad", "a=1", "8,10", {9, 11}},
      {"empty file", "", "", {8, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_ + "/env.txt", ref = dir_ + "/ref.bin";
    WriteText(file, c.text);
    ASSERT_EQ(std::system(("mkenvimage -r -s 0x20000 -o " + Quote(ref) + " " + Quote(file)).c_str()), 0);
    Ok("create --force " + Quote(board("r")) + " --env-redundant --env " + Quote(file) +
       (c.badBlocks.empty() ? "" : " --bad-blocks " + c.badBlocks));
    std::string expected = ReadText(ref);
    ASSERT_EQ(expected.size(), kEnvBlockBytes);
    for (int copy = 0; copy < 2; ++copy) {
      std::vector<uint8_t> got = EnvBlockOnFlash(board("r"), c.blocks[copy]);
      EXPECT_EQ(got[4], copy == 0 ? 1 : 0) << "flags of copy " << copy;
      got[4] = uint8_t(expected[4]);
      EXPECT_TRUE(std::memcmp(expected.data(), got.data(), got.size()) == 0)
          << "copy " << copy << " differs from mkenvimage -r's";
    }
  }
  EXPECT_NE(ReadText(board("r") + "/platform.reg").find("\"EnvRedundant\"=dword:1\r\n"), std::string::npos);
  Ok("create " + Quote(board("s")));
  EXPECT_EQ(ReadText(board("s") + "/platform.reg").find("EnvRedundant"), std::string::npos)
      << "a single-environment board's registry is as before";
}

// simboard env names both copies with their flags and CRCs, says which one U-Boot
// takes and why, and lists that one (as an --env file).
TEST_F(SimboardTool, EnvShowsBothRedundantCopiesAndTheOneTaken) {
  const std::string file = dir_ + "/env.txt";
  WriteText(file, "bootdelay=3\nwho=first\n");
  Ok("create " + Quote(board("r")) + " --env-redundant --env " + Quote(file));
  const std::string b = "--board " + Quote(board("r")) + " ";
  auto lay = [&](uint32_t block, const EnvList& env, uint8_t flags, bool damaged) {
    std::vector<uint8_t> copy = MakeRedundantEnvCopy(env, flags);
    if (damaged) copy[20] ^= 1;
    WriteBlockBytes(board("r"), block, std::string(copy.begin(), copy.end()));
  };
  struct Case {
    const char* what;
    uint8_t flags[2];
    bool damaged[2];
    int copyTaken;       // -1: neither
    const char* taken;   // the line that names the copy taken
    const char* listed;  // the value of "who" listed, or nullptr
  };
  const Case cases[] = {
      {"copy 1 newer", {4, 5}, {false, false}, 1, "# U-Boot takes copy 1 (the newer by its flags)\n", "who=second"},
      {"0 follows 255", {255, 0}, {false, false}, 1, "# U-Boot takes copy 1 (the newer by its flags)\n", "who=second"},
      {"equal flags", {7, 7}, {false, false}, 0, "# U-Boot takes copy 0 (the newer by its flags)\n", "who=first"},
      {"newer one damaged", {1, 2}, {false, true}, 0, "# U-Boot takes copy 0 (the only valid one)\n", "who=first"},
      {"both damaged", {1, 2}, {true, true}, -1, "# neither copy is valid", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lay(8, {{"bootdelay", "3"}, {"who", "first"}}, c.flags[0], c.damaged[0]);
    lay(10, {{"bootdelay", "3"}, {"who", "second"}}, c.flags[1], c.damaged[1]);
    ToolRun r = Ok(b + "env");
    EXPECT_NE(r.out.find("# copy 0 (blocks 8-9) in block 8; flags " + std::to_string(c.flags[0]) + "; CRC stored"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("# copy 1 (blocks 10-11) in block 10; flags " + std::to_string(c.flags[1]) + "; CRC stored"),
              std::string::npos)
        << r.out;
    for (int copy = 0; copy < 2; ++copy) {
      const size_t at = r.out.find("# copy " + std::to_string(copy));
      ASSERT_NE(at, std::string::npos) << r.out;
      const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
      EXPECT_NE(line.find(c.damaged[copy] ? ": DOES NOT MATCH" : ": matches"), std::string::npos) << line;
    }
    EXPECT_NE(r.out.find(c.taken), std::string::npos) << r.out;
    if (c.listed) EXPECT_NE(r.out.find(std::string("\n") + c.listed + "\n"), std::string::npos) << r.out;
    else EXPECT_EQ(r.out.find("who="), std::string::npos) << r.out;
    r = Ok(b + "env --json");
    EXPECT_NE(r.out.find("\"taken\": " + std::to_string(c.copyTaken)), std::string::npos) << r.out;
  }
  // The listed copy is an --env file for a new board.
  lay(8, {{"bootdelay", "3"}, {"who", "first"}}, 1, false);
  lay(10, {{"bootdelay", "9"}, {"who", "second"}}, 2, false);
  WriteText(dir_ + "/printed.txt", Ok(b + "env").out);
  Ok("create " + Quote(board("p")) + " --env " + Quote(dir_ + "/printed.txt"));
  EXPECT_NE(Ok("--board " + Quote(board("p")) + " env").out.find("\nbootdelay=9\nwho=second\n"), std::string::npos);

  // Partitions a redundant environment cannot live in are refused.
  ToolRun small = Tool("create " + Quote(board("x")) + " --env-redundant --partitions 'nand:1m(boot),128k(env)'");
  EXPECT_EQ(small.status, 1);
  EXPECT_NE(small.err.find("the redundant environment needs at least 2"), std::string::npos) << small.err;
  ToolRun bad = Tool("create " + Quote(board("x")) + " --env-redundant --bad-blocks 10,11");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("copy 1: blocks 10-11 of partition \"env\" hold no good block"), std::string::npos)
      << bad.err;
  ToolRun redboot = Tool("create " + Quote(board("x")) + " --env-redundant --boot-loader redboot");
  EXPECT_EQ(redboot.status, 1);
  EXPECT_NE(redboot.err.find("a redundant environment is U-Boot's"), std::string::npos) << redboot.err;
  EXPECT_FALSE(fs::exists(board("x") + "/board.toml"));
}

// ---- RedBoot -------------------------------------------------------------------------

TEST_F(SimboardTool, RedBootDirectoryAndConfigurationRoundTrip) {
  Ok("create " + Quote(board("r")) + " --boot-loader redboot --fis-directory 0x100000 --boot-loader-name 'RedBoot x'");
  BoardConfig c = LoadBoardConfig(board("r"));
  EXPECT_EQ(c.bootLoaderKind, 1u);
  EXPECT_EQ(c.fisDirectory, 0x100000u);
  EXPECT_EQ(c.redBootConfig, 0x11F000u);
  EXPECT_EQ(c.bootLoaderName, "RedBoot x");
  ToolRun r = Ok("--board " + Quote(board("r")) + " fis");
  for (const char* name : {"RedBoot", "kernel", "rootfs", "FIS directory", "RedBoot config"})
    EXPECT_NE(r.out.find(name), std::string::npos) << name;
  EXPECT_NE(r.out.find("FIS directory    0x00100000"), std::string::npos) << r.out;
  r = Ok("--board " + Quote(board("r")) + " fis --json");
  EXPECT_NE(r.out.find("{\"index\": 4, \"name\": \"RedBoot config\", \"flash_base\": 1175552"), std::string::npos)
      << r.out;
  r = Ok("--board " + Quote(board("r")) + " config");
  EXPECT_NE(r.out.find(": matches\n"), std::string::npos) << r.out;
  for (const char* line : {"boot_script (bool) = true", "boot_script_timeout (int) = 10",
                           "net_device (string) = fec_eth", "bootp_my_ip (ip) = 192.168.1.100",
                           "fec_esa_data (esa) = 00:04:9f:01:23:45", "boot_script_data (script) = fis load kernel"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  // A changed item shows in the checksum.
  {
    FlashFile flash(board("r"));
    std::vector<uint8_t> area = flash.readData(c.redBootConfig, kConfigAreaBytes);
    ConfigContents cfg = ParseConfigArea(area.data());
    EXPECT_TRUE(cfg.checksumMatches());
    flash.page(c.redBootConfig / kPageDataBytes)[c.redBootConfig % kPageDataBytes + 8] = 0;
  }
  r = Ok("--board " + Quote(board("r")) + " config");
  EXPECT_NE(r.out.find("DOES NOT MATCH"), std::string::npos) << r.out;
  // An erased FIS block: no entries, and the configuration area says it is erased.
  {
    FlashFile flash(board("r"));
    flash.eraseBlock(c.fisDirectory / kBlockDataBytes);
  }
  r = Ok("--board " + Quote(board("r")) + " config");
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "# the area is erased (all 0xFF)\n") << r.out.substr(0, 400);
  r = Ok("--board " + Quote(board("r")) + " config --json");
  EXPECT_NE(r.out.find("\"erased\": true, \"items\": []}"), std::string::npos) << r.out.substr(0, 400);
  r = Ok("--board " + Quote(board("r")) + " fis");
  EXPECT_NE(r.out.find("(no entries in the FIS directory"), std::string::npos) << r.out;
}

// ---- dump ----------------------------------------------------------------------------

TEST_F(SimboardTool, DumpLeavesBadBlocksOut) {
  Ok("create " + Quote(board("d")) + " --bad-blocks 14,20");
  {
    FlashFile flash(board("d"));
    for (uint32_t b = 12; b < 44; ++b) {
      std::vector<uint8_t> data(kPageDataBytes, uint8_t(b));
      flash.programPage(b * kPagesPerBlock, data.data(), nullptr);
    }
  }
  const std::string out = dir_ + "/kernel.img";
  for (const char* which : {"kernel", "2"}) {
    SCOPED_TRACE(which);
    Ok("dump " + Quote(board("d")) + " " + which + " " + Quote(out));
    std::string img = ReadText(out);
    ASSERT_EQ(img.size(), 30u * kBlockDataBytes);
    std::vector<uint32_t> order;
    for (size_t at = 0; at < img.size(); at += kBlockDataBytes) order.push_back(uint8_t(img[at]));
    std::vector<uint32_t> expected;
    for (uint32_t b = 12; b < 44; ++b)
      if (b != 14 && b != 20) expected.push_back(b);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(uint8_t(img[kPageDataBytes]), 0xFF) << "second page of block 12 is erased";
  }
  // --board form, and a partition the board does not have: failure, no file.
  Ok("--board " + Quote(board("d")) + " dump boot " + Quote(out));
  EXPECT_EQ(fs::file_size(out), 8u * kBlockDataBytes);
  ToolRun r = Tool("dump " + Quote(board("d")) + " nosuch " + Quote(dir_ + "/none.img"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no partition 'nosuch'"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ + "/none.img"));

  // RedBoot: partitions are the FIS entries ("kernel" at 0x100000, 4 MiB = blocks 8-39).
  Ok("create " + Quote(board("rd")) + " --boot-loader redboot --bad-blocks 9");
  {
    FlashFile flash(board("rd"));
    std::vector<uint8_t> data(kPageDataBytes, 0x5A);
    flash.programPage(10 * kPagesPerBlock, data.data(), nullptr);
  }
  Ok("dump " + Quote(board("rd")) + " kernel " + Quote(out));
  std::string img = ReadText(out);
  ASSERT_EQ(img.size(), 31u * kBlockDataBytes);
  EXPECT_EQ(uint8_t(img[kBlockDataBytes]), 0x5A) << "block 10 follows block 8, bad block 9 left out";
}

// ---- marking blocks bad ---------------------------------------------------------------

// A bad-block table page written over its block, as another tool would leave it.
void WriteTablePage(const std::string& dir, uint32_t block, const char* marker, uint8_t version,
                    const std::vector<uint32_t>& badBlocks) {
  FlashFile flash(dir);
  std::vector<uint8_t> data(kPageDataBytes, 0xFF), spare(kPageSpareBytes, 0xFF);
  for (uint32_t b : badBlocks) data[b / 4] &= uint8_t(~(3u << (2 * (b % 4))));
  for (uint32_t b : {kBbtMainBlock, kBbtMirrorBlock}) data[b / 4] &= uint8_t(~(1u << (2 * (b % 4))));  // 2: reserved
  std::memcpy(spare.data(), marker, 4);
  spare[4] = version;
  flash.eraseBlock(block);
  flash.programPage(block * kPagesPerBlock, data.data(), spare.data());
}

// markbad leaves what U-Boot's `nand markbad` leaves: the block erased with its
// marker in spare byte 0, both tables rewritten from the one that answered with
// the block's bits 1 and the version one higher, and not another byte changed.
// The driver (through qlnctl) steps over the block from its next start.
TEST_F(SimboardTool, MarkbadChangesOnlyTheBlockAndTheTablesAndTheDriverStepsOverIt) {
  const std::string m = board("m");
  Ok("create " + Quote(m) + " --bad-blocks 30");
  // The mirror is newer than the main table and knows one more bad block (50):
  // it answers, and both tables are written from it.
  WriteTablePage(m, kBbtMainBlock, "Bbt0", 5, {30});
  WriteTablePage(m, kBbtMirrorBlock, "1tbB", 6, {30, 50});
  std::vector<uint8_t> before(kFlashFileBytes);
  {
    FlashFile flash(m);
    std::vector<uint8_t> data(kPageDataBytes, 0x3C), spare(kPageSpareBytes, 0xA5);
    for (uint32_t page = 40 * kPagesPerBlock; page < 43 * kPagesPerBlock; ++page)
      flash.programPage(page, data.data(), spare.data());  // blocks 40-42 hold data, around the one marked
    std::memcpy(before.data(), flash.page(0), before.size());
  }
  ToolRun r = Ok("--board " + Quote(m) + " markbad 41 30");
  EXPECT_NE(r.out.find("block 41 (flash address 0x00520000) marked bad"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("block 30 (flash address 0x003C0000) was marked bad already"), std::string::npos) << r.out;

  FlashFile flash(m);
  const uint8_t* after = flash.page(0);
  for (uint32_t page = 0; page < kBlockCount * kPagesPerBlock; ++page) {
    const uint32_t block = page / kPagesPerBlock;
    if (block == 41 || page == kBbtMainBlock * kPagesPerBlock || page == kBbtMirrorBlock * kPagesPerBlock)
      continue;
    ASSERT_EQ(std::memcmp(after + uint64_t(page) * kPageRawBytes, before.data() + uint64_t(page) * kPageRawBytes,
                          kPageRawBytes), 0)
        << "page " << page << " (block " << block << ") changed";
  }
  for (uint32_t i = 0; i < kPagesPerBlock * kPageRawBytes; ++i)
    ASSERT_EQ(flash.page(41 * kPagesPerBlock)[i], i == kPageDataBytes ? 0x00 : 0xFF)
        << "block 41 byte " << i << ": erased, and its marker in the first page's spare byte 0";
  BadBlockTable t = ReadBadBlockTable(flash);
  EXPECT_EQ(t.mainVersion, 7);
  EXPECT_EQ(t.mirrorVersion, 7);
  for (uint32_t b = 0; b < kBlockCount; ++b) {
    const uint8_t expected = b == 41 ? 1 : b == 30 || b == 50 ? 0 : b >= kBbtMirrorBlock ? 2 : 3;
    ASSERT_EQ(t.marks[b], expected) << "block " << b;
  }
  // The two copies are the same table (the main one answers now, at equal versions).
  const uint8_t* mainPage = flash.page(kBbtMainBlock * kPagesPerBlock);
  const uint8_t* mirrorPage = flash.page(kBbtMirrorBlock * kPagesPerBlock);
  EXPECT_EQ(std::memcmp(mainPage, mirrorPage, kPageDataBytes), 0);
  EXPECT_EQ(std::memcmp(mainPage + kPageDataBytes + 5, mirrorPage + kPageDataBytes + 5, kPageSpareBytes - 5), 0);

  ToolRun info = Shell(Quote(BinDir() + "/qlnctl") + " --board " + Quote(m) + " info kernel");
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("bad blocks   2: 30, 41"), std::string::npos) << info.out;
  // Marking only blocks that are bad already changes nothing, and says so.
  before.assign(flash.page(0), flash.page(0) + kFlashFileBytes);
  r = Ok("--board " + Quote(m) + " --json markbad 41");
  EXPECT_NE(r.out.find("\"marked\": [], \"already_bad\": [41]"), std::string::npos) << r.out;
  EXPECT_EQ(std::memcmp(flash.page(0), before.data(), kFlashFileBytes), 0);
}

// With --json a failure also gives one line on standard output, the error and
// the exit code, for a script that reads only that; the message stays on
// standard error.
TEST_F(SimboardTool, JsonFailuresGiveTheErrorAsAnObject) {
  Ok("create " + Quote(board("u")));
  const std::string b = "--board " + Quote(board("u")) + " --json ";
  const struct {
    std::string args;
    int status;
    const char* message;
  } cases[] = {
      {b + "fis", 1, "not a RedBoot board"},
      {b + "markbad 0", 1, "holds the boot loader"},
      {b + "nosuch", 2, "unknown command 'nosuch'"},
      {b + "fault", 2, "fault has no JSON output"},
      {"--json --board " + Quote(board("missing")) + " info", 1, "there is no board in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ToolRun r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("\\{\"error\": \"[^\n]*\", \"exit_code\": " +
                                                  std::to_string(c.status) + "\\}\n")))
        << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(board("missing"))) << "a failed look makes no board";
}

// Refused with the reason, exit 1 (2 for words that are no blocks), and nothing
// changed: the chip's end, block 0, the tables' own blocks, a flash without a table.
TEST_F(SimboardTool, MarkbadRefusesBlocksItMustNotMark) {
  Ok("create " + Quote(board("r")));
  Ok("create " + Quote(board("none")) + " --no-bad-block-table");
  const std::string b = "--board " + Quote(board("r")) + " ";
  struct Case {
    std::string args;
    int status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {b + "markbad 10,1024", 1, "block 1024 is past the chip (blocks 0 to 1023); nothing was changed"},
      {b + "markbad 0", 1, "block 0 (flash address 0x00000000) holds the boot loader"},
      {b + "markbad 10 1023", 1, "block 1023 holds the main bad-block table (\"Bbt0\")"},
      {b + "markbad 1022", 1, "block 1022 holds the mirror bad-block table (\"1tbB\")"},
      {"--board " + Quote(board("none")) + " markbad 10", 1, "the flash holds no bad-block table"},
      {b + "markbad 5,zz", 2, "'zz' is not a number"},
      {b + "markbad", 2, "BLOCK is required"},
  };
  std::vector<uint8_t> before;
  {
    FlashFile flash(board("r"));
    before.assign(flash.page(0), flash.page(0) + kFlashFileBytes);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolRun r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  FlashFile flash(board("r"));
  EXPECT_EQ(std::memcmp(flash.page(0), before.data(), kFlashFileBytes), 0) << "a refused markbad changed the flash";
}

// program writes a file where a flash programmer would: the blocks the range
// covers erased, the file's pages programmed (the last page and the rest of the
// last block erased), the spare bytes as erased, and not another byte changed.
TEST_F(SimboardTool, ProgramErasesTheBlocksItCoversAndProgramsTheFile) {
  const std::string p = board("p");
  Ok("create " + Quote(p));
  std::vector<uint8_t> before(kFlashFileBytes);
  {
    FlashFile flash(p);
    std::vector<uint8_t> data(kPageDataBytes, 0x3C), spare(kPageSpareBytes, 0xA5);
    for (uint32_t page = 59 * kPagesPerBlock; page < 63 * kPagesPerBlock; ++page)
      flash.programPage(page, data.data(), spare.data());  // blocks 59-62 hold data around the range
    std::memcpy(before.data(), flash.page(0), before.size());
  }
  // 1.5 blocks and a part page: blocks 60 and 61.
  std::string bytes(kBlockDataBytes + kBlockDataBytes / 2 + 100, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + 1);
  WriteText(dir_ + "/img.bin", bytes);
  ToolRun r = Ok("--board " + Quote(p) + " program 0x780000 img.bin");
  EXPECT_EQ(r.out, "programmed img.bin (196708 bytes) at flash address 0x00780000: blocks 60-61 erased, 97 pages "
                   "programmed and read back\n");
  FlashFile flash(p);
  for (uint32_t page = 0; page < kBlockCount * kPagesPerBlock; ++page) {
    const uint8_t* now = flash.page(page);
    const uint8_t* was = before.data() + uint64_t(page) * kPageRawBytes;
    const uint32_t block = page / kPagesPerBlock;
    if (block != 60 && block != 61) {
      ASSERT_EQ(std::memcmp(now, was, kPageRawBytes), 0) << "page " << page << " (block " << block << ") changed";
      continue;
    }
    for (uint32_t i = 0; i < kPageRawBytes; ++i) {
      const uint64_t at = uint64_t(page - 60 * kPagesPerBlock) * kPageDataBytes + i;
      const uint8_t expected = i < kPageDataBytes && at < bytes.size() ? uint8_t(bytes[at]) : 0xFF;
      ASSERT_EQ(now[i], expected) << "page " << page << " byte " << i;
    }
  }
  r = Ok("--board " + Quote(p) + " --json program 0x20000 img.bin");
  EXPECT_EQ(r.out, "{\"board\": \"" + p + "\", \"programmed\": \"img.bin\", \"address\": 131072, \"bytes\": 196708, "
                   "\"first_block\": 1, \"blocks_erased\": 2, \"pages_programmed\": 97}\n");
}

// Refused with the reason, exit 1 (2 for an address that is no number), and
// nothing changed: an address inside a block, a range past the flash's end, a
// bad block or the tables' own, a block the fault settings fail, an empty or
// missing file, and a board whose drivers a process holds.
TEST_F(SimboardTool, ProgramRefusesWhatAFlashProgrammerCouldNotDo) {
  const std::string r = board("r");
  Ok("create " + Quote(r) + " --bad-blocks 70");
  WriteText(dir_ + "/block.bin", std::string(kBlockDataBytes, 'x'));
  WriteText(dir_ + "/two.bin", std::string(2 * kBlockDataBytes, 'y'));
  WriteText(dir_ + "/empty.bin", "");
  const std::string b = "--board " + Quote(r) + " ";
  Ok(b + "fault --erase-fail 80 --program-fail-page " + std::to_string(90 * kPagesPerBlock + 3));
  struct Case {
    std::string args;
    int status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {b + "program 0x781000 block.bin", 1,
       "flash address 0x00781000 is not the first byte of an erase block (blocks start at multiples of 0x20000; "
       "the nearest below is 0x00780000)"},
      {b + "program 0x7FE0000 two.bin", 1,
       "262144 bytes from flash address 0x07FE0000 would end at 0x08020000, past the end of the flash "
       "(0x08000000 bytes)"},
      {b + "program 0x8A0000 two.bin", 1, "block 70 (flash address 0x008C0000) is marked bad in the bad-block table"},
      {b + "program 0x7FE0000 block.bin", 1, "block 1023 (flash address 0x07FE0000) holds the main bad-block table"},
      {b + "program 0xA00000 block.bin", 1, "block 80 (flash address 0x00A00000): the board's fault settings fail "
                                            "its erase"},
      {b + "program 0xB40000 block.bin", 1, "page 5763 (flash address 0x00B41800): the board's fault settings "
                                            "fail its program"},
      {b + "program 0x780000 empty.bin", 1, "empty.bin is empty: there is nothing to program"},
      {b + "program 0x780000 missing.bin", 1, "cannot read missing.bin"},
      {b + "program 7zz block.bin", 2, "'7zz' is not a number"},
      {b + "program 0x780000", 2, "FILE is required"},
  };
  std::vector<uint8_t> before;
  {
    FlashFile flash(r);
    before.assign(flash.page(0), flash.page(0) + kFlashFileBytes);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolRun run = Tool(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    if (c.status == 1) {
      EXPECT_NE(run.err.find("nothing was changed"), std::string::npos) << run.err;
    }
  }
  // A process with the board's drivers loaded holds device-manager.lock: here
  // a shell that holds it (flock) while simboard runs.
  ToolRun held = Shell("flock " + Quote(r + "/device-manager.lock") + " " + Quote(BinDir() + "/simboard") + " " + b +
                       "program 0x780000 block.bin");
  EXPECT_EQ(held.status, 1) << held.err;
  EXPECT_NE(held.err.find("is in use by"), std::string::npos) << held.err;
  EXPECT_NE(held.err.find("nothing was changed"), std::string::npos) << held.err;
  FlashFile flash(r);
  EXPECT_EQ(std::memcmp(flash.page(0), before.data(), kFlashFileBytes), 0) << "a refused program changed the flash";
}

// ---- stats and faults ----------------------------------------------------------------

TEST_F(SimboardTool, StatsAddUpAndReset) {
  Ok("create " + Quote(board("s")));
  simboard::SetBoardDirectory(board("s"));
  simboard::ResetControllerModel();
  {
    boardtest::NandBus bus;
    boardtest::Bracket bracket;
    std::vector<uint8_t> main(kPageDataBytes), spare(kPageSpareBytes, 0xFF);
    for (uint32_t p = 0; p < 3; ++p) bus.ReadPage(p, main.data(), spare.data());
    bus.EraseBlock(50);
    bus.ProgramPage(50 * kPagesPerBlock, main.data(), spare.data());
    bus.SendCommand(0x90);
  }
  ToolRun r = Ok("--board " + Quote(board("s")) + " stats --json");
  for (const char* part : {"\"page_reads\": 3", "\"page_programs\": 1", "\"block_erases\": 1", "\"device_time_us\": ",
                           "\"violations\": {\"clock_gated\": 0, \"lock_not_held\": 0, \"read_id\": 1, \"reset\": 0, "
                           "\"over_programmed\": 0, \"unknown_offset\": 0, \"bad_address\": 0}",
                           "\"erase_counts\": {\"50\": 1}"})
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
  r = Ok("--board " + Quote(board("s")) + " stats --reset");
  EXPECT_NE(r.out.find("page_reads      3\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadStats(board("s")).pageReads, 0u);
  EXPECT_EQ(ReadStats(board("s")).violations.readId, 0u);
}

TEST_F(SimboardTool, FaultsAreSetAndClearedOneKindAtATime) {
  Ok("create " + Quote(board("f")));
  const std::string b = "--board " + Quote(board("f")) + " ";
  ToolRun r = Ok(b + "fault");
  EXPECT_EQ(r.out, "no faults\n");
  Ok(b + "fault --ecc 64:2:15 --ecc 65:0:3 --program-fail 12-13 --program-fail-page 770-771 --erase-fail 40 --never-done --never-ack "
         "--never-program-complete --unmappable 0x63FDB000 --unanswered boot-loader --unanswered 0x01013020 --fail-alloc 4 --power-cut-after 9");
  Faults f = ReadFaults(board("f"));
  ASSERT_EQ(f.ecc.size(), 2u);
  EXPECT_EQ(f.ecc[0].page, 64u);
  EXPECT_EQ(f.ecc[0].sector, 2u);
  EXPECT_EQ(f.ecc[0].value, 15u);
  EXPECT_EQ(f.programFailBlocks, (std::vector<uint32_t>{12, 13}));
  EXPECT_EQ(f.programFailPages, (std::vector<uint32_t>{770, 771}));
  EXPECT_EQ(f.eraseFailBlocks, (std::vector<uint32_t>{40}));
  EXPECT_TRUE(f.neverDone);
  EXPECT_TRUE(f.neverAck);
  EXPECT_TRUE(f.neverProgramComplete);
  EXPECT_EQ(f.unmappableRanges, (std::vector<uint32_t>{0x63FDB000}));
  EXPECT_EQ(f.unansweredIoctls, (std::vector<uint32_t>{0x0101301C, 0x01013020}));
  EXPECT_EQ(f.failAllocNumber, 4u);
  EXPECT_EQ(f.powerCutAfter, 9u);
  // The kernel questions by name beside their codes; an unnamed code alone.
  r = Ok(b + "fault --unanswered 0x01013024");
  EXPECT_NE(r.out.find("\nunanswered code=0x0101301C (boot-loader)\nunanswered code=0x01013020 (partitions)\n"
                       "unanswered code=0x01013024\n"),
            std::string::npos)
      << r.out;
  Ok(b + "fault --clear unanswered --unanswered boot-loader --unanswered partitions");

  struct Clear {
    const char* kind;
    bool (*cleared)(const Faults&);
  };
  const std::vector<Clear> clears = {
      {"ecc", [](const Faults& x) { return x.ecc.empty(); }},
      {"program-fail", [](const Faults& x) { return x.programFailBlocks.empty(); }},
      {"program-fail-page", [](const Faults& x) { return x.programFailPages.empty(); }},
      {"erase-fail", [](const Faults& x) { return x.eraseFailBlocks.empty(); }},
      {"never-done", [](const Faults& x) { return !x.neverDone; }},
      {"never-ack", [](const Faults& x) { return !x.neverAck; }},
      {"never-program-complete", [](const Faults& x) { return !x.neverProgramComplete; }},
      {"unmappable", [](const Faults& x) { return x.unmappableRanges.empty(); }},
      {"unanswered", [](const Faults& x) { return x.unansweredIoctls.empty(); }},
      {"fail-alloc", [](const Faults& x) { return x.failAllocNumber == 0; }},
      {"power-cut", [](const Faults& x) { return x.powerCutAfter == 0; }},
  };
  for (size_t i = 0; i < clears.size(); ++i) {
    SCOPED_TRACE(clears[i].kind);
    Ok(b + "fault --clear " + clears[i].kind);
    Faults now = ReadFaults(board("f"));
    for (size_t k = 0; k < clears.size(); ++k) EXPECT_EQ(clears[k].cleared(now), k <= i) << clears[k].kind;
  }
  EXPECT_EQ(Ok(b + "fault").out, "no faults\n");
  Ok(b + "fault --never-done");
  EXPECT_EQ(Ok(b + "fault --clear all").out, "no faults\n");
}

// The notification service's refusal, as the programs on the board meet it.
TEST_F(SimboardTool, AlarmRefusalIsSetShownAndClearedBesideTheOtherFaults) {
  Ok("create " + Quote(board("a")));
  const std::string b = "--board " + Quote(board("a")) + " ";
  simboard::SetBoardDirectory(board("a"));
  using Answer = std::pair<bool, DWORD>;  // CeRunAppAtTime's result and, on failure, its last error
  auto ask = [] {
    SetLastError(0);
    BOOL ok = CeRunAppAtTime(u"Dawnbell.EXE", nullptr);  // no time: withdraws, registers nothing
    return Answer{ok != FALSE, ok ? 0 : GetLastError()};
  };
  const Answer accepted{true, 0}, refused{false, ERROR_GEN_FAILURE};
  EXPECT_EQ(ask(), accepted);
  // A request pending on the board (this process has joined it, so it stays).
  WriteText(board("a") + "/notify.txt", "refuse 0\nalarm 200000000000000000 Later.EXE\n");

  struct Step {
    std::string args;
    int status;
    std::string out;  // the faults the tool shows afterwards (on success)
    Answer service;
  };
  const std::vector<Step> steps = {
      {"fault --refuse-alarms", 0, "refuse-alarms\n", refused},
      {"fault --never-done", 0, "never-done\nrefuse-alarms\n", refused},
      {"fault --clear never-done", 0, "refuse-alarms\n", refused},
      {"fault --clear refuse-alarms --ecc 1:2", 2, "", refused},  // misuse changes nothing
      {"fault --clear refuse-alarms", 0, "no faults\n", accepted},
      {"fault --clear refuse-alarms", 0, "no faults\n", accepted},
      {"fault --refuse-alarms --never-ack", 0, "never-ack\nrefuse-alarms\n", refused},
      {"fault --clear all --refuse-alarms", 0, "refuse-alarms\n", refused},  // cleared first, then set
      {"fault --clear all", 0, "no faults\n", accepted},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args);
    ToolRun r = Tool(b + s.args);
    EXPECT_EQ(r.status, s.status) << r.err;
    if (s.status == 0) {
      EXPECT_EQ(r.out, s.out);
    }
    EXPECT_EQ(ceplat::RunAtTimeRefused(board("a")), s.service == refused);
    EXPECT_EQ(ask(), s.service);
    bool listed = Ok(b + "info").out.find("faults          none") == std::string::npos;
    EXPECT_EQ(listed, s.service == refused || s.out.find("never") != std::string::npos);
    // The pending request is the service's, not a fault: it stays throughout.
    auto pending = ceplat::PendingRunAtTime(board("a"));
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].program, "Later.EXE");
    EXPECT_EQ(pending[0].fileTime, 200000000000000000ull);
  }
  ToolRun help = Ok("fault --help");
  EXPECT_NE(help.out.find("--refuse-alarms"), std::string::npos) << help.out;

  // An older board kept the refusal beside the requests in notify.txt: it is
  // honoured, and the tool moves it into [faults] where it is shown and cleared.
  WriteText(board("a") + "/notify.txt", "refuse 1\nalarm 200000000000000000 Later.EXE\n");
  EXPECT_TRUE(ceplat::RunAtTimeRefused(board("a")));
  EXPECT_EQ(ask(), refused);
  EXPECT_EQ(Ok(b + "fault").out, "refuse-alarms\n");
  EXPECT_EQ(testfiles::ReadText(board("a") + "/notify.txt").find("refuse"), std::string::npos);
  EXPECT_NE(testfiles::ReadText(board("a") + "/board.toml").find("refuse_alarms = true"), std::string::npos);
  EXPECT_EQ(ask(), refused);
  EXPECT_EQ(Ok(b + "fault --clear refuse-alarms").out, "no faults\n");
  EXPECT_EQ(ask(), accepted);
  ASSERT_EQ(ceplat::PendingRunAtTime(board("a")).size(), 1u) << "the request stayed through the move";
}

// ---- usage and errors ----------------------------------------------------------------

TEST_F(SimboardTool, HelpOnEveryCommand) {
  for (const char* cmd :
       {"", "create", "info", "env", "fis", "config", "dump", "stats", "fault", "alarms", "markbad", "program"}) {
    SCOPED_TRACE(cmd);
    ToolRun r = Tool(std::string(cmd) + " --help");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
  }
  // The dump command's words by name, the first one optional.
  ToolRun r = Ok("dump --help");
  EXPECT_NE(r.out.find(" dump [OPTIONS] [DIR] PARTITION OUT\n"), std::string::npos) << r.out;
  for (const char* word : {"\n  DIR ", "\n  PARTITION ", "\n  OUT "})
    EXPECT_NE(r.out.find(word), std::string::npos) << word << "\n" << r.out;
  EXPECT_EQ(r.out.find("ARGS"), std::string::npos) << r.out;
}

TEST_F(SimboardTool, MisuseExitsTwoAndFailuresExitOne) {
  Ok("create " + Quote(board("e")));
  const std::string b = "--board " + Quote(board("e")) + " ";
  struct Case {
    std::string args;
    int status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"", 2, "simboard: a command is required; commands: create, info,"},
      {"frobnicate", 2, "unknown command 'frobnicate'"},
      {b + "stats --jason", 2, "--jason"},
      {b + "fault --ecc 5:1", 2, "is not PAGE:SECTOR:VALUE"},
      {b + "fault --program-fail 2000", 2, "block 2000 is past the flash"},
      {b + "fault --clear everything", 2, "is not one of all, ecc"},
      {"create " + Quote(board("x")) + " --bad-blocks 5,zz", 2, "'zz' is not a number"},
      {"create " + Quote(board("x")) + " --bad-blocks 5-", 2,
       "--bad-blocks: the range '5-' is incomplete: give both ends, low-high (e.g. 5-9)"},
      {"create " + Quote(board("x")) + " --bad-blocks 3,-9", 2, "--bad-blocks: the range '-9' is incomplete"},
      {"create " + Quote(board("x")) + " --bad-blocks 9-5", 2, "'9-5' is not a range low-high"},
      {"create " + Quote(board("x")) + " --boot-loader uboot", 2,
       "--boot-loader: 'uboot' is not a boot-loader kind (did you mean 'u-boot'?): give u-boot, redboot, or the "
       "number the kernel answers"},
      {"create " + Quote(board("x")) + " --boot-loader 0xZZ", 2, "'0xZZ' is not a number"},
      {"create " + Quote(board("x")) + " --screen wide", 2, "is not WIDTHxHEIGHT"},
      {"create " + Quote(board("x")) + " --gpio maybe", 2, "gpio"},
      {"create " + Quote(board("x")) + " --bad-blocks 2000", 1, "bad block 2000 is past the flash"},
      {"create " + Quote(board("x")) + " --partitions 'x:1m(boot)'", 1, "no partition named \"env\""},
      {"create " + Quote(board("x")) + " --partitions 'mxc_nand:1m(boot),512k(env),-(rootfs),1m(extra)'", 1,
       "partition 'extra' (blocks 1024+8) lies past the end of the flash (blocks 0 to 1023): a partition after "
       "the one that takes the rest ('-') has no room left; nothing was made"},
      {"create " + Quote(board("x")) + " --partitions 'mxc_nand:1m(boot),512k(env),200m(rootfs)'", 1,
       "partition 'rootfs' (blocks 12+1600) lies past the end of the flash"},
      // Partitions in whole 128 KiB erase blocks only: the driver cuts the rest off.
      {"create " + Quote(board("x")) + " --partitions 'mxc_nand:1m(boot),64k(env),4m(kernel),-(rootfs)'", 1,
       "--partitions: partition 'env' is 65536 bytes (0x00010000), not a whole number of 128 KiB erase blocks "
       "(the driver makes it 0 blocks, so the environment's block would lie in the partition after it): the driver "
       "cuts sizes and offsets down to whole 128 KiB erase blocks"},
      {"create " + Quote(board("x")) + " --partitions 'mxc_nand:1m(boot),512k(env),1500k(kernel),-(rootfs)'", 1,
       "partition 'kernel' is 1536000 bytes (0x00177000), not a whole number of 128 KiB erase blocks (the driver "
       "makes it 11 blocks)"},
      {"create " + Quote(board("x")) + " --partitions 'mxc_nand:1m(boot),512k@0x110000(env),-(rootfs)'", 1,
       "partition 'env' starts at 1114112 bytes (0x00110000), inside a 128 KiB erase block (the driver makes it "
       "start at block 8)"},
      {"create " + Quote(board("x")) + " --partitions 'mxc_nand:1m(boot),0(env),-(rootfs)'", 1,
       "partition 'env' is 0 bytes long: it holds no block for the U-Boot environment"},
      {"create " + Quote(board("x")) + " --env /nonexistent/env.txt", 1, "cannot read the environment file"},
      // A directory reads as nothing, which must not pass for an empty environment.
      {"create " + Quote(board("x")) + " --env " + Quote(dir_), 1, ": a directory, not an environment file"},
      {"create " + Quote(board("x")) + " --clock virtual --start-time soon", 1, "clock.start"},
      {"create " + Quote(board("x")) + " --boot-loader redboot --fis-directory 0x100800", 1,
       "is not the start of a block"},
      {b + "fis", 1, "not a RedBoot board"},
      {b + "config", 1, "not a RedBoot board"},
      {"dump kernel", 2, "dump: PARTITION and OUT are required ([DIR] PARTITION OUT)"},
      {"dump", 2, "dump: PARTITION and OUT are required"},
      {"dump " + Quote(board("e")) + " boot " + Quote(dir_ + "/o.img") + " extra", 2, "extra"},
      {"dump " + Quote(board("e")) + " kernel", 2, "is a board; the file to write, OUT, is missing"},
      {"dump " + Quote(board("e")) + " nosuch " + Quote(dir_ + "/o.img"), 1, "no partition 'nosuch'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolRun r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // A refused or failed create leaves nothing: not even the directory it made.
  EXPECT_FALSE(fs::exists(board("x"))) << "a refused create left " << board("x");
  // A directory that was there before is left, without a board in it.
  fs::create_directories(board("pre"));
  EXPECT_EQ(Tool("create " + Quote(board("pre")) + " --bad-blocks 2000").status, 1);
  EXPECT_TRUE(fs::is_directory(board("pre")));
  EXPECT_FALSE(fs::exists(board("pre") + "/board.toml"));
  // Env on a RedBoot board is a failure that says why.
  Ok("create " + Quote(board("r")) + " --boot-loader redboot");
  ToolRun r = Tool("--board " + Quote(board("r")) + " env");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a U-Boot board"), std::string::npos) << r.err;
}

// The board of every command but create must hold one, however it was found:
// a mistyped --board, SIMBOARD or dump's DIR, and a directory with no
// ./simboard when neither is given (a command pasted there), is refused with
// how to make a board, and nothing is made there.
TEST_F(SimboardTool, ADirectoryWithoutABoardIsRefusedAndNothingIsMade) {
  const std::string typo = board("typo"), fallback = dir_ + "/simboard";
  const std::vector<std::string> commands = {"info", "env", "fis", "config", "alarms", "stats", "stats --reset",
                                             "fault", "fault --ecc 520:2:15", "fault --clear all", "markbad 30",
                                             "dump kernel " + Quote(dir_ + "/k.img")};
  struct Naming {
    std::string prefix;  // before the program ("SIMBOARD=... ") or before the command ("--board ... ")
    bool byEnv;
    std::string says;
  };
  const std::string make = "; nothing was made there; make one with `simboard create ";
  const std::vector<Naming> namings = {
      {"--board " + Quote(typo) + " ", false, "there is no board in " + typo + " (no board.toml)" + make + typo + "`"},
      {"SIMBOARD=" + Quote(typo) + " ", true,
       "there is no board in " + typo + " (named by SIMBOARD; no board.toml)" + make + typo + "`"},
      {"", false,
       "there is no board in " + fallback + " (no --board or SIMBOARD given, and the default ./simboard holds no "
       "board.toml)" + make + fallback + "`, or name a board with --board DIR"},
  };
  for (const std::string& command : commands) {
    for (const Naming& n : namings) {
      SCOPED_TRACE(n.prefix + command);
      ToolRun r = n.byEnv ? Shell(n.prefix + Quote(BinDir() + "/simboard") + " " + command) : Tool(n.prefix + command);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(n.says), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(typo)) << "a board was made in the mistyped directory";
      EXPECT_FALSE(fs::exists(fallback)) << "a default board was made";
    }
  }
  ToolRun dump = Tool("dump " + Quote(typo) + " kernel " + Quote(dir_ + "/k.img"));
  EXPECT_EQ(dump.status, 1) << dump.err;
  EXPECT_NE(dump.err.find("there is no board in " + typo), std::string::npos) << dump.err;
  EXPECT_FALSE(fs::exists(typo));
  // create makes it; then the default ./simboard is the board of the commands.
  Ok("create simboard");
  ToolRun info = Ok("info");
  EXPECT_NE(info.out.find("board           " + fallback + "\n"), std::string::npos) << info.out;
}

TEST_F(SimboardTool, CreateCarriesTheProgramSettings) {
  Ok("create " + Quote(board("p")) + " --screen 1024x600 --gpio absent --clock virtual "
     "--start-time 2026-12-31T23:59:45 --power-off-after 2 --wake 500 --boot-loader 3");
  BoardConfig c = LoadBoardConfig(board("p"));
  EXPECT_EQ(c.screenWidth, 1024);
  EXPECT_EQ(c.screenHeight, 600);
  EXPECT_TRUE(simboard::ReadFaults(board("p")).gpioAbsent);
  EXPECT_TRUE(c.virtualClock);
  EXPECT_EQ(c.startTime, "2026-12-31T23:59:45");
  EXPECT_EQ(c.powerOffAfter, 2u);
  EXPECT_EQ(c.wake, "500");
  EXPECT_EQ(c.bootLoaderKind, 3u);
  ToolRun r;
  // What create says it made, for the kinds with a name and one without.
  const std::vector<std::pair<std::string, std::string>> made = {
      {"", "made u-boot board in "},
      {" --boot-loader redboot", "made redboot board in "},
      {" --boot-loader 2", "made u-boot board in "},
      {" --boot-loader 3", "made a board with boot-loader kind 3 in "},
      {" --boot-loader 0", "made a board with boot-loader kind 0 in "},
  };
  for (const auto& [options, says] : made) {
    SCOPED_TRACE(options);
    r = Ok("create --force " + Quote(board("k")) + options);
    EXPECT_EQ(r.out, says + fs::absolute(board("k")).string() + "\n");
  }
  r = Ok("--board " + Quote(board("p")) + " info");
  EXPECT_NE(r.out.find("boot loader     3 (kernel answers 3)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("screen          1024x600"), std::string::npos) << r.out;
  Ok("create " + Quote(board("q")) + " --bad-blocks 3,7");
  r = Ok("--board " + Quote(board("q")) + " info --json");
  for (const char* part : {"\"boot_loader\": 2", "\"screen\": [800, 480]", "\"bad_blocks\": [3, 7]",
                           "\"reserved_blocks\": [1022, 1023]", "\"bad_block_table\": true"})
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
}

// The start time takes milliseconds, as the clock keeps them; three digits
// exactly, or none.
TEST_F(SimboardTool, StartTimeTakesMilliseconds) {
  struct Case {
    const char* start;
    int status;
  } cases[] = {{"2026-12-31T23:59:45.250", 0}, {"2026-12-31T23:59:45", 0}, {"2026-12-31T23:59:45.25", 1},
               {"2026-12-31T23:59:45.2500", 1}, {"2026-12-31T23:59:45.", 1}, {"2026-12-31T23:59:45,250", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    ToolRun r = Tool("create --force " + Quote(board("t")) + " --clock virtual --start-time " + c.start);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) { EXPECT_EQ(LoadBoardConfig(board("t")).startTime, c.start); }
  }
}

// simboard alarms lists what is pending (with the registrant's directory) and
// what was delivered, with the start's result: a program that ran and its exit
// code, a name found nowhere.
TEST_F(SimboardTool, AlarmsListPendingAndDeliveredRequests) {
  Ok("create " + Quote(board("a")) + " --clock virtual --start-time 2026-12-31T23:59:45.250 --wake never");
  const std::string b = "--board " + Quote(board("a")) + " ";
  ToolRun r = Ok(b + "alarms");
  EXPECT_EQ(r.out, "service    not running\npending    0\ndelivered  0\n");
  const std::string helper = Quote(BinDir() + "/alarm_helper");
  const std::string env = "SIMBOARD=" + Quote(board("a")) + " ";
  ASSERT_EQ(std::system((env + helper + " 1000 0 suspend >/dev/null 2>&1").c_str()), 0);
  // A board whose processes ended starts afresh for the next; the record of deliveries stays.
  ASSERT_EQ(std::system((env + helper + " 1000 0 suspend Nothing.EXE >/dev/null 2>&1").c_str()), 0);
  r = Ok(b + "alarms");
  const std::string bin = fs::canonical(BinDir()).string();
  // Each request is due a second after its registration on the virtual clock, and
  // is delivered at its due time. A loaded machine can let a helper's start pass
  // a second of the board's time first, so the second itself is not pinned.
  const std::regex deliveredAtDue("  (2026-12-31 23:59:4[6-9]\\.250)  ([A-Za-z]+\\.EXE) \\(due \\1\\): ");
  EXPECT_EQ(std::regex_replace(r.out, deliveredAtDue, "  TIME  $2 (due TIME): "),
            "service    not running\npending    0\ndelivered  2\n"
            "  TIME  Dawnbell.EXE (due TIME): " + bin + "/Dawnbell AppRunAtTime  started, exit 0\n"
            "  TIME  Nothing.EXE (due TIME): -  no such program: " + bin + "\n");
  WriteText(board("a") + "/notify.txt", "refuse 0\nalarm 134432352000000000 Later.EXE\t/opt/programs\n");
  r = Ok(b + "alarms --json");
  EXPECT_NE(r.out.find("\"pending\": [{\"time\": \"2027-01-01 00:00:00.000\", \"program\": \"Later.EXE\", "
                       "\"registrant_dir\": \"/opt/programs\", \"command_line\": \"AppRunAtTime\"}]"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"result\": \"started\", \"detail\": \"\", \"exit_code\": 0}"), std::string::npos) << r.out;
}

}  // namespace
