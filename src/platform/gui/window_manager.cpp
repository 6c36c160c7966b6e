// The window manager model: window classes, windows, the message queue, the
// default window procedure, the system's button and message-box windows, and the
// input that reaches the queue (the input script SIMBOARD_INPUT, or the X11
// display's pointer when DISPLAY is set).
//
// Without a display and once the script is over, the front window receives one
// close request (WM_SYSCOMMAND SC_CLOSE, as from its close box), so that an
// unattended program ends instead of waiting for a user who is not there.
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
#include "gui_host.h"
#include "gui_internal.h"
#include "platform_internal.h"

namespace ceplat::gui {

namespace {

constexpr DWORD kErrorClassAlreadyExists = 1410;
constexpr DWORD kErrorCannotFindWndClass = 1407;
constexpr DWORD kErrorTopLevelChild = 1406;  // WS_CHILD without a usable parent
// Exit status of a program whose input script cannot be played.
constexpr int kInputErrorExit = 99;

struct ClassRecord {
  WNDCLASSW wc{};
  std::u16string name;
  ATOM atom = 0;
  Kind kind = Kind::Plain;
};

struct State {
  std::vector<ClassRecord> classes;
  std::map<HWND, std::unique_ptr<Window>> windows;
  std::vector<HWND> topLevels;  // back to front
  std::deque<MSG> queue;
  bool quitPosted = false;
  int quitCode = 0;
  uint32_t nextHandle = 0x00100001;
  ATOM nextAtom = 0xC001;
  HWND capture = nullptr;        // button that took the pointer
  HWND closeBoxDown = nullptr;   // window whose close box is held down
  bool screenDirty = true;
  std::map<HWND, int> boxResults;  // message boxes that were answered
  // input script
  bool scriptLoaded = false;
  std::vector<InputStep> steps;
  size_t nextStep = 0;
  uint64_t waitUntilMs = 0;
  bool endCloseSent = false;
};

State& St() {
  static State* state = new State;  // lives until the process ends; never torn down under a window
  return *state;
}

uint64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void SleepMs(uint64_t ms) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  nanosleep(&ts, nullptr);  // an interruption only ends the wait early; the caller looks again
}

char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; }

bool SameName(const std::u16string& a, const char16_t* b) {
  size_t n = detail::WideLength(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

std::string Utf8(const std::u16string& s) { return detail::Utf16ToUtf8Lossy(s); }

bool FaultNamed(const char* call) {
  static std::string faults = [] {
    const char* env = std::getenv("SIMBOARD_GUI_FAIL");
    return std::string(env ? env : "");
  }();
  size_t pos = 0;
  std::string name(call);
  while (pos <= faults.size()) {
    size_t comma = faults.find(',', pos);
    if (comma == std::string::npos) comma = faults.size();
    if (faults.compare(pos, comma - pos, name) == 0 && comma - pos == name.size()) return true;
    pos = comma + 1;
  }
  return false;
}

std::string Hex16(uint32_t v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "0x%04X", v & 0xFFFFu);
  return buf;
}

std::string MessageFields(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  return "hWnd=" + TraceHandle(h) + " Msg=" + Hex16(msg) + " wParam=" + TraceHex(uint32_t(wp)) +
         " lParam=" + TraceHex(uint32_t(lp));
}

LRESULT CALLBACK ButtonProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
void DestroyImpl(HWND h);
LRESULT CALLBACK StaticProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK MessageBoxProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);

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

ClassRecord* FindClass(LPCWSTR name) {
  EnsureSystemClasses();
  for (ClassRecord& c : St().classes) {
    if (IS_INTRESOURCE(name) ? c.atom == ATOM(reinterpret_cast<uintptr_t>(name)) : SameName(c.name, name))
      return &c;
  }
  return nullptr;
}

LRESULT Send(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Window* w = Find(h);
  if (!w) {
    SetLastError(kErrorInvalidWindowHandle);
    return 0;
  }
  return w->proc(h, msg, wp, lp);
}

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

bool Visible(const Window& w) {
  if (!(w.style & WS_VISIBLE)) return false;
  if (w.parent) {
    Window* p = Find(w.parent);
    return p && Visible(*p);
  }
  return true;
}

