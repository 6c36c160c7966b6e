// Console of a windowless program: formatted UTF-16 text written to standard
// output as UTF-8, one write a call, so lines of several processes sharing the
// console never tear and nothing is lost when a process ends without returning.
// The text is formatted as the debug output's (FormatWide).
// Also the wide character classification and comparison console programs use.
#include <windows.h>
#include <tchar.h>

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <string>

#include "board_state.h"
#include "platform_internal.h"

extern "C" {

int CeConsolePrintfW(LPCWSTR format, ...) {
  if (!format) return -1;
  va_list args;
  va_start(args, format);
  std::u16string text = ceplat::detail::FormatWide(format, args);
  va_end(args);
  std::string bytes = ceplat::detail::Utf16ToUtf8Lossy(text);
  ceplat::power::BoardAwake awake;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(text.size());
}

int CeIsWideSpace(WCHAR c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

int CeWideCompare(LPCWSTR a, LPCWSTR b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<int>(*a) - static_cast<int>(*b);
}

}  // extern "C"

