// SIGINT, SIGTERM and SIGHUP while qlnctl works on the board. A signal never
// ends the process in the middle of a driver call: a configuration write-back
// (erase, then program the block again) or a write step torn there would leave
// the flash erased or half-programmed. The handlers only note the signal; the
// commands look at the note between their steps, stop there, and say what
// state they leave (CheckInterrupt), and the process exits 128 + the signal
// (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP).
#pragma once

#include <string>

namespace qlnctl {

// Installs the handlers (once, before the board is touched).
void NoteSignals();
// Whether a signal that comes inside a driver request is acknowledged on
// standard error at once (on until -q turns it off).
void AnnounceSignals(bool on);
// The first signal noted so far; 0 for none.
int NotedSignal();
// "SIGINT", "SIGTERM", "SIGHUP".
std::string SignalName(int signal);

// Marks a request to the driver (a control call, a write, the driver's start
// and open) for as long as it lasts: a signal that comes then waits for the
// request, which cannot be stopped, and that is what the note says.
class DriverRequest {
 public:
  DriverRequest();
  ~DriverRequest();
  DriverRequest(const DriverRequest&) = delete;
  DriverRequest& operator=(const DriverRequest&) = delete;
};
// True when the first signal noted came while a driver request was under way.
bool SignalCameDuringRequest();

// Between two steps: when a signal was noted, throws Failure with exit code
// 128 + signal and the message "stopped by SIGINT: " + state, where state says
// what the flash holds now ("nothing was changed", "the partition holds ...").
void CheckInterrupt(const std::string& state);

}  // namespace qlnctl
