// Quillon's records, module-wide state and internal operations, shared by the
// driver's source files. Each section names the file that defines it.
#pragma once

#include <windows.h>

#include "qln_ioctl.h"

// =====================================================================================
// Frame (quillon.cpp)
// =====================================================================================

// One per driver instance, from QLN_Init to QLN_Deinit.
typedef struct DeviceContext {
  DWORD size;           // 0x18 while the context is valid
  LONG openCount;       // open handles, 0 or 1 (raised by an atomic compare-and-set)
  DWORD fisDirectory;   // "FISDirectory": flash address of the FIS directory's block
  DWORD redBootConfig;  // "RedBootConfig": flash address of RedBoot's configuration area
  DWORD fisDirty;       // g_fisBlock holds changes not yet on flash
  DWORD envDirty;       // g_envBlock holds changes not yet on flash
} DeviceContext;

// One per open handle, from QLN_Open to QLN_Close.
typedef struct OpenContext {
  DeviceContext* device;   // the instance the handle belongs to
  LONG lastError;          // driver code of the latest control call or write; 0 success
  DWORD position;          // flash byte address of the next write
  DWORD lastPage;          // last page writes through this handle may program
  DWORD partitionSelected; // a partition was selected through this handle
} OpenContext;

static_assert(sizeof(DeviceContext) == 24, "DeviceContext keeps the board's layout");
static_assert(sizeof(OpenContext) == 20, "OpenContext keeps the board's layout");

#define DEVICE_CONTEXT_SIZE 0x18u

// The kernel's answer to IOCTL_HAL_QUERY_BOOT_LOADER.
typedef DWORD BootLoaderKind;
#define BOOT_LOADER_REDBOOT 1u
#define BOOT_LOADER_UBOOT 2u

extern HANDLE g_controllerLock;            // "NAND_Flash_Controller_Lock"
extern volatile BYTE* g_bootArgs;          // 0x24C-byte boot-argument window, or NULL
extern BootLoaderKind g_bootLoaderKind;
extern LONG g_selectedIndex;               // -1: none
extern ImageDescriptor g_selectedDescriptor;
extern BYTE* g_fisBlock;                   // RedBoot: copy of the FIS directory's block
extern BYTE* g_envBlock;                   // U-Boot: copy of the environment block
extern DWORD g_envStoredCrc;               // CRC word of the environment block
extern BYTE* g_envEnd;                     // in g_envBlock: where the empty entry begins
extern DWORD g_envVariableCount;           // variables counted at open

// =====================================================================================
// NAND parameters (nand_params.cpp)
// =====================================================================================

typedef struct NandParameters {
  DWORD flashType;        // 0 = NAND
  DWORD blockCount;       // 1024
  DWORD blockBytes;       // 0x20000, stored (= pagesPerBlock x pageBytes)
  WORD pagesPerBlock;     // 64
  WORD pageBytes;         // 2048
  DWORD chipId;           // 0xF1EC, compared with nothing
  BYTE rowAddressCycles;  // 3
  BYTE addressCycles;     // 5
  BYTE busWidth;          // 8
  BYTE statusBusyBit;     // 6
  BYTE statusFailBit;     // 0
  WORD spareBytes;        // 64
  BYTE statusCommand;     // 0x70
  BYTE readCommand1;      // 0x00
  BYTE readCommand2;      // 0x30
  BYTE readIdCommand;     // 0x90, never sent
  BYTE resetCommand;      // 0xFF, never sent
  BYTE programCommand1;   // 0x80
  BYTE programCommand2;   // 0x10
  BYTE eraseCommand1;     // 0x60
  BYTE eraseCommand2;     // 0xD0
  BYTE chipCount;         // 1
} NandParameters;

extern NandParameters g_nandGeometry;

// Writes the built-in geometry and command set into a zeroed record.
void NandFillDefaults(NandParameters& params);

