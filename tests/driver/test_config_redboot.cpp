// RedBoot configuration through the loaded driver on simulated boards: the FIS
// directory's descriptors, items of every type read and set with the checksum
// renewed on flash, write-back failures, and the placement checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/board_fixture.h"
#include "qln_ioctl.h"
#include "redboot_area.h"

namespace {

using namespace qlntest::redboot;
using qlntest::Ioctl;
using qlntest::IoResult;
using qlntest::TestBoard;

// These tests drive the RedBoot side of the driver by IOCTL and judge it by the bytes on the
// simulated flash, read through the board and not through the driver. The fixture rebuilds one
// flash block that holds both the FIS directory and the configuration area, so a change to either
// is written back by erasing and programming that whole block. A typical test loads the driver,
// opens it, changes the copy in memory, checks that flash is unchanged or flushes, then compares
// the block or walks the area itself. The placement tests and the default-area test build their
// own boards instead of using the fixture. Erase counts show whether a write-back was attempted.
const uint32_t kBlockBytes = simboard::kBlockDataBytes;
// Block number from a byte address. The division drops any remainder, so this only names the right
// block while the directory starts on a block boundary.
const uint32_t kFisBlock = qlntest::kFisDirectory / kBlockBytes;

// Writes straight to the simulated flash, without the driver. The erase must come first because
// programming NAND can only clear bits. The buffer must hold a full block, since every page is
// programmed from it; the spare bytes stay 0xFF.
void PutBlock(TestBoard& board, uint32_t block, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> spare(simboard::kPageSpareBytes, 0xFF);
  board.Flash().eraseBlock(block);
  for (uint32_t k = 0; k < simboard::kPagesPerBlock; ++k)
    board.Flash().programPage(block * simboard::kPagesPerBlock + k, bytes.data() + k * simboard::kPageDataBytes,
                              spare.data());
}

std::vector<uint8_t> FisBlockOnFlash(TestBoard& board) { return board.ReadData(qlntest::kFisDirectory, kBlockBytes); }

// Each entry gives type number, key, the key it depends on (or none) and the raw value bytes. The
// texts are padded to their full field, 128 bytes for the console and 2048 for the script. Types 0
// and 7 carry no value, to see how the driver treats items it has nothing to copy for.
std::vector<Item> Items() {
  return {
      {1, "boot_script", "", Word(1)},
      {2, "boot_script_timeout", "boot_script", Word(10)},
      {3, "console", "", Text("ttyS0", 128)},
      {4, "boot_script_data", "boot_script", Text("fis load kernel\nexec", 2048)},
      {5, "bootp_my_ip", "", {192, 168, 1, 2}},
      {6, "enet_esa", "", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0}},
      {0, "type_zero", "", {}},
      {7, "type_seven", "", {}},
  };
}

// The value field of key in an area, found by walking it as RedBoot does.
const uint8_t* FieldOf(const uint8_t* area, const std::string& key) {
  // An item is four header bytes, the name, the enabling key, then the value. Byte 0 is the type,
  // byte 1 the name length with its NUL and byte 3 the length of the enabling key. For "console"
  // byte 1 is 8, so its value starts at 4 + 8 + item[3].
  uint32_t at = kItemsStart;
  while (at + 4 <= kItemsEnd) {
    const uint8_t* item = area + at;
    uint32_t size = 4 + item[1] + item[3] + ValueBytes(item[0]);
    // An item that would run past the end of the item space stops the walk, so no pointer beyond
    // it is returned.
    if (at + size > kItemsEnd) return nullptr;
    // The length is compared first, so a key that is only a prefix of another, such as boot_script
    // of boot_script_timeout, does not match it.
    if (item[1] == key.size() + 1 && std::memcmp(item + 4, key.c_str(), key.size() + 1) == 0)
      return item + 4 + item[1] + item[3];
    // The size is at least the four header bytes, so the walk always moves on and ends.
    at += size;
  }
  return nullptr;
}

// A RedBoot board whose configuration area holds Items(), and entries 0-3 plus
// entry 6 in the FIS directory (4 and 5 erased).
class RedBootBoardTest : public testing::Test {
 protected:
  void SetUp() override { Prepare(qlntest::RedBootBoard()); }

