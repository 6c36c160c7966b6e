// Dawnbell run as a process on small virtual-clock boards: its debug output and
// console line by line, its exit code, and the instances the alarm started; and
// the host runner's --help of both programs.
#include <windows.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board.h"
#include "common/shell.h"
#include "dawnbell_fixture.h"
#include "power_host.h"

using namespace dawnbell_test;

namespace {

const char kHeaderPrefix[] = "     APP_RUN_AT_TIME = AppRunAtTime     SYSINTR_RTC_ALARM = 13";
const char kBanner[] = "\r\n\r\n----------- Dawnbell StressTest -----------\r\n";
const char kSecondInstance[] = "new instance of already running app, killing me myself !!!";

std::string Header(int argc) { return "argc = " + std::to_string(argc) + kHeaderPrefix; }

// The full path the system reports for the program file.
std::string ProgramPath() { return std::filesystem::canonical(DawnbellPath()).string(); }

// What an instance started by the alarm writes.
std::vector<std::string> StartedInstanceLines() {
  return {Header(2), "argument[0]: " + ProgramPath(), "argument[1]: AppRunAtTime", kSecondInstance};
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += "  " + l + "\n";
  return text;
}

// The looping instance's part of a cycle that ends in a suspend and a wake-up by the alarm.
void AddAlarmCycle(std::vector<std::string>* lines, const std::string& alarm, int number) {
  lines->push_back("configured alarm for: " + alarm + " !!!!!!");
  lines->push_back("doing suspend number " + std::to_string(number));
  lines->push_back("PM: suspend");
  lines->push_back("PM: resume (alarm)");
  lines->push_back("NOTIFY: starting " + ProgramPath() + " AppRunAtTime");
  lines->push_back("back from suspend");
}

SYSTEMTIME ToSystemTime(uint64_t fileTime) {
  FILETIME ft{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
  SYSTEMTIME st{};
  EXPECT_TRUE(FileTimeToSystemTime(&ft, &st));
  return st;
}

std::string Stamp(const SYSTEMTIME& st) {
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond, st.wMilliseconds);
  return text;
}

}  // namespace

// Started by hand: one argument (its own path), the banner on the console only,
// three cycles counted 1, 2, 3 on both channels, each woken by its alarm, which
// started a second instance that logged its arguments and ended with 0; the
// third suspend switches the board off.
TEST(DawnbellRun, NoArgumentsCyclesUntilTheBoardIsSwitchedOff) {
  BoardSettings settings;
  settings.startTime = "2026-12-31T23:59:45";
  settings.powerOffAfter = 3;
  TempBoard board(BoardToml(settings));

  const std::string trace = board.dir() + "/calls.txt";
  setenv("SIMBOARD_TRACE", trace.c_str(), 1);
  RunResult run = RunProgram(DawnbellPath(), {}, board.dir());
  unsetenv("SIMBOARD_TRACE");
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, ceplat::kExitBoardSwitchedOff);

  // Each suspend asks for POWER_STATE_SUSPEND alone: no state name, no options.
  std::ifstream calls(trace);
  std::vector<std::string> power;
  for (std::string line; std::getline(calls, line);)
    if (line.rfind("SetSystemPowerState ", 0) == 0) power.push_back(line);
  EXPECT_EQ(power, std::vector<std::string>(
                       3, "SetSystemPowerState pwsSystemState=null StateFlags=0x00200000 Options=0x00000000"));

  Separated parts = SeparateStartedInstances(run.debug, StartedInstanceLines());
  ASSERT_TRUE(parts.ok) << parts.problem << "\n" << Join(run.debug);
  EXPECT_EQ(parts.startedInstances, 2);

  // Each cycle reads the clock 1 s after the last wake-up: 23:59:45, 0:00:06, 0:00:27.
  std::vector<std::string> expected{Header(1), "argument[0]: " + ProgramPath()};
  AddAlarmCycle(&expected, "0:0:5", 1);
  AddAlarmCycle(&expected, "0:0:26", 2);
  expected.push_back("configured alarm for: 0:0:47 !!!!!!");
  expected.push_back("doing suspend number 3");
  expected.push_back("PM: power off");
  EXPECT_EQ(parts.looping, expected) << Join(run.debug);

  EXPECT_EQ(run.console, std::string(kBanner) + "doing suspend number 1\r\n" + "doing suspend number 2\r\n" +
                             "doing suspend number 3\r\n");

  // The service really started the program at each alarm, with "AppRunAtTime".
  std::vector<ceplat::StartedProgram> started = ceplat::StartedPrograms(board.dir());
  ASSERT_EQ(started.size(), 2u);
  const char* expectedTimes[] = {"2027-01-01 00:00:05.000", "2027-01-01 00:00:26.000"};
  for (size_t i = 0; i < started.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Stamp(ToSystemTime(started[i].fileTime)), expectedTimes[i]);
    EXPECT_EQ(started[i].request, "Dawnbell.EXE");
    EXPECT_EQ(started[i].path, ProgramPath());
    EXPECT_EQ(started[i].commandLine, "AppRunAtTime");
    EXPECT_EQ(started[i].exitCode, 0);
  }
  // The board forgot the third request when it went off.
  EXPECT_TRUE(ceplat::PendingRunAtTime(board.dir()).empty());
  EXPECT_EQ(ceplat::ReadPowerRecord(board.dir()).state, "off");
}

