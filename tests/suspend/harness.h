// Runs the Suspend program as a process on a small board made for the case, and
// reads back the window manager's record of calls (SIMBOARD_TRACE).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace suspendtest {

// One line of the record: the call name and its key=value fields (texts unquoted).
struct Call {
  std::string name;
  std::map<std::string, std::string> fields;
  std::string line;  // as written, for failure messages
  const std::string& operator[](const std::string& key) const;
};
Call ParseCall(const std::string& line);

struct Board {
  int width = 800;
  int height = 480;
  std::string gpio = "ok";   // the GPIO driver: "ok", "absent" or "setup-fails" (the board's faults)
};

struct Launch {
  Board board;
  std::string input;        // SIMBOARD_INPUT; empty: unset
  std::string guiFail;      // "RegisterClassW" or "CreateWindowExW": the board's faults make it fail; empty: none
  std::string display;      // DISPLAY; empty: unset
  int timeoutMs = 30000;
};

struct Outcome {
  int exitCode = -1;        // -1: killed after the time-out, or ended by a signal
  std::string errors;       // the program's standard error
  std::vector<Call> calls;  // the record, in order
  std::string boardDir;      // removed once the run is read (kept with SUSPEND_TEST_KEEP_BOARDS set)

  std::vector<Call> All(const std::string& name) const;
  // Index of the first call of that name at or after from; -1 when none.
  int IndexOf(const std::string& name, int from = 0) const;
  int Count(const std::string& name) const { return int(All(name).size()); }
  // The record as text, for failure messages.
  std::string Dump() const;
  // Lines of standard error that contain text.
  int ErrorLines(const std::string& text) const;
};

// Makes a fresh board directory holding a board.toml with the given screen, GPIO
// state and failing window-system call (empty: none).
std::string MakeBoard(const Board& board, const std::string& guiFail = "");
Outcome RunSuspend(const Launch& run);
// Starts Suspend without waiting; the caller waits with WaitSuspend.
int StartSuspend(const Launch& run, Outcome* outcome);
void WaitSuspend(int pid, int timeoutMs, Outcome* outcome);
std::vector<Call> ReadTrace(const std::string& path);

std::string BinDir();

}  // namespace suspendtest
