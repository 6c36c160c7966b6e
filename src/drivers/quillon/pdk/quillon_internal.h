// Quillon's records, module-wide state and internal operations, shared by the
// driver's source files. Each section names the file that defines it.
#pragma once

#include <windows.h>

#include "qln_ioctl.h"

// A 32-bit little-endian word in a byte buffer (the flash formats' and the
// control codes' byte order), at any alignment.
inline DWORD LoadLe32(const BYTE* bytes) {
  return DWORD(bytes[0]) | DWORD(bytes[1]) << 8 | DWORD(bytes[2]) << 16 | DWORD(bytes[3]) << 24;
}
inline void StoreLe32(BYTE* destination, DWORD value) {
  destination[0] = static_cast<BYTE>(value);
  destination[1] = static_cast<BYTE>(value >> 8);
  destination[2] = static_cast<BYTE>(value >> 16);
  destination[3] = static_cast<BYTE>(value >> 24);
}

// The caller's memory (control.cpp): length of the readable prefix at `source`,
// at most `limit` bytes, found through CeOpenCallerBuffer, which never faults.
// The one probe of memory a caller hands over by address: the variable names
// and values of the control codes, and the active key path QLN_Init is given.
DWORD ReadableCallerBytes(PVOID source, DWORD limit);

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
extern HINSTANCE g_dllInstance;            // the instance handle the DLL entry was given

// Fills fisDirectory and redBootConfig from the device key that the active key's
// "Key" value names; a value that cannot be read as 4 bytes stays 0.
void ReadDeviceSettings(LPCWSTR activeKeyPath, DeviceContext* device);

// Stream entry points, exported by name for the device manager. Contexts travel
// as 32-bit values (the board's data model).
extern "C" {
BOOL WINAPI DllMain(HANDLE instance, DWORD reason, LPVOID reserved);
DWORD QLN_Init(LPCWSTR activeKeyPath, LPCVOID busContext);
BOOL QLN_PreDeinit(DWORD deviceContext);
BOOL QLN_Deinit(DWORD deviceContext);
DWORD QLN_Open(DWORD deviceContext, DWORD accessCode, DWORD shareMode);
BOOL QLN_PreClose(DWORD openContext);
BOOL QLN_Close(DWORD openContext);
DWORD QLN_Read(DWORD openContext, LPVOID buffer, DWORD count);
DWORD QLN_Write(DWORD openContext, LPCVOID source, DWORD count);
DWORD QLN_Seek(DWORD openContext, LONG distance, DWORD method);
BOOL QLN_IOControl(DWORD openContext, DWORD code, PBYTE input, DWORD inputSize, PBYTE output, DWORD outputSize,
                   PDWORD bytesReturned);
void QLN_PowerDown(DWORD deviceContext);
void QLN_PowerUp(DWORD deviceContext);
}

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

// Reads of one handshake bit (done, acknowledge, program complete) before the
// driver stops waiting for the controller. A variable only so that tests of a
// hung controller need not spend 16 million reads per wait.
#define NAND_POLL_LIMIT 0xFFFFFFu
extern DWORD g_nandPollLimit;
// Set by a wait whose acknowledge did not come within the bound: the controller
// is hung, and every operation after it would wait out its own bound as well.
// Cleared by the user that acts on it (the bad-block scan).
extern bool g_nandUnanswered;
// Counts the page programs and block erases this driver has launched (whatever
// their outcome): a record of what the flash held stays true only while the
// count it was made at is still the count.
extern DWORD g_nandFlashChanges;

