// Internal records of the window manager model, shared by its source files
// (window_manager.cpp, gdi.cpp, x11_display.cpp). One GUI thread per process:
// the board's windowed programs are single-threaded.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace ceplat::gui {

// Frame metrics of the model, in pixels (see GetSystemMetrics).
constexpr int kCaptionHeight = 20;
constexpr int kDialogFrame = 3;
constexpr int kBorder = 1;
constexpr int kCloseBoxWidth = 16;

// The last error of a call given a handle that names no window
// (ERROR_INVALID_WINDOW_HANDLE).
constexpr DWORD kErrorInvalidWindowHandle = 1400;

enum class Kind { Plain, Button, Static };

struct Window {
  HWND handle = nullptr;
  std::u16string className;   // as registered
  std::u16string text;        // title or control text
  WNDPROC proc = nullptr;
  Kind kind = Kind::Plain;
  DWORD style = 0;
  DWORD exStyle = 0;
  int x = 0, y = 0, width = 0, height = 0;  // outer rectangle: screen (top level) or parent client coordinates
  HWND parent = nullptr;      // child windows only
  HWND owner = nullptr;       // top-level windows owned by another (message boxes)
  UINT_PTR id = 0;            // control identifier of a child
  HINSTANCE instance = nullptr;
  HBRUSH background = nullptr;
  bool invalid = false;       // has an area waiting for WM_PAINT
  bool pressed = false;       // button held down under the pointer
  bool destroying = false;
  UINT boxIcon = 0;           // message boxes: the MB_ICON... bits of the call (0: no icon)
  std::vector<HWND> children; // in creation order
};

// The live window of a handle, or null.
Window* Find(HWND handle);
// Top-level windows, back to front.
const std::vector<HWND>& TopLevels();
// Frame thickness and caption height that a style gives.
int FrameOf(DWORD style);
int CaptionOf(DWORD style);
// Screen position of a window's client area origin.
POINT ClientOrigin(const Window& w);
// Screen rectangle of a window (outer).
RECT ScreenRect(const Window& w);
// The colour a brush handle paints with (white for an unknown brush).
COLORREF BrushColour(HBRUSH brush);
// Names of stock objects and system cursors in the record ("WHITE_BRUSH",
// "IDC_ARROW"); other handles as hex, null as null.
std::string StockObjectName(HGDIOBJ object);
std::string CursorName(HCURSOR cursor);
// A stock object's handle without recording a call; null for an unknown index.
HGDIOBJ StockHandle(int index);
// A window's client area size, from its outer size and style.
int ClientWidth(const Window& w);
int ClientHeight(const Window& w);

// Pointer input in screen coordinates, from the display.
void PointerDown(int x, int y);
void PointerUp(int x, int y);
// A key pressed or released on the display, as a virtual-key code: goes to the
// front window.
void KeyInput(WPARAM key, bool down);
// Something visible changed: the display redraws before it next waits.
void MarkScreenDirty();
bool TakeScreenDirty();

// ---- the X11 display (x11_display.cpp) --------------------------------------
// Opens the display named by DISPLAY once; false when DISPLAY is unset or the
// display cannot be opened (the model then runs windowless).
bool DisplayActive();
// Handles pending X events (pointer input, exposure) without waiting.
void DisplayPump();
// Redraws the board's screen when anything changed.
void DisplayRender();
// Waits for an X event or until timeoutMs passes (-1: no limit).
void DisplayWait(int timeoutMs);
// Width in pixels of a line of text in the display's font.
int DisplayTextWidth(const std::u16string& text);
// Size and place of a message box's icon in its client area.
constexpr int kBoxIconSize = 32;
constexpr int kBoxIconLeft = 12;
constexpr int kBoxIconTop = 8;
constexpr UINT kBoxIconMask = 0xF0;  // the MB_ICON... bits of a message box type

// Internal (unrecorded) forms of the calls, for the model's own windows.
LRESULT DefProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
HDC BeginPaintImpl(HWND hWnd, LPPAINTSTRUCT paint);
void EndPaintImpl(HWND hWnd, const PAINTSTRUCT* paint);

}  // namespace ceplat::gui
