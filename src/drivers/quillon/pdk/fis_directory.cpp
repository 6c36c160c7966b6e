// Image descriptors: RedBoot's FIS directory block (loaded into g_fisBlock while
// a handle is open, written back in place) and, on a U-Boot board, descriptors
// made up from the partition list.
#include <string.h>

#include <dbgapi.h>

#include "quillon_internal.h"

namespace {

// Offsets of the descriptor fields, for destinations of any alignment.
const DWORD kFlashBaseOffset = 0x10;
const DWORD kMemoryBaseOffset = 0x14;
const DWORD kFlashSizeOffset = 0x18;
const DWORD kEntryPointOffset = 0x1C;
const DWORD kDataLengthOffset = 0x20;
const DWORD kDescriptorChecksumOffset = 0xF8;
const DWORD kFileChecksumOffset = 0xFC;

void StoreWord(BYTE* destination, DWORD offset, DWORD value) { StoreLe32(destination + offset, value); }

// The directory block must begin at a block boundary: the write-back erases the
// block that holds the address and then programs a block's worth of pages from
// the address on, which would reach into the next block, never erased.
bool FisDirectoryIsBlockStart(const DeviceContext* device, const char* caller) {
  const NandParameters& params = NandController.params;
  if (params.blockBytes != 0 && device->fisDirectory % params.blockBytes == 0) return true;
  NKDbgPrintfW(TEXT("[%hs]: FIS directory address 0x%08x is not the start of a flash block, refused\r\n"), caller,
               device->fisDirectory);
  return false;
}

}  // namespace

bool LoadFisBlock(DeviceContext* device, BYTE* buffer) {
  if (buffer == NULL) {
    SetLastError(static_cast<DWORD>(QLN_ERR_NO_OUTBUF));
    return false;
  }
  if (device == NULL || !FisDirectoryIsBlockStart(device, "LoadFisBlock")) return false;

  const NandParameters& params = NandController.params;
  const DWORD firstPage = device->fisDirectory / params.pageBytes;
  bool result = true;

  NandLockController();
  NandSetClock(true);
  for (DWORD k = 0; k < params.pagesPerBlock; ++k) {
    if (!NandReadPage(firstPage + k, buffer + k * params.pageBytes, reinterpret_cast<BYTE*>(g_spareScratch))) {
      result = false;
      break;
    }
  }
  if (result) device->fisDirty = FALSE;
  NandSetClock(false);
  NandUnlockController();
  return result;
}

bool WriteFisBlock(DeviceContext* device, BYTE* buffer) {
  if (buffer == NULL) {
    SetLastError(static_cast<DWORD>(QLN_ERR_NO_OUTBUF));
    return false;
  }
  if (device == NULL || !FisDirectoryIsBlockStart(device, "WriteFisBlock")) return false;

  const NandParameters& params = NandController.params;
  const DWORD firstPage = device->fisDirectory / params.pageBytes;
  const DWORD block = firstPage / params.pagesPerBlock;

  NandLockController();
  NandSetClock(true);
  const bool result = NandRewriteBlock(block, buffer);
  if (result) device->fisDirty = FALSE;
  NandSetClock(false);
  NandUnlockController();
  return result;
}

bool GetImageDescriptor(DeviceContext* device, DWORD index, void* destination) {
  if (destination == NULL) return false;
  BYTE* out = static_cast<BYTE*>(destination);
  const DWORD blockBytes = NandController.params.blockBytes;

  if (g_bootLoaderKind == BOOT_LOADER_REDBOOT) {
    if (g_fisBlock == NULL || index >= blockBytes / FIS_ENTRY_BYTES) return false;
    const BYTE* entry = g_fisBlock + index * FIS_ENTRY_BYTES;
    if (entry[0] == 0xFF) return false;  // erased: an empty entry
    memcpy(out, entry, FIS_ENTRY_BYTES);
    return true;
  }

  if (g_bootLoaderKind == BOOT_LOADER_UBOOT) {
    if (index >= g_partitionCount || index >= MAX_PARTITIONS) return false;
    const PartitionRecord& record = g_partitions[index];
    memcpy(out, record.name, 16);
    StoreWord(out, kFlashBaseOffset, record.firstBlock * blockBytes);
    StoreWord(out, kMemoryBaseOffset, 0);
    StoreWord(out, kFlashSizeOffset, record.blockCount * blockBytes);
    StoreWord(out, kEntryPointOffset, 0);
    StoreWord(out, kDataLengthOffset, 0);
    // Bytes 0x24-0xF7 are the destination's own.
    StoreWord(out, kDescriptorChecksumOffset, 0);
    StoreWord(out, kFileChecksumOffset, 0);
    return true;
  }

  return false;
}

bool SetImageDescriptor(DeviceContext* device, DWORD index, const void* source) {
  if (g_bootLoaderKind == BOOT_LOADER_REDBOOT) {
    const DWORD blockBytes = NandController.params.blockBytes;
    if (source == NULL || g_fisBlock == NULL || index >= blockBytes / FIS_ENTRY_BYTES) return false;
    // The configuration area shares the block: an entry whose 256 bytes reach
    // into it would overwrite its items and break its checksum. Reading those
    // entries stays possible; storing one is refused.
    const BYTE* area = RedBootConfigArea(device);
    if (area != NULL) {
      const DWORD areaStart = static_cast<DWORD>(area - g_fisBlock);
      const DWORD entryStart = index * FIS_ENTRY_BYTES;
      if (entryStart < areaStart + REDBOOT_CONFIG_BYTES && areaStart < entryStart + FIS_ENTRY_BYTES) {
        NKDbgPrintfW(TEXT("[%hs]: entry %u lies over the configuration area at 0x%05x of the FIS block, refused\r\n"),
                     "SetImageDescriptor", index, areaStart);
        return false;
      }
    }
    memcpy(g_fisBlock + index * FIS_ENTRY_BYTES, source, FIS_ENTRY_BYTES);
    return true;
  }
  // The U-Boot partition list comes from the kernel and is not changed here.
  return true;
}
