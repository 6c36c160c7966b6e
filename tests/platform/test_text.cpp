// MultiByteToWideChar / WideCharToMultiByte with CP_UTF8: the platform's
// results for lengths and buffers, and the codec checked against iconv.
#include <gtest/gtest.h>
#include <windows.h>

#include <iconv.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// iconv's verdict on a byte sequence: true and the UTF-16 units when it is valid UTF-8.
struct Reference {
  // Naming LE keeps iconv from writing a byte order mark and gives the units in the order a
  // little-endian char16_t has in memory.
  iconv_t toWide = iconv_open("UTF-16LE", "UTF-8");
  iconv_t toNarrow = iconv_open("UTF-8", "UTF-16LE");
  ~Reference() {
    iconv_close(toWide);
    iconv_close(toNarrow);
  }
  bool Decode(const std::string& in, std::u16string* out) {
    // Returns the descriptor to its initial state, so that a sequence rejected earlier cannot
    // affect this one.
    iconv(toWide, nullptr, nullptr, nullptr, nullptr);
    // UTF-16 takes at most 2 bytes for each byte of UTF-8, so the buffer cannot run out and a -1
    // below is a verdict on the input: invalid, or cut short at the end.
    std::vector<char> buf(in.size() * 4 + 8);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size(), dstLeft = buf.size();
    char* dst = buf.data();
    if (iconv(toWide, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) return false;
    size_t bytes = buf.size() - dstLeft;
    out->assign(reinterpret_cast<const char16_t*>(buf.data()), bytes / 2);
    return true;
  }
  std::string Encode(const std::u16string& in) {
    iconv(toNarrow, nullptr, nullptr, nullptr, nullptr);
    // One unit needs at most 3 bytes of UTF-8, and a pair 4, so 4 for each unit is enough.
    std::vector<char> buf(in.size() * 4 + 8);
    char* src = reinterpret_cast<char*>(const_cast<char16_t*>(in.data()));
    size_t srcLeft = in.size() * 2, dstLeft = buf.size();
    char* dst = buf.data();
    if (iconv(toNarrow, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) return "<iconv failed>";
    return std::string(buf.data(), buf.size() - dstLeft);
  }
};

// Our verdict, through the platform call.
bool Decode(const std::string& in, std::u16string* out) {
  // A byte yields at most one unit and the callers pass at most 4 bytes, so a 0 below cannot come
  // from a lack of room.
  WCHAR buf[16];
  SetLastError(0);
  int n = MultiByteToWideChar(CP_UTF8, 0, in.data(), static_cast<int>(in.size()), buf, 16);
  if (n == 0) {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    return false;
  }
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

std::string Hex(const std::string& s) {
  std::string out;
  char b[4];
  // As plain char, where that is signed, 0xE2 would widen to a negative int and print as FFFFFFE2.
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  return out;
}

// Appends code point cp to a UTF-16 string.
void Append(std::u16string* s, char32_t cp) {
  if (cp >= 0x10000) {
    // U+1F600 minus 0x10000 is 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten,
    // 0x200, give DE00. Code points that are themselves surrogates are not filtered here; the
    // caller skips them.
    s->push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
    s->push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
  } else {
    s->push_back(static_cast<char16_t>(cp));
  }
}

}  // namespace

TEST(Utf8Codec, EveryByteSequenceUpToThreeBytesClassifiedAsIconvDoes) {
  Reference ref;
  ASSERT_NE(ref.toWide, reinterpret_cast<iconv_t>(-1));
  // The third byte of a 3-byte sequence only matters as continuation or not:
  // its representatives cover both edges of the continuation range.
  const int thirds[] = {0x00, 0x41, 0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC0, 0xF5, 0xFF};
  long checked = 0;
  std::string seq;
  std::u16string mine, theirs;
  // Shorter lengths run the unused inner loops once with 0. That makes 256 * (1 + 256 + 256 * 10)
  // = 721152 sequences, which the count at the end checks loosely.
  for (int a = 0; a < 256; ++a) {
    for (int len = 1; len <= 3; ++len) {
      for (int b = 0; b < (len >= 2 ? 256 : 1); ++b) {
        for (int t : len == 3 ? std::vector<int>(std::begin(thirds), std::end(thirds)) : std::vector<int>{0}) {
          seq.assign(1, static_cast<char>(a));
          if (len >= 2) seq.push_back(static_cast<char>(b));
          if (len == 3) seq.push_back(static_cast<char>(t));
          mine.clear();
          theirs.clear();
          bool okMine = Decode(seq, &mine), okTheirs = ref.Decode(seq, &theirs);
          // Stops at the first difference, since one wrong rule could otherwise fail for thousands
          // of sequences.
          ASSERT_EQ(okMine, okTheirs) << Hex(seq);
          if (okMine) {
            ASSERT_EQ(mine, theirs) << Hex(seq);
          }
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 600000);
}

TEST(Utf8Codec, FourByteSequencesClassifiedAsIconvDoes) {
  Reference ref;
  const int tails[] = {0x7F, 0x80, 0xBF, 0xC0};
  std::string seq(4, '\0');
  std::u16string mine, theirs;
  // All second bytes are tried because their valid range depends on the lead: F0 needs 90 or more,
  // F4 at most 8F. The last two bytes just have to be continuations, so values on both sides of 80
  // and BF are enough. That is 16 * 256 * 16 = 65536 sequences.
  for (int a = 0xF0; a <= 0xFF; ++a)
    for (int b = 0; b < 256; ++b)
      for (int c : tails)
        for (int d : tails) {
          seq[0] = static_cast<char>(a);
          seq[1] = static_cast<char>(b);
          seq[2] = static_cast<char>(c);
          seq[3] = static_cast<char>(d);
          mine.clear();
          theirs.clear();
          bool okMine = Decode(seq, &mine), okTheirs = ref.Decode(seq, &theirs);
          ASSERT_EQ(okMine, okTheirs) << Hex(seq);
          if (okMine) {
            ASSERT_EQ(mine, theirs) << Hex(seq);
          }
        }
}

TEST(Utf8Codec, EveryCodePointRoundTrips) {
  Reference ref;
  std::u16string all;
  // Surrogates are left out because UTF-8 has no valid encoding for them. The rest are 63487 code
  // points of one unit and 1048576 of two, 2160639 units in all.
  for (char32_t cp = 1; cp <= 0x10FFFF; ++cp)
    if (cp < 0xD800 || cp > 0xDFFF) Append(&all, cp);
  // A null buffer of size 0 asks for the length. The input length is explicit, so no terminator is
  // counted and the result must equal the bytes written below.
  int bytes = WideCharToMultiByte(CP_UTF8, 0, all.data(), static_cast<int>(all.size()), nullptr, 0, nullptr, nullptr);
  ASSERT_GT(bytes, 0);
  std::string narrow(static_cast<size_t>(bytes), '\0');
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, all.data(), static_cast<int>(all.size()), narrow.data(), bytes, nullptr,
                                nullptr),
            bytes);
  // Compared inside ASSERT_TRUE, so that a failure does not print two strings of over 4 million
  // bytes.
  ASSERT_TRUE(narrow == ref.Encode(all)) << "UTF-8 of the code points differs from iconv's";
  int units = MultiByteToWideChar(CP_UTF8, 0, narrow.data(), bytes, nullptr, 0);
  ASSERT_EQ(units, static_cast<int>(all.size()));
  std::u16string back(static_cast<size_t>(units), u'\0');
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, narrow.data(), bytes, back.data(), units), units);
  EXPECT_TRUE(back == all);
}

TEST(Utf8Codec, BadInputFails) {
  struct Case {
    const char* what;
    std::string bytes;
  } narrowCases[] = {
      {"stray continuation", "a\x80z"},
      {"overlong slash", "\xC0\xAF"},
      {"overlong NUL", "\xC0\x80"},
      {"overlong 3-byte", "\xE0\x80\xAF"},
      {"overlong 4-byte", "\xF0\x80\x80\xAF"},
      {"encoded high surrogate", "\xED\xA0\x80"},
      {"encoded low surrogate", "\xED\xBF\xBF"},
      {"encoded surrogate pair", "\xED\xA0\xBD\xED\xB8\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"F5 lead", "\xF5\x80\x80\x80"},
      {"FF byte", "ab\xFF"},
      {"truncated at end", "ok\xE2\x82"},
      {"truncated before ASCII", "\xE2\x82z"},
  };
  for (const auto& c : narrowCases) {
    WCHAR out[32];
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.bytes.data(), static_cast<int>(c.bytes.size()), out, 32), 0) << c.what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION)) << c.what;
    // Cleared again, or the error left by the first call would satisfy the check after the second.
    SetLastError(0);
    // Measuring has to reject the same input; a length for text that cannot be converted would
    // mislead a caller that allocates first.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.bytes.data(), static_cast<int>(c.bytes.size()), nullptr, 0), 0)
        << c.what << " (measuring)";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION)) << c.what;
  }
  const std::u16string wideCases[] = {
      std::u16string{u'a', char16_t(0xD800)},                    // high surrogate at the end
      std::u16string{char16_t(0xD83D), u'x'},                    // high surrogate before a non-surrogate
      std::u16string{char16_t(0xDE00), char16_t(0xD83D)},        // pair in the wrong order
      std::u16string{u'a', char16_t(0xDC00), u'b'},              // lone low surrogate
  };
  for (const auto& w : wideCases) {
    char out[32];
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out, 32, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  }
}

