// RedBoot's configuration area: 4096 bytes inside the FIS block holding typed
// items (type, key length, enable sense, enable-key length, key, enable key,
// value), guarded by the plain CRC word at 0xFFC.
#include <string.h>

#include <dbgapi.h>
#include <winnls.h>

#include "quillon_internal.h"

namespace {

const DWORD kItemHeaderBytes = 4;
const DWORD kStringFieldBytes = 128;
const DWORD kScriptFieldBytes = 0x800;

// Bytes of the value that follows the keys, by item type; 0 for a type RedBoot
// does not have here.
DWORD ValueSize(BYTE type) {
  switch (type) {
    case REDBOOT_TYPE_BOOL:
    case REDBOOT_TYPE_INT:
    case REDBOOT_TYPE_IP:
      return 4;
    case REDBOOT_TYPE_ESA:
      return 8;
    case REDBOOT_TYPE_STRING:
      return kStringFieldBytes;
    case REDBOOT_TYPE_SCRIPT:
      return kScriptFieldBytes;
    default:
      return 0;
  }
}

BYTE* ItemValue(BYTE* item) { return item + kItemHeaderBytes + item[1] + item[3]; }

void RenewChecksum(BYTE* area) {
  DWORD crc = Crc32Plain(area, REDBOOT_CONFIG_CHECKSUM);
  StoreLe32(area + REDBOOT_CONFIG_CHECKSUM, crc);
}

}  // namespace

BYTE* RedBootConfigArea(const DeviceContext* device) {
  if (device == NULL || g_fisBlock == NULL) return NULL;
  const NandParameters& params = NandController.params;
  const DWORD mask = params.blockCount * params.blockBytes - 1;
  const DWORD offset = (device->redBootConfig - device->fisDirectory) & mask;
  if (offset > params.blockBytes || params.blockBytes - offset < REDBOOT_CONFIG_BYTES) {
    NKDbgPrintfW(TEXT("RedBoot configuration at offset 0x%x does not lie inside the FIS block of 0x%x bytes\r\n"),
                 offset, params.blockBytes);
    return NULL;
  }
  return g_fisBlock + offset;
}

namespace {

// The item at index among the items that the walk passes (the same walk as
// FindConfigItem's), not counting the zero fill after the last item (type 0
// with an empty key). With index 0xFFFFFFFF nothing matches and *count is the
// number listed.
BYTE* ListedConfigItem(BYTE* area, DWORD index, DWORD* count) {
  DWORD listed = 0;
  DWORD offset = REDBOOT_CONFIG_ITEMS;
  BYTE* found = NULL;
  while (offset + kItemHeaderBytes <= REDBOOT_CONFIG_ITEMS_END) {
    BYTE* item = area + offset;
    const DWORD itemBytes = kItemHeaderBytes + item[1] + item[3] + ValueSize(item[0]);
    if (itemBytes > REDBOOT_CONFIG_ITEMS_END - offset) break;
    if (item[0] != 0 || item[1] != 0) {
      if (listed == index) {
        found = item;
        break;
      }
      ++listed;
    }
    offset += itemBytes;
  }
  if (count != NULL) *count = listed;
  return found;
}

// The NUL-terminated text of a key field of `bytes` bytes, at most those bytes.
DWORD FieldTextLength(const BYTE* field, DWORD bytes) {
  const BYTE* nul = static_cast<const BYTE*>(memchr(field, 0, bytes));
  return nul ? static_cast<DWORD>(nul - field) : bytes;
}

}  // namespace

DWORD CountConfigItems(BYTE* area) {
  DWORD count = 0;
  if (area != NULL) ListedConfigItem(area, 0xFFFFFFFFu, &count);
  return count;
}

bool GetConfigEntry(BYTE* area, DWORD index, VariableEntry* entry) {
  if (area == NULL || index == 0xFFFFFFFFu) return false;
  BYTE* item = ListedConfigItem(area, index, NULL);
  if (item == NULL) return false;
  const BYTE type = item[0];
  entry->type = type;
  entry->enableSense = item[2];
  const BYTE* key = item + kItemHeaderBytes;
  const BYTE* enableKey = key + item[1];
  StoreEntryText(reinterpret_cast<const char*>(key), FieldTextLength(key, item[1]), entry->name,
                 QLN_VARIABLE_NAME_UNITS, &entry->flags);
  StoreEntryText(reinterpret_cast<const char*>(enableKey), FieldTextLength(enableKey, item[3]), entry->enableKey,
                 QLN_VARIABLE_NAME_UNITS, &entry->flags);
  const BYTE* value = ItemValue(item);
  const DWORD size = ValueSize(type);
  if (type == REDBOOT_TYPE_STRING || type == REDBOOT_TYPE_SCRIPT) {
    DWORD units = StoreEntryText(reinterpret_cast<const char*>(value), FieldTextLength(value, size),
                                 reinterpret_cast<WCHAR*>(entry->value), QLN_VARIABLE_VALUE_BYTES / sizeof(WCHAR),
                                 &entry->flags);
    entry->valueBytes = units * sizeof(WCHAR);
  } else {
    memcpy(entry->value, value, size);
    entry->valueBytes = size;
  }
  return true;
}

