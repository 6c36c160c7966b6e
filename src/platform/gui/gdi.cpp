// The graphics device interface model: device contexts of the board's screen,
// its device capabilities, painting brackets, stock objects and system cursors.
// The programs draw nothing themselves; what is on the screen is drawn by the
// display from the window tree (x11_display.cpp).
#include <cstdio>
#include <map>
#include <string>

#include "board.h"
#include "gui_host.h"
#include "gui_internal.h"
#include "platform_internal.h"

namespace ceplat::gui {

namespace {

constexpr DWORD kErrorResourceNameNotFound = 1814;
// Stock and cursor handles are a base plus the index or identifier, so they can be made and
// recognised without a table of live objects. IDC_ARROW, 32512 (0x7F00), becomes 0x00F17F00.
constexpr uintptr_t kStockBase = 0x00F00000;
constexpr uintptr_t kCursorBase = 0x00F10000;

struct StockObject {
  int index;
  const char* name;
  COLORREF colour;  // brushes and pens
};
// The objects that have a handle; any other index is refused by StockHandle. NULL_BRUSH carries
// white, the same colour BrushColour gives for an unknown brush.
constexpr StockObject kStock[] = {
    {WHITE_BRUSH, "WHITE_BRUSH", RGB(255, 255, 255)}, {LTGRAY_BRUSH, "LTGRAY_BRUSH", RGB(192, 192, 192)},
    {GRAY_BRUSH, "GRAY_BRUSH", RGB(128, 128, 128)},   {DKGRAY_BRUSH, "DKGRAY_BRUSH", RGB(64, 64, 64)},
    {BLACK_BRUSH, "BLACK_BRUSH", RGB(0, 0, 0)},        {NULL_BRUSH, "NULL_BRUSH", RGB(255, 255, 255)},
    {WHITE_PEN, "WHITE_PEN", RGB(255, 255, 255)},      {BLACK_PEN, "BLACK_PEN", RGB(0, 0, 0)},
    {NULL_PEN, "NULL_PEN", RGB(255, 255, 255)},        {SYSTEM_FONT, "SYSTEM_FONT", RGB(0, 0, 0)},
};

struct Cursor {
  int id;
  const char* name;
};
// Identifiers as programs pass them in place of a name pointer, with the names used in the record.
constexpr Cursor kCursors[] = {
    {32512, "IDC_ARROW"}, {32513, "IDC_IBEAM"}, {32514, "IDC_WAIT"}, {32515, "IDC_CROSS"},
    {32516, "IDC_UPARROW"}, {32648, "IDC_NO"},  {32649, "IDC_HAND"},  {32650, "IDC_APPSTARTING"},
};

// Matches only the exact handle values StockHandle gives out; null and other kinds of handle yield
// null.
const StockObject* StockOf(HGDIOBJ object) {
  uintptr_t v = reinterpret_cast<uintptr_t>(object);
  for (const StockObject& s : kStock)
    if (v == kStockBase + uintptr_t(s.index)) return &s;
  return nullptr;
}

// Device contexts handed out and not yet released: the window each belongs to
// (null for the screen's).
std::map<HDC, HWND>& Contexts() {
  // Allocated once and never destroyed, so calls made while static objects are being torn down
  // still find the map.
  static auto* contexts = new std::map<HDC, HWND>;
  return *contexts;
}

// Numbers only count up, so a released handle is not given out again and a stale one is not found
// in Contexts. The counter and the map have no lock; they rely on the single GUI thread.
HDC NewContext(HWND window) {
  static uintptr_t next = 0x00E00001;
  HDC dc = reinterpret_cast<HDC>(next++);
  Contexts()[dc] = window;
  return dc;
}

}  // namespace

HGDIOBJ StockHandle(int index) {
  for (const StockObject& s : kStock)
    if (s.index == index) return reinterpret_cast<HGDIOBJ>(kStockBase + uintptr_t(index));
  return nullptr;
}

COLORREF BrushColour(HBRUSH brush) {
  const StockObject* s = StockOf(brush);
  return s ? s->colour : RGB(255, 255, 255);
}

std::string StockObjectName(HGDIOBJ object) {
  if (!object) return "null";
  const StockObject* s = StockOf(object);
  return s ? s->name : TraceHandle(object);
}

std::string CursorName(HCURSOR cursor) {
  if (!cursor) return "null";
  uintptr_t v = reinterpret_cast<uintptr_t>(cursor);
  for (const Cursor& c : kCursors)
    if (v == kCursorBase + uintptr_t(c.id)) return c.name;
  return TraceHandle(cursor);
}

// Hands out a context covering the whole client area: the structure is zeroed first, so left and
// top stay 0. Returns null for a dead window or null paint without setting the last error, which
// is left to BeginPaint.
HDC BeginPaintImpl(HWND hWnd, LPPAINTSTRUCT paint) {
  Window* w = Find(hWnd);
  if (!w || !paint) return nullptr;
  *paint = PAINTSTRUCT{};
  paint->hdc = NewContext(hWnd);
  paint->rcPaint.right = ClientWidth(*w);
  paint->rcPaint.bottom = ClientHeight(*w);
  // Cleared before the window procedure runs, so an invalidation it makes while erasing is kept.
  // The procedure could also destroy the window, and w is not used after that call.
  w->invalid = false;
  // The background is the class brush's; the window may erase it itself.
  paint->fErase = w->proc(hWnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(paint->hdc), 0) ? FALSE : TRUE;
  MarkScreenDirty();
  return paint->hdc;
}

// Only forgets the context; erasing one that is not in the map does nothing. The window's invalid
// flag was already cleared by BeginPaintImpl.
void EndPaintImpl(HWND hWnd, const PAINTSTRUCT* paint) {
  if (paint) Contexts().erase(paint->hdc);
}

}  // namespace ceplat::gui

