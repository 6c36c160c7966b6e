/*
 * Converts setting values between the raw little-endian bytes they are stored as and the text a
 * user reads or types, and helps callers with numbers, line ends and timings. FormatValue turns
 * bytes into text and EncodeValue goes the other way, choosing a strict parser by VarType and
 * reporting a refusal through an error string. Text passes through UTF-16 using the Windows
 * conversion calls. Two escape and unescape pairs keep multi-line values on one line, and a marker
 * line records that the stricter pair was used. Apart from constants there is no shared state, so
 * calls may come in any order.
 */
#include "values.h"

#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace qlnctl {

const char* TypeName(VarType type) {
  switch (type) {
    case VarType::Text: return "text";
    case VarType::Bool: return "bool";
    case VarType::Int: return "int";
    case VarType::Ip: return "ip";
    case VarType::Esa: return "esa";
    case VarType::None: return "none";
  }
  return "?";
}

// Takes the names TypeName gives, case-sensitively, except "none", which yields nullopt like any
// unknown word.
std::optional<VarType> ParseTypeName(const std::string& name) {
  if (name == "text") return VarType::Text;
  if (name == "bool") return VarType::Bool;
  if (name == "int") return VarType::Int;
  if (name == "ip") return VarType::Ip;
  if (name == "esa") return VarType::Esa;
  return std::nullopt;
}

// 0 means the type has no fixed size: Text varies in length and None holds nothing.
size_t RawSize(VarType type) {
  switch (type) {
    case VarType::Bool:
    case VarType::Int:
    case VarType::Ip: return 4;
    case VarType::Esa: return 8;
    default: return 0;
  }
}

// Returns the length of the common prefix. When the same data was written over two buffers
// pre-filled with different bytes, the first mismatch marks where writing stopped: fills 00 and FF
// with 4 bytes written give 4.
size_t MeasureWritten(const std::vector<uint8_t>& fillA, const std::vector<uint8_t>& fillB) {
  size_t n = 0;
  while (n < fillA.size() && n < fillB.size() && fillA[n] == fillB[n]) ++n;
  return n;
}

// Reads the first four bytes, lowest first; missing bytes count as zero, so 34 12 gives 0x1234.
static uint32_t Word(const std::vector<uint8_t>& raw) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && i < raw.size(); ++i) v |= uint32_t(raw[i]) << (8 * i);
  return v;
}

std::string FormatValue(VarType type, const std::vector<uint8_t>& raw) {
  char buf[64];
  switch (type) {
    case VarType::Text: {
      std::string text;
      if (!Utf16ToUtf8(Utf16FromBytes(raw), text)) return "";
      return text;
    }
    case VarType::Bool: return Word(raw) ? "true" : "false";
    // Shown as signed, so a word entered as 4294967295 reads back as -1.
    case VarType::Int: return std::to_string(static_cast<int32_t>(Word(raw)));
    case VarType::Ip:
      if (raw.size() < 4) return "";
      std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", raw[0], raw[1], raw[2], raw[3]);
      return buf;
    case VarType::Esa: {
      if (raw.size() < 8) return "";
      // The last two bytes are printed only when one of them is nonzero, so an ordinary six-byte
      // address shows as six groups.
      size_t groups = (raw[6] || raw[7]) ? 8 : 6;
      std::string out;
      for (size_t i = 0; i < groups; ++i) {
        std::snprintf(buf, sizeof buf, i ? ":%02x" : "%02x", raw[i]);
        out += buf;
      }
      return out;
    }
    case VarType::None: return "";
  }
  return "";
}

static std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

static std::optional<bool> ParseBool(const std::string& text) {
  std::string t = Lower(text);
  if (t == "true" || t == "yes" || t == "on" || t == "1") return true;
  if (t == "false" || t == "no" || t == "off" || t == "0") return false;
  return std::nullopt;
}