  // Builds a new board and edits its FIS block before any driver is loaded. It runs from SetUp and
  // may be called again within a test for another untouched board.
  void Prepare(const simboard::CreateOptions& options) {
    // Resetting with the new board alone would construct it while the old one still exists,
    // because the argument is evaluated before the old object is deleted.
    board_.reset();  // the earlier board (and its capture) goes first
    board_.reset(new TestBoard(options));
    std::vector<uint8_t> block = FisBlockOnFlash(*board_);
    // Entries are 256 bytes, so this sets bytes 1024 to 1535, entries 4 and 5, to the erased
    // state. That leaves a gap in front of entry 6.
    std::memset(block.data() + 4 * 256, 0xFF, 2 * 256);
    entry6_.assign(256, 0);
    // Multiplying by an odd number modulo 256 gives 256 different byte values, so a shifted or
    // missing byte in the entry shows up in a comparison.
    for (int i = 0; i < 256; ++i) entry6_[i] = static_cast<uint8_t>(i * 7 + 1);
    std::memcpy(entry6_.data(), "spare\0", 6);
    std::memcpy(block.data() + 6 * 256, entry6_.data(), 256);
    // The area is laid only if it ends within the block buffer; otherwise the write would run past
    // the vector.
    if (options.config.redBootConfig - options.config.fisDirectory + kAreaBytes <= kBlockBytes)
      WriteArea(block.data() + (options.config.redBootConfig - options.config.fisDirectory), Items());
    PutBlock(*board_, kFisBlock, block);
  }

  // Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
  // that returns a handle. After a failure the caller therefore goes on with whatever Open
  // returned.
  HANDLE LoadAndOpen() {
    EXPECT_TRUE(board_->Load());
    HANDLE h = board_->Open();
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    return h;
  }

  // Held by pointer so that Prepare can destroy the board and build another within one test.
  std::unique_ptr<TestBoard> board_;
  std::vector<uint8_t> entry6_;
};

// The driver may read the whole name and value windows (128 and 4096 bytes)
// behind a request's addresses, so both live in buffers of that size; size
// bytes of the value are given (for a text, its units up to the NUL).
IoResult SetVar(HANDLE h, const std::u16string& name, const void* value, DWORD size) {
  std::vector<char16_t> nameBuffer(64, 0);
  std::vector<uint8_t> valueBuffer(4096, 0);
  // At most 63 units are copied into 64, so the name always ends in a NUL.
  std::copy(name.begin(), name.begin() + std::min<size_t>(name.size(), 63), nameBuffer.begin());
  // Stopping at 4094 keeps the last two bytes zero, one UTF-16 terminator. The request still
  // carries the uncapped size.
  if (value != nullptr) std::memcpy(valueBuffer.data(), value, std::min<size_t>(size, 4094));
  VariableRequest request;
  // The request holds addresses as 32-bit values, so the buffers must lie where their address fits
  // in a DWORD. They must also stay alive until the IOCTL returns.
  request.nameAddress = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(nameBuffer.data()));
  request.valueAddress = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(valueBuffer.data()));
  request.valueSize = size;
  return Ioctl(h, IOCTL_QLN_SET_VARIABLE, &request, sizeof(request), nullptr, 0);
}

TEST_F(RedBootBoardTest, DescriptorsOfTheDirectory) {
  HANDLE h = LoadAndOpen();
  struct Case {
    uint32_t index;
    bool ok;
    const char* name;
  };
  // The block holds 0x20000 / 256 = 512 entries, so 511 is the last and 512 the first outside. The
  // configuration area begins at entry 496, byte 0x1F000. The largest index times 256 would wrap
  // to 0xFFFFFF00 in 32 bits, so it checks that the index itself is limited.
  const Case cases[] = {{0, true, "RedBoot"}, {1, true, "kernel"}, {2, true, "rootfs"}, {3, true, "FIS directory"},
                        {4, false, nullptr},  {5, false, nullptr},  {6, true, "spare"}, {495, false, nullptr},
                        // The configuration area's bytes, read as entries like any other.
                        {496, true, nullptr}, {511, true, nullptr},
                        {512, false, nullptr}, {0xFFFFFFFFu, false, nullptr}};
  const std::vector<uint8_t> flash = FisBlockOnFlash(*board_);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.index);
    ImageDescriptor d;
    // Filled with a pattern so that bytes the driver fails to write are not mistaken for entry
    // data.
    std::memset(&d, 0xAA, sizeof(d));
    IoResult r = Ioctl(h, IOCTL_QLN_GET_DESCRIPTOR, &c.index, 4, &d, sizeof(d));
    ASSERT_EQ(r.ok != FALSE, c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error, QLN_ERR_NO_DESCRIPTOR);
      continue;
    }
    EXPECT_EQ(r.bytes, 256u);
    if (c.name) {
      EXPECT_STREQ(reinterpret_cast<const char*>(d.name), c.name);
    }
    // The whole entry as it lies on flash, checksums and reserved bytes included.
    EXPECT_EQ(std::memcmp(&d, flash.data() + c.index * 256, 256), 0);
  }
}

