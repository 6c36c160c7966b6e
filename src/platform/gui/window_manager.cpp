// The window manager model: window classes, windows, the message queue, the
// default window procedure and the system's button and static windows, and the
// pointer and keys of the X11 display (when DISPLAY is set) that reach the
// queue. The input script is played by input_playback.cpp, message boxes are
// made by message_box.cpp.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "board_state.h"
#include "gui_host.h"
#include "gui_internal.h"
#include "platform_internal.h"

namespace ceplat::gui {

namespace {

constexpr DWORD kErrorClassAlreadyExists = 1410;
constexpr DWORD kErrorCannotFindWndClass = 1407;
constexpr DWORD kErrorTopLevelChild = 1406;  // WS_CHILD without a usable parent

// A registered window class. The name is a copy of its own, used for lookup instead of the pointer
// in wc; classes registered by the program keep Kind::Plain.
struct ClassRecord {
  WNDCLASSW wc{};
  std::u16string name;
  ATOM atom = 0;
  Kind kind = Kind::Plain;
};

// Everything the model remembers between calls. Handles are the links between windows, so a
// destroyed window is noticed by a failed lookup in the windows map.
struct State {
  std::vector<ClassRecord> classes;
  // Ordered by handle, and handles are given out in rising order, so walking the map visits
  // windows in creation order. The map owns the windows; a Window pointer stays good until its
  // entry is erased.
  std::map<HWND, std::unique_ptr<Window>> windows;
  std::vector<HWND> topLevels;  // back to front
  // Holds posted messages only. WM_QUIT and WM_PAINT are made up by TakeReady from quitPosted and
  // each window's invalid flag.
  std::deque<MSG> queue;
  bool quitPosted = false;
  int quitCode = 0;
  // Counts up and does not return to the handle of a destroyed window, so an old handle finds
  // nothing rather than a newer window.
  uint32_t nextHandle = 0x00100001;
  ATOM nextAtom = 0xC001;
  HWND capture = nullptr;        // button that took the pointer
  HWND closeBoxDown = nullptr;   // window whose close box is held down
  bool screenDirty = true;
};

State& St() {
  static State* state = new State;  // lives until the process ends; never torn down under a window
  return *state;
}

// Folds ASCII letters only; other characters compare exactly.
char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; }

bool SameName(const std::u16string& a, const char16_t* b) {
  size_t n = detail::WideLength(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// Keeps the low 16 bits: 0x12345 is written as 0x2345.
std::string Hex16(uint32_t v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "0x%04X", v & 0xFFFFu);
  return buf;
}

LRESULT CALLBACK ButtonProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK StaticProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);

// Registers the system's classes once, with a non-empty list as the sign that it is done. It must
// therefore run before a program class is added, or the system classes would be left out. They
// take atoms 0xC001 to 0xC003, so the first program class gets 0xC004.
void EnsureSystemClasses() {
  State& s = St();
  if (!s.classes.empty()) return;
  struct Sys { const char16_t* name; WNDPROC proc; Kind kind; HBRUSH brush; };
  const Sys sys[] = {
      {u"BUTTON", ButtonProc, Kind::Button, StockHandle(LTGRAY_BRUSH)},
      {u"STATIC", StaticProc, Kind::Static, StockHandle(WHITE_BRUSH)},
      {u"#32770", MessageBoxProc, Kind::Plain, StockHandle(LTGRAY_BRUSH)},
  };
  for (const Sys& c : sys) {
    ClassRecord r;
    r.wc.lpfnWndProc = c.proc;
    r.wc.hbrBackground = c.brush;
    r.name = c.name;
    r.atom = s.nextAtom++;
    r.kind = c.kind;
    s.classes.push_back(r);
  }
}

// Finds a class by atom when the pointer is really a small integer, otherwise by name without
// regard to ASCII case. The result points into the vector and can go stale when another class is
// added.
ClassRecord* FindClass(LPCWSTR name) {
  EnsureSystemClasses();
  for (ClassRecord& c : St().classes) {
    if (IS_INTRESOURCE(name) ? c.atom == ATOM(reinterpret_cast<uintptr_t>(name)) : SameName(c.name, name))
      return &c;
  }
  return nullptr;
}

// Builds a window, links it in, then lets its procedure see WM_CREATE and, if asked for,
// WM_SHOWWINDOW. With WS_CHILD the parent must exist, as it is used unchecked. Returns null when
// the window did not survive its own creation.
HWND CreateImpl(DWORD exStyle, const ClassRecord& cls, LPCWSTR title, DWORD style, int x, int y, int width,
                int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param, const std::string& traceHead) {
  State& s = St();
  auto w = std::make_unique<Window>();
  HWND h = reinterpret_cast<HWND>(static_cast<uintptr_t>(s.nextHandle++));
  w->handle = h;
  w->className = cls.name;
  w->text = title ? std::u16string(title, detail::WideLength(title)) : std::u16string();
  w->proc = cls.wc.lpfnWndProc;
  w->kind = cls.kind;
  w->style = style & ~DWORD(WS_VISIBLE);  // shown when the creation is through
  w->exStyle = exStyle;
  w->x = x == CW_USEDEFAULT ? 0 : x;
  w->y = y == CW_USEDEFAULT ? 0 : y;
  // The default is tested before clamping, since CW_USEDEFAULT is a large negative number and
  // would otherwise become 0.
  w->width = width == CW_USEDEFAULT ? 240 : std::max(width, 0);
  w->height = height == CW_USEDEFAULT ? 160 : std::max(height, 0);
  w->instance = instance;
  w->background = cls.wc.hbrBackground;
  w->invalid = true;
  // A child passes its control identifier in the menu argument. For other windows the parent
  // argument is the owner: it does not shift the position, but DestroyImpl takes the owned window
  // down with its owner.
  if (style & WS_CHILD) {
    w->parent = parent;
    w->id = reinterpret_cast<UINT_PTR>(menu);
    Find(parent)->children.push_back(h);
  } else {
    w->owner = parent;
    s.topLevels.push_back(h);
  }
  // The window is findable from here on, which WM_CREATE needs since Send looks it up. The pointer
  // w is empty after the move.
  s.windows[h] = std::move(w);
  if (!traceHead.empty()) TraceLine(traceHead + " result=" + TraceHandle(h));
  MarkScreenDirty();

  // Carries the caller's own arguments, not the adjusted ones: a default width arrives as
  // CW_USEDEFAULT, not 240, and the style still includes WS_VISIBLE.
  CREATESTRUCTW cs{};
  cs.lpCreateParams = param;
  cs.hInstance = instance;
  cs.hMenu = menu;
  cs.hwndParent = parent;
  cs.cy = height;
  cs.cx = width;
  cs.y = y;
  cs.x = x;
  cs.style = static_cast<LONG>(style);
  cs.lpszName = title;
  cs.lpszClass = cls.name.c_str();
  cs.dwExStyle = exStyle;
  LRESULT created = Send(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs));
  // An answer of -1 to WM_CREATE refuses the window.
  if (created == -1) {
    DestroyImpl(h);
    return nullptr;
  }
  // A window created visible is shown once its creation is through, as the
  // platform does: while WM_CREATE runs (and any box it shows) it is not on the screen.
  Window* made = Find(h);
  // The WM_CREATE handler may have destroyed the window itself.
  if (!made) return nullptr;
  // If the handler already called ShowWindow, the window is visible and WM_SHOWWINDOW has been
  // sent, so it is not sent twice.
  if ((style & WS_VISIBLE) && !(made->style & WS_VISIBLE)) {
    made->style |= WS_VISIBLE;
    made->invalid = true;
    MarkScreenDirty();
    Send(h, WM_SHOWWINDOW, TRUE, 0);
  }
  // Looked up once more because the WM_SHOWWINDOW handler can destroy the window too.
  return Find(h) ? h : nullptr;
}

