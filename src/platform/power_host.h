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

}  // namespace ceplat
