// Suspend as a process on small boards: what it asks of the window manager, the
// GPIO library and the power manager, read from the record of calls and its
// standard error (message boxes and the power manager's debug lines).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "power_host.h"

using suspendtest::Call;
using suspendtest::Outcome;
using suspendtest::Launch;
using suspendtest::RunSuspend;

namespace {

// Launches the suspend program as a process for each scenario and checks what it did from the
// recorded calls, its standard error and its exit code. A Launch carries the board set-up, an
// input script and optionally a call to fail; RunSuspend turns it into an Outcome, which the
// helpers below search by call name, class and window handle. Arguments are compared as text, so
// expected values must match the record's spelling digit for digit. Many checks depend on record
// positions: a window's creation is recorded ahead of what happens inside it, while a scripted
// send is recorded after the handling it caused.
constexpr const char* kEntryInstance = "0x00010000";  // what the program entry hands WinMain

// The main window's handle: the result of the first top-level CreateWindowExW.
std::string MainWindow(const Outcome& o) {
  for (const Call& c : o.All("CreateWindowExW"))
    if (c["lpClassName"] == "Suspend Test") return c["result"];
  // A marker that is no handle, so later comparisons of a call's hWnd with it fail visibly when
  // the main window was never created.
  return "<none>";
}

// Keeps the order of creation, which callers rely on when they match the result by position with
// Suspend, Reset and Quit.
std::vector<Call> Buttons(const Outcome& o) {
  std::vector<Call> out;
  for (const Call& c : o.All("CreateWindowExW"))
    if (c["lpClassName"] == "BUTTON") out.push_back(c);
  return out;
}

// DefWindowProcW calls for the main window with this message number.
int DefaultHandled(const Outcome& o, const std::string& hwnd, const std::string& msg) {
  // The message must be spelled with four digits, as in "0x0111". The eight-digit form that Hex
  // produces would match no record and count zero.
  int n = 0;
  for (const Call& c : o.All("DefWindowProcW"))
    if (c["hWnd"] == hwnd && c["Msg"] == msg) ++n;
  return n;
}

// Writes eight upper-case digits, the form used for wParam, lParam, menu handles and flags: 1000
// becomes "0x000003E8". That is ten characters and the terminator, so the buffer of 16 is ample.
std::string Hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

TEST(SuspendWindow, RegistersTheClassAndCreatesTheWindowWithTheExactValues) {
  Outcome o = RunSuspend(Launch{});  // no input and no display: ends by itself
  ASSERT_EQ(o.exitCode, 0) << o.Dump();
  EXPECT_EQ(o.Count("InputEnd"), 1) << o.Dump();

  ASSERT_EQ(o.Count("RegisterClassW"), 1) << o.Dump();
  Call cls = o.All("RegisterClassW")[0];
  EXPECT_EQ(cls["style"], "0x00000000");
  EXPECT_EQ(cls["lpfnWndProc"], "set");
  EXPECT_EQ(cls["cbClsExtra"], "0");
  EXPECT_EQ(cls["cbWndExtra"], "0");
  EXPECT_EQ(cls["hInstance"], kEntryInstance);
  EXPECT_EQ(cls["hIcon"], "null");
  EXPECT_EQ(cls["hCursor"], "IDC_ARROW");
  EXPECT_EQ(cls["hbrBackground"], "WHITE_BRUSH");
  EXPECT_EQ(cls["lpszMenuName"], "null");
  EXPECT_EQ(cls["lpszClassName"], "Suspend Test");
  EXPECT_NE(cls["result"], "0");

  // The cursor is the system arrow (no module) and the brush stock object 0.
  ASSERT_EQ(o.Count("LoadCursorW"), 1) << o.Dump();
  EXPECT_EQ(o.All("LoadCursorW")[0]["hInstance"], "null");
  EXPECT_EQ(o.All("LoadCursorW")[0]["lpCursorName"], "32512");
  ASSERT_EQ(o.Count("GetStockObject"), 1) << o.Dump();
  EXPECT_EQ(o.All("GetStockObject")[0]["i"], "0");

  int create = o.IndexOf("CreateWindowExW");
  ASSERT_GT(create, o.IndexOf("RegisterClassW")) << o.Dump();
  // The first creation in the record is the main window's, although its buttons are created while
  // that call is still running.
  const Call& w = o.calls[size_t(create)];
  EXPECT_EQ(w["dwExStyle"], "0x00000000");
  EXPECT_EQ(w["lpClassName"], "Suspend Test");
  EXPECT_EQ(w["lpWindowName"], "Suspend Test");
  // WS_VISIBLE (0x10000000), WS_CAPTION (0x00C00000) and WS_SYSMENU (0x00080000) combined.
  EXPECT_EQ(w["dwStyle"], "0x10C80000");
  EXPECT_EQ(w["x"], "0");
  EXPECT_EQ(w["y"], "0");
  EXPECT_EQ(w["nWidth"], "170");
  EXPECT_EQ(w["nHeight"], "110");
  EXPECT_EQ(w["hWndParent"], "null");
  EXPECT_EQ(w["hMenu"], "null");
  EXPECT_EQ(w["hInstance"], kEntryInstance);
  EXPECT_EQ(w["lpParam"], "null");

  // Shown with the entry's show state, then painted at once.
  std::string hwnd = MainWindow(o);
  int show = o.IndexOf("ShowWindow");
  ASSERT_GE(show, 0) << o.Dump();
  EXPECT_EQ(o.calls[size_t(show)]["hWnd"], hwnd);
  EXPECT_EQ(o.calls[size_t(show)]["nCmdShow"], "5");
  // Each search starts from the previous hit, so the chain proves the order show, update, paint
  // and not merely that the calls occurred.
  int update = o.IndexOf("UpdateWindow", show);
  ASSERT_GT(update, show) << o.Dump();
  EXPECT_EQ(o.calls[size_t(update)]["hWnd"], hwnd);
  int paint = o.IndexOf("BeginPaint", update);
  ASSERT_GT(paint, update) << o.Dump();
  EXPECT_EQ(o.calls[size_t(paint)]["hWnd"], hwnd);
  // Adjacent records: the program makes no recorded call between beginning and ending the paint.
  // The next check ties the two together by the device context that BeginPaint returned.
  EXPECT_EQ(o.calls[size_t(paint) + 1].name, "EndPaint") << o.Dump();
  EXPECT_EQ(o.calls[size_t(paint) + 1]["hdc"], o.calls[size_t(paint)]["result"]);
}

// A screen size and the top-left corner the 170 by 110 window must be moved to on it.
struct CentringCase {
  int screenWidth, screenHeight;
  int x, y;
};

class SuspendCentring : public ::testing::TestWithParam<CentringCase> {};

// Follows the centring through its inputs, screen size and window rectangle, to the final move, so
// a failure shows which step went wrong.
TEST_P(SuspendCentring, MovesTheWindowToTheScreenCentreBeforeItIsShown) {
  const CentringCase& c = GetParam();
  Launch run;
  run.board.width = c.screenWidth;
  run.board.height = c.screenHeight;
  Outcome o = RunSuspend(run);
  ASSERT_EQ(o.exitCode, 0) << o.Dump();
  std::string hwnd = MainWindow(o);

  // The screen's size from the screen's context.
  std::vector<Call> caps = o.All("GetDeviceCaps");
  // Exactly two queries, width first and then height; the results must echo the board's size,
  // which proves that the Launch settings reached the program.
  ASSERT_EQ(caps.size(), 2u) << o.Dump();
  EXPECT_EQ(caps[0]["nIndex"], "8");
  EXPECT_EQ(caps[0]["result"], std::to_string(c.screenWidth));
  EXPECT_EQ(caps[1]["nIndex"], "10");
  EXPECT_EQ(caps[1]["result"], std::to_string(c.screenHeight));
  ASSERT_EQ(o.Count("GetDC"), 1);
  EXPECT_EQ(o.All("GetDC")[0]["hWnd"], "null");
  EXPECT_EQ(caps[0]["hdc"], o.All("GetDC")[0]["result"]);

  // Measured once, while the window is still at the origin where it was created. Right and bottom
  // therefore equal its width and height.
  std::vector<Call> rects = o.All("GetWindowRect");
  ASSERT_EQ(rects.size(), 1u) << o.Dump();
  EXPECT_EQ(rects[0]["hWnd"], hwnd);
  EXPECT_EQ(rects[0]["left"], "0");
  EXPECT_EQ(rects[0]["top"], "0");
  EXPECT_EQ(rects[0]["right"], "170");
  EXPECT_EQ(rects[0]["bottom"], "110");

  // The size must pass through the move unchanged; only the position may differ from the creation
  // values.
  int move = o.IndexOf("MoveWindow");
  ASSERT_GE(move, 0) << o.Dump();
  const Call& m = o.calls[size_t(move)];
  EXPECT_EQ(m["hWnd"], hwnd);
  EXPECT_EQ(m["X"], std::to_string(c.x));
  EXPECT_EQ(m["Y"], std::to_string(c.y));
  EXPECT_EQ(m["nWidth"], "170");
  EXPECT_EQ(m["nHeight"], "110");
  EXPECT_EQ(m["bRepaint"], "0");
  EXPECT_LT(move, o.IndexOf("ShowWindow")) << o.Dump();
  EXPECT_LT(move, o.IndexOf("CreateWindowExW", o.IndexOf("CreateWindowExW") + 1)) << "centred before the buttons";
}

// Each coordinate is (screen - window) / 2 in integer arithmetic. For 800 by 480 that is (800 -
// 170) / 2 = 315 and (480 - 110) / 2 = 185; for 1 by 1 it is -169 / 2 = -84 and -109 / 2 = -54.
// Negative results are passed on, not clamped to zero.
INSTANTIATE_TEST_SUITE_P(Screens, SuspendCentring,
                         ::testing::Values(CentringCase{800, 480, 315, 185}, CentringCase{480, 272, 155, 81},
                                           // wider than the screen by 5: -5 / 2 truncates to -2, not -3
                                           CentringCase{165, 480, -2, 185},
                                           // lower than the screen by 10
                                           CentringCase{800, 100, 315, -5},
                                           // odd excess on both axes: truncation, not rounding
                                           CentringCase{171, 111, 0, 0}, CentringCase{1, 1, -84, -54}));

TEST(SuspendWindow, CreatesTheThreeButtonsAsChildrenWithTheirIdentifiersAndRectangles) {
  Outcome o = RunSuspend(Launch{});
  ASSERT_EQ(o.exitCode, 0) << o.Dump();
  std::string hwnd = MainWindow(o);
  // The identifiers here are the values that later arrive in the low word of WM_COMMAND, so they
  // must agree with the command cases further down.
  struct Expected {
    const char* text;
    uint32_t id;
    int x, y;
  } expected[] = {{"Suspend", 1000, 10, 10}, {"Reset", 1001, 90, 10}, {"Quit", 1002, 90, 55}};
  std::vector<Call> buttons = Buttons(o);
  ASSERT_EQ(buttons.size(), 3u) << o.Dump();
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].text);
    const Call& b = buttons[i];
    EXPECT_EQ(b["lpWindowName"], expected[i].text);
    // For a child window the menu argument carries the control identifier, hence 1000 is expected
    // as "0x000003E8".
    EXPECT_EQ(b["hMenu"], Hex(expected[i].id));
    EXPECT_EQ(b["x"], std::to_string(expected[i].x));
    EXPECT_EQ(b["y"], std::to_string(expected[i].y));
    EXPECT_EQ(b["nWidth"], "70");
    EXPECT_EQ(b["nHeight"], "25");
    // WS_CHILD (0x40000000), WS_VISIBLE (0x10000000) and WS_TABSTOP (0x00010000); the low bits are
    // zero, which makes a plain push button.
    EXPECT_EQ(b["dwStyle"], "0x50010000");
    EXPECT_EQ(b["dwExStyle"], "0x00000000");
    EXPECT_EQ(b["hWndParent"], hwnd);
    EXPECT_EQ(b["hInstance"], kEntryInstance);
    EXPECT_EQ(b["lpParam"], "null");
    EXPECT_NE(b["result"], "null");
  }
  // All three while the main window is created: before it is shown.
  EXPECT_LT(o.IndexOf("CreateWindowExW", o.IndexOf("CreateWindowExW") + 3), o.IndexOf("ShowWindow"));
}