// Maps each of the six windows that is not mapped yet; false at the first that
// cannot be (the ones mapped before stay mapped).
bool NandMapController();
// Unmaps every mapped window; run when the last driver instance gives them back.
void NandUnmapController();
void NandLockController();
void NandUnlockController();
void NandSetClock(bool on);
bool NandReadPage(DWORD page, BYTE* main, BYTE* spare);
bool NandProgramPage(DWORD page, const BYTE* main, const BYTE* spare);
bool NandEraseBlock(DWORD block);
// Rewrites one whole block in place from a block-sized buffer: erases it, then
// programs every page with all-0xFF spare bytes. Runs inside the caller's lock and
// clock bracket. On failure sets QLN_ERR_ERASE or QLN_ERR_PROGRAM as the last
// error and returns false; pages after a failed program stay erased.
bool NandRewriteBlock(DWORD block, const BYTE* buffer);
// Inner steps of the operations above, used only by them (and the unit tests).
void NandSelectChip(DWORD chip);       // writes the chip-select field only on change, chip < 8
bool NandWaitDone();                   // false when the controller never acknowledged
bool NandCheckStatus();                // true when chip 0 reports no failure
void ReadControllerBuffer(BYTE* destination, DWORD length);   // length: multiple of 32
void WriteControllerBuffer(const BYTE* source, DWORD length); // length: multiple of 32

// =====================================================================================
// Bad-block table (bad_block_table.cpp)
// =====================================================================================

#define BBT_COPY_BYTES 2048

typedef struct BadBlockTableRecord {
  DWORD kind;            // answering copy: 0 none loaded, 1 main, 2 mirror
  DWORD mainBlock;       // block of the "Bbt0" table; 0 not found
  BYTE mainVersion;
  DWORD mirrorBlock;     // block of the "1tbB" table; 0 not found
  BYTE mirrorVersion;
  BYTE* mainCopy;        // two bits per block, 3 = good; past the table: 0 (bad)
  BYTE* mirrorCopy;
} BadBlockTableRecord;

extern BadBlockTableRecord BadBlockTable;

// Scans the first pages of the last 8 blocks for the two tables. Caller holds the
// controller lock with the clock on. True when at least one table was found.
bool LoadBadBlockTable();
// True when the block may be written; every block counts as good before a table is loaded.
bool IsBlockGood(DWORD block);

// =====================================================================================
// Image write and partition erase (image_write.cpp); QLN_Write is exported
// =====================================================================================

extern BYTE g_pageScratch[2048];  // page assembly of QLN_Write, only under the lock

// The page that a write left partly filled, kept with its handle until it is
// complete (one handle is open at a time, so one such page exists at most).
typedef struct PendingPage {
  OpenContext* owner;  // the handle whose write filled it; NULL: none kept
  DWORD page;          // flash page number
  DWORD filled;        // bytes from the page's start that the stream has laid
  BYTE data[2048];     // the page image to program: laid bytes, then erased (or
                       // the flash's own bytes, for a page begun mid-page)
} PendingPage;
extern PendingPage g_pendingPage;

// Programs the handle's kept page, if any, under the controller lock, and lets
// it go. True when there was none or it was programmed; false when the program
// failed (a debug line says so; its bytes are not on flash). Called before a
// flush, a selection, an erase and the close, and by any call that reads the
// flash the handle writes.
bool ProgramPendingPage(OpenContext* open);
// Forgets a kept page without programming it (a new initialisation), and the
// pages known to be erased.
void DropPendingPage();
// Forgets which pages are known to be erased (a new handle: its client starts
// from what the flash holds).
void ForgetErasedPages();

// Erases every good block of the descriptor's partition (flash base and size, whole
// blocks); stops at the first failing erase. True when none failed.
bool EraseSelectedPartition(const ImageDescriptor& descriptor);

// =====================================================================================
// Partition information and read back (read_back.cpp)
// =====================================================================================

// A walk over the pages that a write lays an image into: from the descriptor's
// flash base, bad blocks stepped over whole (at the first page and whenever a
// page begins a block), up to the write window's last page and no further than
// the span [flashBase, flashBase + flashSize).
typedef struct ImageWalk {
  DWORD page;                  // the page the walk stands on
  DWORD begin;                 // first byte of the page that belongs to the image
  DWORD end;                   // byte after the last one (page bytes, or the span's end)
  DWORD lastPage;              // the write window's last page
  unsigned long long spanEnd;  // flash byte after the partition
} ImageWalk;

