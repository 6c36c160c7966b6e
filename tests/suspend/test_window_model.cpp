// The window manager model in-process: the input script's syntax, classes,
// creation and destruction, the queue's order, buttons under the pointer, the
// close box and the screen's capabilities. The board is a small one made for this
// test program (640 x 200); there is no display.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board.h"
#include "common/test_files.h"
#include "gui_host.h"
#include "gui_internal.h"

namespace {

using ceplat::InputStep;
using Kind = ceplat::InputStep::Kind;

// A board of its own, and no display, before anything asks for them.
struct ModelBoard {
  // Runs while the program's globals are being built, so the environment is already clean and the
  // board directory already set when the first test body starts.
  ModelBoard() {
    unsetenv("DISPLAY");
    unsetenv("SIMBOARD_INPUT");
    unsetenv("SIMBOARD_TRACE");
    path = testfiles::MakeTempDir("window-model-");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its directory is handed over on the next line.
    std::ofstream(path + "/board.toml") << "[screen]\nwidth = 640\nheight = 200\n";
    simboard::SetBoardDirectory(path);
  }
  ~ModelBoard() {
    // The error_code overload keeps a failed removal from throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};
ModelBoard g_board;

// ---- input script ------------------------------------------------------------

struct ScriptCase {
  const char* script;
  std::vector<InputStep> steps;
};

// Each builder sets only the fields its kind uses and leaves the rest at their defaults, and Same
// compares them all.
InputStep Click(const char* t) { InputStep s; s.kind = Kind::Click; s.text = t; return s; }
InputStep Close() { InputStep s; s.kind = Kind::Close; return s; }
InputStep Wait(uint32_t ms) { InputStep s; s.kind = Kind::Wait; s.ms = ms; return s; }
InputStep Send(uint32_t m, uint32_t w, int32_t l) {
  InputStep s;
  s.kind = Kind::Send;
  s.message = m;
  s.wParam = w;
  s.lParam = l;
  return s;
}

// Compares every field whatever the kind, so a stray value in a field that the step's kind does
// not use also counts as a difference.
bool Same(const InputStep& a, const InputStep& b) {
  return a.kind == b.kind && a.text == b.text && a.ms == b.ms && a.message == b.message && a.wParam == b.wParam &&
         a.lParam == b.lParam;
}

TEST(InputScript, ParsesEachStepKind) {
  // Blank steps between semicolons vanish, and spaces around a step are trimmed while those inside
  // a button's text stay. Numbers may be decimal or hexadecimal. The last argument of send is
  // signed 32-bit, so 0xFFFFFFFF is expected as -1, while the middle one is unsigned and keeps
  // 0xDEADBEEF.
  const ScriptCase cases[] = {
      {"", {}},
      {" ; ;", {}},
      {"click Quit", {Click("Quit")}},
      {"click  Two Words ", {Click("Two Words")}},
      {"close;wait 100", {Close(), Wait(100)}},
      {" wait 0 ;close;", {Wait(0), Close()}},
      {"wait 600000", {Wait(600000)}},
      {"wait 010", {Wait(10)}},  // decimal, not octal
      {"send 0x0111 1003 0", {Send(0x111, 1003, 0)}},
      {"send 0x400 0xDEADBEEF -5", {Send(0x400, 0xDEADBEEF, -5)}},
      {"send 16 0 0xFFFFFFFF", {Send(16, 0, -1)}},
      {"send 0 0 -2147483648", {Send(0, 0, INT32_MIN)}},
      {"click Suspend;click Suspend;click Quit", {Click("Suspend"), Click("Suspend"), Click("Quit")}},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.script);
    std::vector<InputStep> steps;
    std::string error;
    ASSERT_TRUE(ceplat::ParseInputScript(c.script, &steps, &error)) << error;
    // Must be an ASSERT: the loop below indexes c.steps with the parsed count, and unequal sizes
    // could read past its end.
    ASSERT_EQ(steps.size(), c.steps.size());
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_TRUE(Same(steps[i], c.steps[i])) << "step " << i;
  }
}

TEST(InputScript, RejectsAMalformedStepNamingItAndKeepsNothing) {
  // The limits are tested one past the edge: 600001 where 600000 is accepted, 0x100000000 just
  // over 32 bits, and -2147483649 just under the lowest signed value. Steps are numbered from 1 in
  // the message, so the bad step after "close;" is step 2.
  struct Bad {
    const char* script;
    const char* says;
  } cases[] = {
      {"click", "step 1 \"click\": click needs the button's text"},
      {"close;clack Quit", "step 2 \"clack Quit\": unknown step"},
      {"close now", "close takes no arguments"},
      {"wait", "wait needs a time"},
      {"wait -1", "wait needs a time"},
      {"wait 600001", "wait needs a time"},
      {"wait 1e3", "wait needs a time"},
      {"wait 0x", "wait needs a time"},
      {"send 0x0111 1000", "send needs a message number"},
      {"send 0x0111 1000 0 9", "send needs a message number"},
      {"send 0x100000000 0 0", "send needs a message number"},
      {"send 1 -1 0", "send needs a message number"},
      {"send 1 0 -2147483649", "send needs a message number"},
      {"send 1 0 zero", "send needs a message number"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.script);
    // A marker step put in beforehand: after a failed parse the vector must still hold exactly
    // this one, neither emptied nor added to.
    std::vector<InputStep> steps{Close()};
    std::string error;
    EXPECT_FALSE(ceplat::ParseInputScript(c.script, &steps, &error));
    // Looks for a substring, so a table row can give just the telling part of the message.
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_TRUE(Same(steps[0], Close()));
  }
}

// ---- windows -------------------------------------------------------------------

struct Seen {
  HWND hwnd;
  UINT msg;
  WPARAM wp;
  LPARAM lp;
};
// Log shared by all tests, in order of arrival. It holds only what reaches RecordingProc, so
// messages handled by a BUTTON child's own procedure do not show up here.
std::vector<Seen> g_seen;
// What RecordingProc answers to WM_CREATE: 0 lets the creation go on, -1 refuses it. SetUp puts it
// back to 0.
LRESULT g_createResult = 0;

LRESULT CALLBACK RecordingProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // Logged before the default handling runs, so a message sent from inside DefWindowProcW is
  // listed after the one that caused it. The tests of closing rely on this order.
  g_seen.push_back({h, msg, wp, lp});
  if (msg == WM_CREATE) return g_createResult;
  return DefWindowProcW(h, msg, wp, lp);
}

// A null window counts the message for all recorded windows.
int CountSeen(UINT msg, HWND h = nullptr) {
  int n = 0;
  for (const Seen& s : g_seen)
    if (s.msg == msg && (!h || s.hwnd == h)) ++n;
  return n;
}

// Each test uses a class name of its own: classes live as long as the process.
ATOM Register(const char16_t* name, WNDPROC proc = RecordingProc) {
  // Zeroed first, so every field not set below is null or 0. The result is 0 when the registration
  // is refused, which callers compare against.
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  wc.lpszClassName = name;
  return RegisterClassW(&wc);
}

// The caption and system menu give the window its close box, and WS_VISIBLE makes it due a first
// paint without a ShowWindow call.
constexpr DWORD kTopStyle = WS_VISIBLE | WS_CAPTION | WS_SYSMENU;

// The size is that of the whole window, frame and caption included: at the default position it
// spans 100 to 270 across and 40 to 150 down. The rectangle and pointer tests calculate with these
// numbers.
HWND Top(const char16_t* cls, int x = 100, int y = 40) {
  return CreateWindowExW(0, cls, u"Test", kTopStyle, x, y, 170, 110, nullptr, nullptr, nullptr, nullptr);
}

// For a child window the menu argument carries the identifier, which comes back in the WM_COMMAND
// sent to the parent. The position counts from the parent's client area.
HWND Button(HWND parent, const char16_t* text, int id, int x, int y) {
  return CreateWindowExW(0, u"BUTTON", text, WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, x, y, 70, 25, parent,
                         reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), nullptr, nullptr);
}