// One state of the board's GPIO library and the traces it must leave.
struct GpioCase {
  const char* gpio;
  const char* box;       // expected message box text, or null
  // False when the library could not be opened, as there is then no handle to set a pin up with.
  bool setupTried;
  // How many handles must be closed: one for each successful open, even when the pin set-up failed
  // afterwards.
  int closes;
};

class SuspendGpio : public ::testing::TestWithParam<GpioCase> {};

// Runs the same two clicks on each board, so a GPIO failure may add an error box but must not
// change how the buttons behave.
TEST_P(SuspendGpio, SetsPin112UpOrReportsTheFailureOnceAndStaysUsable) {
  const GpioCase& c = GetParam();
  Launch run;
  run.board.gpio = c.gpio;
  // The error box comes first and holds the window until it is answered.
  run.input = std::string(c.box ? "click OK;" : "") + "click Suspend;click Quit";
  Outcome o = RunSuspend(run);
  ASSERT_EQ(o.exitCode, 0) << o.Dump();
  std::string hwnd = MainWindow(o);

  ASSERT_EQ(o.Count("GpioOpenHandle"), 1) << o.Dump();
  int open = o.IndexOf("GpioOpenHandle");
  EXPECT_GT(open, o.IndexOf("CreateWindowExW", o.IndexOf("CreateWindowExW") + 3)) << "after the buttons";
  // Kept to check that the set-up and the close both use the handle this open returned.
  std::string handle = o.calls[size_t(open)]["result"];

  std::vector<Call> setups = o.All("GpioSetupInterruptPin");
  if (c.setupTried) {
    ASSERT_EQ(setups.size(), 1u) << o.Dump();
    const Call& s = setups[0];
    EXPECT_EQ(s["hGpio"], handle);
    EXPECT_EQ(s["bank"], "4");
    EXPECT_EQ(s["pin"], "19");
    EXPECT_EQ(s["trigger"], "0");
    EXPECT_EQ(s["pull"], "1");
    EXPECT_EQ(s["eventName"], "GpioEvent\\Pin112");
    EXPECT_EQ(s["wakeSource"], "1");
  } else {
    EXPECT_TRUE(setups.empty()) << o.Dump();
  }

  std::vector<Call> boxes = o.All("MessageBoxW");
  if (c.box) {
    ASSERT_EQ(boxes.size(), 1u) << o.Dump();
    EXPECT_EQ(boxes[0]["hWnd"], hwnd);
    EXPECT_EQ(boxes[0]["lpText"], c.box);
    EXPECT_EQ(boxes[0]["lpCaption"], "Error");
    // MB_OK with the exclamation icon, so the box has the single OK button that the script clicks.
    EXPECT_EQ(boxes[0]["uType"], "0x00000030");
    EXPECT_LT(o.IndexOf("MessageBoxW"), o.IndexOf("ShowWindow")) << "the box comes before the window is shown";
    // Windowless, the box is written out with its caption.
    EXPECT_EQ(o.ErrorLines(std::string("[Error] ") + c.box), 1) << o.errors;
  } else {
    EXPECT_TRUE(boxes.empty()) << o.Dump();
  }

  // The buttons work whatever GPIO did: one suspend, then the quit. Each
  // click reaches the window procedure as WM_COMMAND with the button's
  // identifier (BN_CLICKED in the high word) and handle; the suspend asks for
  // POWER_STATE_SUSPEND with no name and no options.
  EXPECT_EQ(o.ErrorLines("PM: suspend"), 1) << o.errors;
  // Filtered by the main window's handle, because the OK click belongs to the message box and must
  // not be counted among the program's commands.
  std::vector<Call> commands;
  for (const Call& m : o.All("ControlMessage"))
    if (m["hWnd"] == hwnd) commands.push_back(m);
  ASSERT_EQ(commands.size(), 2u) << o.Dump();
  // 1000 (Suspend) and 1002 (Quit) in hexadecimal, in the order of the script's clicks.
  const char* ids[] = {"0x000003E8", "0x000003EA"};
  std::vector<Call> clicks = o.All("InputClick");
  ASSERT_EQ(clicks.size(), c.box ? 3u : 2u) << o.Dump();
  if (c.box) {
    EXPECT_EQ(clicks[0]["text"], "OK");
    // Dropping the OK click lines the rest up with the commands, so that clicks[i] and commands[i]
    // describe the same press below.
    clicks.erase(clicks.begin());
  }
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(commands[i]["hWnd"], hwnd);
    EXPECT_EQ(commands[i]["Msg"], "0x0111");
    EXPECT_EQ(commands[i]["wParam"], ids[i]);
    EXPECT_EQ(commands[i]["lParam"], clicks[i]["hWnd"]);
  }
  std::vector<Call> power = o.All("SetSystemPowerState");
  ASSERT_EQ(power.size(), 1u) << o.Dump();
  EXPECT_EQ(power[0]["pwsSystemState"], "null");
  EXPECT_EQ(power[0]["StateFlags"], "0x00200000");
  EXPECT_EQ(power[0]["Options"], "0x00000000");
  EXPECT_GT(o.IndexOf("SetSystemPowerState"), o.IndexOf("ControlMessage")) << o.Dump();
  ASSERT_GE(o.IndexOf("WindowDestroyed"), 0) << o.Dump();

  std::vector<Call> closes = o.All("GpioCloseHandle");
  // None for the absent library, since nothing was opened; one for the other two boards. The
  // failed set-up keeps its handle until the window goes, it is not closed at the point of
  // failure.
  ASSERT_EQ(int(closes.size()), c.closes) << o.Dump();
  if (c.closes) {
    EXPECT_EQ(closes[0]["hGpio"], handle);
    EXPECT_EQ(closes[0]["result"], "1");
    // After the quit message is posted, while the window is destroyed.
    EXPECT_GT(o.IndexOf("GpioCloseHandle"), o.IndexOf("PostQuitMessage"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boards, SuspendGpio,
    ::testing::Values(GpioCase{"ok", nullptr, true, 1}, GpioCase{"absent", "Failed to open GPIO driver", false, 0},
                      GpioCase{"setup-fails", "Failed to setup GPIO pin 112 as interrupt pin", true, 1}),
    [](const ::testing::TestParamInfo<GpioCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so
      // "setup-fails" has to become "setup_fails".
      std::string name = info.param.gpio;
      for (char& ch : name)
        if (ch == '-') ch = '_';
      return name;
    });

// One WM_COMMAND parameter and its expected effect. When all three effects are zero or false, the
// command must be swallowed without any action.
struct CommandCase {
  const char* name;
  uint32_t wParam;
  int suspends;   // "PM: suspend" lines
  bool reset;     // the board resets: the program ends at once with the board's reset code
  bool quits;     // the window is destroyed by the command itself
};

class SuspendCommand : public ::testing::TestWithParam<CommandCase> {};

// Sends WM_COMMAND straight to the window, which allows high words and identifiers that no real
// button click would produce.
TEST_P(SuspendCommand, ActsOnTheLowWordOnlyAndYieldsZero) {
  const CommandCase& c = GetParam();
  Launch run;
  // The script step is message, wParam, lParam; the Suspend case reads "send 0x0111 0x000003E8 0".
  // The zero lParam means no control handle comes along, and the command must work without one.
  run.input = "send 0x0111 " + Hex(c.wParam) + " 0";
  Outcome o = RunSuspend(run);
  std::string hwnd = MainWindow(o);

  EXPECT_EQ(o.ErrorLines("PM: suspend"), c.suspends) << o.Dump();
  EXPECT_EQ(o.ErrorLines("PM: reset"), c.reset ? 1 : 0) << o.Dump();
  // The power manager is asked for the state by its flags alone: no state
  // name, POWER_STATE_SUSPEND or POWER_STATE_RESET, no options.
  std::vector<Call> power = o.All("SetSystemPowerState");
  // The total is checked as well as the flags, so a suspend case cannot slip in a reset. For
  // unlisted identifiers it is zero and the loop below has nothing to visit.
  ASSERT_EQ(int(power.size()), c.suspends + (c.reset ? 1 : 0)) << o.Dump();
  for (const Call& p : power) {
    EXPECT_EQ(p["pwsSystemState"], "null") << p.line;
    EXPECT_EQ(p["StateFlags"], c.reset ? "0x00800000" : "0x00200000") << p.line;
    EXPECT_EQ(p["Options"], "0x00000000") << p.line;
  }
  // This holds for unlisted identifiers too: the program answers them itself with zero.
  EXPECT_EQ(DefaultHandled(o, hwnd, "0x0111"), 0) << "commands never reach the default handling\n" << o.Dump();
  if (c.reset) {
    EXPECT_EQ(o.exitCode, ceplat::kExitBoardReset) << o.Dump();  // the board's reset takes the program with it
    // A send is recorded when its handling returns. The reset ends the process inside the
    // handling, so that record must be missing.
    EXPECT_EQ(o.Count("InputSend"), 0) << o.Dump();
    EXPECT_EQ(o.Count("WindowDestroyed"), 0) << "no clean-up of its own\n" << o.Dump();
    EXPECT_EQ(o.Count("GpioCloseHandle"), 0) << o.Dump();
    return;
  }
  ASSERT_EQ(o.exitCode, 0) << o.Dump();
  ASSERT_EQ(o.Count("InputSend"), 1) << o.Dump();
  EXPECT_EQ(o.All("InputSend")[0]["result"], "0x00000000");
  int sent = o.IndexOf("InputSend");
  int destroyed = o.IndexOf("WindowDestroyed");
  ASSERT_GE(destroyed, 0) << o.Dump();
  // The position of the destruction relative to the send's record tells a window closed by the
  // command from one closed later by the end of the script.
  if (c.quits) {
    // Quit: the close request goes to the main window and is handled before the command returns.
    EXPECT_LT(destroyed, sent) << o.Dump();
    int close = o.IndexOf("SendMessageW");
    ASSERT_GE(close, 0) << o.Dump();
    EXPECT_EQ(o.calls[size_t(close)]["hWnd"], hwnd);
    EXPECT_EQ(o.calls[size_t(close)]["Msg"], "0x0010");
    EXPECT_EQ(o.calls[size_t(close)]["wParam"], "0x00000000");
    EXPECT_EQ(o.calls[size_t(close)]["lParam"], "0x00000000");
    // The program leaves WM_CLOSE to the default handling, which destroys the window.
    EXPECT_EQ(DefaultHandled(o, hwnd, "0x0010"), 1) << o.Dump();
    EXPECT_EQ(o.Count("InputEnd"), 0) << o.Dump();
  } else {
    // The window is still there afterwards: only the end of the input closes it.
    EXPECT_GT(destroyed, sent) << o.Dump();
    EXPECT_EQ(o.Count("InputEnd"), 1) << o.Dump();
    EXPECT_EQ(o.Count("SendMessageW"), 0) << o.Dump();
  }
}

// High words vary while the low word decides: 0xBEEF0000 | 1000 is 0xBEEF03E8, whose low word
// 0x03E8 is still Suspend. In the opposite case 1000 << 16 is 0x03E80000, whose low word is 0, so
// nothing happens. 999 and 1003 probe just outside the listed range.
INSTANTIATE_TEST_SUITE_P(
    Identifiers, SuspendCommand,
    ::testing::Values(CommandCase{"Suspend", 1000, 1, false, false},
                      CommandCase{"SuspendWithNotificationCode", 0xBEEF0000u | 1000, 1, false, false},
                      CommandCase{"SuspendWithAllHighBits", 0xFFFF0000u | 1000, 1, false, false},
                      CommandCase{"Reset", 1001, 0, true, false},
                      CommandCase{"ResetWithNotificationCode", 0x00050000u | 1001, 0, true, false},
                      CommandCase{"Quit", 1002, 0, false, true},
                      CommandCase{"QuitWithNotificationCode", 0x00010000u | 1002, 0, false, true},
                      CommandCase{"Unlisted1003", 1003, 0, false, false},
                      CommandCase{"Unlisted999", 999, 0, false, false},
                      CommandCase{"Zero", 0, 0, false, false},
                      // 1000 in the high word only: the low word decides
                      CommandCase{"HighWordOnly", 1000u << 16, 0, false, false}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// Pairs each suspend with a resume, showing that the program carries on after waking and accepts
// the next press.
TEST(SuspendWindow, SuspendCanBePressedAgainAndTheWindowStays) {
  Launch run;
  run.input = "click Suspend;click Suspend;click Suspend;click Quit";
  Outcome o = RunSuspend(run);
  ASSERT_EQ(o.exitCode, 0) << o.Dump();
  EXPECT_EQ(o.ErrorLines("PM: suspend"), 3) << o.errors;
  EXPECT_EQ(o.ErrorLines("PM: resume"), 3) << o.errors;
  // The window is destroyed only by the fourth click, Quit.
  std::vector<int> clicks;
  // Walks the raw record because the positions are needed here, and All hands back the calls
  // without them.
  for (size_t i = 0; i < o.calls.size(); ++i)
    if (o.calls[i].name == "InputClick") clicks.push_back(int(i));
  ASSERT_EQ(clicks.size(), 4u) << o.Dump();
  EXPECT_GT(o.IndexOf("WindowDestroyed"), clicks[3]) << o.Dump();
}

struct QuitCase {
  const char* name;
  const char* input;
  // Each listed message must reach the default handling exactly once. The list does not claim to
  // be complete: other messages may arrive there as well.
  std::vector<std::string> defaultMessages;  // what reaches DefWindowProcW for the main window on the way out
};

class SuspendQuit : public ::testing::TestWithParam<QuitCase> {};

// Whichever way the user leaves, the end must be the same: one quit message with code 0, and exit
// code 0 from the process.
TEST_P(SuspendQuit, DestroysTheWindowAndExitsZero) {
  const QuitCase& c = GetParam();
  Launch run;
  run.input = c.input;
  Outcome o = RunSuspend(run);
  ASSERT_EQ(o.exitCode, 0) << o.Dump();
  std::string hwnd = MainWindow(o);
  for (const std::string& msg : c.defaultMessages) EXPECT_EQ(DefaultHandled(o, hwnd, msg), 1) << msg << "\n" << o.Dump();
  ASSERT_EQ(o.Count("PostQuitMessage"), 1) << o.Dump();
  EXPECT_EQ(o.All("PostQuitMessage")[0]["nExitCode"], "0");
  // The main window and its three buttons are gone, and the input's own end was not needed.
  EXPECT_EQ(o.Count("WindowDestroyed"), 4) << o.Dump();
  // Zero here proves that the button or close box ended the program. A script that merely ran out
  // would also give exit code 0.
  EXPECT_EQ(o.Count("InputEnd"), 0) << o.Dump();
}

// The close box first sends WM_SYSCOMMAND (0x0112), whose default handling leads to WM_CLOSE
// (0x0010). The Quit button sends WM_CLOSE directly, so its list has one entry. The wait of 20
// milliseconds checks that idling in the message loop changes nothing.
INSTANTIATE_TEST_SUITE_P(Ways, SuspendQuit,
                         ::testing::Values(QuitCase{"QuitButton", "click Quit", {"0x0010"}},
                                           QuitCase{"CloseBox", "close", {"0x0112", "0x0010"}},
                                           QuitCase{"CloseBoxAfterAWait", "wait 20;close", {"0x0112", "0x0010"}}),
                         [](const ::testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

struct StartFailureCase {
  const char* name;
  // Name of the window manager call that is made to fail, spelled as in the record.
  const char* fail;
};

class SuspendStartFailure : public ::testing::TestWithParam<StartFailureCase> {};

// Both failures must look alike from outside: exit code 16, silence, and none of the later
// start-up steps.
TEST_P(SuspendStartFailure, ExitsSixteenAtOnceWithNoBoxAndNoLoop) {
  Launch run;
  run.guiFail = GetParam().fail;
  // The step is a probe: if a message loop did run, it would leave an InputWait record, which is
  // checked for below.
  run.input = "wait 0";  // would be played by the message loop
  Outcome o = RunSuspend(run);
  EXPECT_EQ(o.exitCode, 16) << o.Dump();
  EXPECT_EQ(o.Count("MessageBoxW"), 0) << o.Dump();
  EXPECT_EQ(o.Count("InputWait"), 0) << "no message loop ran\n" << o.Dump();
  EXPECT_EQ(o.Count("ShowWindow"), 0) << o.Dump();
  EXPECT_EQ(o.Count("GpioOpenHandle"), 0) << "creation never reached OnCreate\n" << o.Dump();
  // Checked besides the call record, since a box on a windowless run is also written to standard
  // error.
  EXPECT_EQ(o.ErrorLines("MessageBox"), 0) << o.errors;
}

INSTANTIATE_TEST_SUITE_P(Calls, SuspendStartFailure,
                         ::testing::Values(StartFailureCase{"RegisterClass", "RegisterClassW"},
                                           StartFailureCase{"CreateWindow", "CreateWindowExW"}),
                         [](const ::testing::TestParamInfo<StartFailureCase>& info) {
                           return std::string(info.param.name);
                         });

// One message the program does not handle itself, with parameters chosen so that a lost or altered
// bit would show.
struct UnlistedCase {
  const char* name;
  uint32_t msg;
  uint32_t wParam;
  // Signed, so that negative values can be given; the record shows the same bits unsigned, and -5
  // is expected as "0xFFFFFFFB".
  int32_t lParam;
};

class SuspendUnlisted : public ::testing::TestWithParam<UnlistedCase> {};

TEST_P(SuspendUnlisted, ReachesTheDefaultHandlingWithAllFourArgumentsUnchanged) {
  const UnlistedCase& c = GetParam();
  Launch run;
  run.input = "send " + Hex(c.msg) + " " + Hex(c.wParam) + " " + std::to_string(c.lParam);
  Outcome o = RunSuspend(run);
  ASSERT_EQ(o.exitCode, 0) << o.Dump();
  std::string hwnd = MainWindow(o);
  // At least 1, because the record just before it is read next and index 0 would have none.
  int sent = o.IndexOf("InputSend");
  ASSERT_GE(sent, 1) << o.Dump();
  // The call just before the send's own record is the default handling of it.
  const Call& d = o.calls[size_t(sent) - 1];
  ASSERT_EQ(d.name, "DefWindowProcW") << o.Dump();
  EXPECT_EQ(d["hWnd"], hwnd);
  // "0x" with four digits and the terminator takes 7 of the 8 bytes, enough for the highest
  // message number used, 0xFFFF. The case table must stay within 16 bits.
  char msg[8];
  snprintf(msg, sizeof msg, "0x%04X", c.msg);
  EXPECT_EQ(d["Msg"], msg);
  EXPECT_EQ(d["wParam"], Hex(c.wParam));
  EXPECT_EQ(d["lParam"], Hex(uint32_t(c.lParam)));
  // The default handling's zero must come back to the sender as the result.
  EXPECT_EQ(o.All("InputSend")[0]["result"], "0x00000000");
}

INSTANTIATE_TEST_SUITE_P(Messages, SuspendUnlisted,
                         ::testing::Values(UnlistedCase{"User", 0x0400, 0xDEADBEEF, -5},
                                           UnlistedCase{"Null", 0x0000, 0, 0},
                                           UnlistedCase{"Timer", 0x0113, 7, 0x12345678},
                                           UnlistedCase{"LeftButtonDown", 0x0201, 1, 0x00100020},
                                           UnlistedCase{"KeyDown", 0x0100, 0x41, 0x001E0001},
                                           UnlistedCase{"Move", 0x0003, 0, 0x00B90139},
                                           UnlistedCase{"HighestNumber", 0xFFFF, 0xFFFFFFFF, -1}),
                         [](const ::testing::TestParamInfo<UnlistedCase>& info) {
                           return std::string(info.param.name);
                         });

// Sends WM_PAINT (0x000F) by hand, after the paint made at start-up, and inspects the records that
// this second paint leaves.
TEST(SuspendWindow, PaintIsHandledByTheProgramAndDrawsNothing) {
  Launch run;
  run.input = "send 0x000F 0 0";
  Outcome o = RunSuspend(run);
  ASSERT_EQ(o.exitCode, 0) << o.Dump();
  std::string hwnd = MainWindow(o);
  int sent = o.IndexOf("InputSend");
  // Two earlier records are needed, the beginning and the end of the paint, or the indexing below
  // would have nothing to look at.
  ASSERT_GE(sent, 2) << o.Dump();
  EXPECT_EQ(o.calls[size_t(sent) - 1].name, "EndPaint") << o.Dump();
  // BeginPaint's own background erase is the only default handling in between.
  int begin = sent - 1;
  while (begin > 0 && o.calls[size_t(begin)].name != "BeginPaint") --begin;
  // The backward walk stops at the nearest BeginPaint, thus the one of this send and not the
  // start-up paint. Had there been none it would stop at index 0, and the handle check would
  // examine an unrelated record.
  EXPECT_EQ(o.calls[size_t(begin)]["hWnd"], hwnd);
  for (int i = begin; i < sent; ++i) EXPECT_NE(o.calls[size_t(i)]["Msg"], "0x000F") << o.calls[size_t(i)].line;
  EXPECT_EQ(DefaultHandled(o, hwnd, "0x000F"), 0) << o.Dump();
}

// Guards the harness itself: a mistyped step must end in its own exit code, 99, so it cannot be
// mistaken for a result of the program.
TEST(SuspendWindow, ABrokenInputScriptIsReportedAndNothingRuns) {
  // Three kinds of mistake: a known step whose target does not exist, a step that is not known,
  // and a known step with an unusable argument.
  struct Case {
    const char* input;
    const char* says;
  } cases[] = {
      {"click Nope", "no visible button of the front windows has the text \"Nope\""},
      {"jump 3", "unknown step"},
      {"wait soon", "wait needs a time in milliseconds"},
  };
  // A new process for each script, as the first bad step ends the run; the trace names the script
  // in any failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Launch run;
    run.input = c.input;
    Outcome o = RunSuspend(run);
    EXPECT_EQ(o.exitCode, 99) << o.Dump();
    EXPECT_EQ(o.ErrorLines(c.says), 1) << o.errors;
    // The run stops without closing the window, so no orderly shutdown hides the error.
    EXPECT_EQ(o.Count("WindowDestroyed"), 0) << o.Dump();
  }
}

}  // namespace
