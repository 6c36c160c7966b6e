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
// window is ordinary memory and accessed as such. Read and Write (below) serve
// the windows' plain memory inline, after its watchers, and leave the rest to
// these two.
uint32_t ReadWindow(const volatile void* address, unsigned width);
void WriteWindow(volatile void* address, unsigned width, uint32_t value);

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

// ---- the accessors' inline path into plain memory -------------------------------
// The first kPlainRanges plain memory ranges of the windows, by address, with
// their watchers, filled while the devices attach (before any window can be
// mapped, so an address can only lie in a range once it is complete). A range
// past these is served by ReadWindow and WriteWindow, watched the same way.
struct PlainRange {
  std::atomic<uintptr_t> start{0};
  std::atomic<uint32_t> bytes{0};
  const std::atomic<bool>* clockOn = nullptr;
  bool controllerLock = false;
};
constexpr int kPlainRanges = 2;
extern PlainRange g_plainRanges[kPlainRanges];
// The calling thread's answer of the lock hook, while known (until
// ThreadMutexesChanged or a fork).
struct LockAnswer {
  bool known;
  bool held;
};
extern __thread LockAnswer t_lockAnswer __attribute__((tls_model("initial-exec")));
bool AskLockHook();  // asks the hook (true without one) and keeps the answer
void CountPlainAccess(bool clockGated, bool lockNotHeld, uint32_t accesses);

// True when [address, address + width) lies in one of g_plainRanges; the access
// (`accesses` words of a run, else one) has then been watched (clock, lock) and
// is the caller's to make.
inline bool WatchPlain(const volatile void* address, uint32_t width, uint32_t accesses = 1) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  for (const PlainRange& r : g_plainRanges) {
    const uintptr_t offset = a - r.start.load(std::memory_order_relaxed);
    const uint32_t bytes = r.bytes.load(std::memory_order_relaxed);
    if (offset >= bytes || width > bytes - offset) continue;
    const bool gated = r.clockOn && !r.clockOn->load(std::memory_order_relaxed);
    const bool unlocked = r.controllerLock && !(t_lockAnswer.known ? t_lockAnswer.held : AskLockHook());
    if (gated || unlocked) CountPlainAccess(gated, unlocked, accesses);
    return true;
  }
  return false;
}

// A run of `count` 32-bit accesses at consecutive addresses from `address`, as
// the buffer accessors make them: each word checked and counted by the watchers
// as one access of its own would be.
// `buffer` holds the words in host order, with no alignment asked of it.
void ReadBuffer(const volatile void* address, void* buffer, uint32_t count);
void WriteBuffer(volatile void* address, const void* buffer, uint32_t count);

inline uint32_t Read(const volatile void* address, unsigned width) {
  if (!WatchPlain(address, width)) return ReadWindow(address, width);
  if (width == 1) return *static_cast<const volatile uint8_t*>(address);
  if (width == 2) return *static_cast<const volatile uint16_t*>(address);
  return *static_cast<const volatile uint32_t*>(address);
}

inline void Write(volatile void* address, unsigned width, uint32_t value) {
  if (!WatchPlain(address, width)) return WriteWindow(address, width, value);
  if (width == 1) *static_cast<volatile uint8_t*>(address) = uint8_t(value);
  else if (width == 2) *static_cast<volatile uint16_t*>(address) = uint16_t(value);
  else *static_cast<volatile uint32_t*>(address) = value;
}

}  // namespace simboard::bus

namespace simboard {
// The controller's clock input, driven by the platform's clock gate.
void SetNandControllerClock(bool on);
}  // namespace simboard
