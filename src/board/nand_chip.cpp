// The NAND chip model: pages in nand.bin, erase to 0xFF, program as AND, the
// chip's own failures (fault settings) and its wear and partial-program counts.
#include <algorithm>
#include <cstring>

#include "nand_models.h"

namespace simboard::detail::chip {

namespace {

constexpr uint64_t kReadNs = 25'000;       // tR, datasheet typical
constexpr uint64_t kProgramNs = 200'000;   // tPROG
constexpr uint64_t kEraseNs = 2'000'000;   // tBERS
constexpr uint64_t kBusByteNs = 25;        // one bus cycle per byte
constexpr uint32_t kPartialProgramsAllowed = 4;  // NOP of the datasheet

bool Listed(const std::vector<uint32_t>& blocks, uint32_t block) {
  return std::find(blocks.begin(), blocks.end(), block) != blocks.end();
}

bool RowValid(uint32_t row) {
  if (row < kPageCount) return true;
  Add(CurrentCounters().violations[kBadAddress], 1);
  return false;
}

}  // namespace

void AddBusBytes(uint32_t bytes) { Add(CurrentCounters().deviceTimeNs, uint64_t(bytes) * kBusByteNs); }

const uint8_t* ReadPage(uint32_t row) {
  if (!RowValid(row)) return nullptr;
  if (OperationFaults().broken) return nullptr;
  SharedCounters& c = CurrentCounters();
  Add(c.pageReads, 1);
  Add(c.deviceTimeNs, kReadNs);
  FlashFile* flash = CurrentFlash();
  return flash ? flash->page(row) : nullptr;
}

bool ProgramPage(uint32_t row, const uint8_t* data, const uint8_t* spare) {
  if (!RowValid(row)) return false;
  SharedCounters& c = CurrentCounters();
  Add(c.pagePrograms, 1);
  Add(c.deviceTimeNs, kProgramNs);
  uint8_t& programs = c.programsSinceErase[row];
  uint8_t before = __atomic_fetch_add(&programs, programs < 255 ? 1 : 0, __ATOMIC_RELAXED);
  if (before >= kPartialProgramsAllowed) Add(c.violations[kOverProgrammed], 1);
  const FaultState& state = OperationFaults();
  FlashFile* flash = CurrentFlash();
  if (state.broken || !flash || Listed(state.faults.programFailBlocks, row / kPagesPerBlock) ||
      Listed(state.faults.programFailPages, row))
    return false;
  // A weak page: the chosen bits do not take the program (a 1 there ANDs
  // nothing away), and the program still reports success.
  bool weak = false;
  uint8_t weakData[kPageDataBytes];
  for (const Faults::Weak& w : state.faults.weak) {
    if (w.page != row) continue;
    if (!weak) std::memcpy(weakData, data, kPageDataBytes);
    weak = true;
    weakData[w.offset] |= static_cast<uint8_t>(w.mask);
  }
  flash->programPage(row, weak ? weakData : data, spare);
  return true;
}

bool EraseBlock(uint32_t row) {
  if (!RowValid(row)) return false;
  SharedCounters& c = CurrentCounters();
  const uint32_t block = row / kPagesPerBlock;
  Add(c.blockErases, 1);
  Add(c.eraseCounts[block], 1);
  Add(c.deviceTimeNs, kEraseNs);
  const FaultState& state = OperationFaults();
  FlashFile* flash = CurrentFlash();
  if (state.broken || !flash || Listed(state.faults.eraseFailBlocks, block)) return false;
  flash->eraseBlock(block);  // also lets each page be programmed afresh
  return true;
}

}  // namespace simboard::detail::chip
