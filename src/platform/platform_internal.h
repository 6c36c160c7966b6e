// Internal helpers shared by the platform stand-in's source files.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ceplat::detail {

// Strict UTF-8 to UTF-16: false for a byte sequence that is not well-formed
// UTF-8 (stray continuation, truncated sequence, overlong form, encoded
// surrogate, value above U+10FFFF). out receives the units decoded so far.
bool DecodeUtf8(const char* text, size_t bytes, std::u16string* out);
// UTF-16 to UTF-8: false for a lone (unpaired) surrogate.
bool EncodeUtf8(const char16_t* text, size_t units, std::string* out);
// For display only: UTF-16 to UTF-8 with each lone surrogate written as U+FFFD.
std::string Utf16ToUtf8Lossy(const std::u16string& text);
// For names coming from the host (paths, environment): invalid bytes become U+FFFD.
std::u16string Utf8ToUtf16Lossy(const std::string& text);

// Length of a NUL-terminated UTF-16 string, in units.
size_t WideLength(const char16_t* text);

// The platform's wide printf, for the debug output and the console alike: the
// conversions d i u x X o c C s S p %, flags - 0 + space #, width and precision
// (digits or *), lengths h l ll I64 w. %s takes a UTF-16 string, %hs and %S an
// 8-bit (UTF-8) one, %c a UTF-16 unit, %hc and %C an 8-bit character; arguments
// are 32 bits wide unless ll or I64. A null string prints "(null)"; an unknown
// conversion, and a lone '%' at the end, are printed as written. A null format
// gives "(null)".
std::u16string FormatWide(const char16_t* fmt, va_list args);

// Run-time registry keys (the device manager's active keys), in this process only.
// Paths are below HKEY_LOCAL_MACHINE, compared without regard to case.
bool RegistryCreateKey(const std::u16string& path);
bool RegistrySetString(const std::u16string& path, const std::u16string& name, const std::u16string& text);
void RegistryDeleteKey(const std::u16string& path);
bool RegistryKeyExists(const std::u16string& path);
// Parses the text of a .reg file as the registry loads platform.reg; false with
// the message (file, line and fault) on the first fault. For the fuzz target.
bool RegistryParseText(const std::string& content, std::string* error);

// ---- handles ------------------------------------------------------------------
// Every HANDLE the platform hands out (mutex, event, open device, activated
// device, host file) names one of these. Close runs when CloseHandle removes the
// handle; a handle kind that CloseHandle must refuse returns false from
// Closable.
struct KernelObject {
  virtual ~KernelObject() = default;
  virtual DWORD Wait(DWORD milliseconds);  // default: not waitable
  virtual bool Closable() const { return true; }
  virtual BOOL Close() { return TRUE; }
};
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
// Removes a closable handle; force removes any kind (DeactivateDevice).
std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle, bool force = false);
template <typename T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

}  // namespace ceplat::detail
