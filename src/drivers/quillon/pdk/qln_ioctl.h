// Quillon flash update driver (device QLN1:): the interface its clients use.
// Control codes, the records they carry, and the driver's error codes, which a
// failing call leaves in the thread's last error (GetLastError).
#pragma once

#include <windows.h>

// ---- control codes (FILE_DEVICE_UNKNOWN, METHOD_BUFFERED, FILE_ANY_ACCESS) -----
// in: partition index (4 bytes)     out: ImageDescriptor (256)    returns 256
#define IOCTL_QLN_GET_DESCRIPTOR CTL_CODE(FILE_DEVICE_UNKNOWN, 0xDDE, METHOD_BUFFERED, FILE_ANY_ACCESS)
// in: ImageDescriptor (256), stored at the selected index (RedBoot)
#define IOCTL_QLN_SET_DESCRIPTOR CTL_CODE(FILE_DEVICE_UNKNOWN, 0xDDF, METHOD_BUFFERED, FILE_ANY_ACCESS)
// in: partition index (4 bytes); sets the handle's write window
#define IOCTL_QLN_SELECT_PARTITION CTL_CODE(FILE_DEVICE_UNKNOWN, 0xDE0, METHOD_BUFFERED, FILE_ANY_ACCESS)
// out: selected index (4 bytes)     returns 4
#define IOCTL_QLN_GET_SELECTED CTL_CODE(FILE_DEVICE_UNKNOWN, 0xDE1, METHOD_BUFFERED, FILE_ANY_ACCESS)
// erases every good block of the selected partition
#define IOCTL_QLN_ERASE_PARTITION CTL_CODE(FILE_DEVICE_UNKNOWN, 0xDE2, METHOD_BUFFERED, FILE_ANY_ACCESS)
// in: UTF-16 name                   out: value (UTF-16 text, or 4 / 8 raw bytes on RedBoot)
#define IOCTL_QLN_GET_VARIABLE CTL_CODE(FILE_DEVICE_UNKNOWN, 0xDE3, METHOD_BUFFERED, FILE_ANY_ACCESS)
// in: VariableRequest (12 bytes)
#define IOCTL_QLN_SET_VARIABLE CTL_CODE(FILE_DEVICE_UNKNOWN, 0xDE4, METHOD_BUFFERED, FILE_ANY_ACCESS)
// writes the changed configuration block back to flash
#define IOCTL_QLN_FLUSH CTL_CODE(FILE_DEVICE_UNKNOWN, 0xDE5, METHOD_BUFFERED, FILE_ANY_ACCESS)
// out: the boot loader's name, UTF-16; returns 2 x (characters + 1); an output
// under 2 bytes only measures
#define IOCTL_QLN_GET_BOOT_LOADER CTL_CODE(FILE_DEVICE_UNKNOWN, 0xDE6, METHOD_BUFFERED, FILE_ANY_ACCESS)