bool Enabled(const Window& w) {
  if (w.style & WS_DISABLED) return false;
  if (w.parent) {
    Window* p = Find(w.parent);
    return p && Enabled(*p);
  }
  return true;
}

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
  w->width = width == CW_USEDEFAULT ? 240 : std::max(width, 0);
  w->height = height == CW_USEDEFAULT ? 160 : std::max(height, 0);
  w->instance = instance;
  w->background = cls.wc.hbrBackground;
  w->invalid = true;
  if (style & WS_CHILD) {
    w->parent = parent;
    w->id = reinterpret_cast<UINT_PTR>(menu);
    Find(parent)->children.push_back(h);
  } else {
    w->owner = parent;
    s.topLevels.push_back(h);
  }
  s.windows[h] = std::move(w);
  if (!traceHead.empty()) TraceLine(traceHead + " result=" + TraceHandle(h));
  MarkScreenDirty();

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
  if (created == -1) {
    DestroyImpl(h);
    return nullptr;
  }
  // A window created visible is shown once its creation is through, as the
  // platform does: while WM_CREATE runs (and any box it shows) it is not on the screen.
  Window* made = Find(h);
  if (!made) return nullptr;
  if ((style & WS_VISIBLE) && !(made->style & WS_VISIBLE)) {
    made->style |= WS_VISIBLE;
    made->invalid = true;
    MarkScreenDirty();
    Send(h, WM_SHOWWINDOW, TRUE, 0);
  }
  return Find(h) ? h : nullptr;
}

void DestroyImpl(HWND h) {
  State& s = St();
  Window* w = Find(h);
  if (!w || w->destroying) return;
  w->destroying = true;
  // Windows owned by this one (its message boxes) go first.
  std::vector<HWND> owned;
  for (HWND t : s.topLevels) {
    Window* o = Find(t);
    if (o && o->owner == h) owned.push_back(t);
  }
  for (HWND o : owned) DestroyImpl(o);
  Send(h, WM_DESTROY, 0, 0);
  w = Find(h);
  if (!w) return;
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
  s.queue.erase(std::remove_if(s.queue.begin(), s.queue.end(), [h](const MSG& m) { return m.hwnd == h; }),
                s.queue.end());
  if (s.capture == h) s.capture = nullptr;
  if (s.closeBoxDown == h) s.closeBoxDown = nullptr;
  s.windows.erase(h);
  TraceLine("WindowDestroyed hWnd=" + TraceHandle(h));
  MarkScreenDirty();
}

// The front window that takes input: the last visible, enabled top-level window.
HWND FrontWindow() {
  const std::vector<HWND>& tops = St().topLevels;
  for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
    Window* w = Find(*it);
    if (w && Visible(*w) && Enabled(*w)) return *it;
  }
  return nullptr;
}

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

bool HasCloseBox(const Window& w) { return CaptionOf(w.style) > 0 && (w.style & WS_SYSMENU); }

