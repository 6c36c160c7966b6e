// Access to the SoC's NAND flash controller through its register windows and
// buffer RAM. Page read, page program and block erase use the controller's
// automatic modes (one launch sends commands, address cycles and data, the
// controller computes and checks the ECC); the status check takes two launches.
//
// Every user brackets its operations: NandLockController, NandSetClock(true),
// operations, NandSetClock(false), NandUnlockController. Nothing here takes the
// lock itself. The controller's own set-up (page size, ECC mode, timing) is left
// as the system's NAND driver and the boot loader configured it.
#include <ceddk.h>
#include <string.h>

#include "quillon_internal.h"

NandControllerRecord NandController;
DWORD g_spareScratch[16];
DWORD g_nandPollLimit = NAND_POLL_LIMIT;
bool g_nandUnanswered = false;
DWORD g_nandFlashChanges = 0;

namespace {

// ---- register windows, in mapping order ------------------------------------------
struct WindowRange {
  DWORD physical;
  ULONG bytes;
};
const WindowRange kWindows[NAND_WINDOW_COUNT] = {
    {0xF7FF0000u, 0x1E44},  // buffer window: buffer RAM and the operation registers
    {0x63FDB000u, 0x38},    // control window: the handshake register
    {0x63FD8000u, 0x10},    // mapped, never accessed
    {0x63FDA000u, 0x9C},    // mapped, never accessed
    {0x53FE0000u, 0x20},    // mapped, never accessed
    {0x53F88000u, 0x20},    // mapped, never accessed
};
const int kBufferWindow = 0;
const int kControlWindow = 1;

// ---- buffer window ----------------------------------------------------------------
const DWORD kMainBuffer = 0x0000;       // page data, contiguous
const DWORD kSpareArea = 0x1000;        // + 0x40 x sector: that sector's spare share
const DWORD kSpareSectionStride = 0x40;
const DWORD kCommandReg = 0x1E00;       // command pair: first in bits 0-7, second in 8-15
const DWORD kAddressReg0 = 0x1E04;      // read/program: row bits 0-15 in 16-31; erase: row
const DWORD kAddressReg8 = 0x1E24;      // bits 0-15: row bits 16-31 (read/program) or 0
const DWORD kConfigReg = 0x1E34;        // bits 4-6 cleared per op, 12-14 chip select, 16-23 status
const DWORD kEccStatusReg = 0x1E38;     // one nibble per 512-byte sector, 0xF uncorrectable
const DWORD kStatusSummaryReg = 0x1E3C; // written 0 before read/program launches
const DWORD kLaunchReg = 0x1E40;

const DWORD kConfigOpFieldMask = 0x70u;     // bits 4-6
const DWORD kConfigChipSelectShift = 12;
const DWORD kConfigChipSelectMask = 0x7000u;  // bits 12-14
const DWORD kConfigStatusShift = 16;          // bits 16-23

const DWORD kLaunchCommand = 0x01;   // single command cycle from command bits 0-7
const DWORD kLaunchStatus = 0x20;    // status byte into configuration bits 16-23
const DWORD kLaunchProgram = 0x40;   // automatic page program
const DWORD kLaunchRead = 0x80;      // automatic page read with ECC check
const DWORD kLaunchErase = 0x200;    // automatic block erase

const DWORD kEccUncorrectable = 0xF;

// ---- control window -----------------------------------------------------------------
const DWORD kHandshakeReg = 0x2C;
const DWORD kHandshakeRequest = 1u << 0;     // set by the driver
const DWORD kHandshakeAcknowledge = 1u << 1; // set by the controller
const DWORD kHandshakeProgramDone = 1u << 28;
const DWORD kHandshakeDone = 1u << 31;


const DWORD kClockIndex = 0x5A;
const DWORD kMaxChips = 8;

const DWORD kSectorBytes = 512;

volatile ULONG* Reg(int window, DWORD offset) {
  return reinterpret_cast<volatile ULONG*>(NandController.window[window] + offset);
}
DWORD ReadBuf(DWORD offset) { return READ_REGISTER_ULONG(Reg(kBufferWindow, offset)); }
void WriteBuf(DWORD offset, DWORD value) { WRITE_REGISTER_ULONG(Reg(kBufferWindow, offset), value); }
void ModifyBuf(DWORD offset, DWORD clear, DWORD set) { WriteBuf(offset, (ReadBuf(offset) & ~clear) | set); }
DWORD ReadHandshake() { return READ_REGISTER_ULONG(Reg(kControlWindow, kHandshakeReg)); }
void WriteHandshake(DWORD value) { WRITE_REGISTER_ULONG(Reg(kControlWindow, kHandshakeReg), value); }
void ModifyHandshake(DWORD clear, DWORD set) { WriteHandshake((ReadHandshake() & ~clear) | set); }

// Polls the handshake register until the bit is set, at most g_nandPollLimit reads.
bool PollHandshake(DWORD bit) {
  for (DWORD i = 0; i < g_nandPollLimit; ++i) {
    if (ReadHandshake() & bit) return true;
  }
  return false;
}

DWORD SectorsPerPage() { return NandController.params.pageBytes / kSectorBytes; }
DWORD SpareBytesPerSector() { return NandController.params.spareBytes / SectorsPerPage(); }

// Row address of a page access: page bits 0-15 into address register 0 (column 0
// below them), bits 16-31 into the low half of address register 8.
void SetPageAddress(DWORD page) {
  WriteBuf(kAddressReg0, page << 16);
  ModifyBuf(kAddressReg8, 0xFFFF, page >> 16);
}

// ---- main-area copies ------------------------------------------------------------------
// A 32-byte burst on the caller's side is split into naturally aligned accesses,
// chosen once by the caller's address modulo 4; the controller side is always
// eight aligned words. Controller word k holds caller bytes 4k..4k+3, least
// significant first.
struct Piece {
  BYTE offset;
  BYTE size;
};
struct BurstPattern {
  BYTE count;
  Piece pieces[10];
};
const BurstPattern kBursts[4] = {
    {8, {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}, {28, 4}}},
    {10, {{0, 1}, {1, 2}, {3, 4}, {7, 4}, {11, 4}, {15, 4}, {19, 4}, {23, 4}, {27, 4}, {31, 1}}},
    {9, {{0, 2}, {2, 4}, {6, 4}, {10, 4}, {14, 4}, {18, 4}, {22, 4}, {26, 4}, {30, 2}}},
    {10, {{0, 1}, {1, 4}, {5, 4}, {9, 4}, {13, 4}, {17, 4}, {21, 4}, {25, 4}, {29, 2}, {31, 1}}},
};
const DWORD kBurstBytes = 32;
const DWORD kRunBytes = 2048;  // the largest run of one buffer access: a page's data

