// Host-side view of the board's power manager and notification service, for
// tools and tests. The state lives in the board directory, so every process of
// one board sees the same suspend count, the same registered run-at-time
// requests and the same record of programs the service started:
//
//   power.txt     "state on|suspended|off" and "suspends N" (suspends since power-up)
//   notify.txt    "refuse 0|1" (the service's fault setting) and one line
//                 "alarm <FILETIME> <program name>" per registered request
//   started.log   one line per program the service started, written when it ended
//   power.lock    the lock (flock) every change of the three files above holds
//   power.session held (shared flock) by every process running on the board
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ceplat {

// Exit codes of a process whose board went away under it: a real power-off or
// reset takes every process with it, so the program never returns by itself.
constexpr int kExitBoardSwitchedOff = 70;  // SetSystemPowerState(off), or the power-off-after-N suspend
constexpr int kExitBoardReset = 71;        // SetSystemPowerState(reset)

// The board's power record.
struct PowerRecord {
  std::string state = "on";  // "on", "suspended" or "off"
  uint32_t suspends = 0;     // suspend requests since the board was last switched on or reset
};
PowerRecord ReadPowerRecord(const std::string& boardDir);

// Switches the board off from outside (a person pulling the plug): a process
// suspended on that board ends with kExitBoardSwitchedOff within 100 ms.
void SwitchBoardOff(const std::string& boardDir);

// A run-at-time request registered with CeRunAppAtTime and not yet delivered.
struct RunAtTimeRequest {
  uint64_t fileTime = 0;  // local time, 100 ns units since 1601
  std::string program;    // the name as registered (UTF-8), e.g. "Dawnbell.EXE"
};
std::vector<RunAtTimeRequest> PendingRunAtTime(const std::string& boardDir);

// Fault setting of the notification service: while refusing, CeRunAppAtTime
// registers nothing and returns FALSE (last error ERROR_GEN_FAILURE). Set
// returns false when notify.txt could not be written (the setting then stays
// as it was); pending requests are kept either way.
bool SetRunAtTimeRefused(const std::string& boardDir, bool refused);
bool RunAtTimeRefused(const std::string& boardDir);

// A program the service started at its time, as recorded once it ended;
// StartedPrograms lists them in the order they were started.
struct StartedProgram {
  uint64_t fileTime = 0;    // the board's time when it was started
  std::string request;      // the registered name
  std::string path;         // the program file that was run
  std::string commandLine;  // what it was given: "AppRunAtTime"
  int exitCode = -1;        // its exit code; 128 + signal when a signal ended it
};
std::vector<StartedProgram> StartedPrograms(const std::string& boardDir);

// Finds a program by the platform's rules for a bare program name: a file in
// dir whose name equals name without regard to case, or, for a name ending in
// ".EXE" (any case), equals it without that ending; a name with no extension
// also matches name + ".exe". An exact match wins over a case-blind one.
// Empty when no regular executable file matches.
std::string FindProgram(const std::string& dir, const std::string& name);

// ---- used by the power manager (power.cpp) ----------------------------------------
namespace notify {
// Makes the calling process one of the board's running processes (once per
// board). The first process of a board nobody else is running on finds it
// freshly powered up: the suspend count starts again from 0, the state is "on"
// and requests left by earlier runs are gone (the fault setting stays), as the
// board's virtual clock starts again from its start time.
void JoinBoard(const std::string& boardDir);
// Holds the board's power.lock (flock) for its lifetime.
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
// The board's power record, for a caller that holds the StateLock.
PowerRecord ReadPowerRecordLocked(const std::string& boardDir);
// Forgets every pending request (the board lost its memory: off or reset).
void ForgetRequests(const std::string& boardDir);
// The same, for a caller that holds the StateLock.
void ForgetRequestsLocked(const std::string& boardDir);
}  // namespace notify

}  // namespace ceplat
