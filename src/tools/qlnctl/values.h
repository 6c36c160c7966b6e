// Boot-loader variable values as qlnctl reads and writes them.
//
// U-Boot keeps every variable as text; the driver hands it over as UTF-16.
// RedBoot's configuration items are typed: booleans, integers and IP addresses
// travel as 4 raw bytes, Ethernet addresses as 8 raw bytes, strings and scripts
// as UTF-16 text. The driver's list of variables says each item's type; --type
// reads an item's bytes another way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qlnctl {

enum class VarType { Text, Bool, Int, Ip, Esa, None };

const char* TypeName(VarType type);                             // "text", "bool", ...
std::optional<VarType> ParseTypeName(const std::string& name);  // the names --type accepts
size_t RawSize(VarType type);                                   // 4, 8, or 0 for text / none


// Number of leading bytes that two outputs of the same request agree on, when the
// first was prefilled with one pattern and the second with another: the bytes the
// driver wrote (unwritten bytes keep their different fills).
size_t MeasureWritten(const std::vector<uint8_t>& fillA, const std::vector<uint8_t>& fillB);

// The value in its natural form: text as UTF-8, true/false, decimal, dotted IP,
// colon-separated Ethernet address (6 groups, or 8 when the last two bytes are used).
std::string FormatValue(VarType type, const std::vector<uint8_t>& raw);

// Parses a value given on the command line into the bytes the driver takes
// (text: UTF-16 with its terminator). False with a message for a value that is
// not of the type. `current` (the item's present bytes) supplies the last two
// bytes of an 8-byte Ethernet address given in 6 groups.
bool EncodeValue(VarType type, const std::string& text, const std::vector<uint8_t>& current,
                 std::vector<uint8_t>& out, std::string& error);


// A value on one line of printenv's output: a backslash as \\ and a line end as
// \n (RedBoot's scripts hold line ends), as `simboard config` prints them; and
// back. Unescape leaves a backslash before any other character as it is.
std::string EscapeLineBreaks(const std::string& value);
std::string UnescapeLineBreaks(const std::string& text);

// A U-Boot value that holds a line end (written by another tool: U-Boot's own
// `env import`, a flash programmer) on one line of printenv's output: \n, \r
// and \\ for a line feed, a carriage return and a backslash; and back. Only such
// values are printed so, after the marker line printenv prints above them
// (LineEndsMarker), which is how setvar --script knows to read them back so.
bool HoldsLineEnd(const std::string& value);
std::string EscapeLineEnds(const std::string& value);
std::string UnescapeLineEnds(const std::string& text);
std::string LineEndsMarker(const std::string& name);
// The name a marker line announces, or nothing for any other line.
std::optional<std::string> LineEndsMarkerName(const std::string& line);

// UTF-8 <-> UTF-16 through the platform's conversions. False on undecodable input.
bool Utf8ToUtf16(const std::string& in, std::u16string& out);
bool Utf16ToUtf8(const std::u16string& in, std::string& out);
// UTF-16 text up to its first 0 unit, from raw little-endian bytes.
std::u16string Utf16FromBytes(const std::vector<uint8_t>& raw);

// Unsigned 32-bit number: decimal or 0x hexadecimal, with an optional k/K (x1024)
// or m/M (x1048576) suffix. False for anything else or a value above 0xFFFFFFFF.
bool ParseU32(const std::string& text, uint32_t& value);

// How long a transfer of `bytes` took, for a result line: "1.25 s (1600.0
// KiB/s)", or "< 0.01 s" without a rate when it took less than the hundredth
// of a second the line shows (a rate from such a time would say nothing true).
std::string TimeAndRate(double seconds, uint64_t bytes);

}  // namespace qlnctl