// Dispatches everything waiting, without ever blocking for input.
void Drain() {
  MSG m;
  // A paint keeps being offered while its window is invalid, so this loop ends only because the
  // test procedures pass WM_PAINT on to DefWindowProcW, which validates the window.
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    // A quit belongs to no window, so there is nothing to dispatch. Skipping it rather than
    // stopping also clears what was queued behind it.
    if (m.message == WM_QUIT) continue;
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

class WindowModel : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    g_createResult = 0;
  }
  void TearDown() override {
    // A test may have destroyed its window already, and a refused creation leaves a null handle;
    // IsWindow passes over both. Children need no entry in made_, since they go with their parent.
    for (HWND h : made_)
      if (IsWindow(h)) DestroyWindow(h);
    // Empties the queue after the windows are gone, so no message or quit is left for the next
    // test. Whatever this logs is wiped by SetUp.
    Drain();
  }
  HWND Keep(HWND h) {
    made_.push_back(h);
    return h;
  }
  std::vector<HWND> made_;
};

TEST_F(WindowModel, AClassIsRegisteredOnceWhateverTheCaseOfItsName) {
  ATOM atom = Register(u"Model Once");
  EXPECT_NE(atom, 0);
  EXPECT_EQ(Register(u"Model Once"), 0);
  EXPECT_EQ(GetLastError(), 1410u);  // ERROR_CLASS_ALREADY_EXISTS
  EXPECT_EQ(Register(u"MODEL ONCE"), 0);
  EXPECT_EQ(Register(u"Button"), 0) << "the system's button class is there already";

  // Four refusals: no window procedure, a null name, an empty name and a null structure.
  WNDCLASSW noProc{};
  noProc.lpszClassName = u"Model No Proc";
  EXPECT_EQ(RegisterClassW(&noProc), 0);
  WNDCLASSW noName{};
  noName.lpfnWndProc = RecordingProc;
  EXPECT_EQ(RegisterClassW(&noName), 0);
  noName.lpszClassName = u"";
  EXPECT_EQ(RegisterClassW(&noName), 0);
  EXPECT_EQ(RegisterClassW(nullptr), 0);

  // A window of the class can be made by the atom as well as by the name.
  HWND byAtom = Keep(CreateWindowExW(0, MAKEINTRESOURCEW(atom), u"A", kTopStyle, 0, 0, 50, 50, nullptr, nullptr,
                                     nullptr, nullptr));
  EXPECT_TRUE(IsWindow(byAtom));
}

