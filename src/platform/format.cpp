// The platform's wide printf formatter, behind both the kernel debug output
// (NKDbgPrintfW) and the console (_tprintf), so the two channels format alike.
#include <cstdarg>
#include <cstdint>
#include <string>

#include "platform_internal.h"

namespace {

// What was parsed between '%' and the conversion letter, starting afresh for each '%'. Precision
// -1 means none was given; 0 is a real precision, under which the value 0 prints no digits.
struct Conversion {
  bool left = false;   // '-': pad on the right
  bool zero = false;   // '0': pad numbers with zeros
  bool plus = false;   // '+': sign on positive numbers
  bool space = false;  // ' ': blank before positive numbers
  bool alt = false;    // '#': 0x prefix on hex
  int width = 0;
  int precision = -1;
};

// Appends body, filled up to the width; a longer body is never cut. '-' wins over '0', and a
// precision turns zero fill off. With "%#08x" and 31 the body "0x1f" has a prefix of 2 and a fill
// of 4, giving "0x00001f".
void Pad(std::u16string* out, const std::u16string& body, const Conversion& conv, bool numeric) {
  size_t width = conv.width > 0 ? static_cast<size_t>(conv.width) : 0;
  if (body.size() >= width) {
    *out += body;
    return;
  }
  size_t fill = width - body.size();
  if (conv.left) {
    *out += body;
    out->append(fill, u' ');
  } else if (conv.zero && numeric && conv.precision < 0) {
    // Zeros go between the sign or 0x prefix and the digits.
    size_t prefix = 0;
    // The size tests keep the indexing inside short bodies: "-5" has prefix 1 and only 2
    // characters, so no 0x is looked for after the sign.
    if (!body.empty() && (body[0] == u'-' || body[0] == u'+' || body[0] == u' ')) prefix = 1;
    if (body.size() >= prefix + 2 && body[prefix] == u'0' && (body[prefix + 1] == u'x' || body[prefix + 1] == u'X'))
      prefix += 2;
    *out += body.substr(0, prefix);
    out->append(fill, u'0');
    *out += body.substr(prefix);
  } else {
    out->append(fill, u' ');
    *out += body;
  }
}

// Digits of value, lowest first and each inserted at the front, then zeros up to the precision:
// 255 in base 16 with precision 4 gives "00ff". The loop yields nothing for 0, so the minimum of 1
// supplies its "0", while precision 0 leaves the text empty.
std::u16string Digits(uint64_t value, unsigned base, bool upper, int precision) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::u16string digits;
  while (value) {
    digits.insert(digits.begin(), static_cast<char16_t>(set[value % base]));
    value /= base;
  }
  size_t minimum = precision < 0 ? 1 : static_cast<size_t>(precision);
  if (digits.size() < minimum) digits.insert(0, minimum - digits.size(), u'0');
  return digits;
}

// Precision counts bytes here, because the cut comes before the conversion to UTF-16. It also cuts
// the "(null)" that stands for a null pointer.
std::u16string Narrow(const char* text, int precision) {
  std::string bytes = text ? text : "(null)";
  if (precision >= 0 && bytes.size() > static_cast<size_t>(precision)) bytes.resize(precision);
  return ceplat::detail::Utf8ToUtf16Lossy(bytes);
}

}  // namespace

