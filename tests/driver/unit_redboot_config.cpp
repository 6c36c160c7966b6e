// RedBoot's configuration area inside the FIS block: items of every type read
// and set through GetBootVariable / SetBootVariable, the checksum at 0xFFC, the
// error codes, and the bounds of the area and of its items.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quillon_internal.h"
#include "redboot_area.h"

namespace {

using namespace qlntest::redboot;

// Stands for block byte 0 in device_.redBootConfig, so an area address turns into a block offset
// by subtracting it: 0x5F000 - 0x40000 = 0x1F000, and 0x1F000 plus the 0x1000 bytes of the area
// ends exactly at the block's 0x20000.
const DWORD kFisDirectory = 0x40000;
const DWORD kAreaOffset = 0x1F000;  // the last 4 KiB of the block

// Two items carry an enable key, so a value is found correctly only if that key's length is
// skipped as well as the name's. Types 0 and 7 have no value bytes, and the last item has
// non-ASCII text in both name and value, to exercise the UTF-8 conversion both ways.
std::vector<Item> EveryType() {
  return {
      {REDBOOT_TYPE_BOOL, "boot_script", "", Word(1)},
      {REDBOOT_TYPE_INT, "boot_script_timeout", "boot_script", Word(10)},
      {REDBOOT_TYPE_STRING, "console", "", Text("ttyS0", 128)},
      {REDBOOT_TYPE_SCRIPT, "boot_script_data", "boot_script", Text("fis load kernel\nexec", 2048)},
      {REDBOOT_TYPE_IP, "bootp_my_ip", "", {192, 168, 1, 2}},
      {REDBOOT_TYPE_ESA, "enet_esa", "", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0}},
      {0, "type_zero", "", {}},
      {7, "type_seven", "", {}},
      {REDBOOT_TYPE_STRING, "name_\xC3\xA9", "", Text("caf\xC3\xA9", 128)},
  };
}

// Each test gets a fresh 128 KiB block with a valid area at its end. The driver reaches that block
// through globals, so these are saved in SetUp and put back in TearDown; otherwise one test's boot
// loader kind or NAND geometry would leak into the next.
class RedBootConfig : public testing::Test {
 protected:
  void SetUp() override {
    savedKind_ = g_bootLoaderKind;
    savedParams_ = NandController.params;
    NandController.params.blockCount = 1024;
    NandController.params.blockBytes = 0x20000;
    g_bootLoaderKind = BOOT_LOADER_REDBOOT;
    block_.reset(new BYTE[0x20000]);
    // The bytes around the area hold 0xFF, so a stray write of another value shows up when two
    // Block() copies are compared.
    std::memset(block_.get(), 0xFF, 0x20000);
    g_fisBlock = block_.get();
    std::memset(&device_, 0, sizeof(device_));
    device_.size = DEVICE_CONTEXT_SIZE;
    device_.fisDirectory = kFisDirectory;
    device_.redBootConfig = kFisDirectory + kAreaOffset;
    // Must be set before WriteArea and stay in step with device_.redBootConfig: the tests look at
    // the bytes through area_, while the driver works out the same place from device_.
    area_ = g_fisBlock + kAreaOffset;
    WriteArea(area_, EveryType());
  }
  void TearDown() override {
    // Cleared before the fixture is destroyed, since block_ then frees the memory and the global
    // would be left dangling.
    g_fisBlock = nullptr;
    g_bootLoaderKind = savedKind_;
    NandController.params = savedParams_;
  }

  // Copies the whole block rather than the area alone, so a before/after comparison also catches
  // writes outside the 4 KiB.
  std::vector<BYTE> Block() const { return std::vector<BYTE>(g_fisBlock, g_fisBlock + 0x20000); }
  DWORD StoredChecksum() const {
    DWORD v;
    // Copied bytewise, so the read does not depend on the alignment of area_.
    std::memcpy(&v, area_ + REDBOOT_CONFIG_CHECKSUM, 4);
    return v;
  }
  // The item's value field in the area.
  BYTE* Field(const char* key) {
    BYTE* item = FindConfigItem(area_, key);
    // An item is a 4-byte header, the key, the enable key and then the value; header byte 1 is the
    // key's length and byte 3 the enable key's. With lengths that count the NUL,
    // boot_script_timeout enabled by boot_script has its value at 4 + 20 + 12 = 36. A missing item
    // gives null.
    return item ? item + 4 + item[1] + item[3] : nullptr;
  }