BYTE* FindConfigItem(BYTE* area, const char* key) {
  if (area == NULL || key == NULL) return NULL;
  const DWORD keyLength = static_cast<DWORD>(strlen(key));
  DWORD offset = REDBOOT_CONFIG_ITEMS;
  while (offset + kItemHeaderBytes <= REDBOOT_CONFIG_ITEMS_END) {
    BYTE* item = area + offset;
    const DWORD itemBytes = kItemHeaderBytes + item[1] + item[3] + ValueSize(item[0]);
    // An item that runs past the item space is not one: the walk ends here.
    if (itemBytes > REDBOOT_CONFIG_ITEMS_END - offset) return NULL;
    const BYTE* itemKey = item + kItemHeaderBytes;
    if (keyLength < item[1] && memcmp(itemKey, key, keyLength) == 0 && itemKey[keyLength] == 0) return item;
    offset += itemBytes;
  }
  return NULL;
}

bool GetConfigValue(BYTE* area, const char* key, void* destination, DWORD destinationSize) {
  BYTE* item = FindConfigItem(area, key);
  if (item == NULL) {
    SetLastError(static_cast<DWORD>(QLN_ERR_NO_VARIABLE));
    return false;
  }
  const BYTE* value = ItemValue(item);
  const BYTE type = item[0];
  switch (type) {
    case REDBOOT_TYPE_BOOL:
    case REDBOOT_TYPE_INT:
    case REDBOOT_TYPE_IP:
    case REDBOOT_TYPE_ESA: {
      const DWORD bytes = ValueSize(type);
      if (destination == NULL || destinationSize < bytes) {
        SetLastError(static_cast<DWORD>(QLN_ERR_OUTBUF_SIZE));
        return false;
      }
      memcpy(destination, value, bytes);
      return true;
    }
    case REDBOOT_TYPE_STRING:
    case REDBOOT_TYPE_SCRIPT: {
      // The text ends at its NUL, and at the end of its field at the latest.
      const DWORD field = ValueSize(type);
      const BYTE* nul = static_cast<const BYTE*>(memchr(value, 0, field));
      const DWORD length = nul ? static_cast<DWORD>(nul - value) : field;
      const DWORD units = destinationSize / 2;
      // Room for the text and its NUL; a capacity of 0 would only measure.
      if (destination == NULL || units == 0 || (length > 0 && units < 2)) {
        SetLastError(static_cast<DWORD>(QLN_ERR_CONVERT));
        return false;
      }
      int converted = 0;
      if (length > 0) {
        converted = MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<LPCSTR>(value), static_cast<int>(length),
                                        static_cast<LPWSTR>(destination), static_cast<int>(units - 1));
        if (converted <= 0) {
          SetLastError(static_cast<DWORD>(QLN_ERR_CONVERT));
          return false;
        }
      }
      const WCHAR terminator = 0;
      memcpy(static_cast<BYTE*>(destination) + converted * sizeof(WCHAR), &terminator, sizeof(terminator));
      return true;
    }
    default:
      return true;  // a type without a value: nothing to copy
  }
}

bool SetConfigValue(BYTE* area, const char* key, const void* value, DWORD valueSize) {
  BYTE* item = FindConfigItem(area, key);
  if (item == NULL) {
    SetLastError(static_cast<DWORD>(QLN_ERR_NO_VARIABLE));
    return false;
  }
  BYTE* field = ItemValue(item);
  const BYTE type = item[0];
  switch (type) {
    case REDBOOT_TYPE_BOOL:
    case REDBOOT_TYPE_INT:
    case REDBOOT_TYPE_IP:
    case REDBOOT_TYPE_ESA: {
      const DWORD bytes = ValueSize(type);
      if (value == NULL || valueSize < bytes) {
        SetLastError(static_cast<DWORD>(QLN_ERR_INBUF_SIZE));
        return false;
      }
      memcpy(field, value, bytes);
      break;
    }
    case REDBOOT_TYPE_STRING:
    case REDBOOT_TYPE_SCRIPT: {
      // Converted aside first, so that a text that does not fit leaves the field
      // (and so the unrenewed checksum) exactly as it was.
      char text[kScriptFieldBytes];
      const DWORD room = ValueSize(type);
      int converted = 0;
      if (value != NULL)
        converted = WideCharToMultiByte(CP_UTF8, 0, static_cast<LPCWSTR>(value), -1, text, static_cast<int>(room),
                                        NULL, NULL);
      if (converted <= 0) {
        SetLastError(static_cast<DWORD>(QLN_ERR_CONVERT));
        return false;
      }
      memcpy(field, text, static_cast<size_t>(converted));
      break;
    }
    default:
      break;  // nothing stored; the checksum is still renewed
  }
  RenewChecksum(area);
  return true;
}