// ---- extended control codes (function numbers after the nine's) -------------------
// Each checks its buffers in the order written beside it; the first failing check
// leaves its code in the thread's last error, and a failing call returns 0 bytes.
//
// in: partition index (4 bytes)     out: PartitionInfo                returns sizeof(PartitionInfo)
//   checks: input null (-2); input below 4 (-3); output null (-4); output below
//   sizeof(PartitionInfo) (-5); no partition at the index (-6). Reads no flash.
#define IOCTL_QLN_GET_PARTITION_INFO CTL_CODE(FILE_DEVICE_UNKNOWN, 0xDE7, METHOD_BUFFERED, FILE_ANY_ACCESS)
// in: ReadBackRequest (12 bytes)    out: none                         returns the bytes read
//   Reads image bytes of the selected partition into the caller's buffer behind
//   the request, in image coordinates: bad blocks stepped over as a write steps
//   over them. checks: input null (-2); input below 12 (-3); nothing selected
//   (-7); offset + length past the partition's usable bytes (-14); the buffer
//   not writable by the caller for length bytes (-21); the page an earlier
//   write left partly filled, programmed first, fails (-12); a page with an
//   uncorrectable ECC error (-13, a debug line names the page; bytes before it
//   may have been copied). Length 0 succeeds and reads nothing.
#define IOCTL_QLN_READ_BACK CTL_CODE(FILE_DEVICE_UNKNOWN, 0xDE8, METHOD_BUFFERED, FILE_ANY_ACCESS)
// in: variable index (4 bytes)      out: VariableEntry                returns sizeof(VariableEntry)
//   U-Boot: the environment's entries in their order; RedBoot: the configuration
//   items in their order (the zero fill after the last item is not listed).
//   checks: input null (-2); input below 4 (-3); output null (-4); output below
//   sizeof(VariableEntry) (-5); the open found no readable configuration (-18);
//   no variable at the index (-19).
#define IOCTL_QLN_ENUM_VARIABLE CTL_CODE(FILE_DEVICE_UNKNOWN, 0xDE9, METHOD_BUFFERED, FILE_ANY_ACCESS)
// in: VariableRequest (12 bytes: name and UTF-16 value)   out: none   returns 0
//   U-Boot only: adds "name=value" before the end mark of the memory copy, renews
//   the CRC word and marks the environment dirty. checks: input null (-2); input
//   below 12 (-3); the boot loader's store has fixed places (RedBoot) (-23); the
//   open found no readable configuration (-18); name or value not readable by the caller (-21); a name that is empty, holds
//   '=' or needs more than 63 UTF-8 bytes, or a value of more than 255 UTF-8
//   bytes (-18); the name exists (-24); the entry does not fit the block (-22).
//   A refused call leaves the block, its end and its CRC word as they were.
#define IOCTL_QLN_CREATE_VARIABLE CTL_CODE(FILE_DEVICE_UNKNOWN, 0xDEA, METHOD_BUFFERED, FILE_ANY_ACCESS)
// in: UTF-16 name (as for IOCTL_QLN_GET_VARIABLE)   out: none   returns 0
//   U-Boot only: removes the first entry of that name, moves the list behind it
//   down (the freed bytes after the new end mark become 0), renews the CRC word
//   and marks the environment dirty. checks: input null (-2); RedBoot (-23); the
//   open found no readable configuration (-18); no such variable (-19).
#define IOCTL_QLN_DELETE_VARIABLE CTL_CODE(FILE_DEVICE_UNKNOWN, 0xDEB, METHOD_BUFFERED, FILE_ANY_ACCESS)
// in: none                          out: ConfigurationStatus          returns sizeof(ConfigurationStatus)
//   Describes the configuration copy that the open loaded. Reads no flash.
//   checks: output null (-4); output below sizeof(ConfigurationStatus) (-5).
#define IOCTL_QLN_GET_CONFIG_STATUS CTL_CODE(FILE_DEVICE_UNKNOWN, 0xDEC, METHOD_BUFFERED, FILE_ANY_ACCESS)
// in: a whole U-Boot environment block (0x20000 bytes: the CRC word, with the
//     redundant environment its flags byte, then the list)   out: none   returns 0
//   U-Boot only: the block becomes the memory copy in place of the one the open
//   loaded, and is marked dirty; the next flush writes it back as a changed
//   variable is written: with the redundant environment into the copy not
//   loaded, with the next flags value (the flags byte given is not used), so the
//   copy loaded stays whole on flash until the new one is. For putting a saved
//   environment back without erasing the partition. checks: input null (-2);
//   input not 0x20000 bytes (-3); RedBoot (-23); the open found no readable
//   configuration (-18); the block's CRC word does not match its data (-18). A
//   refused call leaves the memory copy as it was.
#define IOCTL_QLN_REPLACE_ENVIRONMENT CTL_CODE(FILE_DEVICE_UNKNOWN, 0xDED, METHOD_BUFFERED, FILE_ANY_ACCESS)

// ---- records ------------------------------------------------------------------------
// One partition: RedBoot's FIS directory entry layout, little-endian.
typedef struct ImageDescriptor {
  BYTE name[16];             // NUL-terminated when shorter; first byte 0xFF: empty entry
  DWORD flashBase;           // flash byte address of the image
  DWORD memoryBase;          // load and run address
  DWORD flashSize;           // bytes of flash reserved
  DWORD entryPoint;          // execution entry
  DWORD dataLength;          // bytes of image data
  BYTE reserved[212];        // carried unchanged
  DWORD descriptorChecksum;  // not computed or checked by the driver
  DWORD fileChecksum;        // not computed or checked by the driver
} ImageDescriptor;

// Input of IOCTL_QLN_SET_VARIABLE: addresses in the caller's memory.
typedef struct VariableRequest {
  DWORD nameAddress;   // UTF-16 name, NUL-terminated
  DWORD valueAddress;  // UTF-16 text, or 4 / 8 raw bytes for RedBoot's typed items
  DWORD valueSize;     // bytes at valueAddress
} VariableRequest;

