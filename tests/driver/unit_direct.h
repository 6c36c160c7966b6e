// For the unit tests that link the driver's objects: the driver initialised on a
// fresh board by calling its entry points directly (no device manager), and the
// controller bracket as a scoped object.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fixtures/board_fixture.h"
#include "quillon_internal.h"

namespace qlntest {

// An active key in the board's registry whose "Key" names the device key, as
// the device manager would make it.
inline std::u16string AddActiveKey(TestBoard& board, const std::string& name = "Drivers\\Active\\Unit") {
  std::string key = board.DeviceKey();
  std::string escaped;
  for (char c : key) {
    if (c == '\\') escaped += "\\\\";
    else escaped += c;
  }
  board.AddRegistryKey(name, {"\"Key\"=\"" + escaped + "\""});
  return Wide(name);
}

// QLN_Init on the board, given back by QLN_Deinit at the end of the scope.
class DirectDriver {
 public:
  explicit DirectDriver(TestBoard& board) {
    std::u16string active = AddActiveKey(board);
    context_ = QLN_Init(active.c_str(), nullptr);
  }
  ~DirectDriver() {
    if (context_ != 0) QLN_Deinit(context_);
  }
  DirectDriver(const DirectDriver&) = delete;
  DirectDriver& operator=(const DirectDriver&) = delete;
  DWORD context() const { return context_; }
  DeviceContext* device() const { return reinterpret_cast<DeviceContext*>(static_cast<UINT_PTR>(context_)); }

 private:
  DWORD context_ = 0;
};

// Lock, clock on ... clock off, unlock: the bracket every flash user keeps.
class Bracket {
 public:
  Bracket() {
    NandLockController();
    NandSetClock(true);
  }
  ~Bracket() {
    NandSetClock(false);
    NandUnlockController();
  }
};

// Erases blocks through the controller, as the chip counts erases (a raw erase of
// the flash file leaves the chip's program counts of the pages as they were).
inline void EraseBlocks(uint32_t first, uint32_t count) {
  Bracket bracket;
  for (uint32_t b = first; b < first + count; ++b) ASSERT_TRUE(NandEraseBlock(b)) << "erase of block " << b;
}

}  // namespace qlntest
