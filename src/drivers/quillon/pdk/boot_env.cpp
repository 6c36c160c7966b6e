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

// The number of bytes of value[0, length) that make whole UTF-8 characters
// whose UTF-16 form takes at most `units` code units: one unit per character,
// two for a four-byte character (a surrogate pair). A byte that does not begin
// a character counts as one unit on its own, as its replacement does.
DWORD CutToUnits(const char* value, DWORD length, DWORD units) {
  DWORD used = 0;
  DWORD at = 0;
  while (at < length) {
    const BYTE lead = static_cast<BYTE>(value[at]);
    DWORD bytes = 1;
    if ((lead & 0xE0u) == 0xC0u) bytes = 2;
    else if ((lead & 0xF0u) == 0xE0u) bytes = 3;
    else if ((lead & 0xF8u) == 0xF0u) bytes = 4;
    const DWORD need = bytes == 4 ? 2 : 1;
    if (used + need > units) break;
    used += need;
    at = bytes > length - at ? length : at + bytes;
  }
  return at;
}

bool GetUBootVariable(const char* name, void* destination, DWORD size) {
  EnvVariable variable;
  if (!FindEnvVariable(name, &variable)) return false;
  if (destination == NULL || size < 2) return false;  // no room even for the NUL

  // The output holds size / 2 UTF-16 units, one of them the NUL: the value is cut
  // to the characters whose UTF-16 form fits in the rest.
  const DWORD room = size / 2 - 1;
  DWORD length = CutToUnits(variable.valueText, variable.valueLength, room);
  variable.valueText[length] = '\0';
  int converted = MultiByteToWideChar(CP_UTF8, 0, variable.valueText, static_cast<int>(length) + 1,
                                      static_cast<LPWSTR>(destination), static_cast<int>(room) + 1);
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
  StoreLe32(g_envBlock, g_envStoredCrc);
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

// ---- the U-Boot part of the open --------------------------------------------------------
void CountEnvironmentEntries() {
  char name[ENV_NAME_MAX + 1];
  char value[ENV_VALUE_MAX + 1];
  const BYTE* end = g_envBlock + ENV_BLOCK_BYTES;
  g_envVariableCount = 0;
  g_envEnd = g_envBlock + EnvDataOffset();
  while (g_envEnd < end) {
    int length = ParseEnvEntry(g_envEnd, end, name, value);
    if (length <= 0) break;
    if (static_cast<DWORD>(length) > static_cast<DWORD>(end - g_envEnd)) break;
    ++g_envVariableCount;
    g_envEnd += length;
  }
}

namespace {

const WCHAR kOpenName[] = TEXT("QLN_Open");  // what the open's debug lines begin with

// The environment could not be read: the partition list stays usable, so that
// a board engineer can write a good environment back through the "env"
// partition; there is no configuration to read, change or write back.
void OpenWithoutEnvironment(DeviceContext* device) {
  LocalFree(g_envBlock);
  g_envBlock = NULL;
  g_envEnd = NULL;
  g_envVariableCount = 0;
  g_envStoredCrc = 0;
  device->envDirty = FALSE;
  g_configUnreadable = TRUE;
  NKDbgPrintfW(TEXT("[%s]: the environment cannot be read (page 0x%08x: uncorrectable ECC error or no answer from ")
                   TEXT("the controller): opened ")
                   TEXT("without a configuration; variables and flush are refused until a good environment is ")
                   TEXT("written into partition \"env\"\r\n"),
               kOpenName, g_envUnreadablePage);
}

}  // namespace

bool OpenUBootEnvironment(DeviceContext* device) {
  NKDbgPrintfW(TEXT("[%s]: try to find uboot environment partition ...\r\n"), kOpenName);
  if (!FindEnvironmentPartition()) return false;
  NKDbgPrintfW(TEXT("[%s]: allocate Buffer for environment data ...\r\n"), kOpenName);
  g_envBlock = static_cast<BYTE*>(LocalAlloc(LPTR, NandController.params.blockBytes));
  if (g_envBlock == NULL) {
    SetLastError(static_cast<DWORD>(QLN_ERR_NO_MEMORY));
    return false;
  }
  NKDbgPrintfW(TEXT("[%s]: load a copy of the config data into memory ...\r\n"), kOpenName);
  g_envUnreadablePage = ENV_PAGE_NONE;
  if (!LoadEnvBlock(device, g_envBlock)) {
    if (g_envUnreadablePage == ENV_PAGE_NONE) return false;
    OpenWithoutEnvironment(device);
    return true;
  }
  NKDbgPrintfW(TEXT("[%s]: calculate checksum of the config data ...\r\n"), kOpenName);
  g_envStoredCrc = LoadLe32(g_envBlock);
  CountEnvironmentEntries();
  DWORD computed = Crc32(0, g_envBlock + EnvDataOffset(), EnvDataBytes());
  NKDbgPrintfW(TEXT("[%s]: calculated checksum: 0x%08x   uboot checksum: 0x%08x\r\n"), kOpenName, computed,
               g_envStoredCrc);
  return true;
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

// ---- enumeration, creation and deletion -----------------------------------------------

DWORD StoreEntryText(const char* text, DWORD length, WCHAR* destination, DWORD units, DWORD* flags) {
  if (units == 0) return 0;
  DWORD cut = CutToUnits(text, length, units - 1);
  int converted = cut == 0 ? 0 : MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(cut), destination,
                                                     static_cast<int>(units - 1));
  if (cut != 0 && converted <= 0) {
    // Not UTF-8: one unit per stored byte, so that nothing is lost or invented.
    *flags |= QLN_VARIABLE_NOT_UTF8;
    cut = length < units - 1 ? length : units - 1;
    for (DWORD i = 0; i < cut; ++i) destination[i] = static_cast<BYTE>(text[i]);
    converted = static_cast<int>(cut);
  }
  destination[converted] = 0;
  return static_cast<DWORD>(converted) + 1;
}

namespace {

// The UTF-8 form of a new U-Boot name: not empty, no "=" (it would end the name
// early), at most 63 bytes (longer names could never be found again).
bool CheckNewName(LPCWSTR name, char (&utf8)[ENV_UTF8_NAME_BYTES]) {
  if (!NameToUtf8(name, utf8) || utf8[0] == '\0' || strchr(utf8, '=') != NULL) return false;
  return true;
}

bool FailWith(LONG code) {
  SetLastError(static_cast<DWORD>(code));
  return false;
}

void RenewEnvCrc() {
  g_envStoredCrc = Crc32(0, EnvDataStart(), EnvDataBytes());
  StoreLe32(g_envBlock, g_envStoredCrc);
}

bool GetUBootEntry(DWORD index, VariableEntry* entry) {
  if (g_envBlock == NULL || !g_envPartitionFound || index >= g_envVariableCount) return false;
  BYTE* position = EnvDataStart();
  char name[ENV_NAME_MAX + 1];
  char value[ENV_VALUE_MAX + 1];
  for (DWORD i = 0;; ++i) {
    int length = ParseEnvEntry(position, EnvBlockEnd(), name, value);
    if (length <= 0) return false;
    if (i == index) {
      const DWORD valueLength = static_cast<DWORD>(strlen(value));
      const DWORD nameLength = static_cast<DWORD>(length) - valueLength - 2;
      entry->type = QLN_VARIABLE_TEXT;
      StoreEntryText(name, nameLength, entry->name, QLN_VARIABLE_NAME_UNITS, &entry->flags);
      DWORD units = StoreEntryText(value, valueLength, reinterpret_cast<WCHAR*>(entry->value),
                                   QLN_VARIABLE_VALUE_BYTES / sizeof(WCHAR), &entry->flags);
      entry->valueBytes = units * sizeof(WCHAR);
      return true;
    }
    position += length;
  }
}

}  // namespace

bool GetBootVariableEntry(DeviceContext* device, DWORD index, VariableEntry* entry) {
  memset(entry, 0, sizeof(*entry));
  entry->index = index;
  bool found = false;
  if (g_bootLoaderKind == BOOT_LOADER_REDBOOT) {
    BYTE* area = RedBootConfigArea(device);
    found = area != NULL && GetConfigEntry(area, index, entry);
  } else if (g_bootLoaderKind == BOOT_LOADER_UBOOT) {
    found = GetUBootEntry(index, entry);
  }
  if (!found) {
    memset(entry, 0, sizeof(*entry));
    return FailWith(QLN_ERR_NO_VARIABLE);
  }
  entry->index = index;
  return true;
}

bool CreateBootVariable(DeviceContext* device, LPCWSTR name, LPCWSTR value) {
  UNREFERENCED_PARAMETER(device);
  if (g_bootLoaderKind != BOOT_LOADER_UBOOT) return FailWith(QLN_ERR_NOT_SUPPORTED);
  char utf8Name[ENV_UTF8_NAME_BYTES];
  if (!CheckNewName(name, utf8Name)) return FailWith(QLN_ERR_VARIABLE);
  char utf8Value[ENV_UTF8_VALUE_BYTES];
  if (value == NULL ||
      WideCharToMultiByte(CP_UTF8, 0, value, -1, utf8Value, sizeof(utf8Value), NULL, NULL) <= 0)
    return FailWith(QLN_ERR_VARIABLE);
  if (g_envBlock == NULL || !g_envPartitionFound || g_envEnd == NULL || g_envEnd < EnvDataStart() ||
      g_envEnd >= EnvBlockEnd())
    return FailWith(QLN_ERR_VARIABLE);
  EnvVariable existing;
  if (FindEnvVariable(utf8Name, &existing)) return FailWith(QLN_ERR_EXISTS);
  BYTE* listEnd = FindListEnd();
  if (listEnd == NULL) {
    NKDbgPrintfW(TEXT("[%hs]: environment list has no end mark, %hs not created\r\n"), "CreateBootVariable",
                 utf8Name);
    return FailWith(QLN_ERR_VARIABLE);
  }

  const DWORD nameLength = static_cast<DWORD>(strlen(utf8Name));
  const DWORD valueLength = static_cast<DWORD>(strlen(utf8Value));
  const DWORD need = nameLength + 1 + valueLength + 1;
  // The end mark must stay inside the data: after the move it lies at listEnd + need.
  if (static_cast<DWORD>(EnvBlockEnd() - listEnd) <= need) {
    NKDbgPrintfW(TEXT("[%hs]: environment full, %hs not created\r\n"), "CreateBootVariable", utf8Name);
    return FailWith(QLN_ERR_NO_ROOM);
  }
  // The new entry goes where the driver's list ends (g_envEnd), so that it is
  // found; whatever lies between there and the real end mark moves up with it.
  memmove(g_envEnd + need, g_envEnd, static_cast<size_t>(listEnd - g_envEnd) + 1);
  memcpy(g_envEnd, utf8Name, nameLength);
  g_envEnd[nameLength] = '=';
  memcpy(g_envEnd + nameLength + 1, utf8Value, valueLength);
  g_envEnd[need - 1] = '\0';
  g_envEnd += need;
  g_envVariableCount += 1;
  RenewEnvCrc();
  return true;
}

bool DeleteBootVariable(DeviceContext* device, LPCWSTR name) {
  UNREFERENCED_PARAMETER(device);
  if (g_bootLoaderKind != BOOT_LOADER_UBOOT) return FailWith(QLN_ERR_NOT_SUPPORTED);
  char utf8Name[ENV_UTF8_NAME_BYTES];
  EnvVariable variable;
  if (!NameToUtf8(name, utf8Name) || !FindEnvVariable(utf8Name, &variable)) return FailWith(QLN_ERR_NO_VARIABLE);
  if (g_envEnd == NULL || g_envEnd >= EnvBlockEnd()) return FailWith(QLN_ERR_VARIABLE);
  BYTE* listEnd = FindListEnd();
  if (listEnd == NULL) return FailWith(QLN_ERR_VARIABLE);

  const DWORD length = variable.nameLength + 1 + variable.valueLength + 1;
  BYTE* after = variable.entry + length;
  memmove(variable.entry, after, static_cast<size_t>(listEnd - after) + 1);
  // The bytes the list gave up hold nothing: no stale copy of an entry stays behind the end mark.
  memset(listEnd - length + 1, 0, length);
  g_envEnd -= length;
  g_envVariableCount -= 1;
  RenewEnvCrc();
  return true;
}

bool ReplaceEnvironment(DeviceContext* device, const BYTE* block) {
  if (g_bootLoaderKind != BOOT_LOADER_UBOOT) return FailWith(QLN_ERR_NOT_SUPPORTED);
  if (g_envBlock == NULL || !g_envPartitionFound) return FailWith(QLN_ERR_VARIABLE);
  const DWORD crc = LoadLe32(block);
  if (crc != Crc32(0, block + EnvDataOffset(), EnvDataBytes())) return FailWith(QLN_ERR_VARIABLE);
  // The flags byte of a redundant copy is the loaded copy's: the write-back
  // gives the copy it writes the next value and puts this one back on failure.
  const BYTE flags = g_envBlock[ENV_REDUNDANT_FLAGS];
  memcpy(g_envBlock, block, ENV_BLOCK_BYTES);
  if (g_envRedundant.enabled) g_envBlock[ENV_REDUNDANT_FLAGS] = flags;
  g_envStoredCrc = crc;
  CountEnvironmentEntries();
  device->envDirty = TRUE;
  return true;
}

void GetBootConfigurationStatus(const DeviceContext* device, ConfigurationStatus* status) {
  memset(status, 0, sizeof(*status));
  status->bootLoaderKind = g_bootLoaderKind;
  ConfigurationCopy& copy = status->copy[0];
  const NandParameters& params = NandController.params;
  const BYTE* data = NULL;
  if (g_bootLoaderKind == BOOT_LOADER_UBOOT) {
    status->copyCount = 1;
    status->dirty = device->envDirty ? 1 : 0;
    copy.present = 1;
    copy.block = g_envBlockNumber;
    copy.bytes = ENV_BLOCK_BYTES;
    if (g_envBlock != NULL) {
      data = g_envBlock;
      status->loaded = 1;
      status->variableCount = g_envVariableCount;
      copy.storedChecksum = LoadLe32(data);
      copy.computedChecksum = Crc32(0, data + EnvDataOffset(), EnvDataBytes());
    }
  } else if (g_bootLoaderKind == BOOT_LOADER_REDBOOT) {
    status->copyCount = 1;
    status->dirty = device->fisDirty ? 1 : 0;
    copy.present = 1;
    copy.block = params.blockBytes ? device->fisDirectory / params.blockBytes : 0;
    copy.bytes = REDBOOT_CONFIG_BYTES;
    BYTE* area = RedBootConfigArea(device);
    if (area != NULL) {
      data = area;
      status->loaded = 1;
      status->variableCount = CountConfigItems(area);
      copy.offset = static_cast<DWORD>(area - g_fisBlock);
      const BYTE* word = area + REDBOOT_CONFIG_CHECKSUM;
      copy.storedChecksum = LoadLe32(word);
      copy.computedChecksum = Crc32Plain(area, REDBOOT_CONFIG_CHECKSUM);
    }
  }
  if (copy.present) {
    copy.unreadable = data == NULL && (g_bootLoaderKind == BOOT_LOADER_UBOOT || g_fisBlock == NULL) ? 1 : 0;
    if (data != NULL) {
      copy.checksumMatches = copy.storedChecksum == copy.computedChecksum ? 1 : 0;
      DWORD i = 0;
      while (i < copy.bytes && data[i] == 0xFF) ++i;
      copy.erased = i == copy.bytes ? 1 : 0;
    }
  }
  if (g_bootLoaderKind == BOOT_LOADER_UBOOT && g_envRedundant.enabled) GetRedundantEnvStatus(status);
}