// Output of IOCTL_QLN_GET_PARTITION_INFO. Blocks are erase blocks; a block
// counts as bad when the bad-block table does not mark it good (bad, worn, or
// reserved for the table itself) or when it lies past the chip's end.
#define QLN_INFO_MAP_BLOCKS 1024u  // blocks the bad-block map covers, from firstBlock
typedef struct PartitionInfo {
  DWORD index;           // the partition index asked for
  DWORD flashBase;       // flash byte address of the partition (its descriptor's)
  DWORD flashSize;       // bytes of flash the partition spans (its descriptor's)
  DWORD firstBlock;      // block that holds flashBase
  DWORD blockCount;      // blocks the span [flashBase, flashBase + flashSize) touches
  DWORD goodBlocks;      // of those, the ones a write uses
  DWORD badBlocks;       // blockCount - goodBlocks
  DWORD usableBytes;     // bytes a write can lay into the partition: the good
                         // blocks' bytes that lie inside the span, as the write
                         // walks them (good blocks x block bytes for a partition
                         // of whole blocks)
  DWORD blockBytes;      // bytes of one erase block (0x20000)
  DWORD pageBytes;       // bytes of one page (2048)
  DWORD reserved[2];     // 0
  BYTE badMap[QLN_INFO_MAP_BLOCKS / 8];  // bit (b % 8) of byte b / 8 set: block
                         // firstBlock + b is bad; blocks past QLN_INFO_MAP_BLOCKS
                         // are counted in badBlocks only
} PartitionInfo;

// Input of IOCTL_QLN_READ_BACK.
typedef struct ReadBackRequest {
  DWORD offset;          // image offset: 0 is the partition's first byte a write lays
  DWORD length;          // bytes to read
  DWORD bufferAddress;   // caller memory of at least length bytes, written
} ReadBackRequest;

// Output of IOCTL_QLN_ENUM_VARIABLE: one variable with its name and value.
#define QLN_VARIABLE_NAME_UNITS 256u   // UTF-16 units of name and enableKey, NUL included
#define QLN_VARIABLE_VALUE_BYTES 4096u // bytes of value
#define QLN_VARIABLE_TEXT 0u           // type of every U-Boot variable: a text
// RedBoot item types (the item's own type byte): 1 bool, 2 int, 3 string,
// 4 script, 5 IP address, 6 Ethernet address; any other type holds no value.
#define QLN_VARIABLE_NOT_UTF8 0x1u     // flags: the stored bytes are not UTF-8; the
                                       // texts carry one unit per stored byte
typedef struct VariableEntry {
  DWORD index;            // the index asked for
  DWORD type;             // QLN_VARIABLE_TEXT (U-Boot) or the RedBoot item's type byte
  DWORD flags;            // QLN_VARIABLE_NOT_UTF8 or 0
  DWORD enableSense;      // RedBoot: the item's enable sense byte; U-Boot: 0
  DWORD valueBytes;       // bytes of value used: a text's UTF-16 units with its NUL
                          // times 2 (U-Boot, RedBoot string and script), 4 (bool,
                          // int, IP), 8 (Ethernet address), 0 (no value)
  WCHAR name[QLN_VARIABLE_NAME_UNITS];       // UTF-16, NUL-terminated
  WCHAR enableKey[QLN_VARIABLE_NAME_UNITS];  // RedBoot: the enable key, "" for none
  BYTE value[QLN_VARIABLE_VALUE_BYTES];      // as IOCTL_QLN_GET_VARIABLE gives it;
                                             // the bytes after valueBytes are 0
} VariableEntry;

// One copy of the configuration on flash, as IOCTL_QLN_GET_CONFIG_STATUS tells it.
typedef struct ConfigurationCopy {
  DWORD present;          // 1: this copy exists on the board; 0: the rest is 0
  DWORD block;            // flash block that holds it
  DWORD offset;           // byte offset of the configuration inside that block
  DWORD bytes;            // bytes of the configuration (0x20000 U-Boot, 0x1000 RedBoot)
  DWORD storedChecksum;   // U-Boot: the CRC word; RedBoot: the word at 0xFFC
  DWORD computedChecksum; // the same computed over the copy's data
  DWORD checksumMatches;  // 1 when the two are equal
  DWORD erased;           // 1 when every byte of the configuration reads 0xFF
  DWORD unreadable;       // 1 when the open could not read this copy (an
                          // uncorrectable ECC error): its checksums are then 0
  DWORD flag;             // a redundant U-Boot environment's flag byte; 0 otherwise
  DWORD reserved[2];      // 0
} ConfigurationCopy;

