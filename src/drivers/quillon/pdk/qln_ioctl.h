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

#ifdef __cplusplus
static_assert(sizeof(ImageDescriptor) == 256, "FIS directory entry");
static_assert(offsetof(ImageDescriptor, flashBase) == 0x10 && offsetof(ImageDescriptor, dataLength) == 0x20 &&
                  offsetof(ImageDescriptor, descriptorChecksum) == 0xF8,
              "FIS directory entry offsets");
static_assert(sizeof(VariableRequest) == 12, "VariableRequest");
static_assert(IOCTL_QLN_GET_DESCRIPTOR == 0x00223778 && IOCTL_QLN_GET_BOOT_LOADER == 0x00223798, "codes");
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
#define QLN_ERR_OFF_CHIP (-25)       // the partition lies (partly) past the end of the flash chip