TEST_F(WindowModel, CreationFailsForAnUnknownClassAMissingParentOrACreateRefusal) {
  ASSERT_NE(Register(u"Model Create"), 0);
  EXPECT_EQ(Top(u"Model Nowhere"), nullptr);
  EXPECT_EQ(GetLastError(), 1407u);  // ERROR_CANNOT_FIND_WND_CLASS
  EXPECT_EQ(Button(nullptr, u"Orphan", 1, 0, 0), nullptr);
  EXPECT_EQ(Button(reinterpret_cast<HWND>(0x7777), u"Orphan", 1, 0, 0), nullptr);
  EXPECT_TRUE(g_seen.empty()) << "no window procedure ran";

  // With the class known, creation gets as far as WM_CREATE, and the -1 turns it down.
  g_createResult = -1;
  EXPECT_EQ(Top(u"Model Create"), nullptr);
  // Exactly two messages: the refused window hears of its creation and its destruction, with no
  // move, size or paint between them.
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].msg, UINT(WM_CREATE));
  EXPECT_EQ(g_seen[1].msg, UINT(WM_DESTROY));
  // Creation returned null, so the log is the one place where the refused window's handle can be
  // found.
  HWND refused = g_seen[0].hwnd;
  EXPECT_FALSE(IsWindow(refused));

}

