// Kernel debug output: NKDbgPrintfW formats a UTF-16 format string and writes
// the result to standard error as UTF-8, one line a call; tests may keep the
// lines in memory as well. With SIMBOARD_DEBUG_LOG naming a file, each call's
// text is also appended there byte for byte as formatted (UTF-8, its own line
// ends, "\r\n" included), one write a call, so the lines of every process of a
// board that shares the setting are kept whole and in the order they were made.
#include <windows.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "board_state.h"
#include "host.h"
#include "platform_internal.h"

namespace {

std::mutex g_debugMutex;
bool g_capturing = false;
bool g_captureEcho = false;
std::vector<std::string> g_captured;

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// The file of SIMBOARD_DEBUG_LOG, opened once; -1 when unset or not writable.
int DebugLogFd() {
  static int fd = [] {
    const char* path = std::getenv("SIMBOARD_DEBUG_LOG");
    if (!path || !*path) return -1;
    int opened = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (opened < 0) std::fprintf(stderr, "simboard: cannot open the debug log SIMBOARD_DEBUG_LOG=%s; it is not kept\n", path);
    return opened;
  }();
  return fd;
}

void Emit(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_debugMutex);
  if (int fd = DebugLogFd(); fd >= 0) WriteAll(fd, line);
  bool echo = !g_capturing || g_captureEcho;
  if (g_capturing) g_captured.push_back(line);
  if (!echo) return;
  // One line a call: the formatted line ending (usually \r\n) becomes one \n.
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  text.push_back('\n');
  WriteAll(STDERR_FILENO, text);
}

}  // namespace

extern "C" void NKDbgPrintfW(LPCWSTR lpszFmt, ...) {
  va_list args;
  va_start(args, lpszFmt);
  std::u16string text = ceplat::detail::FormatWide(lpszFmt, args);
  va_end(args);
  ceplat::power::BoardAwake awake;
  Emit(ceplat::detail::Utf16ToUtf8Lossy(text));
}

namespace ceplat {

void StartDebugCapture(bool echoToStderr) {
  std::lock_guard<std::mutex> lock(g_debugMutex);
  g_capturing = true;
  g_captureEcho = echoToStderr;
  g_captured.clear();
}

std::vector<std::string> StopDebugCapture() {
  std::lock_guard<std::mutex> lock(g_debugMutex);
  g_capturing = false;
  std::vector<std::string> lines;
  lines.swap(g_captured);
  return lines;
}

std::vector<std::string> DebugCaptureLines() {
  std::lock_guard<std::mutex> lock(g_debugMutex);
  return g_captured;
}

void ClearDebugCapture() {
  std::lock_guard<std::mutex> lock(g_debugMutex);
  g_captured.clear();
}

}  // namespace ceplat