  std::unique_ptr<BYTE[]> block_;
  BYTE* area_ = nullptr;
  DeviceContext device_;
  BootLoaderKind savedKind_;
  NandParameters savedParams_;
};

std::u16string U(const char* utf8) {
  // A length of -1 makes the count include the NUL, hence n - 1 units in the string; the second
  // call writes its NUL over the string's own terminator. Empty text gives n = 1 and an empty
  // string.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  std::u16string s(n - 1, u'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8, -1, s.data(), n);
  return s;
}

// ---- reading ----------------------------------------------------------------------------

TEST_F(RedBootConfig, ReadCases) {
  struct Case {
    const char* key;
    DWORD size;
    bool ok;
    LONG error;                   // last error on failure
    std::vector<BYTE> raw;        // expected leading bytes for the raw types
    const char* text;             // expected UTF-8 for the text types
  };
  // Sizes are in bytes, also for text, which comes back as 2-byte units: "ttyS0" needs (5 + 1) * 2
  // = 12, so 12 passes and 10 fails. A raw value that does not fit gives QLN_ERR_OUTBUF_SIZE, a
  // text that does not fit QLN_ERR_CONVERT. The names "console_" and "consol" show that a key has
  // to match in full, not as a prefix.
  const Case cases[] = {
      {"boot_script", 4, true, 0, Word(1), nullptr},
      {"boot_script_timeout", 4, true, 0, Word(10), nullptr},
      {"boot_script_timeout", 3, false, QLN_ERR_OUTBUF_SIZE, {}, nullptr},
      {"bootp_my_ip", 16, true, 0, {192, 168, 1, 2}, nullptr},
      {"bootp_my_ip", 0, false, QLN_ERR_OUTBUF_SIZE, {}, nullptr},
      {"enet_esa", 8, true, 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0}, nullptr},
      {"enet_esa", 7, false, QLN_ERR_OUTBUF_SIZE, {}, nullptr},
      {"console", 64, true, 0, {}, "ttyS0"},
      {"console", 12, true, 0, {}, "ttyS0"},  // exact: 5 units and the NUL
      {"console", 10, false, QLN_ERR_CONVERT, {}, nullptr},
      {"console", 1, false, QLN_ERR_CONVERT, {}, nullptr},
      {"boot_script_data", 256, true, 0, {}, "fis load kernel\nexec"},
      {"name_\xC3\xA9", 64, true, 0, {}, "caf\xC3\xA9"},
      {"missing", 64, false, QLN_ERR_NO_VARIABLE, {}, nullptr},
      {"console_", 64, false, QLN_ERR_NO_VARIABLE, {}, nullptr},
      {"consol", 64, false, QLN_ERR_NO_VARIABLE, {}, nullptr},
  };
  const std::vector<BYTE> before = Block();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << " into " << c.size);
    // Sixteen guard bytes follow the size passed to the call, so an overrun lands in memory the
    // test owns and can be seen.
    std::vector<BYTE> out(c.size + 16, 0xA5);
    SetLastError(0);
    std::u16string key = U(c.key);
    bool ok = GetBootVariable(&device_, key.c_str(), out.data(), c.size);
    ASSERT_EQ(ok, c.ok);
    // Checked before the branch on ok, because a failed read must respect the buffer's end too.
    for (size_t k = c.size; k < out.size(); ++k) ASSERT_EQ(out[k], 0xA5) << "written past at " << k;
    if (!ok) {
      EXPECT_EQ(static_cast<LONG>(GetLastError()), c.error);
      continue;
    }
    if (c.text) {
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data())), U(c.text));
    } else {
      // Only the leading bytes are compared: the address item is read into 16 bytes but supplies
      // 4.
      EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + c.raw.size()), c.raw);
    }
  }
  // Reading, whether it succeeds or fails, leaves the block as it was, checksum included.
  EXPECT_EQ(Block(), before);
}

TEST_F(RedBootConfig, TypesWithoutValueReadNothing) {
  // Such an item counts as found, so the call succeeds; the 0xA5 pattern shows that the caller's
  // buffer stays untouched, and callers therefore cannot take success to mean that a value was
  // delivered.
  for (const char16_t* key : {u"type_zero", u"type_seven"}) {
    BYTE out[8];
    std::memset(out, 0xA5, sizeof(out));
    EXPECT_TRUE(GetBootVariable(&device_, key, out, sizeof(out)));
    for (BYTE b : out) EXPECT_EQ(b, 0xA5);
  }
}

