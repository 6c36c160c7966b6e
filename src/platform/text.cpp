// UTF-8 / UTF-16 conversion for the platform's code-page calls. The codec is
// strict: anything that is not well-formed UTF-8 or UTF-16 is refused, never
// patched over, so a corrupt name in flash cannot turn into a different name.
#include <windows.h>

#include <cstring>

#include "platform_internal.h"

namespace ceplat::detail {

size_t WideLength(const char16_t* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

bool DecodeUtf8(const char* text, size_t bytes, std::u16string* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < bytes) {
    unsigned b0 = s[i];
    if (b0 < 0x80) {
      out->push_back(static_cast<char16_t>(b0));
      ++i;
      continue;
    }
    size_t extra;
    uint32_t cp;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      extra = 1;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      extra = 2;
      cp = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
      if (b0 == 0xED) hi = 0x9F;  // U+D800..U+DFFF are not characters
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      extra = 3;
      cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
      if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;  // continuation byte, C0/C1 overlong lead, or F5..FF
    }
    if (bytes - i <= extra) return false;  // truncated
    for (size_t k = 1; k <= extra; ++k) {
      unsigned b = s[i + k];
      unsigned min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    i += extra + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
  }
  return true;
}

static void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Walks UTF-16 text; a lone surrogate either fails (lossy false) or becomes U+FFFD.
static bool Encode(const char16_t* text, size_t units, std::string* out, bool lossy) {
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      AppendUtf8(0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00), out);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      if (!lossy) return false;
      AppendUtf8(0xFFFD, out);
    } else {
      AppendUtf8(u, out);
    }
  }
  return true;
}

bool EncodeUtf8(const char16_t* text, size_t units, std::string* out) { return Encode(text, units, out, false); }

std::string Utf16ToUtf8Lossy(const std::u16string& text) {
  std::string out;
  Encode(text.data(), text.size(), &out, true);
  return out;
}

std::u16string Utf8ToUtf16Lossy(const std::string& text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    // The shortest well-formed sequence at i, else one replacement for the bad byte.
    size_t step = 1;
    std::u16string part;
    bool decoded = false;
    for (; step <= 4 && i + step <= text.size(); ++step) {
      part.clear();
      if (DecodeUtf8(text.data() + i, step, &part)) {
        decoded = true;
        break;
      }
    }
    if (decoded) {
      out += part;
      i += step;
    } else {
      out.push_back(u'\uFFFD');
      ++i;
    }
  }
  return out;
}

}  // namespace ceplat::detail

using ceplat::detail::DecodeUtf8;
using ceplat::detail::EncodeUtf8;

namespace {

// Hands a converted text over as both conversion calls do: its length in units
// when the capacity is 0 (a measurement), else a copy when it fits, else 0
// with ERROR_INSUFFICIENT_BUFFER. A text longer than an int can count is
// ERROR_INVALID_PARAMETER.
template <typename Unit>
int DeliverConverted(const std::basic_string<Unit>& text, Unit* out, int capacity) {
  if (text.size() > 0x7FFFFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int needed = static_cast<int>(text.size());
  if (capacity == 0) return needed;
  if (needed > capacity) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(out, text.data(), text.size() * sizeof(Unit));
  return needed;
}

}  // namespace

extern "C" {

// The host's 8-bit code page is UTF-8, so CP_ACP converts as CP_UTF8 does.
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
  if (CodePage != CP_UTF8 && CodePage != CP_ACP) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (dwFlags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (!lpWideCharStr && cchWideChar != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t bytes = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  std::u16string units;
  if (!DecodeUtf8(lpMultiByteStr, bytes, &units)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  return DeliverConverted(units, lpWideCharStr, cchWideChar);
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar) {
  if (CodePage != CP_UTF8 && CodePage != CP_ACP) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  // UTF-8 can encode every character, so a default character has no meaning.
  if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (!lpMultiByteStr && cbMultiByte != 0) || lpDefaultChar || lpUsedDefaultChar) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t units = cchWideChar == -1 ? ceplat::detail::WideLength(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
  std::string bytes;
  if (!EncodeUtf8(lpWideCharStr, units, &bytes)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  return DeliverConverted(bytes, lpMultiByteStr, cbMultiByte);
}

}  // extern "C"
