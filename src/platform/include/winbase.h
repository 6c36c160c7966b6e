// Kernel and base services: last error, local heap, interlocked operations,
// named mutexes and waits, sleep, DLL notifications, time, and the file calls
// through which clients reach stream drivers.
#pragma once

#include "windef.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- last error (per thread) -------------------------------------------------
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_DEV_NOT_EXIST 55L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_INVALID_ADDRESS 487L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_DEVICE_IN_USE 2404L
// From here on the codes are no longer in numeric order, so search the whole list before adding
// one.
#define ERROR_BUSY 170L
#define ERROR_GEN_FAILURE 31L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_OPEN_FAILED 110L
#define ERROR_TIMEOUT 1460L
#define ERROR_NOT_OWNER 288L
#define ERROR_BADDB 1009L
#define ERROR_DLL_INIT_FAILED 1114L
#define ERROR_DEVICE_REMOVED 1617L
#define ERROR_INVALID_FUNCTION 1L

// The code sits in one slot per thread; read it straight after the failing call, before another
// call can overwrite it.
void WINAPI SetLastError(DWORD dwErrCode);
DWORD WINAPI GetLastError(void);

// ---- local heap ---------------------------------------------------------------
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
// The value is LMEM_ZEROINIT plus the bit 0x0002, which marks movable memory: unlike with LPTR,
// the result is then a handle and not an address to use directly.
#define LHND 0x0042

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
// The result reads the other way round from a BOOL: NULL means the block was freed, and a failure
// gives the handle back.
HLOCAL WINAPI LocalFree(HLOCAL hMem);

// ---- interlocked operations on 32-bit values ------------------------------------
LONG WINAPI InterlockedIncrement(LONG volatile* lpAddend);
// Returns the new value, so of several threads dropping a reference count exactly one sees 0 and
// may destroy the object.
LONG WINAPI InterlockedDecrement(LONG volatile* lpAddend);
LONG WINAPI InterlockedExchange(LONG volatile* Target, LONG Value);
// The new value comes before the expected one. The result is the value found beforehand, so the
// store took place exactly when the result equals Comperand.
LONG WINAPI InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand);

// ---- handles, named mutexes, waits ------------------------------------------------
// A named mutex is shared by every process of the board and owned recursively;
// one whose owner ended without releasing it is handed to the next waiter with
// WAIT_ABANDONED. Events (named or not) belong to the process that made them.
typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Success is zero, so a wait result must be compared with this constant and not tested as a BOOL.
#define WAIT_OBJECT_0 0x00000000L
// The waiter does own the mutex after this result and must release it, but the data it guards may
// have been left half changed.
#define WAIT_ABANDONED 0x00000080L
#define WAIT_TIMEOUT 0x00000102L
#define WAIT_FAILED 0xFFFFFFFFu

// Failure is NULL, not INVALID_HANDLE_VALUE. If the name exists already, the call still succeeds,
// with ERROR_ALREADY_EXISTS as last error, and bInitialOwner gives no ownership.
HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
// Ownership is recursive: a thread that waited twice must release twice before another can enter.
BOOL WINAPI ReleaseMutex(HANDLE hMutex);
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
BOOL WINAPI CloseHandle(HANDLE hObject);
// With bManualReset TRUE the event stays signalled until ResetEvent; with FALSE it releases one
// waiter and resets itself.
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
BOOL WINAPI SetEvent(HANDLE hEvent);
BOOL WINAPI ResetEvent(HANDLE hEvent);
#define CreateMutex CreateMutexW
#define CreateEvent CreateEventW

// ---- threads, sleep, ticks ----------------------------------------------------------
void WINAPI Sleep(DWORD dwMilliseconds);
// The count wraps to 0 after 2^32 ms, about 49.7 days. Measure by unsigned subtraction: from
// 0xFFFFFFF0 to 0x00000010 gives 0x20, 32 ms, while comparing the two values directly would fail.
DWORD WINAPI GetTickCount(void);
DWORD WINAPI GetCurrentThreadId(void);
DWORD WINAPI GetCurrentProcessId(void);

// ---- DLLs -----------------------------------------------------------------------------
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule);
HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
void* WINAPI GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName);
// nSize counts UTF-16 units, not bytes, so pass ARRAYSIZE of the buffer and not its sizeof.
DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
#define LoadLibrary LoadLibraryW
#define GetProcAddress GetProcAddressW
#define GetModuleFileName GetModuleFileNameW

// ---- time -----------------------------------------------------------------------------
typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  // Stands between month and day, so a positional initialiser must include it: 1 May 2024, a
  // Wednesday, starts 2024, 5, 3, 1. Sunday is 0.
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

// 100-nanosecond intervals since 1 January 1601, low part first.
typedef struct _FILETIME {
  // Join the halves as (high << 32) | low, widening the high part to 64 bits first; one second is
  // 10,000,000 units.
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);
BOOL WINAPI SetLocalTime(const SYSTEMTIME* lpSystemTime);
BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);

// ---- files and stream devices ---------------------------------------------------------
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER ((DWORD)-1)

// Declared without a body, so callers can pass a pointer, usually NULL, but cannot create one from
// this header.
typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

// Failure is INVALID_HANDLE_VALUE, not NULL, so a plain test for zero would take a failed open for
// a good handle.
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped);
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped);
#define CreateFile CreateFileW

// ---- device manager -------------------------------------------------------------------
typedef HANDLE HDEVNOTIFY;
// Loads and initialises the stream driver described by the device key
// HKEY_LOCAL_MACHINE\lpszDevKey; returns a device handle or NULL.
HANDLE WINAPI ActivateDeviceEx(LPCWSTR lpszDevKey, LPCVOID lpRegEnts, DWORD cRegEnts, LPVOID lpvParam);
HANDLE WINAPI ActivateDevice(LPCWSTR lpszDevKey, DWORD dwClientInfo);
BOOL WINAPI DeactivateDevice(HANDLE hDevice);

#ifdef __cplusplus
}
#endif