// On a virtual clock the instance the alarm starts runs at the wake-up's
// instant: however long it takes in real time (here a script in the board's
// program directory waits 6 s before it starts the program), the looping
// instance goes on only once it has ended, so the next suspend, which switches
// the board off, does not cut it short.
TEST(DawnbellRun, AStartedInstanceThatTakesLongStillEndsBeforeTheBoardGoesOn) {
  TempDir programs;
  const std::string slow = programs.path() + "/Dawnbell";
  {
    std::ofstream script(slow);
    script << "#!/bin/sh\nsleep 6\nexec '" << ProgramPath() << "' \"$@\"\n";
  }
  std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
  BoardSettings settings;
  settings.powerOffAfter = 2;
  settings.programDir = programs.path();
  TempBoard board(BoardToml(settings));
  RunResult run = RunProgram(DawnbellPath(), {}, board.dir());
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, ceplat::kExitBoardSwitchedOff);
  Separated parts = SeparateStartedInstances(run.debug, StartedInstanceLines());
  ASSERT_TRUE(parts.ok) << parts.problem << "\n" << Join(run.debug);
  EXPECT_EQ(parts.startedInstances, 1);
  std::vector<ceplat::StartedProgram> started = ceplat::StartedPrograms(board.dir());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].path, slow);
  EXPECT_EQ(started[0].exitCode, 0);
  // All its lines come before the power-off.
  const auto off = std::find(run.debug.begin(), run.debug.end(), "PM: power off");
  const auto last = std::find(run.debug.begin(), run.debug.end(), kSecondInstance);
  ASSERT_NE(off, run.debug.end()) << Join(run.debug);
  EXPECT_LT(last - run.debug.begin(), off - run.debug.begin()) << Join(run.debug);
}

// The alarm 20 s after the time read: the logged hour, minute and second, and
// the instant the service fired it, over day, month, year and leap-day ends and
// a carry out of the FILETIME's low half.
struct AlarmCase {
  const char* name;
  const char* start;
  const char* logged;   // as in "configured alarm for: %d:%d:%d !!!!!!"
  const char* firedAt;  // when the service started the second instance
};

void PrintTo(const AlarmCase& c, std::ostream* os) { *os << c.name << " (start " << c.start << ")"; }

class DawnbellAlarm : public ::testing::TestWithParam<AlarmCase> {};

TEST_P(DawnbellAlarm, IsTwentySecondsAheadWithDateCarried) {
  const AlarmCase& c = GetParam();
  BoardSettings settings;
  settings.startTime = c.start;
  settings.powerOffAfter = 2;
  TempBoard board(BoardToml(settings));

  RunResult run = RunProgram(DawnbellPath(), {}, board.dir());
  ASSERT_FALSE(run.timedOut);
  ASSERT_GE(run.debug.size(), 3u);
  EXPECT_EQ(run.debug[2], std::string("configured alarm for: ") + c.logged + " !!!!!!");
  std::vector<ceplat::StartedProgram> started = ceplat::StartedPrograms(board.dir());
  ASSERT_EQ(started.size(), 1u) << Join(run.debug);
  EXPECT_EQ(Stamp(ToSystemTime(started[0].fileTime)), c.firedAt);
}