// The close box in screen coordinates, at the right end of the caption with 2 pixels spare above,
// below and to the right. A caption 20 pixels high would give a box 16 high. Only meaningful when
// HasCloseBox holds.
RECT CloseBoxRect(const Window& w) {
  RECT r = ScreenRect(w);
  int frame = FrameOf(w.style);
  RECT box;
  box.right = r.right - frame - 2;
  box.left = box.right - kCloseBoxWidth;
  box.top = r.top + frame + 2;
  box.bottom = r.top + frame + CaptionOf(w.style) - 2;
  return box;
}

// The right and bottom edges are outside, so two windows side by side never both contain a point.
bool Inside(const RECT& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

// A window filter accepts the window itself and its descendants, found by climbing the parents; a
// message without a window fails it. A range of 0 to 0 lets every message through.
bool Matches(const MSG& m, HWND filter, UINT lo, UINT hi) {
  if (filter) {
    HWND h = m.hwnd;
    bool ok = false;
    while (h) {
      if (h == filter) { ok = true; break; }
      Window* w = Find(h);
      h = w ? w->parent : nullptr;
    }
    if (!ok) return false;
  }
  if (lo == 0 && hi == 0) return true;
  return m.message >= lo && m.message <= hi;
}

// Takes a ready message: posted, then quit, then paint. 1 message, 0 quit, -1 none.
int TakeReady(MSG* out, HWND filter, UINT lo, UINT hi, bool remove) {
  State& s = St();
  // Takes the oldest message that passes the filter; those skipped keep their places.
  for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
    if (!Matches(*it, filter, lo, hi)) continue;
    *out = *it;
    if (remove) s.queue.erase(it);
    return 1;
  }
  // Reached only when no posted message matches, so messages posted before the quit are still
  // delivered. The filter is not applied to the quit, and a peek without removal leaves it
  // pending.
  if (s.quitPosted) {
    *out = MSG{};
    out->message = WM_QUIT;
    out->wParam = static_cast<WPARAM>(s.quitCode);
    if (remove) s.quitPosted = false;
    return 0;
  }
  // Paint: parents before their children, windows in creation order.
  for (auto& [h, w] : s.windows) {
    // Nothing is removed here, whatever the caller asked: the window offers WM_PAINT again for as
    // long as its invalid flag is set.
    if (!w->invalid || !Visible(*w)) continue;
    MSG m{};
    m.hwnd = h;
    m.message = WM_PAINT;
    if (!Matches(m, filter, lo, hi)) continue;
    *out = m;
    return 1;
  }
  return -1;
}

