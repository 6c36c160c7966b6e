#include "signals.h"

#include <unistd.h>

#include <csignal>
#include <cstring>

#include "device.h"

namespace qlnctl {

namespace {

volatile std::sig_atomic_t g_signal = 0;
volatile std::sig_atomic_t g_inRequest = 0;       // driver requests under way
volatile std::sig_atomic_t g_duringRequest = 0;   // the first signal came during one
volatile std::sig_atomic_t g_announce = 1;        // say at once that a request is waited for

// Said at once when the signal comes inside a driver request, which may take
// long (a controller that never raises done makes each of its operations wait
// out the driver's bound): the user sees that the signal was taken.
const char* AnnounceText(int signal) {
  switch (signal) {
    case SIGINT:
      return "qlnctl: SIGINT noted: the driver request under way cannot be stopped without leaving the flash "
             "half-written; qlnctl stops as soon as it returns\n";
    case SIGTERM:
      return "qlnctl: SIGTERM noted: the driver request under way cannot be stopped without leaving the flash "
             "half-written; qlnctl stops as soon as it returns\n";
    default:
      return "qlnctl: SIGHUP noted: the driver request under way cannot be stopped without leaving the flash "
             "half-written; qlnctl stops as soon as it returns\n";
  }
}

void Note(int signal) {
  if (g_signal != 0) return;
  g_duringRequest = g_inRequest != 0;
  g_signal = signal;
  if (g_duringRequest && g_announce) {
    const char* text = AnnounceText(signal);
    const ssize_t written = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)written;  // nothing to do about a standard error that does not take it
  }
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

void AnnounceSignals(bool on) { g_announce = on ? 1 : 0; }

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
