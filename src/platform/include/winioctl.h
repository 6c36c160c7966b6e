// I/O control code construction.
#pragma once

#include "windef.h"

// Fields are not masked, so a Function above 0xFFF spills into Access. CTL_CODE(FILE_DEVICE_HAL,
// 1, METHOD_BUFFERED, FILE_ANY_ACCESS) gives 0x01010004.
#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((DWORD)(DeviceType) << 16) | ((DWORD)(Access) << 14) | ((DWORD)(Function) << 2) | (DWORD)(Method))

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 1
#define FILE_WRITE_ACCESS 2

#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_HAL 0x00000101