// ---- the system's window procedures -------------------------------------------

LRESULT CALLBACK ButtonProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Window* w = Find(h);
  if (!w) return 0;
  switch (msg) {
    case WM_LBUTTONDOWN:
      w->pressed = true;
      // PointerDown has already set this for a press on the display, but a press posted by the
      // input script comes here without it.
      St().capture = h;
      MarkScreenDirty();
      return 0;
    case WM_LBUTTONUP: {
      bool was = w->pressed;
      // The button's own state is settled before the parent hears of the click, because the
      // parent's handler may destroy the button. After that Send, w must not be used.
      w->pressed = false;
      if (St().capture == h) St().capture = nullptr;
      MarkScreenDirty();
      // The halves are read as signed: a release 5 pixels left of the button arrives as 0xFFFB,
      // which must become -5 and not 65531 to count as outside.
      int x = static_cast<short>(LOWORD(lp));
      int y = static_cast<short>(HIWORD(lp));
      bool inside = x >= 0 && y >= 0 && x < ClientWidth(*w) && y < ClientHeight(*w);
      // A click: the parent hears of it with the control identifier.
      if (was && inside && w->parent) {
        // The identifier goes in the low word and the notification in the high word: a click on
        // button 1003 gives 0x000003EB.
        WPARAM command = MAKEWPARAM(w->id, BN_CLICKED);
        TraceLine("ControlMessage " + MessageFields(w->parent, WM_COMMAND, command, reinterpret_cast<LPARAM>(h)));
        Send(w->parent, WM_COMMAND, command, reinterpret_cast<LPARAM>(h));
      }
      return 0;
    }
    default:
      // Painting too: the default validates the button, which the model draws itself.
      return DefProc(h, msg, wp, lp);
  }
}

LRESULT CALLBACK StaticProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return DefProc(h, msg, wp, lp); }

}  // namespace

// ---- model services -----------------------------------------------------------

HWND CreateSystemWindow(const char16_t* className, const char16_t* text, DWORD style, int x, int y, int width,
                        int height, HWND parentOrOwner, UINT_PTR id) {
  // Goes through the same creation as the program's windows but takes none of the checks or
  // injected failures of CreateWindowExW. For a child the caller must pass a living parent.
  ClassRecord* cls = FindClass(className);
  if (!cls) return nullptr;
  return CreateImpl(0, *cls, text, style, x, y, width, height, parentOrOwner, reinterpret_cast<HMENU>(id), nullptr,
                    nullptr, "");
}

// Relies on the order of the windows map. The pointers are a snapshot and must not be kept past a
// call that may destroy windows.
std::vector<Window*> WindowsInCreationOrder() {
  std::vector<Window*> all;
  for (auto& [h, w] : St().windows) all.push_back(w.get());
  return all;
}

// Uses the monotonic clock, so setting the system time cannot stretch or cut short a wait.
// Fractions of a millisecond are dropped.
uint64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void SleepMs(uint64_t ms) {
  timespec ts;
  // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  nanosleep(&ts, nullptr);  // an interruption only ends the wait early; the caller looks again
}

std::string Utf8(const std::u16string& s) { return detail::Utf16ToUtf8Lossy(s); }

// The parameters are cut to their low 32 bits, so a pointer in lParam may appear shortened in the
// trace.
std::string MessageFields(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  return "hWnd=" + TraceHandle(h) + " Msg=" + Hex16(msg) + " wParam=" + TraceHex(uint32_t(wp)) +
         " lParam=" + TraceHex(uint32_t(lp));
}

// Calls the window procedure directly, past the queue, and returns its answer. Any handler may
// destroy windows, so callers look their Window pointers up again afterwards.
LRESULT Send(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Window* w = Find(h);
  if (!w) {
    SetLastError(kErrorInvalidWindowHandle);
    return 0;
  }
  return w->proc(h, msg, wp, lp);
}

// Queues the message and returns without running a handler. A null window is accepted, though
// DispatchMessageW drops such a message; a handle that is not null must belong to a living window.
bool Post(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (h && !Find(h)) {
    SetLastError(kErrorInvalidWindowHandle);
    return false;
  }
  MSG m{};
  m.hwnd = h;
  m.message = msg;
  m.wParam = wp;
  m.lParam = lp;
  m.time = static_cast<DWORD>(NowMs());
  St().queue.push_back(m);
  return true;
}

// A child is visible only if all its parents are. The owner of a top-level window plays no part.
bool Visible(const Window& w) {
  if (!(w.style & WS_VISIBLE)) return false;
  if (w.parent) {
    Window* p = Find(w.parent);
    return p && Visible(*p);
  }
  return true;
}

