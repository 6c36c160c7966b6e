// The NAND chip's storage (nand.bin) and the board's shared counters file
// (stats.bin). Both are mapped MAP_SHARED so that every process using the
// board sees the same flash and adds to the same counters.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>

#include "board_files.h"
#include "board_internal.h"
#include "board_tables.h"

namespace fs = std::filesystem;

namespace simboard {

namespace {

std::string Errno() { return std::strerror(errno); }

}  // namespace

FlashFile::FlashFile(const std::string& boardDir) : dir_(boardDir) {
  const std::string path = (fs::path(boardDir) / simboard::files::kFlash).string();
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) {
    const int why = errno;
    throw BoardError(path + ": cannot open the flash: " + Errno() +
                     (why == EACCES || why == EPERM || why == EROFS
                          ? " (a permission problem: the flash must be readable and writable by this user)"
                          : why == ENOENT ? "; a board directory holds nand.bin (`simboard create DIR` makes one)"
                                          : ""));
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0 || uint64_t(st.st_size) != kFlashFileBytes) {
    ::close(fd_);
    throw BoardError(path + ": not a flash file of " + std::to_string(kFlashFileBytes) +
                     " bytes (a raw dump of the chip's pages with their spare bytes); nothing was changed");
  }
  void* p = ::mmap(nullptr, kFlashFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) {
    std::string why = Errno();
    ::close(fd_);
    throw BoardError(path + ": cannot map the flash: " + why);
  }
  base_ = static_cast<uint8_t*>(p);
}

FlashFile::~FlashFile() {
  if (counters_) ::munmap(counters_, sizeof *counters_);
  if (base_) ::munmap(base_, kFlashFileBytes);
  if (fd_ >= 0) ::close(fd_);
}

uint8_t* FlashFile::page(uint32_t page) {
  if (page >= kBlockCount * kPagesPerBlock) throw BoardError("page " + std::to_string(page) + " is past the flash");
  return base_ + uint64_t(page) * kPageRawBytes;
}

void FlashFile::eraseBlock(uint32_t block) {
  if (block >= kBlockCount) throw BoardError("block " + std::to_string(block) + " is past the flash");
  std::memset(page(block * kPagesPerBlock), 0xFF, size_t(kPageRawBytes) * kPagesPerBlock);
  // An erased page may be programmed again as often as after a chip erase.
  if (!counters_) counters_ = detail::MapCounters(dir_);
  std::memset(&counters_->programsSinceErase[block * kPagesPerBlock], 0, kPagesPerBlock);
}

namespace {

// A program pulls bits to 0 only: to &= from. On the 32-bit x86 build the
// loop may use SSE2, which every x86-64 host running it has (the default 32-bit
// target assumes no vector unit, and the loop then takes a byte at a time).
#if defined(__i386__)
__attribute__((target("sse2")))
#endif
void AndInto(uint8_t* to, const uint8_t* from, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; ++i) to[i] &= from[i];
}

}  // namespace

void FlashFile::programPage(uint32_t pageNumber, const uint8_t* data, const uint8_t* spare) {
  uint8_t* p = page(pageNumber);
  if (data) AndInto(p, data, kPageDataBytes);
  if (spare) AndInto(p + kPageDataBytes, spare, kPageSpareBytes);
}

std::vector<uint8_t> FlashFile::readData(uint32_t address, uint32_t length) {
  const uint64_t flashBytes = uint64_t(kBlockCount) * kBlockDataBytes;
  if (uint64_t(address) + length > flashBytes)
    throw BoardError("flash range " + std::to_string(address) + "+" + std::to_string(length) + " is past the flash");
  std::vector<uint8_t> out;
  out.reserve(length);
  while (length) {
    uint32_t pageNumber = address / kPageDataBytes, column = address % kPageDataBytes;
    uint32_t n = std::min(length, kPageDataBytes - column);
    const uint8_t* p = page(pageNumber) + column;
    out.insert(out.end(), p, p + n);
    address += n;
    length -= n;
  }
  return out;
}

