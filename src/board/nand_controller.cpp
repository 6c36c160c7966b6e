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

// The registers' lock: held for one register access or launch (microseconds at
// most) and almost never contended, so a waiter spins, yielding the processor.
class RegisterLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

struct Controller {
  RegisterLock m;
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
uint8_t* g_bufferRam = nullptr;  // the buffer window's memory, set when it is attached

uint8_t* BufferRam() { return g_bufferRam; }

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

// The page goes from the flash file straight into buffer RAM.
void LaunchRead(const Faults& faults) {
  chip::AddBusBytes(kPageBusBytes);
  const uint32_t row = PageRow();
  const uint8_t* page = PageAddressValid() ? chip::ReadPage(row) : nullptr;
  if (!page) {
    g_nfc.regs.eccStatus = 0xFFFF;  // nothing came back: every sector uncorrectable
    return;
  }
  uint8_t* ram = BufferRam();
  std::memcpy(ram + kMainBuffer, page, kPageDataBytes);
  for (uint32_t s = 0; s < kSectors; ++s)
    std::memcpy(ram + kSpareArea + kSpareSection * s, page + kPageDataBytes + kSpareShare * s, kSpareShare);
  uint32_t ecc = 0;
  for (const Faults::Ecc& e : faults.ecc)
    if (e.page == row) ecc = (ecc & ~(0xFu << (4 * e.sector))) | (e.value & 0xF) << (4 * e.sector);
  g_nfc.regs.eccStatus = ecc;
}

// The data go from buffer RAM straight into the flash file; only the spare
// shares, spread over four sections, are gathered first.
void LaunchProgram() {
  uint8_t spare[kPageSpareBytes];
  const uint8_t* ram = BufferRam();
  for (uint32_t s = 0; s < kSectors; ++s)
    std::memcpy(spare + kSpareShare * s, ram + kSpareArea + kSpareSection * s, kSpareShare);
  chip::AddBusBytes(kPageBusBytes);
  bool ok = PageAddressValid() && chip::ProgramPage(PageRow(), ram + kMainBuffer, spare);
  g_nfc.regs.chipStatus = uint8_t(chip::kStatusReady | chip::kStatusNotProtected | (ok ? 0 : chip::kStatusFail));
}

void TornProgram(const Faults& faults) {
  uint8_t data[kPageDataBytes], spare[kPageSpareBytes];
  const uint8_t* ram = BufferRam();
  std::memcpy(data, ram + kMainBuffer, kPageDataBytes);
  for (uint32_t s = 0; s < kSectors; ++s)
    std::memcpy(spare + kSpareShare * s, ram + kSpareArea + kSpareSection * s, kSpareShare);
  chip::TornProgramPage(PageRow(), data, spare, faults.tornSeed, faults.powerCutAfter);
}

void LaunchErase() {
  chip::AddBusBytes(kEraseBusBytes);
  bool ok = chip::EraseBlock(g_nfc.regs.address0);
  g_nfc.regs.chipStatus = uint8_t(chip::kStatusReady | chip::kStatusNotProtected | (ok ? 0 : chip::kStatusFail));
}

// A read or program of a page the hold-page fault names holds the process once
// the launch is over and the registers' lock is free again: this thread waits
// until the board's fault settings change, and the board directory's file
// "held" ("PID PAGE") says meanwhile that it does.
struct PendingHold {
  bool pending = false;
  uint32_t page = 0;
  uint64_t generation = 0;
};
thread_local PendingHold t_hold;

void HoldIfAsked() {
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
void Launch(uint32_t value) {
  const FaultState& state = OperationFaults();
  if (state.generation != g_nfc.faultGeneration) {
    g_nfc.faultGeneration = state.generation;
    g_nfc.flashOps = 0;
  }
  const Faults& faults = state.faults;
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
      if (faults.powerCutTorn && faults.powerCutAfter && g_nfc.flashOps + 1 == faults.powerCutAfter &&
          value != kLaunchRead) {
        // The power fails while the chip programs or erases: it stops half done.
        if (PageAddressValid() || value == kLaunchErase) {
          if (value == kLaunchProgram) TornProgram(faults);
          else chip::TornEraseBlock(g_nfc.regs.address0, faults.tornSeed, faults.powerCutAfter);
        }
        std::fprintf(stderr, "simboard: power cut during flash operation %u\n", faults.powerCutAfter);
        std::fflush(stderr);
        ::_exit(kPowerCutExitCode);
      }
      if (value == kLaunchRead) LaunchRead(faults);
      else if (value == kLaunchProgram) LaunchProgram();
      else LaunchErase();
      if (value == kLaunchProgram && !faults.neverProgramComplete) g_nfc.regs.handshake |= kHsProgramComplete;
      break;
    default:
      return;  // not a launch value of this controller: nothing starts
  }
  if (!faults.neverDone) g_nfc.regs.handshake |= kHsDone;
  if (flashOp && value != kLaunchErase && !faults.holdPages.empty() &&
      std::find(faults.holdPages.begin(), faults.holdPages.end(), PageRow()) != faults.holdPages.end())
    t_hold = {true, PageRow(), state.generation};
  if (flashOp && faults.powerCutAfter && ++g_nfc.flashOps == faults.powerCutAfter) {
    std::fprintf(stderr, "simboard: power cut after flash operation %u\n", faults.powerCutAfter);
    std::fflush(stderr);
    ::_exit(kPowerCutExitCode);
  }
}

void WriteHandshake(uint32_t value) {
  // The driver owns request, done and program-complete; acknowledge follows
  // request (the faults are asked only then).
  value &= ~kHsAcknowledge;
  if ((value & kHsRequest) && !OperationFaults().faults.neverAck) value |= kHsAcknowledge;
  g_nfc.regs.handshake = value;
}

// Register reads and writes, one 32-bit register at a time. False: no such register.
enum class WindowKind { kBuffer, kControl, kUnused };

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

// One access through an accessor to the registers of one of the controller's
// windows (buffer RAM is plain memory, served and watched by the bus, see
// kBufferOps); the windows' sizes are those registered below. Every access is
// watched (clock, lock) before anything else.
// Inlined into both handlers: it is most of the work of each register access.
[[gnu::always_inline]] inline bool Access(WindowKind kind, uint32_t size, uint8_t* memory, uint32_t offset,
                                          unsigned width, bool write, uint32_t* value) {
  if (!g_clockOn.load(std::memory_order_relaxed)) CountViolation(kClockGated);
  if (!(bus::t_lockAnswer.known ? bus::t_lockAnswer.held : bus::AskLockHook())) CountViolation(kLockNotHeld);
  if ((offset & (width - 1)) || offset + width > size) return false;  // width: 1, 2 or 4
  std::lock_guard<RegisterLock> lock(g_nfc.m);
  if (write && width == 4) return WriteRegister(kind, offset, *value);  // the whole register: nothing to keep
  const uint32_t base = offset & ~3u, shift = (offset & 3) * 8;
  const uint32_t mask = width == 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1) << shift;
  uint32_t reg = 0;
  if (!ReadRegister(kind, base, reg)) return false;
  if (!write) {
    *value = (reg & mask) >> shift;
    return true;
  }
  WriteRegister(kind, base, (reg & ~mask) | ((*value << shift) & mask));
  return true;
}