using namespace ceplat;
using namespace ceplat::gui;

extern "C" {

// A null window is valid and gives a context for the screen; any other handle must name a live
// window.
HDC WINAPI GetDC(HWND hWnd) {
  HDC dc = nullptr;
  if (hWnd && !Find(hWnd))
    SetLastError(kErrorInvalidWindowHandle);
  else
    dc = NewContext(hWnd);
  TraceLine("GetDC hWnd=" + TraceHandle(hWnd) + " result=" + TraceHandle(dc));
  return dc;
}

int WINAPI ReleaseDC(HWND hWnd, HDC hDC) {
  auto it = Contexts().find(hDC);
  // The window must be the one the context was made for. On a mismatch the context stays live and
  // the result is 0.
  int released = it != Contexts().end() && it->second == hWnd ? 1 : 0;
  if (released) Contexts().erase(it);
  TraceLine("ReleaseDC hWnd=" + TraceHandle(hWnd) + " hDC=" + TraceHandle(hDC) + " result=" + std::to_string(released));
  return released;
}

// A context that is not live and an index that is not listed both give 0, and neither sets the
// last error.
int WINAPI GetDeviceCaps(HDC hdc, int nIndex) {
  int value = 0;
  if (Contexts().count(hdc)) {
    // Every context draws on the board's one screen: a 16-bit colour LCD.
    switch (nIndex) {
      case HORZRES: value = simboard::Config().screenWidth; break;
      case VERTRES: value = simboard::Config().screenHeight; break;
      case BITSPIXEL: value = 16; break;
      case PLANES: value = 1; break;
      case LOGPIXELSX:
      case LOGPIXELSY: value = 96; break;
      default: value = 0; break;
    }
  }
  TraceLine("GetDeviceCaps hdc=" + TraceHandle(hdc) + " nIndex=" + std::to_string(nIndex) +
            " result=" + std::to_string(value));
  return value;
}

HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint) {
  HDC dc = BeginPaintImpl(hWnd, lpPaint);
  // A null result has two causes. If the window is live, the structure pointer was null; otherwise
  // the handle is reported, even when both are bad.
  if (!dc) SetLastError(Find(hWnd) ? ERROR_INVALID_PARAMETER : kErrorInvalidWindowHandle);
  // Recorded after the work, so whatever the window procedure records during WM_ERASEBKGND comes
  // before this line.
  TraceLine("BeginPaint hWnd=" + TraceHandle(hWnd) + " result=" + TraceHandle(dc));
  return dc;
}

BOOL WINAPI EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint) {
  // Recorded before the check, so a refused call shows up too. A second EndPaint with the same
  // structure returns FALSE, as its context is gone.
  TraceLine("EndPaint hWnd=" + TraceHandle(hWnd) + " hdc=" + TraceHandle(lpPaint ? lpPaint->hdc : nullptr));
  if (!lpPaint || !Contexts().count(lpPaint->hdc)) return FALSE;
  EndPaintImpl(hWnd, lpPaint);
  return TRUE;
}

HGDIOBJ WINAPI GetStockObject(int i) {
  HGDIOBJ object = StockHandle(i);
  if (!object) SetLastError(ERROR_INVALID_PARAMETER);
  TraceLine("GetStockObject i=" + std::to_string(i) + " result=" + StockObjectName(object));
  return object;
}

// Finds system cursors only: the instance must be null and the identifier listed in kCursors. A
// text name or a module's instance ends in null with the resource-name error.
HCURSOR WINAPI LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName) {
  HCURSOR cursor = nullptr;
  std::string name;
  // A small pointer value is an identifier, not an address, so this test must come before the name
  // is read as text. A null name counts as identifier 0 and finds nothing.
  if (IS_INTRESOURCE(lpCursorName)) {
    int id = static_cast<int>(reinterpret_cast<uintptr_t>(lpCursorName));
    name = std::to_string(id);
    if (!hInstance)
      for (const Cursor& c : kCursors)
        if (c.id == id) cursor = reinterpret_cast<HCURSOR>(kCursorBase + uintptr_t(id));
  } else {
    name = TraceText(lpCursorName);
  }
  if (!cursor) SetLastError(kErrorResourceNameNotFound);
  TraceLine("LoadCursorW hInstance=" + TraceHandle(hInstance) + " lpCursorName=" + name +
            " result=" + CursorName(cursor));
  return cursor;
}

}  // extern "C"
