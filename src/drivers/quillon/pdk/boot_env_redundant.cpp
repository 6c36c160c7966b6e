// U-Boot's redundant environment: two copies of the environment block, each
// with a CRC word and a flags byte, one in each half of the "env" partition.
// The open takes the copy U-Boot takes; the write-back always goes into the
// other one, so a power cut or a failing block during it leaves the copy that
// was loaded as the newest valid environment on flash.
#include <string.h>

#include <dbgapi.h>

#include "quillon_internal.h"

RedundantEnvRecord g_envRedundant;

namespace {

const WCHAR kLoadName[] = TEXT("LoadRedundantEnv");
const WCHAR kWriteName[] = TEXT("WriteRedundantEnv");

DWORD RedundantDataCrc(const BYTE* copy) {
  return Crc32(0, copy + ENV_REDUNDANT_HEADER_BYTES, ENV_BLOCK_BYTES - ENV_REDUNDANT_HEADER_BYTES);
}

// The ranges of the two copies from the last partition record named "env" (the
// one the partition search settled on), and each copy's first good block.
// False when the partition has fewer than 2 blocks.
bool LocateCopies() {
  const PartitionRecord* env = NULL;
  for (DWORD i = 0; i < g_partitionCount && i < MAX_PARTITIONS; ++i)
    if (memcmp(g_partitions[i].name, "env", 4) == 0) env = &g_partitions[i];
  if (env == NULL || env->blockCount < 2) {
    NKDbgPrintfW(TEXT("[%s]: the environment partition holds %d blocks, the redundant environment needs 2\r\n"),
                 kLoadName, env == NULL ? 0 : env->blockCount);
    return false;
  }
  g_envRedundant.rangeBlocks = env->blockCount / 2;
  for (DWORD c = 0; c < 2; ++c) {
    RedundantEnvCopy& copy = g_envRedundant.copy[c];
    memset(&copy, 0, sizeof(copy));
    g_envRedundant.rangeFirst[c] = env->firstBlock + c * g_envRedundant.rangeBlocks;
    for (DWORD t = 0; t < g_envRedundant.rangeBlocks; ++t) {
      const DWORD block = g_envRedundant.rangeFirst[c] + t;
      if (block != 0 && block < NandController.params.blockCount && IsBlockGood(block)) {
        copy.block = block;
        break;
      }
    }
  }
  return true;
}

// Reads one copy's block into buffer and checks its CRC. Runs inside the
// caller's lock and clock bracket.
void ReadCopy(DWORD index, BYTE* buffer) {
  RedundantEnvCopy& copy = g_envRedundant.copy[index];
  const NandParameters& params = NandController.params;
  if (copy.block == 0) {
    NKDbgPrintfW(TEXT("[%s]: copy %d: no good block among blocks %d to %d\r\n"), kLoadName, index,
                 g_envRedundant.rangeFirst[index], g_envRedundant.rangeFirst[index] + g_envRedundant.rangeBlocks - 1);
    return;
  }
  for (DWORD k = 0; k < params.pagesPerBlock; ++k) {
    const DWORD page = copy.block * params.pagesPerBlock + k;
    if (!NandReadPage(page, buffer + k * params.pageBytes, reinterpret_cast<BYTE*>(g_spareScratch))) {
      NKDbgPrintfW(TEXT("[%s]: failed to read NAND flash sector at sectoraddress 0x%08x !\r\n"), kLoadName, page);
      g_envUnreadablePage = page;
      return;
    }
  }
  copy.readable = TRUE;
  copy.flags = buffer[ENV_REDUNDANT_FLAGS];
  copy.storedCrc = LoadLe32(buffer);
  copy.computedCrc = RedundantDataCrc(buffer);
  copy.valid = copy.storedCrc == copy.computedCrc;
  DWORD i = 0;
  while (i < ENV_BLOCK_BYTES && buffer[i] == 0xFF) ++i;
  copy.erased = i == ENV_BLOCK_BYTES;
  NKDbgPrintfW(TEXT("[%s]: copy %d in block %d: flags %d, checksum 0x%08x, calculated 0x%08x%s\r\n"), kLoadName, index,
               copy.block, copy.flags, copy.storedCrc, copy.computedCrc, copy.valid ? TEXT("") : TEXT(" (not valid)"));
}

// The copy U-Boot takes: the only valid one, or of two valid ones the newer by
// the flags (higher, 0 after 255; copy 0 on equal flags). Neither valid: the
// first readable one. -1 when neither could be read.
int ChooseCopy() {
  const RedundantEnvCopy* c = g_envRedundant.copy;
  if (c[0].valid && c[1].valid) {
    if (c[0].flags == 255 && c[1].flags == 0) return 1;
    if (c[1].flags == 255 && c[0].flags == 0) return 0;
    return c[1].flags > c[0].flags ? 1 : 0;
  }
  if (c[0].valid) return 0;
  if (c[1].valid) return 1;
  if (c[0].readable) return 0;
  if (c[1].readable) return 1;
  return -1;
}

}  // namespace

DWORD EnvDataOffset() { return g_envRedundant.enabled ? ENV_REDUNDANT_HEADER_BYTES : 4u; }

DWORD EnvDataBytes() { return ENV_BLOCK_BYTES - EnvDataOffset(); }