INSTANTIATE_TEST_SUITE_P(
    Times, DawnbellAlarm,
    ::testing::Values(AlarmCase{"NextDay", "2026-03-31T23:59:50", "0:0:10", "2026-04-01 00:00:10.000"},
                      AlarmCase{"NextYear", "2026-12-31T23:59:45", "0:0:5", "2027-01-01 00:00:05.000"},
                      AlarmCase{"LeapDay", "2028-02-28T23:59:50", "0:0:10", "2028-02-29 00:00:10.000"},
                      AlarmCase{"AfterLeapDay", "2028-02-29T23:59:59", "0:0:19", "2028-03-01 00:00:19.000"},
                      AlarmCase{"SameMinute", "2026-07-15T12:00:00", "12:0:20", "2026-07-15 12:00:20.000"},
                      // FILETIME 0x01DD991E_F9CCCC80: the low half overflows on adding 20 s.
                      AlarmCase{"LowHalfCarry", "2026-12-31T12:03:41", "12:4:1", "2026-12-31 12:04:01.000"}),
    [](const ::testing::TestParamInfo<AlarmCase>& info) { return std::string(info.param.name); });

// The role is decided by the first argument after the program path, after the
// command line was split (white space, quotes switching, every quote removed,
// no escape). The host arguments go through the program entry: one holding a
// double quote is passed as written, others are quoted when empty or spaced.
struct ArgumentCase {
  const char* name;
  std::vector<std::string> hostArgs;
  std::vector<std::string> arguments;  // what Dawnbell logs after its path
  bool secondInstance;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class DawnbellArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(DawnbellArguments, AreLoggedAndDecideTheRole) {
  const ArgumentCase& c = GetParam();
  BoardSettings settings;
  settings.powerOffAfter = 1;  // a looping instance ends at its first suspend
  TempBoard board(BoardToml(settings));

  RunResult run = RunProgram(DawnbellPath(), c.hostArgs, board.dir());
  ASSERT_FALSE(run.timedOut);

  std::vector<std::string> expected{Header(static_cast<int>(c.arguments.size()) + 1), "argument[0]: " + ProgramPath()};
  for (size_t i = 0; i < c.arguments.size(); ++i)
    expected.push_back("argument[" + std::to_string(i + 1) + "]: " + c.arguments[i]);
  if (c.secondInstance) {
    expected.push_back(kSecondInstance);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.console, "");
    EXPECT_TRUE(ceplat::PendingRunAtTime(board.dir()).empty());
  } else {
    expected.push_back("configured alarm for: 0:0:5 !!!!!!");
    expected.push_back("doing suspend number 1");
    expected.push_back("PM: power off");
    EXPECT_EQ(run.exitCode, ceplat::kExitBoardSwitchedOff);
    EXPECT_EQ(run.console, std::string(kBanner) + "doing suspend number 1\r\n");
  }
  EXPECT_EQ(run.debug, expected) << Join(run.debug);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, DawnbellArguments,
    ::testing::Values(
        ArgumentCase{"RunAtTimeAlone", {"AppRunAtTime"}, {"AppRunAtTime"}, true},
        ArgumentCase{"RunAtTimeWithMore",
                     {"AppRunAtTime", "one", "two words", "C:\\path\\", ""},
                     {"AppRunAtTime", "one", "two words", "C:\\path\\", ""},
                     true},
        ArgumentCase{"RunAtTimeInQuotes", {"\"AppRunAtTime\""}, {"AppRunAtTime"}, true},
        ArgumentCase{"QuotesInsideTheWord", {"App\"Run\"AtTime"}, {"AppRunAtTime"}, true},
        ArgumentCase{"QuotedSpanWithBlanks", {"\"AppRunAtTime\" x\"y z\"w"}, {"AppRunAtTime", "xy zw"}, true},
        // The program entry keeps a host argument with any white space in it whole.
        ArgumentCase{"HostArgumentsWithWhiteSpace",
                     {"AppRunAtTime", "x\xE3\x80\x80y", "vertical\vtab", "\ttab"},
                     {"AppRunAtTime", "x\xE3\x80\x80y", "vertical\vtab", "\ttab"},
                     true},
        ArgumentCase{"EmptyQuoted", {"\"\""}, {""}, false},
        ArgumentCase{"EmptyHostArgument", {""}, {""}, false},
        ArgumentCase{"OtherWord", {"hello"}, {"hello"}, false},
        ArgumentCase{"OtherLetterCase", {"apprunattime"}, {"apprunattime"}, false},
        ArgumentCase{"LongerWord", {"AppRunAtTimeX"}, {"AppRunAtTimeX"}, false},
        ArgumentCase{"TrailingBlankInQuotes", {"\"AppRunAtTime \""}, {"AppRunAtTime "}, false},
        ArgumentCase{"RunAtTimeSecond", {"x", "AppRunAtTime"}, {"x", "AppRunAtTime"}, false},
        // Runs of white space (tab, line feed, ideographic space) separate; a
        // leading run is skipped; an unclosed quote runs to the end.
        ArgumentCase{"WhiteSpaceRuns", {"\"\"a \t\n b\xE3\x80\x80" "c \"d e"}, {"a", "b", "c", "d e"}, false},
        ArgumentCase{"LeadingWhiteSpace", {" \t\"AppRunAtTime\"  "}, {"AppRunAtTime"}, true},
        ArgumentCase{"NonBreakingSpaceSeparates", {"\"\"AppRunAtTime\xC2\xA0z"}, {"AppRunAtTime", "z"}, true}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return std::string(info.param.name); });

