// The NAND chip model and the controller model of the simulated board.
// The chip stores pages, erases and programs and knows nothing of registers;
// the controller decodes its registers and runs launches on the chip.
#pragma once

#include <cstdint>

#include "board_internal.h"

namespace simboard::detail {

// ---- chip ------------------------------------------------------------------------
// One 128 MiB chip of the built-in geometry, stored in the board's nand.bin.
// Rows are page numbers. Every operation counts itself on the board's counters
// and adds its device time; an address the chip does not have fails.
namespace chip {

constexpr uint32_t kPageCount = kBlockCount * kPagesPerBlock;
constexpr uint8_t kStatusFail = 0x01;
constexpr uint8_t kStatusReady = 0x40;
constexpr uint8_t kStatusNotProtected = 0x80;

// Page read (commands 0x00/0x30): the page as stored, 2048 data bytes then the
// 64 spare bytes (sector shares in order), valid until the board changes. Null
// for a row past the chip.
const uint8_t* ReadPage(uint32_t row);
// Page program (0x80/0x10): new = old AND given. False (status fail) for a row
// past the chip or a block the faults make fail; the page is then unchanged.
bool ProgramPage(uint32_t row, const uint8_t* data, const uint8_t* spare);
// Block erase (0x60/0xD0) of the block holding row: all 0xFF. False as above.
bool EraseBlock(uint32_t row);

// The power failing while a program or an erase runs (the torn power cut of the
// fault settings): some of the bits the operation would change are changed,
// chosen by a generator seeded from seed and the operation's number. A torn
// program clears a share of the bits it would clear; a torn erase sets a share
// of the block's cleared bits. The share itself is drawn per operation (from
// almost nothing to almost everything). Both count as the operation.
void TornProgramPage(uint32_t row, const uint8_t* data, const uint8_t* spare, uint32_t seed, uint32_t operation);
void TornEraseBlock(uint32_t row, uint32_t seed, uint32_t operation);

// Bus time of bytes moved between controller and chip (commands, addresses, data).
void AddBusBytes(uint32_t bytes);

}  // namespace chip

// ---- devices on the bus ------------------------------------------------------------
// Register the windows of the NAND flash controller (buffer RAM and registers,
// control, and four more the driver maps but never touches) and of the
// boot-argument area.
void AttachNandController();
void AttachBootArguments();

// The lock watcher: true when the calling thread holds the controller lock (the
// platform's hook), or when no hook is installed.
bool ControllerLockHeld();

}  // namespace simboard::detail
