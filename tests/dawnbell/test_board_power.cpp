// The power state belongs to the board: two programs on one board, one of them
// suspending, resetting or switching off the board, the other a ticker that
// writes a debug line every 50 ms. Both keep the debug output in one file
// (SIMBOARD_DEBUG_LOG), which holds every line of the board in the order the
// lines were made, byte for byte as formatted.
#include <windows.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dawnbell_fixture.h"
#include "power_host.h"

using namespace dawnbell_test;

namespace {

std::string BinDir() { return std::filesystem::path(DawnbellPath()).parent_path().string(); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The records of a debug log, each of which must end in "\r\n" (the line end
// every one of these programs formats); ok is false when one does not.
std::vector<std::string> Records(const std::string& log, bool* ok) {
  std::vector<std::string> records;
  *ok = true;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find("\r\n", start);
    if (end == std::string::npos) {
      *ok = false;
      records.push_back(log.substr(start));
      break;
    }
    std::string record = log.substr(start, end - start);
    if (record.find('\n') != std::string::npos) *ok = false;
    records.push_back(record);
    start = end + 2;
  }
  return records;
}

// The ticker, run on its own thread until stop is set (it is then killed at
// its next line) or until the board ends it.
struct Ticker {
  std::atomic<bool> ticking{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};  // it ended before stop was set: the board ended it
  RunResult result;
  std::thread thread;
  explicit Ticker(const std::string& boardDir) {
    thread = std::thread([this, boardDir] {
      auto onLine = [](const std::string& line, void* context) {
        auto* t = static_cast<Ticker*>(context);
        if (line.rfind("tick ", 0) == 0) t->ticking = true;
        return t->stop.load();
      };
      result = RunProgram(BinDir() + "/alarm_helper", {"tick"}, boardDir, 30000, onLine, this);
      finished = !stop;
    });
    for (int i = 0; i < 1000 && !ticking; ++i) usleep(10000);
  }
  RunResult Stop() {
    stop = true;
    thread.join();
    return result;
  }
};

class BoardPower : public ::testing::Test {
 protected:
  BoardPower() {
    unsetenv("DISPLAY");
    unsetenv("SIMBOARD_INPUT");
  }
  ~BoardPower() override {
    unsetenv("SIMBOARD_DEBUG_LOG");
    unsetenv("SIMBOARD_INPUT");
  }
  RunResult RunSuspend(const std::string& boardDir, const std::string& input) {
    setenv("SIMBOARD_INPUT", input.c_str(), 1);
    RunResult r = RunProgram(BinDir() + "/Suspend", {}, boardDir);
    unsetenv("SIMBOARD_INPUT");
    return r;
  }
};

}  // namespace

// While Suspend has the board suspended (1.5 s, by the board's own wake-up),
// the ticker writes nothing: no line of it falls between "PM: suspend" and
// "PM: resume", and it goes on ticking after the wake-up.
TEST_F(BoardPower, WhileOneProgramHasTheBoardSuspendedTheOtherStaysStill) {
  BoardSettings settings;
  settings.virtualClock = false;
  settings.startTime = "";
  settings.wake = "1500";
  TempBoard board(BoardToml(settings));
  const std::string log = board.dir() + "/debug.log";
  setenv("SIMBOARD_DEBUG_LOG", log.c_str(), 1);

  Ticker ticker(board.dir());
  ASSERT_TRUE(ticker.ticking);
  RunResult suspend = RunSuspend(board.dir(), "click Suspend");
  EXPECT_EQ(suspend.exitCode, 0);
  // One more tick after the wake-up, then the ticker is ended.
  for (int i = 0; i < 1000; ++i) {
    bool ok = true;
    std::vector<std::string> records = Records(ReadAll(log), &ok);
    bool resumed = false, tickedAfter = false;
    for (const std::string& r : records) {
      resumed = resumed || r == "PM: resume (board wake-up)";
      tickedAfter = tickedAfter || (resumed && r.rfind("tick ", 0) == 0);
    }
    if (tickedAfter) break;
    usleep(10000);
  }
  RunResult ticks = ticker.Stop();
  EXPECT_EQ(ticks.exitCode, 128 + SIGKILL);

  bool ok = true;
  std::vector<std::string> records = Records(ReadAll(log), &ok);
  EXPECT_TRUE(ok) << "every record of the log ends in \\r\\n";
  int suspended = -1, resumed = -1, before = 0, during = 0, after = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i] == "PM: suspend") suspended = static_cast<int>(i);
    if (records[i] == "PM: resume (board wake-up)") resumed = static_cast<int>(i);
    if (records[i].rfind("tick ", 0) != 0) continue;
    if (suspended < 0) ++before;
    else if (resumed < 0) ++during;
    else ++after;
  }
  std::string all;
  for (const std::string& r : records) all += "  " + r + "\n";
  ASSERT_GE(suspended, 0) << all;
  ASSERT_GT(resumed, suspended) << all;
  EXPECT_GT(before, 0) << all;
  EXPECT_EQ(during, 0) << all;
  EXPECT_GT(after, 0) << all;
  // The readable copy on standard error has the same lines, one line end each.
  ASSERT_FALSE(ticks.debug.empty());
  EXPECT_EQ(ticks.debug.front(), "tick 1");
}