TEST(Utf8Conversion, LengthsAndBuffers) {
  const char* text = "Boot \xE2\x82\xAC\xF0\x9F\x98\x80";  // 5 ASCII, one BMP, one pair: 8 units
  // Length -1 counts and converts the terminator.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0), 9);
  WCHAR exact[9];
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, exact, 9), 9);
  // The string is built up to the first zero unit, so this comparison needs the terminator that -1
  // asked for.
  EXPECT_EQ(std::u16string(exact), std::u16string(u"Boot \u20AC\U0001F600"));
  EXPECT_EQ(exact[8], 0);
  // One short: nothing, and the reason.
  WCHAR shortBuf[8];
  SetLastError(0);
  // The 8 units of the text would fit; the terminator does not.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, shortBuf, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // An explicit length counts no terminator.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, 5, exact, 9), 5);
  // An empty string succeeds with 1, its terminator, so 0 stays free to mean failure.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "", -1, exact, 1), 1);
  EXPECT_EQ(exact[0], 0);

  const char16_t* wide = u"Boot \u20AC\U0001F600";  // 5 + 3 + 4 bytes, + terminator
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr), 13);
  char narrow[13];
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, narrow, 13, nullptr, nullptr), 13);
  EXPECT_STREQ(narrow, text);
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, narrow, 12, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // A surrogate pair is not split to fit: 5 ASCII + euro = 8 bytes fit, the emoji needs 4 more.
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, 8, narrow, 11, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The first 6 units are the 5 ASCII characters and the euro, 5 + 3 bytes: an exact fit without a
  // terminator.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, 6, narrow, 8, nullptr, nullptr), 8);
}