// One caller-side access of 1, 2 or 4 bytes. The pattern places every piece at a
// caller address aligned to its size, so the caller side is one naturally aligned
// load or store. The burst side is the local word buffer, where a piece may sit
// at any offset (a halfword at byte 1, a word at byte 3): it is reached by plain
// byte copies and never promised an alignment.
void LoadCallerPiece(BYTE* burst, const BYTE* caller, BYTE size) {
  switch (size) {
    case 1: *burst = *caller; break;
    case 2: { WORD v; memcpy(&v, __builtin_assume_aligned(caller, 2), 2); memcpy(burst, &v, 2); break; }
    default: { DWORD v; memcpy(&v, __builtin_assume_aligned(caller, 4), 4); memcpy(burst, &v, 4); break; }
  }
}
void StoreCallerPiece(BYTE* caller, const BYTE* burst, BYTE size) {
  switch (size) {
    case 1: *caller = *burst; break;
    case 2: { WORD v; memcpy(&v, burst, 2); memcpy(__builtin_assume_aligned(caller, 2), &v, 2); break; }
    default: { DWORD v; memcpy(&v, burst, 4); memcpy(__builtin_assume_aligned(caller, 4), &v, 4); break; }
  }
}

}  // namespace

void NandSelectChip(DWORD chip) {
  if (chip == NandController.lastChip || chip >= kMaxChips) return;
  ModifyBuf(kConfigReg, kConfigChipSelectMask, chip << kConfigChipSelectShift);
  NandController.lastChip = chip;
}

// Waits for the operation to finish and completes the access handshake. A done
// bit that never comes is not reported (the following ECC or status check
// decides); an acknowledge that never comes fails, with the request withdrawn,
// so a hung controller cannot keep the driver inside the lock.
bool NandWaitDone() {
  PollHandshake(kHandshakeDone);
  ModifyHandshake(0, kHandshakeRequest);
  if (!PollHandshake(kHandshakeAcknowledge)) {
    ModifyHandshake(kHandshakeRequest, 0);
    g_nandUnanswered = true;
    return false;
  }
  ModifyHandshake(kHandshakeDone, 0);
  ModifyHandshake(kHandshakeRequest, 0);
  return true;
}

