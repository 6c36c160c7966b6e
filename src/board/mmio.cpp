// Memory-mapped I/O of the simulated board: the physical windows the board has,
// MmMapIoSpace / MmUnmapIoSpace, the register accessors that route each access
// to the window's model, the controller clock gate, and the NAND flash
// controller model (registers, handshake, buffer RAM, launches).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <bsp.h>
#include <ceddk.h>

#include "host.h"
#include "nand_models.h"


namespace simboard {

namespace {

using namespace detail;

// ---- the physical windows --------------------------------------------------------

enum class WindowKind { kBuffer, kControl, kUnused, kBootArgs };

struct Window {
  uint32_t phys;
  uint32_t size;
  WindowKind kind;
  uint8_t* mem = nullptr;   // backing memory, page aligned, allocated once
  uint32_t memSize = 0;
  int mapCount = 0;
};

// The controller's six windows (buffer RAM and registers, control, and four the
// driver maps but never touches) and the boot-argument area.
Window g_windows[] = {
    {0xF7FF0000, 0x1E44, WindowKind::kBuffer},
    {0x63FDB000, 0x38, WindowKind::kControl},
    {0x63FD8000, 0x10, WindowKind::kUnused},
    {0x63FDA000, 0x9C, WindowKind::kUnused},
    {0x53FE0000, 0x20, WindowKind::kUnused},
    {0x53F88000, 0x20, WindowKind::kUnused},
    {BSP_ARGS_PHYSICAL_BASE, BSP_ARGS_SIZE, WindowKind::kBootArgs},
};

std::once_flag g_windowsOnce;

void AllocateWindows() {
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  for (Window& w : g_windows) {
    w.memSize = uint32_t((w.size + pageSize - 1) / pageSize * pageSize);
    void* p = ::mmap(nullptr, w.memSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      std::fprintf(stderr, "simboard: cannot allocate the memory of a device window\n");
      std::abort();
    }
    w.mem = static_cast<uint8_t*>(p);
  }
}

Window* WindowOfAddress(const volatile void* address) {
  std::call_once(g_windowsOnce, AllocateWindows);
  auto a = reinterpret_cast<uintptr_t>(address);
  for (Window& w : g_windows)
    if (a >= reinterpret_cast<uintptr_t>(w.mem) && a < reinterpret_cast<uintptr_t>(w.mem) + w.memSize) return &w;
  return nullptr;
}

// ---- the NAND flash controller model ---------------------------------------------

// Buffer window layout.
constexpr uint32_t kMainBuffer = 0x0000;       // page data, 2048 bytes
constexpr uint32_t kSpareArea = 0x1000;        // 4 sections of 0x40, 16 bytes of spare each
constexpr uint32_t kSpareSection = 0x40;
constexpr uint32_t kSpareShare = kPageSpareBytes / (kPageDataBytes / 512);  // 16
constexpr uint32_t kSectors = kPageDataBytes / 512;                         // 4
constexpr uint32_t kRegCommand = 0x1E00;       // command pair: first in 0-7, second in 8-15
constexpr uint32_t kRegAddress0 = 0x1E04;      // column 0-15, row 0-15 in 16-31 (erase: row)
constexpr uint32_t kRegAddress8 = 0x1E24;      // row 16-31 in 0-15
constexpr uint32_t kRegConfig = 0x1E34;        // 4-6 field, 12-14 chip select, 16-23 status byte
constexpr uint32_t kRegEccStatus = 0x1E38;     // 4 bits per 512-byte sector, 0xF uncorrectable
constexpr uint32_t kRegStatusSummary = 0x1E3C;
constexpr uint32_t kRegLaunch = 0x1E40;
// Control window.
constexpr uint32_t kRegHandshake = 0x2C;
constexpr uint32_t kHsRequest = 1u << 0;
constexpr uint32_t kHsAcknowledge = 1u << 1;
constexpr uint32_t kHsProgramComplete = 1u << 28;
constexpr uint32_t kHsDone = 1u << 31;
// Launch values.
constexpr uint32_t kLaunchCommand = 0x01;
constexpr uint32_t kLaunchStatus = 0x20;
constexpr uint32_t kLaunchProgram = 0x40;
constexpr uint32_t kLaunchRead = 0x80;
constexpr uint32_t kLaunchErase = 0x200;

constexpr uint32_t kConfigChipSelectShift = 12;
constexpr uint32_t kConfigChipSelectMask = 7u << kConfigChipSelectShift;
constexpr uint32_t kConfigStatusShift = 16;
constexpr uint32_t kConfigStatusMask = 0xFFu << kConfigStatusShift;
// How the system's NAND driver and the boot loader leave the configuration:
// other set-up bits set, the 4-6 field not 0, chip 0 selected.
constexpr uint32_t kConfigPowerOn = 0x0C000921;
constexpr uint32_t kAddress8PowerOn = 0x5A5A0000;  // upper half: other set-up

constexpr uint8_t kCmdStatus = 0x70;
constexpr uint8_t kCmdReadId = 0x90;
constexpr uint8_t kCmdReset = 0xFF;

// Bus bytes of each operation: commands, address cycles, data (8-bit bus).
constexpr uint32_t kPageBusBytes = 2 + 5 + kPageRawBytes;
constexpr uint32_t kEraseBusBytes = 2 + 3;

struct Controller {
  std::mutex m;
  ControllerRegisters regs;
  bool statusMode = false;      // the last single command was the status command
  uint32_t flashOps = 0;        // flash operations since the fault settings were loaded
  uint64_t faultGeneration = 0;
  void PowerOn() {
    regs = ControllerRegisters{};
    regs.config = kConfigPowerOn;
    regs.address8 = kAddress8PowerOn;
    regs.chipStatus = chip::kStatusReady | chip::kStatusNotProtected;
    statusMode = false;
  }
  Controller() { PowerOn(); }
};
Controller g_nfc;
std::atomic<bool> g_clockOn{false};

uint8_t* BufferRam() { return g_windows[0].mem; }

void CountViolation(ViolationKind kind) { Add(CurrentCounters().violations[kind], 1); }

void SentCommand(uint8_t command) {
  if (command == kCmdReadId) CountViolation(kReadId);
  if (command == kCmdReset) CountViolation(kReset);
}

uint32_t PageRow() { return (g_nfc.regs.address0 >> 16) | ((g_nfc.regs.address8 & 0xFFFF) << 16); }

// Column addresses other than 0 are not part of this controller's use.
bool PageAddressValid() {
  if ((g_nfc.regs.address0 & 0xFFFF) == 0) return true;
  CountViolation(kBadAddress);
  return false;
}

void LaunchRead(const Faults& faults) {
  uint8_t data[kPageDataBytes], spare[kPageSpareBytes];
  chip::AddBusBytes(kPageBusBytes);
  const uint32_t row = PageRow();
  if (!PageAddressValid() || !chip::ReadPage(row, data, spare)) {
    g_nfc.regs.eccStatus = 0xFFFF;  // nothing came back: every sector uncorrectable
    return;
  }
  uint8_t* ram = BufferRam();
  std::memcpy(ram + kMainBuffer, data, kPageDataBytes);
  for (uint32_t s = 0; s < kSectors; ++s)
    std::memcpy(ram + kSpareArea + kSpareSection * s, spare + kSpareShare * s, kSpareShare);
  uint32_t ecc = 0;
  for (const Faults::Ecc& e : faults.ecc)
    if (e.page == row) ecc = (ecc & ~(0xFu << (4 * e.sector))) | (e.value & 0xF) << (4 * e.sector);
  g_nfc.regs.eccStatus = ecc;
}

void LaunchProgram() {
  uint8_t data[kPageDataBytes], spare[kPageSpareBytes];
  const uint8_t* ram = BufferRam();
  std::memcpy(data, ram + kMainBuffer, kPageDataBytes);
  for (uint32_t s = 0; s < kSectors; ++s)
    std::memcpy(spare + kSpareShare * s, ram + kSpareArea + kSpareSection * s, kSpareShare);
  chip::AddBusBytes(kPageBusBytes);
  bool ok = PageAddressValid() && chip::ProgramPage(PageRow(), data, spare);
  g_nfc.regs.chipStatus = uint8_t(chip::kStatusReady | chip::kStatusNotProtected | (ok ? 0 : chip::kStatusFail));
}

void LaunchErase() {
  chip::AddBusBytes(kEraseBusBytes);
  bool ok = chip::EraseBlock(g_nfc.regs.address0);
  g_nfc.regs.chipStatus = uint8_t(chip::kStatusReady | chip::kStatusNotProtected | (ok ? 0 : chip::kStatusFail));
}

// A write to the launch register runs the operation on the chip at once.
void Launch(uint32_t value) {
  std::shared_ptr<const FaultState> state = CurrentFaults();
  if (state->generation != g_nfc.faultGeneration) {
    g_nfc.faultGeneration = state->generation;
    g_nfc.flashOps = 0;
  }
  const Faults& faults = state->faults;
  const bool chip0 = (g_nfc.regs.config & kConfigChipSelectMask) == 0;
  const uint8_t first = uint8_t(g_nfc.regs.command), second = uint8_t(g_nfc.regs.command >> 8);
  bool flashOp = false;
  switch (value) {
    case kLaunchCommand:
      chip::AddBusBytes(1);
      SentCommand(first);
      g_nfc.statusMode = first == kCmdStatus;
      break;
    case kLaunchStatus: {
      chip::AddBusBytes(1);
      // Only chip 0 is fitted; an empty select or a read without the status
      // command reads the floating bus (0xFF: fail bit set).
      uint8_t status = chip0 && g_nfc.statusMode ? g_nfc.regs.chipStatus : 0xFF;
      g_nfc.regs.config = (g_nfc.regs.config & ~kConfigStatusMask) | uint32_t(status) << kConfigStatusShift;
      break;
    }
    case kLaunchProgram:
    case kLaunchRead:
    case kLaunchErase:
      SentCommand(first);
      SentCommand(second);
      g_nfc.statusMode = false;
      if (!chip0) break;
      flashOp = true;
      if (value == kLaunchRead) LaunchRead(faults);
      else if (value == kLaunchProgram) LaunchProgram();
      else LaunchErase();
      if (value == kLaunchProgram && !faults.neverProgramComplete) g_nfc.regs.handshake |= kHsProgramComplete;
      break;
    default:
      return;  // not a launch value of this controller: nothing starts
  }
  if (!faults.neverDone) g_nfc.regs.handshake |= kHsDone;
  if (flashOp && faults.powerCutAfter && ++g_nfc.flashOps == faults.powerCutAfter) {
    std::fprintf(stderr, "simboard: power cut after flash operation %u\n", faults.powerCutAfter);
    std::fflush(stderr);
    ::_exit(kPowerCutExitCode);
  }
}

void WriteHandshake(uint32_t value) {
  bool neverAck = CurrentFaults()->faults.neverAck;
  // The driver owns request, done and program-complete; acknowledge follows request.
  value &= ~kHsAcknowledge;
  if ((value & kHsRequest) && !neverAck) value |= kHsAcknowledge;
  g_nfc.regs.handshake = value;
}

// Register reads and writes, one 32-bit register at a time. False: no such register.
bool ReadRegister(WindowKind kind, uint32_t offset, uint32_t& value) {
  if (kind == WindowKind::kControl) {
    if (offset != kRegHandshake) return false;
    value = g_nfc.regs.handshake;
    return true;
  }
  if (kind != WindowKind::kBuffer) return false;
  switch (offset) {
    case kRegCommand: value = g_nfc.regs.command; return true;
    case kRegAddress0: value = g_nfc.regs.address0; return true;
    case kRegAddress8: value = g_nfc.regs.address8; return true;
    case kRegConfig: value = g_nfc.regs.config; return true;
    case kRegEccStatus: value = g_nfc.regs.eccStatus; return true;
    case kRegStatusSummary: value = g_nfc.regs.statusSummary; return true;
    case kRegLaunch: value = 0; return true;  // operations finish at once
    default: return false;
  }
}

bool WriteRegister(WindowKind kind, uint32_t offset, uint32_t value) {
  if (kind == WindowKind::kControl) {
    if (offset != kRegHandshake) return false;
    WriteHandshake(value);
    return true;
  }
  if (kind != WindowKind::kBuffer) return false;
  switch (offset) {
    case kRegCommand: g_nfc.regs.command = value; return true;
    case kRegAddress0: g_nfc.regs.address0 = value; return true;
    case kRegAddress8: g_nfc.regs.address8 = value; return true;
    case kRegConfig: g_nfc.regs.config = value; return true;
    case kRegEccStatus: return true;  // read-only
    case kRegStatusSummary: g_nfc.regs.statusSummary = value; return true;
    case kRegLaunch: Launch(value); return true;
    default: return false;
  }
}

bool IsBufferRam(uint32_t offset, uint32_t width) {
  return (offset + width <= kMainBuffer + kPageDataBytes) ||
         (offset >= kSpareArea && offset + width <= kSpareArea + kSpareSection * kSectors);
}

template <typename T>
T PlainRead(const volatile T* p) { return *p; }
template <typename T>
void PlainWrite(volatile T* p, T v) { *p = v; }

// One access through an accessor. Addresses outside every window are ordinary
// memory and accessed as such.
template <typename T>
T Access(volatile T* address, bool write, T value) {
  Window* w = WindowOfAddress(address);
  if (!w || w->kind == WindowKind::kBootArgs) {
    if (write) PlainWrite(address, value);
    return write ? value : PlainRead(address);
  }
  static const std::u16string kLockName = u"NAND_Flash_Controller_Lock";
  const uint32_t offset = uint32_t(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(w->mem));
  std::lock_guard<std::mutex> lock(g_nfc.m);
  if (!g_clockOn.load()) CountViolation(kClockGated);
  if (!ceplat::ThreadHoldsNamedMutex(kLockName)) CountViolation(kLockNotHeld);
  if (w->kind == WindowKind::kBuffer && IsBufferRam(offset, sizeof(T))) {
    if (write) PlainWrite(address, value);
    return write ? value : PlainRead(address);
  }
  if (offset % sizeof(T) || offset + sizeof(T) > w->size) {
    CountViolation(kUnknownOffset);
    return 0;
  }
  const uint32_t base = offset & ~3u, shift = (offset & 3) * 8;
  const uint32_t mask = sizeof(T) == 4 ? 0xFFFFFFFFu : ((1u << (8 * sizeof(T))) - 1) << shift;
  uint32_t reg = 0;
  if (!ReadRegister(w->kind, base, reg)) {
    CountViolation(kUnknownOffset);
    return 0;
  }
  if (!write) return T((reg & mask) >> shift);
  WriteRegister(w->kind, base, (reg & ~mask) | ((uint32_t(value) << shift) & mask));
  return value;
}

}  // namespace

ControllerRegisters ControllerSnapshot() {
  std::lock_guard<std::mutex> lock(g_nfc.m);
  ControllerRegisters r = g_nfc.regs;
  r.clockOn = g_clockOn.load();
  return r;
}

void ResetControllerModel() {
  std::lock_guard<std::mutex> lock(g_nfc.m);
  g_nfc.PowerOn();
  g_clockOn = false;
}

}  // namespace simboard

