// The board's physical bus: the windows of its device models, their backing
// memory and the routing of each access to the window's handlers.
#include "bus.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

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

std::vector<Mapped>& Windows() {
  static std::vector<Mapped> windows;
  return windows;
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
  AttachDevices();
  auto a = reinterpret_cast<uintptr_t>(address);
  for (Mapped& w : Windows())
    if (w.memory && a >= reinterpret_cast<uintptr_t>(w.memory) &&
        a < reinterpret_cast<uintptr_t>(w.memory) + w.memorySize)
      return &w;
  return nullptr;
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

}  // namespace

uint8_t* RegisterWindow(const Window& window) {
  Mapped m;
  m.window = window;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  m.memorySize = uint32_t((window.size + pageSize - 1) / pageSize * pageSize);
  void* p = ::mmap(nullptr, m.memorySize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    // The window stays on the bus but cannot be mapped: MmMapIoSpace fails for it.
    std::fprintf(stderr, "simboard: cannot allocate the memory of the device window %s\n", window.name);
    m.memorySize = 0;
  } else {
    m.memory = static_cast<uint8_t*>(p);
  }
  Windows().push_back(m);
  return m.memory;
}

uint8_t* Map(uint32_t base, uint32_t bytes) {
  AttachDevices();
  if (bytes == 0) return nullptr;
  const uint64_t start = base, end = start + bytes;
  std::shared_ptr<const detail::FaultState> state = detail::CurrentFaults();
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

uint32_t Read(const volatile void* address, unsigned width) {
  Mapped* w = WindowOfAddress(address);
  auto* a = const_cast<volatile void*>(address);
  if (!w || !w->window.ops || !w->window.ops->read) return PlainAccess(a, width, false, 0);
  const uint32_t offset = uint32_t(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(w->memory));
  uint32_t value = 0;
  if (!w->window.ops->read(w->window.opaque, w->memory, offset, width, &value)) {
    detail::CountViolation(detail::kUnknownOffset);
    return 0;
  }
  return value;
}

void Write(volatile void* address, unsigned width, uint32_t value) {
  Mapped* w = WindowOfAddress(address);
  if (!w || !w->window.ops || !w->window.ops->write) {
    PlainAccess(address, width, true, value);
    return;
  }
  const uint32_t offset = uint32_t(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(w->memory));
  if (!w->window.ops->write(w->window.opaque, w->memory, offset, width, value))
    detail::CountViolation(detail::kUnknownOffset);
}

void SetControllerLockHook(LockHeldHook hook) { g_lockHook = hook; }

}  // namespace simboard::bus

namespace simboard::detail {

void CountViolation(ViolationKind kind) { Add(CurrentCounters().violations[kind], 1); }

bool ControllerLockHeld() { return !bus::g_lockHook || bus::g_lockHook(); }

}  // namespace simboard::detail

namespace simboard {
int MappedWindowCount() { return bus::MappedCount(); }
}  // namespace simboard
