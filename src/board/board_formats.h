// The boot loaders' on-flash formats as the board tool writes and reads them:
// the kernel's partition string, U-Boot's environment block, RedBoot's FIS
// directory and configuration area, and the bad-block table. Host-side only
// (tools and tests); the driver has its own readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "board.h"

namespace simboard {

// ---- checksums -------------------------------------------------------------------
// Standard CRC-32 (zlib, IEEE 802.3): reflected 0xEDB88320, inverted before and after.
uint32_t Crc32(const uint8_t* data, size_t length);
// The same table step from 0 without inversion: RedBoot's configuration checksum.
uint32_t Crc32Plain(const uint8_t* data, size_t length);

// ---- partition string ("prefix:size[@offset](name)suffix,...") -------------------
struct Partition {
  std::string name;
  uint32_t firstBlock = 0;
  uint32_t blockCount = 0;
  bool readOnly = false;  // suffix starts with "ro"
  // The entry's numbers as written, in bytes, before the driver's cut to whole
  // blocks: its size (0 for "-", the rest of the chip) and its offset after '@'.
  uint32_t sizeBytes = 0;
  bool restOfChip = false;  // size "-"
  bool hasOffset = false;
  uint32_t offsetBytes = 0;
};
// Parses the string the way the driver reads it (sizes "512k", "1m", "0x..." and
// "-" for the rest of the chip, offsets after '@', the next block following the
// previous entry).
// BoardError naming what is wrong for a string without ':' or a malformed entry.
std::vector<Partition> ParsePartitions(const std::string& text);
// Index of the last partition named exactly name, or -1.
int FindPartition(const std::vector<Partition>& parts, const std::string& name);

// ---- U-Boot environment block ----------------------------------------------------
constexpr uint32_t kEnvBlockBytes = 0x20000;  // CRC word and 0x1FFFC data bytes
using EnvList = std::vector<std::pair<std::string, std::string>>;
// The block as U-Boot's mkenvimage makes it: CRC word, "name=value" NUL each, an
// empty entry, 0xFF up to the end; an empty list is one NUL.
std::vector<uint8_t> MakeEnvBlock(const EnvList& env);
struct EnvContents {
  EnvList entries;
  uint32_t storedCrc = 0;
  uint32_t computedCrc = 0;
  bool terminated = false;  // the list ends with an empty entry inside the block
  uint8_t flags = 0;        // redundant copies only: the flags byte after the CRC word
  bool crcMatches() const { return storedCrc == computedCrc; }
};
EnvContents ParseEnvBlock(const uint8_t* block, size_t size);

// ---- U-Boot redundant environment -------------------------------------------------
// Two copies of the environment, each in one block: the CRC word over the data,
// a flags byte (not covered by the CRC), then 0x1FFFB data bytes with the list as
// in the single block. Of two valid copies the one with the higher flags value is
// newer, except that 0 follows 255; each save writes the other copy with the
// newer one's flags + 1.
constexpr uint32_t kRedundantEnvHeaderBytes = 5;
// One copy as `mkenvimage -r -s 0x20000` makes it, with the given flags byte
// (mkenvimage writes 1).
std::vector<uint8_t> MakeRedundantEnvCopy(const EnvList& env, uint8_t flags);
EnvContents ParseRedundantEnvCopy(const uint8_t* block, size_t size);
// The copy U-Boot takes: 0 or 1; -1 when neither is valid. Equal flags: copy 0.
int ChooseRedundantCopy(bool valid0, uint8_t flags0, bool valid1, uint8_t flags1);
// Lines "name=value" of a text file, as mkenvimage reads them: empty lines and
// lines starting with '#' skipped. BoardError naming the file and line otherwise.
EnvList ReadEnvFile(const std::string& path);
EnvList DefaultEnv(const std::string& partitions);

// ---- RedBoot FIS directory -------------------------------------------------------
constexpr uint32_t kFisEntryBytes = 256;
void WriteFisEntry(uint8_t* entry, const FisEntry& fis);
FisEntry ReadFisEntry(const uint8_t* entry);
// The used entries from the block's start, up to the first empty one (name
// byte 0xFF) or the given end offset (the configuration area).
std::vector<FisEntry> ParseFisBlock(const uint8_t* block, size_t endOffset);
std::vector<FisEntry> DefaultFisEntries(uint32_t fisDirectory, uint32_t redBootConfig);

// ---- RedBoot configuration area --------------------------------------------------
constexpr uint32_t kConfigAreaBytes = 0x1000;
constexpr uint32_t kConfigMarker = 0x0BADFACE;   // word at 0x004
constexpr uint32_t kConfigMarker2 = 0xDEADDEAD;  // word at 0xFF8
enum ConfigType : uint8_t { kConfigBool = 1, kConfigInt = 2, kConfigString = 3, kConfigScript = 4,
                            kConfigIp = 5, kConfigEsa = 6 };
uint32_t ConfigValueSize(uint8_t type);  // 4, 4, 128, 2048, 4, 8; 0 for any other type
const char* ConfigTypeName(uint8_t type);
struct ConfigItem {
  uint8_t type = 0;
  std::string key;
  uint8_t enableSense = 0;
  std::string enableKey;        // empty: none
  std::vector<uint8_t> value;   // the value field, ConfigValueSize(type) bytes
};
// Value helpers for the item types.
ConfigItem ConfigWord(uint8_t type, const std::string& key, uint32_t value, const std::string& enableKey = "",
                      uint8_t sense = 1);
ConfigItem ConfigText(uint8_t type, const std::string& key, const std::string& text,
                      const std::string& enableKey = "", uint8_t sense = 1);
ConfigItem ConfigEsa(const std::string& key, const uint8_t (&mac)[6]);
std::string FormatConfigValue(const ConfigItem& item);  // "true", "115200", "192.168.1.1", text ...
// The 4096-byte area: length, marker, items, zero fill, second marker, checksum.
// BoardError when the items do not fit.
std::vector<uint8_t> MakeConfigArea(const std::vector<ConfigItem>& items);
struct ConfigContents {
  std::vector<ConfigItem> items;
  uint32_t storedChecksum = 0;
  uint32_t computedChecksum = 0;
  bool checksumMatches() const { return storedChecksum == computedChecksum; }
};
// Walks the items as the driver does, bounded by the area; items of type 0 (the
// zero fill) are not listed.
ConfigContents ParseConfigArea(const uint8_t* area);
std::vector<ConfigItem> DefaultConfigItems();

// ---- bad-block table ---------------------------------------------------------------
constexpr uint32_t kBbtMainBlock = kBlockCount - 1;    // "Bbt0"
constexpr uint32_t kBbtMirrorBlock = kBlockCount - 2;  // "1tbB"
struct BadBlockTable {
  uint32_t mainBlock = 0, mirrorBlock = 0;  // 0: not found
  uint8_t mainVersion = 0, mirrorVersion = 0;
  std::vector<uint8_t> marks;               // 2-bit mark per block of the table in use; 3 good
  bool found() const { return mainBlock || mirrorBlock; }
  bool good(uint32_t block) const { return block < marks.size() && marks[block] == 3; }
};
// Looks for the tables in the last 8 blocks, as the driver does; the mirror
// answers when its version is higher.
BadBlockTable ReadBadBlockTable(FlashFile& flash);

// Where a U-Boot board keeps its environment: the first good block of the
// partition named "env". BoardError when there is none.
uint32_t EnvBlockOf(const BoardConfig& config, const BadBlockTable& bbt);

// Where the two copies lie: the "env" partition's blocks split into two ranges
// of equal length (the first half for copy 0, the second for copy 1); each copy
// is in the first good block of its range (never block 0), stepping over bad
// blocks as U-Boot does within a copy's range.
struct RedundantEnvLayout {
  uint32_t rangeFirst[2] = {0, 0};
  uint32_t rangeBlocks = 0;      // blocks in each range
  uint32_t block[2] = {0, 0};    // the copy's block; 0 when its range holds no good block
};
// BoardError when there is no "env" partition or it has fewer than 2 blocks.
RedundantEnvLayout RedundantEnvLayoutOf(const BoardConfig& config, const BadBlockTable& bbt);

}  // namespace simboard