namespace ceplat::detail {

// Walks the format once and takes the arguments in order, so each must have the type its
// conversion reads. A '*' takes its int before the value; an unknown conversion takes none for its
// letter.
std::u16string FormatWide(const char16_t* fmt, va_list args) {
  std::u16string out;
  if (!fmt) return u"(null)";
  for (const char16_t* p = fmt; *p; ++p) {
    if (*p != u'%') {
      out.push_back(*p);
      continue;
    }
    // Kept so that an unknown or unfinished conversion can be copied out from its '%'.
    const char16_t* start = p++;
    Conversion conv;
    // Flags may come in any order and repeat. A leading 0 is consumed here as a flag, so "%08d"
    // leaves 8 as the width.
    for (;; ++p) {
      if (*p == u'-') conv.left = true;
      else if (*p == u'0') conv.zero = true;
      else if (*p == u'+') conv.plus = true;
      else if (*p == u' ') conv.space = true;
      else if (*p == u'#') conv.alt = true;
      else break;
    }
    if (*p == u'*') {
      int w = va_arg(args, int);
      // A negative width argument means left alignment: -8 acts like "%-8".
      if (w < 0) {
        conv.left = true;
        w = -w;
      }
      conv.width = w;
      ++p;
    } else {
      while (*p >= u'0' && *p <= u'9') conv.width = conv.width * 10 + (*p++ - u'0');
    }
    if (*p == u'.') {
      ++p;
      conv.precision = 0;
      if (*p == u'*') {
        // A negative argument stays negative and so counts as no precision.
        conv.precision = va_arg(args, int);
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') conv.precision = conv.precision * 10 + (*p++ - u'0');
      }
    }
    // A single 'l' and 'w' are skipped without effect: integers are read as 32 bits unless "ll" or
    // "I64" is given, and %s and %c are wide already. 'h' selects 16-bit integers or narrow text.
    bool narrow = false, wide64 = false;
    if (*p == u'h') {
      narrow = true;
      ++p;
    } else if (*p == u'l') {
      ++p;
      if (*p == u'l') {
        wide64 = true;
        ++p;
      }
    } else if (*p == u'w') {
      ++p;
    } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
      wide64 = true;
      p += 3;
    }
    switch (*p) {
      case u'd':
      case u'i': {
        int64_t v = wide64 ? va_arg(args, int64_t) : va_arg(args, int32_t);
        // The argument arrives promoted to int, so 'h' has to cut it back: 70000 prints as 4464.
        if (narrow && !wide64) v = static_cast<int16_t>(v);
        // Negated as unsigned, since the most negative 64-bit value has no positive counterpart in
        // int64_t.
        uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        std::u16string body = Digits(mag, 10, false, conv.precision);
        if (conv.precision == 0 && v == 0) body.clear();
        // The sign goes in after the digits are made, so it does not count towards the precision:
        // "%.3d" of -5 gives "-005".
        if (v < 0) body.insert(0, 1, u'-');
        else if (conv.plus) body.insert(0, 1, u'+');
        else if (conv.space) body.insert(0, 1, u' ');
        Pad(&out, body, conv, true);
        break;
      }
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        uint64_t v = wide64 ? va_arg(args, uint64_t) : va_arg(args, uint32_t);
        if (narrow && !wide64) v = static_cast<uint16_t>(v);
        unsigned base = *p == u'u' ? 10 : *p == u'o' ? 8 : 16;
        std::u16string body = Digits(v, base, *p == u'X', conv.precision);
        if (conv.precision == 0 && v == 0) body.clear();
        if (conv.alt && v != 0 && base == 16) body.insert(0, *p == u'X' ? u"0X" : u"0x");
        // Octal gets its leading 0 only when the precision has not already supplied one. With
        // precision 0 and value 0 the empty body becomes "0".
        if (conv.alt && base == 8 && (body.empty() || body[0] != u'0')) body.insert(0, 1, u'0');
        Pad(&out, body, conv, true);
        break;
      }
      case u'p': {
        uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(args, void*));
        // At least eight upper-case digits without 0x; a larger pointer value prints longer.
        Pad(&out, Digits(v, 16, true, 8), conv, true);
        break;
      }
      case u'c': {
        int v = va_arg(args, int);
        std::u16string body;
        // A zero character gives no text on the narrow path, which stops at the terminator,
        // whereas the wide path appends a zero unit.
        if (narrow) body = Narrow(std::string(1, static_cast<char>(v)).c_str(), -1);
        else body.push_back(static_cast<char16_t>(v));
        Pad(&out, body, conv, false);
        break;
      }
      case u'C': {
        int v = va_arg(args, int);
        Pad(&out, Narrow(std::string(1, static_cast<char>(v)).c_str(), -1), conv, false);
        break;
      }
      case u's':
      case u'S': {
        std::u16string body;
        if (narrow || *p == u'S') {
          body = Narrow(va_arg(args, const char*), conv.precision);
        } else {
          const char16_t* s = va_arg(args, const char16_t*);
          if (!s) s = u"(null)";
          // For wide text the precision counts UTF-16 units, not bytes as in Narrow.
          size_t n = 0;
          while (s[n] && (conv.precision < 0 || n < static_cast<size_t>(conv.precision))) ++n;
          body.assign(s, n);
        }
        Pad(&out, body, conv, false);
        break;
      }
      case u'%':
        out.push_back(u'%');
        break;
      case 0:
        // A lone '%' at the end is printed as it stands.
        out.append(start, p);
        // p stands on the terminator; stepping back lets the loop's ++p land on it again and end,
        // instead of running past the string.
        --p;
        break;
      default:
        // Unknown conversion: keep the text so the mistake is visible.
        out.append(start, p + 1);
        break;
    }
  }
  return out;
}

}  // namespace ceplat::detail