// Accepts decimal or 0x hex with an optional minus, and leaves value untouched on failure. Signed
// and unsigned 32-bit ranges are both allowed, from -2147483648 to 4294967295.
static bool ParseInt(const std::string& text, uint32_t& value) {
  if (text.empty()) return false;
  bool negative = text[0] == '-';
  std::string digits = negative ? text.substr(1) : text;
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0]))) return false;
  uint64_t v = 0;
  int base = 10;
  size_t i = 0;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i >= digits.size()) return false;
  for (; i < digits.size(); ++i) {
    int d;
    char c = digits[i];
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * base + d;
    // Checked after each digit, so v is at most 32 bits wide before the next multiplication and
    // the 64-bit sum cannot wrap, however long the input.
    if (v > 0xFFFFFFFFull) return false;
  }
  if (negative) {
    if (v > 0x80000000ull) return false;
    // Negating in 64 bits keeps -2147483648 defined; it becomes 0x80000000.
    value = static_cast<uint32_t>(-static_cast<int64_t>(v));
  } else {
    value = static_cast<uint32_t>(v);
  }
  return true;
}

static bool ParseIp(const std::string& text, uint8_t out[4]) {
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    size_t start = pos;
    unsigned v = 0;
    // At most three digits are taken per part, so in "0192.1.1.1" the fourth digit stands where a
    // dot is required and the address is refused. Leading zeros stay decimal: "010" is 10.
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) && pos - start < 3)
      v = v * 10 + (text[pos++] - '0');
    if (pos == start || v > 255) return false;
    out[part] = static_cast<uint8_t>(v);
  }
  return pos == text.size();
}

// Each group needs exactly two hex digits; colons and dashes may be mixed. On failure out may hold
// the groups read so far.
static bool ParseEsa(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  size_t pos = 0;
  while (true) {
    if (pos + 2 > text.size()) return false;
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = text[pos++];
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      v = v * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    out.push_back(static_cast<uint8_t>(v));
    if (pos == text.size()) break;
    if (text[pos] != ':' && text[pos] != '-') return false;
    ++pos;
  }
  return out.size() == 6 || out.size() == 8;
}

// On false, error holds the reason for the user and out must not be used, since it may be partly
// filled. Only Esa looks at current.
bool EncodeValue(VarType type, const std::string& text, const std::vector<uint8_t>& current,
                 std::vector<uint8_t>& out, std::string& error) {
  out.clear();
  auto putWord = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  switch (type) {
    case VarType::Text: {
      std::u16string wide;
      if (!Utf8ToUtf16(text, wide)) {
        error = "the value is not valid UTF-8 text";
        return false;
      }
      for (char16_t u : wide) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
      }
      // Ends the text with a 16-bit zero, so an empty value still encodes as two bytes.
      out.push_back(0);
      out.push_back(0);
      return true;
    }
    case VarType::Bool: {
      std::optional<bool> b = ParseBool(text);
      if (!b) {
        error = "'" + text + "' is not a boolean: give true or false (also yes/no, on/off, 1/0)";
        return false;
      }
      putWord(*b ? 1 : 0);
      return true;
    }
    case VarType::Int: {
      uint32_t v;
      if (!ParseInt(text, v)) {
        error = "'" + text + "' is not a 32-bit integer: give a decimal number or 0x followed by hex digits";
        return false;
      }
      putWord(v);
      return true;
    }
    case VarType::Ip: {
      uint8_t ip[4];
      if (!ParseIp(text, ip)) {
        error = "'" + text + "' is not an IPv4 address: give four numbers 0-255 separated by dots, e.g. 192.168.0.2";
        return false;
      }
      out.assign(ip, ip + 4);
      return true;
    }
    case VarType::Esa: {
      if (!ParseEsa(text, out)) {
        error = "'" + text + "' is not an Ethernet address: give 6 (or 8) hex byte pairs separated by colons, "
                "e.g. 00:11:22:33:44:55";
        return false;
      }
      if (out.size() == 6) {
        // A six-group address leaves the two trailing bytes as they were, because FormatValue
        // hides them only when both are zero. Without a full current value they become zero.
        out.push_back(current.size() >= 8 ? current[6] : 0);
        out.push_back(current.size() >= 8 ? current[7] : 0);
      }
      return true;
    }
    case VarType::None:
      error = "the item holds no value";
      return false;
  }
  return false;
}

