// QLN_IOControl through DeviceIoControl on simulated boards: every code with its
// checks in order, the byte counts, the selection shared across handles, the
// boot loader's name, flush, and the caller's memory behind a VariableRequest.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/board_fixture.h"

namespace qlntest {
namespace {

// Negative so that it cannot be mistaken for a byte count. Code that uses a Buffer has to test for
// it before converting to DWORD, because -1 would turn into the size 0xFFFFFFFF.
constexpr int kNull = -1;  // a null buffer pointer

// Written positionally in the table: {4, 2} is a 4-byte buffer holding index 2, {3} is three zero
// bytes, and {20, 0, "bootdelay"} is a name of nine letters and its NUL, 10 units of 2 bytes. When
// text is set, the word is ignored.
struct Buffer {
  int bytes = kNull;   // size passed; kNull: null pointer with size 0
  uint32_t word = 0;   // first 4 bytes (an index), when there is room
  const char* text = nullptr;  // UTF-16 name instead of the word
};

// One DeviceIoControl call and what must come back from it. Rows are positional, so
// outSizeOverride has to be spelled out in each of them despite its default, since fields without
// a default follow it.
struct ControlCase {
  const char* name;
  bool redBoot;
  bool selectFirst;    // select partition 2 through this handle before the call
  DWORD code;
  Buffer in, out;
  // 0xFFFFFFFF means no override, so that value itself cannot be tested as an output size. The row
  // "boot loader: size without a buffer" sets 14 here to pass a null pointer together with a
  // non-zero size.
  DWORD outSizeOverride = 0xFFFFFFFF;  // size passed for the output, when not its bytes
  BOOL ok;
  LONG error;          // last error after the call
  DWORD bytes;         // bytes returned
};

// Builds the memory for one buffer: the stated bytes plus 8 zero bytes behind them, which the test
// later checks for writes past the output size. The caller must pass the stated size and not the
// vector's, or the driver would be told that the guard bytes belong to it.
std::vector<uint8_t> Fill(const Buffer& b) {
  if (b.bytes == kNull) return {};
  std::vector<uint8_t> v(static_cast<size_t>(b.bytes) + 8, 0);
  // The copy is limited by the vector's size, guard bytes included, so a name longer than its
  // buffer is cut instead of overrunning the heap. For {20, 0, "bootdelay"} the vector has 28
  // bytes and 20 of them are copied.
  if (b.text) {
    std::u16string w = Wide(b.text);
    memcpy(v.data(), w.c_str(), std::min(v.size(), (w.size() + 1) * 2));
  } else if (b.bytes >= 4) {
    // Sizes below 4 skip this copy, so the rows with a 3-byte input send zeros and are refused for
    // their size, not for an index.
    memcpy(v.data(), &b.word, 4);
  }
  return v;
}

// The order of checks is pinned by rows that are wrong in two ways at once: the 255-byte
// descriptor output also asks for index 9, which does not exist, yet the output size must be
// reported. Likewise the same bad create request gives QLN_ERR_NOT_SUPPORTED on RedBoot and
// QLN_ERR_CALLER_MEMORY on U-Boot. Byte counts of names include the NUL: "u-boot" is 7 units, 14
// bytes, and "RedBoot(tm) 2.04" is 17 units, 34 bytes. A successful variable get reports 0 bytes
// although it fills the buffer.
const ControlCase kCases[] = {
    // name, RedBoot, select first, code, in, out, [out size], ok, error, bytes
    {"descriptor: no input", false, false, IOCTL_QLN_GET_DESCRIPTOR, {kNull}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_INBUF, 0},
    {"descriptor: 3-byte input before a missing output", false, false, IOCTL_QLN_GET_DESCRIPTOR, {3}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_INBUF_SIZE, 0},
    {"descriptor: no output", false, false, IOCTL_QLN_GET_DESCRIPTOR, {4, 0}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_OUTBUF, 0},
    {"descriptor: 255-byte output", false, false, IOCTL_QLN_GET_DESCRIPTOR, {4, 9}, {255}, 0xFFFFFFFF, FALSE, QLN_ERR_OUTBUF_SIZE, 0},
    {"descriptor: index 0", false, false, IOCTL_QLN_GET_DESCRIPTOR, {4, 0}, {256}, 0xFFFFFFFF, TRUE, 0, 256},
    {"descriptor: last of four", false, false, IOCTL_QLN_GET_DESCRIPTOR, {8, 3}, {300}, 0xFFFFFFFF, TRUE, 0, 256},
    {"descriptor: index 4 of four", false, false, IOCTL_QLN_GET_DESCRIPTOR, {4, 4}, {256}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_DESCRIPTOR, 0},
    {"descriptor: RedBoot empty entry", true, false, IOCTL_QLN_GET_DESCRIPTOR, {4, 4}, {256}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_DESCRIPTOR, 0},
    {"set descriptor: no input", false, true, IOCTL_QLN_SET_DESCRIPTOR, {kNull}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_INBUF, 0},
    {"set descriptor: 255 bytes", false, true, IOCTL_QLN_SET_DESCRIPTOR, {255}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_INBUF_SIZE, 0},
    {"set descriptor: nothing selected", false, false, IOCTL_QLN_SET_DESCRIPTOR, {256}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NOT_SELECTED, 0},
    {"set descriptor: U-Boot", false, true, IOCTL_QLN_SET_DESCRIPTOR, {256}, {kNull}, 0xFFFFFFFF, TRUE, 0, 0},
    {"select: no input", false, false, IOCTL_QLN_SELECT_PARTITION, {kNull}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_INBUF, 0},
    {"select: 3-byte input", false, false, IOCTL_QLN_SELECT_PARTITION, {3}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_INBUF_SIZE, 0},
    {"select: no such index", false, false, IOCTL_QLN_SELECT_PARTITION, {4, 4}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_DESCRIPTOR, 0},
    {"select: index 2", false, false, IOCTL_QLN_SELECT_PARTITION, {4, 2}, {kNull}, 0xFFFFFFFF, TRUE, 0, 0},
    {"selected: no output", false, true, IOCTL_QLN_GET_SELECTED, {kNull}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_OUTBUF, 0},
    {"selected: 3-byte output", false, true, IOCTL_QLN_GET_SELECTED, {kNull}, {3}, 0xFFFFFFFF, FALSE, QLN_ERR_OUTBUF_SIZE, 0},
    {"selected: nothing selected", false, false, IOCTL_QLN_GET_SELECTED, {kNull}, {4}, 0xFFFFFFFF, FALSE, QLN_ERR_NOT_SELECTED, 0},
    {"selected: index 2", false, true, IOCTL_QLN_GET_SELECTED, {kNull}, {4}, 0xFFFFFFFF, TRUE, 0, 4},
    {"erase: nothing selected", false, false, IOCTL_QLN_ERASE_PARTITION, {kNull}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NOT_SELECTED, 0},
    {"erase: selected", false, true, IOCTL_QLN_ERASE_PARTITION, {kNull}, {kNull}, 0xFFFFFFFF, TRUE, 0, 0},
    {"get variable: no input", false, false, IOCTL_QLN_GET_VARIABLE, {kNull}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_INBUF, 0},
    {"get variable: no output", false, false, IOCTL_QLN_GET_VARIABLE, {20, 0, "bootdelay"}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_OUTBUF, 0},
    {"get variable: no such name", false, false, IOCTL_QLN_GET_VARIABLE, {20, 0, "nothing"}, {64}, 0xFFFFFFFF, FALSE, QLN_ERR_VARIABLE, 0},
    {"get variable: bootdelay", false, false, IOCTL_QLN_GET_VARIABLE, {20, 0, "bootdelay"}, {64}, 0xFFFFFFFF, TRUE, 0, 0},
    {"get variable: RedBoot item", true, false, IOCTL_QLN_GET_VARIABLE, {40, 0, "boot_script"}, {4096}, 0xFFFFFFFF, TRUE, 0, 0},
    {"set variable: no input", false, false, IOCTL_QLN_SET_VARIABLE, {kNull}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_INBUF, 0},
    {"set variable: 8-byte input", false, false, IOCTL_QLN_SET_VARIABLE, {8, 0xDEAD}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_INBUF_SIZE, 0},
    {"set variable: addresses not readable", false, false, IOCTL_QLN_SET_VARIABLE, {12, 0x10}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_VARIABLE, 0},
    {"flush: nothing dirty", false, false, IOCTL_QLN_FLUSH, {kNull}, {kNull}, 0xFFFFFFFF, TRUE, 0, 0},
    {"boot loader: 14 bytes", false, false, IOCTL_QLN_GET_BOOT_LOADER, {kNull}, {14}, 0xFFFFFFFF, TRUE, 0, 14},
    {"boot loader: 12 bytes", false, false, IOCTL_QLN_GET_BOOT_LOADER, {kNull}, {12}, 0xFFFFFFFF, FALSE, QLN_ERR_CONVERT, 0},
    {"boot loader: measured", false, false, IOCTL_QLN_GET_BOOT_LOADER, {kNull}, {kNull}, 0xFFFFFFFF, TRUE, 0, 14},
    {"boot loader: 1 byte measures", false, false, IOCTL_QLN_GET_BOOT_LOADER, {kNull}, {1}, 0xFFFFFFFF, TRUE, 0, 14},
    {"boot loader: size without a buffer", false, false, IOCTL_QLN_GET_BOOT_LOADER, {kNull}, {kNull}, 14, FALSE, QLN_ERR_CONVERT, 0},
    {"boot loader: RedBoot", true, false, IOCTL_QLN_GET_BOOT_LOADER, {kNull}, {64}, 0xFFFFFFFF, TRUE, 0, 34},
    // The extended codes, each with its checks in order.
    {"info: no input", false, false, IOCTL_QLN_GET_PARTITION_INFO, {kNull}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_INBUF, 0},
    {"info: 3-byte input before a missing output", false, false, IOCTL_QLN_GET_PARTITION_INFO, {3}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_INBUF_SIZE, 0},
    {"info: no output", false, false, IOCTL_QLN_GET_PARTITION_INFO, {4, 0}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_OUTBUF, 0},
    {"info: output one byte short", false, false, IOCTL_QLN_GET_PARTITION_INFO, {4, 9}, {sizeof(PartitionInfo) - 1}, 0xFFFFFFFF, FALSE, QLN_ERR_OUTBUF_SIZE, 0},
    {"info: index 4 of four", false, false, IOCTL_QLN_GET_PARTITION_INFO, {4, 4}, {sizeof(PartitionInfo)}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_DESCRIPTOR, 0},
    {"info: index 2", false, false, IOCTL_QLN_GET_PARTITION_INFO, {4, 2}, {sizeof(PartitionInfo)}, 0xFFFFFFFF, TRUE, 0, sizeof(PartitionInfo)},
    {"info: RedBoot empty entry", true, false, IOCTL_QLN_GET_PARTITION_INFO, {4, 4}, {sizeof(PartitionInfo)}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_DESCRIPTOR, 0},
    {"read back: no input", false, true, IOCTL_QLN_READ_BACK, {kNull}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_INBUF, 0},
    {"read back: 11-byte input", false, true, IOCTL_QLN_READ_BACK, {11}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_INBUF_SIZE, 0},
    {"read back: nothing selected", false, false, IOCTL_QLN_READ_BACK, {12}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NOT_SELECTED, 0},
    {"read back: offset past the end before the buffer", false, true, IOCTL_QLN_READ_BACK, {12, 0x400001}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_PAST_END, 0},
    {"read back: nothing to read", false, true, IOCTL_QLN_READ_BACK, {12}, {kNull}, 0xFFFFFFFF, TRUE, 0, 0},
    {"enumerate: no input", false, false, IOCTL_QLN_ENUM_VARIABLE, {kNull}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_INBUF, 0},
    {"enumerate: 3-byte input before a missing output", false, false, IOCTL_QLN_ENUM_VARIABLE, {3}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_INBUF_SIZE, 0},
    {"enumerate: no output", false, false, IOCTL_QLN_ENUM_VARIABLE, {4, 0}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_OUTBUF, 0},
    {"enumerate: output one byte short", false, false, IOCTL_QLN_ENUM_VARIABLE, {4, 0}, {sizeof(VariableEntry) - 1}, 0xFFFFFFFF, FALSE, QLN_ERR_OUTBUF_SIZE, 0},
    {"enumerate: index 3 of three", false, false, IOCTL_QLN_ENUM_VARIABLE, {4, 3}, {sizeof(VariableEntry)}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_VARIABLE, 0},
    {"enumerate: index 0", false, false, IOCTL_QLN_ENUM_VARIABLE, {4, 0}, {sizeof(VariableEntry)}, 0xFFFFFFFF, TRUE, 0, sizeof(VariableEntry)},
    {"enumerate: RedBoot index 8", true, false, IOCTL_QLN_ENUM_VARIABLE, {4, 8}, {sizeof(VariableEntry)}, 0xFFFFFFFF, TRUE, 0, sizeof(VariableEntry)},
    {"enumerate: RedBoot index 9 of nine", true, false, IOCTL_QLN_ENUM_VARIABLE, {4, 9}, {sizeof(VariableEntry)}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_VARIABLE, 0},
    {"create: no input", false, false, IOCTL_QLN_CREATE_VARIABLE, {kNull}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_INBUF, 0},
    {"create: 11-byte input", false, false, IOCTL_QLN_CREATE_VARIABLE, {11}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_INBUF_SIZE, 0},
    {"create: RedBoot before the addresses", true, false, IOCTL_QLN_CREATE_VARIABLE, {12, 0x10}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NOT_SUPPORTED, 0},
    {"create: addresses not readable", false, false, IOCTL_QLN_CREATE_VARIABLE, {12, 0x10}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_CALLER_MEMORY, 0},
    {"delete: no input", false, false, IOCTL_QLN_DELETE_VARIABLE, {kNull}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_INBUF, 0},
    {"delete: RedBoot", true, false, IOCTL_QLN_DELETE_VARIABLE, {20, 0, "bootp"}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NOT_SUPPORTED, 0},
    {"delete: no such name", false, false, IOCTL_QLN_DELETE_VARIABLE, {20, 0, "nothing"}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_VARIABLE, 0},
    {"delete: bootdelay", false, false, IOCTL_QLN_DELETE_VARIABLE, {20, 0, "bootdelay"}, {kNull}, 0xFFFFFFFF, TRUE, 0, 0},
    {"status: no output", false, false, IOCTL_QLN_GET_CONFIG_STATUS, {kNull}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_OUTBUF, 0},
    {"status: output one byte short", false, false, IOCTL_QLN_GET_CONFIG_STATUS, {kNull}, {sizeof(ConfigurationStatus) - 1}, 0xFFFFFFFF, FALSE, QLN_ERR_OUTBUF_SIZE, 0},
    {"status: U-Boot", false, false, IOCTL_QLN_GET_CONFIG_STATUS, {kNull}, {sizeof(ConfigurationStatus)}, 0xFFFFFFFF, TRUE, 0, sizeof(ConfigurationStatus)},
    {"status: RedBoot", true, false, IOCTL_QLN_GET_CONFIG_STATUS, {4}, {sizeof(ConfigurationStatus)}, 0xFFFFFFFF, TRUE, 0, sizeof(ConfigurationStatus)},
    {"replace environment: no input", false, false, IOCTL_QLN_REPLACE_ENVIRONMENT, {kNull}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NO_INBUF, 0},
    {"replace environment: one byte short", false, false, IOCTL_QLN_REPLACE_ENVIRONMENT, {0x1FFFF}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_INBUF_SIZE, 0},
    {"replace environment: RedBoot before the CRC", true, false, IOCTL_QLN_REPLACE_ENVIRONMENT, {0x20000}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_NOT_SUPPORTED, 0},
    {"replace environment: CRC not matching", false, false, IOCTL_QLN_REPLACE_ENVIRONMENT, {0x20000}, {kNull}, 0xFFFFFFFF, FALSE, QLN_ERR_VARIABLE, 0},
    // The driver sets no last error: the thread's stays as the client left it
    // (Ioctl sets 0x12345678 before the call). Codes below, after and between
    // the known ones, and a known function number with another method.
    {"unknown code", false, false, 0x002237B8, {4, 2}, {256}, 0xFFFFFFFF, FALSE, 0x12345678, 0},
    {"unknown code before the nine", false, false, 0x00223774, {4, 2}, {256}, 0xFFFFFFFF, FALSE, 0x12345678, 0},
    {"known function, another method", false, false, IOCTL_QLN_GET_PARTITION_INFO | 3, {4, 2}, {sizeof(PartitionInfo)}, 0xFFFFFFFF, FALSE, 0x12345678, 0},
};

// Every row gets its own board, loaded and opened anew, so an erase, a deletion or a selection
// made by one row cannot influence the next, and rows can be added or reordered freely.
TEST(ControlCodes, ChecksInOrderAndByteCounts) {
  for (const ControlCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TestBoard board(c.redBoot ? RedBootBoard() : UBootBoard());
    ASSERT_TRUE(board.Load());
    HANDLE h = board.Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    if (c.selectFirst) { ASSERT_TRUE(Select(h, 2)); }
    std::vector<uint8_t> in = Fill(c.in), out = Fill(c.out);
    // The override wins. Otherwise a null buffer has to become size 0 explicitly, because kNull
    // converted to DWORD would be 0xFFFFFFFF.
    DWORD outSize = c.outSizeOverride != 0xFFFFFFFF ? c.outSizeOverride : (c.out.bytes == kNull ? 0 : c.out.bytes);
    IoResult r = Ioctl(h, c.code, c.in.bytes == kNull ? nullptr : in.data(), c.in.bytes == kNull ? 0 : c.in.bytes,
                       c.out.bytes == kNull ? nullptr : out.data(), outSize);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.bytes, c.bytes);
    if (c.out.bytes != kNull) {
      // Looks at the 8 guard bytes from Fill: for a 256-byte output these are bytes 256 to 263.
      // They start as zero, so what shows up here is a stray write of a non-zero byte.
      for (size_t i = static_cast<size_t>(c.out.bytes); i < out.size(); ++i)
        ASSERT_EQ(out[i], 0) << "output written past its size at " << i;
    }
    // Puts the index together from little-endian bytes, 02 00 00 00 giving 2. Fill leaves the
    // vector empty for a null output, so a successful row with this code must have an output
    // buffer.
    if (c.code == IOCTL_QLN_GET_SELECTED && c.ok) { EXPECT_EQ(out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24, 2); }
    // The limit of 14 bytes leaves out the measuring rows, which also succeed and report 14 but
    // have no name in the buffer. The string is built up to its NUL, and the zeroed guard bytes
    // end it even if the driver wrote none.
    if (c.code == IOCTL_QLN_GET_BOOT_LOADER && c.ok && c.out.bytes >= 14) {
      std::u16string name(reinterpret_cast<const char16_t*>(out.data()));
      EXPECT_EQ(name, c.redBoot ? u"RedBoot(tm) 2.04" : u"u-boot");
    }
    // A 1-byte output cannot hold a UTF-16 unit and is answered like a missing one, with the size
    // needed. The null case has to be excluded because kNull is also below 2 and its vector has no
    // element 0.
    if (c.code == IOCTL_QLN_GET_BOOT_LOADER && c.ok && c.out.bytes < 2 && c.out.bytes != kNull) {
      EXPECT_EQ(out[0], 0) << "measuring writes nothing";
    }
    // The statistics are judged after close and unload, so flash work done at that point, such as
    // writing back a changed environment, is covered by the violation check too.
    board.Close(h);
    board.Unload();
    ExpectNoViolations(board.Stats());
  }
}

// The unknown code leaves 0x57 in the handle's code, which a later successful
// write (keeping the earlier code) reports.
TEST(ControlCodes, UnknownCodeLeavesInvalidParameterInTheHandle) {
  // The order matters: the selection gives this handle its write window and the erase makes the
  // partition writable, both before the unknown code, so that the write itself has no reason to
  // fail and the error seen afterwards can come from the unknown code alone.
  TestBoard board(UBootBoard());
  ASSERT_TRUE(board.Load());
  HANDLE h = board.Open();
  ASSERT_TRUE(Select(h, 2));
  ASSERT_TRUE(Ioctl(h, IOCTL_QLN_ERASE_PARTITION, nullptr, 0, nullptr, 0).ok);
  // Ioctl presets the thread's last error to 0x12345678 and this code leaves it there, as the
  // table above expects. The 0x57 is therefore not visible here and shows up with the next write.
  IoResult r = Ioctl(h, 0x002237B8, nullptr, 0, nullptr, 0);
  EXPECT_FALSE(r.ok);
  std::vector<uint8_t> data = Pattern(100);
  WriteResult w = Write(h, data.data(), 100);
  EXPECT_EQ(w.written, 100u);
  // A full count together with an error is the expected result: ERROR_INVALID_PARAMETER is 0x57
  // carried over from the earlier call, and does not mean that the write failed. Callers have to
  // judge a write by its count.
  EXPECT_EQ(w.error, ERROR_INVALID_PARAMETER);
  board.Close(h);
}

// The selection belongs to the driver, the write window to the handle.
TEST(ControlCodes, SelectionAcrossHandles) {
  // Goes through the states in order: a selection made by a closed handle, a new handle that sees
  // it and can erase but not write, a refused selection that changes nothing, and a selection of
  // its own that opens the window.
  TestBoard board(UBootBoard());
  ASSERT_TRUE(board.Load());
  HANDLE first = board.Open();
  ASSERT_TRUE(Select(first, kUBootKernelIndex));
  board.Close(first);

  HANDLE second = board.Open();
  uint32_t selected = 0;
  IoResult r = Ioctl(second, IOCTL_QLN_GET_SELECTED, nullptr, 0, &selected, 4);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(selected, kUBootKernelIndex);
  // Zeros are programmed directly into the simulated flash, past the driver, so that the 0xFF
  // bytes read afterwards must come from the erase. If the partition were blank to begin with, an
  // erase that did nothing would pass as well. The 64 bytes of 0xFF leave the spare area
  // unprogrammed.
  std::vector<uint8_t> dirt(2048, 0);
  board.Flash().programPage(kUBootKernelBase / 2048, dirt.data(), std::vector<uint8_t>(64, 0xFF).data());
  EXPECT_TRUE(Ioctl(second, IOCTL_QLN_ERASE_PARTITION, nullptr, 0, nullptr, 0).ok);
  EXPECT_EQ(board.ReadData(kUBootKernelBase, 16), std::vector<uint8_t>(16, 0xFF)) << "erase worked on the selection";

  // Clears the counts of the setup above, including its directly programmed page, so that zero
  // page programs below speaks for the refused write alone.
  board.ResetStats();
  std::vector<uint8_t> data = Pattern(4096);
  // The erase just worked on the driver's selection, but a write needs the handle's own window,
  // which a selection through this handle opens. The refusal must come before the flash is
  // programmed.
  WriteResult w = Write(second, data.data(), 4096);
  EXPECT_EQ(w.written, 0u);
  EXPECT_EQ(w.error, QLN_ERR_NOT_SELECTED);
  EXPECT_EQ(board.Stats().pagePrograms, 0u);

  // A failed selection leaves the earlier one, and this handle still has no window.
  uint32_t bad = 9;
  // Index 9 does not exist. The calls that follow show that neither piece of state moved: the
  // driver still has the kernel partition selected, and this handle still cannot write.
  EXPECT_EQ(Ioctl(second, IOCTL_QLN_SELECT_PARTITION, &bad, 4, nullptr, 0).error, QLN_ERR_NO_DESCRIPTOR);
  EXPECT_TRUE(Ioctl(second, IOCTL_QLN_GET_SELECTED, nullptr, 0, &selected, 4).ok);
  EXPECT_EQ(selected, kUBootKernelIndex);
  EXPECT_EQ(Write(second, data.data(), 4096).error, QLN_ERR_NOT_SELECTED);

  // The driver already has this partition selected, yet the call is needed, because it sets up the
  // window of the second handle.
  ASSERT_TRUE(Select(second, kUBootKernelIndex));
  w = Write(second, data.data(), 4096);
  EXPECT_EQ(w.written, 4096u);
  EXPECT_EQ(w.error, 0);
  // 4096 bytes are exactly two 2048-byte pages, so nothing is left waiting for the close and the
  // data can be read back at once.
  EXPECT_EQ(board.ReadData(kUBootKernelBase, 4096), data);
  // Selecting again restarts the window at the partition's start.
  ASSERT_TRUE(Select(second, kUBootKernelIndex));
  // If the window did not restart, these 100 bytes would land at offset 4096 and the pattern would
  // still be at the start. Zeros are used because programming NAND turns 1 bits into 0 and not
  // back, so they can be expected over the old pattern without an erase.
  std::vector<uint8_t> zeros(100, 0);
  EXPECT_EQ(Write(second, zeros.data(), 100).written, 100u);
  board.Close(second);  // programs the page the write left partly filled
  EXPECT_EQ(board.ReadData(kUBootKernelBase, 100), zeros);
  board.Unload();
  ExpectNoViolations(board.Stats());
}

// A partition that lies past the end of the 128 MiB chip cannot be selected
// (blocks past the chip count as bad, so its erase and write would skip every
// block and report success): the selection fails with QLN_ERR_OFF_CHIP and
// leaves the earlier one, and the flash is not touched.
TEST(ControlCodes, PartitionPastTheEndOfTheChip) {
  // The chip ends at 0x08000000. "beyond" starts exactly there, "across" starts 1 MiB before it
  // with 2 MiB and ends at 0x08100000, and "last" has the same start with 1 MiB and ends exactly
  // at the limit, which is still allowed. The position in the string is the index used below, so
  // "beyond" is 2.
  simboard::CreateOptions uboot = UBootBoard();
  uboot.config.partitions = "x:1m(boot),512k(env),1m@128m(beyond),2m@0x7F00000(across),1m@0x7F00000(last)";
  simboard::CreateOptions redboot = RedBootBoard();
  // The same three positions with 128 KiB blocks: "across" ends at 0x07FE0000 + 0x40000 =
  // 0x08020000, one block too far, and "last" ends at 0x08000000. They are appended behind the
  // board's own four entries and so take the indexes 4 to 6.
  redboot.fis.push_back({"beyond", 0x08000000, 0, 0x20000, 0, 0});
  redboot.fis.push_back({"across", 0x07FE0000, 0, 0x40000, 0, 0});
  redboot.fis.push_back({"last", 0x07FE0000, 0, 0x20000, 0, 0});
  struct Case {
    const char* name;
    // A reference, so the options above have to outlive the table and stay unchanged while it is
    // in use.
    const simboard::CreateOptions& board;
    uint32_t index;
    LONG error;
  } cases[] = {
      {"U-Boot: offset at the chip's end", uboot, 2, QLN_ERR_OFF_CHIP},
      {"U-Boot: runs over the chip's end", uboot, 3, QLN_ERR_OFF_CHIP},
      {"U-Boot: ends at the chip's end", uboot, 4, 0},
      {"RedBoot: entry at 0x08000000", redboot, 4, QLN_ERR_OFF_CHIP},
      {"RedBoot: runs over the chip's end", redboot, 5, QLN_ERR_OFF_CHIP},
      {"RedBoot: ends at the chip's end", redboot, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBoard board(c.board);
    ASSERT_TRUE(board.Load());
    HANDLE h = board.Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Gives the refused cases an earlier selection and window to keep. Without it, "leaves the
    // earlier one" could not be told apart from having nothing selected.
    ASSERT_TRUE(Select(h, 0));
    board.ResetStats();
    EXPECT_EQ(Ioctl(h, IOCTL_QLN_SELECT_PARTITION, &c.index, 4, nullptr, 0).error, c.error);
    // Preset to a value that is no index, because 0 is the answer expected in the refused cases
    // and an untouched variable must not look like it.
    uint32_t selected = 0xFFFFFFFF;
    ASSERT_TRUE(Ioctl(h, IOCTL_QLN_GET_SELECTED, nullptr, 0, &selected, 4).ok);
    EXPECT_EQ(selected, c.error == 0 ? c.index : 0u);
    if (c.error != 0) {
      bool named = false;
      for (const std::string& line : board.DebugLines()) named |= line.find("past the end of the flash") != std::string::npos;
      EXPECT_TRUE(named) << "a debug line tells why";
      // The handle's window is still the earlier partition's.
      std::vector<uint8_t> page(2048, 0x3C);
      // One whole page, so it is programmed during the call and can be read back before the close.
      // Partition 0 starts at flash address 0, where the next check looks.
      EXPECT_EQ(Write(h, page.data(), 2048).written, 2048u);
      EXPECT_EQ(board.ReadData(0, 2048), page) << "the write went to the earlier selection";
    }
    // Read before the close, so it covers the selection and the write and not what closing may do.
    EXPECT_EQ(board.Stats().blockErases, 0u);
    board.Close(h);
  }
}

// RedBoot: an empty entry is refused, entries above it are still read.
TEST(ControlCodes, RedBootEntriesPastAnEmptyOne) {
  simboard::CreateOptions o = RedBootBoard();
  TestBoard board(o);
  // Entry 6 after the empty entries 4 and 5.
  std::vector<uint8_t> block = board.ReadData(kFisDirectory, 0x20000);
  // Directory entries are 256 bytes each, so entry 6 starts at byte 1536, inside the first page.
  // It is changed in the memory copy first and goes to the flash with the rest of the block.
  simboard::WriteFisEntry(block.data() + 6 * 256, simboard::FisEntry{"extra", 0x1000000, 0, 0x100000, 0, 0});
  uint32_t first = kFisDirectory / 2048;
  // An erase takes the whole block, 64 pages of 2048 bytes, so all of them are programmed again
  // from the copy and the other entries survive. All this happens before the load and the open, so
  // the driver finds the changed directory.
  board.Flash().eraseBlock(first / 64);
  for (uint32_t p = 0; p < 64; ++p)
    board.Flash().programPage(first + p, block.data() + p * 2048, std::vector<uint8_t>(64, 0xFF).data());
  ASSERT_TRUE(board.Load());
  HANDLE h = board.Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The index is the slot in the directory and not a count of used entries: slots 4 and 5 fail and
  // "extra" answers at 6. A client that lists partitions therefore cannot stop at the first
  // failure.
  EXPECT_FALSE(Descriptor(h, 4).has_value());
  EXPECT_FALSE(Descriptor(h, 5).has_value());
  std::optional<ImageDescriptor> d = Descriptor(h, 6);
  ASSERT_TRUE(d.has_value());
  EXPECT_STREQ(reinterpret_cast<const char*>(d->name), "extra");
  EXPECT_EQ(d->flashBase, 0x1000000u);
  board.Close(h);
}

// Flush writes the configuration only when it is dirty, once; a failed write-back
// is reported with its code and tried again.
TEST(ControlCodes, Flush) {
  // Each case flushes twice, first with the fault in place and then without it, and finally
  // closes. The erase count of the configuration's block tells whether a write-back took place at
  // each of these steps.
  struct Case {
    const char* name;
    bool redBoot;
    bool eraseFails, programFails;
    LONG error;
  } cases[] = {
      {"U-Boot", false, false, false, 0},
      {"RedBoot", true, false, false, 0},
      {"U-Boot erase fails", false, true, false, QLN_ERR_ERASE},
      {"U-Boot program fails", false, false, true, QLN_ERR_PROGRAM},
      {"RedBoot erase fails", true, true, false, QLN_ERR_ERASE},
      {"RedBoot program fails", true, false, true, QLN_ERR_PROGRAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBoard board(c.redBoot ? RedBootBoard() : UBootBoard());
    ASSERT_TRUE(board.Load());
    // On RedBoot the configuration is written back to the block that also holds the partition
    // directory, so that is where the faults are set and the erase is counted.
    uint32_t block = c.redBoot ? kFisDirectory / 0x20000 : board.EnvironmentBlock();
    HANDLE h = board.Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    board.ResetStats();
    // The configuration has been loaded but not changed, so this flush must succeed without
    // touching the flash. It also keeps the erase count at 0 for the check after the next flush.
    IoResult r = Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(board.Stats().blockErases, 0u) << "nothing dirty, nothing written";

    const char* name = c.redBoot ? "bootp_my_ip" : "bootdelay";
    // The RedBoot item holds four raw bytes, an IP address, so the request is built by hand with a
    // size of 4 instead of going through the text helper.
    if (c.redBoot) {
      std::u16string wname = Wide(name);
      // Zero-padded: a value without a 0 unit in its declared bytes is read on to
      // one, as a text would be (the driver does not know the item's type).
      uint8_t ip[8] = {10, 1, 2, 3, 0, 0, 0, 0};
      VariableRequest req{static_cast<DWORD>(reinterpret_cast<UINT_PTR>(wname.c_str())),
                          static_cast<DWORD>(reinterpret_cast<UINT_PTR>(ip)), 4};
      ASSERT_TRUE(Ioctl(h, IOCTL_QLN_SET_VARIABLE, &req, sizeof(req), nullptr, 0).ok);
    } else {
      ASSERT_TRUE(SetVariable(h, name, "9").ok);
    }
    // The faults are set after the open and the change, so they hit the write-back and not the
    // steps that lead to it.
    simboard::Faults faults;
    if (c.eraseFails) faults.eraseFailBlocks = {block};
    if (c.programFails) faults.programFailBlocks = {block};
    board.SetFaults(faults);
    r = Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0);
    EXPECT_EQ(r.ok, c.error == 0);
    EXPECT_EQ(r.error, c.error);
    // A program failure comes after a successful erase, so the count is 1 in that case too. The
    // erase failure is left out because there the erase itself did not succeed.
    if (!c.eraseFails) { EXPECT_EQ(board.Stats().eraseCounts.at(block), 1u); }
    // With the faults gone, the second flush shows whether the driver still regards its copy as
    // changed: 0 erases after a successful first flush, 1 after a failed one.
    board.SetFaults({});
    board.ResetStats();
    r = Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(board.Stats().blockErases, c.error == 0 ? 0u : 1u) << "only a failed write-back is written again";
    board.Close(h);
    // The counts are not reset between the second flush and the close, so the same number as
    // before means that the close added no erase.
    EXPECT_EQ(board.Stats().blockErases, c.error == 0 ? 0u : 1u) << "the close finds the copy clean";
    if (!c.redBoot) {
      // The block number times 0x20000 gives the byte address. Entry 0 is still bootdelay, so the
      // new value replaced the old one in place and was not added at the end.
      auto env = simboard::ParseEnvBlock(board.ReadData(block * 0x20000, 0x20000).data(), 0x20000);
      EXPECT_TRUE(env.crcMatches());
      EXPECT_EQ(env.entries.at(0), (std::pair<std::string, std::string>{"bootdelay", "9"}));
    } else {
      std::vector<uint8_t> area = board.ReadData(kRedBootConfig, 0x1000);
      simboard::ConfigContents config = simboard::ParseConfigArea(area.data());
      EXPECT_TRUE(config.checksumMatches());
      // Without this flag a configuration that had lost the item would pass, because the
      // comparison inside the loop would never run.
      bool seen = false;
      for (const auto& item : config.items) {
        if (item.key == name) {
          seen = true;
          EXPECT_EQ(item.value, (std::vector<uint8_t>{10, 1, 2, 3}));
        }
      }
      EXPECT_TRUE(seen);
    }
    board.Unload();
    ExpectNoViolations(board.Stats());
  }
}

// The name of a get is read no further than the input size; the value written
// no further than the output size.
TEST(ControlCodes, GetVariableBounds) {
  TestBoard board(UBootBoard());
  ASSERT_TRUE(board.Load());
  HANDLE h = board.Open();
  // The text is 12 letters, 24 bytes, and 26 with its NUL. A size of 18 stops after "bootdelay", 8
  // stops after "boot", which is no variable, and 19 has half a unit at its end that does not
  // count.
  std::u16string text = u"bootdelayXYZ";
  struct Case {
    const char* name;
    DWORD inSize;
    DWORD outSize;
    bool ok;
    std::u16string value;
  } cases[] = {
      {"name cut by the input size", 18, 64, true, u"3"},
      {"shorter input names another variable", 8, 64, false, u""},
      {"odd input size", 19, 64, true, u"3"},
      {"whole text is no variable", 26, 64, false, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char16_t out[40];
    // The filler contains no 0 unit, so the string comparison below depends on the driver having
    // written the terminator.
    memset(out, 0xEE, sizeof(out));
    IoResult r = Ioctl(h, IOCTL_QLN_GET_VARIABLE, text.c_str(), c.inSize, out, c.outSize);
    EXPECT_EQ(r.ok != FALSE, c.ok);
    if (c.ok) { EXPECT_EQ(std::u16string(out), c.value); }
  }
  // An output of 6 bytes takes two characters of "115200" and the NUL; nothing past it.
  std::u16string baud = u"baudrate";
  // The results of these calls are not checked, only that the bytes from the given size on keep
  // their filler. The name's 18 bytes are 8 letters and the NUL. Size 4 has room for one character
  // and the NUL, size 2 for the NUL alone, and with 0 nothing in the buffer may change although
  // the pointer is valid.
  for (DWORD size : {6u, 4u, 2u, 1u, 0u}) {
    SCOPED_TRACE(testing::Message() << "output of " << size << " bytes");
    uint8_t out[32];
    memset(out, 0xEE, sizeof(out));
    Ioctl(h, IOCTL_QLN_GET_VARIABLE, baud.c_str(), 18, out, size);
    for (size_t i = size; i < sizeof(out); ++i) ASSERT_EQ(out[i], 0xEE) << "byte " << i << " written";
  }
  board.Close(h);
}

// Two pages of caller memory, the second unmapped, so that texts and values can
// be placed to end exactly where the caller's readable memory ends.
class CallerEdge {
 public:
  // Mapping two pages and giving the second one back ensures that the first is directly followed
  // by unmapped memory, so reading a single byte too many faults instead of going unnoticed.
  CallerEdge() {
    page_ = sysconf(_SC_PAGESIZE);
    area_ = static_cast<uint8_t*>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // An EXPECT, because the fatal ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_NE(area_, MAP_FAILED);
    munmap(area_ + page_, page_);
  }
  // One page is left to unmap, as the constructor has released the other. The object owns it and
  // must not be copied, or the page would be unmapped twice.
  ~CallerEdge() { munmap(area_, page_); }
  uint8_t* unmapped() const { return area_ + page_; }
  // Bytes laid to end where readable memory ends; their address as a request word.
  DWORD AtEnd(const void* bytes, size_t count) const {
    // Calls share the tail of the same page, so the next one overwrites the bytes of the last. A
    // request can have its name or its value at the edge, but not both. The count must not exceed
    // a page.
    uint8_t* p = unmapped() - count;
    memcpy(p, bytes, count);
    return Address(p);
  }
  // Without the terminator the last letter ends at the edge, so a reader looking for the 0 unit
  // runs into unmapped memory: "bootdelay" then takes 18 bytes instead of 20.
  DWORD TextAtEnd(const std::u16string& text, bool terminated) const {
    return AtEnd(text.c_str(), (text.size() + (terminated ? 1 : 0)) * 2);
  }
  // Requests carry addresses as 32-bit words, so the upper half of a 64-bit pointer is dropped.
  // The driver reaches the right memory only if it lies below 4 GiB.
  static DWORD Address(const void* p) { return static_cast<DWORD>(reinterpret_cast<UINT_PTR>(p)); }

 private:
  long page_ = 0;
  uint8_t* area_ = nullptr;
};

// The name and value behind a VariableRequest are reached only where the caller
// may read: an address it may not gives -18, never a crash. A U-Boot value is a
// text read to its 0 unit; the request's size is not used for it.
TEST(ControlCodes, SetVariableCallerMemory) {
  TestBoard board(UBootBoard());
  ASSERT_TRUE(board.Load());
  HANDLE h = board.Open();
  CallerEdge edge;
  auto addr = &CallerEdge::Address;
  // The requests hold raw addresses into these strings, so the strings must stay alive and
  // unchanged until the last case has run.
  std::u16string name = u"bootdelay", value = u"5";
  // Each request is made right before its call: texts placed at the edge of
  // readable memory share that edge.
  const DWORD nameAt = addr(name.c_str()), valueAt = addr(value.c_str());
  struct Case {
    const char* name;
    std::function<VariableRequest()> request;
    const char16_t* stored;  // the variable's value after a successful call; nullptr: the call fails
  };
  // The last case shows that the size is no limit for a text: "77" fills the 4 declared bytes and
  // all of them are readable, but the search for the 0 unit goes on into unmapped memory and the
  // call fails. In the other direction, "1234" with a size of 2 is stored whole.
  std::vector<Case> cases = {
      {"null name", [&] { return VariableRequest{0, valueAt, 4}; }, nullptr},
      {"unmapped name", [&] { return VariableRequest{addr(edge.unmapped()), valueAt, 4}; }, nullptr},
      {"null value", [&] { return VariableRequest{nameAt, 0, 4}; }, nullptr},
      {"unmapped value", [&] { return VariableRequest{nameAt, addr(edge.unmapped() + 64), 4}; }, nullptr},
      {"name running into unmapped memory",
       [&] { return VariableRequest{edge.TextAtEnd(u"bootdelay", false), valueAt, 4}; }, nullptr},
      {"name just before unmapped memory",
       [&] { return VariableRequest{edge.TextAtEnd(u"bootdelay", true), valueAt, 4}; }, u"5"},
      {"value just before unmapped memory, its exact size",
       [&] { return VariableRequest{nameAt, edge.TextAtEnd(u"8", true), 4}; }, u"8"},
      {"size past a value readable to its end",
       [&] { return VariableRequest{nameAt, edge.TextAtEnd(u"7", true), 64}; }, u"7"},
      {"size far past the value", [&] { return VariableRequest{nameAt, edge.TextAtEnd(u"6", true), 0xFFFFFFFF}; },
       u"6"},
      {"size 0", [&] { return VariableRequest{nameAt, valueAt, 0}; }, u"5"},
      {"size shorter than the text", [&] { return VariableRequest{nameAt, edge.TextAtEnd(u"1234", true), 2}; },
       u"1234"},
      {"value running into unmapped memory within its size",
       [&] { return VariableRequest{nameAt, edge.TextAtEnd(u"77", false), 4}; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back a known value that none of the successful cases stores, so the check at the end of
    // the loop tells a stored value from one left alone, whatever the case before did.
    ASSERT_TRUE(SetVariable(h, "bootdelay", "3").ok);
    VariableRequest req = c.request();
    IoResult r = Ioctl(h, IOCTL_QLN_SET_VARIABLE, &req, sizeof(req), nullptr, 0);
    EXPECT_EQ(r.ok != FALSE, c.stored != nullptr);
    EXPECT_EQ(r.error, c.stored != nullptr ? 0 : QLN_ERR_VARIABLE);
    // A refused call must not leave a partly changed variable behind, so the value has to be the
    // "3" set at the start of the round.
    EXPECT_EQ(GetVariable(h, "bootdelay"), std::u16string(c.stored != nullptr ? c.stored : u"3"));
  }
  board.Close(h);
  board.Unload();
  ExpectNoViolations(board.Stats());
}

// RedBoot's 4-byte items take the request's size: every declared byte must be
// readable, and the value needs no 0 unit when it ends where memory ends.
TEST(ControlCodes, SetVariableCallerMemoryRedBoot) {
  TestBoard board(RedBootBoard());
  ASSERT_TRUE(board.Load());
  HANDLE h = board.Open();
  CallerEdge edge;
  std::u16string name = u"console_baud_rate";
  // Little-endian: 0x0001C200 is 115200. The bytes of the second value are all non-zero, so it
  // contains no 0 unit that could end a read early.
  const uint8_t rate[4] = {0x00, 0xC2, 0x01, 0x00};  // 115200
  const uint8_t other[4] = {0x01, 0x02, 0x03, 0x04};
  struct Case {
    const char* name;
    const uint8_t* bytes;  // laid to end where readable memory ends
    // The number of bytes that can really be read, while valueSize is what the request claims.
    // Where the claim is larger, 8 against 4 or 4 against 2, the call must be refused.
    size_t count;
    DWORD valueSize;
    bool ok;
  } cases[] = {
      {"four bytes just before unmapped memory", other, 4, 4, true},
      {"size past the readable bytes", other, 4, 8, false},
      {"two of four declared bytes readable", other, 2, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VariableRequest reset{CallerEdge::Address(name.c_str()), CallerEdge::Address(rate), 4};
    // Each round starts from the same rate, so after a refusal the item must read back as 115200
    // and a partial copy of the new bytes would show.
    ASSERT_TRUE(Ioctl(h, IOCTL_QLN_SET_VARIABLE, &reset, sizeof(reset), nullptr, 0).ok);
    VariableRequest req{CallerEdge::Address(name.c_str()), edge.AtEnd(c.bytes, c.count), c.valueSize};
    IoResult r = Ioctl(h, IOCTL_QLN_SET_VARIABLE, &req, sizeof(req), nullptr, 0);
    EXPECT_EQ(r.ok != FALSE, c.ok);
    EXPECT_EQ(r.error, c.ok ? 0 : QLN_ERR_VARIABLE);
    // Exactly the item's four bytes: the value comes back raw and without a terminator, so it is
    // compared as bytes and not as a string.
    uint8_t out[4] = {};
    ASSERT_TRUE(Ioctl(h, IOCTL_QLN_GET_VARIABLE, name.c_str(), static_cast<DWORD>((name.size() + 1) * 2), out, 4).ok);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(c.ok ? other : rate, (c.ok ? other : rate) + 4));
  }
  board.Close(h);
  board.Unload();
  ExpectNoViolations(board.Stats());
}

}  // namespace
}  // namespace qlntest
