// Writers and readers of the boot loaders' on-flash formats for the board tool.
#include "board_formats.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace simboard {

// ---- checksums -------------------------------------------------------------------

namespace {

// Byte-wise table for the reflected CRC with polynomial 0xEDB88320. Entry n is what eight
// single-bit steps make of the value n, so CrcUpdate can take a whole byte per lookup. For n =
// 128, seven shifts bring the set bit down to 1 and the eighth step leaves 0xEDB88320.
struct CrcTable {
  uint32_t entry[256];
  CrcTable() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entry[n] = c;
    }
  }
};
// Filled by a constructor during static initialization, so checksums belong after startup: the
// order against initializers in other translation units is not fixed.
const CrcTable kCrcTable;

// Works on the raw register without inverting it, which leaves the start value and the final
// inversion to the caller. Length 0 returns the value unchanged, and a long range may be split by
// passing one call's result to the next.
uint32_t CrcUpdate(uint32_t value, const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) value = kCrcTable.entry[(value ^ data[i]) & 0xFF] ^ (value >> 8);
  return value;
}

// Built byte by byte, so the pointer needs no alignment and the host's byte order does not matter.
// The top byte is widened first because shifting a byte of 0x80 or more by 24 would not fit a
// signed int.
uint32_t GetLe32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace

// The usual CRC-32: the register starts as all ones and is inverted at the end, so empty input
// gives 0. The environment blocks use this form.
uint32_t Crc32(const uint8_t* data, size_t length) { return ~CrcUpdate(~0u, data, length); }
// Same table, but starting at 0 and without the final inversion, so leading zero bytes leave the
// result at 0. The RedBoot configuration area uses this form; the two are not interchangeable.
uint32_t Crc32Plain(const uint8_t* data, size_t length) { return CrcUpdate(0, data, length); }

// ---- partition string ------------------------------------------------------------

namespace {

// "0x" then hexadecimal digits (any other character counts as digit 0), else a
// decimal run with an optional unit letter k/K or m/M.
uint32_t ParseNumber(const std::string& text) {
  uint32_t value = 0;
  if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') {
    for (size_t i = 2; i < text.size(); ++i) {
      char c = text[i];
      // An unknown character still takes up a digit position: "0x1g2" gives 0x102.
      uint32_t digit = 0;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      // Arithmetic is modulo 2^32, so of a longer number only the last eight digits count.
      value = value * 16 + digit;
    }
    return value;
  }
  // Text that starts with no digit gives 0. ParsePartitions relies on this for the size "-", which
  // it then handles separately.
  size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
  uint32_t unit = 1;
  // Only the first character after the digits is looked at, and what follows it is ignored: "128k"
  // gives 131072 and "1MB" gives 0x100000.
  if (i < text.size()) {
    if (text[i] == 'k' || text[i] == 'K') unit = 0x400;
    if (text[i] == 'm' || text[i] == 'M') unit = 0x100000;
  }
  return value * unit;
}

}  // namespace

