// The services Dawnbell stands on, called in the test's own process: the
// notification service's requests and program lookup, the power manager's
// states, and the console.
#include <windows.h>
#include <notify.h>
#include <pm.h>
#include <tchar.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board.h"
#include "dawnbell_fixture.h"
#include "power_host.h"

using namespace dawnbell_test;

namespace {

// Calls the alarm, power and console functions and compares what they return with what they leave
// behind. The NotifyTest cases share one pattern: a request or power change goes in through the
// Windows CE call, and its effect is read back from the board's directory, so the two sides meet
// only in stored state. FindProgram gets a directory of its own, and the console tests put a pipe
// in place of standard output. Time fills in the fields without checking them, which lets a case
// build an impossible date.
SYSTEMTIME Time(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
  SYSTEMTIME st{};
  st.wYear = year;
  st.wMonth = month;
  st.wDay = day;
  st.wHour = hour;
  st.wMinute = minute;
  st.wSecond = second;
  return st;
}

// Joins the two 32-bit halves, high half first, into the single number that a pending request's
// fileTime holds. Pass only a valid time, because a failed conversion counts as a test failure.
uint64_t FileTimeOf(const SYSTEMTIME& st) {
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// googletest builds a new fixture for each test, so requests never carry over from one test to the
// next, though they do persist between the rounds of a loop inside one test.
class NotifyTest : public ::testing::Test {
 protected:
  NotifyTest() : board_(BoardToml(BoardSettings{})) {}
  // Reads the directory anew on each call. A vector kept from an earlier call is a snapshot and
  // must be fetched again after a change.
  std::vector<ceplat::RunAtTimeRequest> Pending() { return ceplat::PendingRunAtTime(board_.dir()); }
  TempBoard board_;
};

}  // namespace

TEST_F(NotifyTest, RequestIsKeptOnTheBoardUntilReplacedOrRemoved) {
  SYSTEMTIME first = Time(2027, 1, 1, 0, 0, 5);
  SYSTEMTIME second = Time(2027, 1, 1, 0, 0, 26);
  SYSTEMTIME other = Time(2027, 3, 1, 8, 0, 0);

  ASSERT_TRUE(CeRunAppAtTime(TEXT("Dawnbell.EXE"), &first));
  ASSERT_TRUE(CeRunAppAtTime(TEXT("Other.exe"), &other));
  std::vector<ceplat::RunAtTimeRequest> pending = Pending();
  // An ASSERT, because the lines below index the vector and must not run on a shorter one.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].program, "Dawnbell.EXE");
  EXPECT_EQ(pending[0].fileTime, FileTimeOf(first));
  EXPECT_EQ(pending[1].program, "Other.exe");

  // One request per program: the name in another letter case replaces it.
  ASSERT_TRUE(CeRunAppAtTime(TEXT("dawnbell.exe"), &second));
  pending = Pending();
  ASSERT_EQ(pending.size(), 2u);
  // The replacement goes to the end under its new spelling. Other.exe now comes first although its
  // time, in March, is later than the January one, so the list is not sorted by time.
  EXPECT_EQ(pending[0].program, "Other.exe");
  EXPECT_EQ(pending[1].program, "dawnbell.exe");
  EXPECT_EQ(pending[1].fileTime, FileTimeOf(second));

  // No time: the request is withdrawn.
  ASSERT_TRUE(CeRunAppAtTime(TEXT("DAWNBELL.EXE"), nullptr));
  pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].program, "Other.exe");
}