// An exhausted heap at the start: no argument list is a reported failure
// (exit code 1), not a crash; a program path the system cannot give is logged
// empty and the run goes on.
TEST(DawnbellRun, ExhaustedHeapAtTheStart) {
  struct Case {
    uint32_t failingAlloc;  // the N-th LocalAlloc of the process fails
    int exitCode;
    std::vector<std::string> debug;
  } cases[] = {
      {1, 1, {"Dawnbell: out of memory for the argument list"}},
      {2, 1, {"Dawnbell: out of memory for the argument list"}},
      {3, 0, {Header(2), "argument[0]: ", "argument[1]: AppRunAtTime", kSecondInstance}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failingAlloc);
    TempBoard board(BoardToml(BoardSettings{}));
    simboard::Faults faults;
    faults.failAllocNumber = c.failingAlloc;
    simboard::WriteFaults(board.dir(), faults);
    RunResult run = RunProgram(DawnbellPath(), {"AppRunAtTime"}, board.dir());
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.debug, c.debug) << Join(run.debug);
  }
}

// A refused alarm request is reported and the cycle goes on unchanged: the
// board, with nothing to wake it, comes back by its own wake-up setting.
TEST(DawnbellRun, RefusedAlarmIsReportedAndTheCycleGoesOn) {
  BoardSettings settings;
  settings.powerOffAfter = 3;
  TempBoard board(BoardToml(settings));
  SetAlarmsRefused(board.dir(), true);

  RunResult run = RunProgram(DawnbellPath(), {}, board.dir());
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, ceplat::kExitBoardSwitchedOff);
  std::vector<std::string> expected{Header(1), "argument[0]: " + ProgramPath()};
  for (int n = 1; n <= 3; ++n) {
    expected.push_back("failed to configure alarm !!!!!!");
    expected.push_back("doing suspend number " + std::to_string(n));
    if (n == 3) break;
    expected.push_back("PM: suspend");
    expected.push_back("PM: resume (board wake-up)");
    expected.push_back("back from suspend");
  }
  expected.push_back("PM: power off");
  EXPECT_EQ(run.debug, expected) << Join(run.debug);
  EXPECT_EQ(run.console, std::string(kBanner) + "doing suspend number 1\r\n" + "doing suspend number 2\r\n" +
                             "doing suspend number 3\r\n");
  EXPECT_TRUE(ceplat::StartedPrograms(board.dir()).empty());
}