// =====================================================================================
// NAND controller access (nand_controller.cpp)
// =====================================================================================

#define NAND_WINDOW_COUNT 6

typedef struct NandControllerRecord {
  NandParameters params;                 // controller instance of the parameters
  volatile BYTE* window[NAND_WINDOW_COUNT];  // buffer window first, control window second
  DWORD lastChip;                        // chip last written into the chip-select field
} NandControllerRecord;

extern NandControllerRecord NandController;
extern DWORD g_spareScratch[16];         // 64-byte spare buffer, 4-byte aligned

bool NandMapController();
void NandLockController();
void NandUnlockController();
void NandSetClock(bool on);
bool NandReadPage(DWORD page, BYTE* main, BYTE* spare);
bool NandProgramPage(DWORD page, const BYTE* main, const BYTE* spare);
bool NandEraseBlock(DWORD block);

// =====================================================================================
// Bad-block table (bad_block_table.cpp)
// =====================================================================================

bool LoadBadBlockTable();
bool IsBlockGood(DWORD block);

// =====================================================================================
// Image write and partition erase (image_write.cpp); QLN_Write is exported
// =====================================================================================

bool EraseSelectedPartition(const ImageDescriptor& descriptor);

// =====================================================================================
// Image descriptors and FIS directory (fis_directory.cpp)
// =====================================================================================

bool LoadFisBlock(DeviceContext* device, BYTE* buffer);
bool WriteFisBlock(DeviceContext* device, BYTE* buffer);
bool GetImageDescriptor(DeviceContext* device, DWORD index, void* destination);
bool SetImageDescriptor(DeviceContext* device, DWORD index, const void* source);

// =====================================================================================
// Partition list from the kernel's partition string (partitions.cpp)
// =====================================================================================

#define MAX_PARTITIONS 16

typedef struct PartitionRecord {
  BYTE name[32];     // first 32 bytes of the name, rest zero
  DWORD firstBlock;  // first erase block
  DWORD blockCount;  // erase blocks
  DWORD access;      // 2 for a suffix beginning "ro", else 4
} PartitionRecord;

extern PartitionRecord g_partitions[MAX_PARTITIONS];
extern DWORD g_partitionCount;
extern DWORD g_envPartitionFound;
extern DWORD g_envBlockNumber;

bool FindEnvironmentPartition();

// =====================================================================================
// Boot environment block (boot_env.cpp)
// =====================================================================================

#define ENV_BLOCK_BYTES 0x20000u
#define ENV_DATA_BYTES 0x1FFFCu
#define ENV_NAME_MAX 128
#define ENV_VALUE_MAX 256

bool LoadEnvBlock(DeviceContext* device, BYTE* buffer);
bool WriteEnvBlock(DeviceContext* device, BYTE* buffer);
// One entry at position (no further than end): its length (> 0), 0 at the empty
// entry that ends the list, < 0 for a malformed entry. name >= 129, value >= 257 bytes.
int ParseEnvEntry(const BYTE* position, const BYTE* end, char* name, char* value);
bool GetBootVariable(DeviceContext* device, LPCWSTR name, void* destination, DWORD destinationSize);
bool SetBootVariable(DeviceContext* device, LPCWSTR name, const void* value, DWORD valueSize);

// =====================================================================================
// CRC-32 (crc32.cpp)
// =====================================================================================

DWORD Crc32Update(DWORD running, const BYTE* data, DWORD length);
DWORD Crc32(DWORD initial, const BYTE* data, DWORD length);
DWORD Crc32Plain(const BYTE* data, DWORD length);

// =====================================================================================
// RedBoot configuration area (redboot_config.cpp)
// =====================================================================================

BYTE* FindConfigItem(BYTE* area, const char* key);
bool GetConfigValue(BYTE* area, const char* key, void* destination, DWORD destinationSize);
bool SetConfigValue(BYTE* area, const char* key, const void* value, DWORD valueSize);
