// NKDbgPrintfW: the formatter, one line a call, the in-memory capture; the
// console (_tprintf), which formats alike and writes the text as formatted.
#include <gtest/gtest.h>
#include <windows.h>
#include <tchar.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "host.h"

namespace {

template <typename... Args>
std::string Formatted(const char16_t* fmt, Args... args) {
  ceplat::StartDebugCapture(false);
  NKDbgPrintfW(fmt, args...);
  auto lines = ceplat::StopDebugCapture();
  return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " lines>";
}

// What one _tprintf wrote to standard output, and its result.
struct ConsoleCall {
  std::string text;
  int result = 0;
};

template <typename... Args>
ConsoleCall Console(const char16_t* fmt, Args... args) {
  char path[] = "/tmp/qln-con-XXXXXX";
  int fd = mkstemp(path);
  unlink(path);
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  ConsoleCall call;
  call.result = _tprintf(fmt, args...);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  char buf[512] = {};
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  close(fd);
  call.text.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return call;
}

// Both channels with the same format and values: {console text, debug text}.
template <typename... Args>
std::pair<std::string, std::string> Both(const char16_t* fmt, Args... args) {
  return {Console(fmt, args...).text, Formatted(fmt, args...)};
}

std::pair<std::string, std::string> Same(const std::string& text) { return {text, text}; }

}  // namespace

TEST(DebugFormat, Integers) {
  struct Case {
    const char16_t* fmt;
    int32_t value;
    const char* expected;
  } cases[] = {
      {u"%d", 0, "0"},
      {u"%d", -1, "-1"},
      {u"%i", 2147483647, "2147483647"},
      {u"%d", INT32_MIN, "-2147483648"},
      {u"%u", -1, "4294967295"},
      {u"%lu", -2, "4294967294"},
      {u"%ld", -14, "-14"},
      {u"%x", 0xBEEF, "beef"},
      {u"%X", 0xBEEF, "BEEF"},
      {u"%lx", -1, "ffffffff"},
      {u"%08x", 0x1F, "0000001f"},
      {u"%08X", -1, "FFFFFFFF"},
      {u"%5d", 42, "   42"},
      {u"%-5d|", 42, "42   |"},
      {u"%05d", -42, "-0042"},
      {u"%-05d|", 7, "7    |"},   // '-' wins over '0'
      {u"%2d", 12345, "12345"},   // a width never truncates
      {u"%#x", 255, "0xff"},
      {u"%#010x", 255, "0x000000ff"},
      {u"%+d", 5, "+5"},
      {u"%.3d", 7, "007"},
      {u"%hd", 0x12345, "9029"},  // h: 16-bit value
  };
  for (const auto& c : cases) EXPECT_EQ(Formatted(c.fmt, c.value), c.expected) << "case " << (&c - cases);
}

TEST(DebugFormat, TextAndCharacters) {
  EXPECT_EQ(Formatted(u"[%s]: %hs", u"QLN_Open", "ready"), "[QLN_Open]: ready");
  EXPECT_EQ(Formatted(u"%s", u"caf\u00e9 \u20ac \U0001F600"), "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
  EXPECT_EQ(Formatted(u"%hs", "na\xc3\xafve"), "na\xc3\xafve");  // 8-bit text taken as UTF-8
  EXPECT_EQ(Formatted(u"%8s|%-6hs|", u"abc", "de"), "     abc|de    |");
  EXPECT_EQ(Formatted(u"%.2s", u"abcdef"), "ab");
  EXPECT_EQ(Formatted(u"%c%c", u'O', 0x00E9), "O\xc3\xa9");
  EXPECT_EQ(Formatted(u"100%% done"), "100% done");
  EXPECT_EQ(Formatted(u"%s|%hs", static_cast<const char16_t*>(nullptr), static_cast<const char*>(nullptr)),
            "(null)|(null)");
  // A lone surrogate cannot be written as UTF-8: it shows as U+FFFD.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(Formatted(u"%s", lone), "a\xef\xbf\xbd" "b");
}

TEST(DebugFormat, MixedArgumentsStayAligned) {
  // 32-bit arguments of different kinds in one call: each conversion takes its own.
  EXPECT_EQ(Formatted(u"%s line %d: %08x %hs %u%%\r\n", u"nand.cpp", 812, 0xDEAD, "fail", 99u),
            "nand.cpp line 812: 0000dead fail 99%\r\n");
  EXPECT_EQ(Formatted(u"%I64u/%llx", uint64_t(1) << 40, uint64_t(0xABCDEF0123ull)), "1099511627776/abcdef0123");
}

TEST(DebugOutput, OneLineEachCallOnStderrAndInCapture) {
  // Route standard error to a file for the duration.
  char path[] = "/tmp/qln-dbg-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::fflush(stderr);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  ceplat::StartDebugCapture(true);
  NKDbgPrintfW(u"first %d\r\n", 1);
  NKDbgPrintfW(u"second");
  auto sofar = ceplat::DebugCaptureLines();
  ceplat::ClearDebugCapture();
  NKDbgPrintfW(u"third\r\n");
  auto lines = ceplat::StopDebugCapture();
  NKDbgPrintfW(u"after\r\n");  // not captured, still printed
  dup2(saved, STDERR_FILENO);
  close(saved);

  ASSERT_EQ(sofar.size(), 2u);
  EXPECT_EQ(sofar[0], "first 1\r\n");  // the capture keeps the line ending as formatted
  EXPECT_EQ(sofar[1], "second");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "third\r\n");

  char buf[256] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  close(fd);
  unlink(path);
  ASSERT_GT(n, 0);
  EXPECT_STREQ(buf, "first 1\nsecond\nthird\nafter\n");
}

