// The host runner's --help for Suspend.
#include "host_usage.h"

namespace ceplat {

// Overrides winmain.cpp's weak default at link time. usage_dawnbell.cpp defines the same function
// just as strongly, so a program can link only one of the two; both together give a duplicate
// symbol.
const char* HostUsage() {
  // A string literal with static lifetime, so the caller frees nothing. Adjacent pieces join
  // without a separator and fputs adds no newline, so each line must end in its own.
  return "usage: Suspend\n"
         "\n"
         "The test window \"Suspend Test\", run on a simulated Quillon board: \"Suspend\" puts the\n"
         "board into the suspend power state and carries on after the resume, \"Reset\" resets it,\n"
         "\"Quit\" or the close box ends the program (exit code 0). While the window is made it\n"
         "sets GPIO pin 112 up as an interrupt pin; a failure there shows an \"Error\" box.\n"
         "\n"
         "The board: the directory $SIMBOARD names, else ./simboard, made with defaults when it\n"
         "is not there. With DISPLAY set the board's screen is an X window to click on; without\n"
         "one the window gets a close request once SIMBOARD_INPUT's steps are played, e.g.\n"
         "SIMBOARD_INPUT='click Suspend;wait 200;click Quit'. The README's section \"Suspend\"\n"
         "describes the steps, the trace (SIMBOARD_TRACE) and the exit codes.\n"
         "\n"
         "-h, --help  this text; no board is used or made\n";
}

}  // namespace ceplat
