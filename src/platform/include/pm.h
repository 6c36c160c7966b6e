// Power manager: system power state requests.
#pragma once

#include "windef.h"

#ifdef __cplusplus
extern "C" {
#endif

#define POWER_STATE_ON 0x00010000u
#define POWER_STATE_OFF 0x00020000u
#define POWER_STATE_CRITICAL 0x00040000u
#define POWER_STATE_BOOT 0x00080000u
#define POWER_STATE_IDLE 0x00100000u
#define POWER_STATE_SUSPEND 0x00200000u
#define POWER_STATE_RESET 0x00800000u
#define POWER_FORCE 0x00001000u

// Suspend: the board suspends and resumes at its next wake-up source before the
// call returns. Reset: the board resets and the calling program ends at once.
DWORD WINAPI SetSystemPowerState(LPCWSTR pwsSystemState, DWORD StateFlags, DWORD Options);

#ifdef __cplusplus
}
#endif
