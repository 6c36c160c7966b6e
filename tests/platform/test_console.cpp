// Console output (_tprintf): formatted as the debug output is, written to
// standard output as UTF-8 exactly as formatted, one write a call.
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

template <typename... Args>
std::string Debug(const char16_t* fmt, Args... args) {
  ceplat::StartDebugCapture(false);
  NKDbgPrintfW(fmt, args...);
  auto lines = ceplat::StopDebugCapture();
  return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " lines>";
}

// Both channels with the same format and values: {console text, debug text}.
template <typename... Args>
std::pair<std::string, std::string> Both(const char16_t* fmt, Args... args) {
  return {Console(fmt, args...).text, Debug(fmt, args...)};
}

std::pair<std::string, std::string> Same(const std::string& text) { return {text, text}; }

}  // namespace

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
