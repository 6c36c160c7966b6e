// Suspend on a real X server (Xvfb): the board's screen is drawn with the
// centred window and its three buttons, a screenshot is taken, and a pointer
// click on "Quit" delivered through X ends the program with exit code 0. On a
// board without a GPIO driver the error box is on the screen, before the window,
// until it is answered (OK clicked, Enter or Escape). Skipped when Xvfb is not installed.
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines macros (None, Bool, Status) that its headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "harness.h"

namespace {

using suspendtest::Call;
using suspendtest::Outcome;
using suspendtest::Launch;

std::string FindInPath(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t colon = dirs.find(':', pos);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(pos, colon - pos) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    pos = colon + 1;
  }
  return std::string();
}

// An Xvfb server of the board's screen size on a free display number.
class Xvfb {
 public:
  bool Start(const std::string& program, int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      std::string fd = std::to_string(fds[1]);
      std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
      execl(program.c_str(), program.c_str(), "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
            "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (poll(&p, 1, 200) > 0) {
        char c;
        ssize_t n = read(fds[0], &c, 1);
        if (n <= 0 || c == '\n') break;
        number += c;
      }
    }
    close(fds[0]);
    if (number.empty()) return false;
    name_ = ":" + number;
    return true;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Waits for the record to hold a call of that name; returns it (name empty on time-out).
Call WaitForCall(const std::string& trace, const std::string& name, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const Call& c : suspendtest::ReadTrace(trace))
      if (c.name == name) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Call{};
}

unsigned long PixelAt(XImage* image, int x, int y) { return XGetPixel(image, x, y) & 0xFFFFFF; }

void Click(Display* dpy, Window window, int x, int y) {
  for (int type : {ButtonPress, ButtonRelease}) {
    XEvent e{};
    e.xbutton.type = type;
    e.xbutton.display = dpy;
    e.xbutton.window = window;
    e.xbutton.root = DefaultRootWindow(dpy);
    e.xbutton.x = x;
    e.xbutton.y = y;
    e.xbutton.x_root = x;
    e.xbutton.y_root = y;
    e.xbutton.button = Button1;
    e.xbutton.same_screen = True;
    XSendEvent(dpy, window, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &e);
  }
  XFlush(dpy);
}