// With no alarm and a board that never wakes by itself, the board stays
// suspended until it is switched off, which ends the looping instance.
TEST(DawnbellRun, WithoutAlarmStaysSuspendedUntilSwitchedOff) {
  BoardSettings settings;
  settings.wake = "never";
  TempBoard board(BoardToml(settings));
  SetAlarmsRefused(board.dir(), true);

  struct Watch {
    std::string dir;
    bool switchedOff = false;
  } watch{board.dir()};
  auto onLine = [](const std::string& line, void* context) {
    auto* w = static_cast<Watch*>(context);
    if (line == "PM: suspend" && !w->switchedOff) {
      // Give a wrongly waking board the time to show itself before the plug is pulled.
      usleep(300 * 1000);
      EXPECT_EQ(ceplat::ReadPowerRecord(w->dir).state, "suspended");
      ceplat::SwitchBoardOff(w->dir);
      w->switchedOff = true;
    }
    return false;
  };
  RunResult run = RunProgram(DawnbellPath(), {}, board.dir(), 20000, onLine, &watch);
  ASSERT_FALSE(run.timedOut);
  EXPECT_TRUE(watch.switchedOff);
  EXPECT_EQ(run.exitCode, ceplat::kExitBoardSwitchedOff);
  std::vector<std::string> expected{Header(1), "argument[0]: " + ProgramPath(), "failed to configure alarm !!!!!!",
                                    "doing suspend number 1", "PM: suspend"};
  EXPECT_EQ(run.debug, expected) << Join(run.debug);
}

// A run ended from outside leaves the board suspended with its count; the next
// run, the board's only process, finds it freshly powered up and counts from 1.
TEST(DawnbellRun, NextRunAfterAKilledOneCountsFromOne) {
  BoardSettings settings;
  settings.wake = "never";
  settings.powerOffAfter = 2;
  TempBoard board(BoardToml(settings));
  SetAlarmsRefused(board.dir(), true);
  auto killAtSuspend = [](const std::string& line, void*) { return line == "PM: suspend"; };
  RunResult first = RunProgram(DawnbellPath(), {}, board.dir(), 20000, killAtSuspend, nullptr);
  ASSERT_FALSE(first.timedOut);
  EXPECT_EQ(first.exitCode, 128 + SIGKILL);
  ASSERT_FALSE(first.debug.empty());
  EXPECT_EQ(first.debug.back(), "PM: suspend");
  ceplat::PowerRecord left = ceplat::ReadPowerRecord(board.dir());
  EXPECT_EQ(left.state, "suspended");
  EXPECT_EQ(left.suspends, 1u);

  settings.wake = "immediate";
  board.WriteFile("board.toml", BoardToml(settings));
  SetAlarmsRefused(board.dir(), true);  // the refusal is one of the board's faults, in the file just rewritten
  RunResult second = RunProgram(DawnbellPath(), {}, board.dir());
  ASSERT_FALSE(second.timedOut);
  EXPECT_EQ(second.exitCode, ceplat::kExitBoardSwitchedOff);
  EXPECT_EQ(second.console, std::string(kBanner) + "doing suspend number 1\r\n" + "doing suspend number 2\r\n");
}

// The service on its own: a program registers "Dawnbell.EXE" and sleeps.
namespace {

std::string HelperPath() { return std::filesystem::path(DawnbellPath()).parent_path().string() + "/alarm_helper"; }


}  // namespace

// On the real clock the request comes at its time while the board is on: the
// second instance is started during the helper's sleep.
TEST(NotificationService, RealClockDeliversWhileTheBoardIsOn) {
  BoardSettings settings;
  settings.virtualClock = false;
  settings.startTime = "";
  TempBoard board(BoardToml(settings));
  RunResult run = RunProgram(HelperPath(), {"300", "2500"}, board.dir());
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  Separated parts = SeparateStartedInstances(run.debug, StartedInstanceLines());
  ASSERT_TRUE(parts.ok) << parts.problem << "\n" << Join(run.debug);
  EXPECT_EQ(parts.startedInstances, 1);
  std::vector<std::string> expected{"NOTIFY: starting " + ProgramPath() + " AppRunAtTime", "helper: slept"};
  EXPECT_EQ(parts.looping, expected) << Join(run.debug);
  std::vector<ceplat::StartedProgram> started = ceplat::StartedPrograms(board.dir());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].exitCode, 0);
  EXPECT_TRUE(ceplat::PendingRunAtTime(board.dir()).empty());
}

