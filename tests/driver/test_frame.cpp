// The driver's life through the device manager on simulated boards: loading
// with its registry values, the boot-loader kinds, the single-open rule, the
// reload at every open, and the debug lines of open, close and a failed mapping.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fixtures/board_fixture.h"

namespace qlntest {
namespace {

// Eight lower-case digits, zero-padded, since the result is compared as exact text with a debug
// line: 0x1A2B gives "00001a2b".
std::string Hex32(uint32_t v) {
  char text[16];
  snprintf(text, sizeof(text), "%08x", v);
  return text;
}

// Compares whole lines, so a caller has to include the trailing "\r\n". Passing the last hit plus
// one as from turns a series of calls into an order check. A miss returns npos, the largest
// size_t, so callers test for it before they compare or subtract positions.
size_t IndexOf(const std::vector<std::string>& lines, const std::string& line, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i] == line) return i;
  }
  return std::string::npos;
}

// Both values present and nonzero, whatever the boot loader; anything else keeps
// the driver from loading.
TEST(DriverLoad, RegistryValues) {
  struct Case {
    const char* name;
    bool redBoot;
    // Null leaves the board's registry values as they are, and regText is then ignored.
    const char* value;                   // "FISDirectory" or "RedBootConfig"
    std::optional<std::string> regText;  // nullopt: value removed
    bool loads;
  } cases[] = {
      {"U-Boot board, both values", false, nullptr, std::nullopt, true},
      {"RedBoot board, both values", true, nullptr, std::nullopt, true},
      {"FISDirectory missing", false, "FISDirectory", std::nullopt, false},
      {"RedBootConfig missing", false, "RedBootConfig", std::nullopt, false},
      {"FISDirectory 0", false, "FISDirectory", "dword:00000000", false},
      {"RedBootConfig 0", false, "RedBootConfig", "dword:00000000", false},
      {"RedBootConfig 0 on RedBoot", true, "RedBootConfig", "dword:00000000", false},
      {"FISDirectory of 5 bytes", false, "FISDirectory", "hex:00,00,f8,07,00", false},
      {"RedBootConfig of 8 bytes", false, "RedBootConfig", "hex:00,f0,f9,07,00,00,00,00", false},
      {"FISDirectory as 4 raw bytes", false, "FISDirectory", "hex:00,00,f8,07", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBoard board(c.redBoot ? RedBootBoard() : UBootBoard());
    if (c.value != nullptr) board.SetDeviceValue(c.value, c.regText);
    EXPECT_EQ(board.Load(), c.loads);
    // Runs after a refused load as well, so the violation check below covers both outcomes.
    board.Unload();
    ExpectNoViolations(board.Stats());
  }
}

// Kind 1 serves the FIS block, kind 2 the environment, any other kind loads but
// refuses every open.
TEST(DriverLoad, BootLoaderKinds) {
  struct Case {
    const char* name;
    uint32_t kind;
    bool opens;
  } cases[] = {{"RedBoot", 1, true}, {"U-Boot", 2, true}, {"unknown kind 3", 3, false}, {"kind 0", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kinds 0 and 3 run on the same U-Boot board that opens with kind 2, so the kind alone
    // accounts for the refusal.
    simboard::CreateOptions o = c.kind == 1 ? RedBootBoard() : UBootBoard();
    o.config.bootLoaderKind = c.kind;
    TestBoard board(o);
    ASSERT_TRUE(board.Load());
    HANDLE h = board.Open();
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    if (c.opens) {
      EXPECT_TRUE(Descriptor(h, 0).has_value()) << "a partition list is served";
      board.Close(h);
    } else {
      // Read before the second open, which may replace the thread's last error.
      EXPECT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_NOT_SUPPORTED) << "the refusal names its cause";
      HANDLE again = board.Open();
      EXPECT_EQ(again, INVALID_HANDLE_VALUE) << "every open is refused";
    }
    board.Unload();
    ExpectNoViolations(board.Stats());
  }
}

// Each fault makes one thing the load depends on fail. The same board object is then loaded again
// without the fault, so a failed load must leave nothing behind that blocks the next one.
TEST(DriverLoad, KernelWithoutAnAnswerOrArgumentWindow) {
  struct Case {
    const char* name;
    simboard::Faults faults;
  };
  simboard::Faults noAnswer;
  noAnswer.unansweredIoctls = {0x0101301C};
  simboard::Faults noArgs;
  noArgs.unmappableRanges = {0x70001000};
  simboard::Faults noController;
  noController.unmappableRanges = {0x63FDB000};
  for (const Case& c : {Case{"boot-loader question unanswered", noAnswer}, Case{"no boot-argument window", noArgs},
                        Case{"no controller window", noController}}) {
    SCOPED_TRACE(c.name);
    TestBoard board(UBootBoard());
    // Set before Load, because the faults have to hit the load itself; the empty Faults further
    // down takes them away again.
    board.SetFaults(c.faults);
    EXPECT_FALSE(board.Load());
    board.SetFaults({});
    EXPECT_TRUE(board.Load()) << "the driver loads once the board answers";
    board.Unload();
    ExpectNoViolations(board.Stats());
  }
}

// A failed mapping gives two debug lines in a row: the source position, then the text naming what
// was not mapped. The test finds the second and checks the one before it.
TEST(DriverLoad, MappingFailureDebugLines) {
  TestBoard board(UBootBoard());
  simboard::Faults faults;
  faults.unmappableRanges = {0x70001000};
  board.SetFaults(faults);
  // Drops earlier output, so that the lines searched come from this load.
  board.ClearDebugLines();
  EXPECT_FALSE(board.Load());
  std::vector<std::string> lines = board.DebugLines();
  size_t at = IndexOf(lines, "MmMapIoSpace for Args failed!\r\n");
  ASSERT_NE(at, std::string::npos) << "no mapping failure line";
  // At index 0 the at - 1 below would wrap around to a huge index.
  ASSERT_GT(at, 0u);
  // regex_match must cover the whole line: any path before quillon.cpp and any line number pass,
  // but text after the last ": " does not.
  EXPECT_TRUE(std::regex_match(lines[at - 1], std::regex("ERROR: .*quillon\\.cpp line [0-9]+: ")))
      << "line before: " << lines[at - 1];
}

// One handle at a time; the next open after a close reads the configuration from
// flash again.
TEST(DriverOpen, SingleOpenAndReload) {
  TestBoard board(UBootBoard());
  ASSERT_TRUE(board.Load());
  HANDLE first = board.Open();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetVariable(first, "bootdelay"), u"3");

  HANDLE second = board.Open();
  EXPECT_EQ(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_IN_USE);
  EXPECT_EQ(GetVariable(first, "bootdelay"), u"3") << "the first handle still works";

  // Changed on flash behind the driver: the open copy does not see it ...
  board.WriteEnvironmentBlock(simboard::MakeEnvBlock({{"bootdelay", "7"}, {"baudrate", "115200"}}));
  EXPECT_EQ(GetVariable(first, "bootdelay"), u"3");
  // ... and an unsaved change is lost at close.
  EXPECT_TRUE(SetVariable(first, "baudrate", "9600").ok);
  board.Close(first);
  // The close writes the whole copy taken at the first open, not just the changed variable. So
  // bootdelay is 3 again instead of the 7 written behind the driver, bootcmd is back, and baudrate
  // has the 9600 set through the handle. The block number times 0x20000 is the block's byte
  // offset.
  EXPECT_EQ(simboard::ParseEnvBlock(board.ReadData(board.EnvironmentBlock() * 0x20000, 0x20000).data(), 0x20000)
                .entries,
            (simboard::EnvList{{"bootdelay", "3"}, {"baudrate", "9600"}, {"bootcmd", "nand read 0x80000000 0x180000 0x400000"}}))
      << "the close wrote the dirty copy back";

  HANDLE third = board.Open();
  ASSERT_NE(third, INVALID_HANDLE_VALUE) << "open after close";
  EXPECT_EQ(GetVariable(third, "baudrate"), u"9600") << "reloaded from flash";
  board.Close(third);
  board.Unload();
  ExpectNoViolations(board.Stats());
}