// A stored text with no NUL inside its field ends at the field's end: the
// bytes of the next item are not part of it.
TEST_F(RedBootConfig, TextWithoutNulEndsAtItsField) {
  WriteArea(area_, {{REDBOOT_TYPE_STRING, "s", "", std::vector<BYTE>(128, 'S')},
                    {REDBOOT_TYPE_STRING, "t", "", Text("next", 128)}});
  // Filled with a nonzero unit so that the terminator has to come from the call. The room for 300
  // units is far more than the 128 expected, so the buffer's size is not what stops the text.
  std::vector<char16_t> out(300, u'\x1111');
  ASSERT_TRUE(GetBootVariable(&device_, u"s", out.data(), static_cast<DWORD>(out.size() * 2)));
  EXPECT_EQ(std::u16string(out.data()), std::u16string(128, u'S'));
}

// ---- setting ---------------------------------------------------------------------------

TEST_F(RedBootConfig, SetRawTypes) {
  struct Case {
    const char* key;
    std::vector<BYTE> value;
    DWORD size;
    bool ok;
    std::vector<BYTE> stored;  // the field afterwards
  };
  // A value shorter than its field is refused and the old bytes stay; a longer one is accepted and
  // cut, so six bytes given to an integer store 1, 2, 3, 4. The "stored" column of a refused case
  // therefore repeats the value from EveryType.
  const Case cases[] = {
      {"boot_script", Word(0), 4, true, Word(0)},
      {"boot_script_timeout", Word(0x12345678), 4, true, Word(0x12345678)},
      {"boot_script_timeout", {1, 2, 3, 4, 5, 6}, 6, true, {1, 2, 3, 4}},  // only the first 4
      {"boot_script_timeout", {9, 9, 9}, 3, false, Word(10)},
      {"bootp_my_ip", {10, 0, 0, 7}, 4, true, {10, 0, 0, 7}},
      {"enet_esa", {1, 2, 3, 4, 5, 6, 7, 8}, 8, true, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"enet_esa", {1, 2, 3, 4, 5, 6, 7}, 7, false, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << " size " << c.size);
    // Rebuilt for each case, so that a refused set is compared with the original value and not
    // with what an earlier case stored.
    WriteArea(area_, EveryType());
    const std::vector<BYTE> before = Block();
    std::u16string key = U(c.key);
    SetLastError(0);
    ASSERT_EQ(SetBootVariable(&device_, key.c_str(), c.value.data(), c.size), c.ok);
    BYTE* field = Field(c.key);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(std::vector<BYTE>(field, field + c.stored.size()), c.stored);
    if (!c.ok) {
      EXPECT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_INBUF_SIZE);
      // A refusal has to come before the first write: neither the item nor the checksum may
      // differ.
      EXPECT_EQ(Block(), before);
      continue;
    }
    // The reference sum is taken over the area as it is now, all bytes before the checksum word,
    // so a set that changed the value without renewing the word fails here.
    EXPECT_EQ(StoredChecksum(), ReferencePlainCrc(area_, REDBOOT_CONFIG_CHECKSUM));
    // Eight bytes hold the largest raw value, the ESA type, and are enough for the 4-byte types as
    // well.
    BYTE readBack[8];
    ASSERT_TRUE(GetBootVariable(&device_, key.c_str(), readBack, sizeof(readBack)));
    EXPECT_EQ(std::memcmp(readBack, field, c.stored.size()), 0);
  }
}

