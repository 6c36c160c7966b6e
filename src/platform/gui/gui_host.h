// Host-side API of the window manager model, for the board's libraries (pinkit),
// the tools and the tests; the programs never include it.
//
// Record of calls. With the environment variable SIMBOARD_TRACE naming a file,
// the model appends one line per window-manager, graphics, message-box and GPIO
// call a program makes (and per input step it plays), so a test can assert
// exactly what a program asked for. A line is a call name and key=value fields:
//
//   RegisterClassW style=0x00000000 lpfnWndProc=set ... lpszClassName="Suspend Test" result=0xC001
//   CreateWindowExW dwExStyle=0x00000000 lpClassName="BUTTON" lpWindowName="Quit" ... result=0x00100004
//   MessageBoxW hWnd=0x00100001 lpText="..." lpCaption="Error" uType=0x00000030 result=1
//
// Besides the calls, the model records what it does on its own: WindowDestroyed,
// the input steps it plays (InputClick, InputClose, InputWait, InputSend with the
// message's result, InputEnd for the close request at the end of the input), and
// on a display DisplayShown (the board's screen is up: its X window and size) and
// MessageBoxShown (a modal box is up: its window, its screen rectangle left/top/
// right/bottom, the number of lines its text was wrapped onto, and its OK
// button's screen rectangle okLeft/okTop/okRight/okBottom).
//
// When a line is written: the calls that run window procedures - SendMessageW,
// PostMessageW, DefWindowProcW, ShowWindow, UpdateWindow, MoveWindow, DestroyWindow -
// when they are made, with their arguments, before what they cause; CreateWindowExW
// as soon as the window exists, before WM_CREATE, with the new handle as result (a
// WindowDestroyed line for it before the creation returns means the call gave NULL
// after all); every other call when it returns, with its result (so BeginPaint's
// line follows the WM_ERASEBKGND it sends, and MessageBoxW's follows the box).
//
// Numbers are decimal for coordinates, sizes and counts, 0x%08X for styles,
// flags, handles and message parameters, 0x%04X for message numbers. Texts are in
// double quotes with \" and \\ escaped; a missing text or handle is `null`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ceplat {

bool TraceEnabled();
// Appends one line (without its newline) to the record; nothing when it is off.
void TraceLine(const std::string& line);
// Field formatting of the record.
std::string TraceText(const char16_t* text);   // "..." or null
std::string TraceHex(uint32_t value);           // 0x0000ABCD
std::string TraceHandle(const void* handle);    // 0x0000ABCD or null

// Faults: SIMBOARD_GUI_FAIL names calls that fail whenever a program makes them,
// separated by ',': "RegisterClassW" (result 0) and "CreateWindowExW" (result NULL,
// no WM_CREATE), each with the last error ERROR_NOT_ENOUGH_MEMORY.
//
// Input script of the window manager (environment variable SIMBOARD_INPUT):
// steps separated by ';', blanks around a step ignored, empty steps skipped.
//   click TEXT           press and release the visible button whose text is TEXT
//   close                the close box of the front top-level window
//   wait MS              let MS milliseconds pass (0 .. 600000)
//   send MSG WP LP       send message MSG with parameters WP, LP to the front
//                        top-level window and record its result (numbers decimal
//                        or 0x hex; LP may be negative)
struct InputStep {
  enum class Kind { Click, Close, Wait, Send };
  Kind kind = Kind::Close;
  std::string text;       // Click: the button text (UTF-8)
  uint32_t ms = 0;        // Wait
  uint32_t message = 0;   // Send
  uint32_t wParam = 0;    // Send
  int32_t lParam = 0;     // Send
};
// False, with a message naming the step, for a malformed script; steps untouched then.
bool ParseInputScript(const std::string& script, std::vector<InputStep>* steps, std::string* error);

}  // namespace ceplat