// Follows the parents as Visible does, which is how disabling a message box's owner also disables
// the buttons inside it.
bool Enabled(const Window& w) {
  if (w.style & WS_DISABLED) return false;
  if (w.parent) {
    Window* p = Find(w.parent);
    return p && Enabled(*p);
  }
  return true;
}

// Destroys owned windows first, then sends WM_DESTROY while the window and its children still
// exist, then destroys the children, and last unlinks the window. Handlers run along the way,
// hence the repeated lookups.
void DestroyImpl(HWND h) {
  State& s = St();
  Window* w = Find(h);
  if (!w || w->destroying) return;
  // Stops the recursion when a WM_DESTROY handler calls DestroyWindow on the same window.
  w->destroying = true;
  // Windows owned by this one (its message boxes) go first.
  std::vector<HWND> owned;
  for (HWND t : s.topLevels) {
    Window* o = Find(t);
    if (o && o->owner == h) owned.push_back(t);
  }
  // Works from the collected list, since each destruction changes topLevels.
  for (HWND o : owned) DestroyImpl(o);
  Send(h, WM_DESTROY, 0, 0);
  w = Find(h);
  if (!w) return;
  // A copy, because each child takes itself out of its parent's list as it goes.
  std::vector<HWND> children = w->children;
  for (HWND c : children) DestroyImpl(c);
  w = Find(h);
  if (!w) return;
  if (w->parent) {
    if (Window* p = Find(w->parent)) {
      auto& list = p->children;
      list.erase(std::remove(list.begin(), list.end(), h), list.end());
    }
  }
  s.topLevels.erase(std::remove(s.topLevels.begin(), s.topLevels.end(), h), s.topLevels.end());
  // Messages still waiting for the window go with it, so the program is not handed a message for a
  // dead window.
  s.queue.erase(std::remove_if(s.queue.begin(), s.queue.end(), [h](const MSG& m) { return m.hwnd == h; }),
                s.queue.end());
  if (s.capture == h) s.capture = nullptr;
  if (s.closeBoxDown == h) s.closeBoxDown = nullptr;
  // Frees the Window; from here on only the handle's value may be used, as the trace does.
  s.windows.erase(h);
  TraceLine("WindowDestroyed hWnd=" + TraceHandle(h));
  MarkScreenDirty();
}

// The front window that takes input: the last visible, enabled top-level window.
HWND FrontWindow() {
  // New windows are added at the end and the order is never changed, so the newest is in front.
  // With a disabled main window and its message box, the box is chosen.
  const std::vector<HWND>& tops = St().topLevels;
  for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
    Window* w = Find(*it);
    if (w && Visible(*w) && Enabled(*w)) return *it;
  }
  return nullptr;
}

// Both are needed: without a caption there is no place to draw the box, even with WS_SYSMENU.
bool HasCloseBox(const Window& w) { return CaptionOf(w.style) > 0 && (w.style & WS_SYSMENU); }

// Asks for a close as a click on the box would, through the queue, with the box's centre in screen
// coordinates. The window must exist; callers check that first.
void PostCloseBox(HWND h) {
  Window* w = Find(h);
  RECT box = CloseBoxRect(*w);
  Post(h, WM_SYSCOMMAND, SC_CLOSE, MAKELPARAM((box.left + box.right) / 2, (box.top + box.bottom) / 2));
}

// Waits until a message is ready, returning 1 for a message and 0 for the quit. Each pass tries
// ready messages first, then a running wait of the script, the next step, and finally the end of
// the input. Whatever makes progress goes round again, so its messages are taken before anything
// else is played.
int GetMessageImpl(MSG* msg, HWND filter, UINT lo, UINT hi) {
  LoadInputScript();
  for (;;) {
    { power::BoardAwake awake; }  // nothing of the program goes on while the board is suspended
    // Done before looking at the queue, so that pointer and key events that have arrived can be
    // taken in this same pass.
    if (DisplayActive()) DisplayPump();
    int ready = TakeReady(msg, filter, lo, hi, true);
    if (ready >= 0) return ready;
    // Drawing waits until no message is ready, so a run of changes is drawn once and not after
    // each message.
    if (DisplayActive()) DisplayRender();
    uint64_t now = NowMs();
    uint64_t until = 0;
    // The end time is not reset after a wait; once it has passed, the comparison lets the loop go
    // on.
    if (InputWaitUntil(&until) && until > now) {
      if (DisplayActive())
        DisplayWait(static_cast<int>(until - now));
      else
        SleepMs(until - now);
      continue;
    }
    // One step at a time: what a click sets off is handled before the following step is played.
    if (PlayNextInputStep()) continue;
    if ((ScriptGiven() || !DisplayActive()) && AnswerBoxAtInputEnd()) continue;
    // With a display the person carries on from here, so the end of the script neither closes the
    // front window nor ends the program.
    if (DisplayActive()) {
      DisplayWait(-1);
      continue;
    }
    // Succeeds at most once. If the program still waits for input after that close request, the
    // next line ends the process.
    if (PlayInputEnd()) continue;
    InputExhausted();
  }
}

