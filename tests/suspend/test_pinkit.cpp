// pinkit, the GPIO client library, in-process on a board whose GPIO driver is
// there ("ok"): handles, argument checks and the set-up's record.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "board.h"
#include "common/test_files.h"
#include "harness.h"
#include "pinkit.h"

namespace {

// Creates the board and directs the trace into it from the constructor, so that a single global
// object prepares everything before main runs the first test. The destructor removes the directory
// when the process exits.
struct GpioBoard {
  GpioBoard() {
    path = testfiles::MakeTempDir("pinkit-");
    std::ofstream(path + "/board.toml") << "[faults]\n";  // no fault: the GPIO driver is there
    trace = path + "/trace.txt";
    setenv("SIMBOARD_TRACE", trace.c_str(), 1);
    simboard::SetBoardDirectory(path);
  }
  ~GpioBoard() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path, trace;
};
// Shared by all the tests here, so their calls pile up in one trace file.
GpioBoard g_board;

const char16_t kEvent[] = u"GpioEvent\\Pin112";

// Closes a while b is still open, then sets up a pin on b: closing one handle must not disturb
// another. The failed-open value and null are refused by close as well.
TEST(Pinkit, HandlesAreDistinctAndCloseOnce) {
  HANDLE a = GpioOpenHandle();
  HANDLE b = GpioOpenHandle();
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_NE(a, b);
  EXPECT_TRUE(GpioCloseHandle(a));
  EXPECT_FALSE(GpioCloseHandle(a)) << "closed already";
  EXPECT_FALSE(GpioSetupInterruptPin(a, 4, 19, 0, 1, kEvent, 1)) << "a closed handle sets nothing up";
  EXPECT_TRUE(GpioSetupInterruptPin(b, 4, 19, 0, 1, kEvent, 1));
  EXPECT_TRUE(GpioCloseHandle(b));
  EXPECT_FALSE(GpioCloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(GpioCloseHandle(nullptr));
}

// Each refused case differs from the accepted first one in a single argument. Trigger 4 and pull 2
// pass while 5 and 3 do not, which pins the upper limits. The handle is used again after successes
// and refusals alike, and must still close at the end.
TEST(Pinkit, SetUpRefusesBadArguments) {
  HANDLE h = GpioOpenHandle();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  struct Case {
    const char* what;
    HANDLE handle;
    DWORD trigger, pull;
    const char16_t* name;
    BOOL ok;
  } cases[] = {
      {"the program's own call", h, 0, 1, kEvent, TRUE},
      {"both edges, no pull", h, 2, 0, kEvent, TRUE},
      {"high level, pull-down", h, 4, 2, kEvent, TRUE},
      {"no event name", h, 0, 1, nullptr, FALSE},
      {"empty event name", h, 0, 1, u"", FALSE},
      {"unknown trigger", h, 5, 1, kEvent, FALSE},
      {"unknown pull", h, 0, 3, kEvent, FALSE},
      {"the failed open's value", INVALID_HANDLE_VALUE, 0, 1, kEvent, FALSE},
      {"no handle", nullptr, 0, 1, kEvent, FALSE},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GpioSetupInterruptPin(c.handle, 4, 19, c.trigger, c.pull, c.name, 1), c.ok) << c.what;
  EXPECT_TRUE(GpioCloseHandle(h));
}

// Takes the trace's length first and looks only at what was added, so the result does not depend
// on which tests ran earlier. With no trace file yet, the length is 0.
TEST(Pinkit, RecordsThePinsSetUpAndEventName) {
  size_t before = suspendtest::ReadTrace(g_board.trace).size();
  HANDLE h = GpioOpenHandle();
  ASSERT_TRUE(GpioSetupInterruptPin(h, 4, 19, 0, 1, kEvent, 1));
  GpioCloseHandle(h);
  std::vector<suspendtest::Call> calls = suspendtest::ReadTrace(g_board.trace);
  // An assertion rather than an expectation, because the indexing below needs exactly these three
  // entries: open, set-up, close.
  ASSERT_EQ(calls.size(), before + 3);
  calls.erase(calls.begin(), calls.begin() + long(before));
  EXPECT_EQ(calls[0].name, "GpioOpenHandle");
  const suspendtest::Call& s = calls[1];
  EXPECT_EQ(s.name, "GpioSetupInterruptPin");
  // The handle is compared with the one recorded by the open call, as its value is not fixed.
  EXPECT_EQ(s["hGpio"], calls[0]["result"]);
  EXPECT_EQ(s["bank"], "4");
  EXPECT_EQ(s["pin"], "19");
  // The literal holds one backslash, as kEvent does; ParseCall has already undone any escaping
  // inside a quoted value.
  EXPECT_EQ(s["eventName"], "GpioEvent\\Pin112");
  EXPECT_EQ(s["result"], "1");
  EXPECT_EQ(calls[2].name, "GpioCloseHandle");
  EXPECT_EQ(calls[2]["hGpio"], calls[0]["result"]);
}

}  // namespace