bool Inside(const RECT& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

void PostCloseBox(HWND h) {
  Window* w = Find(h);
  RECT box = CloseBoxRect(*w);
  Post(h, WM_SYSCOMMAND, SC_CLOSE, MAKELPARAM((box.left + box.right) / 2, (box.top + box.bottom) / 2));
}

[[noreturn]] void InputError(const std::string& what) {
  std::fprintf(stderr, "simboard: SIMBOARD_INPUT %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(kInputErrorExit);
}

void LoadScript() {
  State& s = St();
  if (s.scriptLoaded) return;
  s.scriptLoaded = true;
  const char* env = std::getenv("SIMBOARD_INPUT");
  if (!env) return;
  std::string error;
  if (!ParseInputScript(env, &s.steps, &error)) InputError(error + " (the script is not played)");
}

std::string ButtonTexts() {
  std::string list;
  for (auto& [h, w] : St().windows) {
    if (w->kind != Kind::Button || !Visible(*w)) continue;
    if (!list.empty()) list += ", ";
    list += "\"" + Utf8(w->text) + "\"";
  }
  return list.empty() ? "none" : list;
}

// Plays the next step of the script; false when there is none left.
bool PlayNextStep() {
  State& s = St();
  if (s.nextStep >= s.steps.size()) return false;
  const InputStep& step = s.steps[s.nextStep++];
  std::string where = "step " + std::to_string(s.nextStep);
  switch (step.kind) {
    case InputStep::Kind::Click: {
      HWND found = nullptr;
      const std::vector<HWND>& tops = s.topLevels;
      for (auto it = tops.rbegin(); it != tops.rend() && !found; ++it) {
        Window* top = Find(*it);
        if (!top || !Visible(*top) || !Enabled(*top)) continue;
        for (HWND c : top->children) {
          Window* b = Find(c);
          if (b && b->kind == Kind::Button && Visible(*b) && Enabled(*b) && Utf8(b->text) == step.text) {
            found = c;
            break;
          }
        }
      }
      if (!found) {
        // A message box in front disables its owner: its buttons cannot be clicked until it is answered.
        std::string hint;
        for (HWND t : tops)
          if (Window* top = Find(t); top && top->className == u"#32770" && Visible(*top))
            hint = "; a message box (\"" + Utf8(top->text) + "\") is in front, waiting for its answer: "
                   "answer it first, e.g. start the script with \"click OK\"";
        InputError(where + " \"click " + step.text + "\": no visible button of the front windows has the text \"" +
                   step.text + "\" (visible buttons: " + ButtonTexts() + ")" + hint);
      }
      TraceLine("InputClick text=\"" + step.text + "\" hWnd=" + TraceHandle(found));
      Window* b = Find(found);
      LPARAM centre = MAKELPARAM(ClientWidth(*b) / 2, ClientHeight(*b) / 2);
      Post(found, WM_LBUTTONDOWN, MK_LBUTTON, centre);
      Post(found, WM_LBUTTONUP, 0, centre);
      return true;
    }
    case InputStep::Kind::Close: {
      HWND front = FrontWindow();
      Window* w = Find(front);
      if (!w || !HasCloseBox(*w)) InputError(where + " \"close\": there is no window with a close box to close");
      TraceLine("InputClose hWnd=" + TraceHandle(front));
      PostCloseBox(front);
      return true;
    }
    case InputStep::Kind::Wait:
      TraceLine("InputWait ms=" + std::to_string(step.ms));
      s.waitUntilMs = NowMs() + step.ms;
      return true;
    case InputStep::Kind::Send: {
      HWND front = FrontWindow();
      if (!front) InputError(where + " \"send\": there is no window to send to");
      LRESULT r = Send(front, step.message, step.wParam, step.lParam);
      TraceLine("InputSend " + MessageFields(front, step.message, step.wParam, step.lParam) +
                " result=" + TraceHex(uint32_t(r)));
      return true;
    }
  }
  return false;
}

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
  for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
    if (!Matches(*it, filter, lo, hi)) continue;
    *out = *it;
    if (remove) s.queue.erase(it);
    return 1;
  }
  if (s.quitPosted) {
    *out = MSG{};
    out->message = WM_QUIT;
    out->wParam = static_cast<WPARAM>(s.quitCode);
    if (remove) s.quitPosted = false;
    return 0;
  }
  // Paint: parents before their children, windows in creation order.
  for (auto& [h, w] : s.windows) {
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

int GetMessageImpl(MSG* msg, HWND filter, UINT lo, UINT hi) {
  State& s = St();
  LoadScript();
  for (;;) {
    if (DisplayActive()) DisplayPump();
    int ready = TakeReady(msg, filter, lo, hi, true);
    if (ready >= 0) return ready;
    if (DisplayActive()) DisplayRender();
    uint64_t now = NowMs();
    if (s.waitUntilMs > now) {
      if (DisplayActive())
        DisplayWait(static_cast<int>(s.waitUntilMs - now));
      else
        SleepMs(s.waitUntilMs - now);
      continue;
    }
    if (PlayNextStep()) continue;
    if (DisplayActive()) {
      DisplayWait(-1);
      continue;
    }
    HWND front = FrontWindow();
    if (!s.endCloseSent && front && HasCloseBox(*Find(front))) {
      s.endCloseSent = true;
      TraceLine("InputEnd hWnd=" + TraceHandle(front));
      PostCloseBox(front);
      continue;
    }
    std::fprintf(stderr,
                 "simboard: the program waits for input, but the input script is over and there is no display "
                 "(set DISPLAY, or give SIMBOARD_INPUT the steps it needs); ending it\n");
    std::fflush(stderr);
    std::_Exit(kInputErrorExit);
  }
}

// ---- the system's window procedures -------------------------------------------

LRESULT CALLBACK ButtonProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Window* w = Find(h);
  if (!w) return 0;
  switch (msg) {
    case WM_LBUTTONDOWN:
      w->pressed = true;
      St().capture = h;
      MarkScreenDirty();
      return 0;
    case WM_LBUTTONUP: {
      bool was = w->pressed;
      w->pressed = false;
      if (St().capture == h) St().capture = nullptr;
      MarkScreenDirty();
      int x = static_cast<short>(LOWORD(lp));
      int y = static_cast<short>(HIWORD(lp));
      bool inside = x >= 0 && y >= 0 && x < ClientWidth(*w) && y < ClientHeight(*w);
      // A click: the parent hears of it with the control identifier.
      if (was && inside && w->parent)
        Send(w->parent, WM_COMMAND, MAKEWPARAM(w->id, BN_CLICKED), reinterpret_cast<LPARAM>(h));
      return 0;
    }
    default:
      // Painting too: the default validates the button, which the model draws itself.
      return DefProc(h, msg, wp, lp);
  }
}

LRESULT CALLBACK StaticProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return DefProc(h, msg, wp, lp); }

