// Device manager: the stream-interface entry points a driver exports, by the
// device prefix ("QLN_Init", "QLN_Open", ...), and the DLL entry "DllMain".
// Contexts travel as 32-bit values (pointers on the board's data model).
#pragma once

#include "windef.h"

#ifdef __cplusplus
extern "C" {
#endif

// DLL entry: reason DLL_PROCESS_ATTACH after load, DLL_PROCESS_DETACH before unload.
// FALSE on attach makes the load fail.
typedef BOOL(WINAPI* PFN_DLL_ENTRY)(HANDLE hinstDLL, DWORD dwReason, LPVOID lpvReserved);

// Init: pContext is the active key's path (relative to HKEY_LOCAL_MACHINE), e.g.
// "Drivers\Active\01". Returns the device context, 0 on failure.
typedef DWORD (*PFN_INIT)(LPCTSTR pContext, LPCVOID lpvBusContext);
typedef BOOL (*PFN_PREDEINIT)(DWORD hDeviceContext);
typedef BOOL (*PFN_DEINIT)(DWORD hDeviceContext);
// Open: returns the open context, 0 on failure (the driver sets the last error).
typedef DWORD (*PFN_OPEN)(DWORD hDeviceContext, DWORD AccessCode, DWORD ShareMode);
typedef BOOL (*PFN_PRECLOSE)(DWORD hOpenContext);
typedef BOOL (*PFN_CLOSE)(DWORD hOpenContext);
// Read / Write: byte count done, (DWORD)-1 on failure.
typedef DWORD (*PFN_READ)(DWORD hOpenContext, LPVOID pBuffer, DWORD Count);
typedef DWORD (*PFN_WRITE)(DWORD hOpenContext, LPCVOID pBuffer, DWORD Count);
// Seek: new position, (DWORD)-1 on failure. Type is FILE_BEGIN, FILE_CURRENT or FILE_END.
typedef DWORD (*PFN_SEEK)(DWORD hOpenContext, LONG Amount, DWORD Type);
typedef BOOL (*PFN_IOCONTROL)(DWORD hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut,
                              DWORD dwLenOut, PDWORD pdwActualOut);
typedef void (*PFN_POWERUP)(DWORD hDeviceContext);
typedef void (*PFN_POWERDOWN)(DWORD hDeviceContext);

#ifdef __cplusplus
}
#endif