TEST(Utf8Conversion, BadArguments) {
  // Room for "ab" and its terminator, so that the size is not the reason a row fails.
  WCHAR w[4];
  char n[4];
  struct Case {
    const char* what;
    // The call is held back until the loop has cleared the last error; run while the table is
    // built, its error would be lost.
    std::function<int()> call;
    DWORD error;
  } cases[] = {
      {"null output, nonzero size", [&] { return MultiByteToWideChar(CP_UTF8, 0, "ab", -1, nullptr, 4); },
       ERROR_INVALID_PARAMETER},
      {"null input", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, w, 4); }, ERROR_INVALID_PARAMETER},
      {"zero-length input", [&] { return MultiByteToWideChar(CP_UTF8, 0, "ab", 0, w, 4); }, ERROR_INVALID_PARAMETER},
      {"negative size", [&] { return MultiByteToWideChar(CP_UTF8, 0, "ab", -1, w, -2); }, ERROR_INVALID_PARAMETER},
      {"unknown flag", [&] { return MultiByteToWideChar(CP_UTF8, 0x1, "ab", -1, w, 4); }, ERROR_INVALID_FLAGS},
      {"other code page", [&] { return MultiByteToWideChar(1252, 0, "ab", -1, w, 4); }, ERROR_INVALID_PARAMETER},
      {"wide: null output, nonzero size",
       [&] { return WideCharToMultiByte(CP_UTF8, 0, u"ab", -1, nullptr, 4, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"wide: default char with UTF-8", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"ab", -1, n, 4, "?", nullptr); },
       ERROR_INVALID_PARAMETER},
      {"wide: null input", [&] { return WideCharToMultiByte(CP_UTF8, 0, nullptr, -1, n, 4, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(c.call(), 0) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
}
