// Partition list of a U-Boot board, parsed from the partition string that the
// boot loader handed to the kernel ("prefix:size[@offset](name)suffix,...",
// the mtdparts form), and the search for the partition named "env".
#include <string.h>

#include <bsp.h>
#include <dbgapi.h>
#include <pkfuncs.h>

#include "quillon_internal.h"

PartitionRecord g_partitions[MAX_PARTITIONS];
DWORD g_partitionCount;
DWORD g_envPartitionFound;
DWORD g_envBlockNumber;

namespace {

// Characters looked at for the ':' that ends the prefix.
const DWORD kPrefixSearchChars = 256;

// Collects characters from *cursor into out until one of the two stop
// characters (or the end of the string) comes. Returns the stop character met
// (0 for the end of the string), or -1 when PARTITION_ELEMENT_MAX characters
// were collected and the next one is still not a stop character.
int CollectElement(const char** cursor, const char* end, char stopA, char stopB, char* out) {
  const char* p = *cursor;
  int count = 0;
  for (;;) {
    char c = (p < end) ? *p : '\0';
    if (c == '\0' || c == stopA || c == stopB) {
      out[count] = '\0';
      *cursor = p;
      return static_cast<unsigned char>(c);
    }
    if (count == PARTITION_ELEMENT_MAX) return -1;
    out[count++] = c;
    ++p;
  }
}

// A size or offset text: hexadecimal after a "0x" prefix, else decimal with unit.
DWORD ParseNumberText(const char* text) {
  if (text[0] == '0' && text[1] == 'x') return ParseHexNumber(text + 2);
  return ParseDecimalSize(text);
}

}  // namespace

DWORD ParseHexNumber(const char* text) {
  DWORD value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    DWORD digit = 0;
    if (*p >= '0' && *p <= '9') digit = static_cast<DWORD>(*p - '0');
    else if (*p >= 'a' && *p <= 'f') digit = static_cast<DWORD>(*p - 'a' + 10);
    else if (*p >= 'A' && *p <= 'F') digit = static_cast<DWORD>(*p - 'A' + 10);
    value = (value << 4) | digit;  // modulo 2^32: only the last eight digits stay
  }
  return value;
}

DWORD ParseDecimalSize(const char* text) {
  DWORD number = 0;
  const char* p = text;
  while (*p >= '0' && *p <= '9') {
    number = number * 10u + static_cast<DWORD>(*p - '0');
    ++p;
  }
  DWORD unit = 1;
  if (*p == 'k' || *p == 'K') unit = 0x400u;
  else if (*p == 'm' || *p == 'M') unit = 0x100000u;
  return number * unit;
}

int ParsePartitionEntry(const char* position, const char* end, char* name, DWORD* size, DWORD* offset,
                        DWORD* access, bool* restOfChip) {
  if (position == NULL || position >= end || *position == '\0') return 0;

  const char* p = position;
  if (*p == ',') ++p;  // at most one separator

  char sizeText[PARTITION_ELEMENT_MAX + 1];
  char offsetText[PARTITION_ELEMENT_MAX + 1];
  char suffix[PARTITION_ELEMENT_MAX + 1];

  int stop = CollectElement(&p, end, '(', '@', sizeText);
  if (stop <= 0) return -1;  // too long, or the string ended before the name
  ++p;
  bool hasOffset = (stop == '@');
  if (hasOffset) {
    stop = CollectElement(&p, end, '(', '(', offsetText);
    if (stop <= 0) return -1;
    ++p;
  }

  // The name may be empty and may hold anything but ')'; the string must not end in it.
  stop = CollectElement(&p, end, ')', ')', name);
  if (stop <= 0) return -1;
  ++p;

  // The suffix runs to the next ',' or the end of the string; neither is taken.
  stop = CollectElement(&p, end, ',', ',', suffix);
  if (stop < 0) return -1;

  // "-" is the size the kernel reads as "the rest of the flash"; as a number
  // text it has no digit and would give 0, a partition that can never be written.
  if (restOfChip != NULL) *restOfChip = strcmp(sizeText, "-") == 0;
  *size = ParseNumberText(sizeText);
  *offset = hasOffset ? ParseNumberText(offsetText) : PARTITION_NO_OFFSET;
  *access = (suffix[0] == 'r' && suffix[1] == 'o') ? 2u : 4u;
  return static_cast<int>(p - position);
}

bool BuildPartitionTable(const char* text, DWORD length) {
  g_partitionCount = 0;
  g_envPartitionFound = FALSE;
  DWORD nextBlock = 0;

  if (text == NULL) return false;
  const char* end = static_cast<const char*>(memchr(text, '\0', length));
  if (end == NULL) end = text + length;  // a full buffer without NUL ends at its end

  DWORD searched = static_cast<DWORD>(end - text);
  if (searched > kPrefixSearchChars) searched = kPrefixSearchChars;
  const char* colon = static_cast<const char*>(memchr(text, ':', searched));
  if (colon == NULL) return false;

  const DWORD blockBytes = g_nandGeometry.blockBytes;
  if (blockBytes == 0) return false;  // no geometry: nothing can be placed

  const char* position = colon + 1;
  for (;;) {
    char name[PARTITION_ELEMENT_MAX + 1];
    DWORD size = 0, offset = 0, access = 0;
    bool restOfChip = false;
    int taken = ParsePartitionEntry(position, end, name, &size, &offset, &access, &restOfChip);
    if (taken <= 0) break;
    if (g_partitionCount == MAX_PARTITIONS) {
      NKDbgPrintfW(TEXT("partition table holds %d entries, the rest of the partition string is ignored\r\n"),
                   MAX_PARTITIONS);
      break;
    }
    position += taken;

    PartitionRecord& record = g_partitions[g_partitionCount++];
    memset(record.name, 0, sizeof(record.name));
    size_t nameLength = strlen(name);
    memcpy(record.name, name, nameLength < sizeof(record.name) ? nameLength : sizeof(record.name));

    if (offset == PARTITION_NO_OFFSET) {
      record.firstBlock = nextBlock;
      record.blockCount = size / blockBytes;
      nextBlock = record.firstBlock + record.blockCount;
    } else {
      record.firstBlock = offset / blockBytes;
      record.blockCount = size / blockBytes;
      nextBlock = (offset + size) / blockBytes;
    }
    if (restOfChip) {
      // From the entry's first block to the chip's last. The bad-block table's
      // own blocks at the end stay unwritable: the table marks them reserved.
      const DWORD chipBlocks = g_nandGeometry.blockCount;
      record.blockCount = record.firstBlock < chipBlocks ? chipBlocks - record.firstBlock : 0;
      nextBlock = record.firstBlock + record.blockCount;
    }
    record.access = access;

    if (strcmp(name, "env") == 0) {
      g_envPartitionFound = TRUE;
      g_envBlockNumber = record.firstBlock;
    }
  }

  if (g_envPartitionFound) return true;
  NKDbgPrintfW(TEXT("error, environment partition of uboot not found in partition table !\r\n"));
  return false;
}

bool FindEnvironmentPartition() {
  g_partitionCount = 0;
  g_envPartitionFound = FALSE;

  char text[PARTITION_STRING_BYTES];
  memset(text, 0, sizeof(text));
  DWORD returned = 0;
  if (!KernelIoControl(IOCTL_HAL_QUERY_PARTITIONS, NULL, 0, text, sizeof(text), &returned)) return false;
  return BuildPartitionTable(text, sizeof(text));
}
