// pinkit on the simulated board: the GPIO driver's presence and behaviour come
// from the board's faults (gpio_absent, gpio_setup_fails); every call is written
// to the record of calls.
#include "pinkit.h"

#include <set>
#include <string>

#include "board.h"
#include "gui_host.h"

namespace {

// Handles given out and not yet closed.
std::set<HANDLE>& OpenHandles() {
  static auto* handles = new std::set<HANDLE>;
  return *handles;
}

std::string Number(DWORD v) { return std::to_string(v); }

}  // namespace

extern "C" {

HANDLE GpioOpenHandle(void) {
  HANDLE h = INVALID_HANDLE_VALUE;
  if (!simboard::CurrentFaults()->faults.gpioAbsent) {
    static uintptr_t next = 0x00D00001;
    h = reinterpret_cast<HANDLE>(next++);
    OpenHandles().insert(h);
  }
  ceplat::TraceLine("GpioOpenHandle result=" +
                    (h == INVALID_HANDLE_VALUE ? std::string("INVALID_HANDLE_VALUE") : ceplat::TraceHandle(h)));
  return h;
}

BOOL GpioSetupInterruptPin(HANDLE hGpio, DWORD bank, DWORD pin, DWORD trigger, DWORD pull, LPCWSTR eventName,
                           DWORD wakeSource) {
  bool ok = OpenHandles().count(hGpio) && eventName && eventName[0] && trigger <= 4 && pull <= 2 &&
            !simboard::CurrentFaults()->faults.gpioSetupFails;
  ceplat::TraceLine("GpioSetupInterruptPin hGpio=" + ceplat::TraceHandle(hGpio) + " bank=" + Number(bank) +
                    " pin=" + Number(pin) + " trigger=" + Number(trigger) + " pull=" + Number(pull) +
                    " eventName=" + ceplat::TraceText(eventName) + " wakeSource=" + Number(wakeSource) +
                    " result=" + (ok ? "1" : "0"));
  return ok ? TRUE : FALSE;
}

BOOL GpioCloseHandle(HANDLE hGpio) {
  bool ok = OpenHandles().erase(hGpio) > 0;
  ceplat::TraceLine("GpioCloseHandle hGpio=" + ceplat::TraceHandle(hGpio) + " result=" + (ok ? "1" : "0"));
  return ok ? TRUE : FALSE;
}

}  // extern "C"