// Output of IOCTL_QLN_GET_CONFIG_STATUS. copy[0] is the copy that the open
// loaded (U-Boot: the environment block; RedBoot: the configuration area inside
// the FIS block). With U-Boot's redundant environment copy[0] and copy[1] are
// the two copies in flash order and activeCopy names the one loaded; with one
// copy copy[1] is all 0. A configuration that could
// not be read shows as unreadable with loaded 0 and variableCount 0.
typedef struct ConfigurationStatus {
  DWORD bootLoaderKind;   // 1 RedBoot, 2 U-Boot
  DWORD loaded;           // 1: a configuration copy is in memory; 0: none could be read
  DWORD variableCount;    // variables IOCTL_QLN_ENUM_VARIABLE lists
  DWORD dirty;            // 1: the memory copy holds changes not yet on flash
  DWORD copyCount;        // copies present on the board (1; 2 with a redundant copy)
  DWORD activeCopy;       // index in copy[] of the copy the memory copy came from
  DWORD redundant;        // 1: U-Boot's redundant environment (two copies, copy[1]
                          // present when its range holds a good block); else 0
  DWORD reserved;         // 0
  ConfigurationCopy copy[2];
} ConfigurationStatus;

#ifdef __cplusplus
static_assert(sizeof(ImageDescriptor) == 256, "FIS directory entry");
static_assert(offsetof(ImageDescriptor, flashBase) == 0x10 && offsetof(ImageDescriptor, dataLength) == 0x20 &&
                  offsetof(ImageDescriptor, descriptorChecksum) == 0xF8,
              "FIS directory entry offsets");
static_assert(sizeof(VariableRequest) == 12, "VariableRequest");
static_assert(IOCTL_QLN_GET_DESCRIPTOR == 0x00223778 && IOCTL_QLN_GET_BOOT_LOADER == 0x00223798, "codes");
static_assert(IOCTL_QLN_GET_PARTITION_INFO == 0x0022379C && IOCTL_QLN_GET_CONFIG_STATUS == 0x002237B0 &&
                  IOCTL_QLN_REPLACE_ENVIRONMENT == 0x002237B4,
              "extended codes follow the nine");
static_assert(sizeof(PartitionInfo) == 48 + QLN_INFO_MAP_BLOCKS / 8 && offsetof(PartitionInfo, badMap) == 48,
              "PartitionInfo");
static_assert(sizeof(ReadBackRequest) == 12, "ReadBackRequest");
static_assert(offsetof(VariableEntry, name) == 20 && offsetof(VariableEntry, enableKey) == 20 + 512 &&
                  offsetof(VariableEntry, value) == 20 + 1024 && sizeof(VariableEntry) == 20 + 1024 + 4096,
              "VariableEntry");
static_assert(sizeof(ConfigurationCopy) == 48, "ConfigurationCopy");
static_assert(offsetof(ConfigurationStatus, copy) == 32 && sizeof(ConfigurationStatus) == 32 + 2 * 48,
              "ConfigurationStatus");
#endif

// ---- driver error codes (GetLastError after a failing call) -----------------------
#define QLN_ERR_NO_INBUF (-2)        // a call that needs an input buffer got none
#define QLN_ERR_INBUF_SIZE (-3)      // input buffer too small
#define QLN_ERR_NO_OUTBUF (-4)       // a call that needs an output buffer got none
#define QLN_ERR_OUTBUF_SIZE (-5)     // output buffer too small
#define QLN_ERR_NO_DESCRIPTOR (-6)   // no descriptor at that index
#define QLN_ERR_NOT_SELECTED (-7)    // no partition selected
#define QLN_ERR_ERASE (-8)           // a block erase failed
#define QLN_ERR_MAP_ARGS (-9)        // boot-argument window not mapped
#define QLN_ERR_IN_USE (-10)         // the device is already open
#define QLN_ERR_NO_MEMORY (-11)      // an allocation failed
#define QLN_ERR_PROGRAM (-12)        // a page program failed
#define QLN_ERR_READ (-13)           // a page read failed (uncorrectable ECC)
#define QLN_ERR_PAST_END (-14)       // a write would pass the partition's last page
#define QLN_ERR_NOT_BLANK (-15)      // flash bytes to be programmed are not erased
#define QLN_ERR_VARIABLE (-18)       // a boot variable could not be read or changed
#define QLN_ERR_NO_VARIABLE (-19)    // RedBoot's configuration has no such item
#define QLN_ERR_CONVERT (-20)        // UTF-8 / UTF-16 conversion failed
#define QLN_ERR_CALLER_MEMORY (-21)  // the caller may not reach the memory an address in the request names
#define QLN_ERR_NO_ROOM (-22)        // the change does not fit the configuration block
#define QLN_ERR_NOT_SUPPORTED (-23)  // the boot loader's store cannot do this (RedBoot's items have fixed places)
#define QLN_ERR_EXISTS (-24)         // a variable of that name exists already
#define QLN_ERR_OFF_CHIP (-25)       // the partition lies (partly) past the end of the flash chip
