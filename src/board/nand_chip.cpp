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

// splitmix64: a small generator whose stream follows from its seed alone.
struct TornBits {
  uint64_t state;
  uint32_t share;  // of 2^32: the chance that one bit is changed
  TornBits(uint32_t seed, uint32_t operation)
      : state(uint64_t(seed) << 32 | operation), share(0) {
    share = uint32_t(Next() >> 32);
  }
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A byte mask whose bits are each set with the operation's share.
  uint8_t Mask() {
    uint8_t mask = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (uint32_t(Next()) < share) mask |= uint8_t(1u << bit);
    return mask;
  }
};

}  // namespace

void TornProgramPage(uint32_t row, const uint8_t* data, const uint8_t* spare, uint32_t seed, uint32_t operation) {
  if (!RowValid(row)) return;
  SharedCounters& c = CurrentCounters();
  Add(c.pagePrograms, 1);
  uint8_t& programs = c.programsSinceErase[row];
  __atomic_fetch_add(&programs, programs < 255 ? 1 : 0, __ATOMIC_RELAXED);
  const FaultState& state = OperationFaults();
  FlashFile* flash = CurrentFlash();
  if (state.broken || !flash || Listed(state.faults.programFailBlocks, row / kPagesPerBlock)) return;
  TornBits bits(seed, operation);
  uint8_t* page = flash->page(row);
  for (uint32_t i = 0; i < kPageRawBytes; ++i) {
    const uint8_t given = i < kPageDataBytes ? data[i] : spare[i - kPageDataBytes];
    const uint8_t clears = uint8_t(page[i] & ~given);  // the bits a whole program would clear
    page[i] = uint8_t(page[i] & ~(clears & bits.Mask()));
  }
}

void TornEraseBlock(uint32_t row, uint32_t seed, uint32_t operation) {
  if (!RowValid(row)) return;
  SharedCounters& c = CurrentCounters();
  const uint32_t block = row / kPagesPerBlock;
  Add(c.blockErases, 1);
  Add(c.eraseCounts[block], 1);
  const FaultState& state = OperationFaults();
  FlashFile* flash = CurrentFlash();
  if (state.broken || !flash || Listed(state.faults.eraseFailBlocks, block)) return;
  TornBits bits(seed, operation);
  uint8_t* first = flash->page(block * kPagesPerBlock);
  for (uint32_t i = 0; i < kPageRawBytes * kPagesPerBlock; ++i) first[i] = uint8_t(first[i] | bits.Mask());
}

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
