// The board-wide state files that the power manager (power.cpp) and the
// notification service (notify.cpp) keep in the board directory, and how the
// processes of one board share them. Internal to the platform stand-in; tools
// and tests use power_host.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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
// Keeps the board on while the calling process lives, as one of its running
// processes, without powering it up: the resident service, which must find the
// requests it was started for.
void HoldBoardOn(const std::string& boardDir);
// The board's power record, for a caller that holds the StateLock.
PowerRecord ReadPowerRecordLocked(const std::string& boardDir);
// True when the board is on: its state says so, or the process that had it
// suspended went away without waking it. For a caller that holds the StateLock.
bool BoardIsOnLocked(const std::string& boardDir);
// Marks the calling process as one that never waits for the board's wake-up
// (the resident service plays the board's own hardware, which runs in suspend).
void ExemptFromSuspend();

// Marks the calling thread as one that never waits for the board's wake-up:
// the device manager's power thread, which runs the drivers' PowerDown and
// PowerUp while the board is held suspended.
void ExemptThisThreadFromSuspend();

struct AwakeHold;
// Held while a process of the board does something another process could
// see (writes output, reads the clock, sleeps a slice, registers a request,
// takes a message, calls a driver): while another process has the board
// suspended, it waits for the wake-up first, and a suspend waits until the held
// ones are done. The suspending process, the resident service and the device
// manager's power thread pass at once; the holds of all threads of a process
// (nested ones too) count as one.
class BoardAwake {
 public:
  BoardAwake();
  ~BoardAwake();
  BoardAwake(const BoardAwake&) = delete;
  BoardAwake& operator=(const BoardAwake&) = delete;
 private:
  std::shared_ptr<AwakeHold> hold_;
};

// Held for a driver call of the device manager (a read, write or control call
// on an open device). A process with drivers loaded counts its calls in its
// registration with the board (devices/<pid>), and a suspending process says
// first that it wants the board (a word of power.suspend that every process of
// the board maps), then waits until no registered process counts a call, then
// takes power.suspend. So while no suspend is wanted, a call only counts itself
// (no system call); while one is wanted, or in a process that is not
// registered, the call is a BoardAwake as before: it waits for the wake-up.
class DeviceCallAwake {
 public:
  DeviceCallAwake();
  ~DeviceCallAwake();
  DeviceCallAwake(const DeviceCallAwake&) = delete;
  DeviceCallAwake& operator=(const DeviceCallAwake&) = delete;
 private:
  std::shared_ptr<uint32_t> counted_;  // the count this call is in, mapped while it is
  std::optional<BoardAwake> awake_;
};

// ---- the drivers of every process of the board (device_power.cpp) -----------------
// A process that loads drivers on a board registers with it (the device manager
// does so with its claim of the board), and a thread of its device manager then
// answers the suspends of other processes with its drivers' PowerDown and
// PowerUp. Unregister when the last driver is gone.
void RegisterDriverProcess(const std::string& boardDir);
void UnregisterDriverProcess(const std::string& boardDir);
// Called by the suspending process with the board held suspended: PowerDown of
// every driver of every registered process of the board (each other process
// waited for, bounded, a process that ended or does not answer skipped with a
// debug line), then at the wake-up PowerUp of the same ones. suspendNumber
// tells the answers of one suspend from those of another.
void PowerDownBoardDevices(const std::string& boardDir, uint32_t suspendNumber);
void PowerUpBoardDevices(const std::string& boardDir, uint32_t suspendNumber);
// The word of this process's registration with the board that counts its
// driver calls in progress (DeviceCallAwake); null when the process is not
// registered with the board. The registration's file stays mapped while the
// registration or one of these lasts.
std::shared_ptr<uint32_t> DeviceCallCount(const std::string& boardDir);
// For the suspending process, once it has said it wants the board: waits until
// no registered process of the board counts a driver call (a process that ended
// is not waited for).
void WaitForDeviceCalls(const std::string& boardDir);
}  // namespace power

// ---- the notification service (notify.cpp) --------------------------------------
namespace notify {
// The earliest pending request's time; false when none is pending.
bool EarliestRequest(const std::string& boardDir, uint64_t* fileTime);
// At a wake-up by the alarm, with the board on again: waits (bounded) until the
// resident service has taken the requests due at wakeTime, and delivers them
// itself when no service runs.
void DeliverAtWakeUp(const std::string& boardDir, uint64_t wakeTime);
// Waits until every program delivered at this wake-up (at the board's time
// wakeTime or later) has ended. A virtual clock gives a started program no time
// of its own: the board's time goes on only once it is done. The wait is on
// those states, not on a time: it also ends when the clock moves (another
// program sleeps, so time goes on by it) or the board is no longer on.
void AwaitStartedPrograms(const std::string& boardDir, uint64_t wakeTime);
// Forgets every pending request (the board lost its memory: off or reset).
void ForgetRequests(const std::string& boardDir);
// The same, for a caller that holds the StateLock.
void ForgetRequestsLocked(const std::string& boardDir);
}  // namespace notify

}  // namespace ceplat