using simboard::Access;

extern "C" {

PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, ULONG NumberOfBytes, BOOLEAN CacheEnable) {
  using namespace simboard;
  std::call_once(g_windowsOnce, AllocateWindows);
  if (PhysicalAddress.HighPart != 0 || NumberOfBytes == 0) return nullptr;
  const uint64_t start = PhysicalAddress.LowPart, end = start + NumberOfBytes;
  std::shared_ptr<const detail::FaultState> state = detail::CurrentFaults();
  for (Window& w : g_windows) {
    if (start < w.phys || end > uint64_t(w.phys) + w.size) continue;
    for (uint32_t refused : state->faults.unmappableRanges)
      if (refused >= w.phys && refused < w.phys + w.size) return nullptr;
    if (w.kind == WindowKind::kBootArgs) {
      // What the boot loader left: its name as 8-bit text, the rest zero.
      const std::string& name = Config().bootLoaderName;
      std::memset(w.mem, 0, w.size);
      std::memcpy(w.mem + BSP_ARGS_BOOTLOADER_NAME_OFFSET, name.data(),
                  std::min<size_t>(name.size(), kBootLoaderNameMax));
    }
    std::lock_guard<std::mutex> lock(g_nfc.m);
    ++w.mapCount;
    return w.mem + (start - w.phys);
  }
  return nullptr;
}

