// U-Boot's environment block in memory: splitting entries, reading and
// replacing variables on small fixtures (a few entries, a marked tail), with the
// moves, the end mark, the CRC word and the refusals checked byte for byte.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quillon_internal.h"

namespace {

const BYTE kTail = 0xEE;  // the bytes after the end mark, so that moves show

// Sets the module-wide U-Boot state the way an open leaves it: the block with
// the given raw entry bytes, the end mark and a marked tail; the CRC word; the
// walk's count and end.
class EnvFixture : public testing::Test {
 protected:
  void SetUp() override {
    savedKind_ = g_bootLoaderKind;
    g_bootLoaderKind = BOOT_LOADER_UBOOT;
    g_envPartitionFound = TRUE;
    block_.reset(new BYTE[ENV_BLOCK_BYTES]);
    g_envBlock = block_.get();
  }
  void TearDown() override {
    g_envBlock = nullptr;
    g_envEnd = nullptr;
    g_envVariableCount = 0;
    g_bootLoaderKind = savedKind_;
  }

  // entries: each "name=value" (raw bytes); terminated: whether the list ends
  // with an empty entry (else the data is filled with 'A' to the block's end).
  void Load(const std::vector<std::string>& entries, bool terminated = true) {
    std::memset(g_envBlock, kTail, ENV_BLOCK_BYTES);
    size_t at = 4;
    for (const std::string& e : entries) {
      std::memcpy(g_envBlock + at, e.data(), e.size());
      at += e.size();
      g_envBlock[at++] = 0;
    }
    if (terminated) g_envBlock[at] = 0;
    else std::memset(g_envBlock + at, 'A', ENV_BLOCK_BYTES - at);
    DWORD crc = Crc32(0, g_envBlock + 4, ENV_DATA_BYTES);
    std::memcpy(g_envBlock, &crc, 4);
    g_envStoredCrc = crc;
    Walk();
  }

  // The count of the open: entries until the first result of 0 or below.
  void Walk() {
    g_envVariableCount = 0;
    g_envEnd = g_envBlock + 4;
    char name[ENV_NAME_MAX + 1], value[ENV_VALUE_MAX + 1];
    for (;;) {
      int n = ParseEnvEntry(g_envEnd, g_envBlock + ENV_BLOCK_BYTES, name, value);
      if (n <= 0) break;
      ++g_envVariableCount;
      g_envEnd += n;
    }
  }

  DWORD EndOffset() const { return static_cast<DWORD>(g_envEnd - g_envBlock); }

  // The entries from the block's fifth byte up to the first empty one.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    const char* p = reinterpret_cast<const char*>(g_envBlock + 4);
    const char* end = reinterpret_cast<const char*>(g_envBlock + ENV_BLOCK_BYTES);
    while (p < end && *p != 0) {
      size_t n = strnlen(p, end - p);
      out.emplace_back(p, n);
      p += n + 1;
    }
    return out;
  }

  // The given entries, then fillers, so that the list's end mark sits at offset target.
  static std::vector<std::string> FilledTo(size_t target, std::vector<std::string> entries) {
    size_t used = 4;
    for (const std::string& e : entries) used += e.size() + 1;
    while (target - used > 260) {
      entries.push_back("f=" + std::string(250, 'f'));
      used += 253;
    }
    entries.push_back("g=" + std::string(target - used - 3, 'g'));
    return entries;
  }

  std::vector<BYTE> Snapshot() const { return std::vector<BYTE>(g_envBlock, g_envBlock + ENV_BLOCK_BYTES); }

  std::unique_ptr<BYTE[]> block_;
  BootLoaderKind savedKind_;
};