// Reads entries of the form size[@offset](name)[ro], separated by commas, after the first ':'; the
// text before the colon is only skipped. One cursor, pos, moves through the string, and a
// malformed entry throws, so a caller gets the full list or none. Nothing after the colon gives an
// empty list.
std::vector<Partition> ParsePartitions(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon >= 256)
    throw BoardError("partition string \"" + text + "\" has no ':' among its first 256 characters");
  std::vector<Partition> parts;
  size_t pos = colon + 1;
  // The block after the previous entry, where an entry without its own offset begins.
  uint32_t next = 0;
  // Collects characters up to one of the ends, or to the end of the text, and leaves pos on the
  // delimiter without consuming it. The caller tells the two cases apart by comparing pos with the
  // text's size. Reading a 64th character throws.
  auto element = [&](const char* ends, const char* what) {
    std::string out;
    while (pos < text.size() && !std::strchr(ends, text[pos])) {
      out += text[pos++];
      if (out.size() >= 64)
        throw BoardError("partition string: entry " + std::to_string(parts.size() + 1) + ": " + what +
                         " longer than 63 characters");
    }
    return out;
  };
  while (pos < text.size()) {
    // The suffix stops in front of the comma, so it is consumed here. A trailing comma therefore
    // starts another entry, which fails for want of a name.
    if (text[pos] == ',') ++pos;
    std::string size = element("(@", "size");
    std::string offset;
    bool hasOffset = false;
    if (pos < text.size() && text[pos] == '@') {
      hasOffset = true;
      ++pos;
      offset = element("(", "offset");
    }
    if (pos >= text.size())
      throw BoardError("partition string: entry " + std::to_string(parts.size() + 1) + " has no \"(name)\"");
    ++pos;  // '('
    Partition p;
    p.name = element(")", "name");
    if (pos >= text.size())
      throw BoardError("partition string: entry " + std::to_string(parts.size() + 1) + ": name has no ')'");
    ++pos;  // ')'
    std::string suffix = element(",", "suffix");
    // Only the first two letters of the suffix decide; whatever follows "ro" is ignored.
    p.readOnly = suffix.size() >= 2 && suffix[0] == 'r' && suffix[1] == 'o';
    uint32_t bytes = ParseNumber(size);
    p.sizeBytes = bytes;
    p.restOfChip = size == "-";
    p.hasOffset = hasOffset;
    // Offsets and sizes are rounded down to blocks separately, but next comes from the end in
    // bytes. An entry at 1.5 blocks with a size of 1.5 blocks gets firstBlock 1 and blockCount 1,
    // and next becomes 3.
    if (hasOffset) {
      uint32_t at = ParseNumber(offset);
      p.offsetBytes = at;
      p.firstBlock = at / kBlockDataBytes;
      next = (at + bytes) / kBlockDataBytes;
    } else {
      p.firstBlock = next;
      next = p.firstBlock + bytes / kBlockDataBytes;
    }
    p.blockCount = bytes / kBlockDataBytes;
    // sizeBytes stays 0 for such an entry, and restOfChip tells it from a real size of 0. The
    // comparison keeps the unsigned subtraction from wrapping when the entry starts at or past the
    // chip's end; the count is then 0.
    if (size == "-") {  // the rest of the chip from the entry's first block
      p.blockCount = p.firstBlock < kBlockCount ? kBlockCount - p.firstBlock : 0;
      next = p.firstBlock + p.blockCount;
    }
    parts.push_back(p);
  }
  return parts;
}

// Returns the index of the last partition with this name, so a later duplicate wins, or -1 when
// there is none.
int FindPartition(const std::vector<Partition>& parts, const std::string& name) {
  int found = -1;
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i].name == name) found = int(i);
  return found;
}

// ---- U-Boot environment block ----------------------------------------------------

std::vector<uint8_t> MakeEnvBlock(const EnvList& env) {
  // The 0xFF fill leaves the unused tail like erased flash. MakeRedundantEnvCopy also depends on
  // it to see whether the last byte was used.
  std::vector<uint8_t> block(kEnvBlockBytes, 0xFF);
  // Bytes 0 to 3 are kept for the CRC, which can be filled in only once the list is complete.
  size_t pos = 4;
  for (const auto& [name, value] : env) {
    std::string entry = name + "=" + value;
    // The 2 covers this entry's NUL and the empty entry that ends the list, so the write after the
    // loop stays in range. With "a=1" as the only entry, the text takes bytes 4 to 6, its NUL byte
    // 7 and the end mark byte 8.
    if (pos + entry.size() + 2 > kEnvBlockBytes)
      throw BoardError("environment does not fit its block of " + std::to_string(kEnvBlockBytes - 4) +
                       " data bytes");
    std::memcpy(&block[pos], entry.data(), entry.size());
    pos += entry.size();
    block[pos++] = 0;
  }
  block[pos] = 0;  // the empty entry that ends the list
  // The CRC covers the fill as well as the list, so a reader must be given the block's full size
  // to compute the same value.
  PutLe32(&block[0], Crc32(&block[4], kEnvBlockBytes - 4));
  return block;
}

