// Register-level sequences for driving the controller model in tests: the
// same register writes, launches and handshake the flash driver performs
// (command pair, address registers 0 and 8, configuration field, handshake
// request/acknowledge, status read), with bounded polls so a stuck model fails
// the test instead of hanging it.
#pragma once

#include <windows.h>
#include <ceddk.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board.h"

namespace boardtest {

constexpr uint32_t kBufferPhys = 0xF7FF0000, kBufferSize = 0x1E44;
constexpr uint32_t kControlPhys = 0x63FDB000, kControlSize = 0x38;
constexpr uint32_t kCommand = 0x1E00, kAddress0 = 0x1E04, kAddress8 = 0x1E24, kConfig = 0x1E34;
constexpr uint32_t kEccStatus = 0x1E38, kStatusSummary = 0x1E3C, kLaunch = 0x1E40, kHandshake = 0x2C;
constexpr uint32_t kDone = 1u << 31, kProgramComplete = 1u << 28, kAck = 1u << 1, kRequest = 1u << 0;

PVOID Map(uint32_t phys, uint32_t size, uint32_t high = 0);

class NandBus {
 public:
  NandBus();  // maps the buffer and control windows
  uint32_t Read(uint32_t offset);            // buffer window register
  void Write(uint32_t offset, uint32_t value);
  uint32_t ReadControl(uint32_t offset);
  void WriteControl(uint32_t offset, uint32_t value);
  void Modify(uint32_t offset, uint32_t clear, uint32_t set);  // read-modify-write

  // Polls for bit 31 (at most `polls` reads), then request/acknowledge and
  // clears done and request. False when done or acknowledge did not come.
  bool WaitDone(uint32_t polls = 1000);
  void SetupPageAddress(uint32_t page);
  bool CheckStatus();
  uint8_t StatusByte();
  // Page read as the driver does it: false on an uncorrectable sector (the
  // caller's buffers then stay untouched).
  bool ReadPage(uint32_t page, uint8_t* main, uint8_t* spare);
  bool ProgramPage(uint32_t page, const uint8_t* main, const uint8_t* spare);
  bool EraseBlock(uint32_t block);
  void SendCommand(uint8_t command);  // a single command cycle (launch 0x01)

  volatile uint8_t* buffer() const { return buffer_; }
  volatile uint8_t* control() const { return control_; }
  bool lastWaitOk = true;

 private:
  volatile uint8_t* buffer_;
  volatile uint8_t* control_;
};

// Takes "NAND_Flash_Controller_Lock" and switches the controller clock on for
// its lifetime, as the driver's bracket does.
class Bracket {
 public:
  Bracket();
  ~Bracket();
 private:
  HANDLE lock_;
};

std::string TempBoardDir(const char* tag);  // a fresh, empty directory (testfiles::MakeTempDir)

}  // namespace boardtest