std::u16string Utf16(const char* utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  std::u16string out(n > 0 ? n - 1 : 0, u'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out.data(), n);
  return out;
}

// ---- ParseEnvEntry ---------------------------------------------------------------------

TEST(ParseEnvEntry, Cases) {
  struct Case {
    const char* what;
    std::string bytes;  // the entry's bytes; the buffer ends right after them
    int result;         // < 0: any negative
    std::string name, value;
  };
  const Case cases[] = {
      {"plain", std::string("delay=3\0", 8), 8, "delay", "3"},
      {"empty value", std::string("rate=\0", 6), 6, "rate", ""},
      {"empty name", std::string("=x\0", 3), 3, "", "x"},
      {"end mark", std::string("\0", 1), 0, "", ""},
      {"value holds '='", std::string("a=b=c\0", 6), 6, "a", "b=c"},
      {"NUL inside the name", std::string("a\0b=c\0", 6), 6, std::string("a\0b", 3), "c"},
      {"128-byte name", std::string(128, 'n') + "=v" + std::string(1, '\0'), 131, std::string(128, 'n'), "v"},
      {"129-byte name", std::string(129, 'n') + "=v" + std::string(1, '\0'), -1, "", ""},
      {"no '=' at all", std::string(200, 'n'), -1, "", ""},
      {"256-byte value", "v=" + std::string(256, 'x') + std::string(1, '\0'), 259, "v", std::string(256, 'x')},
      {"257-byte value", "v=" + std::string(257, 'x') + std::string(1, '\0'), -1, "", ""},
      {"data ends in the value", "v=abc", -1, "", ""},
      {"data ends in the name", "abc", -1, "", ""},
      {"data ends right after '='", "v=", -1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<BYTE[]> buffer(new BYTE[c.bytes.size()]);  // exact size: no reading past it
    std::memcpy(buffer.get(), c.bytes.data(), c.bytes.size());
    char name[ENV_NAME_MAX + 1], value[ENV_VALUE_MAX + 1];
    int result = ParseEnvEntry(buffer.get(), buffer.get() + c.bytes.size(), name, value);
    if (c.result < 0) {
      EXPECT_LT(result, 0);
      continue;
    }
    ASSERT_EQ(result, c.result);
    if (result == 0) continue;
    EXPECT_EQ(std::string(name, c.name.size() + 1), c.name + std::string(1, '\0'));
    EXPECT_EQ(std::string(value), c.value);
  }
  char name[ENV_NAME_MAX + 1], value[ENV_VALUE_MAX + 1];
  BYTE one = 'x';
  EXPECT_EQ(ParseEnvEntry(&one, &one, name, value), 0);  // at the end of the data
}

// ---- GetBootVariable ----------------------------------------------------------------------

TEST_F(EnvFixture, ReadCases) {
  const std::string longValue(300, 'L');
  const std::string name63(63, 'n'), name64(64, 'n');
  std::string e100, e99;  // 100 and 99 times U+00E9, two UTF-8 bytes and one UTF-16 unit each
  for (int i = 0; i < 100; ++i) e100 += "\xC3\xA9";
  e99 = e100.substr(0, 198);
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    const char* name;     // UTF-8
    DWORD size;           // destination bytes
    bool ok;
    const char* expected; // UTF-8 of the text read
  };
  const std::vector<std::string> two = {"delay=3", "rate=115200"};
  const Case cases[] = {
      {"64-byte destination", two, "rate", 64, true, "115200"},
      {"6-byte destination cuts to 2 characters", two, "rate", 6, true, "11"},
      {"7-byte destination still 2", two, "rate", 7, true, "11"},
      {"exact fit", two, "rate", 14, true, "115200"},
      {"one unit short", two, "rate", 13, true, "11520"},
      {"2-byte destination: only the NUL", two, "rate", 2, true, ""},
      {"1-byte destination fails", two, "rate", 1, false, nullptr},
      {"0-byte destination fails", two, "rate", 0, false, nullptr},
      {"first entry", two, "delay", 64, true, "3"},
      {"missing name", two, "baud", 64, false, nullptr},
      {"prefix of a name", two, "rat", 64, false, nullptr},
      {"case matters", two, "Rate", 64, false, nullptr},
      {"duplicate names: the first", {"a=first", "a=second"}, "a", 64, true, "first"},
      {"non-ASCII name", {"gr\xC3\xB6\xC3\x9F" "e=12", "x=1"}, "gr\xC3\xB6\xC3\x9F" "e", 64, true, "12"},
      {"non-ASCII value", {"n=\xE2\x82\xAC" "5"}, "n", 64, true, "\xE2\x82\xAC" "5"},
      // The output is measured in UTF-16 units, one of them the NUL; a value is cut
      // at a character boundary, by what its UTF-16 form needs.
      {"3-byte character in one unit", {"n=ab\xE2\x82\xAC"}, "n", 8, true, "ab\xE2\x82\xAC"},
      {"cut before a 3-byte character", {"n=ab\xE2\x82\xAC"}, "n", 6, true, "ab"},
      {"2-byte characters, one unit each", {"n=\xC3\xA9\xC3\xA9"}, "n", 6, true, "\xC3\xA9\xC3\xA9"},
      {"cut keeps a whole 2-byte character", {"n=\xC3\xA9\xC3\xA9"}, "n", 4, true, "\xC3\xA9"},
      {"100 two-byte characters into 202 bytes", {"n=" + e100}, "n", 202, true, e100.c_str()},
      {"100 two-byte characters into 200 bytes", {"n=" + e100}, "n", 200, true, e99.c_str()},
      {"4-byte character fits as two units", {"n=\xF0\x9F\x98\x80"}, "n", 6, true, "\xF0\x9F\x98\x80"},
      {"4-byte character needs both units", {"n=a\xF0\x9F\x98\x80"}, "n", 6, true, "a"},
      {"undecodable value fails", {"n=\xFF\xFE"}, "n", 64, false, nullptr},
      {"63-byte name", {name63 + "=v"}, name63.c_str(), 64, true, "v"},
      {"64-byte name is not found", {name64 + "=v"}, name64.c_str(), 64, false, nullptr},
      {"entry before a 300-byte value", {"a=1", "big=" + longValue, "c=3"}, "a", 64, true, "1"},
      {"the 300-byte value", {"a=1", "big=" + longValue, "c=3"}, "big", 1024, false, nullptr},
      {"entry after it", {"a=1", "big=" + longValue, "c=3"}, "c", 64, false, nullptr},
      {"empty list", {}, "a", 64, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Load(c.entries);
    const std::vector<BYTE> before = Snapshot();
    std::vector<BYTE> destination(c.size + 32, 0xA5);
    std::u16string name = Utf16(c.name);
    bool ok = GetBootVariable(nullptr, name.c_str(), destination.data(), c.size);
    ASSERT_EQ(ok, c.ok);
    for (size_t k = c.size; k < destination.size(); ++k) ASSERT_EQ(destination[k], 0xA5) << "written past at " << k;
    if (c.size < 2) {
      for (BYTE b : destination) ASSERT_EQ(b, 0xA5);
    }
    if (ok) {
      std::u16string expected = Utf16(c.expected);
      std::u16string got(reinterpret_cast<const char16_t*>(destination.data()),
                         std::char_traits<char16_t>::length(reinterpret_cast<const char16_t*>(destination.data())));
      EXPECT_EQ(got, expected);
    }
    EXPECT_EQ(Snapshot(), before);  // reading never changes the block
  }
}

TEST_F(EnvFixture, ReadOtherKindOrNoPartition) {
  Load({"a=1"});
  DWORD out[8];
  g_bootLoaderKind = 3;
  EXPECT_FALSE(GetBootVariable(nullptr, u"a", out, sizeof(out)));
  g_bootLoaderKind = BOOT_LOADER_UBOOT;
  g_envPartitionFound = FALSE;
  EXPECT_FALSE(GetBootVariable(nullptr, u"a", out, sizeof(out)));
  g_envPartitionFound = TRUE;
  EXPECT_FALSE(GetBootVariable(nullptr, nullptr, out, sizeof(out)));
  EXPECT_FALSE(GetBootVariable(nullptr, u"a", nullptr, sizeof(out)));
  EXPECT_TRUE(GetBootVariable(nullptr, u"a", out, sizeof(out)));
}

// ---- SetBootVariable ---------------------------------------------------------------------------

struct SetCase {
  const char* what;
  std::vector<std::string> entries;
  const char* name;
  std::string value;  // UTF-8 of the new text
  bool ok;
  std::vector<std::string> after;  // entries up to the real end mark
  int endMove;                     // g_envEnd's change
};

void ExpectCrcWordMatches() {
  DWORD word;
  std::memcpy(&word, g_envBlock, 4);
  EXPECT_EQ(word, g_envStoredCrc);
  EXPECT_EQ(word, Crc32(0, g_envBlock + 4, ENV_DATA_BYTES));
  EXPECT_EQ(word, static_cast<DWORD>(crc32(0, g_envBlock + 4, ENV_DATA_BYTES)));
}

TEST_F(EnvFixture, ChangeCases) {
  const std::string big(300, 'B');
  const std::string v255(255, 'v'), v256(256, 'v');
  const std::string name64(64, 'n');
  std::string u127, u128;  // 2-byte characters: 254 and 256 bytes
  for (int i = 0; i < 127; ++i) u127 += "\xC3\xBC";
  u128 = u127 + "\xC3\xBC";
  const std::vector<std::string> two = {"delay=3", "rate=115200"};
  const SetCase cases[] = {
      {"longer value moves the rest up", two, "delay", "10", true, {"delay=10", "rate=115200"}, 1},
      {"shorter value moves the rest down", two, "rate", "9600", true, {"delay=3", "rate=9600"}, -2},
      {"empty value keeps the name", two, "rate", "", true, {"delay=3", "rate="}, -6},
      {"same length", two, "delay", "7", true, {"delay=7", "rate=115200"}, 0},
      {"missing name", two, "baud", "1", false, two, 0},
      {"duplicate: the first changes", {"a=1", "a=2"}, "a", "333", true, {"a=333", "a=2"}, 2},
      {"non-ASCII name and value", {"gr\xC3\xB6\xC3\x9F" "e=1"}, "gr\xC3\xB6\xC3\x9F" "e", "\xE2\x82\xAC", true,
       {"gr\xC3\xB6\xC3\x9F" "e=\xE2\x82\xAC"}, 2},
      {"64-byte name not found", {name64 + "=1"}, name64.c_str(), "2", false, {name64 + "=1"}, 0},
      {"255-byte value fits", {"a=1", "b=2"}, "a", v255, true, {"a=" + v255, "b=2"}, 254},
      {"256-byte value refused", {"a=1", "b=2"}, "a", v256, false, {"a=1", "b=2"}, 0},
      {"254 bytes of 2-byte characters fit", {"a=1"}, "a", u127, true, {"a=" + u127}, 253},
      {"256 bytes of 2-byte characters refused", {"a=1"}, "a", u128, false, {"a=1"}, 0},
      {"behind a malformed entry: moved up with it", {"a=1", "big=" + big, "c=3"}, "a", "12345", true,
       {"a=12345", "big=" + big, "c=3"}, 4},
      {"behind a malformed entry: moved down with it", {"a=12345", "big=" + big, "c=3"}, "a", "", true,
       {"a=", "big=" + big, "c=3"}, -5},
      {"the malformed entry itself", {"a=1", "big=" + big}, "big", "x", false, {"a=1", "big=" + big}, 0},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.what);
    Load(c.entries);
    const DWORD count = g_envVariableCount;
    const DWORD end = EndOffset();
    const DWORD crc = g_envStoredCrc;
    const std::vector<BYTE> before = Snapshot();
    std::u16string name = Utf16(c.name), value = Utf16(c.value.c_str());
    bool ok = SetBootVariable(nullptr, name.c_str(), value.c_str(), static_cast<DWORD>(value.size() * 2 + 2));
    ASSERT_EQ(ok, c.ok);
    EXPECT_EQ(Entries(), c.after);
    EXPECT_EQ(g_envVariableCount, count);
    EXPECT_EQ(static_cast<int>(EndOffset()) - static_cast<int>(end), c.endMove);
    if (!ok) {
      EXPECT_EQ(Snapshot(), before);
      EXPECT_EQ(g_envStoredCrc, crc);
      continue;
    }
    ExpectCrcWordMatches();
    // The end mark sits where g_envEnd says when the walk reached it.
    if (c.entries.size() == count) {
      EXPECT_EQ(*g_envEnd, 0);
    }
    // Past the real end mark: former bytes, unchanged where nothing moved there.
    size_t realEnd = 4;
    for (const std::string& e : c.after) realEnd += e.size() + 1;
    size_t oldEnd = 4;
    for (const std::string& e : c.entries) oldEnd += e.size() + 1;
    for (size_t k = std::max(realEnd, oldEnd) + 1; k < ENV_BLOCK_BYTES; ++k) ASSERT_EQ(g_envBlock[k], kTail) << k;
  }
}

// Shrinking leaves the d bytes above the new end mark as they were (the old
// tail of the list), as the block would read in U-Boot's own tools.
TEST_F(EnvFixture, ShrinkLeavesTheBytesAboveTheNewEnd) {
  Load({"delay=3", "rate=115200"});
  const DWORD end = EndOffset();
  const std::vector<BYTE> before = Snapshot();
  ASSERT_TRUE(SetBootVariable(nullptr, u"rate", u"9600", 10));
  EXPECT_EQ(EndOffset(), end - 2);
  EXPECT_EQ(g_envBlock[end - 3], 0);  // the value's NUL, moved down
  EXPECT_EQ(g_envBlock[end - 2], 0);  // the end mark, moved down
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_envBlock + 4 + 8)), "rate=9600");
  for (DWORD k = end - 1; k <= end + 1; ++k) EXPECT_EQ(g_envBlock[k], before[k]) << "byte " << k;
}

