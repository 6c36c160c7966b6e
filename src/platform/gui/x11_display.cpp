// The board's screen on an X11 display: one X window of the board's screen size
// (board.toml [screen]) on which the model draws its windows - frame, caption
// with title and close box, the class background, push buttons and texts - and
// from which a person's pointer clicks reach the model as input.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "board.h"
#include "gui_host.h"
#include "gui_internal.h"
#include "platform_internal.h"

namespace ceplat::gui {

namespace {

// These are pixel values in 0xRRGGBB order, handed to the server as they are; colours that come
// from the model are COLORREFs and go through Pixel first.
constexpr unsigned long kDesktop = 0x3A6EA5;
constexpr unsigned long kFace = 0xC0C0C0;
constexpr unsigned long kFacePressed = 0xA0A0A0;
constexpr unsigned long kShadow = 0x808080;
constexpr unsigned long kHighlight = 0xFFFFFF;
constexpr unsigned long kCaption = 0x0A246A;
constexpr unsigned long kCaptionInactive = 0x808080;

struct ScreenConnection {
  // Set before the first attempt, so a failed open is remembered and not tried again.
  bool tried = false;
  Display* dpy = nullptr;
  ::Window window = 0;
  // Off-screen picture that the drawing helpers paint into; DisplayRender copies it to the window
  // in one step, so a half-drawn screen is not shown.
  Pixmap back = 0;
  GC gc = nullptr;
  XFontStruct* font = nullptr;
  Atom deleteWindow = 0;
  int width = 0, height = 0;
  // Set by DisplayPump on an Expose event and never cleared; together with announced it lets
  // DisplayRender trace DisplayShown just once.
  bool exposed = false;
  bool announced = false;
};

ScreenConnection& D() {
  static ScreenConnection d;
  return d;
}

// Does its work on the first call; later calls only report whether that one got a connection. An
// unset or empty DISPLAY means no screen and is silent, while a failed connection is reported on
// standard error.
bool Open() {
  ScreenConnection& d = D();
  if (d.tried) return d.dpy != nullptr;
  d.tried = true;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  d.dpy = XOpenDisplay(name);
  if (!d.dpy) {
    std::fprintf(stderr, "simboard: cannot open the X display %s; running without a screen\n", name);
    return false;
  }
  d.width = simboard::Config().screenWidth;
  d.height = simboard::Config().screenHeight;
  int screen = DefaultScreen(d.dpy);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = kDesktop;
  attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                    StructureNotifyMask;
  d.window = XCreateWindow(d.dpy, RootWindow(d.dpy, screen), 0, 0, unsigned(d.width), unsigned(d.height), 0,
                           CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attrs);
  std::string title = "simboard screen " + std::to_string(d.width) + "x" + std::to_string(d.height);
  XStoreName(d.dpy, d.window, title.c_str());
  // A fixed-size screen: the window manager should not offer to resize it.
  XSizeHints* hints = XAllocSizeHints();
  hints->flags = PMinSize | PMaxSize;
  hints->min_width = hints->max_width = d.width;
  hints->min_height = hints->max_height = d.height;
  XSetWMNormalHints(d.dpy, d.window, hints);
  XFree(hints);
  // Registering this protocol makes the window manager send a ClientMessage when the user closes
  // the window, which DisplayPump handles, instead of cutting the connection.
  d.deleteWindow = XInternAtom(d.dpy, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d.dpy, d.window, &d.deleteWindow, 1);
  // XCopyArea needs source and target of equal depth; the window copies its depth from the root,
  // so the pixmap takes the screen's default depth.
  d.back = XCreatePixmap(d.dpy, d.window, unsigned(d.width), unsigned(d.height),
                         unsigned(DefaultDepth(d.dpy, screen)));
  d.gc = XCreateGC(d.dpy, d.window, 0, nullptr);
  d.font = XLoadQueryFont(d.dpy, "-misc-fixed-medium-r-normal--13-*-*-*-*-*-iso8859-1");
  if (!d.font) d.font = XLoadQueryFont(d.dpy, "fixed");
  if (d.font) XSetFont(d.dpy, d.gc, d.font->fid);
  XMapWindow(d.dpy, d.window);
  XFlush(d.dpy);
  // DisplayRender draws only when the screen is marked dirty, so the first picture has to be
  // requested here.
  MarkScreenDirty();
  return true;
}

// Gives one byte per UTF-16 unit, so a surrogate pair becomes two question marks.
std::string Latin1(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x100 ? static_cast<char>(c) : '?';
  return out;
}

// Swaps the red and blue bytes and leaves green in place: 0x00A56E3A becomes 0x3A6EA5, the value
// of kDesktop.
unsigned long Pixel(COLORREF c) {
  // COLORREF is 0x00BBGGRR; a TrueColor visual wants 0xRRGGBB.
  return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}

void Fill(unsigned long colour, int x, int y, int w, int h) {
  // Empty or inverted rectangles are dropped here, because a negative size converted to unsigned
  // would become a huge one.
  if (w <= 0 || h <= 0) return;
  ScreenConnection& d = D();
  XSetForeground(d.dpy, d.gc, colour);
  XFillRectangle(d.dpy, d.back, d.gc, x, y, unsigned(w), unsigned(h));
}

void Line(unsigned long colour, int x1, int y1, int x2, int y2) {
  ScreenConnection& d = D();
  XSetForeground(d.dpy, d.gc, colour);
  XDrawLine(d.dpy, d.back, d.gc, x1, y1, x2, y2);
}

// Raised (or, pressed, sunken) 3-D edge around a rectangle.
void Edge(const RECT& r, bool sunken) {
  unsigned long light = sunken ? kShadow : kHighlight;
  unsigned long dark = sunken ? kHighlight : 0x000000;
  // The right and bottom of a RECT lie just outside it, so the last column and row to draw are at
  // right - 1 and bottom - 1.
  Line(light, r.left, r.top, r.right - 1, r.top);
  Line(light, r.left, r.top, r.left, r.bottom - 1);
  Line(dark, r.left, r.bottom - 1, r.right - 1, r.bottom - 1);
  Line(dark, r.right - 1, r.top, r.right - 1, r.bottom - 1);
  if (!sunken) {
    Line(kShadow, r.left + 1, r.bottom - 2, r.right - 2, r.bottom - 2);
    Line(kShadow, r.right - 2, r.top + 1, r.right - 2, r.bottom - 2);
  }
}

void Text(unsigned long colour, const std::u16string& text, const RECT& r, bool centre) {
  ScreenConnection& d = D();
  std::string s = Latin1(text);
  int width = d.font ? XTextWidth(d.font, s.c_str(), int(s.size())) : int(s.size()) * 6;
  int ascent = d.font ? d.font->ascent : 10;
  int descent = d.font ? d.font->descent : 3;
  int x = centre ? r.left + (r.right - r.left - width) / 2 : r.left;
  // XDrawString takes the baseline, not the top of the text. With the fallback metrics 10 and 3
  // and a rectangle from 0 to 21, y is (21 - 13) / 2 + 10 = 14.
  int y = r.top + (r.bottom - r.top - (ascent + descent)) / 2 + ascent;
  XSetForeground(d.dpy, d.gc, colour);
  XDrawString(d.dpy, d.back, d.gc, x, y, s.c_str(), int(s.size()));
}

// The exclamation icon: a yellow warning triangle, black edged, with a "!".
void ExclamationIcon(int left, int top) {
  ScreenConnection& d = D();
  const int size = kBoxIconSize;
  XPoint corners[3] = {{short(left + size / 2), short(top + 1)},
                       {short(left + size - 1), short(top + size - 2)},
                       {short(left), short(top + size - 2)}};
  XSetForeground(d.dpy, d.gc, 0xFFFF00);
  XFillPolygon(d.dpy, d.back, d.gc, corners, 3, Convex, CoordModeOrigin);
  XSetForeground(d.dpy, d.gc, 0x000000);
  // XDrawLines does not close a figure by itself, so the first corner is repeated at the end.
  XPoint outline[4] = {corners[0], corners[1], corners[2], corners[0]};
  XDrawLines(d.dpy, d.back, d.gc, outline, 4, CoordModeOrigin);
  const int cx = left + size / 2 - 1;
  Fill(0x000000, cx, top + 10, 3, 12);
  Fill(0x000000, cx, top + 24, 3, 3);
}

// Shifts a pressed button's label one pixel right and down; the caller passes its own copy, so the
// window's position is unchanged.
void Nudge(RECT& r) {
  r.left += 1;
  r.right += 1;
  r.top += 1;
  r.bottom += 1;
}

// A Static paints only its text, so whatever the parent drew stays visible behind it.
void DrawChild(const gui::Window& c) {
  if (!(c.style & WS_VISIBLE)) return;
  RECT r = ScreenRect(c);
  switch (c.kind) {
    case Kind::Button:
      Fill(c.pressed ? kFacePressed : kFace, r.left, r.top, r.right - r.left, r.bottom - r.top);
      Edge(r, c.pressed);
      if (c.pressed) Nudge(r);
      Text(0x000000, c.text, r, true);
      break;
    case Kind::Static:
      Text(0x000000, c.text, r, false);
      break;
    case Kind::Plain:
      Fill(Pixel(BrushColour(c.background)), r.left, r.top, r.right - r.left, r.bottom - r.top);
      break;
  }
}

// Paints from back to front: face, frame, caption, client background, icon, then children. Each
// step may cover the one before, so the order matters.
void DrawTop(const gui::Window& w, bool front) {
  RECT r = ScreenRect(w);
  int frame = FrameOf(w.style);
  int caption = CaptionOf(w.style);
  Fill(kFace, r.left, r.top, r.right - r.left, r.bottom - r.top);
  if (frame >= kDialogFrame) Edge(r, false);
  if (frame == kBorder) {
    ScreenConnection& d = D();
    XSetForeground(d.dpy, d.gc, 0x000000);
    // XDrawRectangle covers one pixel more than the given width and height, hence the - 1 on both.
    XDrawRectangle(d.dpy, d.back, d.gc, r.left, r.top, unsigned(r.right - r.left - 1), unsigned(r.bottom - r.top - 1));
  }
  if (caption) {
    RECT bar{r.left + frame, r.top + frame, r.right - frame, r.top + frame + caption};
    Fill(front ? kCaption : kCaptionInactive, bar.left, bar.top, bar.right - bar.left, bar.bottom - bar.top);
    RECT title = bar;
    title.left += 4;
    Text(0xFFFFFF, w.text, title, false);
    if (w.style & WS_SYSMENU) {
      RECT box{bar.right - 2 - kCloseBoxWidth, bar.top + 2, bar.right - 2, bar.bottom - 2};
      Fill(kFace, box.left, box.top, box.right - box.left, box.bottom - box.top);
      Edge(box, false);
      int cx = (box.left + box.right) / 2 - 1, cy = (box.top + box.bottom) / 2 - 1;
      // The cross is drawn twice, one pixel apart, to make its strokes two pixels wide.
      for (int k = 0; k < 2; ++k) {
        Line(0x000000, cx - 3 + k, cy - 3, cx + 3 + k, cy + 3);
        Line(0x000000, cx + 3 + k, cy - 3, cx - 3 + k, cy + 3);
      }
    }
  }
  POINT o = ClientOrigin(w);
  Fill(Pixel(BrushColour(w.background)), o.x, o.y, ClientWidth(w), ClientHeight(w));
  if ((w.boxIcon & kBoxIconMask) == MB_ICONEXCLAMATION) ExclamationIcon(o.x + kBoxIconLeft, o.y + kBoxIconTop);
  for (HWND h : w.children)
    if (const gui::Window* c = Find(h)) DrawChild(*c);
}

// The virtual-key code of an X key, or 0 for a key the model does not pass on.
WPARAM VirtualKey(KeySym sym) {
  if (sym >= XK_a && sym <= XK_z) return WPARAM('A' + (sym - XK_a));
  if (sym >= XK_A && sym <= XK_Z) return WPARAM('A' + (sym - XK_A));
  if (sym >= XK_0 && sym <= XK_9) return WPARAM('0' + (sym - XK_0));
  switch (sym) {
    case XK_space: return VK_SPACE;
    case XK_Return:
    case XK_KP_Enter: return VK_RETURN;
    case XK_Escape: return VK_ESCAPE;
    case XK_BackSpace: return VK_BACK;
    case XK_Tab: return VK_TAB;
    default: return 0;
  }
}

}  // namespace

// The only call that opens the connection; until it has succeeded, DisplayPump, DisplayRender and
// DisplayWait return at once.
bool DisplayActive() { return Open(); }

// Measures exactly as Text does, so layout agrees with what is drawn. Without a font each
// character counts 6 pixels, so "Cancel" is 36 wide, and no connection is needed.
int DisplayTextWidth(const std::u16string& text) {
  ScreenConnection& d = D();
  std::string s = Latin1(text);
  return d.font ? XTextWidth(d.font, s.c_str(), int(s.size())) : int(s.size()) * 6;
}

void DisplayPump() {
  ScreenConnection& d = D();
  if (!d.dpy) return;
  // XNextEvent blocks on an empty queue, so it is called only while XPending reports an event.
  while (XPending(d.dpy) > 0) {
    XEvent e;
    XNextEvent(d.dpy, &e);
    switch (e.type) {
      case Expose:
        d.exposed = true;
        MarkScreenDirty();
        break;
      case ButtonPress:
        if (e.xbutton.button == Button1) PointerDown(e.xbutton.x, e.xbutton.y);
        break;
      case ButtonRelease:
        if (e.xbutton.button == Button1) PointerUp(e.xbutton.x, e.xbutton.y);
        break;
      case KeyPress:
      case KeyRelease: {
        // Index 0 takes the key's unshifted symbol, so holding Shift does not change the code the
        // model gets.
        WPARAM key = VirtualKey(XLookupKeysym(&e.xkey, 0));
        if (key) KeyInput(key, e.type == KeyPress);
        break;
      }
      case ClientMessage:
        // Closing the screen's own window: the front window is asked to close.
        if (static_cast<Atom>(e.xclient.data.l[0]) == d.deleteWindow) {
          const std::vector<HWND>& tops = TopLevels();
          // The last entry of TopLevels is the front window, the same one DisplayRender draws with
          // the active caption.
          if (!tops.empty()) PostMessageW(tops.back(), WM_SYSCOMMAND, SC_CLOSE, 0);
        }
        break;
      default:
        break;
    }
  }
}

void DisplayRender() {
  ScreenConnection& d = D();
  if (!d.dpy) return;
  if (!TakeScreenDirty()) return;
  Fill(kDesktop, 0, 0, d.width, d.height);
  const std::vector<HWND>& tops = TopLevels();
  for (size_t i = 0; i < tops.size(); ++i) {
    const gui::Window* w = Find(tops[i]);
    if (w && (w->style & WS_VISIBLE)) DrawTop(*w, i + 1 == tops.size());
  }
  XCopyArea(d.dpy, d.back, d.window, d.gc, 0, 0, unsigned(d.width), unsigned(d.height), 0, 0);
  // Waits until the server has processed the copy, so the DisplayShown trace below is not written
  // ahead of the picture.
  XSync(d.dpy, False);
  if (d.exposed && !d.announced) {
    d.announced = true;
    TraceLine("DisplayShown window=" + TraceHex(static_cast<uint32_t>(d.window)) + " width=" +
              std::to_string(d.width) + " height=" + std::to_string(d.height));
  }
}

// Sleeps until the server sends something or the timeout ends. A negative timeout waits without
// limit; with no connection there is no wait at all.
void DisplayWait(int timeoutMs) {
  ScreenConnection& d = D();
  if (!d.dpy) return;
  XFlush(d.dpy);
  // Events Xlib has already read from the socket would not wake poll, so they are checked for
  // first.
  if (XPending(d.dpy) > 0) return;
  pollfd p{ConnectionNumber(d.dpy), POLLIN, 0};
  poll(&p, 1, timeoutMs);
}

}  // namespace ceplat::gui
