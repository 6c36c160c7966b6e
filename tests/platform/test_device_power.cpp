// A suspend asked by one process of the board reaches the drivers another
// process has loaded, as the board's single device manager would call them: the
// test driver is loaded and held open by a helper process (A), the Suspend
// program (B) suspends the board. Both keep their debug output in one file
// (SIMBOARD_DEBUG_LOG) and their record of calls in another (SIMBOARD_TRACE),
// in the order the lines were made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.h"

namespace {

const char kRegistry[] =
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Test]\n"
    "\"Prefix\"=\"TST\"\n"
    "\"Dll\"=\"tstdrv.dll\"\n";

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

int IndexOf(const std::vector<std::string>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

int Count(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += "  " + l + "\n";
  return all;
}

// Waits (up to 10 s) until a line of the file contains text.
bool AwaitLine(const std::string& path, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    if (IndexOf(Lines(path), text) >= 0) return true;
    usleep(10000);
  }
  return false;
}

// The Suspend program on the board, windowless, pressing its Suspend button;
// its standard error goes to a file of the board.
pid_t StartSuspend(const std::string& boardDir) {
  const std::string program = std::string(QLN_BIN_DIR) + "/Suspend";
  const std::string err = boardDir + "/suspend.err";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDERR_FILENO);
    unsetenv("DISPLAY");
    setenv("SIMBOARD", boardDir.c_str(), 1);
    setenv("SIMBOARD_INPUT", "click Suspend", 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Its exit status, or -1 when it did not exit by itself within 30 s.
int AwaitExit(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

class DevicePower : public ::testing::Test {
 protected:
  explicit DevicePower(const char* wake = "immediate")
      : board_(std::string("[power]\nwake = \"") + wake + "\"\n", kRegistry),
        log_(board_.dir() + "/debug.log"),
        trace_(board_.dir() + "/trace.txt") {
    // Inherited by both processes of the test.
    setenv("SIMBOARD_DEBUG_LOG", log_.c_str(), 1);
    setenv("SIMBOARD_TRACE", trace_.c_str(), 1);
  }
  ~DevicePower() override {
    unsetenv("SIMBOARD_DEBUG_LOG");
    unsetenv("SIMBOARD_TRACE");
  }
  // Process A: the test driver loaded and open; its process id.
  int StartDriverProcess(Helper& a) {
    std::string ready = a.ReadLine();
    EXPECT_EQ(ready.rfind("ready ", 0), 0u) << ready << a.Stderr();
    return std::atoi(ready.c_str() + 6);
  }
  std::string DebugText() const { return Joined(Lines(log_)) + "B's standard error:\n" + Joined(Lines(board_.dir() + "/suspend.err")); }

  TempBoard board_;
  std::string log_, trace_;
};

class DevicePowerLongSuspend : public DevicePower {
 protected:
  DevicePowerLongSuspend() : DevicePower("1500") {}
};

}  // namespace

// B suspends the board for 1.5 s. A's driver gets its PowerDown after "PM:
// suspend" and its PowerUp before "PM: resume", once each, from A's own device
// manager. A device call A makes while the board is suspended waits: it returns
// only after the wake-up, and the driver never sees a call between its PowerDown
// and its PowerUp.
TEST_F(DevicePowerLongSuspend, AnotherProcessesDriverIsPoweredDownAndUpAndItsCallsWaitForTheWake) {
  Helper a({"device", board_.dir(), "Drivers\\BuiltIn\\Test"});
  const int aPid = StartDriverProcess(a);
  ASSERT_GT(aPid, 0);
  pid_t b = StartSuspend(board_.dir());
  ASSERT_TRUE(AwaitLine(log_, "TST_PowerDown")) << DebugText();

  a.WriteLine("power");
  ASSERT_EQ(a.ReadLine(), "calling");
  // A is on its way into the driver while the board is still suspended.
  ASSERT_LT(IndexOf(Lines(log_), "PM: resume"), 0) << "the board woke before A's call; " << DebugText();
  EXPECT_EQ(a.ReadLine(), "downs 1 ups 1 while-down 0");
  // Its call returned only once the board was up again.
  std::vector<std::string> atReturn = Lines(log_);
  EXPECT_GE(IndexOf(atReturn, "TST_PowerUp"), 0) << Joined(atReturn);
  EXPECT_GE(IndexOf(atReturn, "PM: resume (board wake-up)"), 0) << Joined(atReturn);

  EXPECT_EQ(AwaitExit(b), 0) << DebugText();
  a.WriteLine("end");
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();

  std::vector<std::string> log = Lines(log_);
  const int suspended = IndexOf(log, "PM: suspend"), down = IndexOf(log, "TST_PowerDown"),
            up = IndexOf(log, "TST_PowerUp"), resumed = IndexOf(log, "PM: resume");
  EXPECT_GE(suspended, 0) << Joined(log);
  EXPECT_LT(suspended, down) << Joined(log);
  EXPECT_LT(down, up) << Joined(log);
  EXPECT_LT(up, resumed) << Joined(log);
  EXPECT_EQ(Count(log, "TST_PowerDown"), 1) << Joined(log);
  EXPECT_EQ(Count(log, "TST_PowerUp"), 1) << Joined(log);
  EXPECT_EQ(Count(log, "PM: process"), 0) << Joined(log);
  EXPECT_EQ(Count(log, "did not answer"), 0) << Joined(log);

  // The record of calls: B's request, then A's device manager calling its driver.
  std::vector<std::string> trace = Lines(trace_);
  const std::string device = "device=\"TST1:\" process=" + std::to_string(aPid);
  const int request = IndexOf(trace, "SetSystemPowerState pwsSystemState=null StateFlags=0x00200000");
  EXPECT_GE(request, 0) << Joined(trace);
  EXPECT_LT(request, IndexOf(trace, "DevicePowerDown " + device)) << Joined(trace);
  EXPECT_LT(IndexOf(trace, "DevicePowerDown " + device), IndexOf(trace, "DevicePowerUp " + device)) << Joined(trace);
  EXPECT_EQ(Count(trace, "DevicePowerDown"), 1) << Joined(trace);
  EXPECT_EQ(Count(trace, "DevicePowerUp"), 1) << Joined(trace);
}

// A suspend waits for a driver call another process is making: A's call (0.6 s)
// began before the suspend and returns before "PM: suspend". A driver call
// counts itself in its process's registration instead of taking the board's
// awake lock, so the suspend must wait for the count; a process killed inside
// its call does not hold the suspend.
TEST_F(DevicePower, ASuspendWaitsForADriverCallInProgress) {
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "A killed inside its call" : "A's call returns");
    unlink(log_.c_str());
    Helper a({"device", board_.dir(), "Drivers\\BuiltIn\\Test"});
    const int aPid = StartDriverProcess(a);
    ASSERT_GT(aPid, 0);
    a.WriteLine("slow 600");
    ASSERT_EQ(a.ReadLine(), "calling");
    usleep(100000);  // inside the driver
    if (kill) a.Kill();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(AwaitExit(StartSuspend(board_.dir())), 0) << DebugText();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<std::string> log = Lines(log_);
    EXPECT_GE(IndexOf(log, "PM: suspend"), 0) << Joined(log);
    if (kill) {
      EXPECT_LT(IndexOf(log, "TST_SLOW done"), 0) << Joined(log);
      EXPECT_LT(seconds, 5.0) << "the suspend waited for a process that ended";
      continue;
    }
    EXPECT_GE(IndexOf(log, "TST_SLOW done"), 0) << Joined(log);
    EXPECT_LT(IndexOf(log, "TST_SLOW done"), IndexOf(log, "PM: suspend")) << Joined(log);
    EXPECT_EQ(a.ReadLine(), "returned");
    a.WriteLine("power");
    EXPECT_EQ(a.ReadLine(), "calling");
    EXPECT_EQ(a.ReadLine(), "downs 1 ups 1 while-down 0");
    a.WriteLine("end");
    EXPECT_EQ(a.Wait(), 0) << a.Stderr();
  }
}