TEST(SuspendDisplay, DrawsTheCentredWindowTakesAScreenshotAndQuitsOnARealClick) {
  std::string xvfb = FindInPath("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb server;
  ASSERT_TRUE(server.Start(xvfb, 800, 480)) << "Xvfb did not start";

  Launch run;
  run.display = server.name();
  run.input = "wait 600000";  // the person's click ends it, not the script
  Outcome o;
  int pid = suspendtest::StartSuspend(run, &o);
  std::string trace = o.boardDir + "/trace.txt";
  Call shown = WaitForCall(trace, "DisplayShown", 30000);
  if (shown.name.empty()) {
    kill(pid, SIGKILL);
    suspendtest::WaitSuspend(pid, 1000, &o);
    FAIL() << "the screen was never shown\n" << o.Dump();
  }
  EXPECT_EQ(shown["width"], "800");
  EXPECT_EQ(shown["height"], "480");
  Window window = static_cast<Window>(std::strtoul(shown["window"].c_str(), nullptr, 16));

  // The screenshot, as the README shows it.
  std::string shot = suspendtest::BinDir() + "/suspend-screenshot.png";
  std::string xwd = FindInPath("xwd"), convert = FindInPath("convert");
  if (!xwd.empty() && !convert.empty()) {
    std::string command = xwd + " -root -silent -display " + server.name() + " | " + convert + " xwd:- png:" + shot;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream png(shot, std::ios::binary);
    char magic[4] = {};
    png.read(magic, 4);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG") << shot;
  }

  Display* dpy = XOpenDisplay(server.name().c_str());
  ASSERT_NE(dpy, nullptr);
  XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, 800, 480, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  // Window at (315, 185); client area 3 frame pixels and a 20-pixel caption in.
  const int clientX = 315 + 3, clientY = 185 + 3 + 20;
  struct Probe {
    const char* what;
    int x, y;
    unsigned long colour;
  } probes[] = {
      {"desktop above the window", 400, 100, 0x3A6EA5},
      {"desktop left of the window", 310, 240, 0x3A6EA5},
      {"caption bar", 315 + 3 + 1, 185 + 3 + 1, 0x0A246A},
      {"empty lower left of the client area (white class brush)", clientX + 40, clientY + 67, 0xFFFFFF},
      {"between the top buttons", clientX + 85, clientY + 20, 0xFFFFFF},
      {"Suspend button face", clientX + 10 + 4, clientY + 10 + 4, 0xC0C0C0},
      {"Reset button face", clientX + 90 + 4, clientY + 10 + 4, 0xC0C0C0},
      {"Quit button face", clientX + 90 + 4, clientY + 55 + 4, 0xC0C0C0},
      {"right of the window", 315 + 171, 240, 0x3A6EA5},
  };
  for (const Probe& p : probes)
    EXPECT_EQ(PixelAt(image, p.x, p.y), p.colour) << p.what << " at (" << p.x << ", " << p.y << ")";
  XDestroyImage(image);
  EXPECT_EQ(o.Count("MessageBoxShown"), 0);

  Click(dpy, window, clientX + 90 + 35, clientY + 55 + 12);  // the middle of "Quit"
  XCloseDisplay(dpy);
  suspendtest::WaitSuspend(pid, 30000, &o);
  EXPECT_EQ(o.exitCode, 0) << o.Dump();
  EXPECT_EQ(o.Count("PostQuitMessage"), 1) << o.Dump();
  EXPECT_EQ(o.Count("InputClick"), 0) << "the click came from the display, not the script\n" << o.Dump();
  EXPECT_EQ(o.Count("SendMessageW"), 1) << o.Dump();
}

void Key(Display* dpy, Window window, KeySym sym) {
  for (int type : {KeyPress, KeyRelease}) {
    XEvent e{};
    e.xkey.type = type;
    e.xkey.display = dpy;
    e.xkey.window = window;
    e.xkey.root = DefaultRootWindow(dpy);
    e.xkey.keycode = XKeysymToKeycode(dpy, sym);
    e.xkey.same_screen = True;
    XSendEvent(dpy, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &e);
  }
  XFlush(dpy);
}

// How the person answers the box.
enum class Answer { ClickOk, Enter, Escape };

class SuspendDisplayBox : public ::testing::TestWithParam<Answer> {};

TEST_P(SuspendDisplayBox, TheGpioErrorBoxWaitsForItsAnswerBeforeTheWindowIsShown) {
  std::string xvfb = FindInPath("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb server;
  ASSERT_TRUE(server.Start(xvfb, 480, 272)) << "Xvfb did not start";

  Launch run;
  run.board.width = 480;
  run.board.height = 272;
  run.board.gpio = "absent";
  run.display = server.name();
  run.input = "wait 600000";
  Outcome o;
  int pid = suspendtest::StartSuspend(run, &o);
  std::string trace = o.boardDir + "/trace.txt";
  Call shown = WaitForCall(trace, "DisplayShown", 30000);
  Call box = WaitForCall(trace, "MessageBoxShown", 30000);
  if (shown.name.empty() || box.name.empty()) {
    kill(pid, SIGKILL);
    suspendtest::WaitSuspend(pid, 1000, &o);
    FAIL() << "the screen or the box was never shown\n" << o.Dump();
  }
  Window window = static_cast<Window>(std::strtoul(shown["window"].c_str(), nullptr, 16));
  int okLeft = std::atoi(box["okLeft"].c_str()), okTop = std::atoi(box["okTop"].c_str());
  int okRight = std::atoi(box["okRight"].c_str()), okBottom = std::atoi(box["okBottom"].c_str());
  ASSERT_GT(okRight, okLeft);
  ASSERT_GT(okBottom, okTop);

  Display* dpy = XOpenDisplay(server.name().c_str());
  ASSERT_NE(dpy, nullptr);
  // The window sits at (155, 81), nearly all of it under the box; "Quit" is at client (90, 55).
  const int quitX = 155 + 3 + 90 + 35, quitY = 81 + 3 + 20 + 55 + 12;
  // A click on the box away from its OK does not answer it, and does not reach the window.
  Click(dpy, window, quitX, quitY);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const Call& c : suspendtest::ReadTrace(trace)) {
    EXPECT_NE(c.name, "PostQuitMessage") << "a click reached the window under the box";
    EXPECT_NE(c.name, "MessageBoxW") << "the box was answered without a click on OK";
  }

  // The box comes while the window is created, before the window is first shown:
  // the strips of the window's place that the box leaves free are still desktop.
  const int stripX = 200, topStrip = 81, bottomStrip = 81 + 110 - 1;
  XImage* during = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, 480, 272, AllPlanes, ZPixmap);
  ASSERT_NE(during, nullptr);
  EXPECT_EQ(PixelAt(during, stripX, topStrip), 0x3A6EA5u) << "the window is on the screen before the box is answered";
  EXPECT_EQ(PixelAt(during, stripX, bottomStrip), 0x3A6EA5u);
  EXPECT_EQ(PixelAt(during, (okLeft + okRight) / 2 - 20, okTop + 3), 0xC0C0C0u) << "the OK button's face";
  XDestroyImage(during);

  switch (GetParam()) {
    case Answer::ClickOk: Click(dpy, window, (okLeft + okRight) / 2, (okTop + okBottom) / 2); break;
    case Answer::Enter: Key(dpy, window, XK_Return); break;
    case Answer::Escape: Key(dpy, window, XK_Escape); break;
  }
  Call boxDone = WaitForCall(trace, "MessageBoxW", 30000);
  EXPECT_EQ(boxDone["lpText"], "Failed to open GPIO driver");
  EXPECT_EQ(boxDone["result"], "1");
  ASSERT_FALSE(WaitForCall(trace, "UpdateWindow", 30000).name.empty()) << "the window was not shown after the box";
  // Now the window is shown: its frame where the strips were.
  bool shownAfter = false;
  for (int i = 0; i < 100 && !shownAfter; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    XImage* after = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, 480, 272, AllPlanes, ZPixmap);
    ASSERT_NE(after, nullptr);
    shownAfter = PixelAt(after, stripX, topStrip) != 0x3A6EA5u && PixelAt(after, stripX, bottomStrip) != 0x3A6EA5u;
    XDestroyImage(after);
  }
  EXPECT_TRUE(shownAfter) << "the window did not appear after the box";
  Click(dpy, window, quitX, quitY);
  XCloseDisplay(dpy);
  suspendtest::WaitSuspend(pid, 30000, &o);
  EXPECT_EQ(o.exitCode, 0) << o.Dump();
  EXPECT_EQ(o.Count("MessageBoxW"), 1) << o.Dump();
  EXPECT_EQ(o.Count("PostQuitMessage"), 1) << o.Dump();
  EXPECT_EQ(o.Count("GpioCloseHandle"), 0) << o.Dump();
  EXPECT_LT(o.IndexOf("MessageBoxW"), o.IndexOf("ShowWindow")) << o.Dump();
}

