// The kernel's partition string, arbitrary bytes of any length: the table built
// from it stays within its sixteen records, "env" is found exactly when a record
// carries that name, the string ends at its first NUL or at its length (a copy
// with a NUL appended builds the same table), and no byte outside the text is
// read (the sanitizers see the input's exact-size buffer).
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "host.h"
#include "quillon_internal.h"

namespace {

struct Table {
  DWORD count;
  DWORD envFound;
  DWORD envBlock;
  std::vector<PartitionRecord> records;
  bool operator==(const Table& o) const {
    return count == o.count && envFound == o.envFound && (!envFound || envBlock == o.envBlock) &&
           (records.empty() ||
            std::memcmp(records.data(), o.records.data(), records.size() * sizeof(PartitionRecord)) == 0);
  }
};

Table Build(const char* text, DWORD length) {
  std::memset(g_partitions, 0, sizeof(g_partitions));
  bool found = BuildPartitionTable(text, length);
  FUZZ_CHECK(g_partitionCount <= MAX_PARTITIONS);
  FUZZ_CHECK(found == (g_envPartitionFound != 0));
  bool named = false;
  for (DWORD i = 0; i < g_partitionCount; ++i)
    if (std::memcmp(g_partitions[i].name, "env", 4) == 0) named = true;
  FUZZ_CHECK(named == found);
  return {g_partitionCount, g_envPartitionFound, g_envBlockNumber,
          std::vector<PartitionRecord>(g_partitions, g_partitions + g_partitionCount)};
}

}  // namespace

// The driver's debug lines go to a capture that each run empties.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ceplat::StartDebugCapture(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4 * PARTITION_STRING_BYTES) return 0;
  std::memset(&g_nandGeometry, 0, sizeof(g_nandGeometry));
  NandFillDefaults(g_nandGeometry);

  const char* text = reinterpret_cast<const char*>(data);
  Table asGiven = Build(text, static_cast<DWORD>(size));
  std::vector<char> terminated(text, text + size);
  terminated.push_back('\0');
  Table withNul = Build(terminated.data(), static_cast<DWORD>(terminated.size()));
  FUZZ_CHECK(asGiven == withNul);

  // Each entry on its own, bounded by the text's end.
  const char* end = text + size;
  const char* colon = static_cast<const char*>(std::memchr(text, ':', size));
  for (const char* position = colon ? colon + 1 : text; position < end;) {
    char name[PARTITION_ELEMENT_MAX + 1];
    DWORD entrySize = 0, offset = 0, access = 0;
    int taken = ParsePartitionEntry(position, end, name, &entrySize, &offset, &access);
    if (taken <= 0) break;
    FUZZ_CHECK(taken <= end - position);
    FUZZ_CHECK(std::strlen(name) <= PARTITION_ELEMENT_MAX);
    FUZZ_CHECK(access == 2 || access == 4);
    position += taken;
  }
  ceplat::ClearDebugCapture();
  return 0;
}
