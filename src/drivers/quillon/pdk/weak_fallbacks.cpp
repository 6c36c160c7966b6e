// Placeholders for the configuration-format operations until their own source
// files provide them; each real definition replaces the weak one at link time.
// This file goes once those have landed.
#include "quillon_internal.h"

#define QLN_WEAK __attribute__((weak))

QLN_WEAK bool FindEnvironmentPartition() { return false; }
QLN_WEAK bool LoadFisBlock(DeviceContext*, BYTE*) { return false; }
QLN_WEAK bool WriteFisBlock(DeviceContext*, BYTE*) { return false; }
QLN_WEAK bool LoadEnvBlock(DeviceContext*, BYTE*) { return false; }
QLN_WEAK bool WriteEnvBlock(DeviceContext*, BYTE*) { return false; }
QLN_WEAK int ParseEnvEntry(const BYTE*, const BYTE*, char*, char*) { return -1; }
QLN_WEAK DWORD Crc32(DWORD, const BYTE*, DWORD) { return 0; }
QLN_WEAK bool GetImageDescriptor(DeviceContext*, DWORD, void*) { return false; }
QLN_WEAK bool SetImageDescriptor(DeviceContext*, DWORD, const void*) { return false; }
QLN_WEAK bool GetBootVariable(DeviceContext*, LPCWSTR, void*, DWORD) { return false; }
QLN_WEAK bool SetBootVariable(DeviceContext*, LPCWSTR, const void*, DWORD) { return false; }