// A reset (Suspend's button) or a power-off (Dawnbell's first suspend on a
// board that switches off at it) ends every program of the board, not only the
// one that asked.
TEST_F(BoardPower, ResetAndPowerOffEndEveryProgramOfTheBoard) {
  struct Case {
    const char* name;
    bool dawnbell;
    int exitCode;
    const char* state;
  } cases[] = {{"reset by Suspend", false, ceplat::kExitBoardReset, "on"},
               {"power-off at Dawnbell's suspend", true, ceplat::kExitBoardSwitchedOff, "off"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoardSettings settings;
    settings.virtualClock = false;
    settings.startTime = "";
    settings.powerOffAfter = 1;
    TempBoard board(BoardToml(settings));
    Ticker ticker(board.dir());
    ASSERT_TRUE(ticker.ticking);
    RunResult asker = c.dawnbell ? RunProgram(DawnbellPath(), {}, board.dir())
                                 : RunSuspend(board.dir(), "send 0x0111 1001 0");
    EXPECT_EQ(asker.exitCode, c.exitCode);
    // The ticker ends by the board, not by the test (which would stop it at its next line).
    for (int i = 0; i < 500 && !ticker.finished; ++i) usleep(10000);
    EXPECT_TRUE(ticker.finished);
    RunResult ticks = ticker.Stop();
    EXPECT_EQ(ticks.exitCode, 128 + SIGKILL);
    EXPECT_EQ(ticks.debug.back().rfind("tick ", 0), 0u);
    EXPECT_EQ(ceplat::ReadPowerRecord(board.dir()).state, c.state);
    EXPECT_TRUE(ceplat::PendingRunAtTime(board.dir()).empty());
  }
}

// The debug log holds the formatted texts byte for byte, line ends included,
// while standard error holds one readable line per call.
TEST_F(BoardPower, DebugLogKeepsTheFormattedTextByteForByte) {
  TempBoard board(BoardToml(BoardSettings{}));
  const std::string log = board.dir() + "/debug.log";
  setenv("SIMBOARD_DEBUG_LOG", log.c_str(), 1);
  RunResult run = RunProgram(DawnbellPath(), {"AppRunAtTime"}, board.dir());
  EXPECT_EQ(run.exitCode, 0);
  const std::string path = std::filesystem::canonical(DawnbellPath()).string();
  EXPECT_EQ(ReadAll(log),
            "argc = 2     APP_RUN_AT_TIME = AppRunAtTime     SYSINTR_RTC_ALARM = 13\r\n"
            "argument[0]: " + path + "\r\n"
            "argument[1]: AppRunAtTime\r\n"
            "new instance of already running app, killing me myself !!!\r\n");
  std::vector<std::string> readable{"argc = 2     APP_RUN_AT_TIME = AppRunAtTime     SYSINTR_RTC_ALARM = 13",
                                    "argument[0]: " + path, "argument[1]: AppRunAtTime",
                                    "new instance of already running app, killing me myself !!!"};
  EXPECT_EQ(run.debug, readable);
}
