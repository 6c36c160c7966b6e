// The record of calls of the platform stand-in, for its own sources, the
// window system (cewindow), the board's libraries (pinkit), tools and tests.
//
// Record of calls. With the environment variable SIMBOARD_TRACE naming a file,
// the platform appends one line per window-manager, graphics, message-box, GPIO
// and power-manager call a program makes (and per input step it plays), so a
// test can assert exactly what a program asked for. A line is a call name and key=value fields:
//
//   RegisterClassW style=0x00000000 lpfnWndProc=set ... lpszClassName="Suspend Test" result=0xC001
//   CreateWindowExW dwExStyle=0x00000000 lpClassName="BUTTON" lpWindowName="Quit" ... result=0x00100004
//   MessageBoxW hWnd=0x00100001 lpText="..." lpCaption="Error" uType=0x00000030 result=1
//
//   SetSystemPowerState pwsSystemState=null StateFlags=0x00200000 Options=0x00000000
//
// Besides the calls, the model records what it does on its own: DevicePowerDown
// and DevicePowerUp (the device manager calling a driver's PowerDown or PowerUp
// around a suspend, with the device's name and the process whose device manager
// called it, before the call), WindowDestroyed,
// ControlMessage (a message a control sends its parent's window procedure, such
// as a button's WM_COMMAND, before the procedure runs),
// the input steps it plays (InputClick, InputClose, InputWait, InputSend with the
// message's result, InputEnd for the close request at the end of the input), and
// on a display DisplayShown (the board's screen is up: its X window and size) and
// MessageBoxShown (a modal box is up: its window, its screen rectangle left/top/
// right/bottom, the number of lines its text was wrapped onto, and its OK
// button's screen rectangle okLeft/okTop/okRight/okBottom).
//
// When a line is written: the calls that run window procedures - SendMessageW,
// PostMessageW, DefWindowProcW, ShowWindow, UpdateWindow, MoveWindow, DestroyWindow -
// when they are made, with their arguments, before what they cause, and so is
// SetSystemPowerState (a reset or power-off never returns); CreateWindowExW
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

namespace ceplat {

bool TraceEnabled();
// Appends one line (without its newline) to the record; nothing when it is off.
void TraceLine(const std::string& line);
// Field formatting of the record.
std::string TraceText(const char16_t* text);   // "..." or null
std::string TraceHex(uint32_t value);           // 0x0000ABCD
std::string TraceHandle(const void* handle);    // 0x0000ABCD or null

}  // namespace ceplat