TEST_F(RedBootBoardTest, StoredDescriptorReadBackAndWrittenOnlyAtFlush) {
  HANDLE h = LoadAndOpen();
  const uint32_t index = 2;
  // The set request carries no index; it applies to the entry selected here.
  ASSERT_TRUE(qlntest::Select(h, index));
  ImageDescriptor update;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&update);
  // Bytes count down from 0xFF so that every position differs; the name then replaces the first
  // eight, its NUL included.
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(255 - i);
  std::memcpy(update.name, "rootfs2", 8);
  const std::vector<uint8_t> before = FisBlockOnFlash(*board_);
  ASSERT_TRUE(Ioctl(h, IOCTL_QLN_SET_DESCRIPTOR, &update, sizeof(update), nullptr, 0).ok);
  std::optional<ImageDescriptor> back = qlntest::Descriptor(h, index);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::memcmp(&*back, &update, 256), 0);
  EXPECT_EQ(FisBlockOnFlash(*board_), before) << "no flash change before the flush";

  ASSERT_TRUE(Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0).ok);
  std::vector<uint8_t> after = FisBlockOnFlash(*board_);
  EXPECT_EQ(std::memcmp(after.data() + index * 256, &update, 256), 0);
  // Puts the old entry 2 (bytes 512 to 767) back into the copy read after the flush, so one
  // comparison covers the rest of the block, the configuration area included.
  std::memcpy(after.data() + index * 256, before.data() + index * 256, 256);
  EXPECT_EQ(after, before) << "nothing else in the block changed";
  qlntest::ExpectNoViolations(board_->Stats());
}

// A write-back that fails keeps the copy dirty: every flush tries again until
// one succeeds, then flushes write nothing.
TEST_F(RedBootBoardTest, FailedWriteBackIsRetriedByTheNextFlush) {
  struct Case {
    const char* what;
    bool programFails;
    LONG error;
  };
  const Case cases[] = {{"program fails", true, QLN_ERR_PROGRAM}, {"erase fails", false, QLN_ERR_ERASE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new board, so faults, counters and the changed entry of the previous
    // case do not carry over.
    Prepare(qlntest::RedBootBoard());
    HANDLE h = LoadAndOpen();
    ASSERT_TRUE(qlntest::Select(h, 1));
    ImageDescriptor update = *qlntest::Descriptor(h, 1);
    update.dataLength = 0x123456;
    ASSERT_TRUE(Ioctl(h, IOCTL_QLN_SET_DESCRIPTOR, &update, sizeof(update), nullptr, 0).ok);

    simboard::Faults faults;
    (c.programFails ? faults.programFailBlocks : faults.eraseFailBlocks).push_back(kFisBlock);
    // The faults are set only after the load, the open and the change, so nothing but the
    // write-back meets them.
    board_->SetFaults(faults);
    const uint64_t erases0 = board_->Stats().blockErases;
    for (int attempt = 0; attempt < 2; ++attempt) {
      IoResult r = Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.error);
    }
    // The count goes up for an erase that fails as well, so both cases expect two: one attempt for
    // each failed flush.
    EXPECT_EQ(board_->Stats().blockErases - erases0, 2u) << "each flush tried the write-back";

    board_->SetFaults(simboard::Faults());
    // No new change is made before this flush. It succeeds in writing the descriptor only because
    // the failed attempts left the copy marked dirty.
    ASSERT_TRUE(Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0).ok);
    ImageDescriptor onFlash;
    std::memcpy(&onFlash, board_->ReadData(qlntest::kFisDirectory + 256, 256).data(), 256);
    EXPECT_EQ(onFlash.dataLength, 0x123456u);
    const uint64_t erases1 = board_->Stats().blockErases;
    ASSERT_TRUE(Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0).ok);
    EXPECT_EQ(board_->Stats().blockErases, erases1) << "clean after a successful write-back";
    // The handle is closed and the driver unloaded before the next round's Prepare destroys this
    // board.
    board_->Close(h);
    board_->Unload();
  }
}