TEST_F(NotifyTest, BadRequestsAreRefusedAndLeaveNothingBehind) {
  SYSTEMTIME good = Time(2027, 1, 1, 0, 0, 5);
  SYSTEMTIME noSuchDay = Time(2027, 2, 29, 0, 0, 5);
  SYSTEMTIME badHour = Time(2027, 1, 1, 24, 0, 0);
  const WCHAR lineBreak[] = TEXT("Dawn\nbell.EXE");
  struct Case {
    const char* name;
    LPCWSTR program;
    const SYSTEMTIME* time;
    DWORD error;
  } cases[] = {
      {"no name", nullptr, &good, ERROR_INVALID_PARAMETER},
      {"empty name", TEXT(""), &good, ERROR_INVALID_PARAMETER},
      {"name with a line break", lineBreak, &good, ERROR_INVALID_PARAMETER},
      {"29 February of a common year", TEXT("Dawnbell.EXE"), &noSuchDay, ERROR_INVALID_PARAMETER},
      {"hour 24", TEXT("Dawnbell.EXE"), &badHour, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared in each round, since the cases expect the same code and one left by the previous
    // case would otherwise satisfy the check.
    SetLastError(0);
    EXPECT_FALSE(CeRunAppAtTime(c.program, c.time));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_TRUE(Pending().empty());
  }
}

TEST_F(NotifyTest, RefusingServiceRegistersNothing) {
  SYSTEMTIME when = Time(2027, 1, 1, 0, 0, 5);
  // Registered before the service starts refusing, so that there is an existing request for the
  // refused calls to leave alone.
  ASSERT_TRUE(CeRunAppAtTime(TEXT("Kept.exe"), &when));
  SetAlarmsRefused(board_.dir(), true);
  SetLastError(0);
  EXPECT_FALSE(CeRunAppAtTime(TEXT("Dawnbell.EXE"), &when));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_FALSE(CeRunAppAtTime(TEXT("Kept.exe"), nullptr));  // not even a withdrawal
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_EQ(Pending()[0].program, "Kept.exe");

  SetAlarmsRefused(board_.dir(), false);
  EXPECT_TRUE(CeRunAppAtTime(TEXT("Dawnbell.EXE"), &when));
  EXPECT_EQ(Pending().size(), 2u);
}

// The rules for a bare program name, in a directory holding a few files.
TEST(FindProgram, BareNamesWithoutRegardToCaseOrEnding) {
  TempDir dir;
  // The temporary stream closes at the end of its statement, so the file is complete before chmod.
  // The mode is set separately because the umask would limit one given at creation.
  auto make = [&](const std::string& name, mode_t mode) {
    std::ofstream(dir.path() + "/" + name) << "#!/bin/sh\n";
    chmod((dir.path() + "/" + name).c_str(), mode);
  };
  make("Dawnbell", 0755);
  make("Tool.EXE", 0755);
  make("notes.txt", 0644);
  make("script.exe", 0644);  // not executable
  // These two names need a file system that tells letter case apart. An exact match wins; TWIN.exe
  // matches neither exactly and gets Twin, the first in byte order.
  make("twin", 0755);
  make("Twin", 0755);
  // A directory with execute bits set, so a check of the permissions alone would wrongly accept
  // it.
  mkdir((dir.path() + "/folder.exe").c_str(), 0755);

  struct Case {
    const char* name;
    const char* found;  // file name in dir, "" for none
  } cases[] = {
      {"Dawnbell.EXE", "Dawnbell"}, {"dawnbell.exe", "Dawnbell"}, {"DAWNBELL", "Dawnbell"},
      {"Dawnbell", "Dawnbell"},     {"Tool", "Tool.EXE"},         {"tool.exe", "Tool.EXE"},
      {"Tool.EXE.EXE", "Tool.EXE"},       {"notes.txt", ""},            {"script.exe", ""},
      {"folder.exe", ""},           {"folder", ""},               {"missing.exe", ""},
      {"", ""},                     {"../Dawnbell", ""},          {"Twin", "Twin"},
      {"twin", "twin"},             {"TWIN.exe", "Twin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = *c.found ? dir.path() + "/" + c.found : "";
    EXPECT_EQ(ceplat::FindProgram(dir.path(), c.name), expected);
  }
}

TEST_F(NotifyTest, PowerStatesTheBoardDoesNotHaveAreRefused) {
  // Withdrawing a request that was never made also succeeds.
  ASSERT_TRUE(CeRunAppAtTime(TEXT("Dawnbell.EXE"), nullptr));
  const WCHAR hibernate[] = TEXT("hibernate");
  struct Case {
    const char* name;
    LPCWSTR state;
    DWORD flags;
  } cases[] = {{"no state", nullptr, 0}, {"idle", nullptr, POWER_STATE_IDLE}, {"unknown name", hibernate, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    // The error comes back as the return value and through GetLastError, so both are checked.
    EXPECT_EQ(SetSystemPowerState(c.state, c.flags, 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_EQ(SetSystemPowerState(nullptr, POWER_STATE_ON, 0), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(ceplat::ReadPowerRecord(board_.dir()).suspends, 0u);
}

// Reset and off end the calling process at once and the board forgets its
// requests and its suspend count; the name of a state wins over the flags.
TEST_F(NotifyTest, ResetAndOffEndTheProcessAndClearTheBoard) {
  SYSTEMTIME when = Time(2027, 1, 1, 0, 0, 5);
  const WCHAR resetName[] = TEXT("Reset");
  struct Case {
    const char* name;
    LPCWSTR state;
    DWORD flags;
    int exitCode;
    const char* line;
    const char* stateAfter;
  } cases[] = {
      {"reset", nullptr, POWER_STATE_RESET, ceplat::kExitBoardReset, "PM: reset", "on"},
      {"reset by name", resetName, POWER_STATE_ON, ceplat::kExitBoardReset, "PM: reset", "on"},
      {"off", nullptr, POWER_STATE_OFF | POWER_FORCE, ceplat::kExitBoardSwitchedOff, "PM: power off", "off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registered again in each round because the previous case emptied the list; without it the
    // check for an empty list would prove nothing.
    ASSERT_TRUE(CeRunAppAtTime(TEXT("Dawnbell.EXE"), &when));
    // The call runs in a child process, whose standard error is matched against the line. The
    // parent sees the effects only through the board's directory.
    EXPECT_EXIT(SetSystemPowerState(c.state, c.flags, 0), ::testing::ExitedWithCode(c.exitCode), c.line);
    EXPECT_TRUE(Pending().empty());
    EXPECT_EQ(ceplat::ReadPowerRecord(board_.dir()).state, c.stateAfter);
    EXPECT_EQ(ceplat::ReadPowerRecord(board_.dir()).suspends, 0u);
  }
}

namespace {

// What a call writes to standard output.
template <typename Call>
std::string CaptureConsole(Call call, int* result) {
  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  // Text already buffered must leave before the switch, or it would end up in the pipe.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(pipeFds[1], STDOUT_FILENO);
  // With the dup2 that restores standard output, this closes the last write end. Otherwise the
  // read loop would never see the end of the data.
  close(pipeFds[1]);
  *result = call();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  return text;
}

}  // namespace

TEST(Console, FormatsAsTheDebugOutputAndWritesTheTextAsIs) {
  // The sign counts towards the width: -5 under %05d gives -0005. The surrogate pair is two UTF-16
  // units but comes out as one four-byte UTF-8 sequence.
  struct Case {
    const char* name;
    std::string expected;
    int (*call)();
  } cases[] = {
      {"count", "doing suspend number 4294967295\r\n",
       [] { return _tprintf(TEXT("doing suspend number %lu\r\n"), static_cast<DWORD>(0xFFFFFFFFu)); }},
      {"signed", "-2147483648 0 7", [] { return _tprintf(TEXT("%d %d %i"), INT32_MIN, 0, 7); }},
      {"widths", "[  -5][-5  ][-0005][00ff][FF]",
       [] { return _tprintf(TEXT("[%4d][%-4d][%05d][%04x][%X]"), -5, -5, -5, 0xFFu, 0xFFu); }},
      {"strings", "wide \xC3\xA9t\xC3\xA9 narrow (null)%",
       [] { return _tprintf(TEXT("%s %hs %s%%"), TEXT("wide \u00E9t\u00E9"), "narrow", static_cast<LPCWSTR>(nullptr)); }},
      {"character and unknown conversion", "x %q end %", [] { return _tprintf(TEXT("%c %q end %"), u'x'); }},
      {"surrogate pair", "\xF0\x9F\x94\x94", [] { return _tprintf(TEXT("%s"), TEXT("\U0001F514")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int result = 0;
    EXPECT_EQ(CaptureConsole(c.call, &result), c.expected);
    EXPECT_GT(result, 0);
  }
  int result = 0;
  EXPECT_EQ(CaptureConsole([] { return _tprintf(nullptr); }, &result), "");
  EXPECT_EQ(result, -1);
}

TEST(Console, WhiteSpaceClassificationAndComparison) {
  const WCHAR spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                          0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Mostly the neighbours of the white space ranges: 0x08 and 0x0E lie just outside 0x09 to 0x0D,
  // and 0x200B just after 0x200A.
  const WCHAR others[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, u'A', u'"', u'\\', 0x84, 0x200B, 0xFEFF, 0xFFFF};
  for (WCHAR c : spaces) EXPECT_TRUE(_istspace(c)) << std::hex << static_cast<unsigned>(c);
  for (WCHAR c : others) EXPECT_FALSE(_istspace(c)) << std::hex << static_cast<unsigned>(c);

  EXPECT_EQ(_tcscmp(TEXT("AppRunAtTime"), TEXT("AppRunAtTime")), 0);
  // The shorter string's terminator, 0, is compared with 'e' and is lower.
  EXPECT_LT(_tcscmp(TEXT("AppRunAtTim"), TEXT("AppRunAtTime")), 0);
  EXPECT_GT(_tcscmp(TEXT("AppRunAtTimeX"), TEXT("AppRunAtTime")), 0);
  EXPECT_GT(_tcscmp(TEXT("apprunattime"), TEXT("AppRunAtTime")), 0);
  // As a signed 16-bit number 0xFFFF would be -1 and sort below 'A', 0x41.
  EXPECT_GT(_tcscmp(TEXT("\uFFFF"), TEXT("A")), 0);  // units compare unsigned
}
