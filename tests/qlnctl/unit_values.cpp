// qlnctl's value forms, checked directly: what each --type accepts and how the
// bytes the driver gives are shown.
#include <gtest/gtest.h>

#include "json.h"
#include "qlnctl_harness.h"
#include "values.h"

using namespace qlnctl;

namespace {

// Each case is encoded against the same present bytes. An accepted text must give exactly the
// listed bytes. For a refused one only the false result and a message count, so its bytes stay
// empty in the table.
TEST(QlnctlValues, EncodeAcceptsEachTypesFormsAndRefusesTheRest) {
  struct Case {
    VarType type;
    const char* text;
    bool ok;
    std::vector<uint8_t> bytes;
  };
  // Int bytes are little-endian: 115200 is 0x0001C200, stored 00 C2 01 00. The accepted range
  // joins signed and unsigned 32 bits, from -2147483648 up to 0xFFFFFFFF, and the cases one past
  // either end must be refused. Text is UTF-16LE with a two-byte terminator, so even the empty
  // text gives two zero bytes.
  const Case cases[] = {
      {VarType::Bool, "true", true, {1, 0, 0, 0}},
      {VarType::Bool, "OFF", true, {0, 0, 0, 0}},
      {VarType::Bool, "2", false, {}},
      {VarType::Int, "115200", true, {0x00, 0xC2, 0x01, 0x00}},
      {VarType::Int, "0xFFFFFFFF", true, {0xFF, 0xFF, 0xFF, 0xFF}},
      {VarType::Int, "-2147483648", true, {0x00, 0x00, 0x00, 0x80}},
      {VarType::Int, "-2147483649", false, {}},
      {VarType::Int, "4294967296", false, {}},
      {VarType::Int, "0x", false, {}},
      {VarType::Int, "", false, {}},
      {VarType::Int, " 1", false, {}},
      {VarType::Ip, "192.168.1.100", true, {192, 168, 1, 100}},
      {VarType::Ip, "0.0.0.0", true, {0, 0, 0, 0}},
      {VarType::Ip, "256.1.1.1", false, {}},
      {VarType::Ip, "1.2.3", false, {}},
      {VarType::Ip, "1.2.3.4.5", false, {}},
      {VarType::Ip, "1..3.4", false, {}},
      {VarType::Ip, "1.2.3.4 ", false, {}},
      {VarType::Esa, "00:04:9F:01:23:45", true, {0x00, 0x04, 0x9F, 0x01, 0x23, 0x45, 0xAA, 0xBB}},
      {VarType::Esa, "00-04-9f-01-23-45-06-07", true, {0x00, 0x04, 0x9F, 0x01, 0x23, 0x45, 0x06, 0x07}},
      {VarType::Esa, "00:04:9f:01:23", false, {}},
      {VarType::Esa, "0:4:9f:1:23:45", false, {}},
      {VarType::Esa, "00:04:9g:01:23:45", false, {}},
      {VarType::Text, "ab", true, {'a', 0, 'b', 0, 0, 0}},
      {VarType::Text, "", true, {0, 0}},
      {VarType::Text, "\xe2\x82\xac", true, {0xAC, 0x20, 0, 0}},  // U+20AC
      {VarType::Text, "\xff", false, {}},                         // not UTF-8
  };
  // The item's present bytes, whose last two an Ethernet address in 6 groups keeps.
  const std::vector<uint8_t> current = {1, 2, 3, 4, 5, 6, 0xAA, 0xBB};
  for (const Case& c : cases) {
    // Fresh for each case, so a message left by an earlier refusal cannot satisfy the check below.
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_EQ(EncodeValue(c.type, c.text, current, out, error), c.ok) << TypeName(c.type) << " " << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << TypeName(c.type) << " " << c.text;
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
}

// The round trip compares the shown text, not the raw bytes, because several raw values can share
// one form: Bool 0,1,0,0 shows as "true", which encodes to 1,0,0,0.
TEST(QlnctlValues, FormatShowsTheNaturalFormAndRoundTrips) {
  struct Case { VarType type; std::vector<uint8_t> raw; const char* shown; };
  const Case cases[] = {
      {VarType::Bool, {0, 0, 0, 0}, "false"},
      {VarType::Bool, {0, 1, 0, 0}, "true"},
      {VarType::Int, {0xFF, 0xFF, 0xFF, 0xFF}, "-1"},
      {VarType::Int, {0x00, 0xC2, 0x01, 0x00}, "115200"},
      {VarType::Ip, {10, 0, 0, 42}, "10.0.0.42"},
      {VarType::Esa, {0x00, 0x04, 0x9F, 0x01, 0x23, 0x45, 0, 0}, "00:04:9f:01:23:45"},
      {VarType::Esa, {0x00, 0x04, 0x9F, 0x01, 0x23, 0x45, 6, 7}, "00:04:9f:01:23:45:06:07"},
      {VarType::Text, {'f', 0, 'e', 0, 'c', 0, 0, 0}, "fec"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatValue(c.type, c.raw), c.shown);
    std::vector<uint8_t> back;
    std::string error;
    // The raw value also serves as the present bytes, so the six-group address gets its two
    // trailing zeros back and is shown in six groups again.
    ASSERT_TRUE(EncodeValue(c.type, c.shown, c.raw, back, error)) << c.shown << ": " << error;
    EXPECT_EQ(FormatValue(c.type, back), c.shown);
  }
}

TEST(QlnctlValues, MeasureWrittenStopsWhereTheFillsDiffer) {
  std::vector<uint8_t> a(16, 0xA5), b(16, 0x5A);
  EXPECT_EQ(MeasureWritten(a, b), 0u);
  // Both buffers get A5 A6 A7 A8, so the first written byte equals a's own fill. It still counts,
  // since b holds it too; at index 4 the fills A5 and 5A differ, which gives 4.
  for (size_t i = 0; i < 4; ++i) a[i] = b[i] = static_cast<uint8_t>(0xA5 + i);  // a written 0xA5 matches fill A
  EXPECT_EQ(MeasureWritten(a, b), 4u);
}

TEST(QlnctlValues, NumbersForDescriptorFields) {
  struct Case { const char* text; bool ok; uint32_t value; };
  // Suffixes are binary multiples and the product must fit 32 bits: 4095m is 0xFFF00000, while
  // 4096m is 2^32 and is refused.
  const Case cases[] = {{"0", true, 0},          {"4096", true, 4096},      {"0x70800000", true, 0x70800000},
                        {"512k", true, 0x80000}, {"4M", true, 0x400000},    {"4095m", true, 0xFFF00000},
                        {"4096m", false, 0},     {"0x100000000", false, 0}, {"-1", false, 0},
                        {"12q", false, 0},       {"", false, 0},            {"k", false, 0}};
  for (const Case& c : cases) {
    // A start value that no case expects, so a parse that reports success without storing its
    // result fails.
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(ParseU32(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// A result line's time: a rate only from a time the line can show.
TEST(QlnctlValues, TimeAndRateOfATransfer) {
  struct Case {
    double seconds;
    uint64_t bytes;
    const char* text;
  };
  // The rate comes from the unrounded time: 5120 bytes in 0.005 s is 1000.0 KiB/s, where the shown
  // 0.01 s would give 500.0.
  const Case cases[] = {
      {0, 3000, "< 0.01 s"},
      {0.0000041, 3000, "< 0.01 s"},  // once "0.00 s (714.6 KiB/s)"
      {0.0049, 2000000, "< 0.01 s"},
      {0.005, 5120, "0.01 s (1000.0 KiB/s)"},  // shown as 0.01 s: from here on the rate is near what it says
      {0.5, 1024 * 512, "0.50 s (1024.0 KiB/s)"},
      {62.5, 2000000, "62.50 s (31.2 KiB/s)"},
  };
  for (const Case& c : cases) EXPECT_EQ(TimeAndRate(c.seconds, c.bytes), c.text) << c.seconds;
}

TEST(QlnctlJson, StringsStayValidJsonWhateverTheBytes) {
  // The text with a NUL needs its explicit length of 6, or the string would end at the NUL.
  const std::string texts[] = {"plain", "quote \" and \\ back", "tab\tnew\nline\x01\x7f", "caf\xc3\xa9",
                               std::string("nul\0in", 6), "bad \xff\xfe utf-8", "\xed\xa0\x80 surrogate"};
  for (const std::string& t : texts) {
    // The number added after the text shows that the string was closed properly whatever it held.
    std::string json = JsonObject().add("v", t).add("n", int64_t(-14)).str();
    qlntest::Json parsed = qlntest::ParseJson(json);
    EXPECT_EQ(parsed["n"].integer(), -14);
    // The bytes FF and ED mark the texts here that are not valid UTF-8. A new valid text
    // containing ED would take the wrong branch.
    if (t.find('\xff') == std::string::npos && t.find('\xed') == std::string::npos) {
      EXPECT_EQ(parsed["v"].text, t);
    } else {
      EXPECT_NE(parsed["v"].text.find("\xef\xbf\xbd"), std::string::npos) << json;  // U+FFFD in place
    }
  }
}

}  // namespace