TEST_F(RedBootBoardTest, ItemsOfEveryTypeRead) {
  HANDLE h = LoadAndOpen();
  struct Case {
    const char16_t* key;
    DWORD size;
    bool ok;
    std::vector<uint8_t> raw;  // leading output bytes, raw types
    const char16_t* text;      // text types
  };
  // Raw values need room for the whole value, so 3 bytes for a word and 7 for the eight-byte
  // enet_esa are refused. Texts need room for the text and not for the stored field: "ttyS0" takes
  // 6 units or 12 bytes, so 8 is too small, while 64 will do for a 128-byte field. Types 0 and 7
  // succeed and leave the output as it was.
  const Case cases[] = {
      {u"boot_script", 4, true, Word(1), nullptr},
      {u"boot_script_timeout", 4, true, Word(10), nullptr},
      {u"boot_script_timeout", 3, false, {}, nullptr},
      {u"bootp_my_ip", 4, true, {192, 168, 1, 2}, nullptr},
      {u"enet_esa", 8, true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0}, nullptr},
      {u"enet_esa", 7, false, {}, nullptr},
      {u"console", 64, true, {}, u"ttyS0"},
      {u"console", 8, false, {}, nullptr},
      {u"boot_script_data", 200, true, {}, u"fis load kernel\nexec"},
      {u"type_zero", 8, true, {0xA5, 0xA5, 0xA5, 0xA5}, nullptr},
      {u"type_seven", 8, true, {0xA5, 0xA5, 0xA5, 0xA5}, nullptr},
      {u"missing", 64, false, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.key, c.key + std::char_traits<char16_t>::length(c.key)) << " "
                                    << c.size);
    std::u16string key(c.key);
    // The 0xA5 fill shows which bytes were left alone. It also means that a text ends only if the
    // driver writes the NUL itself.
    std::vector<uint8_t> out(c.size, 0xA5);
    IoResult r = Ioctl(h, IOCTL_QLN_GET_VARIABLE, key.c_str(), DWORD((key.size() + 1) * 2), out.data(), c.size);
    ASSERT_EQ(r.ok != FALSE, c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error, QLN_ERR_VARIABLE);
      continue;
    }
    if (c.text) {
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data())), std::u16string(c.text));
    } else {
      // Only the listed bytes are compared, so the two items without a value check the first four
      // of their eight output bytes.
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.raw.size()), c.raw);
    }
  }
}

