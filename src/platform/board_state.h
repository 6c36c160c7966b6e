// The board-wide state files that the power manager (power.cpp) and the
// notification service (notify.cpp) keep in the board directory, and how the
// processes of one board share them. Internal to the platform stand-in; tools
// and tests use power_host.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "power_host.h"

namespace ceplat {

// ---- shared by both services (board_state.cpp) -----------------------------------
namespace boardstate {
// Holds the board's power.lock (flock) for its lifetime: every change of
// power.txt, notify.txt and started.log is made under it.
class StateLock {
 public:
  explicit StateLock(const std::string& boardDir);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
 private:
  int fd_ = -1;
};
// Replaces path by text through a new file and a rename: readers see the old
// or the new contents, never half of one.
bool WriteFileReplacing(const std::string& path, const std::string& text);
}  // namespace boardstate

// ---- the power manager (power.cpp) -------------------------------------------------
namespace power {
// Makes the calling process one of the board's running processes (once per
// board). The first process of a board nobody else is running on finds it
// freshly powered up: the suspend count starts again from 0, the state is "on"
// and requests left by earlier runs are gone (the fault setting stays), as the
// board's virtual clock starts again from its start time.
void JoinBoard(const std::string& boardDir);
// The board's power record, for a caller that holds the StateLock.
PowerRecord ReadPowerRecordLocked(const std::string& boardDir);
}  // namespace power

// ---- the notification service (notify.cpp) --------------------------------------
namespace notify {
// The earliest pending request's time; false when none is pending.
bool EarliestRequest(const std::string& boardDir, uint64_t* fileTime);
// Delivers every request due at or before now: each is removed from the board
// and its program started with the command line "AppRunAtTime". Returns how
// many were delivered.
int DeliverDueRequests(const std::string& boardDir, uint64_t now);
// The same while the board is on: nothing is delivered while a process has the
// board suspended, since that process delivers at its wake-up. On the real
// clock a watcher thread of each process that registered a request calls this
// every 200 ms, so a request comes at its time even when nobody suspends.
int DeliverDueRequestsWhileOn(const std::string& boardDir);
// Forgets every pending request (the board lost its memory: off or reset).
void ForgetRequests(const std::string& boardDir);
// The same, for a caller that holds the StateLock.
void ForgetRequestsLocked(const std::string& boardDir);
}  // namespace notify

}  // namespace ceplat