bool Utf8ToUtf16(const std::string& in, std::u16string& out) {
  out.clear();
  // The Windows call fails on a zero length, so empty text is answered here. Below, the first call
  // measures and the second converts.
  if (in.empty()) return true;
  int n = MultiByteToWideChar(CP_UTF8, 0, in.data(), static_cast<int>(in.size()), nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  return MultiByteToWideChar(CP_UTF8, 0, in.data(), static_cast<int>(in.size()), out.data(), n) == n;
}

bool Utf16ToUtf8(const std::u16string& in, std::string& out) {
  out.clear();
  if (in.empty()) return true;
  // For CP_UTF8 the last two arguments must be null, or the call fails.
  int n = WideCharToMultiByte(CP_UTF8, 0, in.data(), static_cast<int>(in.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  return WideCharToMultiByte(CP_UTF8, 0, in.data(), static_cast<int>(in.size()), out.data(), n, nullptr,
                             nullptr) == n;
}

// Stops at the first zero unit and ignores an odd last byte.
std::u16string Utf16FromBytes(const std::vector<uint8_t>& raw) {
  std::u16string out;
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    char16_t u = static_cast<char16_t>(raw[i] | (raw[i + 1] << 8));
    if (u == 0) break;
    out.push_back(u);
  }
  return out;
}

bool ParseU32(const std::string& text, uint32_t& value) {
  // ParseInt would accept a minus sign, so it is refused first.
  if (text.empty() || text[0] == '-') return false;
  std::string number = text;
  uint64_t unit = 1;
  bool hex = number.size() > 2 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X');
  if (!hex) {
    char last = number.back();
    if (last == 'k' || last == 'K') unit = 1024;
    if (last == 'm' || last == 'M') unit = 1048576;
    // The suffix applies to decimal numbers only: "64k" gives 65536, while "4096m" is 2^32 and
    // fails the range check below.
    if (unit != 1) number.pop_back();
  }
  uint32_t v;
  if (!ParseInt(number, v)) return false;
  uint64_t total = uint64_t(v) * unit;
  if (total > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(total);
  return true;
}

// Doubling backslashes keeps a typed backslash followed by n distinct from a real line break.
// Carriage returns pass through unchanged.
std::string EscapeLineBreaks(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string UnescapeLineBreaks(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the pairs EscapeLineBreaks produces are decoded; any other backslash, including one at
    // the end, stays as it is.
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == 'n')) {
      out += text[i + 1] == 'n' ? '\n' : '\\';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool HoldsLineEnd(const std::string& value) { return value.find_first_of("\r\n") != std::string::npos; }

// Also escapes carriage returns, so decode with UnescapeLineEnds: UnescapeLineBreaks would leave
// the \r pair as two characters.
std::string EscapeLineEnds(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string UnescapeLineEnds(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char next = i + 1 < text.size() ? text[i + 1] : 0;
    if (text[i] == '\\' && (next == '\\' || next == 'n' || next == 'r')) {
      out += next == 'n' ? '\n' : next == 'r' ? '\r' : '\\';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace {
// Writer and recogniser share these strings, so rewording either makes marker lines already
// written unrecognisable.
const std::string kMarkerHead = "# the value of ";
const std::string kMarkerTail = " holds line ends: the next line writes them as \\n and \\r, a backslash as \\\\";
}  // namespace

std::string LineEndsMarker(const std::string& name) { return kMarkerHead + name + kMarkerTail; }

std::optional<std::string> LineEndsMarkerName(const std::string& line) {
  // The length test comes first so head and tail cannot overlap and the subtraction below cannot
  // wrap; it also refuses an empty name.
  if (line.size() <= kMarkerHead.size() + kMarkerTail.size() || line.compare(0, kMarkerHead.size(), kMarkerHead) != 0 ||
      line.compare(line.size() - kMarkerTail.size(), kMarkerTail.size(), kMarkerTail) != 0)
    return std::nullopt;
  return line.substr(kMarkerHead.size(), line.size() - kMarkerHead.size() - kMarkerTail.size());
}

std::string TimeAndRate(double seconds, uint64_t bytes) {
  // Below this the time would print as 0.00, and the early return also keeps zero out of the
  // division. 1048576 bytes in 2 seconds gives "2.00 s (512.0 KiB/s)".
  if (seconds < 0.005) return "< 0.01 s";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f s (%.1f KiB/s)", seconds, bytes / seconds / 1024);
  return text;
}

}  // namespace qlnctl
