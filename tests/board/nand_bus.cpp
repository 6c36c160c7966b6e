/*
 * Runs NAND operations on the controller through two mapped windows: page data, spare bytes and
 * most registers sit in the buffer window, the handshake in the control window. An operation sets
 * a command and address, writes a launch code and calls WaitDone; ReadPage then copies data out,
 * while ProgramPage fills the buffer first and, like EraseBlock, takes its result from the status
 * byte. The bus takes no lock and no clock itself, so callers hold a Bracket around its
 * operations.
 */
#include "nand_bus.h"
#include "common/test_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

namespace boardtest {

PVOID Map(uint32_t phys, uint32_t size, uint32_t high) {
  PHYSICAL_ADDRESS pa;
  pa.LowPart = phys;
  pa.HighPart = LONG(high);
  return MmMapIoSpace(pa, size, FALSE);
}

NandBus::NandBus()
    : buffer_(static_cast<volatile uint8_t*>(Map(kBufferPhys, kBufferSize))),
      control_(static_cast<volatile uint8_t*>(Map(kControlPhys, kControlSize))) {
  if (!buffer_ || !control_) ADD_FAILURE() << "controller windows did not map";
}

uint32_t NandBus::Read(uint32_t offset) { return READ_REGISTER_ULONG((volatile ULONG*)(buffer_ + offset)); }
void NandBus::Write(uint32_t offset, uint32_t value) { WRITE_REGISTER_ULONG((volatile ULONG*)(buffer_ + offset), value); }
uint32_t NandBus::ReadControl(uint32_t offset) { return READ_REGISTER_ULONG((volatile ULONG*)(control_ + offset)); }
void NandBus::WriteControl(uint32_t offset, uint32_t value) {
  WRITE_REGISTER_ULONG((volatile ULONG*)(control_ + offset), value);
}
void NandBus::Modify(uint32_t offset, uint32_t clear, uint32_t set) { Write(offset, (Read(offset) & ~clear) | set); }

bool NandBus::WaitDone(uint32_t polls) {
  bool done = false;
  for (uint32_t i = 0; i < polls && !done; ++i) done = (ReadControl(kHandshake) & kDone) != 0;
  // The request goes out even when done never came, so a timed-out wait still finishes the
  // sequence, and done && ack makes it false.
  WriteControl(kHandshake, ReadControl(kHandshake) | kRequest);
  bool ack = false;
  for (uint32_t i = 0; i < polls && !ack; ++i) ack = (ReadControl(kHandshake) & kAck) != 0;
  WriteControl(kHandshake, ReadControl(kHandshake) & ~kDone);
  WriteControl(kHandshake, ReadControl(kHandshake) & ~kRequest);
  lastWaitOk = done && ack;
  return lastWaitOk;
}

void NandBus::SetupPageAddress(uint32_t page) {
  // Page 0x12345 puts 0x23450000 in address register 0 and 0x0001 in the low half of register 8.
  Write(kAddress0, page << 16);
  Modify(kAddress8, 0xFFFF, page >> 16);
}

void NandBus::SendCommand(uint8_t command) {
  Write(kCommand, command);
  Write(kLaunch, 0x01);
  WaitDone();
}

uint8_t NandBus::StatusByte() {
  Modify(kConfig, 7u << 12, 0);  // chip 0
  Modify(kConfig, 0x70, 0);
  Write(kCommand, 0x70);
  Write(kLaunch, 0x01);
  WaitDone();
  Write(kLaunch, 0x20);
  WaitDone();
  // The status sits in bits 16 to 23; CheckStatus reads its bit 0 as failure.
  return uint8_t(Read(kConfig) >> 16);
}

bool NandBus::CheckStatus() { return (StatusByte() & 1) == 0; }

bool NandBus::ReadPage(uint32_t page, uint8_t* main, uint8_t* spare) {
  Write(kCommand, 0x3000);
  SetupPageAddress(page);
  Modify(kConfig, 0x70, 0);
  WriteControl(kHandshake, 0);
  Write(kStatusSummary, 0);
  Write(kLaunch, 0x80);
  WaitDone();
  uint32_t ecc = Read(kEccStatus);
  for (int s = 0; s < 4; ++s) {
    // Each sector has four bits: 0x00F0 fails at s = 1, before anything is copied.
    if (((ecc >> (4 * s)) & 0xF) == 0xF) {
      WriteControl(kHandshake, 0);
      Write(kStatusSummary, 0);
      return false;
    }
  }
  for (uint32_t i = 0; i < simboard::kPageDataBytes; i += 4) {
    uint32_t w = Read(i);
    std::memcpy(main + i, &w, 4);
  }
  for (uint32_t s = 0; s < 4; ++s)
    for (uint32_t k = 0; k < 16; k += 4) {
      // Spare pieces lie 0x40 apart here but are packed for the caller: sector 2 goes from 0x1080
      // to spare + 32.
      uint32_t w = Read(0x1000 + 0x40 * s + k);
      std::memcpy(spare + 16 * s + k, &w, 4);
    }
  return true;
}

bool NandBus::ProgramPage(uint32_t page, const uint8_t* main, const uint8_t* spare) {
  for (uint32_t i = 0; i < simboard::kPageDataBytes; i += 4) {
    uint32_t w;
    std::memcpy(&w, main + i, 4);
    Write(i, w);
  }
  for (uint32_t s = 0; s < 4; ++s)
    for (uint32_t k = 0; k < 16; k += 4) {
      uint32_t w;
      std::memcpy(&w, spare + 16 * s + k, 4);
      Write(0x1000 + 0x40 * s + k, w);
    }
  Write(kCommand, 0x1080);
  SetupPageAddress(page);
  Modify(kConfig, 0x70, 0);
  WriteControl(kHandshake, 0);
  Write(kStatusSummary, 0);
  Write(kLaunch, 0x40);
  WaitDone();
  bool complete = false;
  for (int i = 0; i < 1000 && !complete; ++i) complete = (ReadControl(kHandshake) & kProgramComplete) != 0;
  // A missing flag fails the test but does not return; the result still comes from the status.
  EXPECT_TRUE(complete) << "program-complete flag (bit 28) not raised";
  return CheckStatus();
}

bool NandBus::EraseBlock(uint32_t block) {
  Write(kCommand, 0xD060);
  // Unlike a page address, the block's first page number goes in unshifted.
  Write(kAddress0, block * simboard::kPagesPerBlock);
  Modify(kAddress8, 0xFFFF, 0);
  Write(kLaunch, 0x200);
  WaitDone();
  return CheckStatus();
}

Bracket::Bracket() : lock_(CreateMutexW(nullptr, FALSE, u"NAND_Flash_Controller_Lock")) {
  WaitForSingleObject(lock_, INFINITE);
  DDKClockSetGatingMode(DDK_CLOCK_GATE_INDEX_NFC, DDK_CLOCK_GATE_MODE_ENABLED_ALL);
}

Bracket::~Bracket() {
  // The clock goes off while the lock is still held; after the release it could stop under the
  // next holder.
  DDKClockSetGatingMode(DDK_CLOCK_GATE_INDEX_NFC, DDK_CLOCK_GATE_MODE_DISABLED);
  ReleaseMutex(lock_);
  CloseHandle(lock_);
}

std::string TempBoardDir(const char* tag) {
  return testfiles::MakeTempDir(std::string("simboard-") + tag + "-");
}

}  // namespace boardtest