// Reads chip 0's status byte; true when its fail bit is clear.
bool NandCheckStatus() {
  const NandParameters& p = NandController.params;
  NandSelectChip(0);
  ModifyBuf(kConfigReg, kConfigOpFieldMask, 0);
  WriteBuf(kCommandReg, p.statusCommand);
  WriteBuf(kLaunchReg, kLaunchCommand);
  if (!NandWaitDone()) return false;
  WriteBuf(kLaunchReg, kLaunchStatus);
  if (!NandWaitDone()) return false;
  DWORD status = (ReadBuf(kConfigReg) >> kConfigStatusShift) & 0xFF;
  return (status & (1u << p.statusFailBit)) == 0;
}

// The controller side is one run of aligned words per piece of at most
// kRunBytes (the accessors' buffer form, each word still a bus access of its
// own, in address order), which is the bursts' sequence of accesses. A caller
// buffer aligned to 4 takes the run itself; any other goes through a word buffer
// on the stack, split into each burst's naturally aligned caller accesses.
void ReadControllerBuffer(BYTE* destination, DWORD length) {
  const UINT_PTR alignment = reinterpret_cast<UINT_PTR>(destination) & 3;
  const BurstPattern& pattern = kBursts[alignment];
  for (DWORD run = 0; run < length; run += kRunBytes) {
    const DWORD runBytes = length - run < kRunBytes ? length - run : kRunBytes;
    if (alignment == 0) {
      READ_REGISTER_BUFFER_ULONG(Reg(kBufferWindow, kMainBuffer + run),
                                 static_cast<PULONG>(__builtin_assume_aligned(destination + run, 4)), runBytes / 4);
      continue;
    }
    ULONG words[kRunBytes / 4];
    READ_REGISTER_BUFFER_ULONG(Reg(kBufferWindow, kMainBuffer + run), words, runBytes / 4);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(words);
    for (DWORD at = 0; at < runBytes; at += kBurstBytes) {
      for (BYTE i = 0; i < pattern.count; ++i) {
        const Piece& piece = pattern.pieces[i];
        StoreCallerPiece(destination + run + at + piece.offset, bytes + at + piece.offset, piece.size);
      }
    }
  }
}

void WriteControllerBuffer(const BYTE* source, DWORD length) {
  const UINT_PTR alignment = reinterpret_cast<UINT_PTR>(source) & 3;
  const BurstPattern& pattern = kBursts[alignment];
  for (DWORD run = 0; run < length; run += kRunBytes) {
    const DWORD runBytes = length - run < kRunBytes ? length - run : kRunBytes;
    if (alignment == 0) {
      // The accessor only reads the caller's words.
      WRITE_REGISTER_BUFFER_ULONG(Reg(kBufferWindow, kMainBuffer + run),
                                  static_cast<PULONG>(__builtin_assume_aligned(const_cast<BYTE*>(source + run), 4)),
                                  runBytes / 4);
      continue;
    }
    ULONG words[kRunBytes / 4];
    BYTE* bytes = reinterpret_cast<BYTE*>(words);
    for (DWORD at = 0; at < runBytes; at += kBurstBytes) {
      for (BYTE i = 0; i < pattern.count; ++i) {
        const Piece& piece = pattern.pieces[i];
        LoadCallerPiece(bytes + at + piece.offset, source + run + at + piece.offset, piece.size);
      }
    }
    WRITE_REGISTER_BUFFER_ULONG(Reg(kBufferWindow, kMainBuffer + run), words, runBytes / 4);
  }
}

bool NandMapController() {
  for (int i = 0; i < NAND_WINDOW_COUNT; ++i) {
    if (NandController.window[i] != NULL) continue;  // mapped by an instance before
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = 0;
    physical.LowPart = kWindows[i].physical;
    PVOID mapped = MmMapIoSpace(physical, kWindows[i].bytes, FALSE);
    if (mapped == NULL) return false;  // windows mapped before stay mapped
    NandController.window[i] = static_cast<volatile BYTE*>(mapped);
  }
  return true;
}

void NandUnmapController() {
  for (int i = 0; i < NAND_WINDOW_COUNT; ++i) {
    if (NandController.window[i] == NULL) continue;
    MmUnmapIoSpace(const_cast<BYTE*>(NandController.window[i]), kWindows[i].bytes);
    NandController.window[i] = NULL;
  }
}

void NandLockController() { WaitForSingleObject(g_controllerLock, INFINITE); }

void NandUnlockController() { ReleaseMutex(g_controllerLock); }