namespace {

// The list of a single block (data from byte 4) or a redundant copy (from byte 5).
EnvContents ParseEnvData(const uint8_t* block, size_t size, size_t dataStart) {
  EnvContents out;
  // Guards both the four-byte CRC read and the unsigned subtraction below, which would wrap for a
  // block shorter than its header.
  if (size < dataStart) return out;
  out.storedCrc = GetLe32(block);
  // Both checksums are handed back and not compared here. Entries are parsed even when they
  // differ, so the caller has to decide whether the block is valid.
  out.computedCrc = Crc32(block + dataStart, size - dataStart);
  size_t pos = dataStart;
  while (pos < size) {
    // Only an empty entry sets terminated. A list that runs to the end of the block still returns
    // its entries, but without that mark.
    if (block[pos] == 0) {
      out.terminated = true;
      break;
    }
    size_t end = pos;
    while (end < size && block[end] != 0) ++end;
    std::string entry(reinterpret_cast<const char*>(block + pos), end - pos);
    // The first '=' splits the entry, so a value may hold more of them: "mtdparts=mtdparts=x"
    // gives the name "mtdparts" and the value "mtdparts=x". Text without '=' is kept as a name
    // with an empty value.
    size_t eq = entry.find('=');
    if (eq == std::string::npos) out.entries.emplace_back(entry, "");
    else out.entries.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    // Steps over the NUL. If the entry ran to the end of the block, pos ends up past size and the
    // loop stops.
    pos = end + 1;
  }
  return out;
}

}  // namespace

EnvContents ParseEnvBlock(const uint8_t* block, size_t size) { return ParseEnvData(block, size, 4); }

std::vector<uint8_t> MakeRedundantEnvCopy(const EnvList& env, uint8_t flags) {
  // The single block's list moved up by the flags byte, which the CRC leaves out.
  std::vector<uint8_t> single = MakeEnvBlock(env);
  // Moving the list up one byte drops the single block's last byte. That byte differs from the
  // 0xFF fill only when the list's closing NUL sits there, which is when the list is one byte too
  // long for a copy.
  if (single[kEnvBlockBytes - 1] != 0xFF)
    throw BoardError("environment does not fit a redundant copy's " +
                     std::to_string(kEnvBlockBytes - kRedundantEnvHeaderBytes) + " data bytes");
  std::vector<uint8_t> copy(kEnvBlockBytes, 0xFF);
  std::memcpy(&copy[kRedundantEnvHeaderBytes], &single[4], kEnvBlockBytes - kRedundantEnvHeaderBytes);
  copy[4] = flags;
  PutLe32(&copy[0], Crc32(&copy[kRedundantEnvHeaderBytes], kEnvBlockBytes - kRedundantEnvHeaderBytes));
  return copy;
}

EnvContents ParseRedundantEnvCopy(const uint8_t* block, size_t size) {
  EnvContents out = ParseEnvData(block, size, kRedundantEnvHeaderBytes);
  // A block too short for the header leaves flags as EnvContents set it up.
  if (size >= kRedundantEnvHeaderBytes) out.flags = block[4];
  return out;
}

// Returns the index of the copy to use, or -1 when neither is valid. Validity comes before the
// flags, which act as a counter that wraps: 0 counts as newer than 255. Any other pair is compared
// plainly, so 3 against 4 picks copy 1, and equal flags pick copy 0.
int ChooseRedundantCopy(bool valid0, uint8_t flags0, bool valid1, uint8_t flags1) {
  if (!valid0 && !valid1) return -1;
  if (!valid1) return 0;
  if (!valid0) return 1;
  if (flags0 == 255 && flags1 == 0) return 1;
  if (flags1 == 255 && flags0 == 0) return 0;
  return flags1 > flags0 ? 1 : 0;
}

RedundantEnvLayout RedundantEnvLayoutOf(const BoardConfig& config, const BadBlockTable& bbt) {
  std::vector<Partition> parts = ParsePartitions(config.partitions);
  int env = FindPartition(parts, "env");
  if (env < 0) throw BoardError("partition string \"" + config.partitions + "\" has no partition named \"env\"");
  if (parts[env].blockCount < 2)
    throw BoardError("partition \"env\" has " + std::to_string(parts[env].blockCount) +
                     " blocks; the redundant environment needs at least 2 (one for each copy)");
  RedundantEnvLayout layout;
  // Each copy gets one half of the partition. With an odd count the last block belongs to neither:
  // 5 blocks give two ranges of 2.
  layout.rangeBlocks = parts[env].blockCount / 2;
  for (int c = 0; c < 2; ++c) {
    layout.rangeFirst[c] = parts[env].firstBlock + uint32_t(c) * layout.rangeBlocks;
    for (uint32_t t = 0; t < layout.rangeBlocks; ++t) {
      uint32_t block = layout.rangeFirst[c] + t;
      // Takes the first usable block of the half. Block 0 is never used, and without a bad-block
      // table each block counts as good. If none qualifies, layout.block[c] is not assigned and
      // nothing is thrown, unlike in EnvBlockOf.
      if (block != 0 && block < kBlockCount && (!bbt.found() || bbt.good(block))) {
        layout.block[c] = block;
        break;
      }
    }
  }
  return layout;
}

