// Notification service: programs started by the system at a given time.
#pragma once

#include "winbase.h"

#ifdef __cplusplus
extern "C" {
#endif

// The command line a program started by CeRunAppAtTime receives.
#define APP_RUN_AT_TIME TEXT("AppRunAtTime")

// Registers pwszAppName to be started at the local time *lpTime with the command
// line APP_RUN_AT_TIME; a suspended board is woken for it. One request per
// program name (compared without regard to case): a new one replaces the old, a
// NULL time removes it. The name is found when the time comes, by the rules for
// a bare program name (the board's program directory, ".EXE" optional).
// TRUE when registered; FALSE with ERROR_INVALID_PARAMETER for a missing name or
// a time that is no valid date, ERROR_GEN_FAILURE when the service refuses.
BOOL WINAPI CeRunAppAtTime(LPCWSTR pwszAppName, const SYSTEMTIME* lpTime);

#ifdef __cplusplus
}
#endif
