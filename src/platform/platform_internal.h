// Internal helpers shared by the platform stand-in's source files.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Run-time registry keys (the device manager's active keys), in this process only.
// Paths are below HKEY_LOCAL_MACHINE, compared without regard to case.
bool RegistryCreateKey(const std::u16string& path);
bool RegistrySetString(const std::u16string& path, const std::u16string& name, const std::u16string& text);
void RegistryDeleteKey(const std::u16string& path);
bool RegistryKeyExists(const std::u16string& path);

}  // namespace ceplat::detail