LRESULT CALLBACK MessageBoxProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_KEYDOWN:
      // Enter presses the box's default button, Escape closes it.
      if (wp == VK_RETURN || wp == VK_ESCAPE) {
        St().boxResults[h] = IDOK;
        DestroyImpl(h);
      }
      return 0;
    case WM_COMMAND:
      if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) {
        St().boxResults[h] = LOWORD(wp);
        DestroyImpl(h);
      }
      return 0;
    case WM_CLOSE:
      St().boxResults[h] = IDOK;
      DestroyImpl(h);
      return 0;
    default:
      return DefProc(h, msg, wp, lp);
  }
}

// The lines of a box's text, each at most maxWidth pixels wide: broken at the
// spaces, a word wider than a line at the characters. Line breaks in the text
// are kept.
std::vector<std::u16string> WrapText(const std::u16string& text, int maxWidth) {
  std::vector<std::u16string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find(u'\n', start);
    std::u16string para = text.substr(start, nl == std::u16string::npos ? std::u16string::npos : nl - start);
    std::u16string line;
    size_t i = 0;
    while (i < para.size()) {
      size_t space = para.find(u' ', i);
      std::u16string word = para.substr(i, space == std::u16string::npos ? std::u16string::npos : space - i);
      i = space == std::u16string::npos ? para.size() : space + 1;
      std::u16string joined = line.empty() ? word : line + u" " + word;
      if (DisplayTextWidth(joined) <= maxWidth) {
        line = joined;
        continue;
      }
      if (!line.empty()) lines.push_back(line);
      line.clear();
      // The word alone, cut where it no longer fits.
      for (char16_t c : word) {
        if (!line.empty() && DisplayTextWidth(line + c) > maxWidth) {
          lines.push_back(line);
          line.clear();
        }
        line += c;
      }
    }
    lines.push_back(line);
    if (nl == std::u16string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// A modal box on the display: the owner is disabled until OK is pressed. The
// box is as wide as its text (with the icon beside it), within the screen; a
// text wider than the screen allows is wrapped onto more lines.
int ShowBoxOnDisplay(HWND owner, const std::u16string& text, const std::u16string& caption, UINT type) {
  constexpr int kLineHeight = 16, kTextTop = 14, kRightMargin = 20, kScreenMargin = 4;
  const bool icon = (type & kBoxIconMask) == MB_ICONEXCLAMATION;
  const int textLeft = icon ? kBoxIconLeft + kBoxIconSize + 12 : 20;
  const int screenWidth = simboard::Config().screenWidth, screenHeight = simboard::Config().screenHeight;
  const int chrome = 2 * kDialogFrame;
  const int maxText = std::max(40, screenWidth - 2 * kScreenMargin - chrome - textLeft - kRightMargin);
  std::vector<std::u16string> lines = WrapText(text, maxText);
  int textWidth = 0;
  for (const std::u16string& line : lines) textWidth = std::max(textWidth, DisplayTextWidth(line));
  const int extraLines = static_cast<int>(lines.size()) - 1;
  int width = std::max(160, chrome + textLeft + textWidth + kRightMargin);
  int height = kCaptionHeight + chrome + 80 + extraLines * kLineHeight;
  int x = std::max(0, (screenWidth - width) / 2);
  int y = std::max(0, (screenHeight - height) / 2);
  ClassRecord* boxClass = FindClass(u"#32770");
  ClassRecord* staticClass = FindClass(u"STATIC");
  ClassRecord* buttonClass = FindClass(u"BUTTON");
  HWND box = CreateImpl(0, *boxClass, caption.c_str(), WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU, x, y, width,
                        height, owner, nullptr, nullptr, nullptr, "");
  if (!box) return IDOK;
  if (icon) Find(box)->boxIcon = type & kBoxIconMask;
  int cw = ClientWidth(*Find(box));
  for (size_t i = 0; i < lines.size(); ++i)
    CreateImpl(0, *staticClass, lines[i].c_str(), WS_CHILD | WS_VISIBLE, textLeft,
               kTextTop + static_cast<int>(i) * kLineHeight, textWidth, kLineHeight, box, nullptr, nullptr, nullptr,
               "");
  HWND ok = CreateImpl(0, *buttonClass, u"OK", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, (cw - 60) / 2,
                       44 + extraLines * kLineHeight, 60, 24, box, reinterpret_cast<HMENU>(IDOK), nullptr, nullptr,
                       "");
  if (Window* okButton = Find(ok)) {
    RECT r = ScreenRect(*okButton);
    RECT b = ScreenRect(*Find(box));
    TraceLine("MessageBoxShown hWnd=" + TraceHandle(box) + " owner=" + TraceHandle(owner) + " left=" +
              std::to_string(b.left) + " top=" + std::to_string(b.top) + " right=" + std::to_string(b.right) +
              " bottom=" + std::to_string(b.bottom) + " lines=" + std::to_string(lines.size()) + " okLeft=" +
              std::to_string(r.left) + " okTop=" + std::to_string(r.top) + " okRight=" + std::to_string(r.right) +
              " okBottom=" + std::to_string(r.bottom));
  }
  Window* ownerWindow = Find(owner);
  bool ownerWasEnabled = ownerWindow && !(ownerWindow->style & WS_DISABLED);
  if (ownerWasEnabled) ownerWindow->style |= WS_DISABLED;
  while (Find(box)) {
    MSG m;
    if (GetMessageImpl(&m, nullptr, 0, 0) == 0) {
      PostQuitMessage(static_cast<int>(m.wParam));  // the owner's loop ends too
      break;
    }
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  if (ownerWasEnabled && (ownerWindow = Find(owner))) ownerWindow->style &= ~DWORD(WS_DISABLED);
  DestroyImpl(box);
  auto it = St().boxResults.find(box);
  int result = it == St().boxResults.end() ? IDOK : it->second;
  St().boxResults.erase(box);
  return result;
}

}  // namespace

// ---- model services -----------------------------------------------------------

Window* Find(HWND handle) {
  auto& windows = St().windows;
  auto it = windows.find(handle);
  return it == windows.end() ? nullptr : it->second.get();
}

const std::vector<HWND>& TopLevels() { return St().topLevels; }

int FrameOf(DWORD style) {
  if (style & WS_DLGFRAME) return kDialogFrame;
  if (style & WS_BORDER) return kBorder;
  return 0;
}

int CaptionOf(DWORD style) { return (style & WS_CAPTION) == WS_CAPTION ? kCaptionHeight : 0; }

int ClientWidth(const Window& w) { return std::max(0, w.width - 2 * FrameOf(w.style)); }
int ClientHeight(const Window& w) { return std::max(0, w.height - 2 * FrameOf(w.style) - CaptionOf(w.style)); }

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

bool TakeScreenDirty() {
  bool dirty = St().screenDirty;
  St().screenDirty = false;
  return dirty;
}

void PointerDown(int x, int y) {
  State& s = St();
  const std::vector<HWND>& tops = s.topLevels;
  for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
    Window* w = Find(*it);
    if (!w || !Visible(*w) || !Inside(ScreenRect(*w), x, y)) continue;
    if (!Enabled(*w)) return;  // a modal box's owner takes no input
    if (HasCloseBox(*w) && Inside(CloseBoxRect(*w), x, y)) {
      s.closeBoxDown = *it;
      return;
    }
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
    if (x >= o.x && y >= o.y) Post(*it, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x - o.x, y - o.y));
    return;
  }
}

