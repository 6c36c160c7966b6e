// Host-side API of the window manager model, for the board's libraries (pinkit),
// the tools and the tests; the programs never include it.
//
// The record of calls (SIMBOARD_TRACE) is described in trace.h.
#pragma once

#include "trace.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ceplat {


// Faults: the board's fail_register_class and fail_create_window make those calls
// fail whenever a program makes them (see board_tables.h).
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