void NandSetClock(bool on) {
  DDKClockSetGatingMode(kClockIndex, on ? DDK_CLOCK_GATE_MODE_ENABLED_ALL : DDK_CLOCK_GATE_MODE_DISABLED);
}

bool NandReadPage(DWORD page, BYTE* main, BYTE* spare) {
  if (main == NULL || spare == NULL) return false;
  const NandParameters& p = NandController.params;
  WriteBuf(kCommandReg, p.readCommand1 | (DWORD(p.readCommand2) << 8));
  SetPageAddress(page);
  ModifyBuf(kConfigReg, kConfigOpFieldMask, 0);
  WriteHandshake(0);
  WriteBuf(kStatusSummaryReg, 0);
  WriteBuf(kLaunchReg, kLaunchRead);
  bool answered = NandWaitDone();

  DWORD ecc = ReadBuf(kEccStatusReg);
  bool uncorrectable = !answered;
  for (DWORD s = 0; s < SectorsPerPage(); ++s) {
    if (((ecc >> (4 * s)) & 0xF) == kEccUncorrectable) uncorrectable = true;
  }
  if (uncorrectable) {
    WriteHandshake(0);
    WriteBuf(kStatusSummaryReg, 0);
    return false;  // the caller's buffers stay as they were
  }

  ReadControllerBuffer(main, p.pageBytes);
  // Each sector's spare share: one run of aligned words into the spare buffer.
  const DWORD wordsPerSector = SpareBytesPerSector() / 4;
  PULONG spareWords = static_cast<PULONG>(__builtin_assume_aligned(spare, 4));
  for (DWORD s = 0; s < SectorsPerPage(); ++s) {
    READ_REGISTER_BUFFER_ULONG(Reg(kBufferWindow, kSpareArea + kSpareSectionStride * s), spareWords, wordsPerSector);
    spareWords += wordsPerSector;
  }
  return true;
}

bool NandProgramPage(DWORD page, const BYTE* main, const BYTE* spare) {
  if (main == NULL || spare == NULL) return false;
  const NandParameters& p = NandController.params;
  ++g_nandFlashChanges;
  WriteControllerBuffer(main, p.pageBytes);
  const DWORD wordsPerSector = SpareBytesPerSector() / 4;
  PULONG spareWords = static_cast<PULONG>(__builtin_assume_aligned(const_cast<BYTE*>(spare), 4));
  for (DWORD s = 0; s < SectorsPerPage(); ++s) {
    WRITE_REGISTER_BUFFER_ULONG(Reg(kBufferWindow, kSpareArea + kSpareSectionStride * s), spareWords, wordsPerSector);
    spareWords += wordsPerSector;
  }
  WriteBuf(kCommandReg, p.programCommand1 | (DWORD(p.programCommand2) << 8));
  SetPageAddress(page);
  ModifyBuf(kConfigReg, kConfigOpFieldMask, 0);
  WriteHandshake(0);
  WriteBuf(kStatusSummaryReg, 0);
  WriteBuf(kLaunchReg, kLaunchProgram);
  if (!NandWaitDone()) return false;
  if (!PollHandshake(kHandshakeProgramDone)) return false;
  return NandCheckStatus();
}

bool NandEraseBlock(DWORD block) {
  const NandParameters& p = NandController.params;
  ++g_nandFlashChanges;
  NandSelectChip(0);
  WriteBuf(kCommandReg, p.eraseCommand1 | (DWORD(p.eraseCommand2) << 8));
  WriteBuf(kAddressReg0, block * p.pagesPerBlock);
  ModifyBuf(kAddressReg8, 0xFFFF, 0);
  WriteBuf(kLaunchReg, kLaunchErase);
  if (!NandWaitDone()) return false;
  return NandCheckStatus();
}

bool NandRewriteBlock(DWORD block, const BYTE* buffer) {
  const NandParameters& p = NandController.params;
  if (!NandEraseBlock(block)) {
    SetLastError(static_cast<DWORD>(QLN_ERR_ERASE));
    return false;
  }
  const DWORD firstPage = block * p.pagesPerBlock;
  for (DWORD k = 0; k < p.pagesPerBlock; ++k) {
    memset(g_spareScratch, 0xFF, sizeof(g_spareScratch));
    if (!NandProgramPage(firstPage + k, buffer + k * p.pageBytes, reinterpret_cast<const BYTE*>(g_spareScratch))) {
      SetLastError(static_cast<DWORD>(QLN_ERR_PROGRAM));
      return false;
    }
  }
  return true;
}
