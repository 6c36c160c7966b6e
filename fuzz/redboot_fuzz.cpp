// RedBoot's configuration area, arbitrary bytes: the item walk and typed reads
// and changes on it. The area is an exact 4096-byte buffer (a read past it is
// caught), its first bytes from the input and the rest erased or zeroed. After
// each change: a refused one leaves the area exactly as it was; an accepted one
// renews the checksum word over bytes 0x000-0xFFB, changes nothing outside the
// item's value field and the checksum, and reads back as it was set.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "host.h"
#include "quillon_internal.h"

namespace {

struct Item {
  std::string key;
  BYTE type;
  DWORD valueOffset;  // in the area
  DWORD valueBytes;
};

DWORD FieldBytes(BYTE type) {
  switch (type) {
    case REDBOOT_TYPE_BOOL: case REDBOOT_TYPE_INT: case REDBOOT_TYPE_IP: return 4;
    case REDBOOT_TYPE_ESA: return 8;
    case REDBOOT_TYPE_STRING: return 128;
    case REDBOOT_TYPE_SCRIPT: return 2048;
    default: return 0;
  }
}

// The items of the area as the format lays them out, for picking keys and for
// knowing which bytes a change may touch.
std::vector<Item> Items(const BYTE* area) {
  std::vector<Item> items;
  DWORD offset = REDBOOT_CONFIG_ITEMS;
  while (offset + 4 <= REDBOOT_CONFIG_ITEMS_END) {
    const BYTE* item = area + offset;
    const DWORD bytes = 4 + item[1] + item[3] + FieldBytes(item[0]);
    if (bytes > REDBOOT_CONFIG_ITEMS_END - offset) break;
    // A key is looked for with its NUL, which must lie inside the key's length.
    const char* key = reinterpret_cast<const char*>(item + 4);
    const size_t keyLength = strnlen(key, item[1]);
    if (keyLength < item[1])
      items.push_back({std::string(key, keyLength), item[0], offset + 4 + item[1] + item[3], FieldBytes(item[0])});
    offset += bytes;
  }
  return items;
}

DWORD StoredChecksum(const BYTE* area) {
  const BYTE* w = area + REDBOOT_CONFIG_CHECKSUM;
  return DWORD(w[0]) | DWORD(w[1]) << 8 | DWORD(w[2]) << 16 | DWORD(w[3]) << 24;
}

}  // namespace

// The driver's debug lines go to a capture that each run empties.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ceplat::StartDebugCapture(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qlnfuzz::FuzzInput in(data, size);
  const uint8_t filler = in.Byte() & 1 ? 0x00 : 0xFF;
  std::vector<uint8_t> head = in.Bytes(in.Below(REDBOOT_CONFIG_BYTES + 1));
  std::vector<BYTE> area(REDBOOT_CONFIG_BYTES, filler);
  if (!head.empty()) std::memcpy(area.data(), head.data(), head.size());
  std::vector<Item> items = Items(area.data());

  for (int step = 0; step < 16 && !in.empty(); ++step) {
    const uint8_t pick = in.Byte();
    std::string key;
    if ((pick & 3) != 0 && !items.empty()) {
      key = items[in.Below(static_cast<uint32_t>(items.size()))].key;
      if ((pick & 3) == 3) key.push_back(char(in.Byte() | 1));
    } else {
      std::vector<uint8_t> raw = in.Bytes(in.Below(40));
      key.assign(raw.begin(), raw.end());
      key = key.c_str();  // a key ends at its NUL
    }
    BYTE* found = FindConfigItem(area.data(), key.c_str());
    const Item* item = nullptr;
    for (const Item& i : items)
      if (i.key == key) {
        item = &i;
        break;
      }
    // The walk finds the first item of that key, or none when there is none.
    FUZZ_CHECK((found == nullptr) == (item == nullptr));
    if (found) FUZZ_CHECK(found + 4 + found[1] + found[3] == area.data() + item->valueOffset);

    if (pick & 0x80) {  // typed read into an exact-size buffer
      std::vector<uint8_t> out(in.Below(300));
      GetConfigValue(area.data(), key.c_str(), out.empty() ? nullptr : out.data(), static_cast<DWORD>(out.size()));
      continue;
    }

    // A value: raw bytes of a declared size, or a UTF-16 text.
    std::vector<uint8_t> value;
    // A text item always gets a text (the control layer ends every value it hands on).
    const bool textItem = item && (item->type == REDBOOT_TYPE_STRING || item->type == REDBOOT_TYPE_SCRIPT);
    const bool text = textItem || (in.Byte() & 1);
    if (text) {
      uint32_t units = in.Below(1100);
      for (uint32_t u = 0; u < units && !in.empty(); ++u) {
        char16_t c = in.Byte() & 1 ? char16_t(in.Half()) : char16_t(in.Byte() % 0x60 + 0x20);
        if (c == 0) break;
        value.push_back(uint8_t(c));
        value.push_back(uint8_t(c >> 8));
      }
      value.push_back(0);
      value.push_back(0);
    } else {
      value = in.Bytes(in.Below(12));
    }
    std::vector<BYTE> before = area;
    const bool changed = SetConfigValue(area.data(), key.c_str(), value.empty() ? nullptr : value.data(),
                                        static_cast<DWORD>(value.size()));
    if (!changed) {
      FUZZ_CHECK(area == before);
      continue;
    }
    FUZZ_CHECK(item != nullptr);
    FUZZ_CHECK(StoredChecksum(area.data()) == Crc32Plain(area.data(), REDBOOT_CONFIG_CHECKSUM));
    // Nothing changed before the value field nor between its end and the checksum.
    const DWORD fieldEnd = item->valueOffset + item->valueBytes;
    FUZZ_CHECK(std::memcmp(area.data(), before.data(), item->valueOffset) == 0);
    FUZZ_CHECK(std::memcmp(area.data() + fieldEnd, before.data() + fieldEnd, REDBOOT_CONFIG_CHECKSUM - fieldEnd) == 0);

    std::vector<uint8_t> readBack(4200);
    FUZZ_CHECK(GetConfigValue(area.data(), key.c_str(), readBack.data(), static_cast<DWORD>(readBack.size())));
    if (item->type == REDBOOT_TYPE_STRING || item->type == REDBOOT_TYPE_SCRIPT) {
      // The text as given, up to its first 0 unit.
      std::u16string given(reinterpret_cast<const char16_t*>(value.data()));
      FUZZ_CHECK(std::u16string(reinterpret_cast<const char16_t*>(readBack.data())) == given);
    } else if (item->valueBytes != 0) {
      FUZZ_CHECK(std::memcmp(readBack.data(), value.data(), item->valueBytes) == 0);
    }
    items = Items(area.data());
  }
  ceplat::ClearDebugCapture();
  return 0;
}