// An open that fails while loading gives back the open count: the next works.
TEST(DriverOpen, OpenAfterAFailedOpen) {
  struct Case {
    const char* name;
    bool redBoot;
  } cases[] = {{"U-Boot partition string unanswered", false}, {"RedBoot FIS block unreadable", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBoard board(c.redBoot ? RedBootBoard() : UBootBoard());
    ASSERT_TRUE(board.Load());
    simboard::Faults faults;
    if (c.redBoot) {
      // Faults all 64 pages of the directory's block (64 * 2048 = 0x20000 bytes), starting at the
      // page that holds kFisDirectory.
      for (uint32_t p = 0; p < 64; ++p) faults.ecc.push_back({kFisDirectory / 2048 + p, 0, 0xF});
    } else {
      faults.unansweredIoctls = {0x01013020};  // IOCTL_HAL_QUERY_PARTITIONS
    }
    board.SetFaults(faults);
    EXPECT_EQ(board.Open(), INVALID_HANDLE_VALUE);
    // The second failure is the telling one: had the first kept the open count, this open would
    // end with QLN_ERR_IN_USE.
    EXPECT_EQ(board.Open(), INVALID_HANDLE_VALUE);
    EXPECT_NE(static_cast<LONG>(GetLastError()), QLN_ERR_IN_USE) << "a failed open left the device in use";
    board.SetFaults({});
    HANDLE h = board.Open();
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    // The open is checked with EXPECT, so the test goes on after a failure and must not close an
    // invalid handle.
    if (h != INVALID_HANDLE_VALUE) board.Close(h);
    board.Unload();
    ExpectNoViolations(board.Stats());
  }
}

// Follows the debug lines through an open with a wrong checksum, a close without changes and a
// close after a change.
TEST(DriverOpen, UBootOpenAndCloseDebugLines) {
  TestBoard board(UBootBoard());
  // A stored CRC word that does not match still opens; the line shows both.
  std::vector<uint8_t> block = simboard::MakeEnvBlock({{"bootdelay", "3"}, {"ipaddr", "10.0.0.2"}});
  // The first 4 bytes hold the stored checksum and the sum covers the rest: 0x20000 - 4 = 0x1FFFC.
  uint32_t computed = simboard::Crc32(block.data() + 4, 0x1FFFC);
  // XOR with a nonzero value always changes the byte, for example 0x12 to 0x48, and this byte lies
  // outside the range summed above.
  block[0] ^= 0x5A;
  // The word is little-endian. The top byte is widened to uint32_t first, because a value such as
  // 0x80 shifted by 24 would reach the sign bit of an int.
  uint32_t stored = block[0] | block[1] << 8 | block[2] << 16 | uint32_t(block[3]) << 24;
  board.WriteEnvironmentBlock(block);
  ASSERT_TRUE(board.Load());
  board.ClearDebugLines();
  HANDLE h = board.Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<std::string> lines = board.DebugLines();
  const std::vector<std::string> expected = {
      "[QLN_Open]: try to find uboot environment partition ...\r\n",
      "[QLN_Open]: allocate Buffer for environment data ...\r\n",
      "[QLN_Open]: load a copy of the config data into memory ...\r\n",
      "[QLN_Open]: calculate checksum of the config data ...\r\n",
      "[QLN_Open]: calculated checksum: 0x" + Hex32(computed) + "   uboot checksum: 0x" + Hex32(stored) + "\r\n",
  };
  // Moves past each hit, so the expected lines must come in this order while others may lie
  // between them. After a miss it stays put, and the remaining lines are still looked for.
  size_t from = 0;
  for (const std::string& line : expected) {
    size_t at = IndexOf(lines, line, from);
    EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line;
    if (at != std::string::npos) from = at + 1;
  }

  board.ClearDebugLines();
  board.Close(h);
  lines = board.DebugLines();
  // The wrong checksum alone does not make the copy dirty; without a changed variable the close
  // writes nothing.
  EXPECT_EQ(IndexOf(lines, "writing environment block back ...\r\n"), std::string::npos) << "clean copy written";
  EXPECT_NE(IndexOf(lines, "freeing memory for environment block ...\r\n"), std::string::npos);

  h = board.Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetVariable(h, "bootdelay", "0").ok);
  board.ClearDebugLines();
  board.Close(h);
  lines = board.DebugLines();
  size_t writing = IndexOf(lines, "writing environment block back ...\r\n");
  size_t freeing = IndexOf(lines, "freeing memory for environment block ...\r\n");
  // Both positions must be real before they are compared: a missing freeing line would be npos and
  // pass the EXPECT_LT.
  ASSERT_NE(writing, std::string::npos);
  ASSERT_NE(freeing, std::string::npos);
  EXPECT_LT(writing, freeing);
  board.Unload();
  ExpectNoViolations(board.Stats());
}