bool LoadRedundantEnv(DeviceContext* device, BYTE* buffer) {
  if (buffer == NULL || !g_envPartitionFound) {
    SetLastError(static_cast<DWORD>(QLN_ERR_NO_OUTBUF));
    return false;
  }
  if (!LocateCopies()) return false;
  // Copy 1 goes into a buffer of its own, so that both can be judged before one is kept.
  BYTE* second = static_cast<BYTE*>(LocalAlloc(LPTR, ENV_BLOCK_BYTES));
  if (second == NULL) {
    SetLastError(static_cast<DWORD>(QLN_ERR_NO_MEMORY));
    return false;
  }

  NandLockController();
  NandSetClock(true);
  ReadCopy(0, buffer);
  ReadCopy(1, second);
  NandSetClock(false);
  NandUnlockController();

  const int chosen = ChooseCopy();
  if (chosen == 1) memcpy(buffer, second, ENV_BLOCK_BYTES);
  LocalFree(second);
  if (chosen < 0) return false;

  g_envRedundant.loaded = static_cast<DWORD>(chosen);
  g_envBlockNumber = g_envRedundant.copy[chosen].block;
  NKDbgPrintfW(TEXT("[%s]: using copy %d (block %d, flags %d)\r\n"), kLoadName, chosen, g_envBlockNumber,
               g_envRedundant.copy[chosen].flags);
  if (device != NULL) device->envDirty = FALSE;
  return true;
}

bool WriteRedundantEnv(DeviceContext* device, BYTE* buffer) {
  if (buffer == NULL || !g_envPartitionFound) {
    SetLastError(static_cast<DWORD>(QLN_ERR_NO_OUTBUF));
    return false;
  }
  const DWORD loaded = g_envRedundant.loaded;
  const DWORD target = 1 - loaded;
  RedundantEnvCopy& copy = g_envRedundant.copy[target];
  if (copy.block == 0) {
    // Writing over the loaded copy would risk the only environment there is.
    NKDbgPrintfW(TEXT("[%s]: copy %d has no good block to be written into; the environment stays as it was\r\n"),
                 kWriteName, target);
    SetLastError(static_cast<DWORD>(QLN_ERR_NO_OUTBUF));
    return false;
  }

  const BYTE loadedFlags = buffer[ENV_REDUNDANT_FLAGS];
  const BYTE flags = static_cast<BYTE>(g_envRedundant.copy[loaded].flags + 1);  // 255 is followed by 0
  buffer[ENV_REDUNDANT_FLAGS] = flags;
  const DWORD crc = RedundantDataCrc(buffer);
  StoreLe32(buffer, crc);
  g_envStoredCrc = crc;

  NandLockController();
  NandSetClock(true);
  const bool result = NandRewriteBlock(copy.block, buffer);
  NandSetClock(false);
  NandUnlockController();

  if (!result) {
    // The other copy's block is now incomplete; the loaded copy is untouched.
    copy.readable = FALSE;
    copy.valid = FALSE;
    copy.erased = FALSE;
    buffer[ENV_REDUNDANT_FLAGS] = loadedFlags;
    NKDbgPrintfW(TEXT("[%s]: writing copy %d into block %d failed; copy %d in block %d is kept\r\n"), kWriteName,
                 target, copy.block, loaded, g_envRedundant.copy[loaded].block);
    return false;
  }
  copy.readable = TRUE;
  copy.valid = TRUE;
  copy.erased = FALSE;
  copy.flags = flags;
  copy.storedCrc = crc;
  copy.computedCrc = crc;
  g_envRedundant.loaded = target;
  g_envBlockNumber = copy.block;
  NKDbgPrintfW(TEXT("[%s]: wrote copy %d into block %d with flags %d\r\n"), kWriteName, target, copy.block, flags);
  if (device != NULL) device->envDirty = FALSE;
  return true;
}

void GetRedundantEnvStatus(ConfigurationStatus* status) {
  const ConfigurationCopy memory = status->copy[0];  // made from the memory copy
  status->copyCount = 0;
  status->redundant = 1;
  for (DWORD c = 0; c < 2; ++c) {
    const RedundantEnvCopy& copy = g_envRedundant.copy[c];
    ConfigurationCopy& out = status->copy[c];
    memset(&out, 0, sizeof(out));
    if (copy.block == 0) continue;
    status->copyCount += 1;
    out.present = 1;
    out.block = copy.block;
    out.bytes = ENV_BLOCK_BYTES;
    out.unreadable = copy.readable ? 0 : 1;
    if (!copy.readable) continue;
    out.storedChecksum = copy.storedCrc;
    out.computedChecksum = copy.computedCrc;
    out.checksumMatches = copy.valid ? 1 : 0;
    out.erased = copy.erased ? 1 : 0;
    out.flag = copy.flags;
  }
  if (!status->loaded || g_envBlock == NULL) return;
  const DWORD loaded = g_envRedundant.loaded;
  status->activeCopy = loaded;
  ConfigurationCopy& active = status->copy[loaded];
  active.storedChecksum = memory.storedChecksum;
  active.computedChecksum = memory.computedChecksum;
  active.checksumMatches = memory.checksumMatches;
  active.erased = memory.erased;
  active.flag = g_envBlock[ENV_REDUNDANT_FLAGS];
}
