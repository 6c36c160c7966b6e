// The window manager's input script (SIMBOARD_INPUT, parsed by
// input_script.cpp) played into the message queue: each time the program waits
// for a message and none is ready, the next step is played. A script means the
// same with or without a display. Once it is over, a message box in front is
// answered OK (with a display, only when a script was given: otherwise the
// person answers); then, without a display, the front window receives one
// close request (WM_SYSCOMMAND SC_CLOSE, as from its close box), so that an
// unattended program ends instead of waiting for a user who is not there.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gui_host.h"
#include "gui_internal.h"

namespace ceplat::gui {

namespace {

// Exit status of a program whose input script cannot be played.
constexpr int kInputErrorExit = 99;

struct Script {
  bool loaded = false;
  bool given = false;  // SIMBOARD_INPUT is set
  std::vector<InputStep> steps;
  size_t nextStep = 0;
  uint64_t waitUntilMs = 0;
  bool endCloseSent = false;
};

Script& TheScript() {
  static Script* script = new Script;  // lives until the process ends
  return *script;
}

[[noreturn]] void InputError(const std::string& what) {
  std::fprintf(stderr, "simboard: SIMBOARD_INPUT %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(kInputErrorExit);
}

}  // namespace

void LoadInputScript() {
  Script& s = TheScript();
  if (s.loaded) return;
  s.loaded = true;
  const char* env = std::getenv("SIMBOARD_INPUT");
  if (!env) return;
  s.given = true;
  std::string error;
  if (!ParseInputScript(env, &s.steps, &error)) InputError(error + " (the script is not played)");
}

namespace {

std::string ButtonTexts() {
  std::string list;
  for (Window* w : WindowsInCreationOrder()) {
    if (w->kind != Kind::Button || !Visible(*w)) continue;
    if (!list.empty()) list += ", ";
    list += "\"" + Utf8(w->text) + "\"";
  }
  return list.empty() ? "none" : list;
}

}  // namespace

bool PlayNextInputStep() {
  Script& s = TheScript();
  if (s.nextStep >= s.steps.size()) return false;
  const InputStep& step = s.steps[s.nextStep++];
  std::string where = "step " + std::to_string(s.nextStep);
  switch (step.kind) {
    case InputStep::Kind::Click: {
      HWND found = nullptr;
      const std::vector<HWND>& tops = TopLevels();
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


bool InputWaitUntil(uint64_t* untilMs) {
  *untilMs = TheScript().waitUntilMs;
  return *untilMs != 0;
}

bool ScriptGiven() { return TheScript().given; }

bool AnswerBoxAtInputEnd() {
  HWND front = FrontWindow();
  Window* w = Find(front);
  if (!w || w->className != u"#32770") return false;
  TraceLine("InputEnd hWnd=" + TraceHandle(front));
  Post(front, WM_COMMAND, IDOK, 0);
  return true;
}

bool PlayInputEnd() {
  Script& s = TheScript();
  HWND front = FrontWindow();
  if (s.endCloseSent || !front || !HasCloseBox(*Find(front))) return false;
  s.endCloseSent = true;
  TraceLine("InputEnd hWnd=" + TraceHandle(front));
  PostCloseBox(front);
  return true;
}

void InputExhausted() {
  std::fprintf(stderr,
               "simboard: the program waits for input, but the input script is over and there is no display "
               "(set DISPLAY, or give SIMBOARD_INPUT the steps it needs); ending it\n");
  std::fflush(stderr);
  std::_Exit(kInputErrorExit);
}

}  // namespace ceplat::gui