// On the real clock a suspend before the time is woken by it and the
// suspending process delivers the request, once.
TEST(NotificationService, RealClockSuspendIsWokenByTheRequest) {
  BoardSettings settings;
  settings.virtualClock = false;
  settings.startTime = "";
  settings.wake = "never";
  TempBoard board(BoardToml(settings));
  RunResult run = RunProgram(HelperPath(), {"400", "0", "suspend"}, board.dir());
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  Separated parts = SeparateStartedInstances(run.debug, StartedInstanceLines());
  ASSERT_TRUE(parts.ok) << parts.problem << "\n" << Join(run.debug);
  std::vector<std::string> expected{"helper: slept", "PM: suspend", "PM: resume (alarm)",
                                    "NOTIFY: starting " + ProgramPath() + " AppRunAtTime"};
  EXPECT_EQ(parts.looping, expected) << Join(run.debug);
  EXPECT_EQ(ceplat::StartedPrograms(board.dir()).size(), 1u);
}

// A request is delivered once its time has passed, whether a sleep moved the
// virtual clock past it or a suspend before it was woken by it.
TEST(NotificationService, VirtualClockDeliversOnceItsTimeHasPassed) {
  const std::string starting = "NOTIFY: starting " + ProgramPath() + " AppRunAtTime";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> looping;  // sorted when the order between two processes is not fixed
    bool ordered;
  } cases[] = {
      {"a sleep past the time", {"1000", "5000"}, {starting, "helper: slept"}, false},
      {"a suspend before the time",
       {"1000", "500", "suspend"},
       {"helper: slept", "PM: suspend", "PM: resume (alarm)", starting},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoardSettings settings;
    settings.wake = "never";
    TempBoard board(BoardToml(settings));
    RunResult run = RunProgram(HelperPath(), c.args, board.dir());
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    Separated parts = SeparateStartedInstances(run.debug, StartedInstanceLines());
    ASSERT_TRUE(parts.ok) << parts.problem << "\n" << Join(run.debug);
    if (!c.ordered) std::sort(parts.looping.begin(), parts.looping.end());
    EXPECT_EQ(parts.looping, c.looping) << Join(run.debug);
    EXPECT_EQ(ceplat::StartedPrograms(board.dir()).size(), 1u);
    EXPECT_TRUE(ceplat::PendingRunAtTime(board.dir()).empty());
  }
}