void KeyInput(WPARAM key, bool down) {
  HWND front = FrontWindow();
  if (front) Post(front, down ? WM_KEYDOWN : WM_KEYUP, key, down ? 1 : LPARAM(0xC0000001u));
}

void PointerUp(int x, int y) {
  State& s = St();
  if (s.closeBoxDown) {
    HWND h = s.closeBoxDown;
    s.closeBoxDown = nullptr;
    Window* w = Find(h);
    if (w && Inside(CloseBoxRect(*w), x, y)) PostCloseBox(h);
    return;
  }
  if (s.capture) {
    Window* w = Find(s.capture);
    if (w) {
      POINT o = ClientOrigin(*w);
      Post(s.capture, WM_LBUTTONUP, 0, MAKELPARAM(x - o.x, y - o.y));
    }
    return;
  }
}

LRESULT DefProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Window* w = Find(h);
  if (!w) return 0;
  switch (msg) {
    case WM_CLOSE:
      DestroyImpl(h);
      return 0;
    case WM_SYSCOMMAND:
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
  if (FaultNamed("RegisterClassW"))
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
  r.wc.lpszClassName = nullptr;
  r.wc.lpszMenuName = nullptr;
  r.atom = s.nextAtom++;
  s.classes.push_back(r);
  char atom[12];
  std::snprintf(atom, sizeof atom, "0x%04X", r.atom);
  TraceLine(line + " result=" + atom);
  return r.atom;
}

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
  DWORD error = 0;
  if (FaultNamed("CreateWindowExW"))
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

