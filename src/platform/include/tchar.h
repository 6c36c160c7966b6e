// The C run-time's text routines in their wide (UNICODE) form, for console
// programs: formatted console output, character classification and string
// comparison on UTF-16 text.
#pragma once

#include "windef.h"

#ifdef __cplusplus
extern "C" {
#endif

// Formats as the kernel debug output does (the platform's wide printf: %d %i
// %u %x %X %o %c %s %p %%, flags, width, precision, lengths h l ll I64; %s a
// UTF-16 string, %hs an 8-bit one) and writes the text to the console
// (standard output) as UTF-8, exactly as formatted: a "\r\n" in
// the text stays "\r\n". Nothing is held back in a buffer. Returns the number of
// UTF-16 units written, or -1 when the console cannot be written.
int CeConsolePrintfW(LPCWSTR format, ...);

// Nonzero for a white-space unit: the controls 0x09 to 0x0D, the blank, and the
// other Unicode white-space characters (U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
int CeIsWideSpace(WCHAR c);

// Compares two UTF-16 strings unit by unit: <0, 0 or >0.
int CeWideCompare(LPCWSTR a, LPCWSTR b);

#ifdef __cplusplus
}
#endif

#define _tprintf CeConsolePrintfW
#define _istspace CeIsWideSpace
#define _tcscmp CeWideCompare
