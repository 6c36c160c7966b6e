// The board's physical bus: every device model registers the windows it answers
// (physical base, size, read and write handlers), as memory regions do in a
// machine emulator. The platform maps windows for MmMapIoSpace and routes each
// register accessor through here; the bus knows nothing of the platform.
#pragma once

#include <atomic>
#include <cstdint>

namespace simboard::bus {

// The calling convention of the windows' handlers: on a 32-bit x86 host the
// arguments travel in registers (the default passes them on the stack), as they
// do on ARM anyway. Every register access makes one such call.
#if defined(__i386__)
#define SIMBOARD_BUS_CALL __attribute__((regparm(3)))
#else
#define SIMBOARD_BUS_CALL
#endif

// What a window's read handler gives: the value read in the low word, and
// kBusPresent set when the window has something at that offset.
constexpr uint64_t kBusPresent = uint64_t(1) << 32;
typedef uint64_t (*ReadHandler)(void* opaque, uint32_t offset, unsigned width) SIMBOARD_BUS_CALL;
// True when the window has something at that offset.
typedef bool (*WriteHandler)(void* opaque, uint32_t offset, unsigned width, uint32_t value) SIMBOARD_BUS_CALL;

// Handlers of one window. offset is from the window's base, width 1, 2 or 4
// bytes. An access at an offset where the window has nothing is counted as an
// access at an unknown offset (a read then gives 0). A window without handlers
// is plain memory: its backing store (the bytes MmMapIoSpace hands out, which a
// driver may also touch directly) is read and written as it is.
struct WindowOps {
  ReadHandler read = nullptr;
  WriteHandler write = nullptr;
  // Called at each successful map, before the address is handed out.
  void (*mapped)(void* opaque, uint8_t* memory, uint32_t size) = nullptr;
  // Parts of the window that are plain memory on the device (a controller's
  // buffer RAM). The bus serves accesses inside them itself, without the
  // handlers.
  struct Range {
    uint32_t offset = 0, bytes = 0;
  };
  Range memoryRanges[2] = {};
  // Registers the bus serves itself: the 32-bit words at registerOffset + 4 * i
  // (i < registerCount, at most 32, outside the plain memory ranges) are the
  // device's registers[i] (null: none there). A
  // whole-word read of one is one atomic load of it and a whole-word write one
  // atomic store, unless bit i of writeHandled sends its writes to the handler
  // (a write with effects, or a read-only register). Every other access goes to
  // the handlers.
  uint32_t registerOffset = 0, registerCount = 0;
  std::atomic<uint32_t>* const* registers = nullptr;
  uint32_t writeHandled = 0;
  // The watchers of every access of the window, registers and plain memory
  // alike, run by the bus before the access is served: an access while *clockOn
  // is false counts as clock-gated, and with controllerLock set, one by a thread
  // that does not hold the controller lock counts as such.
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

// ---- the accessors' inline path -------------------------------------------------
// Every window's memory lies in one region, whole pages each (a page without
// access after each window, so that an access past a window's memory faults as
// it would past a mapping of its own). Each page of the region says how an
// access there is served, so that an accessor finds it with one subtraction, one
// comparison and one table look-up, with no lock and no scan, and calls the
// window's own handler: the bus adds no step of its own between them.
// The table is filled while the devices attach, before any window can be mapped;
// an address can only lie in the region after a map handed it out.
// One cache line per page, so that its entry is found with a shift.
struct alignas(64) BusPage {
  uintptr_t memory = 0;  // the address of offset 0 of the page's window
  // The window's watchers (WindowOps): its clock input (a clock that is always
  // on for a window without one) and whether it watches the controller lock.
  const std::atomic<bool>* clockOn = nullptr;
  bool controllerLock = false;
  // The window's registers that the bus serves (WindowOps), from the address
  // of the first one, so that an access finds its register with one subtraction.
  uintptr_t registerAddress = 0;
  uint32_t registerCount = 0;
  std::atomic<uint32_t>* const* registers = nullptr;
  uint32_t writeHandled = 0;
  // The window's plain memory range on this page (window offsets; bytes 0: none).
  uint32_t plainOffset = 0, plainBytes = 0;
  // The window's handlers (WindowOps), or the bus's own range check when a
  // window has more plain memory ranges on this page than the one above; null
  // where the page is plain memory (a window without handlers, a guard page).
  ReadHandler read = nullptr;
  WriteHandler write = nullptr;
  void* opaque = nullptr;
};
static_assert(sizeof(BusPage) == 64, "a page's entry is one cache line");
constexpr uint32_t kRegionPages = 64;
struct BusRegion {
  std::atomic<uintptr_t> base{0};
  std::atomic<uint32_t> bytes{0};  // in use, from base
  uint32_t pageShift = 0;
  BusPage pages[kRegionPages];
};
extern BusRegion g_region;

// The calling thread's answer of the lock hook, while known (until
// ThreadMutexesChanged or a fork): kLockUnknown, kLockHeld or kLockNotHeld.
enum : uint8_t { kLockUnknown, kLockHeld, kLockNotHeld };
extern __thread uint8_t t_lockAnswer __attribute__((tls_model("initial-exec")));
bool AskLockHook();  // asks the hook (true without one) and keeps the answer
inline bool LockHeld() {
  const uint8_t answer = t_lockAnswer;
  return answer == kLockHeld || (answer == kLockUnknown && AskLockHook());
}
void CountWatched(bool clockGated, bool lockNotHeld, uint32_t accesses);
void CountUnknownOffset();

// The page of the region holding address, or null outside the region.
inline const BusPage* PageOf(uintptr_t address) {
  const uintptr_t inRegion = address - g_region.base.load(std::memory_order_acquire);
  if (inRegion >= g_region.bytes.load(std::memory_order_acquire)) return nullptr;
  return &g_region.pages[inRegion >> g_region.pageShift];
}

// The watchers of the page's window, for `accesses` accesses (the words of a
// run, else one) as the clock and the lock stand now.
inline void Watch(const BusPage& p, uint32_t accesses = 1) {
  const bool gated = !p.clockOn->load(std::memory_order_relaxed);
  const bool unlocked = p.controllerLock && !LockHeld();
  if (__builtin_expect(gated || unlocked, false)) CountWatched(gated, unlocked, accesses);
}

// True when [offset, offset + bytes) of the page's window lies in the page's
// plain range.
inline bool InPlain(const BusPage& p, uint32_t offset, uint32_t bytes) {
  return offset - p.plainOffset < p.plainBytes && bytes <= p.plainOffset + p.plainBytes - offset;
}

// The register the bus serves itself for a whole-word access at address, or null.
inline std::atomic<uint32_t>* ServedRegister(const BusPage& p, uintptr_t address, unsigned width, bool write) {
  const uint32_t at = uint32_t(address - p.registerAddress), i = at / 4;
  if (__builtin_expect(((at & 3) | (width ^ 4)) != 0 || i >= p.registerCount, false)) return nullptr;
  if (write && (p.writeHandled >> i & 1)) return nullptr;
  return p.registers[i];
}

// A run of `count` 32-bit accesses at consecutive addresses from `address`, as
// the buffer accessors make them: each word checked and counted by the watchers
// as one access of its own would be.
// `buffer` holds the words in host order, with no alignment asked of it.
void ReadBuffer(const volatile void* address, void* buffer, uint32_t count);
void WriteBuffer(volatile void* address, const void* buffer, uint32_t count);

// One access through a register accessor: watched as its window asks, then a
// window's plain memory and the registers it leaves to the bus are served here,
// and any other access goes straight to the window's handler; an address
// outside every window is ordinary memory, accessed as such.
inline uint32_t Read(const volatile void* address, unsigned width) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  if (const BusPage* p = PageOf(a)) {
    Watch(*p);
    if (std::atomic<uint32_t>* r = ServedRegister(*p, a, width, false)) return r->load(std::memory_order_relaxed);
    const uint32_t offset = uint32_t(a - p->memory);
    if (!InPlain(*p, offset, width) && p->read) {
      const uint64_t r = p->read(p->opaque, offset, width);
      if (__builtin_expect((r & kBusPresent) != 0, true)) return uint32_t(r);
      CountUnknownOffset();  // the window has nothing there: a read gives 0
      return 0;
    }
  }
  if (width == 1) return *static_cast<const volatile uint8_t*>(address);
  if (width == 2) return *static_cast<const volatile uint16_t*>(address);
  return *static_cast<const volatile uint32_t*>(address);
}

inline void Write(volatile void* address, unsigned width, uint32_t value) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  if (const BusPage* p = PageOf(a)) {
    Watch(*p);
    if (std::atomic<uint32_t>* r = ServedRegister(*p, a, width, true)) {
      r->store(value, std::memory_order_relaxed);
      return;
    }
    const uint32_t offset = uint32_t(a - p->memory);
    if (!InPlain(*p, offset, width) && p->write) {
      if (__builtin_expect(!p->write(p->opaque, offset, width, value), false)) CountUnknownOffset();
      return;
    }
  }
  if (width == 1) *static_cast<volatile uint8_t*>(address) = uint8_t(value);
  else if (width == 2) *static_cast<volatile uint16_t*>(address) = uint16_t(value);
  else *static_cast<volatile uint32_t*>(address) = value;
}

}  // namespace simboard::bus

namespace simboard {
// The controller's clock input, driven by the platform's clock gate.
void SetNandControllerClock(bool on);
}  // namespace simboard