// Returns null for a null, unknown or destroyed handle. The pointer is good only until the window
// is destroyed, so look it up again after any call that runs a handler.
Window* Find(HWND handle) {
  auto& windows = St().windows;
  auto it = windows.find(handle);
  return it == windows.end() ? nullptr : it->second.get();
}

// The live list, back to front, not a copy: creating or destroying a window changes it under a
// loop.
const std::vector<HWND>& TopLevels() { return St().topLevels; }

// WS_CAPTION is made of WS_BORDER and WS_DLGFRAME together, so a window with a caption gets the
// dialog frame. That is why WS_DLGFRAME is tested first.
int FrameOf(DWORD style) {
  if (style & WS_DLGFRAME) return kDialogFrame;
  if (style & WS_BORDER) return kBorder;
  return 0;
}

// Compared with the whole mask, because WS_BORDER or WS_DLGFRAME alone shares a bit with
// WS_CAPTION but brings no caption.
int CaptionOf(DWORD style) { return (style & WS_CAPTION) == WS_CAPTION ? kCaptionHeight : 0; }

// The frame counts on both sides: a width of 240 with a frame of 3 leaves 234. A window smaller
// than its frame has a client size of 0, not a negative one.
int ClientWidth(const Window& w) { return std::max(0, w.width - 2 * FrameOf(w.style)); }
int ClientHeight(const Window& w) { return std::max(0, w.height - 2 * FrameOf(w.style) - CaptionOf(w.style)); }

// A child's position is relative to its parent's client area. This and ClientOrigin call each
// other up the chain of parents: with the parent's client area at 13,43 a child at 5,5 starts at
// 18,48.
RECT ScreenRect(const Window& w) {
  int x = w.x, y = w.y;
  if (w.parent) {
    if (Window* p = Find(w.parent)) {
      POINT o = ClientOrigin(*p);
      x += o.x;
      y += o.y;
    }
  }
  RECT r;
  r.left = x;
  r.top = y;
  r.right = x + w.width;
  r.bottom = y + w.height;
  return r;
}

POINT ClientOrigin(const Window& w) {
  RECT r = ScreenRect(w);
  POINT p;
  p.x = r.left + FrameOf(w.style);
  p.y = r.top + FrameOf(w.style) + CaptionOf(w.style);
  return p;
}

void MarkScreenDirty() { St().screenDirty = true; }

// Reads and clears the flag in one go, so each change is reported to one caller only.
bool TakeScreenDirty() {
  bool dirty = St().screenDirty;
  St().screenDirty = false;
  return dirty;
}

// Finds the frontmost visible window under the point and gives the press to its close box, to one
// of its direct children or to the window itself. Windows further back never receive it.
void PointerDown(int x, int y) {
  State& s = St();
  const std::vector<HWND>& tops = s.topLevels;
  for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
    Window* w = Find(*it);
    if (!w || !Visible(*w) || !Inside(ScreenRect(*w), x, y)) continue;
    if (!Enabled(*w)) return;  // a modal box's owner takes no input
    if (HasCloseBox(*w) && Inside(CloseBoxRect(*w), x, y)) {
      // Only remembered here; the close is requested when the pointer is also released on the box,
      // in PointerUp.
      s.closeBoxDown = *it;
      return;
    }
    // Last child first, so where children overlap the newer one gets the press. A disabled child
    // is passed over.
    for (auto c = w->children.rbegin(); c != w->children.rend(); ++c) {
      Window* child = Find(*c);
      if (!child || !Visible(*child) || !Enabled(*child)) continue;
      RECT r = ScreenRect(*child);
      if (Inside(r, x, y)) {
        POINT o = ClientOrigin(*child);
        Post(*c, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x - o.x, y - o.y));
        // The control takes the pointer now: its release may arrive before this press is dispatched.
        s.capture = *c;
        return;
      }
    }
    POINT o = ClientOrigin(*w);
    // A press on the caption lies above the client area and is not posted.
    if (x >= o.x && y >= o.y) Post(*it, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x - o.x, y - o.y));
    return;
  }
}

// Keys go to the front top-level window, not to a child, and are dropped when no window can take
// input.
void KeyInput(WPARAM key, bool down) {
  HWND front = FrontWindow();
  if (front) Post(front, down ? WM_KEYDOWN : WM_KEYUP, key, down ? 1 : LPARAM(0xC0000001u));
}

void PointerUp(int x, int y) {
  State& s = St();
  if (s.closeBoxDown) {
    HWND h = s.closeBoxDown;
    // Cleared whether or not the release is on the box, so moving off it before letting go cancels
    // the close.
    s.closeBoxDown = nullptr;
    Window* w = Find(h);
    if (w && Inside(CloseBoxRect(*w), x, y)) PostCloseBox(h);
    return;
  }
  if (s.capture) {
    Window* w = Find(s.capture);
    if (w) {
      // The release goes to the window that took the press, wherever the pointer is now. Its
      // coordinates can thus be negative or beyond the window, which lets a button see that it was
      // left.
      POINT o = ClientOrigin(*w);
      Post(s.capture, WM_LBUTTONUP, 0, MAKELPARAM(x - o.x, y - o.y));
    }
    return;
  }
}

