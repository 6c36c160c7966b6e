// Driver kit: physical memory mapping, register access and the clock gate.
// On the simulated board every mapped window belongs to a device model; the
// register accessors route each access to that model's read or write handler.
// As on the hardware, where each accessor is one load or store in the caller's
// code, the accessors are inline: the board bus's inline path (watchers, the
// registers the bus serves, the window's handler) runs in the caller, and the
// buffer forms call the bus's run of words directly.
#pragma once

#include "windef.h"

#ifdef __cplusplus
extern "C" {
#endif

// Maps NumberOfBytes of the physical range at PhysicalAddress. Returns the
// window's virtual address, or NULL for a range the board does not have.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, ULONG NumberOfBytes, BOOLEAN CacheEnable);
VOID MmUnmapIoSpace(PVOID BaseAddress, ULONG NumberOfBytes);

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register);
USHORT READ_REGISTER_USHORT(volatile USHORT* Register);
ULONG READ_REGISTER_ULONG(volatile ULONG* Register);
VOID WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value);
VOID WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value);
VOID WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value);
// Count 32-bit registers (or buffer RAM words) at consecutive addresses from
// Register, read into Buffer / written from it, in address order. Each word is
// an access of its own to the device, as with the single accessors.
VOID READ_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count);
VOID WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count);

// Clock gating of the SoC's peripheral clocks.
typedef DWORD DDK_CLOCK_GATE_INDEX;
typedef enum {
  DDK_CLOCK_GATE_MODE_DISABLED = 0,
  DDK_CLOCK_GATE_MODE_ENABLED_RUN = 1,
  DDK_CLOCK_GATE_MODE_ENABLED_ALL = 3
} DDK_CLOCK_GATE_MODE;
#define DDK_CLOCK_GATE_INDEX_NFC 0x5A  // the NAND flash controller's clock

BOOL DDKClockSetGatingMode(DDK_CLOCK_GATE_INDEX index, DDK_CLOCK_GATE_MODE mode);

#ifdef __cplusplus
}

#include "bus.h"

inline UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register) { return UCHAR(simboard::bus::Read(Register, 1)); }
inline USHORT READ_REGISTER_USHORT(volatile USHORT* Register) { return USHORT(simboard::bus::Read(Register, 2)); }
inline ULONG READ_REGISTER_ULONG(volatile ULONG* Register) { return ULONG(simboard::bus::Read(Register, 4)); }
inline VOID WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value) { simboard::bus::Write(Register, 1, Value); }
inline VOID WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value) {
  simboard::bus::Write(Register, 2, Value);
}
inline VOID WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value) { simboard::bus::Write(Register, 4, Value); }
inline VOID READ_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count) {
  simboard::bus::ReadBuffer(Register, Buffer, Count);
}
inline VOID WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count) {
  simboard::bus::WriteBuffer(Register, Buffer, Count);
}
#endif
