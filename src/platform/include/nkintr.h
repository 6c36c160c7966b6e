// System interrupt identifiers of the board's kernel.
#pragma once

// The real-time clock's alarm, which wakes the board for CeRunAppAtTime.
#define SYSINTR_RTC_ALARM 13