// False when the partition has no image byte at all (size 0, every block bad).
bool ImageWalkStart(const ImageDescriptor& descriptor, ImageWalk* walk);
// False when the walk has passed the partition's last image byte.
bool ImageWalkNext(ImageWalk* walk);
// The image bytes a write can lay into the partition (the walk's bytes).
DWORD UsableBytes(const ImageDescriptor& descriptor);
// The PartitionInfo of the partition at index; false (info untouched) when the
// index has no descriptor. Reads the bad-block table, not the flash.
bool GetPartitionInfo(DeviceContext* device, DWORD index, PartitionInfo* info);
// Copies image bytes [offset, offset + length) of the partition to destination,
// reading each page they touch once, under the controller lock with the clock
// on. The caller checks the bounds against UsableBytes. False at a page with an
// uncorrectable ECC error (a debug line names it); bytes before it are copied.
// Requests that continue where the last one stopped go on from there.
bool ReadBackImage(const ImageDescriptor& descriptor, DWORD offset, DWORD length, BYTE* destination);
// UsableBytes of the selected partition's descriptor, walked once per span.
DWORD SelectedUsableBytes(const ImageDescriptor& descriptor);
// Drops the read back's kept place and usable bytes: a new selection, the start.
void ForgetReadBackPlace();

// =====================================================================================
// Image descriptors and FIS directory (fis_directory.cpp)
// =====================================================================================

#define FIS_ENTRY_BYTES 256u

// Reads the whole block at fisDirectory into buffer (one block) and clears
// fisDirty. Refuses (false, debug line) an fisDirectory that is not the first
// byte of a block: the write-back could not erase what it would program.
bool LoadFisBlock(DeviceContext* device, BYTE* buffer);
// Erases the block at fisDirectory and programs buffer back; clears fisDirty on
// success. -4 no buffer, -8 erase failed, -12 program failed (fisDirty stays set).
bool WriteFisBlock(DeviceContext* device, BYTE* buffer);
// RedBoot: entry index of g_fisBlock (false for an index past the block or an
// entry whose first byte is 0xFF). U-Boot: made from g_partitions[index]; the
// destination's reserved bytes 0x24-0xF7 are left as they were.
bool GetImageDescriptor(DeviceContext* device, DWORD index, void* destination);
// RedBoot: the 256 bytes over entry index of g_fisBlock; false for an entry
// that overlaps the configuration area. U-Boot: true, no change.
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
extern DWORD g_partitionCount;     // valid records of the latest parse
extern DWORD g_envPartitionFound;  // the latest parse found a record named "env"
extern DWORD g_envBlockNumber;     // first block of "env"; LoadEnvBlock: the block in use

#define PARTITION_STRING_BYTES 512u  // the kernel's answer buffer
#define PARTITION_ELEMENT_MAX 63     // characters of a size, offset, name or suffix text
#define PARTITION_NO_OFFSET 0xFFFFFFFFu

// Asks the kernel for the partition string and builds the table from it; true
// when a record named "env" is among the (at most 16) records.
bool FindEnvironmentPartition();
// Builds g_partitions from the partition string text[0, length) (it ends at its
// first NUL or at length), with the block bytes of g_nandGeometry. Entries after
// the sixteenth end the list: the table holds what the driver knows, and an
// "env" beyond it does not count. True when "env" was found.
bool BuildPartitionTable(const char* text, DWORD length);
// One entry at position, read no further than end (end counts as the string's
// end). Returns the characters it takes (> 0), 0 at the end of the string, < 0
// for a malformed entry. name: at least 64 bytes, NUL-terminated on success;
// offset is PARTITION_NO_OFFSET without '@'; access 2 for a suffix "ro...", else 4.
// restOfChip (may be NULL) tells whether the size text is "-": the partition
// runs from its first block to the chip's end (size is then 0).
int ParsePartitionEntry(const char* position, const char* end, char* name, DWORD* size, DWORD* offset,
                        DWORD* access, bool* restOfChip = NULL);