TEST_F(RedBootBoardTest, ItemsOfEveryTypeSetAndWrittenWithTheirChecksum) {
  HANDLE h = LoadAndOpen();
  const std::vector<uint8_t> ip = {10, 1, 2, 3};
  const std::vector<uint8_t> esa = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x00, 0x00};
  const std::u16string console = u"ttymxc1", script = u"fis load zImage\nexec -c \"console=ttymxc1\"";
  const uint32_t off = 0, timeout = 42;
  struct Case {
    const char16_t* key;
    const void* value;
    DWORD size;
    bool ok;
  };
  // 128 characters and a NUL need 129 bytes, one more than the console field holds.
  const std::u16string tooLong(128, u's');
  const Case cases[] = {
      {u"boot_script", &off, 4, true},
      {u"boot_script_timeout", &timeout, 4, true},
      {u"bootp_my_ip", ip.data(), 4, true},
      {u"enet_esa", esa.data(), 8, true},
      {u"enet_esa", esa.data(), 7, false},
      {u"boot_script_timeout", &timeout, 3, false},
      {u"console", console.c_str(), DWORD((console.size() + 1) * 2), true},
      {u"console", tooLong.c_str(), DWORD((tooLong.size() + 1) * 2), false},
      {u"boot_script_data", script.c_str(), DWORD((script.size() + 1) * 2), true},
      {u"type_seven", &timeout, 4, true},
      {u"no_such_key", &timeout, 4, false},
  };
  // Accepted and refused changes are mixed on one handle and flushed once, so the checks below
  // also show that a refusal does not undo the changes before it.
  for (const Case& c : cases) {
    std::u16string key(c.key);
    IoResult r = SetVar(h, key, c.value, c.size);
    EXPECT_EQ(r.ok != FALSE, c.ok) << std::string(key.begin(), key.end());
    if (!c.ok) {
      EXPECT_EQ(r.error, QLN_ERR_VARIABLE);
    }
  }
  ASSERT_TRUE(Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0).ok);

  const std::vector<uint8_t> area = board_->ReadData(qlntest::kRedBootConfig, kAreaBytes);
  uint32_t word;
  std::memcpy(&word, area.data() + kChecksumOffset, 4);
  // The checksum covers the bytes in front of its own word. It is compared with the tests' own
  // calculation over what is now on flash.
  EXPECT_EQ(word, ReferencePlainCrc(area.data(), kChecksumOffset)) << "checksum at 0xFFC renewed";
  // Each field is found by walking the area again, so these checks also need the item headers to
  // have stayed intact.
  EXPECT_EQ(std::vector<uint8_t>(FieldOf(area.data(), "boot_script"), FieldOf(area.data(), "boot_script") + 4), Word(0));
  EXPECT_EQ(std::vector<uint8_t>(FieldOf(area.data(), "boot_script_timeout"),
                                 FieldOf(area.data(), "boot_script_timeout") + 4),
            Word(42));
  EXPECT_EQ(std::vector<uint8_t>(FieldOf(area.data(), "bootp_my_ip"), FieldOf(area.data(), "bootp_my_ip") + 4), ip);
  EXPECT_EQ(std::vector<uint8_t>(FieldOf(area.data(), "enet_esa"), FieldOf(area.data(), "enet_esa") + 8), esa);
  // Texts are passed to the driver as UTF-16 but lie on flash with one byte for each of these
  // characters.
  EXPECT_STREQ(reinterpret_cast<const char*>(FieldOf(area.data(), "console")), "ttymxc1");
  EXPECT_STREQ(reinterpret_cast<const char*>(FieldOf(area.data(), "boot_script_data")),
               "fis load zImage\nexec -c \"console=ttymxc1\"");
  // The marker words are the driver's to leave alone.
  uint32_t marker, marker2;
  std::memcpy(&marker, area.data() + 4, 4);
  std::memcpy(&marker2, area.data() + kItemsEnd, 4);
  EXPECT_EQ(marker, 0x0BADFACEu);
  EXPECT_EQ(marker2, 0xDEADDEADu);

  // A fresh open reads the values back from flash.
  board_->Close(h);
  h = board_->Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char16_t text[64] = {};
  std::u16string key = u"console";
  // The 16 input bytes are the seven characters of "console" and its NUL, two bytes each.
  ASSERT_TRUE(Ioctl(h, IOCTL_QLN_GET_VARIABLE, key.c_str(), 16, text, sizeof(text)).ok);
  EXPECT_EQ(std::u16string(text), console);
}

// A directory address inside a block would make the write-back program pages of
// the next block, never erased: the open refuses it and says why.
TEST(RedBootPlacement, DirectoryNotAtABlockStartIsRefused) {
  simboard::CreateOptions options = qlntest::RedBootBoard();
  // A full block written from here would run 0x800 bytes into the next block.
  options.config.fisDirectory = qlntest::kFisDirectory + 0x800;
  options.config.redBootConfig = qlntest::kRedBootConfig;
  options.writeRedBootConfig = false;
  TestBoard board(options);
  ASSERT_TRUE(board.Load());
  // Taken after the load, so that only erases caused by the refused open would count.
  const uint64_t erases = board.Stats().blockErases;
  EXPECT_EQ(board.Open(), INVALID_HANDLE_VALUE);
  bool said = false;
  for (const std::string& line : board.DebugLines()) said |= line.find("not the start of a flash block") != std::string::npos;
  EXPECT_TRUE(said);
  EXPECT_EQ(board.Stats().blockErases, erases);
}

// A configuration area reaching past the FIS block: descriptors still work, the
// variables do not, and nothing outside the block is touched.
TEST(RedBootPlacement, ConfigurationAreaOutsideTheBlock) {
  simboard::CreateOptions options = qlntest::RedBootBoard();
  // The area starts 0x800 bytes before the end of the block, so its checksum word at 0xFFC falls
  // in the next one.
  options.config.redBootConfig = qlntest::kFisDirectory + kBlockBytes - 0x800;
  options.writeRedBootConfig = false;
  TestBoard board(options);
  ASSERT_TRUE(board.Load());
  HANDLE h = board.Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(qlntest::Descriptor(h, 0).has_value());
  uint32_t value = 1;
  std::u16string key = u"boot_script";
  IoResult r = Ioctl(h, IOCTL_QLN_GET_VARIABLE, key.c_str(), 24, &value, 4);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, QLN_ERR_VARIABLE);
  EXPECT_FALSE(SetVar(h, key, &value, 4).ok);
  // Read after the refused set and before the flush, so that any write-back by the flush shows as
  // a difference.
  const uint64_t erases = board.Stats().blockErases;
  ASSERT_TRUE(Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0).ok);
  EXPECT_EQ(board.Stats().blockErases, erases) << "a refused change marks nothing dirty";
}

}  // namespace