// Reports through its return value: any mismatch answers -1, which makes the creation fail, so the
// test sees it as a missing window.
LRESULT CALLBACK CreateCheckingProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CREATE) {
    const CREATESTRUCTW* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
    bool ok = cs && cs->x == 7 && cs->y == 9 && cs->cx == 170 && cs->cy == 110 && cs->style == LONG(kTopStyle) &&
              cs->lpCreateParams == reinterpret_cast<LPVOID>(0x1234) && cs->hwndParent == nullptr;
    // Inside WM_CREATE the window already has its rectangle.
    RECT r{};
    // The right and bottom edges are position plus size: 7 + 170 = 177 and 9 + 110 = 119.
    ok = ok && GetWindowRect(h, &r) && r.left == 7 && r.top == 9 && r.right == 177 && r.bottom == 119;
    return ok ? 0 : -1;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

TEST_F(WindowModel, CreateSeesItsArgumentsAndTheWindowsRectangle) {
  ASSERT_NE(Register(u"Model Create Args", CreateCheckingProc), 0);
  HWND w = Keep(CreateWindowExW(0, u"Model Create Args", u"Args", kTopStyle, 7, 9, 170, 110, nullptr, nullptr,
                                nullptr, reinterpret_cast<LPVOID>(0x1234)));
  EXPECT_TRUE(IsWindow(w)) << "WM_CREATE saw wrong arguments";
}

TEST_F(WindowModel, RectanglesOfACaptionedWindowAndItsChild) {
  ASSERT_NE(Register(u"Model Rects"), 0);
  HWND top = Keep(Top(u"Model Rects", 100, 40));
  HWND child = Button(top, u"B", 5, 90, 55);
  RECT r{};
  ASSERT_TRUE(GetWindowRect(top, &r));
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.top, 40);
  EXPECT_EQ(r.right, 270);
  EXPECT_EQ(r.bottom, 150);
  ASSERT_TRUE(GetClientRect(top, &r));
  // A client rectangle starts at 0,0, so right and bottom are its width and height. With the frame
  // of 3 and caption of 20 used below, that is 164 by 84.
  EXPECT_EQ(r.right, 170 - 2 * GetSystemMetrics(SM_CXDLGFRAME));
  EXPECT_EQ(r.bottom, 110 - 2 * GetSystemMetrics(SM_CYDLGFRAME) - GetSystemMetrics(SM_CYCAPTION));
  // A child's rectangle is placed in its parent's client area.
  ASSERT_TRUE(GetWindowRect(child, &r));
  // Window left, frame and the child's own offset: 100 + 3 + 90 = 193. The top adds the caption as
  // well: 40 + 3 + 20 + 55 = 118.
  EXPECT_EQ(r.left, 100 + 3 + 90);
  EXPECT_EQ(r.top, 40 + 3 + 20 + 55);
  EXPECT_EQ(r.right - r.left, 70);
  EXPECT_EQ(r.bottom - r.top, 25);
  EXPECT_FALSE(GetWindowRect(reinterpret_cast<HWND>(0x7777), &r));
  EXPECT_FALSE(GetWindowRect(top, nullptr));

  // Moves the window partly off the screen; the child must follow into coordinates that are not
  // clamped at 0, here 91 and 73.
  ASSERT_TRUE(MoveWindow(top, -2, -5, 170, 110, FALSE));
  ASSERT_TRUE(GetWindowRect(child, &r));
  EXPECT_EQ(r.left, -2 + 3 + 90);
  EXPECT_EQ(r.top, -5 + 3 + 20 + 55);
  // The log was not cleared after creation, so the count of one also shows that creating the
  // window sent no WM_MOVE of its own.
  EXPECT_EQ(CountSeen(WM_MOVE, top), 1);
  EXPECT_EQ(CountSeen(WM_SIZE, top), 0) << "the size did not change";
}

TEST_F(WindowModel, TheScreenContextReportsTheBoardsScreen) {
  HDC dc = GetDC(nullptr);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(GetDeviceCaps(dc, HORZRES), 640);
  EXPECT_EQ(GetDeviceCaps(dc, VERTRES), 200);
  EXPECT_EQ(GetDeviceCaps(dc, 9999), 0);
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 640);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 200);
  EXPECT_EQ(ReleaseDC(nullptr, dc), 1);
  EXPECT_EQ(ReleaseDC(nullptr, dc), 0) << "released once";
  EXPECT_EQ(GetDeviceCaps(dc, HORZRES), 0) << "a released context answers nothing";
  EXPECT_EQ(GetDeviceCaps(nullptr, HORZRES), 0);
  EXPECT_EQ(GetDC(reinterpret_cast<HWND>(0x7777)), nullptr);
}

TEST_F(WindowModel, StockObjectsAndCursors) {
  EXPECT_NE(GetStockObject(WHITE_BRUSH), nullptr);
  EXPECT_NE(GetStockObject(WHITE_BRUSH), GetStockObject(BLACK_BRUSH));
  EXPECT_EQ(GetStockObject(WHITE_BRUSH), GetStockObject(WHITE_BRUSH));
  EXPECT_EQ(GetStockObject(12345), nullptr);
  EXPECT_EQ(ceplat::gui::BrushColour(static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH))), RGB(255, 255, 255));
  EXPECT_EQ(ceplat::gui::BrushColour(static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))), RGB(0, 0, 0));
  HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
  EXPECT_NE(arrow, nullptr);
  EXPECT_EQ(ceplat::gui::CursorName(arrow), "IDC_ARROW");
  EXPECT_EQ(LoadCursorW(nullptr, MAKEINTRESOURCEW(1)), nullptr);
  EXPECT_EQ(LoadCursorW(reinterpret_cast<HINSTANCE>(0x10000), IDC_ARROW), nullptr) << "not in a program's resources";
}

