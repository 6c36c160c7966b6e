// The board directory: where the board is found, its creation on first use,
// board.toml's settings and the errors a bad file gives.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <bsp.h>
#include <ceddk.h>
#include <pkfuncs.h>

#include <filesystem>
#include <fstream>

#include "board.h"
#include "board_internal.h"
#include "nand_bus.h"

#include "common/test_files.h"

using testfiles::WriteText;

using namespace boardtest;
namespace fs = std::filesystem;

namespace {

// Gives each test a fresh directory of its own. The board override and the environment variable
// belong to the whole process, so TearDown resets both before a later test can pick them up.
class BoardDirTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = TempBoardDir("dir"); }
  void TearDown() override {
    simboard::SetBoardDirectory("");
    unsetenv("SIMBOARD");
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

// Adds the sources from weakest to strongest and leaves the earlier ones in place, so each check
// shows that the new source wins over those already set.
TEST_F(BoardDirTest, FoundThroughOverrideThenEnvironmentThenDefault) {
  const std::string cwd = fs::current_path().string();
  // A SIMBOARD inherited from the shell would hide the default path, so it goes first.
  unsetenv("SIMBOARD");
  simboard::SetBoardDirectory("");
  EXPECT_EQ(simboard::BoardDirectory(), cwd + "/simboard");
  setenv("SIMBOARD", (dir_ + "/env").c_str(), 1);
  EXPECT_EQ(simboard::BoardDirectory(), dir_ + "/env");
  simboard::SetBoardDirectory(dir_ + "/tool");
  EXPECT_EQ(simboard::BoardDirectory(), dir_ + "/tool");
}

TEST_F(BoardDirTest, MissingBoardIsMadeWithDefaultsOnFirstUse) {
  // Neither "new" nor "board" exists yet, so the parent directory has to be made as well.
  const std::string board = dir_ + "/new/board";
  simboard::SetBoardDirectory(board);
  // This call is the first use that makes the board; the file checks below depend on it having
  // run.
  const simboard::BoardConfig& c = simboard::Config();
  EXPECT_EQ(c.bootLoaderKind, 2u);
  EXPECT_EQ(c.partitions, "mxc_nand:1m(boot),512k(env),4m(kernel),-(rootfs)");
  EXPECT_NE(c.fisDirectory, 0u);
  EXPECT_NE(c.redBootConfig, 0u);
  for (const char* f : {"board.toml", "platform.reg", "nand.bin"}) EXPECT_TRUE(fs::exists(board + "/" + f)) << f;
  EXPECT_EQ(fs::file_size(board + "/nand.bin"), simboard::kFlashFileBytes);
}

// Writes settings that differ from the defaults and reads them back, then does the same for the
// faults. Values left at their defaults could pass even if a key were never written.
TEST_F(BoardDirTest, SettingsRoundTripThroughBoardToml) {
  simboard::CreateOptions o;
  o.config.bootLoaderKind = 7;
  // The quotes inside the name make the writer escape them and the reader undo that.
  o.config.bootLoaderName = "Loader \"seven\"";
  o.config.partitions = "x:1m(env)";
  o.config.screenWidth = 320;
  o.config.screenHeight = 240;
  o.faults.gpioSetupFails = true;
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
  EXPECT_TRUE(simboard::ReadFaults(dir_).gpioSetupFails) << "a fault given at creation";
  EXPECT_TRUE(c.virtualClock);
  EXPECT_EQ(c.startTime, "2026-12-31T23:59:45");
  EXPECT_EQ(c.powerOffAfter, 3u);
  EXPECT_EQ(c.wake, "1500");
  EXPECT_EQ(c.programDir, "/opt/programs");

  // This set leaves out gpioSetupFails, which was given at creation. It has to read back false,
  // because WriteFaults replaces the whole set and does not merge into the old one.
  simboard::Faults f;
  f.ecc = {{5, 1, 0xF}, {9, 3, 2}};
  f.programFailBlocks = {3, 4};
  // The highest page number the board takes; 65536 is refused in the bad-file cases below.
  f.programFailPages = {65535};
  f.eraseFailBlocks = {1000};
  f.neverDone = true;
  f.neverProgramComplete = true;
  f.unmappableRanges = {0xF7FF0000};
  f.unansweredIoctls = {0x01013020};
  f.failAllocNumber = 12;
  f.powerCutAfter = 99;
  f.powerCutTorn = true;
  // Has its top bit set, so it would not survive being held as a signed 32-bit number.
  f.tornSeed = 0xFEEDF00D;
  f.gpioAbsent = true;
  f.failCreateWindow = true;
  f.refuseAlarms = true;
  simboard::WriteFaults(dir_, f);
  simboard::Faults g = simboard::ReadFaults(dir_);
  ASSERT_EQ(g.ecc.size(), 2u);
  EXPECT_EQ(g.ecc[1].page, 9u);
  EXPECT_EQ(g.ecc[1].sector, 3u);
  EXPECT_EQ(g.ecc[1].value, 2u);
  EXPECT_EQ(g.programFailBlocks, f.programFailBlocks);
  EXPECT_EQ(g.programFailPages, f.programFailPages);
  EXPECT_EQ(g.eraseFailBlocks, f.eraseFailBlocks);
  EXPECT_TRUE(g.neverDone);
  // neverAck and failRegisterClass were left off between neighbours that are on, so a key read
  // into the wrong field shows up here.
  EXPECT_FALSE(g.neverAck);
  EXPECT_TRUE(g.neverProgramComplete);
  EXPECT_EQ(g.unmappableRanges, f.unmappableRanges);
  EXPECT_EQ(g.unansweredIoctls, f.unansweredIoctls);
  EXPECT_EQ(g.failAllocNumber, 12u);
  EXPECT_EQ(g.powerCutAfter, 99u);
  EXPECT_TRUE(g.powerCutTorn);
  EXPECT_EQ(g.tornSeed, 0xFEEDF00Du);
  EXPECT_TRUE(g.gpioAbsent);
  EXPECT_FALSE(g.gpioSetupFails) << "replaced by the write";
  EXPECT_FALSE(g.failRegisterClass);
  EXPECT_TRUE(g.failCreateWindow);
  EXPECT_TRUE(g.refuseAlarms);
  // The settings are untouched by the fault write.
  EXPECT_EQ(simboard::LoadBoardConfig(dir_).screenWidth, 320);
}

// Loads one bad file after another and expects a BoardError whose text holds the path, the key or
// position, and the reason. A failed case is recorded without ending the loop, so the rest still
// run.
TEST_F(BoardDirTest, BadBoardFilesNameTheFileAndTheKey) {
  simboard::CreateBoard(dir_, simboard::CreateOptions{});
  const std::string path = dir_ + "/board.toml";
  struct Case {
    const char* text;
    const char* key;    // must appear in the message
    const char* what;   // and this
  };
  // Limits are tried one past the end: block 1024 and page 65536. Positions count characters from
  // 1: "loader_" fills columns 1 to 7, so the character after it is at column 8, and in the last
  // case two spaces on the third line put it at column 3.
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
      {"[faults]\nprogram_fail_pages = [65536]\n", "faults.program_fail_pages[0]", "out of range"},
      {"[faults]\nnever_done = 1\n", "faults.never_done", "true or false"},
      {"[boot]\nfis_directory = 0x8000000\n", "boot.fis_directory", "out of range"},
      {"screen = 5\n", "screen", "expected a table"},
      {"[boot\nloader = 1\n", "line 1", ""},
      // A non-ASCII character where toml++ would ask whether it is whitespace
      // (its answer for U+0350 is undefined behaviour): refused before parsing.
      {"[boot]\nloader_\xCD\x90name = \"x\"\n", "line 2, column 8", "non-ASCII character outside a one-line quoted text"},
      {"[boot]\nloader = \"u-boot\"\xC2\xA0\n", "line 2, column 18", "non-ASCII"},
      // A quote inside a value opens no string: toml++ reads on through it.
      {"[boot]\nfis_directory = 0x07F\"x\xC7\x83\"\n", "line 2, column 24", "non-ASCII"},
      // A quote after the '.' of a number opens no string either.
      {"[boot]\nfis_directory = 0.'0\xC2\xA3'\n", "line 2, column 21", "non-ASCII"},
      // After a backslash toml++ asks the same of the next character.
      {"[boot]\nloader_name = \"\"\"a\\\xEF\xBB\xBD\"\"\"\n", "line 2, column 20", "non-ASCII"},
      {"[boot]\nloader_name = \"\"\"a\\\n  \xCD\x90\"\"\"\n", "line 3, column 3", "non-ASCII"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Replaces the whole file, so nothing from the previous case is left in it.
    WriteText(path, c.text);
    try {
      simboard::LoadBoardConfig(dir_);
      // Reached only when the load returned without throwing.
      ADD_FAILURE() << "accepted";
    } catch (const simboard::BoardError& e) {
      std::string m = e.what();
      EXPECT_NE(m.find(path), std::string::npos) << m;
      EXPECT_NE(m.find(c.key), std::string::npos) << m;
      EXPECT_NE(m.find(c.what), std::string::npos) << m;
    }
  }
}

// The counterpart to the refusals above: the same kinds of characters are fine inside comments,
// double-quoted text and single-quoted text.
TEST_F(BoardDirTest, NonAsciiTextInStringsAndCommentsLoads) {
  simboard::CreateBoard(dir_, simboard::CreateOptions{});
  // The name holds an escaped quote with a non-ASCII character after it. A scan that took that
  // quote for the end of the text would see the character as outside and refuse the file.
  WriteText(dir_ + "/board.toml",
            "# Kärtchen \xCD\x90\n[boot]\nloader = \"u-boot\" # \xC2\xA0\nloader_name = \"U-Boot \xCD\x90 \\\" \xC2\xA0\"\n"
            "partitions = \'mtdparts=x:1m(\xC3\xA9nv)\'\n");
  simboard::BoardConfig c = simboard::LoadBoardConfig(dir_);
  // The escape is undone, while the non-ASCII bytes come back unchanged.
  EXPECT_EQ(c.bootLoaderName, "U-Boot \xCD\x90 \" \xC2\xA0");
  EXPECT_EQ(c.partitions, "mtdparts=x:1m(\xC3\xA9nv)");
}

// WriteFaults has to check the values itself and throw before it touches the file, naming the key
// as the loader would.
TEST_F(BoardDirTest, FaultSettingsTheBoardCannotHaveAreRefusedBeforeWriting) {
  simboard::CreateBoard(dir_, simboard::CreateOptions{});
  const std::vector<std::pair<simboard::Faults, const char*>> cases = [] {
    std::vector<std::pair<simboard::Faults, const char*>> v;
    simboard::Faults f;
    f.ecc = {{1, 8, 15}};
    v.push_back({f, "faults.ecc[0].sector"});
    // Starts again from no faults, so that each entry has one bad value and the key in the message
    // can only come from it.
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
  // Serves as a marker: it is on disk before the refused writes, so finding it afterwards shows
  // that they left the file alone.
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

// A board file that goes bad mid-process does not end it: the reason is said
// once on standard error and kept in BoardFileError, the calls that depend on
// the board fail (a kernel question, a map, a flash operation), and the board
// works again once the file is mended.
TEST_F(BoardDirTest, ABadBoardFileFailsTheOperationsWithTheReason) {
  struct Case {
    const char* name;
    const char* text;     // board.toml as it goes bad
    const char* reason;   // in the message and BoardFileError
    bool flashFails;      // the fault settings do not read: flash operations fail too
  } cases[] = {
      {"bad setting", "[screen]\nwidth = \"wide\"\n", "board.toml: key screen.width: expected an integer", false},
      {"bad older GPIO table", "[gpio]\nstate = 3\n", "board.toml: key gpio.state: expected a string", true},
      {"bad fault", "[faults]\nnever_done = 3\n", "board.toml: key faults.never_done: expected true or false", true},
      {"not TOML", "[boot\n", "board.toml: line 1", true},
  };
  simboard::CreateBoard(dir_, simboard::CreateOptions{});
  simboard::SetBoardDirectory(dir_);
  const std::string good = testfiles::ReadText(dir_ + "/board.toml");
  // Mapped while the file is still good, because MmMapIoSpace returns null once it is bad. These
  // windows stay in use through every case, which is how a read can still be tried then.
  NandBus bus;
  Bracket bracket;
  std::vector<uint8_t> main(simboard::kPageDataBytes), spare(simboard::kPageSpareBytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also checks that the previous case recovered; if it did not, the later cases would mean
    // nothing, so this one stops the test.
    ASSERT_EQ(simboard::Config().bootLoaderKind, 2u);
    WriteText(dir_ + "/board.toml", c.text);
    simboard::detail::MarkBoardStale();  // as the next bracket does
    // Capture starts before the first call that can notice the bad file, since that call may be
    // the one that prints the reason.
    testing::internal::CaptureStderr();
    EXPECT_EQ(simboard::Config().bootLoaderKind, 2u) << "the last settings that read stay in use";
    DWORD kind = 0, returned = 0;
    // Config() still answers from the last good settings, but the kernel question must fail rather
    // than pass on that old answer.
    EXPECT_FALSE(KernelIoControl(IOCTL_HAL_QUERY_BOOT_LOADER, nullptr, 0, &kind, sizeof kind, &returned));
    PHYSICAL_ADDRESS control{};
    control.LowPart = 0x63FDB000;  // the controller's control window
    EXPECT_EQ(MmMapIoSpace(control, 0x38, FALSE), nullptr);
    // Only the first case expects true: its error is in the screen settings and the faults still
    // read. ReadPage has a single way to return false, an ECC field of 0xF, so a failed flash
    // operation has to show itself as an uncorrectable sector.
    EXPECT_EQ(bus.ReadPage(5, main.data(), spare.data()), !c.flashFails);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(simboard::BoardFileError().find(c.reason), std::string::npos) << simboard::BoardFileError();
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    // The first and the last match are at the same place, so the reason was printed once although
    // several calls met the bad file.
    EXPECT_EQ(said.find(c.reason), said.rfind(c.reason)) << "said once: " << said;

    WriteText(dir_ + "/board.toml", good);
    // Has the mended file looked at again; the Config() call after it is made for that reading,
    // and its result is not used.
    simboard::detail::MarkBoardStale();
    simboard::Config();
    EXPECT_TRUE(bus.ReadPage(5, main.data(), spare.data()));
    EXPECT_EQ(simboard::BoardFileError(), "");
    EXPECT_TRUE(KernelIoControl(IOCTL_HAL_QUERY_BOOT_LOADER, nullptr, 0, &kind, sizeof kind, &returned));
    EXPECT_EQ(kind, 2u);
  }
}

// A board whose nand.bin goes away fails its flash operations with the reason
// instead of ending the process, and works again once the flash is back.
TEST_F(BoardDirTest, ABoardWithoutItsFlashFailsItsFlashOperationsWithTheReason) {
  simboard::CreateBoard(dir_, simboard::CreateOptions{});
  simboard::SetBoardDirectory(dir_);
  NandBus bus;
  Bracket bracket;
  std::vector<uint8_t> main(simboard::kPageDataBytes), spare(simboard::kPageSpareBytes, 0xFF);
  // Shows that the page reads while the flash is there, so the failure below comes from the
  // missing file.
  ASSERT_TRUE(bus.ReadPage(7, main.data(), spare.data()));
  // Renamed rather than deleted, so the same contents can come back and be compared at the end.
  fs::rename(dir_ + "/nand.bin", dir_ + "/nand.bin.away");
  simboard::detail::MarkBoardStale();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(bus.ReadPage(7, main.data(), spare.data()));
  // Zeros differ from the 0xFF expected at the end, so a program that got through after all would
  // be seen.
  std::fill(main.begin(), main.end(), 0);
  // ProgramPage also expects the program-complete flag, so the model must still raise it and
  // report the failure through bit 0 of the status byte. EraseBlock gets its false from the same
  // bit.
  EXPECT_FALSE(bus.ProgramPage(7, main.data(), spare.data()));
  EXPECT_FALSE(bus.EraseBlock(0));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("nand.bin: cannot open the flash"), std::string::npos) << said;
  EXPECT_NE(simboard::BoardFileError().find("nand.bin"), std::string::npos);
  fs::rename(dir_ + "/nand.bin.away", dir_ + "/nand.bin");
  simboard::detail::MarkBoardStale();
  // Fills main again from the flash; the comparison below would otherwise see the zeros put there
  // for the program.
  EXPECT_TRUE(bus.ReadPage(7, main.data(), spare.data()));
  EXPECT_EQ(main, std::vector<uint8_t>(simboard::kPageDataBytes, 0xFF)) << "the failed program changed nothing";
  EXPECT_EQ(simboard::BoardFileError(), "");
}

// The settings and the fault settings (the models' and the tools' ReadFaults)
// come from one read of each version of board.toml: every hand edit reaches
// all three, whichever of them looks first, and so does a fault write of this
// process.
TEST_F(BoardDirTest, EachVersionOfTheFileReachesSettingsAndFaults) {
  simboard::CreateBoard(dir_, simboard::CreateOptions{});
  simboard::SetBoardDirectory(dir_);
  const struct {
    const char* text;
    int width;
    bool settingsFirst;  // Config() looks before CurrentFaults()
    std::vector<uint32_t> eraseFail;
  } versions[] = {
      {"[screen]\nwidth = 640\n[faults]\nerase_fail_blocks = [311]\n", 640, true, {311}},
      {"[screen]\nwidth = 1024\n", 1024, true, {}},
      {"[screen]\nwidth = 320\n[faults]\nerase_fail_blocks = [7, 9]\n", 320, false, {7, 9}},
      {"[faults]\nerase_fail_blocks = []\n", 800, false, {}},
  };
  for (const auto& v : versions) {
    SCOPED_TRACE(v.text);
    // MarkBoardStale is not called in this test: the edit itself has to be noticed, by whichever
    // call looks first.
    WriteText(dir_ + "/board.toml", v.text);
    // The first look goes to Config() or to ReadFaults, and the checks after it ask all three. If
    // the first reader used up the change without passing it on, one of the others would still
    // give the previous version's values.
    if (v.settingsFirst) {
      EXPECT_EQ(simboard::Config().screenWidth, v.width);
    } else {
      EXPECT_EQ(simboard::ReadFaults(dir_).eraseFailBlocks, v.eraseFail);
    }
    EXPECT_EQ(simboard::CurrentFaults()->faults.eraseFailBlocks, v.eraseFail);
    EXPECT_EQ(simboard::Config().screenWidth, v.width);
    EXPECT_EQ(simboard::ReadFaults(dir_).eraseFailBlocks, v.eraseFail);
  }
  // The file now holds the last version, which has no [screen] table. The fault write must reach
  // both fault readers and leave the width at its default of 800.
  simboard::Faults f;
  f.eraseFailBlocks = {42};
  simboard::WriteFaults(dir_, f);
  EXPECT_EQ(simboard::ReadFaults(dir_).eraseFailBlocks, std::vector<uint32_t>{42});
  EXPECT_EQ(simboard::CurrentFaults()->faults.eraseFailBlocks, std::vector<uint32_t>{42});
  EXPECT_EQ(simboard::Config().screenWidth, 800);
  EXPECT_EQ(simboard::BoardFileError(), "");
}

TEST_F(BoardDirTest, HandEditedFileWithDefaultsOmitted) {
  simboard::CreateBoard(dir_, simboard::CreateOptions{});
  // The start time is a bare TOML date-time here, not quoted text as in the round trip, and must
  // come back in the same form. The missing keys take their defaults, such as the width of 800.
  WriteText(dir_ + "/board.toml",
            "[boot]\nloader = \"redboot\"\n[clock]\nmode = \"virtual\"\nstart = 2030-01-02T03:04:05\n");
  simboard::BoardConfig c = simboard::LoadBoardConfig(dir_);
  EXPECT_EQ(c.bootLoaderKind, 1u);
  EXPECT_EQ(c.startTime, "2030-01-02T03:04:05");
  EXPECT_EQ(c.screenWidth, 800);
  const simboard::Faults f = simboard::ReadFaults(dir_);
  EXPECT_TRUE(f.ecc.empty());
  EXPECT_FALSE(f.gpioAbsent || f.gpioSetupFails) << "the GPIO driver is there";
}

// Boards made before [faults] held the GPIO fault have it in a table of its own,
// [gpio] state = "ok" (every such board), "absent" or "setup-fails". It reads as
// the fault, and the next write of the faults moves it into [faults].
TEST_F(BoardDirTest, TheOlderGpioTableReadsAsTheFaultAndMovesIntoFaults) {
  simboard::CreateBoard(dir_, simboard::CreateOptions{});
  const std::string path = dir_ + "/board.toml";
  const std::string made = testfiles::ReadText(path);
  // A new board has no [gpio] table, so the loop can append one without defining it twice.
  EXPECT_EQ(made.find("[gpio]"), std::string::npos) << made;
  struct Case {
    const char* state;
    bool absent, setupFails;
  } cases[] = {{"ok", false, false}, {"absent", true, false}, {"setup-fails", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    WriteText(path, made + "\n[gpio]\nstate = \"" + c.state + "\"\n");
    simboard::Faults f = simboard::ReadFaults(dir_);
    EXPECT_EQ(f.gpioAbsent, c.absent);
    EXPECT_EQ(f.gpioSetupFails, c.setupFails);
    // Changes an unrelated fault, so the write carries the GPIO fault only because ReadFaults had
    // put it in f.
    f.neverAck = true;
    simboard::WriteFaults(dir_, f);
    const std::string written = testfiles::ReadText(path);
    // The old table has to go when the faults are written; left behind, it could contradict a
    // later [faults] entry.
    EXPECT_EQ(written.find("[gpio]"), std::string::npos) << written;
    const simboard::Faults g = simboard::ReadFaults(dir_);
    EXPECT_EQ(g.gpioAbsent, c.absent);
    EXPECT_EQ(g.gpioSetupFails, c.setupFails);
    EXPECT_TRUE(g.neverAck);
    simboard::WriteFaults(dir_, simboard::Faults{});
  }
  // The two GPIO faults exclude each other, in either form and together.
  for (const std::string& extra : {std::string("[faults]\ngpio_absent = true\ngpio_setup_fails = true\n"),
                                   std::string("[faults]\ngpio_absent = true\n[gpio]\nstate = \"setup-fails\"\n")}) {
    // The first text has both faults in [faults], the second has one in each table. Both must be
    // refused under the same key, faults.gpio_setup_fails.
    WriteText(path, "[boot]\nloader = \"u-boot\"\n" + extra);
    try {
      simboard::ReadFaults(dir_);
      ADD_FAILURE() << "accepted: " << extra;
    } catch (const simboard::BoardError& e) {
      EXPECT_NE(std::string(e.what()).find("faults.gpio_setup_fails"), std::string::npos) << e.what();
    }
  }
  // Starts again from a board that reads, so the throw below comes from the pair of faults and not
  // from the bad text the loop left.
  simboard::CreateBoard(dir_, simboard::CreateOptions{});
  simboard::Faults both;
  both.gpioAbsent = both.gpioSetupFails = true;
  EXPECT_THROW(simboard::WriteFaults(dir_, both), simboard::BoardError);
  EXPECT_FALSE(simboard::ReadFaults(dir_).gpioAbsent) << "a refused write changes nothing";
}

}  // namespace