// The default answers. A close request passes through in stages, WM_SYSCOMMAND, then WM_CLOSE,
// then destruction, and a program can step in at each message.
LRESULT DefProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Window* w = Find(h);
  if (!w) return 0;
  switch (msg) {
    case WM_CLOSE:
      DestroyImpl(h);
      return 0;
    case WM_SYSCOMMAND:
      // The low four bits of the command are reserved for the system's use and masked off.
      // WM_CLOSE goes to the window's own procedure, which may refuse to close.
      if ((wp & 0xFFF0) == SC_CLOSE) Send(h, WM_CLOSE, 0, 0);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaintImpl(h, &ps);
      EndPaintImpl(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;  // the model paints the class background itself
    case WM_SETTEXT:
      w->text = lp ? std::u16string(reinterpret_cast<LPCWSTR>(lp), detail::WideLength(reinterpret_cast<LPCWSTR>(lp)))
                   : std::u16string();
      MarkScreenDirty();
      return TRUE;
    case WM_GETTEXT: {
      if (wp == 0 || !lp) return 0;
      WCHAR* out = reinterpret_cast<WCHAR*>(lp);
      // The count in wp includes the terminator: "Hello" with room for 4 gives "Hel" and returns
      // 3. A count of 0 was turned away above, so the subtraction cannot wrap.
      size_t n = std::min<size_t>(w->text.size(), wp - 1);
      std::copy(w->text.begin(), w->text.begin() + n, out);
      out[n] = 0;
      return static_cast<LRESULT>(n);
    }
    default:
      return 0;
  }
}

}  // namespace ceplat::gui

using namespace ceplat;
using namespace ceplat::gui;

// ---- the platform's calls ---------------------------------------------------------

extern "C" {

ATOM WINAPI RegisterClassW(const WNDCLASSW* wc) {
  EnsureSystemClasses();
  State& s = St();
  if (!wc) {
    TraceLine("RegisterClassW lpWndClass=null result=0");
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Put together before the checks, so that a refused registration is traced with its arguments
  // too.
  std::string line = "RegisterClassW style=" + TraceHex(wc->style) +
                     " lpfnWndProc=" + (wc->lpfnWndProc ? "set" : "null") +
                     " cbClsExtra=" + std::to_string(wc->cbClsExtra) + " cbWndExtra=" + std::to_string(wc->cbWndExtra) +
                     " hInstance=" + TraceHandle(wc->hInstance) + " hIcon=" + TraceHandle(wc->hIcon) +
                     " hCursor=" + CursorName(wc->hCursor) + " hbrBackground=" + StockObjectName(wc->hbrBackground) +
                     " lpszMenuName=" +
                     (IS_INTRESOURCE(wc->lpszMenuName) && wc->lpszMenuName
                          ? "#" + std::to_string(reinterpret_cast<uintptr_t>(wc->lpszMenuName))
                          : TraceText(wc->lpszMenuName)) +
                     " lpszClassName=" + (IS_INTRESOURCE(wc->lpszClassName) ? "null" : TraceText(wc->lpszClassName));
  DWORD error = 0;
  // The injected failure comes first and hides any other error. The name must be checked before
  // FindClass, which would take a small integer for an atom.
  if (simboard::CurrentFaults()->faults.failRegisterClass)
    error = ERROR_NOT_ENOUGH_MEMORY;
  else if (!wc->lpfnWndProc || IS_INTRESOURCE(wc->lpszClassName) || wc->lpszClassName[0] == 0)
    error = ERROR_INVALID_PARAMETER;
  else if (FindClass(wc->lpszClassName))
    error = kErrorClassAlreadyExists;
  if (error) {
    TraceLine(line + " result=0");
    SetLastError(error);
    return 0;
  }
  ClassRecord r;
  r.wc = *wc;
  r.name.assign(wc->lpszClassName, detail::WideLength(wc->lpszClassName));
  // The caller's strings need not outlive this call; the name has been copied and neither pointer
  // is kept.
  r.wc.lpszClassName = nullptr;
  r.wc.lpszMenuName = nullptr;
  r.atom = s.nextAtom++;
  s.classes.push_back(r);
  char atom[12];
  std::snprintf(atom, sizeof atom, "0x%04X", r.atom);
  TraceLine(line + " result=" + atom);
  return r.atom;
}

// Checks the arguments, then leaves the work to CreateImpl, which runs the window's handlers
// before this call returns.
HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int x, int y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam) {
  std::string className =
      IS_INTRESOURCE(lpClassName) ? "#" + std::to_string(reinterpret_cast<uintptr_t>(lpClassName)) : TraceText(lpClassName);
  std::string line = "CreateWindowExW dwExStyle=" + TraceHex(dwExStyle) + " lpClassName=" + className +
                     " lpWindowName=" + TraceText(lpWindowName) + " dwStyle=" + TraceHex(dwStyle) +
                     " x=" + std::to_string(x) + " y=" + std::to_string(y) + " nWidth=" + std::to_string(nWidth) +
                     " nHeight=" + std::to_string(nHeight) + " hWndParent=" + TraceHandle(hWndParent) +
                     " hMenu=" + TraceHandle(hMenu) + " hInstance=" + TraceHandle(hInstance) +
                     " lpParam=" + TraceHandle(lpParam);
  ClassRecord* cls = lpClassName ? FindClass(lpClassName) : nullptr;
  // The first check that fails sets the error: a missing parent gives 1406 for a child, but the
  // invalid handle error for a window that only wanted an owner.
  DWORD error = 0;
  if (simboard::CurrentFaults()->faults.failCreateWindow)
    error = ERROR_NOT_ENOUGH_MEMORY;
  else if (!cls)
    error = kErrorCannotFindWndClass;
  else if ((dwStyle & WS_CHILD) && !Find(hWndParent))
    error = kErrorTopLevelChild;
  else if (hWndParent && !Find(hWndParent))
    error = kErrorInvalidWindowHandle;
  if (error) {
    TraceLine(line + " result=null");
    SetLastError(error);
    return nullptr;
  }
  // CreateImpl finishes the trace line before sending WM_CREATE, so this call appears ahead of
  // whatever the handler does, even if the handler then refuses the window.
  return CreateImpl(dwExStyle, *cls, lpWindowName, dwStyle, x, y, nWidth, nHeight, hWndParent, hMenu, hInstance,
                    lpParam, line);
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
  TraceLine("DestroyWindow hWnd=" + TraceHandle(hWnd));
  if (!Find(hWnd)) {
    SetLastError(kErrorInvalidWindowHandle);
    return FALSE;
  }
  DestroyImpl(hWnd);
  return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd) { return Find(hWnd) != nullptr; }

// A top-level window has no parent and reports its owner, or null without one.
HWND WINAPI GetParent(HWND hWnd) {
  Window* w = Find(hWnd);
  if (!w) return nullptr;
  return w->parent ? w->parent : w->owner;
}

LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  TraceLine("DefWindowProcW " + MessageFields(hWnd, Msg, wParam, lParam));
  return DefProc(hWnd, Msg, wParam, lParam);
}

