// The boot loader's stored variables by name: U-Boot's environment block (a
// CRC-32 word, then "name=value" texts each ended by a NUL, the list ended by
// an empty entry) in one block of the "env" partition, or RedBoot's
// configuration items inside the FIS block.
#include <string.h>

#include <dbgapi.h>
#include <winnls.h>

#include "quillon_internal.h"

namespace {

// Blocks of the environment partition tried for a good one: at most two bad
// blocks are stepped over.
const DWORD kEnvBlockCandidates = 3;

BYTE* EnvDataStart() { return g_envBlock + EnvDataOffset(); }
BYTE* EnvBlockEnd() { return g_envBlock + ENV_BLOCK_BYTES; }

void StoreLittleEndian(BYTE* destination, DWORD value) {
  destination[0] = static_cast<BYTE>(value);
  destination[1] = static_cast<BYTE>(value >> 8);
  destination[2] = static_cast<BYTE>(value >> 16);
  destination[3] = static_cast<BYTE>(value >> 24);
}

// The name as NUL-terminated UTF-8 in a 64-byte buffer; false when it does not
// fit (or does not convert), which makes the variable one that is not found.
bool NameToUtf8(LPCWSTR name, char (&utf8)[ENV_UTF8_NAME_BYTES]) {
  if (name == NULL) return false;
  return WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8, ENV_UTF8_NAME_BYTES, NULL, NULL) > 0;
}

// One found U-Boot variable.
struct EnvVariable {
  BYTE* entry;        // first byte of "name=value"
  DWORD nameLength;   // bytes before the "="
  BYTE* value;        // first byte after the "="
  DWORD valueLength;  // bytes up to the value's NUL
  char valueText[ENV_VALUE_MAX + 1];
};

// Looks through the entries counted at open for the first whose name equals
// the wanted one, byte for byte.
bool FindEnvVariable(const char* wanted, EnvVariable* found) {
  if (!g_envPartitionFound || g_envVariableCount == 0 || g_envBlock == NULL) return false;
  BYTE* position = EnvDataStart();
  char name[ENV_NAME_MAX + 1];
  for (DWORD i = 0; i < g_envVariableCount; ++i) {
    int length = ParseEnvEntry(position, EnvBlockEnd(), name, found->valueText);
    if (length <= 0) return false;
    if (strncmp(name, wanted, ENV_NAME_MAX) == 0) {
      // The name may hold NUL bytes (it runs to the first "="); the value cannot.
      found->entry = position;
      found->valueLength = static_cast<DWORD>(strlen(found->valueText));
      found->nameLength = static_cast<DWORD>(length) - found->valueLength - 2;
      found->value = position + found->nameLength + 1;
      return true;
    }
    position += length;
  }
  return false;
}

// The empty entry that really ends the list, searched from g_envEnd on: when the
// walk at open stopped at a malformed entry (a long value U-Boot itself accepts),
// the texts behind it run on to this NUL and must move with the rest. NULL when
// the data holds no end mark after g_envEnd.
BYTE* FindListEnd() {
  BYTE* position = g_envEnd;
  BYTE* end = EnvBlockEnd();
  while (position < end) {
    if (*position == 0) return position;
    BYTE* nul = static_cast<BYTE*>(memchr(position, 0, static_cast<size_t>(end - position)));
    if (nul == NULL) return NULL;
    position = nul + 1;
  }
  return NULL;
}

// The number of bytes of value[0, length) that make whole UTF-8 characters when
// cut to at most limit bytes.
DWORD CutAtCharacter(const char* value, DWORD length, DWORD limit) {
  if (length <= limit) return length;
  DWORD cut = limit;
  while (cut > 0 && (static_cast<BYTE>(value[cut]) & 0xC0u) == 0x80u) --cut;  // inside a character
  return cut;
}

bool GetUBootVariable(const char* name, void* destination, DWORD size) {
  EnvVariable variable;
  if (!FindEnvVariable(name, &variable)) return false;
  if (destination == NULL || size < 2) return false;  // no room even for the NUL

  DWORD room = size / 2 - 1;  // UTF-16 units before the NUL; one unit per UTF-8 byte at most
  DWORD length = CutAtCharacter(variable.valueText, variable.valueLength, room);
  variable.valueText[length] = '\0';
  int converted = MultiByteToWideChar(CP_UTF8, 0, variable.valueText, static_cast<int>(length) + 1,
                                      static_cast<LPWSTR>(destination), static_cast<int>(length) + 1);
  return converted > 0;
}

