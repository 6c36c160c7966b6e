// The board's physical bus: every device model registers the windows it answers
// (physical base, size, read and write handlers), as memory regions do in a
// machine emulator. The platform maps windows for MmMapIoSpace and routes each
// register accessor through here; the bus knows nothing of the platform.
#pragma once

#include <atomic>
#include <cstdint>

namespace simboard::bus {

// Handlers of one window. offset is from the window's base, width 1, 2 or 4
// bytes; memory is the window's backing store (the bytes MmMapIoSpace hands out,
// which a driver may also touch directly). read and write return false when the
// window has nothing at that offset (counted as an access at an unknown offset,
// a read then gives 0). A window without handlers is plain memory.
struct WindowOps {
  bool (*read)(void* opaque, uint8_t* memory, uint32_t offset, unsigned width, uint32_t* value) = nullptr;
  bool (*write)(void* opaque, uint8_t* memory, uint32_t offset, unsigned width, uint32_t value) = nullptr;
  // Called at each successful map, before the address is handed out.
  void (*mapped)(void* opaque, uint8_t* memory, uint32_t size) = nullptr;
  // Parts of the window that are plain memory on the device (a controller's
  // buffer RAM). The bus serves accesses inside them itself, without the
  // handlers, after watching each one as the device would: an access while
  // *clockOn is false counts as clock-gated, and with controllerLock set, one by
  // a thread that does not hold the controller lock counts as such.
  struct Range {
    uint32_t offset = 0, bytes = 0;
  };
  Range memoryRanges[2] = {};
  const std::atomic<bool>* clockOn = nullptr;
  bool controllerLock = false;
};

struct Window {
  const char* name;     // for messages
  uint32_t base;
  uint32_t size;
  const WindowOps* ops;
  void* opaque;         // the model's own state, handed to each handler
};

// Adds a window to the bus and gives its backing store (page aligned, zeroed),
// or null when it cannot be allocated (the window then cannot be mapped).
// Called by the board's device models when the bus is first used; windows must
// not overlap.
uint8_t* RegisterWindow(const Window& window);

// MmMapIoSpace's view: the address of [base, base + bytes) inside one window,
// or null when no window holds the whole range or the board's faults refuse it.
uint8_t* Map(uint32_t base, uint32_t bytes);
void Unmap(const void* address);
// Maps held now, over every window (each Map counted until its Unmap).
int MappedCount();

// One access through a register accessor. An address outside every mapped
// window is ordinary memory and accessed as such.
uint32_t Read(const volatile void* address, unsigned width);
void Write(volatile void* address, unsigned width, uint32_t value);

// ---- hooks the platform installs ----------------------------------------------
// True when the calling thread holds the lock that serialises the NAND flash
// controller between its drivers ("NAND_Flash_Controller_Lock"). Without a hook
// the controller does not watch the lock.
// The hook is asked once per thread and its answer kept until the platform
// calls ThreadMutexesChanged for that thread (it took or released a named
// mutex) or the process forks: nothing else changes which mutexes a live thread
// owns.
using LockHeldHook = bool (*)();
void SetControllerLockHook(LockHeldHook hook);
void ThreadMutexesChanged();

}  // namespace simboard::bus

namespace simboard {
// The controller's clock input, driven by the platform's clock gate.
void SetNandControllerClock(bool on);
}  // namespace simboard