// The hexadecimal digits after "0x" (any other character is a digit 0), modulo 2^32.
DWORD ParseHexNumber(const char* text);
// Leading decimal digits times the unit of the next character (k/K 1024, m/M 2^20,
// anything else 1), modulo 2^32.
DWORD ParseDecimalSize(const char* text);

// =====================================================================================
// Boot environment block (boot_env.cpp)
// =====================================================================================

#define ENV_BLOCK_BYTES 0x20000u
#define ENV_DATA_BYTES 0x1FFFCu
#define ENV_NAME_MAX 128
#define ENV_VALUE_MAX 256
#define ENV_UTF8_NAME_BYTES 64    // a variable's name in UTF-8 with its NUL
#define ENV_UTF8_VALUE_BYTES 256  // a new U-Boot value in UTF-8 with its NUL

// The last environment page whose read failed (an uncorrectable ECC error),
// set by the environment load; ENV_PAGE_NONE before. QLN_Open clears it first.
#define ENV_PAGE_NONE 0xFFFFFFFFu
extern DWORD g_envUnreadablePage;
// Set by QLN_Open on a U-Boot board whose environment could not be read: the
// handle is open without a configuration (g_envBlock NULL). Partitions are
// listed, selected, erased and written as usual, so that a good environment can
// be written back; variable calls and the flush are refused with -18, and the
// configuration status tells it. Cleared by every open.
extern DWORD g_configUnreadable;

// The U-Boot part of QLN_Open: finds the "env" partition, loads its block into a
// new g_envBlock, counts the entries and compares the stored CRC with the data's.
// An environment that cannot be read (uncorrectable ECC) opens without a
// configuration (g_configUnreadable). False, with the last error set, when the
// open must fail; g_envBlock may then hold the buffer, which the open frees.
bool OpenUBootEnvironment(DeviceContext* device);
// Counts the environment's entries in g_envBlock from its first data byte, never
// past the block's end, and leaves g_envEnd at the empty entry that ends the list
// (or at the first malformed entry). Part of the U-Boot open.
void CountEnvironmentEntries();

// Reads the first good block of the three from g_envBlockNumber on (never block
// 0) into buffer and sets g_envBlockNumber to it; clears envDirty. -4 without a
// buffer or an environment partition.
bool LoadEnvBlock(DeviceContext* device, BYTE* buffer);
// Erases block g_envBlockNumber and programs buffer back; clears envDirty on
// success. -4 no buffer or partition, -8 erase failed, -12 program failed.
bool WriteEnvBlock(DeviceContext* device, BYTE* buffer);
// One entry at position (no further than end): its length (> 0), 0 at the empty
// entry that ends the list, < 0 for a malformed entry. name >= 129, value >= 257 bytes.
int ParseEnvEntry(const BYTE* position, const BYTE* end, char* name, char* value);
// The value of a variable as a NUL-terminated UTF-16 text (U-Boot; cut at a
// character boundary to fit) or as its RedBoot item gives it. Never writes past
// destinationSize; false when not found, no room or not convertible.
bool GetBootVariable(DeviceContext* device, LPCWSTR name, void* destination, DWORD destinationSize);
// Replaces the value of an existing variable in the memory copy (U-Boot: the rest
// of the list moved, the CRC word renewed). A refused change leaves the block,
// g_envEnd and the CRC word as they were.
bool SetBootVariable(DeviceContext* device, LPCWSTR name, const void* value, DWORD valueSize);