EnvList ReadEnvFile(const std::string& path) {
  // A directory opens for reading and then reads nothing, which would pass for
  // an empty environment.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw BoardError(path + ": a directory, not an environment file (lines name=value)");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BoardError(path + ": cannot read the environment file: " + std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  // The state of the input stream is checked, not that of text: inserting an empty file sets the
  // fail bit on text, yet an empty file is a valid, empty environment.
  if (in.bad()) throw BoardError(path + ": cannot read the environment file: " + std::strerror(errno));
  std::string all = text.str();
  EnvList env;
  size_t start = 0;
  int lineNumber = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    // A last line without a newline is still read.
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(start, end - start);
    // Counted before blank and comment lines are skipped, so error messages give the line's real
    // position in the file.
    ++lineNumber;
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // Entries end at a NUL in the flash block, so one inside a line would cut the entry in two
    // there.
    if (line.find('\0') != std::string::npos)
      throw BoardError(path + ": line " + std::to_string(lineNumber) + ": holds a NUL byte");
    size_t eq = line.find('=');
    if (eq == std::string::npos)
      throw BoardError(path + ": line " + std::to_string(lineNumber) + ": expected name=value, got \"" + line +
                       "\"");
    // Nothing is trimmed or merged: spaces and a trailing carriage return stay in the value, and
    // repeated names are all kept in file order.
    env.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return env;
}

EnvList DefaultEnv(const std::string& partitions) {
  EnvList env = {
      {"bootdelay", "3"},
      {"baudrate", "115200"},
      {"ipaddr", "192.168.1.100"},
      {"serverip", "192.168.1.1"},
      {"loadaddr", "0x70800000"},
      {"bootcmd", "run nandboot"},
      {"nandboot", "nand read ${loadaddr} kernel; bootm ${loadaddr}"},
  };
  // The value itself begins with "mtdparts=", so the stored entry holds that text twice; splitting
  // at the first '=' restores it when read.
  size_t colon = partitions.find(':');
  if (colon != std::string::npos) env.emplace_back("mtdparts", "mtdparts=" + partitions);
  return env;
}

// ---- RedBoot FIS directory -------------------------------------------------------

void WriteFisEntry(uint8_t* entry, const FisEntry& fis) {
  // Clearing first zeroes the padding after a short name and the bytes no field below covers. The
  // caller must provide kFisEntryBytes writable bytes.
  std::memset(entry, 0, kFisEntryBytes);
  // A longer name is cut to 16 bytes, and a name of exactly 16 has no NUL, which is why
  // ReadFisEntry also stops at 16.
  std::memcpy(entry, fis.name.data(), std::min<size_t>(fis.name.size(), 16));
  PutLe32(entry + 0x10, fis.flashBase);
  PutLe32(entry + 0x14, fis.memoryBase);
  PutLe32(entry + 0x18, fis.flashSize);
  PutLe32(entry + 0x1C, fis.entryPoint);
  PutLe32(entry + 0x20, fis.dataLength);
}

FisEntry ReadFisEntry(const uint8_t* entry) {
  FisEntry fis;
  size_t n = 0;
  while (n < 16 && entry[n]) ++n;
  fis.name.assign(reinterpret_cast<const char*>(entry), n);
  fis.flashBase = GetLe32(entry + 0x10);
  fis.memoryBase = GetLe32(entry + 0x14);
  fis.flashSize = GetLe32(entry + 0x18);
  fis.entryPoint = GetLe32(entry + 0x1C);
  fis.dataLength = GetLe32(entry + 0x20);
  return fis;
}

// Reads entries until one starts with 0xFF, as an erased slot does, or until less than a whole
// entry remains before endOffset. An entry starting with 0 does not end the walk and comes back
// with an empty name.
std::vector<FisEntry> ParseFisBlock(const uint8_t* block, size_t endOffset) {
  std::vector<FisEntry> out;
  for (size_t at = 0; at + kFisEntryBytes <= endOffset; at += kFisEntryBytes) {
    if (block[at] == 0xFF) break;
    out.push_back(ReadFisEntry(block + at));
  }
  return out;
}

