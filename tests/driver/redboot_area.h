// RedBoot configuration areas for tests: items laid out as RedBoot writes them
// (type, key length, enable sense, enable-key length, key, enable key, value),
// the marker words and the plain CRC at 0xFFC computed bit by bit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qlntest {
namespace redboot {

constexpr uint32_t kAreaBytes = 0x1000;
constexpr uint32_t kItemsStart = 0x008;
constexpr uint32_t kItemsEnd = 0xFF8;
constexpr uint32_t kChecksumOffset = 0xFFC;

// Plain CRC (from 0, no inversion), bit by bit: independent of the driver's table.
inline uint32_t ReferencePlainCrc(const uint8_t* data, size_t length) {
  uint32_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    value ^= data[i];
    for (int bit = 0; bit < 8; ++bit) value = (value & 1u) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
  }
  return value;
}

inline uint32_t ValueBytes(uint8_t type) {
  switch (type) {
    case 1: case 2: case 5: return 4;
    case 6: return 8;
    case 3: return 128;
    case 4: return 2048;
    default: return 0;
  }
}

struct Item {
  uint8_t type;
  std::string key;        // stored with its NUL unless keyBytes says otherwise
  std::string enableKey;  // empty: none
  std::vector<uint8_t> value;
  int keyBytes = -1;      // key length byte; -1: key size + 1
};

inline std::vector<uint8_t> Text(const std::string& s, uint32_t field) {
  std::vector<uint8_t> v(field, 0);
  std::memcpy(v.data(), s.data(), std::min<size_t>(s.size(), field));
  return v;
}
inline std::vector<uint8_t> Word(uint32_t w) { return {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)}; }

// Writes the items from 0x008, the two marker words and the checksum.
inline void WriteArea(uint8_t* area, const std::vector<Item>& items) {
  std::memset(area, 0, kAreaBytes);
  const uint32_t marker = 0x0BADFACE, marker2 = 0xDEADDEAD, length = kAreaBytes;
  std::memcpy(area, &length, 4);
  std::memcpy(area + 4, &marker, 4);
  std::memcpy(area + kItemsEnd, &marker2, 4);
  size_t at = kItemsStart;
  for (const Item& item : items) {
    uint8_t keyBytes = item.keyBytes >= 0 ? uint8_t(item.keyBytes) : uint8_t(item.key.size() + 1);
    uint8_t enableBytes = item.enableKey.empty() ? 0 : uint8_t(item.enableKey.size() + 1);
    area[at] = item.type;
    area[at + 1] = keyBytes;
    area[at + 2] = 1;
    area[at + 3] = enableBytes;
    at += 4;
    std::memcpy(area + at, item.key.c_str(), std::min<size_t>(keyBytes, item.key.size() + 1));
    at += keyBytes;
    if (enableBytes) std::memcpy(area + at, item.enableKey.c_str(), enableBytes);
    at += enableBytes;
    std::vector<uint8_t> value = item.value;
    value.resize(ValueBytes(item.type), 0);
    if (!value.empty()) std::memcpy(area + at, value.data(), value.size());
    at += value.size();
  }
  uint32_t crc = ReferencePlainCrc(area, kChecksumOffset);
  std::memcpy(area + kChecksumOffset, &crc, 4);
}

}  // namespace redboot
}  // namespace qlntest