// UTF-8 bytes text[0, length) as a NUL-terminated UTF-16 text of at most `units`
// units (the NUL included), cut at a character boundary to fit. Bytes that are
// not UTF-8 are carried one unit per byte and QLN_VARIABLE_NOT_UTF8 is set in
// *flags. Returns the units stored with the NUL (0 only for units 0).
DWORD StoreEntryText(const char* text, DWORD length, WCHAR* destination, DWORD units, DWORD* flags);
// The variable at index, in the store's order (U-Boot: the entries counted at
// open and those created since; RedBoot: the listed items). The entry is
// zero-filled first. -19 for an index past the last variable.
bool GetBootVariableEntry(DeviceContext* device, DWORD index, VariableEntry* entry);
// U-Boot: adds "name=value" (value a NUL-terminated UTF-16 text) where the list
// ends, renews the CRC word, counts the variable. -23 on RedBoot; -18 for an
// empty name, a name with "=", a name over 63 or a value over 255 UTF-8 bytes,
// or a list without an end mark; -24 for a name that exists; -22 when the
// entry does not fit the block. A refused call changes nothing.
bool CreateBootVariable(DeviceContext* device, LPCWSTR name, LPCWSTR value);
// U-Boot: removes the first entry of that name and moves the rest of the list
// down; the freed bytes behind the new end mark become 0; renews the CRC word.
// -23 on RedBoot; -19 when the name is not found; -18 for a list without an end
// mark. A refused call changes nothing.
bool DeleteBootVariable(DeviceContext* device, LPCWSTR name);
// U-Boot: a whole environment block with a matching CRC word as the memory copy,
// marked dirty (a redundant copy keeps the loaded copy's flags byte). False with
// the thread's last error set when refused; the memory copy is then unchanged.
bool ReplaceEnvironment(DeviceContext* device, const BYTE* block);
// What the open loaded, from memory only (no flash access).
void GetBootConfigurationStatus(const DeviceContext* device, ConfigurationStatus* status);

// =====================================================================================
// U-Boot's redundant environment (boot_env_redundant.cpp)
// =====================================================================================
//
// With "EnvRedundant" (a nonzero DWORD in the device key) the environment is kept
// twice, as U-Boot's redundant environment: each copy fills one block with the
// CRC word (over the data only), a flags byte and 0x1FFFB data bytes holding the
// list. The "env" partition's blocks are split into two ranges of equal length;
// copy 0 lies in the first good block of the first range, copy 1 in the first
// good block of the second (never block 0). Of two valid copies the newer is the
// one with the higher flags value, except that 0 follows 255; a copy whose CRC
// does not match (or that cannot be read) is never taken while the other is
// valid. A write-back goes into the copy that was not loaded, with the loaded
// copy's flags + 1, so the newest valid copy on flash is never erased or
// programmed. Without the value nothing here runs: the single block as above.

#define ENV_REDUNDANT_HEADER_BYTES 5u  // CRC word and flags byte
#define ENV_REDUNDANT_FLAGS 4u         // offset of the flags byte

typedef struct RedundantEnvCopy {
  DWORD block;        // the first good block of the copy's range; 0 when none
  DWORD readable;     // every page of the block was read at open (or written since)
  DWORD valid;        // readable and its CRC word matches its data
  DWORD erased;       // readable and every byte is 0xFF
  BYTE flags;         // its flags byte
  DWORD storedCrc;    // its CRC word
  DWORD computedCrc;  // the CRC of its data as read
} RedundantEnvCopy;

typedef struct RedundantEnvRecord {
  DWORD enabled;          // the device key's "EnvRedundant" is nonzero
  DWORD rangeFirst[2];    // first block of each copy's range
  DWORD rangeBlocks;      // blocks in each range (half the "env" partition)
  RedundantEnvCopy copy[2];
  DWORD loaded;           // the copy g_envBlock holds: the newest valid one on flash
} RedundantEnvRecord;

extern RedundantEnvRecord g_envRedundant;

