// Pieces of the simulated board shared between its own source files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "board.h"

namespace simboard::detail {

// ---- the board's counters file (stats.bin), shared by every process ----------------
enum ViolationKind {
  kClockGated,
  kLockNotHeld,
  kReadId,
  kReset,
  kOverProgrammed,
  kUnknownOffset,
  kBadAddress,
  kViolationKinds
};

// A 64-bit counter in a shared file. On i386 a uint64_t field is only 4-aligned
// by default; these sit at 8-aligned offsets, and saying so lets the compiler use
// lock-free 8-byte atomics (clang otherwise calls a library that is not linked).
typedef uint64_t Counter64 __attribute__((aligned(8)));

struct SharedCounters {
  uint32_t magic;
  uint32_t version;
  // Bumped whenever a tool changes what the models read from the board's files
  // (WriteFaults, `simboard fault`, a board made again): a running process
  // compares it at each flash operation instead of asking the file system.
  Counter64 settingsGeneration;
  Counter64 pageReads;
  Counter64 pagePrograms;
  Counter64 blockErases;
  Counter64 deviceTimeNs;               // timing model, in nanoseconds
  Counter64 violations[kViolationKinds];
  uint32_t eraseCounts[kBlockCount];    // per block, since the last reset
  // Chip state, not cleared by a reset of the counters: programs of each page
  // since its block was last erased.
  uint8_t programsSinceErase[kBlockCount * kPagesPerBlock];
};
static_assert(offsetof(SharedCounters, settingsGeneration) == 8 &&
                  offsetof(SharedCounters, eraseCounts) == 8 + 8 * (5 + kViolationKinds),
              "the layout of stats.bin");
constexpr uint32_t kCountersMagic = 0x53424354;  // "TCBS"
constexpr uint32_t kCountersVersion = 2;

// Maps <dir>/stats.bin (created zeroed when missing). Never null; throws BoardError.
SharedCounters* MapCounters(const std::string& dir);
inline void Add(Counter64& counter, uint64_t n) { __atomic_fetch_add(&counter, n, __ATOMIC_RELAXED); }
inline void Add(uint32_t& counter, uint32_t n) { __atomic_fetch_add(&counter, n, __ATOMIC_RELAXED); }
// Counts one watched violation on the board in use.
void CountViolation(ViolationKind kind, uint64_t accesses = 1);
// Makes the counters and chip state of a fresh board.
void ClearCounters(const std::string& dir, bool chipStateToo);
// Tells every process using the board in dir that its settings or files changed.
void BumpSettingsGeneration(const std::string& dir);
// Tells this process to look at its board's files again before the next flash
// operation: the board directory was set, or a bracket begins (the clock is
// switched on), so edits by hand are seen by the next driver call.
void MarkBoardStale();
// The same at the start of a bracket, only when the board's files may have
// changed since the last look (board_watch.cpp): an edit by hand reaches the
// next bracket without a stat() of the files at every one. The watch is made
// once the process has begun a number of brackets (1024), each looking at the
// files until then.
constexpr uint32_t kBracketsBeforeWatch = 1024;
void MarkBoardStaleIfFilesChanged();
// Sets how many brackets look at the files before the watch is made (0: from
// the first), and starts the count again without a watch (for the tests of
// both ways).
void SetBracketsBeforeWatch(uint32_t brackets);

// ---- the board in use, as the models look at it ------------------------------------
// The board in use, its counters and its fault settings stay what they are until
// this process marks its board stale (MarkBoardStale) or a tool bumps the
// board's settings generation: a look at them compares two words, inline (the
// controller looks several times per page). Filled by flash_file.cpp.
struct BoardLook {
  std::atomic<uint32_t> staleMarks{0};              // MarkBoardStale's count
  std::atomic<SharedCounters*> counters{nullptr};   // of the board in use; null: none usable (yet)
  std::atomic<uint32_t> countersStale{~0u}, countersGeneration{~0u};  // when the board in use was looked at
  std::atomic<const FaultState*> faults{nullptr};   // OperationFaults' answer
  std::atomic<uint32_t> faultsStale{~0u}, faultsGeneration{~0u};      // when it was read
};
extern BoardLook g_boardLook __attribute__((visibility("hidden")));

// The low half of the settings generation, which every bump changes: on a
// 32-bit host a 32-bit atomic load is a plain load, where a 64-bit one goes
// through the floating-point unit.
typedef uint32_t GenerationWord __attribute__((may_alias));
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the low half of a counter is its first word");
inline uint32_t GenerationOf(const SharedCounters* c) {
  return c ? __atomic_load_n(reinterpret_cast<const GenerationWord*>(&c->settingsGeneration), __ATOMIC_ACQUIRE)
           : ~0u;
}

// ---- fault settings of the board in use ------------------------------------------
// CurrentFaults (board.h) gives the faults of BoardDirectory()'s board.toml.
// The same for the flash models, at each flash operation: board.toml is read
// again only when the board's settings generation moved or the board was marked
// stale, so an operation costs no file-system call.
SharedCounters& CurrentCounters();
const FaultState& OperationFaultsAgain(const SharedCounters& counters);
inline const FaultState& OperationFaults() {
  const SharedCounters& c = CurrentCounters();
  const FaultState* state = g_boardLook.faults.load(std::memory_order_acquire);
  if (__builtin_expect(state && g_boardLook.staleMarks.load(std::memory_order_acquire) ==
                                    g_boardLook.faultsStale.load(std::memory_order_relaxed) &&
                           GenerationOf(&c) == g_boardLook.faultsGeneration.load(std::memory_order_relaxed),
                       true))
    return *state;
  return OperationFaultsAgain(c);
}

// Reads the [faults] table of a board.toml (BoardError on a bad table).
Faults ParseFaultsFile(const std::string& tomlPath);

// board.toml text for a configuration and its faults.
std::string BoardTomlText(const BoardConfig& config, const Faults& faults);
// Checks settings and faults as board.toml would be checked (BoardError naming the key).
void CheckBoardConfig(const BoardConfig& config, const Faults& faults);
// Writes a file atomically (temporary file and rename).
void WriteFileAtomic(const std::string& path, const std::string& text);

// Makes a default board in dir unless it holds a board.toml (under the board's lock).
void CreateBoardIfMissing(const std::string& dir);

// ---- the chip's storage of the board in use --------------------------------------
// The FlashFile of BoardDirectory(), reopened when the directory changes; the
// board is created with defaults first when it does not exist.
// Checked like OperationFaults: no file-system call unless something changed.
// CurrentFlash is null when the board's nand.bin or stats.bin cannot be used
// (the flash operations fail); CurrentCounters then gives counters of this
// process alone.
FlashFile* CurrentFlash();
SharedCounters& CurrentCountersAgain();
inline SharedCounters& CurrentCounters() {
  SharedCounters* c = g_boardLook.counters.load(std::memory_order_acquire);
  if (__builtin_expect(c && g_boardLook.staleMarks.load(std::memory_order_acquire) ==
                                g_boardLook.countersStale.load(std::memory_order_relaxed) &&
                           GenerationOf(c) == g_boardLook.countersGeneration.load(std::memory_order_relaxed),
                       true))
    return *c;
  return CurrentCountersAgain();
}

// Records (or, with an empty text, clears) what is wrong with one of the board's
// files; a new complaint is said once on standard error.
enum class BoardFile { kSettings, kFaults, kFlash };
void SetBoardFileError(BoardFile file, const std::string& error);

// A flash address, size, code or count as the board's files and messages write
// it: "0x0009F000" (at least eight digits).
std::string Hex(uint64_t v);

}  // namespace simboard::detail