HWND WINAPI GetParent(HWND hWnd) {
  Window* w = Find(hWnd);
  if (!w) return nullptr;
  return w->parent ? w->parent : w->owner;
}

LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  TraceLine("DefWindowProcW " + MessageFields(hWnd, Msg, wParam, lParam));
  return DefProc(hWnd, Msg, wParam, lParam);
}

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
    if (w->parent) o = POINT{X + FrameOf(w->style), Y + FrameOf(w->style) + CaptionOf(w->style)};
    Send(hWnd, WM_MOVE, 0, MAKELPARAM(o.x, o.y));
  }
  if (sized && (w = Find(hWnd))) Send(hWnd, WM_SIZE, 0, MAKELPARAM(ClientWidth(*w), ClientHeight(*w)));
  return TRUE;
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
  Window* w = Find(hWnd);
  if (!w || !lpRect) {
    TraceLine("GetWindowRect hWnd=" + TraceHandle(hWnd) + " result=0");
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
  w->invalid = true;
  MarkScreenDirty();
  return TRUE;
}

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
  if (!lpMsg || (hWnd && !Find(hWnd))) {
    SetLastError(lpMsg ? kErrorInvalidWindowHandle : ERROR_INVALID_PARAMETER);
    return -1;
  }
  return GetMessageImpl(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax);
}

BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (!lpMsg) return FALSE;
  if (DisplayActive()) DisplayPump();
  return TakeReady(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0) >= 0;
}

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
  St().quitPosted = true;
  St().quitCode = nExitCode;
}

int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  std::u16string text = lpText ? std::u16string(lpText, detail::WideLength(lpText)) : std::u16string();
  std::u16string caption = lpCaption ? std::u16string(lpCaption, detail::WideLength(lpCaption)) : u"Error";
  int result = IDOK;
  if (DisplayActive()) {
    result = ShowBoxOnDisplay(Find(hWnd) ? hWnd : nullptr, text, caption, uType);
  } else {
    // Windowless: the box is written out and answered OK at once.
    std::fprintf(stderr, "MessageBox [%s] %s (answered OK)\n", Utf8(caption).c_str(), Utf8(text).c_str());
    std::fflush(stderr);
  }
  TraceLine("MessageBoxW hWnd=" + TraceHandle(hWnd) + " lpText=" + TraceText(lpText) +
            " lpCaption=" + TraceText(lpCaption) + " uType=" + TraceHex(uType) + " result=" + std::to_string(result));
  return result;
}

}  // extern "C"