bool AccessThenHold(WindowKind kind, uint32_t size, uint8_t* memory, uint32_t offset, unsigned width, bool write,
                    uint32_t* value) {
  const bool done = Access(kind, size, memory, offset, width, write, value);
  if (__builtin_expect(t_hold.pending, false)) HoldIfAsked();
  return done;
}

// ---- the windows on the bus -------------------------------------------------------

struct ControllerWindow {
  WindowKind kind;
  uint32_t size;
};

bool ReadWindow(void* opaque, uint8_t* memory, uint32_t offset, unsigned width, uint32_t* value) {
  auto* w = static_cast<ControllerWindow*>(opaque);
  return Access(w->kind, w->size, memory, offset, width, false, value);
}
bool WriteWindow(void* opaque, uint8_t* memory, uint32_t offset, unsigned width, uint32_t value) {
  auto* w = static_cast<ControllerWindow*>(opaque);
  return AccessThenHold(w->kind, w->size, memory, offset, width, true, &value);
}
const bus::WindowOps kControllerOps{ReadWindow, WriteWindow, nullptr};
// The buffer window: page data and the four spare sections are the controller's
// RAM, watched for the clock and the lock like every register.
const bus::WindowOps kBufferOps{ReadWindow, WriteWindow, nullptr,
                                {{kMainBuffer, kPageDataBytes}, {kSpareArea, kSpareSection * kSectors}},
                                &g_clockOn, true};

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
  ControllerRegisters r = g_nfc.regs;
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
  if (on) MarkBoardStale();
  g_clockOn = on;
}

namespace detail {

void AttachNandController() {
  for (size_t i = 0; i < std::size(g_controllerWindows); ++i) {
    uint8_t* memory = bus::RegisterWindow({kControllerWindowNames[i], kControllerWindowBases[i],
                                           g_controllerWindows[i].size,
                                           g_controllerWindows[i].kind == WindowKind::kBuffer ? &kBufferOps
                                                                                              : &kControllerOps,
                                           &g_controllerWindows[i]});
    if (g_controllerWindows[i].kind == WindowKind::kBuffer) g_bufferRam = memory;
  }
}

void AttachBootArguments() {
  bus::RegisterWindow({"boot-args", kBootArgsPhysicalBase, kBootArgsBytes, &kBootArgsOps, nullptr});
}

}  // namespace detail

}  // namespace simboard