TEST_F(WindowModel, PostedMessagesComeBeforeThePaintAndTheQuitEndsTheLoop) {
  ASSERT_NE(Register(u"Model Queue"), 0);
  HWND w = Keep(Top(u"Model Queue"));
  Drain();  // the first paint
  ASSERT_EQ(CountSeen(WM_PAINT, w), 1);
  // Made invalid before anything is posted, so the paint is the oldest request and must still come
  // out last.
  InvalidateRect(w, nullptr, TRUE);
  PostMessageW(w, WM_USER + 1, 1, 2);
  PostMessageW(w, WM_USER + 2, 3, 4);
  MSG m;
  ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
  EXPECT_EQ(m.message, UINT(WM_USER + 1));
  EXPECT_EQ(m.hwnd, w);
  EXPECT_EQ(m.wParam, 1u);
  EXPECT_EQ(m.lParam, 2);
  // Called while the second posted message is still waiting, to show that the quit does not
  // overtake it.
  PostQuitMessage(7);
  ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
  EXPECT_EQ(m.message, UINT(WM_USER + 2)) << "posted messages before the quit";
  EXPECT_EQ(GetMessageW(&m, nullptr, 0, 0), 0);
  EXPECT_EQ(m.message, UINT(WM_QUIT));
  EXPECT_EQ(m.wParam, 7u);
  // The quit was used up by the call that returned 0, so the queue works again and delivers the
  // pending paint.
  ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
  EXPECT_EQ(m.message, UINT(WM_PAINT)) << "the paint comes last";
  DispatchMessageW(&m);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) << "the default handling validated the window";

  EXPECT_EQ(GetMessageW(nullptr, nullptr, 0, 0), -1);
  EXPECT_FALSE(PostMessageW(reinterpret_cast<HWND>(0x7777), WM_USER, 0, 0));
}

TEST_F(WindowModel, TheCloseRequestDestroysTheWindowThenItsChildren) {
  ASSERT_NE(Register(u"Model Close"), 0);
  HWND w = Keep(Top(u"Model Close"));
  HWND b = Button(w, u"B", 9, 10, 10);
  Drain();
  // Drops the messages of creation and first paint, leaving only what the close request causes.
  g_seen.clear();
  EXPECT_EQ(SendMessageW(w, WM_CLOSE, 0, 0), 0);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(IsWindow(b));
  ASSERT_EQ(CountSeen(WM_DESTROY, w), 1);
  // Nothing reaches the window's procedure after WM_DESTROY. The button's own destruction is not
  // in the log, which is why its handle is checked instead.
  ASSERT_EQ(g_seen.back().msg, UINT(WM_DESTROY));
  EXPECT_EQ(SendMessageW(w, WM_USER, 0, 0), 0) << "a destroyed window takes nothing";
}