// The same pair of closes for the FIS block: unchanged it is only freed, changed it is written
// first and then freed.
TEST(DriverOpen, RedBootCloseDebugLines) {
  TestBoard board(RedBootBoard());
  ASSERT_TRUE(board.Load());
  HANDLE h = board.Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  board.ClearDebugLines();
  board.Close(h);
  std::vector<std::string> lines = board.DebugLines();
  EXPECT_EQ(IndexOf(lines, "writing FIS block back ...\r\n"), std::string::npos);
  EXPECT_NE(IndexOf(lines, "freeing memory for FIS block ...\r\n"), std::string::npos);

  h = board.Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The set call below passes a descriptor but no separate index; the entry selected here is the
  // one expected to change.
  ASSERT_TRUE(Select(h, 1));
  std::optional<ImageDescriptor> d = Descriptor(h, 1);
  ASSERT_TRUE(d.has_value());
  // Starts from the descriptor just read, so the other fields go back with the values they had.
  d->dataLength = 0x123456;
  ASSERT_TRUE(Ioctl(h, IOCTL_QLN_SET_DESCRIPTOR, &*d, sizeof(*d), nullptr, 0).ok);
  board.ClearDebugLines();
  // No flush comes before this, so the close has to bring the changed entry to flash.
  board.Close(h);
  lines = board.DebugLines();
  size_t writing = IndexOf(lines, "writing FIS block back ...\r\n");
  size_t freeing = IndexOf(lines, "freeing memory for FIS block ...\r\n");
  ASSERT_NE(writing, std::string::npos);
  ASSERT_NE(freeing, std::string::npos);
  EXPECT_LT(writing, freeing);
  // Directory entries are 256 bytes each, so entry 1 starts at offset 256.
  std::vector<uint8_t> entry = board.ReadData(kFisDirectory + 256, 256);
  EXPECT_EQ(simboard::ReadFisEntry(entry.data()).dataLength, 0x123456u) << "the entry reached flash";
  board.Unload();
  ExpectNoViolations(board.Stats());
}

}  // namespace
}  // namespace qlntest
