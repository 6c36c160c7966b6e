// The NAND flash controller model: its windows on the board's bus, registers,
// handshake, buffer RAM and launches on the chip; the clock input and the
// watchers of register accesses (clock gated, controller lock not held). Also the
// boot-argument area, the other memory window the driver maps.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "board_files.h"
#include "bus.h"
#include "nand_models.h"


namespace simboard {

namespace {

using namespace detail;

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

// The controller's lock: held for one launch (the chip operation, microseconds
// at most) and almost never contended, so a waiter spins, yielding the processor.
class RegisterLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// The registers the accessors reach, a 32-bit word each. A register access by
// any thread is one atomic load or store of its word, indivisible as a bus
// access of the hardware is, so register accesses take no lock (a write of part
// of a register changes its word in one atomic step). A launch takes the
// controller's lock, reads the registers it needs once, and runs the operation.
struct Registers {
  std::atomic<uint32_t> command{0}, address0{0}, address8{0}, config{0}, eccStatus{0}, statusSummary{0},
      handshake{0};
};

struct Controller {
  RegisterLock m;               // launches and the power-on state
  Registers regs;
  // Under m:
  uint8_t chipStatus = 0;       // the chip's status byte as a status read delivers it
  bool statusMode = false;      // the last single command was the status command
  uint32_t flashOps = 0;        // flash operations since the fault settings were loaded
  uint64_t faultGeneration = 0;
  void PowerOn() {
    for (std::atomic<uint32_t>* r : {&regs.command, &regs.address0, &regs.eccStatus, &regs.statusSummary,
                                     &regs.handshake})
      r->store(0, std::memory_order_relaxed);
    regs.config.store(kConfigPowerOn, std::memory_order_relaxed);
    regs.address8.store(kAddress8PowerOn, std::memory_order_relaxed);
    chipStatus = chip::kStatusReady | chip::kStatusNotProtected;
    statusMode = false;
  }
  Controller() { PowerOn(); }
};

uint32_t Load(const std::atomic<uint32_t>& r) { return r.load(std::memory_order_relaxed); }
Controller g_nfc;
std::atomic<bool> g_clockOn{false};
uint8_t* g_bufferRam = nullptr;  // the buffer window's memory, set when it is attached

uint8_t* BufferRam() { return g_bufferRam; }

void SentCommand(uint8_t command) {
  if (command == kCmdReadId) CountViolation(kReadId);
  if (command == kCmdReset) CountViolation(kReset);
}

// The registers a launch goes by, as they stand when it starts.
struct LaunchRegisters {
  uint32_t command, address0, address8, config;
  uint32_t PageRow() const { return (address0 >> 16) | ((address8 & 0xFFFF) << 16); }
  // Column addresses other than 0 are not part of this controller's use.
  bool PageAddressValid() const {
    if ((address0 & 0xFFFF) == 0) return true;
    CountViolation(kBadAddress);
    return false;
  }
};

// The page goes from the flash file straight into buffer RAM.
void LaunchRead(const LaunchRegisters& r, const Faults& faults) {
  chip::AddBusBytes(kPageBusBytes);
  const uint32_t row = r.PageRow();
  const uint8_t* page = r.PageAddressValid() ? chip::ReadPage(row) : nullptr;
  if (!page) {
    g_nfc.regs.eccStatus.store(0xFFFF, std::memory_order_relaxed);  // nothing came back: every sector uncorrectable
    return;
  }
  uint8_t* ram = BufferRam();
  std::memcpy(ram + kMainBuffer, page, kPageDataBytes);
  for (uint32_t s = 0; s < kSectors; ++s)
    std::memcpy(ram + kSpareArea + kSpareSection * s, page + kPageDataBytes + kSpareShare * s, kSpareShare);
  uint32_t ecc = 0;
  for (const Faults::Ecc& e : faults.ecc)
    if (e.page == row) ecc = (ecc & ~(0xFu << (4 * e.sector))) | (e.value & 0xF) << (4 * e.sector);
  g_nfc.regs.eccStatus.store(ecc, std::memory_order_relaxed);
}

// The data go from buffer RAM straight into the flash file; only the spare
// shares, spread over four sections, are gathered first.
void LaunchProgram(const LaunchRegisters& r) {
  uint8_t spare[kPageSpareBytes];
  const uint8_t* ram = BufferRam();
  for (uint32_t s = 0; s < kSectors; ++s)
    std::memcpy(spare + kSpareShare * s, ram + kSpareArea + kSpareSection * s, kSpareShare);
  chip::AddBusBytes(kPageBusBytes);
  bool ok = r.PageAddressValid() && chip::ProgramPage(r.PageRow(), ram + kMainBuffer, spare);
  g_nfc.chipStatus = uint8_t(chip::kStatusReady | chip::kStatusNotProtected | (ok ? 0 : chip::kStatusFail));
}

void TornProgram(const LaunchRegisters& r, const Faults& faults) {
  uint8_t data[kPageDataBytes], spare[kPageSpareBytes];
  const uint8_t* ram = BufferRam();
  std::memcpy(data, ram + kMainBuffer, kPageDataBytes);
  for (uint32_t s = 0; s < kSectors; ++s)
    std::memcpy(spare + kSpareShare * s, ram + kSpareArea + kSpareSection * s, kSpareShare);
  chip::TornProgramPage(r.PageRow(), data, spare, faults.tornSeed, faults.powerCutAfter);
}

void LaunchErase(const LaunchRegisters& r) {
  chip::AddBusBytes(kEraseBusBytes);
  bool ok = chip::EraseBlock(r.address0);
  g_nfc.chipStatus = uint8_t(chip::kStatusReady | chip::kStatusNotProtected | (ok ? 0 : chip::kStatusFail));
}

// A read or program of a page the hold-page fault names holds the process once
// the launch is over and the controller's lock is free again: this thread waits
// until the board's fault settings change, and the board directory's file
// "held" ("PID PAGE") says meanwhile that it does.
struct PendingHold {
  bool pending = false;
  uint32_t page = 0;
  uint64_t generation = 0;
};
thread_local PendingHold t_hold;

[[gnu::noinline, gnu::cold]] void HoldIfAsked() {
  if (!t_hold.pending) return;
  const PendingHold hold = t_hold;
  t_hold = PendingHold{};
  const std::string marker = BoardDirectory() + "/" + files::kHeld;
  WriteFileAtomic(marker, std::to_string(::getpid()) + " " + std::to_string(hold.page) + "\n");
  while (OperationFaults().generation == hold.generation) ::usleep(1000);
  std::remove(marker.c_str());
}

// A write to the launch register runs the operation on the chip at once, with
// the fault settings as they stand at this launch.
// Kept out of the register handlers, so that every other register access does
// not pay for the launch's frame.
[[gnu::noinline]] void Launch(uint32_t value) {
  std::lock_guard<RegisterLock> lock(g_nfc.m);
  const LaunchRegisters r{Load(g_nfc.regs.command), Load(g_nfc.regs.address0), Load(g_nfc.regs.address8),
                          Load(g_nfc.regs.config)};
  const FaultState& state = OperationFaults();
  if (state.generation != g_nfc.faultGeneration) {
    g_nfc.faultGeneration = state.generation;
    g_nfc.flashOps = 0;
  }
  const Faults& faults = state.faults;
  const bool chip0 = (r.config & kConfigChipSelectMask) == 0;
  const uint8_t first = uint8_t(r.command), second = uint8_t(r.command >> 8);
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
      uint8_t status = chip0 && g_nfc.statusMode ? g_nfc.chipStatus : 0xFF;
      // The status field only: a write of the other bits meanwhile stays.
      uint32_t config = Load(g_nfc.regs.config);
      while (!g_nfc.regs.config.compare_exchange_weak(
          config, (config & ~kConfigStatusMask) | uint32_t(status) << kConfigStatusShift, std::memory_order_relaxed)) {
      }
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
      if (faults.powerCutTorn && faults.powerCutAfter && g_nfc.flashOps + 1 == faults.powerCutAfter &&
          value != kLaunchRead) {
        // The power fails while the chip programs or erases: it stops half done.
        if (r.PageAddressValid() || value == kLaunchErase) {
          if (value == kLaunchProgram) TornProgram(r, faults);
          else chip::TornEraseBlock(r.address0, faults.tornSeed, faults.powerCutAfter);
        }
        std::fprintf(stderr, "simboard: power cut during flash operation %u\n", faults.powerCutAfter);
        std::fflush(stderr);
        ::_exit(kPowerCutExitCode);
      }
      if (value == kLaunchRead) LaunchRead(r, faults);
      else if (value == kLaunchProgram) LaunchProgram(r);
      else LaunchErase(r);
      if (value == kLaunchProgram && !faults.neverProgramComplete)
        g_nfc.regs.handshake.fetch_or(kHsProgramComplete, std::memory_order_relaxed);
      break;
    default:
      return;  // not a launch value of this controller: nothing starts
  }
  if (!faults.neverDone) g_nfc.regs.handshake.fetch_or(kHsDone, std::memory_order_relaxed);
  if (flashOp && value != kLaunchErase && !faults.holdPages.empty() &&
      std::find(faults.holdPages.begin(), faults.holdPages.end(), r.PageRow()) != faults.holdPages.end())
    t_hold = {true, r.PageRow(), state.generation};
  if (flashOp && faults.powerCutAfter && ++g_nfc.flashOps == faults.powerCutAfter) {
    std::fprintf(stderr, "simboard: power cut after flash operation %u\n", faults.powerCutAfter);
    std::fflush(stderr);
    ::_exit(kPowerCutExitCode);
  }
}

// What a write of value to the handshake register leaves there: the driver
// owns request, done and program-complete; acknowledge follows request (the
// faults are asked only then).
uint32_t HandshakeAfterWrite(uint32_t value) {
  value &= ~kHsAcknowledge;
  if ((value & kHsRequest) && !OperationFaults().faults.neverAck) value |= kHsAcknowledge;
  return value;
}

enum class WindowKind { kBuffer, kControl, kUnused };

// The register word at a 32-bit aligned offset of a window; null for none. The
// launch register (which reads 0) and the ECC status (read-only) are told
// apart by the callers.
std::atomic<uint32_t>* RegisterAt(WindowKind kind, uint32_t offset) {
  if (kind == WindowKind::kControl) return offset == kRegHandshake ? &g_nfc.regs.handshake : nullptr;
  if (kind != WindowKind::kBuffer) return nullptr;
  switch (offset) {
    case kRegCommand: return &g_nfc.regs.command;
    case kRegAddress0: return &g_nfc.regs.address0;
    case kRegAddress8: return &g_nfc.regs.address8;
    case kRegConfig: return &g_nfc.regs.config;
    case kRegEccStatus: return &g_nfc.regs.eccStatus;
    case kRegStatusSummary: return &g_nfc.regs.statusSummary;
    default: return nullptr;
  }
}

// One access through an accessor to the registers of one of the controller's
// windows, after the bus has watched it (clock, lock: every window of the
// controller asks the bus to, see kBufferOps) and served buffer RAM itself; the
// windows' sizes are those registered below. False: nothing at that offset.
// Inlined into the handlers of each window kind: it is most of the work of each
// register access.
[[gnu::always_inline]] inline bool Access(WindowKind kind, uint32_t size, uint32_t offset, unsigned width, bool write,
                                          uint32_t* value) {
  if ((offset & (width - 1)) || offset + width > size) return false;  // width: 1, 2 or 4
  const uint32_t base = offset & ~3u;
  const bool launch = kind == WindowKind::kBuffer && base == kRegLaunch;
  std::atomic<uint32_t>* reg = launch ? nullptr : RegisterAt(kind, base);
  if (!reg && !launch) return false;
  const uint32_t shift = (offset & 3) * 8;
  const uint32_t mask = width == 4 ? ~0u : ((1u << (8 * width)) - 1) << shift;
  if (!write) {
    *value = launch ? 0 : (Load(*reg) & mask) >> shift;  // launch: operations finish at once
    return true;
  }
  const uint32_t given = (*value << shift) & mask;
  if (launch) {
    Launch(given);  // the rest of the word reads 0
    return true;
  }
  if (reg == &g_nfc.regs.eccStatus) return true;  // read-only
  const bool handshake = reg == &g_nfc.regs.handshake;
  if (width == 4) {  // the whole register: nothing to keep
    reg->store(handshake ? HandshakeAfterWrite(given) : given, std::memory_order_relaxed);
    return true;
  }
  uint32_t old = Load(*reg), now;
  do {
    now = (old & ~mask) | given;
    if (handshake) now = HandshakeAfterWrite(now);
  } while (!reg->compare_exchange_weak(old, now, std::memory_order_relaxed));
  return true;
}

// ---- the windows on the bus -------------------------------------------------------

struct ControllerWindow {
  WindowKind kind;
  uint32_t size;
};

// The handlers of one kind of window (opaque: its ControllerWindow).
template <WindowKind kind>
SIMBOARD_BUS_CALL uint64_t ReadWindow(void* opaque, uint32_t offset, unsigned width) {
  uint32_t value = 0;
  if (!Access(kind, static_cast<const ControllerWindow*>(opaque)->size, offset, width, false, &value)) return 0;
  return bus::kBusPresent | value;
}
template <WindowKind kind>
SIMBOARD_BUS_CALL bool WriteWindow(void* opaque, uint32_t offset, unsigned width, uint32_t value) {
  const bool done = Access(kind, static_cast<const ControllerWindow*>(opaque)->size, offset, width, true, &value);
  if (__builtin_expect(t_hold.pending, false)) HoldIfAsked();
  return done;
}
// The registers the bus serves itself (whole-word reads, and writes without
// effects); the launch register and sub-word accesses come to the handlers, and
// so do writes of the ECC status (read-only) and of the handshake (acknowledge).
std::atomic<uint32_t>* const kBufferRegisters[] = {
    &g_nfc.regs.command,   &g_nfc.regs.address0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    &g_nfc.regs.address8,  nullptr,              nullptr, nullptr, &g_nfc.regs.config, &g_nfc.regs.eccStatus,
    &g_nfc.regs.statusSummary};
static_assert(kRegCommand + 4 * 9 == kRegAddress8 && kRegCommand + 4 * 13 == kRegConfig &&
                  kRegCommand + 4 * 14 == kRegEccStatus && kRegCommand + 4 * 15 == kRegStatusSummary &&
                  std::size(kBufferRegisters) == 16,
              "the buffer window's register words");
std::atomic<uint32_t>* const kControlRegisters[] = {&g_nfc.regs.handshake};

// Every access of every window of the controller is watched for the clock and
// the lock, registers and buffer RAM alike.
const bus::WindowOps kControlOps{ReadWindow<WindowKind::kControl>, WriteWindow<WindowKind::kControl>, nullptr, {},
                                 kRegHandshake, 1, kControlRegisters, 1u << 0, &g_clockOn, true};
const bus::WindowOps kUnusedOps{ReadWindow<WindowKind::kUnused>, WriteWindow<WindowKind::kUnused>, nullptr, {},
                                0, 0, nullptr, 0, &g_clockOn, true};
// The buffer window: page data and the four spare sections are the controller's
// RAM, plain memory served by the bus.
const bus::WindowOps kBufferOps{ReadWindow<WindowKind::kBuffer>, WriteWindow<WindowKind::kBuffer>, nullptr,
                                {{kMainBuffer, kPageDataBytes}, {kSpareArea, kSpareSection * kSectors}},
                                kRegCommand, 16, kBufferRegisters, 1u << 14, &g_clockOn, true};

// The controller's six windows: buffer RAM and registers, control, and four the
// driver maps but never touches.
ControllerWindow g_controllerWindows[] = {
    {WindowKind::kBuffer, 0x1E44},
    {WindowKind::kControl, 0x38},
    {WindowKind::kUnused, 0x10},
    {WindowKind::kUnused, 0x9C},
    {WindowKind::kUnused, 0x20},
    {WindowKind::kUnused, 0x20},
};
constexpr uint32_t kControllerWindowBases[] = {0xF7FF0000, 0x63FDB000, 0x63FD8000, 0x63FDA000, 0x53FE0000, 0x53F88000};
constexpr const char* kControllerWindowNames[] = {"nfc-buffer", "nfc-control", "nfc-unused-0", "nfc-unused-1",
                                                  "nfc-unused-2", "nfc-unused-3"};

// ---- the boot-argument area -------------------------------------------------------
// What the boot loader left: its name as 8-bit text at 0x44, the rest zero;
// written afresh at each map. Plain memory otherwise.

void BootArgumentsMapped(void*, uint8_t* memory, uint32_t size) {
  const std::string& name = Config().bootLoaderName;
  std::memset(memory, 0, size);
  std::memcpy(memory + kBootArgsNameOffset, name.data(), std::min<size_t>(name.size(), kBootLoaderNameMax));
}
const bus::WindowOps kBootArgsOps{nullptr, nullptr, BootArgumentsMapped};

}  // namespace