TEST_F(RedBootConfig, SetTextTypes) {
  // The limit is counted in UTF-8 bytes with the NUL, not in characters. 63 two-byte characters
  // take 126 + 1 = 127 bytes of the 128-byte field and fit; 64 take 128 + 1 = 129 and do not,
  // although they are only 64 UTF-16 units.
  std::string e63, e64;
  for (int i = 0; i < 63; ++i) e63 += "\xC3\xA9";
  e64 = e63 + "\xC3\xA9";
  struct Case {
    const char* what;
    const char* key;
    std::string value;  // UTF-8
    bool ok;
  };
  const Case cases[] = {
      {"short string", "console", "ttyS1", true},
      {"empty string", "console", "", true},
      {"127 bytes and NUL fill the field", "console", std::string(127, 'c'), true},
      {"128 bytes do not fit", "console", std::string(128, 'c'), false},
      {"126 bytes of 2-byte characters", "console", e63, true},
      {"128 bytes of 2-byte characters", "console", e64, false},
      {"script", "boot_script_data", "fis load\nexec -c \"console=ttyS0\"", true},
      {"2047-byte script", "boot_script_data", std::string(2047, 's'), true},
      {"2048-byte script does not fit", "boot_script_data", std::string(2048, 's'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteArea(area_, EveryType());
    // A tail in the field after the old text, which a shorter text leaves in place.
    BYTE* field = Field(c.key);
    ASSERT_NE(field, nullptr);
    // Byte 0 of an item is its type, which decides the size of the value field.
    const DWORD fieldBytes = ValueBytes(FindConfigItem(area_, c.key)[0]);
    std::memset(field + 100, 'T', 20);
    // The tail was written behind the driver's back, so the checksum is brought up to date before
    // the snapshot. The refused cases then start from a consistent area and must leave it that
    // way.
    DWORD crc = ReferencePlainCrc(area_, REDBOOT_CONFIG_CHECKSUM);
    std::memcpy(area_ + REDBOOT_CONFIG_CHECKSUM, &crc, 4);
    const std::vector<BYTE> before = Block();
    const std::vector<BYTE> fieldBefore(field, field + fieldBytes);

    std::u16string key = U(c.key), value = U(c.value.c_str());
    SetLastError(0);
    ASSERT_EQ(SetBootVariable(&device_, key.c_str(), value.c_str(), 2), c.ok);  // size not used for texts
    if (!c.ok) {
      EXPECT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_CONVERT);
      EXPECT_EQ(Block(), before);  // the item and the checksum as they were
      continue;
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(field)), c.value);
    EXPECT_EQ(field[c.value.size()], 0);
    // Starts one past the new NUL. After "ttyS1" the bytes from 6 on, with the 'T' run at
    // 100..119, must be the old ones: the set writes the text and its terminator but does not
    // clear the rest of the field.
    for (DWORD k = static_cast<DWORD>(c.value.size()) + 1; k < fieldBytes; ++k)
      ASSERT_EQ(field[k], fieldBefore[k]) << "field byte " << k;
    EXPECT_EQ(StoredChecksum(), ReferencePlainCrc(area_, REDBOOT_CONFIG_CHECKSUM));
    // 4096 units leave room for the longest accepted script, 2047 characters and the NUL.
    std::vector<char16_t> out(4096);
    ASSERT_TRUE(GetBootVariable(&device_, key.c_str(), out.data(), static_cast<DWORD>(out.size() * 2)));
    EXPECT_EQ(std::u16string(out.data()), value);
  }
}

TEST_F(RedBootConfig, SetTypesWithoutValueRenewTheChecksum) {
  for (const char* key : {"type_zero", "type_seven"}) {
    SCOPED_TRACE(key);
    WriteArea(area_, EveryType());
    // Without a wrong word here the test could not tell a renewed checksum from one that was left
    // alone.
    std::memset(area_ + REDBOOT_CONFIG_CHECKSUM, 0, 4);  // stale word
    std::vector<BYTE> before = Block();
    std::u16string k = U(key);
    // A null value with size 0 is accepted for these types, as there is no field to fill.
    ASSERT_TRUE(SetBootVariable(&device_, k.c_str(), nullptr, 0));
    EXPECT_EQ(StoredChecksum(), ReferencePlainCrc(area_, REDBOOT_CONFIG_CHECKSUM));
    std::vector<BYTE> after = Block();
    // The new checksum is copied into the old snapshot, which makes the comparison below cover all
    // the other bytes of the block.
    std::memcpy(before.data() + kAreaOffset + REDBOOT_CONFIG_CHECKSUM, area_ + REDBOOT_CONFIG_CHECKSUM, 4);
    EXPECT_EQ(after, before);  // nothing but the checksum changed
  }
}

TEST_F(RedBootConfig, SetMissingKeyChangesNothing) {
  // The block is valid at this point, so an unwanted checksum renewal would write the same word;
  // what the comparison catches is an item added or altered.
  const std::vector<BYTE> before = Block();
  DWORD v = 5;
  SetLastError(0);
  EXPECT_FALSE(SetBootVariable(&device_, u"nothing_here", &v, 4));
  EXPECT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_NO_VARIABLE);
  EXPECT_EQ(Block(), before);
}