std::vector<FisEntry> DefaultFisEntries(uint32_t fisDirectory, uint32_t redBootConfig) {
  // Rounds down to the start of the directory's block; the mask works because a block's data size
  // is a power of two.
  const uint32_t fisBlock = fisDirectory & ~(kBlockDataBytes - 1);
  const uint32_t kernelBase = fisBlock + 4 * kBlockDataBytes;
  const uint32_t kernelSize = 0x400000;
  // The root file system takes what lies between the kernel's 4 MiB and the reserved blocks at the
  // end. Its size becomes 0 when it would start past that point, since the unsigned subtraction
  // would otherwise wrap.
  const uint32_t rootfsBase = kernelBase + kernelSize;
  const uint32_t flashEnd = (kBlockCount - 8) * kBlockDataBytes;  // the last 8 blocks keep the tables
  std::vector<FisEntry> fis = {
      {"RedBoot", 0, 0, fisBlock, 0, fisBlock},
      {"kernel", kernelBase, 0x70800000, kernelSize, 0x70800000, 0x2C0000},
      {"rootfs", rootfsBase, 0, rootfsBase < flashEnd ? flashEnd - rootfsBase : 0, 0, 0},
      {"FIS directory", fisBlock, 0, kBlockDataBytes, 0, kBlockDataBytes},
      {"RedBoot config", redBootConfig, 0, kConfigAreaBytes, 0, kConfigAreaBytes},
  };
  return fis;
}

// ---- RedBoot configuration area --------------------------------------------------

uint32_t ConfigValueSize(uint8_t type) {
  // An item in the area does not store its value's size, so MakeConfigArea and ParseConfigArea
  // both take it from here. Changing a size would shift every later item in areas already written.
  // An unknown type has no value bytes.
  switch (type) {
    case kConfigBool:
    case kConfigInt:
    case kConfigIp: return 4;
    case kConfigString: return 128;
    case kConfigScript: return 2048;
    case kConfigEsa: return 8;
    default: return 0;
  }
}

const char* ConfigTypeName(uint8_t type) {
  switch (type) {
    case kConfigBool: return "bool";
    case kConfigInt: return "int";
    case kConfigString: return "string";
    case kConfigScript: return "script";
    case kConfigIp: return "ip";
    case kConfigEsa: return "esa";
    default: return "none";
  }
}

ConfigItem ConfigWord(uint8_t type, const std::string& key, uint32_t value, const std::string& enableKey,
                      uint8_t sense) {
  ConfigItem item{type, key, sense, enableKey, std::vector<uint8_t>(ConfigValueSize(type), 0)};
  // The low byte goes first, so an IP address is passed with its first octet lowest: 0x6401A8C0 is
  // stored as C0 A8 01 64 and prints as 192.168.1.100. A type without value bytes skips the write.
  if (item.value.size() >= 4) PutLe32(item.value.data(), value);
  return item;
}

ConfigItem ConfigText(uint8_t type, const std::string& key, const std::string& text, const std::string& enableKey,
                      uint8_t sense) {
  ConfigItem item{type, key, sense, enableKey, std::vector<uint8_t>(ConfigValueSize(type), 0)};
  // One byte is held back for the NUL, which the zero-filled value already supplies: a string item
  // takes at most 127 characters.
  if (text.size() + 1 > item.value.size())
    throw BoardError("configuration item \"" + key + "\": text does not fit " + std::to_string(item.value.size()) +
                     " bytes with its NUL");
  std::memcpy(item.value.data(), text.data(), text.size());
  return item;
}

ConfigItem ConfigEsa(const std::string& key, const uint8_t (&mac)[6]) {
  // The six address bytes sit in an eight-byte value whose last two stay 0.
  ConfigItem item{kConfigEsa, key, 0, "", std::vector<uint8_t>(8, 0)};
  std::memcpy(item.value.data(), mac, 6);
  return item;
}