// A process with drivers loaded that ended without unloading them, or that no
// longer answers (stopped), does not hold the suspend: the ended one is skipped
// at once and its registration removed, the stopped one after a bounded wait,
// each with a debug line. The stopped one, let go on, runs the PowerDown and
// PowerUp it was sent, in that order.
TEST_F(DevicePower, AProcessThatEndedOrDoesNotAnswerDoesNotHoldTheSuspend) {
  struct Case {
    const char* name;
    bool stop;  // SIGSTOP, else SIGKILL
    const char* line;
  } cases[] = {
      {"ended", false, ", which had drivers loaded, has ended; suspending without it"},
      {"stopped", true, " did not answer the power-down within 2000 ms; suspending without them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(log_.c_str());
    Helper a({"device", board_.dir(), "Drivers\\BuiltIn\\Test"});
    const int aPid = StartDriverProcess(a);
    ASSERT_GT(aPid, 0);
    if (c.stop) kill(aPid, SIGSTOP);
    else a.Kill();

    EXPECT_EQ(AwaitExit(StartSuspend(board_.dir())), 0) << DebugText();
    std::vector<std::string> log = Lines(log_);
    const std::string named = c.stop ? "PM: the drivers of process " + std::to_string(aPid) + c.line
                                     : "PM: process " + std::to_string(aPid) + c.line;
    EXPECT_EQ(Count(log, named), 1) << Joined(log);
    EXPECT_LT(IndexOf(log, "PM: suspend"), IndexOf(log, named)) << Joined(log);
    EXPECT_LT(IndexOf(log, named), IndexOf(log, "PM: resume")) << Joined(log);
    EXPECT_EQ(Count(log, "TST_PowerDown"), 0) << Joined(log);
    struct stat st;
    if (!c.stop) {
      EXPECT_NE(stat((board_.dir() + "/devices/" + std::to_string(aPid)).c_str(), &st), 0);
      continue;
    }
    EXPECT_EQ(stat((board_.dir() + "/devices/" + std::to_string(aPid)).c_str(), &st), 0);
    kill(aPid, SIGCONT);
    ASSERT_TRUE(AwaitLine(log_, "TST_PowerUp")) << DebugText();
    log = Lines(log_);
    EXPECT_LT(IndexOf(log, "TST_PowerDown"), IndexOf(log, "TST_PowerUp")) << Joined(log);
    a.WriteLine("power");
    EXPECT_EQ(a.ReadLine(), "calling");
    EXPECT_EQ(a.ReadLine(), "downs 1 ups 1 while-down 0");
    a.WriteLine("end");
    EXPECT_EQ(a.Wait(), 0) << a.Stderr();
    // Unloading its last driver removed its registration.
    EXPECT_NE(stat((board_.dir() + "/devices/" + std::to_string(aPid)).c_str(), &st), 0);
  }
}
