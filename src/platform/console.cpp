// Console of a windowless program: formatted UTF-16 text written to standard
// output as UTF-8, one write a call, so lines of several processes sharing the
// console never tear and nothing is lost when a process ends without returning.
// Also the wide character classification and comparison console programs use.
#include <windows.h>
#include <tchar.h>

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "platform_internal.h"

namespace {

struct Conversion {
  bool left = false;  // '-': pad on the right
  bool zero = false;  // '0': pad numbers with zeros
  int width = 0;
};

void Pad(std::u16string* out, const std::u16string& body, const Conversion& c, bool numeric) {
  size_t width = c.width > 0 ? static_cast<size_t>(c.width) : 0;
  size_t fill = body.size() < width ? width - body.size() : 0;
  if (c.left) {
    *out += body;
    out->append(fill, u' ');
  } else if (c.zero && numeric && !body.empty() && body[0] == u'-') {
    out->push_back(u'-');
    out->append(fill, u'0');
    out->append(body, 1);
  } else {
    out->append(fill, c.zero && numeric ? u'0' : u' ');
    *out += body;
  }
}

std::u16string Digits(uint64_t value, unsigned base, bool upper) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::u16string digits;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(set[value % base]));
    value /= base;
  } while (value);
  return digits;
}

std::u16string Format(const char16_t* fmt, va_list args) {
  std::u16string out;
  for (const char16_t* p = fmt; *p; ++p) {
    if (*p != u'%') {
      out.push_back(*p);
      continue;
    }
    const char16_t* start = p++;
    Conversion c;
    for (;; ++p) {
      if (*p == u'-') c.left = true;
      else if (*p == u'0') c.zero = true;
      else break;
    }
    while (*p >= u'0' && *p <= u'9') c.width = c.width * 10 + (*p++ - u'0');
    bool narrow = false;
    if (*p == u'h') {
      narrow = true;
      ++p;
    } else if (*p == u'l' || *p == u'w') {
      ++p;
    }
    switch (*p) {
      case u'd':
      case u'i': {
        int32_t v = va_arg(args, int32_t);
        if (narrow) v = static_cast<int16_t>(v);
        uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
        std::u16string body = Digits(magnitude, 10, false);
        if (v < 0) body.insert(0, 1, u'-');
        Pad(&out, body, c, true);
        break;
      }
      case u'u':
      case u'x':
      case u'X': {
        uint32_t v = va_arg(args, uint32_t);
        if (narrow) v = static_cast<uint16_t>(v);
        Pad(&out, Digits(v, *p == u'u' ? 10 : 16, *p == u'X'), c, true);
        break;
      }
      case u'c':
        Pad(&out, std::u16string(1, static_cast<char16_t>(va_arg(args, int))), c, false);
        break;
      case u's': {
        std::u16string body;
        if (narrow) {
          const char* s = va_arg(args, const char*);
          body = ceplat::detail::Utf8ToUtf16Lossy(s ? s : "(null)");
        } else {
          const char16_t* s = va_arg(args, const char16_t*);
          body = s ? s : u"(null)";
        }
        Pad(&out, body, c, false);
        break;
      }
      case u'%':
        out.push_back(u'%');
        break;
      case 0:
        // A lone '%' at the end is printed as it stands.
        out.append(start, p);
        --p;
        break;
      default:
        // A conversion this console does not know stays visible as written.
        out.append(start, p + 1);
        break;
    }
  }
  return out;
}

}  // namespace

extern "C" {

int CeConsolePrintfW(LPCWSTR format, ...) {
  if (!format) return -1;
  va_list args;
  va_start(args, format);
  std::u16string text = Format(format, args);
  va_end(args);
  std::string bytes = ceplat::detail::Utf16ToUtf8Lossy(text);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(text.size());
}

int CeIsWideSpace(WCHAR c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

int CeWideCompare(LPCWSTR a, LPCWSTR b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<int>(*a) - static_cast<int>(*b);
}

}  // extern "C"

