#include "signals.h"

#include <csignal>

#include "device.h"

namespace qlnctl {

namespace {

volatile std::sig_atomic_t g_signal = 0;
volatile std::sig_atomic_t g_inRequest = 0;       // driver requests under way
volatile std::sig_atomic_t g_duringRequest = 0;   // the first signal came during one

void Note(int signal) {
  if (g_signal != 0) return;
  g_duringRequest = g_inRequest != 0;
  g_signal = signal;
}

}  // namespace

void NoteSignals() {
  struct sigaction action {};
  action.sa_handler = Note;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls go on: the board's files and locks are not to be
  // left half-done either.
  action.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

int NotedSignal() { return g_signal; }

DriverRequest::DriverRequest() { g_inRequest = g_inRequest + 1; }
DriverRequest::~DriverRequest() { g_inRequest = g_inRequest - 1; }
bool SignalCameDuringRequest() { return g_duringRequest != 0; }

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

void CheckInterrupt(const std::string& state) {
  const int s = g_signal;
  if (s == 0) return;
  throw Failure(128 + s, "stopped by " + SignalName(s) + ": " + state);
}

}  // namespace qlnctl