// Names whose UTF-8 form needs more than 63 bytes fail before the area is looked at.
TEST_F(RedBootConfig, LongNameFailsBeforeTheArea) {
  // One byte over the limit: 64 characters and the NUL need 65 bytes. The limit belongs to the
  // conversion of the wide name, since FindConfigItem takes the UTF-8 name directly and still
  // finds the item.
  const std::string key64(64, 'k');
  WriteArea(area_, {{REDBOOT_TYPE_INT, key64, "", Word(3)}});
  std::u16string key = U(key64.c_str());
  DWORD out = 0;
  SetLastError(0);
  EXPECT_FALSE(GetBootVariable(&device_, key.c_str(), &out, 4));
  EXPECT_NE(static_cast<LONG>(GetLastError()), QLN_ERR_NO_VARIABLE);  // not reported as a missing item
  EXPECT_NE(FindConfigItem(area_, key64.c_str()), nullptr);            // though the area holds it
}

// ---- bounds --------------------------------------------------------------------------------

TEST_F(RedBootConfig, AreaMustLieInsideTheBlock) {
  struct Case {
    const char* what;
    DWORD redBootConfig;
    bool usable;
  };
  // The area takes 0x1000 bytes from its offset, so 0x1F000 is the last offset that fits and
  // 0x1F001 would end one byte past the block. An address below the directory matters because the
  // 32-bit difference wraps: 0x3F000 - 0x40000 gives 0xFFFFF000, and adding 0x1000 to that gives
  // 0, which a plain end check would let through.
  const Case cases[] = {
      {"last 4 KiB", kFisDirectory + 0x1F000, true},
      {"block start", kFisDirectory, true},
      {"one byte too far", kFisDirectory + 0x1F001, false},
      {"past the block", kFisDirectory + 0x20000, false},
      {"before the directory", kFisDirectory - 0x1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(g_fisBlock, 0, 0x20000);
    device_.redBootConfig = c.redBootConfig;
    BYTE* area = RedBootConfigArea(&device_);
    EXPECT_EQ(area != nullptr, c.usable);
    if (area) {
      EXPECT_GE(area, g_fisBlock);
      EXPECT_LE(area + REDBOOT_CONFIG_BYTES, g_fisBlock + 0x20000);
      // The zeroed block holds no items, so a usable position has nothing further to read or set.
      continue;
    }
    const std::vector<BYTE> before = Block();
    DWORD v = 1;
    EXPECT_FALSE(GetBootVariable(&device_, u"boot_script", &v, 4));
    EXPECT_FALSE(SetBootVariable(&device_, u"boot_script", &v, 4));
    EXPECT_EQ(Block(), before);
  }
  // Done after the loop because Block() reads through this pointer. The address set next is one
  // that passed above, so the missing block alone must make the result null.
  g_fisBlock = nullptr;
  device_.redBootConfig = kFisDirectory;
  EXPECT_EQ(RedBootConfigArea(&device_), nullptr);
}

// Items are looked at only while they lie wholly inside the item space; the
// area is allocated exactly, so a read past it would be caught.
TEST(RedBootItems, NeverReachPastTheItemSpace) {
  std::unique_ptr<BYTE[]> area(new BYTE[REDBOOT_CONFIG_BYTES]);
  struct Case {
    const char* what;
    std::vector<Item> items;
    const char* key;
    bool found;
  };
  // The first script item starts at 8 and takes 4 + 3 + 2048 bytes, up to 2063; a second would end
  // at 4118, past the item space, so it is not found while the first still is. A key counts only
  // if its NUL lies within its stated length: "abc" with length 3 is refused, "ab" with length 8
  // is found.
  const Case cases[] = {
      {"erased area", {}, "x", false},
      {"script after a script runs past", {{REDBOOT_TYPE_SCRIPT, "s1", "", {}}, {REDBOOT_TYPE_SCRIPT, "s2", "", {}}},
       "s2", false},
      {"item before it still found", {{REDBOOT_TYPE_SCRIPT, "s1", "", {}}, {REDBOOT_TYPE_SCRIPT, "s2", "", {}}},
       "s1", true},
      {"key without NUL in its field", {{REDBOOT_TYPE_INT, "abc", "", Word(1), 3}}, "abc", false},
      {"key with NUL early in its field", {{REDBOOT_TYPE_INT, "ab", "", Word(1), 8}}, "ab", true},
      {"empty key length", {{REDBOOT_TYPE_INT, "", "", Word(1), 0}}, "", false},
      {"long enable key", {{REDBOOT_TYPE_INT, "k", std::string(200, 'e'), Word(1)}}, "k", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.items.empty()) {
      std::memset(area.get(), 0xFF, REDBOOT_CONFIG_BYTES);
    } else {
      WriteArea(area.get(), {});
      // Items written at 0x008 without the area writer's bound, so that the
      // second script may overlap the marker words as a corrupt area would.
      std::vector<BYTE> raw(8192, 0);
      // Starts from an empty but valid area, so the marker words are right wherever no item
      // overwrites them.
      std::memcpy(raw.data(), area.get(), REDBOOT_CONFIG_BYTES);
      size_t at = REDBOOT_CONFIG_ITEMS;
      for (const Item& item : c.items) {
        // A case may state its own key length, which can then disagree with the key; a negative
        // one means the natural length, key and NUL.
        BYTE keyBytes = item.keyBytes >= 0 ? BYTE(item.keyBytes) : BYTE(item.key.size() + 1);
        BYTE enableBytes = item.enableKey.empty() ? 0 : BYTE(item.enableKey.size() + 1);
        raw[at] = item.type;
        raw[at + 1] = keyBytes;
        raw[at + 3] = enableBytes;
        // Copies no more than the stated length, so a key of length 3 loses its NUL, while a
        // longer field keeps the zeros of raw behind the key.
        std::memcpy(&raw[at + 4], item.key.c_str(), std::min<size_t>(keyBytes, item.key.size() + 1));
        if (enableBytes) std::memcpy(&raw[at + 4 + keyBytes], item.enableKey.c_str(), enableBytes);
        at += 4 + keyBytes + enableBytes + ValueBytes(item.type);
      }
      // Cuts the scratch copy to the area's size, so an item that ran over is left with its header
      // inside the area and its end outside.
      std::memcpy(area.get(), raw.data(), REDBOOT_CONFIG_BYTES);
    }
    EXPECT_EQ(FindConfigItem(area.get(), c.key) != nullptr, c.found);
    BYTE out[4];
    DWORD in = 7;
    // Reading and setting must agree with the search: an item that is not found may be neither
    // delivered nor written.
    if (!c.found) {
      SetLastError(0);
      EXPECT_FALSE(GetConfigValue(area.get(), c.key, out, sizeof(out)));
      EXPECT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_NO_VARIABLE);
      EXPECT_FALSE(SetConfigValue(area.get(), c.key, &in, sizeof(in)));
    }
  }
}