TEST(DebugOutput, QuietCaptureKeepsStderrClean) {
  char path[] = "/tmp/qln-dbg-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  ceplat::StartDebugCapture(false);
  NKDbgPrintfW(u"hidden\r\n");
  auto lines = ceplat::StopDebugCapture();
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_EQ(lines, std::vector<std::string>{"hidden\r\n"});
  EXPECT_EQ(lseek(fd, 0, SEEK_END), 0);
  close(fd);
  unlink(path);
}

TEST(ConsoleFormat, BothChannelsFormatAlike) {
  // The lines Dawnbell writes on both channels, and the conversions around them.
  EXPECT_EQ(Both(u"doing suspend number %lu\r\n", 1u), Same("doing suspend number 1\r\n"));
  EXPECT_EQ(Both(u"doing suspend number %lu\r\n", 4294967295u), Same("doing suspend number 4294967295\r\n"));
  EXPECT_EQ(Both(u"%d|%5d|%-5d|%05d", -7, 42, 42, -42), Same("-7|   42|42   |-0042"));
  EXPECT_EQ(Both(u"%u %x %X %08x", -1, 0xBEEF, 0xBEEF, 0x1F), Same("4294967295 beef BEEF 0000001f"));
  EXPECT_EQ(Both(u"%hd %hu", 0x12345, 0x1FFFF), Same("9029 65535"));
  EXPECT_EQ(Both(u"[%s] %hs %c", u"caf\u00e9", "na\xc3\xafve", 0x20AC),
            Same("[caf\xc3\xa9] na\xc3\xafve \xe2\x82\xac"));
  EXPECT_EQ(Both(u"%s|%hs", static_cast<const char16_t*>(nullptr), static_cast<const char*>(nullptr)),
            Same("(null)|(null)"));
  EXPECT_EQ(Both(u"100%% %q done %"), Same("100% %q done %"));
  // Conversions beyond the programs' own: flags, precision, 64-bit lengths.
  EXPECT_EQ(Both(u"%+d %#x %.3d %.2s %*d", 5, 255, 7, u"abcdef", 4, 9), Same("+5 0xff 007 ab    9"));
  EXPECT_EQ(Both(u"%I64u/%llx %d", uint64_t(1) << 40, uint64_t(0xABCDEF0123ull), 3),
            Same("1099511627776/abcdef0123 3"));
  EXPECT_EQ(Both(u"%S and %hc", "narrow", 'z'), Same("narrow and z"));
}

TEST(ConsoleOutput, WrittenAsFormattedWithTheCountOfUnits) {
  // The console keeps the line ending as formatted (the debug output makes it one \n).
  ConsoleCall banner = Console(u"\r\n\r\n----------- Dawnbell StressTest -----------\r\n");
  EXPECT_EQ(banner.text, "\r\n\r\n----------- Dawnbell StressTest -----------\r\n");
  EXPECT_EQ(banner.result, 49);
  // The result counts UTF-16 units, not the UTF-8 bytes written.
  ConsoleCall wide = Console(u"%s", u"\u20ac\U0001F600");
  EXPECT_EQ(wide.text, "\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(wide.result, 3);
  ConsoleCall none = Console(static_cast<const char16_t*>(nullptr));
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.result, -1);
}
