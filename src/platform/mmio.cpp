// Memory-mapped I/O of the platform: MmMapIoSpace / MmUnmapIoSpace over the
// board's bus, the register accessors that route each access to the window's
// device model, and the clock gate. Installs the board's controller-lock watcher.
#include <bsp.h>
#include <ceddk.h>

#include "board.h"
#include "bus.h"
#include "host.h"

// The board's boot-argument area is where the platform says it is.
static_assert(simboard::kBootArgsPhysicalBase == BSP_ARGS_PHYSICAL_BASE);
static_assert(simboard::kBootArgsBytes == BSP_ARGS_SIZE);
static_assert(simboard::kBootArgsNameOffset == BSP_ARGS_BOOTLOADER_NAME_OFFSET);

namespace {

// The controller lock the system's NAND driver and this driver share.
bool ControllerLockHeld() {
  static const std::u16string kLockName = u"NAND_Flash_Controller_Lock";
  return ceplat::ThreadHoldsNamedMutex(kLockName);
}

// Installed when the platform library loads, before any program code runs.
[[maybe_unused]] const bool g_hooksInstalled = (simboard::bus::SetControllerLockHook(ControllerLockHeld), true);

// The accessors are inline in the driver kit's header; the library still
// exports each as a function, for callers that take its address or cannot
// inline it.
[[gnu::used]] void* const g_exportedAccessors[] = {
    reinterpret_cast<void*>(&READ_REGISTER_UCHAR),  reinterpret_cast<void*>(&READ_REGISTER_USHORT),
    reinterpret_cast<void*>(&READ_REGISTER_ULONG),  reinterpret_cast<void*>(&WRITE_REGISTER_UCHAR),
    reinterpret_cast<void*>(&WRITE_REGISTER_USHORT), reinterpret_cast<void*>(&WRITE_REGISTER_ULONG),
    reinterpret_cast<void*>(&READ_REGISTER_BUFFER_ULONG), reinterpret_cast<void*>(&WRITE_REGISTER_BUFFER_ULONG),
};

}  // namespace

extern "C" {

PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, ULONG NumberOfBytes, BOOLEAN CacheEnable) {
  if (PhysicalAddress.HighPart != 0) return nullptr;
  return simboard::bus::Map(PhysicalAddress.LowPart, NumberOfBytes);
}

VOID MmUnmapIoSpace(PVOID BaseAddress, ULONG NumberOfBytes) { simboard::bus::Unmap(BaseAddress); }


BOOL DDKClockSetGatingMode(DDK_CLOCK_GATE_INDEX index, DDK_CLOCK_GATE_MODE mode) {
  if (index != DDK_CLOCK_GATE_INDEX_NFC) return TRUE;  // the board's other clocks are not modelled
  switch (mode) {
    case DDK_CLOCK_GATE_MODE_ENABLED_ALL:
    case DDK_CLOCK_GATE_MODE_ENABLED_RUN: simboard::SetNandControllerClock(true); return TRUE;
    case DDK_CLOCK_GATE_MODE_DISABLED: simboard::SetNandControllerClock(false); return TRUE;
    default: return FALSE;
  }
}

}  // extern "C"
