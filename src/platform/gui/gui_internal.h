// Internal records of the window manager model, shared by its source files
// (window_manager.cpp, input_playback.cpp, message_box.cpp, gdi.cpp, x11_display.cpp). One GUI thread per process:
// the board's windowed programs are single-threaded.
#pragma once

#include <windows.h>

#include <cstdint>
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
LRESULT Send(HWND h, UINT msg, WPARAM wp, LPARAM lp);   // straight to the window procedure
bool Post(HWND h, UINT msg, WPARAM wp, LPARAM lp);      // to the queue
void DestroyImpl(HWND h);
// A window of one of the system's classes ("BUTTON", "STATIC", "#32770"),
// unrecorded; parentOrOwner is the parent of a WS_CHILD window, else its owner.
HWND CreateSystemWindow(const char16_t* className, const char16_t* text, DWORD style, int x, int y, int width,
                        int height, HWND parentOrOwner, UINT_PTR id);
// The message loop's wait for the next message, input script and display included.
// 1 a message, 0 WM_QUIT.
int GetMessageImpl(MSG* msg, HWND filter, UINT lo, UINT hi);

// ---- window manager helpers (window_manager.cpp) ------------------------------
// Shown: the window and all its parents have WS_VISIBLE. Enabled: none has WS_DISABLED.
bool Visible(const Window& w);
bool Enabled(const Window& w);
// The front window that takes input: the last visible, enabled top-level window.
HWND FrontWindow();
bool HasCloseBox(const Window& w);
// Posts the close request its close box makes (WM_SYSCOMMAND SC_CLOSE).
void PostCloseBox(HWND h);
std::vector<Window*> WindowsInCreationOrder();
// Milliseconds of the host's monotonic clock, and a sleep by it.
uint64_t NowMs();
void SleepMs(uint64_t ms);
std::string Utf8(const std::u16string& s);
// "hWnd=... Msg=0x0111 wParam=... lParam=..." of the record.
std::string MessageFields(HWND h, UINT msg, WPARAM wp, LPARAM lp);

// ---- the input script (input_playback.cpp) ------------------------------------
// Reads SIMBOARD_INPUT once; a malformed script ends the program (exit 99).
void LoadInputScript();
// True while a wait step runs, with the time it ends.
bool InputWaitUntil(uint64_t* untilMs);
// Plays the next step; false when none is left.
bool PlayNextInputStep();
// Once the script is over: true when a message box was in front and was
// answered OK (recorded as InputEnd).
bool AnswerBoxAtInputEnd();
// True when SIMBOARD_INPUT gave a script (an empty one included).
bool ScriptGiven();
// Without a display, once the script is over: true when the end of the input
// did something (the close request to the front window, once).
bool PlayInputEnd();
// The program waits for input that will never come: ends it (exit 99).
[[noreturn]] void InputExhausted();

// ---- message boxes (message_box.cpp) -------------------------------------------
LRESULT CALLBACK MessageBoxProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
HDC BeginPaintImpl(HWND hWnd, LPPAINTSTRUCT paint);
void EndPaintImpl(HWND hWnd, const PAINTSTRUCT* paint);

}  // namespace ceplat::gui