INSTANTIATE_TEST_SUITE_P(Answers, SuspendDisplayBox,
                         ::testing::Values(Answer::ClickOk, Answer::Enter, Answer::Escape),
                         [](const ::testing::TestParamInfo<Answer>& info) {
                           return std::string(info.param == Answer::ClickOk ? "ClickOk"
                                              : info.param == Answer::Enter ? "Enter"
                                                                            : "Escape");
                         });

// The "Error" box for a failed pin setup, on screens of several sizes: the box
// holds all of its text (one line where it fits, wrapped where the screen is too
// narrow), stays on the screen, and shows the exclamation icon at its left.
struct BoxScreen {
  int width, height;
  bool wraps;
};

class SuspendDisplayBoxLayout : public ::testing::TestWithParam<BoxScreen> {};

TEST_P(SuspendDisplayBoxLayout, TheBoxHoldsItsTextAndShowsItsIcon) {
  std::string xvfb = FindInPath("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
  const BoxScreen screen = GetParam();
  Xvfb server;
  ASSERT_TRUE(server.Start(xvfb, screen.width, screen.height)) << "Xvfb did not start";

  Launch run;
  run.board.width = screen.width;
  run.board.height = screen.height;
  run.board.gpio = "setup-fails";
  run.display = server.name();
  run.input = "wait 600000";
  Outcome o;
  int pid = suspendtest::StartSuspend(run, &o);
  std::string trace = o.boardDir + "/trace.txt";
  Call shown = WaitForCall(trace, "DisplayShown", 30000);
  Call box = WaitForCall(trace, "MessageBoxShown", 30000);
  if (shown.name.empty() || box.name.empty()) {
    kill(pid, SIGKILL);
    suspendtest::WaitSuspend(pid, 1000, &o);
    FAIL() << "the screen or the box was never shown\n" << o.Dump();
  }
  const int left = std::atoi(box["left"].c_str()), top = std::atoi(box["top"].c_str());
  const int right = std::atoi(box["right"].c_str()), bottom = std::atoi(box["bottom"].c_str());
  const int lines = std::atoi(box["lines"].c_str());
  EXPECT_GE(left, 0);
  EXPECT_GE(top, 0);
  EXPECT_LE(right, screen.width);
  EXPECT_LE(bottom, screen.height);
  EXPECT_EQ(lines > 1, screen.wraps) << "lines=" << lines;
  // The OK button below the last line of text, inside the box.
  const int clientX = left + 3, clientY = top + 3 + 20;
  EXPECT_GE(std::atoi(box["okTop"].c_str()), clientY + 14 + 16 * lines);
  EXPECT_LE(std::atoi(box["okBottom"].c_str()), bottom - 3);

  Display* dpy = XOpenDisplay(server.name().c_str());
  ASSERT_NE(dpy, nullptr);
  // The box is drawn once the icon's yellow is there (the window is not shown yet).
  XImage* image = nullptr;
  for (int i = 0; i < 150; ++i) {
    if (image) XDestroyImage(image);
    image = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, unsigned(screen.width), unsigned(screen.height), AllPlanes,
                      ZPixmap);
    ASSERT_NE(image, nullptr);
    if (PixelAt(image, clientX + 12 + 8, clientY + 8 + 26) == 0xFFFF00u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(PixelAt(image, clientX + 12 + 8, clientY + 8 + 26), 0xFFFF00u) << "the icon's triangle";
  EXPECT_EQ(PixelAt(image, clientX + 12 + 16, clientY + 8 + 14), 0x000000u) << "the icon's \"!\"";
  // Nothing of the box outside its rectangle: all desktop there.
  int outside = 0, firstX = -1, firstY = -1;
  for (int y = 0; y < screen.height; ++y)
    for (int x = 0; x < screen.width; ++x)
      if ((x < left || x >= right || y < top || y >= bottom) && PixelAt(image, x, y) != 0x3A6EA5u) {
        if (!outside++) firstX = x, firstY = y;
      }
  EXPECT_EQ(outside, 0) << "drawn past the box's edge, first at (" << firstX << ", " << firstY << ")";
  // The text is drawn: dark pixels on the line rows right of the icon.
  int textPixels = 0;
  for (int y = clientY + 14; y < clientY + 14 + 16 * lines; ++y)
    for (int x = clientX + 56; x < right - 3; ++x) textPixels += PixelAt(image, x, y) == 0x000000u;
  EXPECT_GT(textPixels, 40 * lines) << "no text in the box";
  XDestroyImage(image);
  XCloseDisplay(dpy);
  kill(pid, SIGKILL);
  suspendtest::WaitSuspend(pid, 5000, &o);
}

// One meaning for a script with or without a display: the error box comes
// first, so a script that clicks the window's buttons answers it first ("click
// OK"); one that does not is told so; a box the script leaves unanswered is
// answered when the script ends. Each script is run on the screen and without
// one, with the same outcome.
TEST(SuspendDisplay, AScriptMeansTheSameWithAndWithoutADisplay) {
  std::string xvfb = FindInPath("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb server;
  ASSERT_TRUE(server.Start(xvfb, 480, 272)) << "Xvfb did not start";
  const std::string hint = "a message box (\"Error\") is in front, waiting for its answer: answer it first, e.g. "
                           "start the script with \"click OK\"";
  struct Case {
    const char* input;
    int exitCode;        // -1: still running once the script is over (a display waits for its person)
    const char* says;    // on standard error; empty: nothing from the script
    bool answeredAtEnd;  // the box was answered by the end of the script
  };
  const Case cases[] = {
      {"click Quit", 99, hint.c_str(), false},
      {"click Suspend;click Quit", 99, hint.c_str(), false},
      {"click OK;click Quit", 0, "", false},
      {"click OK;click Suspend;click Quit", 0, "", false},
      {"wait 10;click Quit", 99, hint.c_str(), false},
      {"wait 10", -2, "", true},  // -2: 0 without a display (the end closes the window), -1 on one
  };
  for (const Case& c : cases) {
    for (bool onScreen : {true, false}) {
      SCOPED_TRACE(std::string(c.input) + (onScreen ? " (display)" : " (no display)"));
      Launch run;
      run.board.width = 480;
      run.board.height = 272;
      run.board.gpio = "absent";
      run.display = onScreen ? server.name() : "";
      run.input = c.input;
      Outcome o;
      int pid = suspendtest::StartSuspend(run, &o);
      suspendtest::WaitSuspend(pid, onScreen && c.exitCode == -2 ? 1500 : 30000, &o);
      int expected = c.exitCode == -2 ? (onScreen ? -1 : 0) : c.exitCode;
      EXPECT_EQ(o.exitCode, expected) << o.errors << o.Dump();
      if (*c.says) {
        EXPECT_EQ(o.ErrorLines(c.says), 1) << o.errors;
      } else {
        EXPECT_EQ(o.ErrorLines("SIMBOARD_INPUT"), 0) << o.errors;
      }
      std::vector<Call> boxes = o.All("MessageBoxW");
      ASSERT_EQ(boxes.size(), c.exitCode == 99 ? 0u : 1u) << o.Dump();  // a script error ends it inside the box
      std::vector<Call> shown = o.All("MessageBoxShown");
      ASSERT_EQ(shown.size(), 1u) << o.Dump();
      bool answered = false;
      for (const Call& e : o.All("InputEnd")) answered = answered || e["hWnd"] == shown[0]["hWnd"];
      EXPECT_EQ(answered, c.answeredAtEnd) << o.Dump();
      if (!boxes.empty()) { EXPECT_EQ(boxes[0]["result"], "1"); }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, SuspendDisplayBoxLayout,
                         ::testing::Values(BoxScreen{480, 272, false}, BoxScreen{240, 160, true},
                                           BoxScreen{800, 480, false}),
                         [](const ::testing::TestParamInfo<BoxScreen>& info) {
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

}  // namespace
