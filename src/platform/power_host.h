// Host-side view of the board's power manager and notification service, for
// tools and tests. The state lives in the board directory, so every process of
// one board sees the same power state, the same registered run-at-time
// requests and the same record of their deliveries:
//
//   power.txt      "state on|suspended|off" and "suspends N" (suspends since power-up)
//   notify.txt     one line "alarm <FILETIME> <program name>\t<registrant's directory>"
//                  per request (older boards also kept "refuse 0|1" there; see
//                  MoveOldAlarmRefusal)
//   delivered.log  one line per delivered request ("delivered\tid=...\t..."), and one
//                  per started program once it ended ("ended\tid=...\texit=N")
//   power.lock     the lock (flock) every change of the files above holds
//   power.session  held (shared flock) by every process running on the board
//   power.suspend  held (exclusive flock) by the process that has the board suspended;
//                  every other process of the board waits on it before it goes on
//   programs/      one file per program running on the board (its process id),
//                  held (flock) by that program: what a reset or power-off ends
//   notify.service locked (a POSIX record lock) by the board's resident
//                  notification service (simboard-service) while it runs
//   devices/       one entry per process with drivers loaded, held (flock) by it,
//                  and the two FIFOs through which a suspending process has its
//                  drivers powered down and up (device_power.cpp)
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
  uint64_t fileTime = 0;      // local time, 100 ns units since 1601
  std::string program;        // the name as registered (UTF-8), e.g. "Dawnbell.EXE"
  std::string registrantDir;  // directory of the registering program's file; "" when unknown
};
std::vector<RunAtTimeRequest> PendingRunAtTime(const std::string& boardDir);

// The notification service's fault, the board's refuse_alarms fault setting:
// while it is set, CeRunAppAtTime registers nothing and returns FALSE (last
// error ERROR_GEN_FAILURE); pending requests are kept. RunAtTimeRefused says
// whether the service refuses (BoardError when board.toml does not read).
bool RunAtTimeRefused(const std::string& boardDir);
// Older boards kept the refusal in notify.txt ("refuse 1"); it is honoured
// still. This moves it into board.toml's [faults] and drops the line, so that
// `simboard fault` shows and clears it with the others. Returns true when there
// was one to move; BoardError when a file cannot be written.
bool MoveOldAlarmRefusal(const std::string& boardDir);

// A request the service delivered, as recorded at its delivery (and, for a
// program that was started, once it ended). DeliveredRequests lists them in the
// order they were delivered; StartedPrograms only those whose program started.
//
// The program is found by one rule for the whole board, whichever process
// delivers: the board's program directory ([programs] dir), then the
// registrant's own directory as recorded at registration.
struct StartedProgram {
  uint64_t dueTime = 0;       // the registered time
  uint64_t fileTime = 0;      // the board's time when it was delivered
  std::string request;        // the registered name
  std::string registrantDir;  // as recorded at registration
  std::string path;           // the program file that was run; "" when none was found
  std::string commandLine;    // what it was given: "AppRunAtTime"
  std::string result;         // "started", "no such program" or "cannot start"
  std::string detail;         // for the last two: the directories searched, or the system's reason
  int exitCode = -1;          // its exit code (128 + signal when a signal ended it); -1 while it runs or when not started
};
std::vector<StartedProgram> DeliveredRequests(const std::string& boardDir);
std::vector<StartedProgram> StartedPrograms(const std::string& boardDir);

// The resident notification service of a board (the program simboard-service):
// delivers the board's requests when they are due, while the board is on, and
// ends once no request is pending. Started on demand by CeRunAppAtTime; a second
// one on the same board ends at once. Returns the process's exit code.
int RunNotificationService(const std::string& boardDir);
// True while the board's resident service runs.
bool NotificationServiceRunning(const std::string& boardDir);

// Finds a program by the platform's rules for a bare program name: a file in
// dir whose name equals name without regard to case, or, for a name ending in
// ".EXE" (any case), equals it without that ending; a name with no extension
// also matches name + ".exe". An exact match wins over a case-blind one.
// Empty when no regular executable file matches.
std::string FindProgram(const std::string& dir, const std::string& name);

}  // namespace ceplat