namespace {

// A directory holding copies of the helper and of Dawnbell: programs that run
// from a directory of their own (their library found through LD_LIBRARY_PATH).
struct ProgramCopies {
  TempDir dir;
  ProgramCopies() {
    std::filesystem::copy_file(HelperPath(), dir.path() + "/alarm_helper");
    std::filesystem::copy_file(ProgramPath(), dir.path() + "/Dawnbell");
    setenv("LD_LIBRARY_PATH", std::filesystem::path(ProgramPath()).parent_path().c_str(), 1);
  }
  ~ProgramCopies() { unsetenv("LD_LIBRARY_PATH"); }
  std::string Helper() const { return dir.path() + "/alarm_helper"; }
  std::string Dawnbell() const { return std::filesystem::canonical(dir.path() + "/Dawnbell").string(); }
  std::string Dir() const { return std::filesystem::canonical(dir.path()).string(); }
};

// --help or -h as the first argument is the host runner's: a usage of the
// host side on standard output and exit code 0, before any board is used. Run
// in an empty directory without SIMBOARD, where the program would otherwise
// make ./simboard (and Dawnbell start its endless run and the board's service).
TEST(HostRunner, HelpIsAnsweredBeforeAnyBoardIsMade) {
  const std::string bin = std::filesystem::path(DawnbellPath()).parent_path().string();
  struct Case {
    const char* program;
    const char* arg;
    const char* first;  // the usage's first line
  } cases[] = {
      {"Dawnbell", "--help", "usage: Dawnbell"}, {"Dawnbell", "-h", "usage: Dawnbell"},
      {"Dawnbell", "--help AppRunAtTime", "usage: Dawnbell"},
      {"Suspend", "--help", "usage: Suspend"}, {"Suspend", "-h", "usage: Suspend"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.arg);
    TempDir dir;
    int status = -1;
    const std::string out = testshell::Run("cd " + testshell::Quote(dir.path()) + " && env -u SIMBOARD timeout 20 " +
                                               testshell::Quote(bin + "/" + c.program) + " " + c.arg,
                                           &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.rfind(std::string(c.first) + "\n", 0), 0u) << out;
    EXPECT_NE(out.find("$SIMBOARD names, else ./simboard"), std::string::npos) << out;
    EXPECT_NE(out.find("README"), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a board was made in the directory";
  }
}

}  // namespace

// The registrant registers and ends at once; the board's service delivers the
// request at its time and starts the program of the registrant's directory,
// not the one beside the service or beside whoever moves a virtual clock on.
TEST(NotificationService, RequestIsDeliveredAfterItsRegistrantEnded) {
  struct Case {
    const char* name;
    bool virtualClock;
  } cases[] = {{"real clock", false}, {"virtual clock", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramCopies copies;
    BoardSettings settings;
    settings.virtualClock = c.virtualClock;
    if (!c.virtualClock) settings.startTime = "";
    settings.wake = "never";
    TempBoard board(BoardToml(settings));

    // The registrant's run returns once everything that holds its output ended:
    // the service, after the delivery, and the program it started.
    RunResult registrant;
    std::atomic<bool> registered{false};
    auto onLine = [](const std::string& line, void* flag) {
      if (line == "helper: slept") static_cast<std::atomic<bool>*>(flag)->store(true);  // its last step
      return false;
    };
    std::thread first([&] { registrant = RunProgram(copies.Helper(), {"700", "0"}, board.dir(), 30000, onLine, &registered); });
    if (c.virtualClock) {
      // Nothing moves a virtual clock but a program of the board: another one,
      // from another directory, sleeps past the time once the registrant ended.
      while (!registered.load()) usleep(10000);
      RunResult mover = RunProgram(HelperPath(), {"-", "2000"}, board.dir());
      EXPECT_EQ(mover.exitCode, 0);
    }
    first.join();
    ASSERT_FALSE(registrant.timedOut);
    EXPECT_EQ(registrant.exitCode, 0);
    std::vector<ceplat::StartedProgram> started = ceplat::StartedPrograms(board.dir());
    ASSERT_EQ(started.size(), 1u) << Join(registrant.debug);
    EXPECT_EQ(started[0].path, copies.Dawnbell());
    EXPECT_EQ(started[0].registrantDir, copies.Dir());
    EXPECT_EQ(started[0].commandLine, "AppRunAtTime");
    EXPECT_EQ(started[0].exitCode, 0);
    EXPECT_GE(started[0].fileTime, started[0].dueTime);
    EXPECT_TRUE(ceplat::PendingRunAtTime(board.dir()).empty());
  }
}

// One rule for the whole board: the board's program directory first, then the
// registrant's own; with the program in neither, the board still wakes and the
// delivery is recorded as failed.
TEST(NotificationService, ProgramIsFoundByTheBoardsRule) {
  ProgramCopies copies;
  TempDir boardPrograms;
  std::filesystem::create_symlink(ProgramPath(), boardPrograms.path() + "/DAWNBELL.exe");
  TempDir empty;
  struct Case {
    const char* name;
    std::string programDir;
    std::string request;
    std::string path;  // "" for none
  } cases[] = {
      {"board's directory first", boardPrograms.path(), "Dawnbell.EXE", boardPrograms.path() + "/DAWNBELL.exe"},
      {"then the registrant's", empty.path(), "Dawnbell.EXE", copies.Dawnbell()},
      {"in neither", empty.path(), "Nothing.EXE", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoardSettings settings;
    settings.wake = "never";
    settings.programDir = c.programDir;
    TempBoard board(BoardToml(settings));
    RunResult run = RunProgram(copies.Helper(), {"1000", "0", "suspend", c.request}, board.dir());
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);  // the board woke either way
    std::vector<ceplat::StartedProgram> delivered = ceplat::DeliveredRequests(board.dir());
    ASSERT_EQ(delivered.size(), 1u) << Join(run.debug);
    EXPECT_EQ(delivered[0].request, c.request);
    EXPECT_EQ(delivered[0].path, c.path);
    if (c.path.empty()) {
      EXPECT_EQ(delivered[0].result, "no such program");
      std::string line = "NOTIFY: cannot start Nothing.EXE: no such program in " + c.programDir + " or " + copies.Dir();
      EXPECT_NE(std::find(run.debug.begin(), run.debug.end(), line), run.debug.end()) << Join(run.debug);
      EXPECT_TRUE(ceplat::StartedPrograms(board.dir()).empty());
    } else {
      EXPECT_EQ(delivered[0].result, "started");
      EXPECT_EQ(delivered[0].exitCode, 0);
    }
  }
}
