// The board directory: where the board is found, its creation on first use,
// board.toml's settings and the errors a bad file gives.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "board.h"
#include "nand_bus.h"

#include "common/test_files.h"

using testfiles::WriteText;

using namespace boardtest;
namespace fs = std::filesystem;

namespace {

class BoardDirTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = TempBoardDir("dir"); }
  void TearDown() override {
    simboard::SetBoardDirectory("");
    unsetenv("SIMBOARD");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(BoardDirTest, FoundThroughOverrideThenEnvironmentThenDefault) {
  const std::string cwd = fs::current_path().string();
  unsetenv("SIMBOARD");
  simboard::SetBoardDirectory("");
  EXPECT_EQ(simboard::BoardDirectory(), cwd + "/simboard");
  setenv("SIMBOARD", (dir_ + "/env").c_str(), 1);
  EXPECT_EQ(simboard::BoardDirectory(), dir_ + "/env");
  simboard::SetBoardDirectory(dir_ + "/tool");
  EXPECT_EQ(simboard::BoardDirectory(), dir_ + "/tool");
}

TEST_F(BoardDirTest, MissingBoardIsMadeWithDefaultsOnFirstUse) {
  const std::string board = dir_ + "/new/board";
  simboard::SetBoardDirectory(board);
  const simboard::BoardConfig& c = simboard::Config();
  EXPECT_EQ(c.bootLoaderKind, 2u);
  EXPECT_EQ(c.partitions, "mxc_nand:1m(boot),512k(env),4m(kernel),-(rootfs)");
  EXPECT_NE(c.fisDirectory, 0u);
  EXPECT_NE(c.redBootConfig, 0u);
  for (const char* f : {"board.toml", "platform.reg", "nand.bin"}) EXPECT_TRUE(fs::exists(board + "/" + f)) << f;
  EXPECT_EQ(fs::file_size(board + "/nand.bin"), simboard::kFlashFileBytes);
}

TEST_F(BoardDirTest, SettingsRoundTripThroughBoardToml) {
  simboard::CreateOptions o;
  o.config.bootLoaderKind = 7;
  o.config.bootLoaderName = "Loader \"seven\"";
  o.config.partitions = "x:1m(env)";
  o.config.screenWidth = 320;
  o.config.screenHeight = 240;
  o.config.gpio = "setup-fails";
  o.config.virtualClock = true;
  o.config.startTime = "2026-12-31T23:59:45";
  o.config.powerOffAfter = 3;
  o.config.wake = "1500";
  o.config.programDir = "/opt/programs";
  simboard::CreateBoard(dir_, o);
  simboard::BoardConfig c = simboard::LoadBoardConfig(dir_);
  EXPECT_EQ(c.bootLoaderKind, 7u);
  EXPECT_EQ(c.bootLoaderName, "Loader \"seven\"");
  EXPECT_EQ(c.partitions, "x:1m(env)");
  EXPECT_EQ(c.screenWidth, 320);
  EXPECT_EQ(c.screenHeight, 240);
  EXPECT_EQ(c.gpio, "setup-fails");
  EXPECT_TRUE(c.virtualClock);
  EXPECT_EQ(c.startTime, "2026-12-31T23:59:45");
  EXPECT_EQ(c.powerOffAfter, 3u);
  EXPECT_EQ(c.wake, "1500");
  EXPECT_EQ(c.programDir, "/opt/programs");

  simboard::Faults f;
  f.ecc = {{5, 1, 0xF}, {9, 3, 2}};
  f.programFailBlocks = {3, 4};
  f.eraseFailBlocks = {1000};
  f.neverDone = true;
  f.neverProgramComplete = true;
  f.unmappableRanges = {0xF7FF0000};
  f.unansweredIoctls = {0x01013020};
  f.failAllocNumber = 12;
  f.powerCutAfter = 99;
  simboard::WriteFaults(dir_, f);
  simboard::Faults g = simboard::ReadFaults(dir_);
  ASSERT_EQ(g.ecc.size(), 2u);
  EXPECT_EQ(g.ecc[1].page, 9u);
  EXPECT_EQ(g.ecc[1].sector, 3u);
  EXPECT_EQ(g.ecc[1].value, 2u);
  EXPECT_EQ(g.programFailBlocks, f.programFailBlocks);
  EXPECT_EQ(g.eraseFailBlocks, f.eraseFailBlocks);
  EXPECT_TRUE(g.neverDone);
  EXPECT_FALSE(g.neverAck);
  EXPECT_TRUE(g.neverProgramComplete);
  EXPECT_EQ(g.unmappableRanges, f.unmappableRanges);
  EXPECT_EQ(g.unansweredIoctls, f.unansweredIoctls);
  EXPECT_EQ(g.failAllocNumber, 12u);
  EXPECT_EQ(g.powerCutAfter, 99u);
  // The settings are untouched by the fault write.
  EXPECT_EQ(simboard::LoadBoardConfig(dir_).screenWidth, 320);
}

TEST_F(BoardDirTest, BadBoardFilesNameTheFileAndTheKey) {
  simboard::CreateBoard(dir_, simboard::CreateOptions{});
  const std::string path = dir_ + "/board.toml";
  struct Case {
    const char* text;
    const char* key;    // must appear in the message
    const char* what;   // and this
  };
  const std::vector<Case> cases = {
      {"[boot]\nloader = \"grub\"\n", "boot.loader", "expected \"u-boot\", \"redboot\" or a number"},
      {"[boot]\nloader = -1\n", "boot.loader", "expected"},
      {"[boot]\nloadr = \"u-boot\"\n", "boot.loadr", "unknown key"},
      {"[screen]\nwidth = \"wide\"\n", "screen.width", "expected an integer"},
      {"[screen]\nwidth = 0\n", "screen.width", "out of range"},
      {"[gpio]\nstate = \"broken\"\n", "gpio.state", "\"absent\""},
      {"[clock]\nmode = \"virtual\"\n", "clock.start", "needs its start time"},
      {"[clock]\nmode = \"real\"\nstart = \"tomorrow\"\n", "clock.start", "local time"},
      {"[power]\nwake = \"soon\"\n", "power.wake", "delay in ms"},
      {"[faults]\necc = [{ page = 1, sector = 9, value = 15 }]\n", "faults.ecc[0].sector", "out of range"},
      {"[faults]\necc = [{ page = 1, value = 15 }]\n", "faults.ecc[0].sector", "missing"},
      {"[faults]\nprogram_fail_blocks = [1024]\n", "faults.program_fail_blocks[0]", "out of range"},
      {"[faults]\nnever_done = 1\n", "faults.never_done", "true or false"},
      {"[boot]\nfis_directory = 0x8000000\n", "boot.fis_directory", "out of range"},
      {"screen = 5\n", "screen", "expected a table"},
      {"[boot\nloader = 1\n", "line 1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteText(path, c.text);
    try {
      simboard::LoadBoardConfig(dir_);
      ADD_FAILURE() << "accepted";
    } catch (const simboard::BoardError& e) {
      std::string m = e.what();
      EXPECT_NE(m.find(path), std::string::npos) << m;
      EXPECT_NE(m.find(c.key), std::string::npos) << m;
      EXPECT_NE(m.find(c.what), std::string::npos) << m;
    }
  }
}

TEST_F(BoardDirTest, FaultSettingsTheBoardCannotHaveAreRefusedBeforeWriting) {
  simboard::CreateBoard(dir_, simboard::CreateOptions{});
  const std::vector<std::pair<simboard::Faults, const char*>> cases = [] {
    std::vector<std::pair<simboard::Faults, const char*>> v;
    simboard::Faults f;
    f.ecc = {{1, 8, 15}};
    v.push_back({f, "faults.ecc[0].sector"});
    f = {};
    f.ecc = {{1, 0, 0}};
    v.push_back({f, "faults.ecc[0].value"});
    f = {};
    f.ecc = {{65536, 0, 15}};
    v.push_back({f, "faults.ecc[0].page"});
    f = {};
    f.eraseFailBlocks = {5000};
    v.push_back({f, "faults.erase_fail_blocks[0]"});
    return v;
  }();
  simboard::Faults good;
  good.neverAck = true;
  simboard::WriteFaults(dir_, good);
  for (const auto& [faults, key] : cases) {
    SCOPED_TRACE(key);
    try {
      simboard::WriteFaults(dir_, faults);
      ADD_FAILURE() << "accepted";
    } catch (const simboard::BoardError& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
    EXPECT_TRUE(simboard::ReadFaults(dir_).neverAck) << "the earlier settings stay";
  }
}

TEST_F(BoardDirTest, ConfigEndsTheProcessOnABadFile) {
  simboard::CreateBoard(dir_, simboard::CreateOptions{});
  WriteText(dir_ + "/board.toml", "[gpio]\nstate = 3\n");
  simboard::SetBoardDirectory(dir_);
  EXPECT_EXIT(simboard::Config(), testing::ExitedWithCode(1), "board.toml: key gpio.state: expected a string");
}

TEST_F(BoardDirTest, ABoardWithoutItsFlashEndsTheProcessWithTheReason) {
  simboard::CreateBoard(dir_, simboard::CreateOptions{});
  fs::remove(dir_ + "/nand.bin");
  simboard::SetBoardDirectory(dir_);
  EXPECT_EXIT(
      {
        boardtest::NandBus bus;
        bus.Write(boardtest::kLaunch, 0x80);
      },
      testing::ExitedWithCode(1), "nand.bin: cannot open the flash");
}

TEST_F(BoardDirTest, HandEditedFileWithDefaultsOmitted) {
  simboard::CreateBoard(dir_, simboard::CreateOptions{});
  WriteText(dir_ + "/board.toml",
            "[boot]\nloader = \"redboot\"\n[clock]\nmode = \"virtual\"\nstart = 2030-01-02T03:04:05\n");
  simboard::BoardConfig c = simboard::LoadBoardConfig(dir_);
  EXPECT_EQ(c.bootLoaderKind, 1u);
  EXPECT_EQ(c.startTime, "2030-01-02T03:04:05");
  EXPECT_EQ(c.screenWidth, 800);
  EXPECT_EQ(c.gpio, "ok");
  EXPECT_TRUE(simboard::ReadFaults(dir_).ecc.empty());
}

}  // namespace