VOID MmUnmapIoSpace(PVOID BaseAddress, ULONG NumberOfBytes) {
  using namespace simboard;
  Window* w = WindowOfAddress(BaseAddress);
  if (!w) return;
  std::lock_guard<std::mutex> lock(g_nfc.m);
  if (w->mapCount > 0) --w->mapCount;
}

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register) { return Access<UCHAR>(Register, false, 0); }
USHORT READ_REGISTER_USHORT(volatile USHORT* Register) { return Access<USHORT>(Register, false, 0); }
ULONG READ_REGISTER_ULONG(volatile ULONG* Register) { return Access<ULONG>(Register, false, 0); }
VOID WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value) { Access<UCHAR>(Register, true, Value); }
VOID WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value) { Access<USHORT>(Register, true, Value); }
VOID WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value) { Access<ULONG>(Register, true, Value); }

BOOL DDKClockSetGatingMode(DDK_CLOCK_GATE_INDEX index, DDK_CLOCK_GATE_MODE mode) {
  if (index != DDK_CLOCK_GATE_INDEX_NFC) return TRUE;  // the board's other clocks are not modelled
  switch (mode) {
    case DDK_CLOCK_GATE_MODE_ENABLED_ALL:
    case DDK_CLOCK_GATE_MODE_ENABLED_RUN: simboard::g_clockOn = true; return TRUE;
    case DDK_CLOCK_GATE_MODE_DISABLED: simboard::g_clockOn = false; return TRUE;
    default: return FALSE;
  }
}

}  // extern "C"