namespace {

// The first call returns the length with the NUL, so "set" gives 4 and a string of 3 units. The
// second call writes all 4, its NUL landing on the string's own terminator. A failed conversion
// returns 0 and yields an empty string.
std::u16string Utf16Of(const std::string& utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::u16string s(n > 0 ? n - 1 : 0, u'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, s.data(), n);
  return s;
}

// The area exactly as the board tool writes it: every default item read through
// the driver, then every one changed, and the result read back by the board
// tool's own parser with a matching checksum.
TEST(RedBootDefaultArea, EveryItemReadAndChangedAsTheBoardToolSeesIt) {
  TestBoard board(qlntest::RedBootBoard());
  ASSERT_TRUE(board.Load());
  HANDLE h = board.Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::vector<simboard::ConfigItem> items = simboard::DefaultConfigItems();
  // Without this an empty list would skip the loop and the test would pass with nothing checked.
  ASSERT_FALSE(items.empty());
  std::vector<simboard::ConfigItem> changed;
  for (const simboard::ConfigItem& item : items) {
    SCOPED_TRACE(item.key);
    const std::u16string key = Utf16Of(item.key);
    // Large enough for a 2048-byte text field, which takes 4096 bytes as UTF-16.
    std::vector<uint8_t> out(4096, 0);
    IoResult r = Ioctl(h, IOCTL_QLN_GET_VARIABLE, key.c_str(), DWORD((key.size() + 1) * 2), out.data(), 4096);
    ASSERT_TRUE(r.ok) << r.error;
    simboard::ConfigItem next = item;
    const uint32_t size = simboard::ConfigValueSize(item.type);
    if (item.type == simboard::kConfigString || item.type == simboard::kConfigScript) {
      // The length is bounded by the field size, because a text that fills its field has no NUL.
      const std::string text(reinterpret_cast<const char*>(item.value.data()), strnlen(reinterpret_cast<const char*>(item.value.data()), size));
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data())), Utf16Of(text));
      // Half the old text and a "+" is never longer than a non-empty old text, so it fits: "ttyS0"
      // becomes "tt+".
      const std::string newText = text.empty() ? "set" : text.substr(0, text.size() / 2) + "+";
      const std::u16string wide = Utf16Of(newText);
      ASSERT_TRUE(SetVar(h, key, wide.c_str(), DWORD((wide.size() + 1) * 2)).ok);
      std::fill(next.value.begin(), next.value.end(), 0);
      // Builds the field expected on flash. With "ttyS0" changed to "tt+", bytes 0 to 3 are the
      // new text and its NUL, and byte 4 is still the old "0", because the driver writes no
      // further than the NUL.
      std::memcpy(next.value.data(), newText.c_str(), newText.size() + 1);
      // Bytes after the new NUL keep the old text's.
      for (size_t k = newText.size() + 1; k < size; ++k) next.value[k] = item.value[k];
    } else {
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + size), std::vector<uint8_t>(item.value.begin(), item.value.begin() + size));
      // The mask changes with the position (0x5A, 0x5B, 0x5C and so on), so each byte of these
      // short values differs from the old one and bytes written in the wrong order are noticed.
      for (uint32_t k = 0; k < size; ++k) next.value[k] = static_cast<uint8_t>(item.value[k] ^ (0x5A + k));
      ASSERT_TRUE(SetVar(h, key, next.value.data(), size).ok);
    }
    // Kept in the order of the items in the area, since the parsed result is compared index by
    // index.
    changed.push_back(next);
  }
  ASSERT_TRUE(Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0).ok);

  const std::vector<uint8_t> area = board.ReadData(qlntest::kRedBootConfig, kAreaBytes);
  simboard::ConfigContents contents = simboard::ParseConfigArea(area.data());
  EXPECT_TRUE(contents.checksumMatches()) << std::hex << contents.storedChecksum << " " << contents.computedChecksum;
  // Must stop the test on a mismatch, because the loop below indexes both lists with the same
  // counter.
  ASSERT_EQ(contents.items.size(), changed.size());
  for (size_t i = 0; i < changed.size(); ++i) {
    SCOPED_TRACE(changed[i].key);
    EXPECT_EQ(contents.items[i].key, changed[i].key);
    EXPECT_EQ(contents.items[i].value, changed[i].value);
  }
}

}  // namespace