// Where the list starts in g_envBlock (4, or 5 after the flags byte of a
// redundant copy) and the bytes the CRC word covers (0x1FFFC or 0x1FFFB).
DWORD EnvDataOffset();
DWORD EnvDataBytes();
// Reads both copies, takes the one U-Boot takes (the only valid one, or of two
// valid ones the newer by the flags) into buffer and sets g_envBlockNumber to
// its block; clears envDirty. When neither is valid, the first readable copy is
// taken (its CRC mismatch shows at open). False (-4 without a buffer or an
// environment partition, -11 without memory for the second copy) when the
// partition has fewer than 2 blocks or neither copy could be read.
bool LoadRedundantEnv(DeviceContext* device, BYTE* buffer);
// Writes buffer into the copy that was not loaded, with the next flags value and
// the CRC word renewed; on success that copy is the loaded one and envDirty is
// cleared. The loaded copy is never erased or programmed. -4 no buffer, no
// partition or no good block for the other copy, -8 erase failed, -12 program
// failed: the loaded copy stays intact and stays the one the next open takes.
bool WriteRedundantEnv(DeviceContext* device, BYTE* buffer);
// Turns the configuration status that GetBootConfigurationStatus made for the
// memory copy into the pair's: copy[0] and copy[1] are the copies in flash order
// (present when their range holds a good block), activeCopy the one loaded, whose
// checksums are those of the memory copy; the other's are as the open read it or
// the latest write-back wrote it.
void GetRedundantEnvStatus(ConfigurationStatus* status);

// =====================================================================================
// CRC-32 (crc32.cpp)
// =====================================================================================

// The table step over the data, no inversion (length 0: running unchanged).
DWORD Crc32Update(DWORD running, const BYTE* data, DWORD length);
// The standard CRC-32 (zlib's crc32 for the same arguments).
DWORD Crc32(DWORD initial, const BYTE* data, DWORD length);
// Crc32Update from 0: the checksum of RedBoot's configuration area.
DWORD Crc32Plain(const BYTE* data, DWORD length);

// =====================================================================================
// RedBoot configuration area (redboot_config.cpp)
// =====================================================================================

#define REDBOOT_CONFIG_BYTES 0x1000u      // the whole area
#define REDBOOT_CONFIG_ITEMS 0x008u       // first item
#define REDBOOT_CONFIG_ITEMS_END 0xFF8u   // second marker word: items end before it
#define REDBOOT_CONFIG_CHECKSUM 0xFFCu    // Crc32Plain over bytes 0x000-0xFFB

#define REDBOOT_TYPE_BOOL 1
#define REDBOOT_TYPE_INT 2
#define REDBOOT_TYPE_STRING 3   // 128-byte field, NUL-terminated UTF-8
#define REDBOOT_TYPE_SCRIPT 4   // 2048-byte field, NUL-terminated UTF-8
#define REDBOOT_TYPE_IP 5
#define REDBOOT_TYPE_ESA 6      // Ethernet address, 8 bytes

// The configuration area inside g_fisBlock at (redBootConfig - fisDirectory) AND
// the flash address mask, or NULL when there is no FIS block or the 4096 bytes
// do not lie wholly inside it.
BYTE* RedBootConfigArea(const DeviceContext* device);
// The item whose key equals key (NUL-terminated UTF-8), or NULL. Only items that
// lie wholly inside the item space 0x008-0xFF7 are looked at; the walk ends at
// the first that would not.
BYTE* FindConfigItem(BYTE* area, const char* key);
// Items of the area as IOCTL_QLN_ENUM_VARIABLE lists them: those the walk of
// FindConfigItem passes, without the zero fill after the last item.
DWORD CountConfigItems(BYTE* area);
// The listed item at index into entry (type, enable sense, key, enable key, value);
// false past the last one. entry must be zero-filled.
bool GetConfigEntry(BYTE* area, DWORD index, VariableEntry* entry);
// -19 no such item, -5 destination too small, -20 text not convertible.
bool GetConfigValue(BYTE* area, const char* key, void* destination, DWORD destinationSize);
// -19 no such item, -3 value too small, -20 text does not fit its field (item
// unchanged, checksum not renewed). On success the word at 0xFFC is renewed.
bool SetConfigValue(BYTE* area, const char* key, const void* value, DWORD valueSize);