// The end mark may reach the block's last byte and no further.
TEST_F(EnvFixture, ChangeThatWouldPassTheBlockEnd) {
  struct Case {
    const char* what;
    DWORD growth;
    bool ok;
  };
  const Case cases[] = {{"end mark onto the last byte", 1, true}, {"one byte past", 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Entries "a=1" then fillers so that the end mark sits at ENV_BLOCK_BYTES - 2.
    const size_t target = ENV_BLOCK_BYTES - 2;
    Load(FilledTo(target, {"a=1"}));
    ASSERT_EQ(EndOffset(), target);
    const std::vector<BYTE> before = Snapshot();
    const DWORD crc = g_envStoredCrc;
    std::u16string value = Utf16(std::string(1 + c.growth, '9').c_str());
    ASSERT_EQ(SetBootVariable(nullptr, u"a", value.c_str(), 0), c.ok);
    if (c.ok) {
      EXPECT_EQ(EndOffset(), ENV_BLOCK_BYTES - 1);
      EXPECT_EQ(g_envBlock[ENV_BLOCK_BYTES - 1], 0);
      ExpectCrcWordMatches();
    } else {
      EXPECT_EQ(EndOffset(), target);
      EXPECT_EQ(g_envStoredCrc, crc);
      EXPECT_EQ(Snapshot(), before);
    }
  }
}

// The walk stopped at a malformed entry and no end mark follows anywhere in the
// data: the list's true extent is unknown, so nothing is moved.
TEST_F(EnvFixture, NoEndMarkBehindAMalformedEntry) {
  Load({"a=1"}, false);
  ASSERT_EQ(g_envVariableCount, 1u);
  const std::vector<BYTE> before = Snapshot();
  const DWORD end = EndOffset();
  const DWORD crc = g_envStoredCrc;
  EXPECT_FALSE(SetBootVariable(nullptr, u"a", u"22", 0));
  EXPECT_FALSE(SetBootVariable(nullptr, u"a", u"", 0));
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(EndOffset(), end);
  EXPECT_EQ(g_envStoredCrc, crc);
}

TEST_F(EnvFixture, ChangeRefusedWithoutValueOrKind) {
  Load({"a=1"});
  const std::vector<BYTE> before = Snapshot();
  EXPECT_FALSE(SetBootVariable(nullptr, u"a", nullptr, 0));
  EXPECT_FALSE(SetBootVariable(nullptr, nullptr, u"2", 4));
  g_bootLoaderKind = 0;
  EXPECT_FALSE(SetBootVariable(nullptr, u"a", u"2", 4));
  EXPECT_EQ(Snapshot(), before);
}

// A change then a read of the same variable, many times over: the walk's count
// still bounds the search and every entry stays readable.
TEST_F(EnvFixture, RepeatedChangesKeepTheListReadable) {
  Load({"bootdelay=3", "baudrate=115200", "bootcmd=run boot"});
  const char* values[] = {"1", "", "a much longer boot command than before", "x", "run boot"};
  for (const char* v : values) {
    std::u16string value = Utf16(v);
    ASSERT_TRUE(SetBootVariable(nullptr, u"baudrate", value.c_str(), 0));
    char16_t out[64];
    for (const char16_t* name : {u"bootdelay", u"baudrate", u"bootcmd"}) ASSERT_TRUE(GetBootVariable(nullptr, name, out, sizeof(out)));
    ASSERT_TRUE(GetBootVariable(nullptr, u"baudrate", out, sizeof(out)));
    EXPECT_EQ(std::u16string(out), value);
    ExpectCrcWordMatches();
  }
  EXPECT_EQ(Entries(), (std::vector<std::string>{"bootdelay=3", "baudrate=run boot", "bootcmd=run boot"}));
}

}  // namespace