// Returns whether the window was visible before, not whether the call worked.
BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
  TraceLine("ShowWindow hWnd=" + TraceHandle(hWnd) + " nCmdShow=" + std::to_string(nCmdShow));
  Window* w = Find(hWnd);
  if (!w) {
    SetLastError(kErrorInvalidWindowHandle);
    return FALSE;
  }
  bool was = (w->style & WS_VISIBLE) != 0;
  bool show = nCmdShow != SW_HIDE;
  if (show)
    w->style |= WS_VISIBLE;
  else
    w->style &= ~DWORD(WS_VISIBLE);
  // WM_SHOWWINDOW is sent only on a real change. A window just shown needs painting, while hiding
  // drops any painting still due.
  if (was != show) {
    w->invalid = show;
    MarkScreenDirty();
    Send(hWnd, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
  }
  return was;
}

BOOL WINAPI UpdateWindow(HWND hWnd) {
  TraceLine("UpdateWindow hWnd=" + TraceHandle(hWnd));
  Window* w = Find(hWnd);
  if (!w) {
    SetLastError(kErrorInvalidWindowHandle);
    return FALSE;
  }
  // Paints at once through the window procedure, without waiting for the queue to run empty.
  if (w->invalid && Visible(*w)) Send(hWnd, WM_PAINT, 0, 0);
  return TRUE;
}

BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint) {
  TraceLine("MoveWindow hWnd=" + TraceHandle(hWnd) + " X=" + std::to_string(X) + " Y=" + std::to_string(Y) +
            " nWidth=" + std::to_string(nWidth) + " nHeight=" + std::to_string(nHeight) +
            " bRepaint=" + std::to_string(bRepaint));
  Window* w = Find(hWnd);
  if (!w) {
    SetLastError(kErrorInvalidWindowHandle);
    return FALSE;
  }
  // Compared before the new values are stored, as they decide which messages follow.
  bool moved = w->x != X || w->y != Y;
  bool sized = w->width != nWidth || w->height != nHeight;
  w->x = X;
  w->y = Y;
  w->width = std::max(nWidth, 0);
  w->height = std::max(nHeight, 0);
  if (bRepaint) w->invalid = true;
  MarkScreenDirty();
  if (moved) {
    POINT o = ClientOrigin(*w);
    // WM_MOVE carries the corner of the client area: on the screen for a top-level window, within
    // the parent's client area for a child.
    if (w->parent) o = POINT{X + FrameOf(w->style), Y + FrameOf(w->style) + CaptionOf(w->style)};
    Send(hWnd, WM_MOVE, 0, MAKELPARAM(o.x, o.y));
  }
  // The window is looked up again because the WM_MOVE handler may have destroyed it.
  if (sized && (w = Find(hWnd))) Send(hWnd, WM_SIZE, 0, MAKELPARAM(ClientWidth(*w), ClientHeight(*w)));
  return TRUE;
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
  Window* w = Find(hWnd);
  if (!w || !lpRect) {
    TraceLine("GetWindowRect hWnd=" + TraceHandle(hWnd) + " result=0");
    // A bad window is reported ahead of a null rectangle when both are wrong.
    SetLastError(w ? ERROR_INVALID_PARAMETER : kErrorInvalidWindowHandle);
    return FALSE;
  }
  *lpRect = ScreenRect(*w);
  TraceLine("GetWindowRect hWnd=" + TraceHandle(hWnd) + " result=1 left=" + std::to_string(lpRect->left) +
            " top=" + std::to_string(lpRect->top) + " right=" + std::to_string(lpRect->right) +
            " bottom=" + std::to_string(lpRect->bottom));
  return TRUE;
}

BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
  Window* w = Find(hWnd);
  if (!w || !lpRect) {
    SetLastError(w ? ERROR_INVALID_PARAMETER : kErrorInvalidWindowHandle);
    return FALSE;
  }
  // Client coordinates start at 0,0, so right and bottom are the width and height.
  lpRect->left = 0;
  lpRect->top = 0;
  lpRect->right = ClientWidth(*w);
  lpRect->bottom = ClientHeight(*w);
  return TRUE;
}

BOOL WINAPI InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase) {
  Window* w = Find(hWnd);
  if (!w) {
    SetLastError(kErrorInvalidWindowHandle);
    return FALSE;
  }
  // The model keeps one flag for each window, so any rectangle marks the whole window.
  w->invalid = true;
  MarkScreenDirty();
  return TRUE;
}

// Gives the same sizes the model draws and measures with, so a layout computed from them fits. An
// index not listed gives 0.
int WINAPI GetSystemMetrics(int nIndex) {
  switch (nIndex) {
    case SM_CXSCREEN: return simboard::Config().screenWidth;
    case SM_CYSCREEN: return simboard::Config().screenHeight;
    case SM_CYCAPTION: return kCaptionHeight;
    case SM_CXBORDER:
    case SM_CYBORDER: return kBorder;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME: return kDialogFrame;
    default: return 0;
  }
}

BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  // Errors return -1, which differs from the 0 of WM_QUIT but is also true in a plain loop
  // condition.
  if (!lpMsg || (hWnd && !Find(hWnd))) {
    SetLastError(lpMsg ? kErrorInvalidWindowHandle : ERROR_INVALID_PARAMETER);
    return -1;
  }
  return GetMessageImpl(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax);
}

BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (!lpMsg) return FALSE;
  if (DisplayActive()) DisplayPump();
  // Never waits and plays no step of the script. A pending quit counts as a message here, since
  // TakeReady returns 0 for it and only -1 means none.
  return TakeReady(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0) >= 0;
}

// Posts a WM_CHAR behind the messages already queued. Letter keys give small letters, so key A
// (0x41) becomes 0x61; Shift is not looked at. Keys not listed here produce no character.
BOOL WINAPI TranslateMessage(const MSG* lpMsg) {
  if (!lpMsg || lpMsg->message != WM_KEYDOWN) return FALSE;
  WPARAM key = lpMsg->wParam;
  WCHAR ch = 0;
  if (key >= 'A' && key <= 'Z')
    ch = static_cast<WCHAR>(key - 'A' + 'a');
  else if ((key >= '0' && key <= '9') || key == VK_SPACE || key == VK_RETURN || key == VK_BACK || key == VK_ESCAPE ||
           key == VK_TAB)
    ch = static_cast<WCHAR>(key);
  if (!ch) return FALSE;
  return Post(lpMsg->hwnd, WM_CHAR, ch, lpMsg->lParam);
}

LRESULT WINAPI DispatchMessageW(const MSG* lpMsg) {
  // Messages without a window, WM_QUIT among them, have no procedure to go to.
  if (!lpMsg || !lpMsg->hwnd) return 0;
  return Send(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  TraceLine("SendMessageW " + MessageFields(hWnd, Msg, wParam, lParam));
  return Send(hWnd, Msg, wParam, lParam);
}

BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  TraceLine("PostMessageW " + MessageFields(hWnd, Msg, wParam, lParam));
  return Post(hWnd, Msg, wParam, lParam);
}

void WINAPI PostQuitMessage(int nExitCode) {
  TraceLine("PostQuitMessage nExitCode=" + std::to_string(nExitCode));
  // Sets a flag instead of queuing, so the quit comes after the posted messages. A second call
  // before it is taken replaces the exit code.
  St().quitPosted = true;
  St().quitCode = nExitCode;
}

}  // extern "C"