std::string FormatConfigValue(const ConfigItem& item) {
  const auto& v = item.value;
  char buf[64];
  switch (item.type) {
    // The size test belongs to the condition, so a value shorter than four bytes prints as
    // "false", while the other types return an empty string when too short.
    case kConfigBool: return v.size() >= 4 && GetLe32(v.data()) ? "true" : "false";
    case kConfigInt: return v.size() >= 4 ? std::to_string(GetLe32(v.data())) : "";
    case kConfigIp:
      if (v.size() < 4) return "";
      std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
      return buf;
    case kConfigEsa:
      if (v.size() < 6) return "";
      std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", v[0], v[1], v[2], v[3], v[4], v[5]);
      return buf;
    case kConfigString:
    case kConfigScript: {
      size_t n = 0;
      while (n < v.size() && v[n]) ++n;
      return std::string(reinterpret_cast<const char*>(v.data()), n);
    }
    default: return "";
  }
}

// Lays out a length word and a marker, the items from byte 8 on, a second marker at 0xFF8 and the
// checksum at 0xFFC. Items are packed without alignment: a bool with the key "bootp" takes 4
// header bytes, 6 for the key and 4 for the value, 14 in all.
std::vector<uint8_t> MakeConfigArea(const std::vector<ConfigItem>& items) {
  std::vector<uint8_t> area(kConfigAreaBytes, 0);
  PutLe32(&area[0x000], kConfigAreaBytes);
  PutLe32(&area[0x004], kConfigMarker);
  size_t pos = 0x008;
  for (const ConfigItem& item : items) {
    // Key lengths count the NUL and are stored in one byte, hence the limit of 255. A missing
    // enable key has length 0 and not even a NUL.
    const size_t keyLength = item.key.size() + 1;
    const size_t enableLength = item.enableKey.empty() ? 0 : item.enableKey.size() + 1;
    const size_t valueSize = ConfigValueSize(item.type);
    if (keyLength > 255 || enableLength > 255)
      throw BoardError("configuration item \"" + item.key + "\": key longer than 254 bytes");
    if (pos + 4 + keyLength + enableLength + valueSize > 0xFF8)
      throw BoardError("configuration items do not fit the area's 4080 bytes");
    area[pos] = item.type;
    area[pos + 1] = uint8_t(keyLength);
    area[pos + 2] = item.enableSense;
    area[pos + 3] = uint8_t(enableLength);
    pos += 4;
    std::memcpy(&area[pos], item.key.c_str(), keyLength);
    pos += keyLength;
    if (enableLength) std::memcpy(&area[pos], item.enableKey.c_str(), enableLength);
    pos += enableLength;
    // pos moves on by the type's size whatever item.value holds: a shorter value is padded by the
    // area's zeros and a longer one is cut, so the next item starts where the parser expects it.
    std::memcpy(&area[pos], item.value.data(), std::min(valueSize, item.value.size()));
    pos += valueSize;
  }
  PutLe32(&area[0xFF8], kConfigMarker2);
  // Must come last, because the checksum covers everything before it, both markers included.
  PutLe32(&area[0xFFC], Crc32Plain(area.data(), 0xFFC));
  return area;
}

// Needs kConfigAreaBytes readable bytes. The markers are not examined, and the two checksums are
// returned for the caller to compare; items are listed even when they differ.
ConfigContents ParseConfigArea(const uint8_t* area) {
  ConfigContents out;
  out.storedChecksum = GetLe32(area + 0xFFC);
  out.computedChecksum = Crc32Plain(area, 0xFFC);
  size_t pos = 0x008;
  while (pos + 4 <= 0xFF8) {
    ConfigItem item;
    item.type = area[pos];
    const size_t keyLength = area[pos + 1];
    item.enableSense = area[pos + 2];
    const size_t enableLength = area[pos + 3];
    const size_t valueSize = ConfigValueSize(item.type);
    // At least four bytes past pos whatever the item holds, so the walk always moves forward and
    // ends.
    const size_t next = pos + 4 + keyLength + enableLength + valueSize;
    if (next > kConfigAreaBytes) break;  // an item running past the area ends the walk
    // Stops at the first NUL or after n bytes, so a stored key without a NUL is not read past its
    // own length.
    auto text = [&](size_t at, size_t n) {
      size_t len = 0;
      while (len < n && area[at + len]) ++len;
      return std::string(reinterpret_cast<const char*>(area + at), len);
    };
    item.key = text(pos + 4, keyLength);
    item.enableKey = text(pos + 4 + keyLength, enableLength);
    item.value.assign(area + pos + 4 + keyLength + enableLength, area + next);
    // Zero fill after the last item reads as items of type 0 without a key; these are stepped over
    // and not listed.
    if (item.type != 0 || keyLength) out.items.push_back(std::move(item));
    pos = next;
  }
  return out;
}

