// The board's physical bus: the windows of its device models, their backing
// memory and the routing of each access to the window's handlers.
#include "bus.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "board_internal.h"
#include "nand_models.h"

namespace simboard::bus {

namespace {

struct Mapped {
  Window window;
  uint8_t* memory = nullptr;   // page aligned, allocated once; null when it could not be
  uint32_t memorySize = 0;
  int mapCount = 0;
  // Every plain memory range of the window is one of g_plainRanges: the
  // accessors have watched and served an access there before it comes here.
  bool rangesInline = true;
};

// Stable addresses: the page table below points into it.
std::deque<Mapped>& Windows() {
  static std::deque<Mapped> windows;
  return windows;
}

// Every window's memory lies in one region, whole pages each, so that an access
// finds its window with one subtraction, one comparison and one table look-up,
// with no lock and no scan. The region is filled while the devices attach (once,
// before any window can be mapped); an address can only lie in it after a map
// handed it out, so the look-up needs no attach of its own. A page without
// access follows each window, so that an access past a window's memory still
// faults as it would past a mapping of its own.
constexpr uint32_t kRegionPages = 64;
struct Region {
  std::atomic<uintptr_t> base{0};
  std::atomic<uint32_t> bytes{0};      // in use, from base
  uint32_t pageShift = 0;
  Mapped* owner[kRegionPages] = {};    // the window of each page in use
};
Region g_region;

// Memory for a window of `bytes` (whole pages) from the region; null when full.
uint8_t* RegionMemory(uint32_t bytes) {
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (!g_region.base.load()) {
    void* p = ::mmap(nullptr, size_t(pageSize) * kRegionPages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    if (p == MAP_FAILED) return nullptr;
    g_region.pageShift = uint32_t(__builtin_ctzl(uint32_t(pageSize)));
    g_region.base.store(reinterpret_cast<uintptr_t>(p), std::memory_order_release);
  }
  const uint32_t used = g_region.bytes.load();
  if (used + uint64_t(bytes) + uint64_t(pageSize) > uint64_t(pageSize) * kRegionPages) return nullptr;
  auto* memory = reinterpret_cast<uint8_t*>(g_region.base.load() + used);
  ::mprotect(memory + bytes, size_t(pageSize), PROT_NONE);
  return memory;
}
std::mutex g_mapLock;
std::once_flag g_devicesOnce;

// The board's devices on the bus.
void AttachDevices() {
  std::call_once(g_devicesOnce, [] {
    detail::AttachNandController();
    detail::AttachBootArguments();
  });
}

Mapped* WindowOfAddress(const volatile void* address) {
  const uintptr_t offset = reinterpret_cast<uintptr_t>(address) - g_region.base.load(std::memory_order_acquire);
  if (offset >= g_region.bytes.load(std::memory_order_acquire)) return nullptr;
  return g_region.owner[offset >> g_region.pageShift];
}

template <typename T>
uint32_t PlainRead(const volatile void* p) { return *static_cast<const volatile T*>(p); }
template <typename T>
void PlainWrite(volatile void* p, uint32_t v) { *static_cast<volatile T*>(p) = T(v); }

uint32_t PlainAccess(volatile void* address, unsigned width, bool write, uint32_t value) {
  switch (width) {
    case 1: if (write) PlainWrite<uint8_t>(address, value); else value = PlainRead<uint8_t>(address); break;
    case 2: if (write) PlainWrite<uint16_t>(address, value); else value = PlainRead<uint16_t>(address); break;
    default: if (write) PlainWrite<uint32_t>(address, value); else value = PlainRead<uint32_t>(address); break;
  }
  return value;
}

LockHeldHook g_lockHook = nullptr;

// A forked child's one thread owns none of its parent's mutexes.
[[maybe_unused]] const int g_forkWatch = pthread_atfork(nullptr, nullptr, [] { t_lockAnswer.known = false; });

}  // namespace

uint8_t* RegisterWindow(const Window& window) {
  Mapped m;
  m.window = window;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  m.memorySize = uint32_t((window.size + pageSize - 1) / pageSize * pageSize);
  m.memory = RegionMemory(m.memorySize);
  if (!m.memory) {
    // The window stays on the bus but cannot be mapped: MmMapIoSpace fails for it.
    std::fprintf(stderr, "simboard: cannot allocate the memory of the device window %s\n", window.name);
    m.memorySize = 0;
  }
  Windows().push_back(m);
  if (m.memory) {
    const uint32_t first = g_region.bytes.load() >> g_region.pageShift;
    for (uint32_t page = 0; page < m.memorySize >> g_region.pageShift; ++page)
      g_region.owner[first + page] = &Windows().back();
    g_region.bytes.fetch_add(m.memorySize + (1u << g_region.pageShift), std::memory_order_release);  // and its guard
    if (window.ops)
      for (const WindowOps::Range& r : window.ops->memoryRanges) {
        if (r.bytes == 0 || r.offset + uint64_t(r.bytes) > window.size) continue;
        bool placed = false;
        for (PlainRange& p : g_plainRanges) {
          if (p.bytes.load()) continue;
          p.clockOn = window.ops->clockOn;
          p.controllerLock = window.ops->controllerLock;
          p.start.store(reinterpret_cast<uintptr_t>(m.memory) + r.offset, std::memory_order_relaxed);
          p.bytes.store(r.bytes, std::memory_order_release);
          placed = true;
          break;
        }
        if (!placed) Windows().back().rangesInline = false;
      }
  }
  return m.memory;
}

uint8_t* Map(uint32_t base, uint32_t bytes) {
  AttachDevices();
  if (bytes == 0) return nullptr;
  const uint64_t start = base, end = start + bytes;
  Config();  // looks at board.toml again when it changed
  std::shared_ptr<const FaultState> state = CurrentFaults();
  if (state->broken || !BoardFileError().empty()) return nullptr;  // said on standard error already
  for (Mapped& w : Windows()) {
    const Window& win = w.window;
    if (start < win.base || end > uint64_t(win.base) + win.size) continue;
    for (uint32_t refused : state->faults.unmappableRanges)
      if (refused >= win.base && refused < win.base + win.size) return nullptr;
    if (!w.memory) return nullptr;
    if (win.ops && win.ops->mapped) win.ops->mapped(win.opaque, w.memory, win.size);
    std::lock_guard<std::mutex> lock(g_mapLock);
    ++w.mapCount;
    return w.memory + (start - win.base);
  }
  return nullptr;
}

int MappedCount() {
  AttachDevices();
  std::lock_guard<std::mutex> lock(g_mapLock);
  int count = 0;
  for (const Mapped& w : Windows()) count += w.mapCount;
  return count;
}

void Unmap(const void* address) {
  Mapped* w = WindowOfAddress(address);
  if (!w) return;
  std::lock_guard<std::mutex> lock(g_mapLock);
  if (w->mapCount > 0) --w->mapCount;
}

// True when [offset, offset + width) lies in one of the window's plain memory
// ranges; the access is then watched here.
[[gnu::always_inline]] inline bool WatchedMemory(const WindowOps& ops, uint32_t offset, unsigned width) {
  bool inside = false;
  for (const WindowOps::Range& r : ops.memoryRanges)
    inside = inside || (offset - r.offset < r.bytes && offset + width - r.offset <= r.bytes);
  if (!inside) return false;
  if (ops.clockOn && !ops.clockOn->load(std::memory_order_relaxed)) detail::CountViolation(detail::kClockGated);
  if (ops.controllerLock && !detail::ControllerLockHeld()) detail::CountViolation(detail::kLockNotHeld);
  return true;
}

uint32_t ReadWindow(const volatile void* address, unsigned width) {
  Mapped* w = WindowOfAddress(address);
  auto* a = const_cast<volatile void*>(address);
  if (!w || !w->window.ops) return PlainAccess(a, width, false, 0);
  const uint32_t offset = uint32_t(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(w->memory));
  if ((!w->rangesInline && WatchedMemory(*w->window.ops, offset, width)) || !w->window.ops->read)
    return PlainAccess(a, width, false, 0);
  uint32_t value = 0;
  if (!w->window.ops->read(w->window.opaque, w->memory, offset, width, &value)) {
    detail::CountViolation(detail::kUnknownOffset);
    return 0;
  }
  return value;
}

void WriteWindow(volatile void* address, unsigned width, uint32_t value) {
  Mapped* w = WindowOfAddress(address);
  if (!w || !w->window.ops) {
    PlainAccess(address, width, true, value);
    return;
  }
  const uint32_t offset = uint32_t(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(w->memory));
  if ((!w->rangesInline && WatchedMemory(*w->window.ops, offset, width)) || !w->window.ops->write) {
    PlainAccess(address, width, true, value);
    return;
  }
  if (!w->window.ops->write(w->window.opaque, w->memory, offset, width, value))
    detail::CountViolation(detail::kUnknownOffset);
}

void SetControllerLockHook(LockHeldHook hook) { g_lockHook = hook; }

void ThreadMutexesChanged() { t_lockAnswer.known = false; }

PlainRange g_plainRanges[kPlainRanges];
__thread LockAnswer t_lockAnswer;

bool AskLockHook() {
  t_lockAnswer = {true, !g_lockHook || g_lockHook()};
  return t_lockAnswer.held;
}

void CountPlainAccess(bool clockGated, bool lockNotHeld, uint32_t accesses) {
  if (clockGated) detail::CountViolation(detail::kClockGated, accesses);
  if (lockNotHeld) detail::CountViolation(detail::kLockNotHeld, accesses);
}

// A run inside one plain range is watched once and every word of it counted:
// the thread's lock cannot change within the call, and the clock is taken as
// it stands when the run begins. A run that leaves the range, or does not lie
// in one, is made word by word, each word routed as a single access.
void ReadBuffer(const volatile void* address, void* buffer, uint32_t count) {
  if (count == 0) return;
  if (reinterpret_cast<uintptr_t>(address) % 4 == 0 && count <= UINT32_MAX / 4 && WatchPlain(address, 4 * count, count)) {
    std::memcpy(buffer, const_cast<const void*>(address), 4 * size_t(count));
    return;
  }
  const auto* words = static_cast<const volatile uint32_t*>(address);
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t word = Read(words + i, 4);
    std::memcpy(out + 4 * i, &word, 4);
  }
}

void WriteBuffer(volatile void* address, const void* buffer, uint32_t count) {
  if (count == 0) return;
  if (reinterpret_cast<uintptr_t>(address) % 4 == 0 && count <= UINT32_MAX / 4 && WatchPlain(address, 4 * count, count)) {
    std::memcpy(const_cast<void*>(address), buffer, 4 * size_t(count));
    return;
  }
  auto* words = static_cast<volatile uint32_t*>(address);
  const auto* in = static_cast<const uint8_t*>(buffer);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t word;
    std::memcpy(&word, in + 4 * i, 4);
    Write(words + i, 4, word);
  }
}

}  // namespace simboard::bus

namespace simboard::detail {

void CountViolation(ViolationKind kind, uint64_t accesses) { Add(CurrentCounters().violations[kind], accesses); }

bool ControllerLockHeld() { return bus::t_lockAnswer.known ? bus::t_lockAnswer.held : bus::AskLockHook(); }

}  // namespace simboard::detail

namespace simboard {
int MappedWindowCount() { return bus::MappedCount(); }
}  // namespace simboard
