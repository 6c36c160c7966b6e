// The board's own kernel questions and its boot-argument area.
#pragma once

#include "winioctl.h"

// Output: 4 bytes, the boot loader kind (1 RedBoot, 2 U-Boot).
#define IOCTL_HAL_QUERY_BOOT_LOADER CTL_CODE(FILE_DEVICE_HAL, 3079, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Output: the kernel's partition string ("mtdparts" syntax), 8-bit text, in a 512-byte buffer.
#define IOCTL_HAL_QUERY_PARTITIONS CTL_CODE(FILE_DEVICE_HAL, 3080, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Boot arguments left by the boot loader: 0x24C bytes at this physical address;
// the boot loader's name, NUL-terminated 8-bit text, at offset 0x44.
#define BSP_ARGS_PHYSICAL_BASE 0x70001000u
#define BSP_ARGS_SIZE 0x24Cu
#define BSP_ARGS_BOOTLOADER_NAME_OFFSET 0x44u

#ifdef __cplusplus
static_assert(IOCTL_HAL_QUERY_BOOT_LOADER == 0x0101301C, "boot loader question");
static_assert(IOCTL_HAL_QUERY_PARTITIONS == 0x01013020, "partition question");
#endif