// An item whose text field is the last thing before the second marker: read
// no further than its field even without a NUL in it.
TEST(RedBootItems, LastTextFieldWithoutNul) {
  std::unique_ptr<BYTE[]> area(new BYTE[REDBOOT_CONFIG_BYTES]);
  WriteArea(area.get(), {});
  // One string item ending exactly at 0xFF8: header 4 + key "z\0" 2 + 128.
  const size_t at = REDBOOT_CONFIG_ITEMS_END - (4 + 2 + 128);
  // Fill the space before it with type-0 items with long keys that lead there.
  size_t p = REDBOOT_CONFIG_ITEMS;
  // Each filler takes 4 + 255 = 259 bytes, as type 0 has no value. From 8 to 3954 there are 3946
  // bytes: 15 fillers use 3885 and leave a gap of 61. Stopping at 259 or less keeps the last key's
  // length within one byte.
  while (at - p > 4 + 255) {
    area[p] = 0; area[p + 1] = 255; area[p + 2] = 0; area[p + 3] = 0;
    // The filler keys have no NUL in their fields, so none can match; the search has to step over
    // them by their lengths alone.
    std::memset(area.get() + p + 4, 'x', 255);
    p += 4 + 255;
  }
  const size_t gap = at - p;  // >= 4: one more type-0 item with a shorter key
  ASSERT_GE(gap, 4u);
  area[p] = 0; area[p + 1] = BYTE(gap - 4); area[p + 2] = 0; area[p + 3] = 0;
  std::memset(area.get() + p + 4, 'x', gap - 4);
  area[at] = REDBOOT_TYPE_STRING; area[at + 1] = 2; area[at + 2] = 0; area[at + 3] = 0;
  area[at + 4] = 'z'; area[at + 5] = 0;
  // Runs right up to the second marker, so a reader looking for a NUL would carry on into the
  // marker words.
  std::memset(area.get() + at + 6, 'Q', 128);
  std::vector<char16_t> out(200);
  ASSERT_TRUE(GetConfigValue(area.get(), "z", out.data(), static_cast<DWORD>(out.size() * 2)));
  EXPECT_EQ(std::u16string(out.data()), std::u16string(128, u'Q'));
}

}  // namespace