TEST_F(WindowModel, TranslateMessageTurnsCharacterKeysIntoCharacters) {
  ASSERT_NE(Register(u"Model Keys"), 0);
  HWND w = Keep(Top(u"Model Keys"));
  Drain();
  struct Case {
    UINT msg;
    WPARAM key;
    WPARAM ch;  // 0: no character message
  } cases[] = {
      {WM_KEYDOWN, 'A', u'a'},         {WM_KEYDOWN, 'Z', u'z'},         {WM_KEYDOWN, '7', u'7'},
      {WM_KEYDOWN, VK_RETURN, 0x0D},   {WM_KEYDOWN, VK_SPACE, u' '},    {WM_KEYDOWN, 0x70 /* F1 */, 0},
      {WM_KEYDOWN, 0x10 /* shift */, 0}, {WM_KEYUP, 'A', 0},            {WM_CHAR, 'a', 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Built by hand and never queued, so anything found in the queue afterwards was put there by
    // TranslateMessage.
    MSG key{};
    key.hwnd = w;
    key.message = c.msg;
    key.wParam = c.key;
    key.lParam = 1;
    EXPECT_EQ(TranslateMessage(&key), c.ch ? TRUE : FALSE);
    MSG m;
    if (c.ch) {
      ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
      EXPECT_EQ(m.message, UINT(WM_CHAR));
      EXPECT_EQ(m.wParam, c.ch);
      EXPECT_EQ(m.hwnd, w);
    }
    // Checks both outcomes: no second character after a translated key, and none at all for a key
    // that has no character.
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  }
  EXPECT_FALSE(TranslateMessage(nullptr));
}

// ---- the pointer on buttons and on the close box -------------------------------

struct PointerCase {
  const char* name;
  // The button is 70 by 25, so offsets 0 to 69 and 0 to 24 are inside it.
  int downX, downY, upX, upY;  // relative to the button's top-left corner on the screen
  int commands;
};

class ButtonPointer : public WindowModel, public ::testing::WithParamInterface<PointerCase> {};

TEST_P(ButtonPointer, AClickInsideTellsTheParentTheIdentifier) {
  const PointerCase& c = GetParam();
  // Kept across the parameter sets, so each run in the process registers a new class name: A, B, C
  // and so on.
  static int serial = 0;
  std::u16string cls = u"Model Pointer " + std::u16string(1, char16_t(u'A' + serial++));
  ASSERT_NE(Register(cls.c_str()), 0);
  HWND w = Keep(Top(cls.c_str(), 100, 40));
  HWND b = Button(w, u"Press", 1234, 90, 55);
  Drain();
  g_seen.clear();
  RECT r{};
  // The button's corner comes to 193,118 on the screen, so the centre case presses at 228,130.
  ASSERT_TRUE(GetWindowRect(b, &r));
  // Both pointer events arrive before either is dispatched, as from one read of the display.
  ceplat::gui::PointerDown(r.left + c.downX, r.top + c.downY);
  ceplat::gui::PointerUp(r.left + c.upX, r.top + c.upY);
  Drain();
  std::vector<Seen> commands;
  for (const Seen& s : g_seen)
    if (s.msg == WM_COMMAND) commands.push_back(s);
  ASSERT_EQ(int(commands.size()), c.commands);
  if (c.commands) {
    EXPECT_EQ(commands[0].hwnd, w);
    // The low word holds the identifier and the high word the notification code; the button's
    // handle travels in lParam.
    EXPECT_EQ(commands[0].wp, MAKEWPARAM(1234, BN_CLICKED));
    EXPECT_EQ(commands[0].lp, reinterpret_cast<LPARAM>(b));
  }
}

// A click needs both ends inside the button. "Corners" uses the first and last pixels that still
// count, and "PressedBesideIt" starts 2 pixels right of the button, on the parent's client area,
// so releasing over the button does nothing.
INSTANTIATE_TEST_SUITE_P(Presses, ButtonPointer,
                         ::testing::Values(PointerCase{"Centre", 35, 12, 35, 12, 1},
                                           PointerCase{"Corners", 0, 0, 69, 24, 1},
                                           PointerCase{"ReleasedOutside", 35, 12, 75, 12, 0},
                                           PointerCase{"ReleasedAbove", 35, 12, 35, -1, 0},
                                           PointerCase{"PressedBesideIt", 71, 12, 35, 12, 0}),
                         [](const ::testing::TestParamInfo<PointerCase>& info) {
                           // The name becomes part of the test's name, so it must be unique and
                           // made of letters, digits or underscores.
                           return std::string(info.param.name);
                         });

TEST_F(WindowModel, TheCloseBoxAsksTheWindowToCloseThroughItsSystemCommand) {
  ASSERT_NE(Register(u"Model Close Box"), 0);
  HWND w = Keep(Top(u"Model Close Box", 100, 40));
  Drain();
  g_seen.clear();
  // The close box: right end of the caption, inside the frame.
  int x = 100 + 170 - 3 - 2 - 8, y = 40 + 3 + 10;
  // The point works out as 257,53. The release 60 pixels further on lands at 317, beyond the
  // window's right edge of 270.
  ceplat::gui::PointerDown(x, y);
  ceplat::gui::PointerUp(x + 60, y);  // let go elsewhere: nothing
  Drain();
  EXPECT_TRUE(IsWindow(w));
  EXPECT_EQ(CountSeen(WM_SYSCOMMAND), 0);
  ceplat::gui::PointerDown(x, y);
  ceplat::gui::PointerUp(x, y);
  Drain();
  EXPECT_FALSE(IsWindow(w));
  // Guards the indexing below. The log was last cleared before the abandoned press, so finding
  // WM_SYSCOMMAND at index 0 also shows that the press left no message with the window.
  ASSERT_GE(g_seen.size(), 3u);
  EXPECT_EQ(g_seen[0].msg, UINT(WM_SYSCOMMAND));
  EXPECT_EQ(g_seen[0].wp, WPARAM(SC_CLOSE));
  EXPECT_EQ(g_seen[1].msg, UINT(WM_CLOSE));
  EXPECT_EQ(g_seen[2].msg, UINT(WM_DESTROY));
}

}  // namespace
