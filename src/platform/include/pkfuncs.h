// Kernel calls for drivers: the board kernel's I/O controls and the access checks
// for caller buffers embedded in a control request.
#pragma once

#include "windef.h"

#ifdef __cplusplus
extern "C" {
#endif

// Asks the board's kernel (OAL) a question. Returns TRUE when answered.
BOOL WINAPI KernelIoControl(DWORD dwIoControlCode, LPVOID lpInBuf, DWORD nInBufSize, LPVOID lpOutBuf,
                            DWORD nOutBufSize, LPDWORD lpBytesReturned);

// Access modes for CeOpenCallerBuffer.
#define ARG_I_PTR 0x0001   // the driver reads the buffer
#define ARG_O_PTR 0x0002   // the driver writes the buffer
#define ARG_IO_PTR 0x0003  // both

// Checks that the calling process may access cbSrc bytes at pSrcUnmarshalled in
// the given mode and returns, through ppDestMarshalled, an address the driver may
// use for the length of the call. S_OK (0) on success; a failure code and a NULL
// destination for an address the caller may not access. Never faults.
typedef LONG HRESULT;
#define S_OK ((HRESULT)0)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define E_ACCESSDENIED ((HRESULT)0x80070005L)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
HRESULT WINAPI CeOpenCallerBuffer(PVOID* ppDestMarshalled, PVOID pSrcUnmarshalled, DWORD cbSrc, DWORD ArgumentDescriptor,
                                  BOOL ForceDuplicate);
HRESULT WINAPI CeCloseCallerBuffer(PVOID pDestMarshalled, PVOID pSrcUnmarshalled, DWORD cbSrc, DWORD ArgumentDescriptor);

#ifdef __cplusplus
}
#endif
