// Kernel debug output: NKDbgPrintfW formats a UTF-16 format string and writes
// the result to standard error as UTF-8, one line a call; tests may keep the
// lines in memory as well.
#include <windows.h>
#include <unistd.h>

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "host.h"
#include "platform_internal.h"

namespace {

std::mutex g_debugMutex;
bool g_capturing = false;
bool g_captureEcho = false;
std::vector<std::string> g_captured;

void Emit(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_debugMutex);
  bool echo = !g_capturing || g_captureEcho;
  if (g_capturing) g_captured.push_back(line);
  if (!echo) return;
  // One line a call: the formatted line ending (usually \r\n) becomes one \n.
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  text.push_back('\n');
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" void NKDbgPrintfW(LPCWSTR lpszFmt, ...) {
  va_list args;
  va_start(args, lpszFmt);
  std::u16string text = ceplat::detail::FormatWide(lpszFmt, args);
  va_end(args);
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