// ---- creating and deleting variables ---------------------------------------------------

// Create adds "name=value" where the driver's list ends; delete removes the
// first entry of the name and moves the rest down. Every refusal leaves the
// block, the end and the CRC word byte for byte as they were, with its code.
TEST_F(EnvFixture, CreateAndDeleteCases) {
  const std::string big(300, 'B');
  const std::string v255(255, 'v'), v256(256, 'v'), name63(63, 'n'), name64(64, 'n');
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    bool create;              // else delete
    std::string name, value;  // UTF-8
    LONG error;               // 0: succeeds
    std::vector<std::string> after;
  };
  const std::vector<std::string> two = {"delay=3", "rate=115200"};
  const Case cases[] = {
      {"create after the last", two, true, "ip", "10.0.0.2", 0, {"delay=3", "rate=115200", "ip=10.0.0.2"}},
      {"create with an empty value", two, true, "x", "", 0, {"delay=3", "rate=115200", "x="}},
      {"create in an empty list", {}, true, "a", "1", 0, {"a=1"}},
      {"create non-ASCII", two, true, "gr\xC3\xB6\xC3\x9F" "e", "\xE2\x82\xAC", 0,
       {"delay=3", "rate=115200", "gr\xC3\xB6\xC3\x9F" "e=\xE2\x82\xAC"}},
      {"create a 63-byte name", two, true, name63, "v", 0, {"delay=3", "rate=115200", name63 + "=v"}},
      {"create a 255-byte value", two, true, "a", v255, 0, {"delay=3", "rate=115200", "a=" + v255}},
      {"create before a malformed entry", {"a=1", "big=" + big, "c=3"}, true, "n", "2", 0,
       {"a=1", "n=2", "big=" + big, "c=3"}},
      {"create an existing name", two, true, "rate", "1", QLN_ERR_EXISTS, two},
      {"create an empty name", two, true, "", "1", QLN_ERR_VARIABLE, two},
      {"create a name with '='", two, true, "a=b", "1", QLN_ERR_VARIABLE, two},
      {"create a 64-byte name", two, true, name64, "1", QLN_ERR_VARIABLE, two},
      {"create a 256-byte value", two, true, "a", v256, QLN_ERR_VARIABLE, two},
      {"delete the first", two, false, "delay", "", 0, {"rate=115200"}},
      {"delete the last", two, false, "rate", "", 0, {"delay=3"}},
      {"delete the only one", {"a=1"}, false, "a", "", 0, {}},
      {"delete the first of two of a name", {"a=1", "b=2", "a=3"}, false, "a", "", 0, {"b=2", "a=3"}},
      {"delete before a malformed entry", {"a=1", "big=" + big, "c=3"}, false, "a", "", 0, {"big=" + big, "c=3"}},
      {"delete a missing name", two, false, "baud", "", QLN_ERR_NO_VARIABLE, two},
      {"delete the malformed entry", {"a=1", "big=" + big}, false, "big", "", QLN_ERR_NO_VARIABLE,
       {"a=1", "big=" + big}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Load(c.entries);
    const DWORD count = g_envVariableCount;
    const DWORD end = EndOffset();
    const DWORD crc = g_envStoredCrc;
    const std::vector<BYTE> before = Snapshot();
    std::u16string name = Utf16(c.name.c_str()), value = Utf16(c.value.c_str());
    SetLastError(0);
    bool ok = c.create ? CreateBootVariable(nullptr, name.c_str(), value.c_str())
                       : DeleteBootVariable(nullptr, name.c_str());
    ASSERT_EQ(ok, c.error == 0);
    EXPECT_EQ(Entries(), c.after);
    if (!ok) {
      EXPECT_EQ(static_cast<LONG>(GetLastError()), c.error);
      EXPECT_EQ(Snapshot(), before);
      EXPECT_EQ(EndOffset(), end);
      EXPECT_EQ(g_envStoredCrc, crc);
      EXPECT_EQ(g_envVariableCount, count);
      continue;
    }
    ExpectCrcWordMatches();
    // Bytes of the entry added or removed, with its NUL.
    DWORD entryBytes = static_cast<DWORD>(c.name.size() + c.value.size() + 2);
    if (!c.create) {
      for (const std::string& e : c.entries) {
        if (e.rfind(c.name + "=", 0) == 0) {
          entryBytes = static_cast<DWORD>(e.size() + 1);
          break;
        }
      }
    }
    const DWORD deleted = c.create ? 0 : entryBytes;
    EXPECT_EQ(g_envVariableCount, c.create ? count + 1 : count - 1);
    EXPECT_EQ(static_cast<int>(EndOffset()) - static_cast<int>(end),
              c.create ? static_cast<int>(entryBytes) : -static_cast<int>(entryBytes));
    // The new or moved variable is found where the walk says.
    char16_t out[300];
    for (const std::string& e : c.after) {
      if (e.size() > 2 + 256) break;  // the malformed entry and those behind it stay unreadable
      std::string n = e.substr(0, e.find('='));
      EXPECT_TRUE(GetBootVariable(nullptr, Utf16(n.c_str()).c_str(), out, sizeof(out))) << n;
    }
    // Past the real end mark: the former tail after a create; zeros where a
    // deleted entry's bytes were given up.
    size_t realEnd = 4;
    for (const std::string& e : c.after) realEnd += e.size() + 1;
    EXPECT_EQ(g_envBlock[realEnd], 0) << "end mark";
    for (size_t k = realEnd + 1; k < realEnd + 1 + deleted; ++k) ASSERT_EQ(g_envBlock[k], 0) << "freed byte " << k;
    for (size_t k = realEnd + 1 + deleted; k < ENV_BLOCK_BYTES; ++k) ASSERT_EQ(g_envBlock[k], kTail) << k;
  }
}