ControllerRegisters ControllerSnapshot() {
  std::lock_guard<RegisterLock> lock(g_nfc.m);
  ControllerRegisters r;
  r.command = Load(g_nfc.regs.command);
  r.address0 = Load(g_nfc.regs.address0);
  r.address8 = Load(g_nfc.regs.address8);
  r.config = Load(g_nfc.regs.config);
  r.eccStatus = Load(g_nfc.regs.eccStatus);
  r.statusSummary = Load(g_nfc.regs.statusSummary);
  r.handshake = Load(g_nfc.regs.handshake);
  r.chipStatus = g_nfc.chipStatus;
  r.clockOn = g_clockOn.load();
  return r;
}

void ResetControllerModel() {
  std::lock_guard<RegisterLock> lock(g_nfc.m);
  g_nfc.PowerOn();
  g_clockOn = false;
}

void SetNandControllerClock(bool on) {
  // A bracket begins: the board's files are looked at again before its first
  // operation, so that an edit by hand reaches the next driver call.
  if (on) MarkBoardStaleIfFilesChanged();
  g_clockOn = on;
}

namespace detail {

void AttachNandController() {
  for (size_t i = 0; i < std::size(g_controllerWindows); ++i) {
    uint8_t* memory = bus::RegisterWindow({kControllerWindowNames[i], kControllerWindowBases[i],
                                           g_controllerWindows[i].size,
                                           g_controllerWindows[i].kind == WindowKind::kBuffer    ? &kBufferOps
                                           : g_controllerWindows[i].kind == WindowKind::kControl ? &kControlOps
                                                                                                 : &kUnusedOps,
                                           &g_controllerWindows[i]});
    if (g_controllerWindows[i].kind == WindowKind::kBuffer) g_bufferRam = memory;
  }
}

void AttachBootArguments() {
  bus::RegisterWindow({"boot-args", kBootArgsPhysicalBase, kBootArgsBytes, &kBootArgsOps, nullptr});
}

}  // namespace detail

}  // namespace simboard
