// The record of calls (SIMBOARD_TRACE): one line per call, appended with a
// single write to a file opened for appending, so lines of a program that ends
// abruptly (a board reset) are complete and in order.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "trace.h"
#include "platform_internal.h"

namespace ceplat {

namespace {
const char* TracePath() {
  static const char* path = [] {
    const char* env = std::getenv("SIMBOARD_TRACE");
    return env && *env ? env : static_cast<const char*>(nullptr);
  }();
  return path;
}
}  // namespace

bool TraceEnabled() { return TracePath() != nullptr; }

void TraceLine(const std::string& line) {
  const char* path = TracePath();
  if (!path) return;
  static int fd = -2;  // -2: not opened yet, -1: the file cannot be opened
  if (fd == -2) {
    fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) std::fprintf(stderr, "simboard: cannot open the call record SIMBOARD_TRACE=%s; recording is off\n", path);
  }
  if (fd < 0) return;
  std::string out = line;
  out += '\n';
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string TraceText(const char16_t* text) {
  if (!text) return "null";
  std::string utf8 = detail::Utf16ToUtf8Lossy(std::u16string(text, detail::WideLength(text)));
  std::string out = "\"";
  for (char c : utf8) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') { out += "\\n"; continue; }
    if (c == '\r') { out += "\\r"; continue; }
    out += c;
  }
  out += '"';
  return out;
}

std::string TraceHex(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", value);
  return buf;
}

std::string TraceHandle(const void* handle) {
  if (!handle) return "null";
  return TraceHex(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)));
}

}  // namespace ceplat
