// Kernel debug output: one formatted UTF-16 line a call, written to the process's
// standard error as UTF-8 (and, in tests, to an in-memory capture).
// Formats: %d %i %u %lu %ld %x %X %lx %08x (widths, zero padding, '-'), %s (UTF-16
// string), %hs (8-bit string), %c, %%.
#pragma once

#include "windef.h"

#ifdef __cplusplus
extern "C" {
#endif

void NKDbgPrintfW(LPCWSTR lpszFmt, ...);

#define WIDEN2_(x) u##x
#define WIDEN_(x) WIDEN2_(x)
#define __WFILE__ WIDEN_(__FILE__)

#define RETAILMSG(cond, printf_exp) ((cond) ? (NKDbgPrintfW printf_exp), 1 : 0)
#define DEBUGMSG(cond, printf_exp) ((void)0)
#define ERRORMSG(cond, printf_exp) \
  ((cond) ? (NKDbgPrintfW(TEXT("ERROR: %s line %d: "), __WFILE__, __LINE__), NKDbgPrintfW printf_exp), 1 : 0)

#ifdef __cplusplus
}
#endif