namespace detail {

SharedCounters* MapCounters(const std::string& dir) {
  const std::string path = (fs::path(dir) / simboard::files::kCounters).string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw BoardError(path + ": cannot open the board's counters: " + Errno());
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    throw BoardError(path + ": " + Errno());
  }
  // A new file (size 0) is zero-filled by the extension: all counters 0.
  if (uint64_t(st.st_size) != sizeof(SharedCounters) && ::ftruncate(fd, sizeof(SharedCounters)) != 0) {
    ::close(fd);
    throw BoardError(path + ": cannot size the board's counters: " + Errno());
  }
  void* p = ::mmap(nullptr, sizeof(SharedCounters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) throw BoardError(path + ": cannot map the board's counters: " + Errno());
  auto* c = static_cast<SharedCounters*>(p);
  if (c->magic != kCountersMagic || c->version != kCountersVersion) {
    // Another layout or a fresh file: start from zero.
    std::memset(c, 0, sizeof *c);
    c->version = kCountersVersion;
    __atomic_store_n(&c->magic, kCountersMagic, __ATOMIC_RELEASE);
  }
  return c;
}

namespace {

void ZeroCounters(SharedCounters* c, bool chipStateToo) {
  __atomic_store_n(&c->pageReads, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&c->pagePrograms, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&c->blockErases, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&c->deviceTimeNs, 0, __ATOMIC_RELAXED);
  for (auto& v : c->violations) __atomic_store_n(&v, 0, __ATOMIC_RELAXED);
  for (auto& e : c->eraseCounts) __atomic_store_n(&e, 0, __ATOMIC_RELAXED);
  if (chipStateToo) std::memset(c->programsSinceErase, 0, sizeof c->programsSinceErase);
}

}  // namespace

void ClearCounters(const std::string& dir, bool chipStateToo) {
  SharedCounters* c = MapCounters(dir);
  ZeroCounters(c, chipStateToo);
  // A fresh chip state comes with a board made again: its flash file too.
  if (chipStateToo) __atomic_fetch_add(&c->settingsGeneration, 1, __ATOMIC_RELEASE);
  ::munmap(c, sizeof *c);
}

void BumpSettingsGeneration(const std::string& dir) {
  SharedCounters* c = MapCounters(dir);
  __atomic_fetch_add(&c->settingsGeneration, 1, __ATOMIC_RELEASE);
  ::munmap(c, sizeof *c);
}

// The board in use by this process: its flash and counters, opened on first use
// and reopened when the board directory (or its nand.bin) changes. The file
// system is asked only when the board was marked stale (MarkBoardStale) or its
// settings generation moved; otherwise a flash operation finds its board with
// two atomic loads.
namespace {

struct CurrentBoard {
  std::mutex m;
  std::string dir;
  ino_t flashInode = 0;
  std::unique_ptr<FlashFile> flash;
  // its counters, and when the board was last looked at: in g_boardLook
};
CurrentBoard g_current;

void RefreshOrThrow();

// True when nothing that could change the board in use has happened since the
// last look: no stale mark, no new settings generation.
bool Unchanged() {
  SharedCounters* c = g_boardLook.counters.load(std::memory_order_acquire);
  return c && g_boardLook.staleMarks.load(std::memory_order_acquire) ==
                  g_boardLook.countersStale.load(std::memory_order_relaxed) &&
         GenerationOf(c) == g_boardLook.countersGeneration.load(std::memory_order_relaxed);
}

// The models run inside platform calls: a board whose files cannot be used
// makes its flash operations fail, with the reason said once, and is looked at
// again at the next operation.
void Refresh() {
  try {
    RefreshOrThrow();
    SetBoardFileError(BoardFile::kFlash, "");
  } catch (const std::exception& e) {
    if (SharedCounters* c = g_boardLook.counters.exchange(nullptr)) ::munmap(c, sizeof(SharedCounters));
    g_current.flash.reset();
    g_current.dir.clear();
    SetBoardFileError(BoardFile::kFlash, e.what());
  }
}

void RefreshOrThrow() {
  if (Unchanged()) return;
  const uint32_t marks = g_boardLook.staleMarks.load(std::memory_order_acquire);
  const std::string dir = BoardDirectory();
  struct stat st;
  // Worked out again only for another directory: this runs at every bracket.
  static std::string flashDir, flashPath;
  if (dir != flashDir || flashPath.empty()) {
    flashPath = (fs::path(dir) / simboard::files::kFlash).string();
    flashDir = dir;
  }
  if (!(g_current.flash && dir == g_current.dir && ::stat(flashPath.c_str(), &st) == 0 &&
        st.st_ino == g_current.flashInode)) {
    EnsureBoard(dir);
    auto flash = std::make_unique<FlashFile>(dir);
    SharedCounters* counters = MapCounters(dir);
    g_current.flash = std::move(flash);
    if (SharedCounters* old = g_boardLook.counters.exchange(counters)) ::munmap(old, sizeof(SharedCounters));
    g_current.dir = dir;
    g_current.flashInode = ::stat(flashPath.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  g_boardLook.countersGeneration.store(GenerationOf(g_boardLook.counters.load()), std::memory_order_relaxed);
  g_boardLook.countersStale.store(marks, std::memory_order_release);
}

}  // namespace

BoardLook g_boardLook;

void MarkBoardStale() { g_boardLook.staleMarks.fetch_add(1, std::memory_order_release); }

void RefreshLocked() {
  std::lock_guard<std::mutex> lock(g_current.m);
  Refresh();
}

FlashFile* CurrentFlash() {
  if (!Unchanged()) RefreshLocked();
  return g_current.flash.get();
}

SharedCounters& CurrentCountersAgain() {
  if (!Unchanged()) RefreshLocked();
  if (SharedCounters* c = g_boardLook.counters.load(std::memory_order_acquire)) return *c;
  static SharedCounters* alone = new SharedCounters{};  // a board without usable counters
  return *alone;
}

const FaultState& OperationFaultsAgain(const SharedCounters& c) {
  static std::mutex m;
  static std::deque<std::shared_ptr<const FaultState>> kept;  // earlier answers stay valid
  const uint32_t marks = g_boardLook.staleMarks.load(std::memory_order_acquire), generation = GenerationOf(&c);
  std::lock_guard<std::mutex> lock(m);
  std::shared_ptr<const FaultState> fresh = CurrentFaults();
  if (kept.empty() || kept.back() != fresh) kept.push_back(fresh);
  if (kept.size() > 64) kept.pop_front();  // long unused: no operation still holds one this old
  g_boardLook.faultsGeneration.store(generation, std::memory_order_relaxed);
  g_boardLook.faultsStale.store(marks, std::memory_order_relaxed);
  g_boardLook.faults.store(fresh.get(), std::memory_order_release);
  return *fresh;
}

}  // namespace detail

Stats ReadStats(const std::string& boardDir) {
  detail::SharedCounters* c = detail::MapCounters(boardDir);
  Stats s;
  s.pageReads = __atomic_load_n(&c->pageReads, __ATOMIC_RELAXED);
  s.pagePrograms = __atomic_load_n(&c->pagePrograms, __ATOMIC_RELAXED);
  s.blockErases = __atomic_load_n(&c->blockErases, __ATOMIC_RELAXED);
  s.deviceTimeUs = __atomic_load_n(&c->deviceTimeNs, __ATOMIC_RELAXED) / 1000;
  auto v = [&](int k) { return __atomic_load_n(&c->violations[k], __ATOMIC_RELAXED); };
  static_assert(std::size(kWatchers) == detail::kViolationKinds, "one watcher per counter");
  for (int k = 0; k < detail::kViolationKinds; ++k) s.violations.*kWatchers[k].count = v(k);
  s.eraseCounts.resize(kBlockCount);
  for (uint32_t b = 0; b < kBlockCount; ++b) s.eraseCounts[b] = __atomic_load_n(&c->eraseCounts[b], __ATOMIC_RELAXED);
  ::munmap(c, sizeof *c);
  return s;
}

void ResetStats(const std::string& boardDir) { detail::ClearCounters(boardDir, false); }

}  // namespace simboard