bool SetUBootVariable(const char* name, const void* value) {
  EnvVariable variable;
  if (!FindEnvVariable(name, &variable)) return false;

  NKDbgPrintfW(TEXT("rest of the string is %hs\r\n"), variable.valueText);

  char newValue[ENV_UTF8_VALUE_BYTES];
  if (value == NULL ||
      WideCharToMultiByte(CP_UTF8, 0, static_cast<LPCWSTR>(value), -1, newValue, sizeof(newValue), NULL, NULL) <= 0) {
    NKDbgPrintfW(TEXT("[%hs]: new value of %hs does not fit %d bytes in UTF-8, not changed\r\n"), "SetBootVariable",
                 name, ENV_UTF8_VALUE_BYTES);
    return false;
  }
  const DWORD newLength = static_cast<DWORD>(strlen(newValue));
  const DWORD oldLength = variable.valueLength;

  NKDbgPrintfW(TEXT("found existing environment variable :%hs:    name length %d         value :%hs:       value ")
                   TEXT("length %d   new string :%hs: length=%d\r\n"),
               reinterpret_cast<const char*>(variable.entry), variable.nameLength, variable.valueText, oldLength,
               newValue, newLength);

  if (g_envEnd == NULL || g_envEnd < variable.value || g_envEnd >= EnvBlockEnd()) return false;
  BYTE* listEnd = FindListEnd();
  if (listEnd == NULL) {
    NKDbgPrintfW(TEXT("[%hs]: environment list has no end mark, not changed\r\n"), "SetBootVariable");
    return false;
  }

  if (newLength < oldLength) {
    const DWORD d = oldLength - newLength;
    BYTE* from = variable.value + d;
    memmove(variable.value, from, static_cast<size_t>(listEnd - from) + 1);
    g_envEnd -= d;
  } else if (newLength > oldLength) {
    const DWORD d = newLength - oldLength;
    if (static_cast<DWORD>(EnvBlockEnd() - listEnd) <= d) {  // the end mark must stay inside the data
      NKDbgPrintfW(TEXT("[%hs]: environment full, %hs not changed\r\n"), "SetBootVariable", name);
      return false;
    }
    memmove(variable.value + d, variable.value, static_cast<size_t>(listEnd - variable.value) + 1);
    g_envEnd += d;
  }
  memcpy(variable.value, newValue, newLength);

  g_envStoredCrc = Crc32(0, EnvDataStart(), EnvDataBytes());
  StoreLittleEndian(g_envBlock, g_envStoredCrc);
  return true;
}

}  // namespace

DWORD g_envUnreadablePage = ENV_PAGE_NONE;
DWORD g_configUnreadable;

bool LoadEnvBlock(DeviceContext* device, BYTE* buffer) {
  if (g_envRedundant.enabled) return LoadRedundantEnv(device, buffer);
  const DWORD startBlock = g_envBlockNumber;
  const NandParameters& params = NandController.params;
  bool result = false;

  NandLockController();
  NandSetClock(true);
  if (buffer == NULL || !g_envPartitionFound) {
    SetLastError(static_cast<DWORD>(QLN_ERR_NO_OUTBUF));
    goto out;
  }

  g_envBlockNumber = 0;
  for (DWORD t = 0; t < kEnvBlockCandidates; ++t) {
    if (IsBlockGood(startBlock + t)) {
      g_envBlockNumber = startBlock + t;
      break;
    }
  }
  if (g_envBlockNumber == 0) goto out;  // all three bad, or the good one is block 0

  result = true;
  for (DWORD k = 0; k < params.pagesPerBlock; ++k) {
    const DWORD page = g_envBlockNumber * params.pagesPerBlock + k;
    if (!NandReadPage(page, buffer + k * params.pageBytes, reinterpret_cast<BYTE*>(g_spareScratch))) {
      NKDbgPrintfW(TEXT("[%s]: failed to read NAND flash sector at sectoraddress 0x%08x !\r\n"), TEXT("LoadEnvBlock"),
                   page);
      g_envUnreadablePage = page;
      result = false;
      break;
    }
  }
  if (result && device != NULL) device->envDirty = FALSE;

out:
  NandSetClock(false);
  NandUnlockController();
  return result;
}

bool WriteEnvBlock(DeviceContext* device, BYTE* buffer) {
  if (g_envRedundant.enabled) return WriteRedundantEnv(device, buffer);
  if (buffer == NULL || !g_envPartitionFound) {
    SetLastError(static_cast<DWORD>(QLN_ERR_NO_OUTBUF));
    return false;
  }
  const DWORD block = g_envBlockNumber;

  NandLockController();
  NandSetClock(true);
  const bool result = NandRewriteBlock(block, buffer);
  if (result && device != NULL) device->envDirty = FALSE;
  NandSetClock(false);
  NandUnlockController();
  return result;
}

int ParseEnvEntry(const BYTE* position, const BYTE* end, char* name, char* value) {
  if (position == NULL || position >= end || *position == 0) return 0;

  const BYTE* p = position;
  DWORD nameLength = 0;
  for (;;) {
    if (p >= end) return -1;  // the data ends inside the name
    if (*p == '=') break;
    if (nameLength == ENV_NAME_MAX) return -1;
    name[nameLength++] = static_cast<char>(*p++);
  }
  name[nameLength] = '\0';
  ++p;  // the "="

  DWORD valueLength = 0;
  for (;;) {
    if (p >= end) return -1;  // the data ends inside the value
    if (*p == 0) break;
    if (valueLength == ENV_VALUE_MAX) return -1;
    value[valueLength++] = static_cast<char>(*p++);
  }
  value[valueLength] = '\0';
  return static_cast<int>(nameLength + valueLength + 2);
}

bool GetBootVariable(DeviceContext* device, LPCWSTR name, void* destination, DWORD destinationSize) {
  char utf8Name[ENV_UTF8_NAME_BYTES];
  if (!NameToUtf8(name, utf8Name)) return false;

  if (g_bootLoaderKind == BOOT_LOADER_REDBOOT) {
    BYTE* area = RedBootConfigArea(device);
    if (area == NULL) return false;
    return GetConfigValue(area, utf8Name, destination, destinationSize);
  }
  if (g_bootLoaderKind == BOOT_LOADER_UBOOT) return GetUBootVariable(utf8Name, destination, destinationSize);
  return false;
}

bool SetBootVariable(DeviceContext* device, LPCWSTR name, const void* value, DWORD valueSize) {
  char utf8Name[ENV_UTF8_NAME_BYTES];
  if (!NameToUtf8(name, utf8Name)) return false;

  if (g_bootLoaderKind == BOOT_LOADER_REDBOOT) {
    BYTE* area = RedBootConfigArea(device);
    if (area == NULL) return false;
    return SetConfigValue(area, utf8Name, value, valueSize);
  }
  if (g_bootLoaderKind == BOOT_LOADER_UBOOT) return SetUBootVariable(utf8Name, value);
  return false;
}
