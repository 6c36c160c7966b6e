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
};

// Stable addresses: the page table below points into it.
std::deque<Mapped>& Windows() {
  static std::deque<Mapped> windows;
  return windows;
}

// The window of each page of the region (see BusRegion), for MmUnmapIoSpace.
Mapped* g_owner[kRegionPages] = {};

// Memory for a window of `bytes` (whole pages) from the region, with a page
// without access after it; null when the region is full.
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
  const BusPage* p = PageOf(reinterpret_cast<uintptr_t>(address));
  return p ? g_owner[p - g_region.pages] : nullptr;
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

// True when [offset, offset + width) lies in one of the window's plain memory ranges.
bool InRanges(const WindowOps& ops, uint32_t offset, unsigned width) {
  for (const WindowOps::Range& r : ops.memoryRanges)
    if (offset - r.offset < r.bytes && offset + width - r.offset <= r.bytes) return true;
  return false;
}

// The handlers of a page on which a window has more than one plain memory range
// (opaque: its Mapped), after the watchers: each range is looked for here, the
// rest goes on to the window's own handlers.
SIMBOARD_BUS_CALL uint64_t RangesRead(void* opaque, uint32_t offset, unsigned width) {
  const Mapped& w = *static_cast<const Mapped*>(opaque);
  if (InRanges(*w.window.ops, offset, width) || !w.window.ops->read)
    return kBusPresent | PlainAccess(w.memory + offset, width, false, 0);
  return w.window.ops->read(w.window.opaque, offset, width);
}

SIMBOARD_BUS_CALL bool RangesWrite(void* opaque, uint32_t offset, unsigned width, uint32_t value) {
  const Mapped& w = *static_cast<const Mapped*>(opaque);
  if (InRanges(*w.window.ops, offset, width) || !w.window.ops->write) {
    PlainAccess(w.memory + offset, width, true, value);
    return true;
  }
  return w.window.ops->write(w.window.opaque, offset, width, value);
}

const std::atomic<bool> g_alwaysOn{true};  // the clock of a window without one

// The page table's entry for page `page` (from the window's start) of window w.
BusPage PageEntry(Mapped& w, uint32_t page) {
  BusPage p;
  p.memory = reinterpret_cast<uintptr_t>(w.memory);
  p.clockOn = &g_alwaysOn;
  const WindowOps* ops = w.window.ops;
  if (!ops) return p;  // plain memory
  p.read = ops->read;
  p.write = ops->write;
  p.opaque = w.window.opaque;
  if (ops->clockOn) p.clockOn = ops->clockOn;
  p.controllerLock = ops->controllerLock;
  const uint64_t registersEnd = ops->registerOffset + 4 * uint64_t(ops->registerCount);
  bool registersFit = ops->registers && ops->registerOffset % 4 == 0 && registersEnd <= w.window.size &&
                      ops->registerCount <= 32;
  for (const WindowOps::Range& r : ops->memoryRanges)
    if (r.bytes && r.offset < registersEnd && ops->registerOffset < r.offset + uint64_t(r.bytes)) registersFit = false;
  if (registersFit) {
    p.registerAddress = p.memory + ops->registerOffset;
    p.registerCount = ops->registerCount;
    p.registers = ops->registers;
    p.writeHandled = ops->writeHandled;
  } else if (ops->registerCount) {
    std::fprintf(stderr, "simboard: the registers of the device window %s do not fit it; its handlers serve them\n",
                 w.window.name);
  }
  const uint64_t first = uint64_t(page) << g_region.pageShift, end = first + (1u << g_region.pageShift);
  int ranges = 0;
  for (const WindowOps::Range& r : ops->memoryRanges) {
    if (r.bytes == 0 || r.offset + uint64_t(r.bytes) > w.window.size) continue;
    if (r.offset >= end || r.offset + uint64_t(r.bytes) <= first) continue;  // not on this page
    p.plainOffset = r.offset;
    p.plainBytes = r.bytes;
    ++ranges;
  }
  if (ranges > 1) {
    p.plainOffset = p.plainBytes = 0;
    p.read = RangesRead;
    p.write = RangesWrite;
    p.opaque = &w;
  }
  return p;
}

LockHeldHook g_lockHook = nullptr;

// A forked child's one thread owns none of its parent's mutexes.
[[maybe_unused]] const int g_forkWatch = pthread_atfork(nullptr, nullptr, [] { t_lockAnswer = kLockUnknown; });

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
    // The pages' entries first, then the bytes in use: an accessor that finds an
    // address inside finds its entry complete.
    const uint32_t first = g_region.bytes.load() >> g_region.pageShift;
    for (uint32_t page = 0; page < m.memorySize >> g_region.pageShift; ++page) {
      g_owner[first + page] = &Windows().back();
      g_region.pages[first + page] = PageEntry(Windows().back(), page);
    }
    g_region.bytes.fetch_add(m.memorySize + (1u << g_region.pageShift), std::memory_order_release);  // and its guard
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

void SetControllerLockHook(LockHeldHook hook) { g_lockHook = hook; }

void ThreadMutexesChanged() { t_lockAnswer = kLockUnknown; }

BusRegion g_region;
__thread uint8_t t_lockAnswer;

bool AskLockHook() {
  const bool held = !g_lockHook || g_lockHook();
  t_lockAnswer = held ? kLockHeld : kLockNotHeld;
  return held;
}

void CountWatched(bool clockGated, bool lockNotHeld, uint32_t accesses) {
  if (clockGated) detail::CountViolation(detail::kClockGated, accesses);
  if (lockNotHeld) detail::CountViolation(detail::kLockNotHeld, accesses);
}

void CountUnknownOffset() { detail::CountViolation(detail::kUnknownOffset); }

// A run inside one plain range is watched once and every word of it counted:
// the thread's lock cannot change within the call, and the clock is taken as
// it stands when the run begins. A run that leaves the range, or does not lie
// in one, is made word by word, each word routed as a single access.
namespace {
// True when the run lies in one plain range; it has then been watched.
[[gnu::always_inline]] inline bool PlainRun(const volatile void* address, uint32_t count) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  if (a % 4 != 0 || count > UINT32_MAX / 4) return false;
  const BusPage* p = PageOf(a);
  if (!p || !InPlain(*p, uint32_t(a - p->memory), 4 * count)) return false;
  Watch(*p, count);
  return true;
}
}  // namespace

void ReadBuffer(const volatile void* address, void* buffer, uint32_t count) {
  if (count == 0) return;
  if (PlainRun(address, count)) {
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
  if (PlainRun(address, count)) {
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

bool ControllerLockHeld() { return bus::LockHeld(); }

}  // namespace simboard::detail

namespace simboard {
int MappedWindowCount() { return bus::MappedCount(); }
}  // namespace simboard
