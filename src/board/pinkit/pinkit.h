// pinkit: the board's GPIO client library. A program opens the GPIO driver,
// sets pins up through the handle, and closes it. Linked at load time.
//
// On the simulated board the driver opens and sets pins up unless the board's
// faults say otherwise: gpio_absent (no GPIO driver: the open fails) or
// gpio_setup_fails (it opens, but every pin set-up fails).
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opens the GPIO driver. Returns a handle for the other calls, or
// INVALID_HANDLE_VALUE (-1) when the driver cannot be opened.
HANDLE GpioOpenHandle(void);

// Sets one GPIO pin up as an interrupt source and binds it to the named event
// eventName, which the library signals on each interrupt of the pin.
//   hGpio       a handle from GpioOpenHandle
//   bank        GPIO controller bank of the pin
//   pin         line within the bank
//   trigger     0 rising edge, 1 falling edge, 2 both edges, 3 low level, 4 high level
//   pull        0 none, 1 pull-up, 2 pull-down
//   eventName   name of the event to signal (not null, not empty)
//   wakeSource  nonzero: the pin may wake the board from suspend
// Returns nonzero when the pin is set up; zero on failure (bad handle or
// argument, or the driver refused).
BOOL GpioSetupInterruptPin(HANDLE hGpio, DWORD bank, DWORD pin, DWORD trigger, DWORD pull, LPCWSTR eventName,
                           DWORD wakeSource);

// Releases a handle from GpioOpenHandle. Pin set-ups stay in force. FALSE for a
// handle that is not open.
BOOL GpioCloseHandle(HANDLE hGpio);

#ifdef __cplusplus
}
#endif