// A script value alone takes 2048 bytes, so the area has room for one script item: two would need
// 4096 of its 4080 bytes.
std::vector<ConfigItem> DefaultConfigItems() {
  static const uint8_t mac[6] = {0x00, 0x04, 0x9F, 0x01, 0x23, 0x45};
  return {
      ConfigWord(kConfigBool, "boot_script", 1),
      ConfigText(kConfigScript, "boot_script_data", "fis load kernel\nexec -c \"console=ttymxc0,115200\"\n",
                 "boot_script"),
      ConfigWord(kConfigInt, "boot_script_timeout", 10, "boot_script"),
      ConfigWord(kConfigBool, "bootp", 0),
      ConfigWord(kConfigIp, "bootp_my_ip", 0x6401A8C0, "bootp", 0),       // 192.168.1.100
      ConfigWord(kConfigIp, "bootp_server_ip", 0x0101A8C0, "bootp", 0),   // 192.168.1.1
      ConfigWord(kConfigInt, "console_baud_rate", 115200),
      ConfigText(kConfigString, "net_device", "fec_eth"),
      ConfigEsa("fec_esa_data", mac),
  };
}

// ---- bad-block table ---------------------------------------------------------------

BadBlockTable ReadBadBlockTable(FlashFile& flash) {
  BadBlockTable t;
  std::vector<uint8_t> mainCopy, mirrorCopy;
  // Searches the last eight blocks from the chip's end downward and stops once both copies are
  // found. Block number 0 stands for "not found yet", and the first match for each signature wins.
  for (uint32_t i = 1; i <= 8 && !(t.mainBlock && t.mirrorBlock); ++i) {
    const uint32_t block = kBlockCount - i;
    const uint8_t* page = flash.page(block * kPagesPerBlock);
    const uint8_t* spare = page + kPageDataBytes;
    if (!t.mainBlock && std::memcmp(spare, "Bbt0", 4) == 0) {
      t.mainBlock = block;
      t.mainVersion = spare[4];
      // Two bits for each block make kBlockCount / 4 bytes, read from the start of the block's
      // first page.
      mainCopy.assign(page, page + kBlockCount / 4);
    } else if (!t.mirrorBlock && std::memcmp(spare, "1tbB", 4) == 0) {
      t.mirrorBlock = block;
      t.mirrorVersion = spare[4];
      mirrorCopy.assign(page, page + kBlockCount / 4);
    }
  }
  const std::vector<uint8_t>* copy = nullptr;
  // The main copy wins when the versions are equal; the mirror is used only if it is strictly
  // newer or stands alone. With neither, marks is not filled.
  if (t.mainBlock && (!t.mirrorBlock || t.mirrorVersion <= t.mainVersion)) copy = &mainCopy;
  else if (t.mirrorBlock) copy = &mirrorCopy;
  if (copy) {
    t.marks.resize(kBlockCount);
    // Four blocks share a byte, the lowest-numbered in the low bits: block 6 is in byte 1, shifted
    // right by 4.
    for (uint32_t b = 0; b < kBlockCount; ++b) t.marks[b] = ((*copy)[b / 4] >> (2 * (b % 4))) & 3;
  }
  return t;
}

uint32_t EnvBlockOf(const BoardConfig& config, const BadBlockTable& bbt) {
  std::vector<Partition> parts = ParsePartitions(config.partitions);
  int env = FindPartition(parts, "env");
  if (env < 0) throw BoardError("partition string \"" + config.partitions + "\" has no partition named \"env\"");
  const uint32_t first = parts[env].firstBlock;
  // Tries the partition's first three blocks in order and returns the first usable one. For a
  // partition starting at block 0 that leaves blocks 1 and 2. Without a bad-block table, each
  // block counts as good.
  for (uint32_t t = 0; t < 3; ++t) {
    uint32_t block = first + t;
    if (block != 0 && block < kBlockCount && (!bbt.found() || bbt.good(block))) return block;
  }
  throw BoardError("partition \"env\" (block " + std::to_string(first) +
                   ") has no good block among its first three other than block 0");
}

}  // namespace simboard
