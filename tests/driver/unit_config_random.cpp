// Seeded random inputs for the configuration parsers, on buffers allocated to
// their exact size (the sanitizer build catches any read past them), with the
// invariants that must hold whatever the bytes: the partition table bounded, a
// variable change either made whole (list intact, CRC renewed) or not at all,
// the RedBoot walk inside its area.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host.h"
#include "quillon_internal.h"

namespace {

TEST(RandomInput, PartitionStringsStayInTheirBuffer) {
  std::mt19937 random(5150);
  const char alphabet[] = "0123456789kKmMgx@(),:ro-envabcX ";
  const NandParameters saved = g_nandGeometry;
  g_nandGeometry.blockBytes = 0x20000;
  int foundCount = 0, fullCount = 0;
  for (int round = 0; round < 3000; ++round) {
    const size_t length = random() % (PARTITION_STRING_BYTES + 1);
    std::unique_ptr<char[]> text(new char[PARTITION_STRING_BYTES]);
    std::memset(text.get(), 0, PARTITION_STRING_BYTES);
    std::string s = (random() % 2) ? "x:" : "";
    while (s.size() < length) {
      // Mostly well-formed entries, with random characters between.
      if (random() % 3 == 0) {
        s += std::to_string(random() % 5000) + ((random() % 2) ? "k" : "m") + "(" +
             ((random() % 4 == 0) ? "env" : std::string(random() % 70, 'n')) + ")" + ((random() % 5 == 0) ? "ro" : "") + ",";
      } else {
        s += alphabet[random() % (sizeof(alphabet) - 1)];
      }
    }
    s.resize(length);
    std::memcpy(text.get(), s.data(), s.size());
    bool found = BuildPartitionTable(text.get(), PARTITION_STRING_BYTES);
    ASSERT_LE(g_partitionCount, static_cast<DWORD>(MAX_PARTITIONS)) << s;
    bool envInTable = false;
    for (DWORD i = 0; i < g_partitionCount; ++i)
      envInTable |= std::memcmp(g_partitions[i].name, "env\0", 4) == 0;
    ASSERT_EQ(found, envInTable) << s;
    ASSERT_EQ(found, g_envPartitionFound != 0);
    foundCount += found;
    fullCount += g_partitionCount == MAX_PARTITIONS;
  }
  EXPECT_GT(foundCount, 100);  // both outcomes, and full tables, are reached
  EXPECT_LT(foundCount, 2900);
  EXPECT_GT(fullCount, 10);
  g_nandGeometry = saved;
}

// A model of the list: the texts from the fifth byte up to the first empty one.
std::vector<std::string> ListOf(const BYTE* block) {
  std::vector<std::string> out;
  const char* p = reinterpret_cast<const char*>(block + 4);
  const char* end = reinterpret_cast<const char*>(block + ENV_BLOCK_BYTES);
  while (p < end && *p != 0) {
    size_t n = strnlen(p, static_cast<size_t>(end - p));
    out.emplace_back(p, n);
    p += n + 1;
  }
  return out;
}

TEST(RandomInput, VariableChangesAreWholeOrNone) {
  std::mt19937 random(8086);
  const BootLoaderKind savedKind = g_bootLoaderKind;
  g_bootLoaderKind = BOOT_LOADER_UBOOT;
  g_envPartitionFound = TRUE;
  std::unique_ptr<BYTE[]> block(new BYTE[ENV_BLOCK_BYTES]);
  g_envBlock = block.get();
  ceplat::StartDebugCapture(false);  // two debug lines a change: kept, not echoed
  int changes = 0, accepted = 0, refused = 0;
  for (int round = 0; round < 250; ++round) {
    ceplat::ClearDebugCapture();
    // Entries: names of 1-3 letters from a small set (so that duplicates and
    // misses occur), values of random length; now and then a long one that
    // ends the driver's view, and now and then a list packed to the block's end.
    std::memset(g_envBlock, static_cast<int>(random() & 0xFF), ENV_BLOCK_BYTES);
    std::vector<std::string> entries;
    size_t used = 4;
    const bool packed = random() % 8 == 0;
    const size_t budget = packed ? ENV_BLOCK_BYTES - 4 - 1 - (random() % 4) : 4 + random() % 3000;
    while (true) {
      std::string name(1 + random() % 2, 'a');
      for (char& c : name) c = static_cast<char>('a' + random() % 3);
      size_t valueLength = (random() % 20 == 0) ? 257 + random() % 100 : random() % 60;
      std::string entry = name + "=" + std::string(valueLength, static_cast<char>('0' + random() % 10));
      if (used + entry.size() + 1 > budget) break;
      entries.push_back(entry);
      used += entry.size() + 1;
    }
    if (packed) {  // pad with one last entry so the end mark sits near the block's end
      size_t room = budget - used;
      if (room >= 3 && room - 3 <= 256) {
        entries.push_back("z=" + std::string(room - 3, 'z'));
        used += room;
      }
    }
    size_t at = 4;
    for (const std::string& e : entries) {
      std::memcpy(g_envBlock + at, e.c_str(), e.size() + 1);
      at += e.size() + 1;
    }
    g_envBlock[at] = 0;
    DWORD crc = Crc32(0, g_envBlock + 4, ENV_DATA_BYTES);
    std::memcpy(g_envBlock, &crc, 4);
    g_envStoredCrc = crc;
    // The walk of the open.
    g_envVariableCount = 0;
    g_envEnd = g_envBlock + 4;
    char n[ENV_NAME_MAX + 1], v[ENV_VALUE_MAX + 1];
    for (int len; (len = ParseEnvEntry(g_envEnd, g_envBlock + ENV_BLOCK_BYTES, n, v)) > 0; g_envEnd += len)
      ++g_envVariableCount;

    for (int change = 0; change < 4; ++change) {
      ++changes;
      std::string name(1 + random() % 2, 'a');
      for (char& c : name) c = static_cast<char>('a' + random() % 3);
      const size_t newLength = (random() % 10 == 0) ? 250 + random() % 10 : random() % 80;
      const std::string value(newLength, static_cast<char>('A' + random() % 26));
      std::vector<BYTE> before(g_envBlock, g_envBlock + ENV_BLOCK_BYTES);
      const std::vector<std::string> list = ListOf(g_envBlock);
      BYTE* endBefore = g_envEnd;
      std::u16string wname(name.begin(), name.end()), wvalue(value.begin(), value.end());
      bool ok = SetBootVariable(nullptr, wname.c_str(), wvalue.c_str(), 0);
      (ok ? accepted : refused)++;
      if (!ok) {
        ASSERT_EQ(std::memcmp(before.data(), g_envBlock, ENV_BLOCK_BYTES), 0) << "refused change touched the block";
        ASSERT_EQ(g_envEnd, endBefore);
        continue;
      }
      // Made whole: the first counted entry of that name has the new value,
      // every other entry (also those behind a long one) is as it was.
      std::vector<std::string> expected = list;
      for (DWORD i = 0; i < g_envVariableCount && i < expected.size(); ++i) {
        if (expected[i].compare(0, name.size() + 1, name + "=") == 0) {
          expected[i] = name + "=" + value;
          break;
        }
      }
      ASSERT_EQ(ListOf(g_envBlock), expected);
      DWORD word;
      std::memcpy(&word, g_envBlock, 4);
      ASSERT_EQ(word, static_cast<DWORD>(crc32(0, g_envBlock + 4, ENV_DATA_BYTES)));
      ASSERT_EQ(word, g_envStoredCrc);
      ASSERT_GE(g_envEnd, g_envBlock + 4);
      ASSERT_LT(g_envEnd, g_envBlock + ENV_BLOCK_BYTES);
    }
  }
  ceplat::StopDebugCapture();
  // The inputs reach both outcomes, or the invariants above prove little.
  EXPECT_GT(accepted, changes / 4);
  EXPECT_GT(refused, changes / 10);
  g_envBlock = nullptr;
  g_envEnd = nullptr;
  g_bootLoaderKind = savedKind;
}

TEST(RandomInput, RedBootAreaOfRandomBytes) {
  std::mt19937 random(6502);
  std::unique_ptr<BYTE[]> area(new BYTE[REDBOOT_CONFIG_BYTES]);
  const char* keys[] = {"", "a", "b", "ab", "console", "\x01", "boot_script"};
  int setOk = 0, textSet = 0;
  for (int round = 0; round < 3000; ++round) {
    // Random bytes, with small key lengths and low types often enough that
    // items are found.
    for (DWORD i = 0; i < REDBOOT_CONFIG_BYTES; ++i) area[i] = static_cast<BYTE>(random());
    for (DWORD at = REDBOOT_CONFIG_ITEMS; at + 8 < REDBOOT_CONFIG_ITEMS_END && random() % 4; at += 4 + random() % 200) {
      area[at] = static_cast<BYTE>(random() % 8);
      area[at + 1] = static_cast<BYTE>(random() % 4);
      area[at + 3] = static_cast<BYTE>(random() % 3);
      area[at + 4] = static_cast<BYTE>('a' + random() % 2);
      area[at + 5] = static_cast<BYTE>((random() % 2) ? 0 : 'b');
      area[at + 6] = 0;
    }
    const char* key = keys[random() % (sizeof(keys) / sizeof(keys[0]))];
    BYTE* item = FindConfigItem(area.get(), key);
    if (item != nullptr) {
      ASSERT_GE(item, area.get() + REDBOOT_CONFIG_ITEMS);
      ASSERT_LT(item, area.get() + REDBOOT_CONFIG_ITEMS_END);
    }
    std::vector<BYTE> out(static_cast<size_t>(random() % 600), 0);
    GetConfigValue(area.get(), key, out.empty() ? nullptr : out.data(), static_cast<DWORD>(out.size()));
    std::vector<BYTE> before(area.get(), area.get() + REDBOOT_CONFIG_BYTES);
    const std::u16string text(static_cast<size_t>(random() % 200), u'x');
    const BYTE raw[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const bool asText = item && (item[0] == REDBOOT_TYPE_STRING || item[0] == REDBOOT_TYPE_SCRIPT);
    bool ok = SetConfigValue(area.get(), key, asText ? static_cast<const void*>(text.c_str()) : raw, 8);
    setOk += ok;
    textSet += ok && asText;
    if (!ok) {
      ASSERT_EQ(std::memcmp(before.data(), area.get(), REDBOOT_CONFIG_BYTES), 0) << "failed set changed the area";
    } else {
      DWORD word;
      std::memcpy(&word, area.get() + REDBOOT_CONFIG_CHECKSUM, 4);
      ASSERT_EQ(word, Crc32Plain(area.get(), REDBOOT_CONFIG_CHECKSUM));
      // Only the item's value field and the checksum may differ.
      const size_t field = static_cast<size_t>(item - area.get()) + 4 + item[1] + item[3];
      for (size_t k = 0; k < REDBOOT_CONFIG_CHECKSUM; ++k) {
        if (k >= field && k < field + 2048) continue;
        ASSERT_EQ(before[k], area[k]) << "byte " << k << " outside the value";
      }
    }
  }
  EXPECT_GT(setOk, 100);  // items are found and set often enough
  EXPECT_GT(textSet, 10);
}

}  // namespace
