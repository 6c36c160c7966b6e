// A small board made for one test, and a program run on it as a process with
// its debug output (standard error) and console (standard output) collected.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/temp_board.h"

namespace dawnbell_test {

struct BoardSettings {
  bool virtualClock = true;
  std::string startTime = "2026-12-31T23:59:45";
  uint32_t powerOffAfter = 0;
  std::string wake = "immediate";
  std::string programDir;  // empty: the running program's directory
};

// board.toml of a board with these settings (testfiles::TempBoard makes the board).
std::string BoardToml(const BoardSettings& settings);

using testfiles::TempBoard;
using testfiles::TempDir;

struct RunResult {
  int exitCode = -1;                // 128 + signal when a signal ended it
  bool timedOut = false;
  std::string console;              // standard output, byte for byte
  std::vector<std::string> debug;   // standard error, one entry per line, line end removed
};

// Runs program with args on the board (SIMBOARD=boardDir) and waits until it and
// every process that inherited its output (the instances the alarm starts) have
// ended. onDebugLine, when given, sees each debug line as it arrives; when it
// returns true the program is killed (SIGKILL), as a person ending it from outside.
using DebugLineHook = bool (*)(const std::string& line, void* context);
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& boardDir,
                     int timeoutMs = 30000, DebugLineHook onDebugLine = nullptr, void* context = nullptr);

// Sets or clears the board's refuse_alarms fault (the notification service
// refuses every run-at-time request while it is set).
void SetAlarmsRefused(const std::string& boardDir, bool refused);

// The built Dawnbell program.
std::string DawnbellPath();

// A debug output in which the looping instance's lines are interleaved with
// those of the instances the alarm started ("NOTIFY: starting ..." lines), each
// of which writes the lines `started` in this order. Splits them apart; ok is
// false (with a reason) when a started instance's lines are out of order,
// incomplete, or come without a start.
struct Separated {
  bool ok = true;
  std::string problem;
  std::vector<std::string> looping;
  int startedInstances = 0;
};
Separated SeparateStartedInstances(const std::vector<std::string>& debug, const std::vector<std::string>& started);

}  // namespace dawnbell_test