// The entry fits when its end mark lands on the block's last byte, and no further.
TEST_F(EnvFixture, CreateThatWouldPassTheBlockEnd) {
  struct Case {
    const char* what;
    size_t valueBytes;  // "b=" + value + NUL, after an end mark at ENV_BLOCK_BYTES - 6
    LONG error;
  };
  const Case cases[] = {{"end mark onto the last byte", 2, 0}, {"one byte past", 3, QLN_ERR_NO_ROOM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t target = ENV_BLOCK_BYTES - 6;
    Load(FilledTo(target, {}));
    ASSERT_EQ(EndOffset(), target);
    const std::vector<BYTE> before = Snapshot();
    const DWORD crc = g_envStoredCrc;
    std::u16string value = Utf16(std::string(c.valueBytes, '9').c_str());
    SetLastError(0);
    ASSERT_EQ(CreateBootVariable(nullptr, u"b", value.c_str()), c.error == 0);
    if (c.error == 0) {
      EXPECT_EQ(EndOffset(), ENV_BLOCK_BYTES - 1);
      EXPECT_EQ(g_envBlock[ENV_BLOCK_BYTES - 1], 0);
      ExpectCrcWordMatches();
    } else {
      EXPECT_EQ(static_cast<LONG>(GetLastError()), c.error);
      EXPECT_EQ(EndOffset(), target);
      EXPECT_EQ(g_envStoredCrc, crc);
      EXPECT_EQ(Snapshot(), before);
    }
  }
}

// Without an end mark anywhere behind the list, and on RedBoot, nothing changes.
TEST_F(EnvFixture, CreateAndDeleteRefusedWithoutAnEndOrOnRedBoot) {
  Load({"a=1"}, false);
  std::vector<BYTE> before = Snapshot();
  EXPECT_FALSE(CreateBootVariable(nullptr, u"b", u"2"));
  EXPECT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_VARIABLE);
  EXPECT_FALSE(DeleteBootVariable(nullptr, u"a"));
  EXPECT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_VARIABLE);
  EXPECT_EQ(Snapshot(), before);
  Load({"a=1"});
  before = Snapshot();
  g_bootLoaderKind = BOOT_LOADER_REDBOOT;
  EXPECT_FALSE(CreateBootVariable(nullptr, u"b", u"2"));
  EXPECT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_NOT_SUPPORTED);
  EXPECT_FALSE(DeleteBootVariable(nullptr, u"a"));
  EXPECT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_NOT_SUPPORTED);
  EXPECT_EQ(Snapshot(), before);
}
