// The fault matrix: every fault the board can inject, against every operation of
// the driver that meets it, as one table. Each row names a board, an operation
// (what is prepared without faults, then the call made with the fault set) and
// the cells the fault takes (one page, one block, one window, one allocation in
// turn ...) with the documented result and code. For every cell, afterwards:
// - the result and the driver code are the documented ones;
// - the controller lock is free and the controller clock gated, and the
//   watchers counted nothing (no access outside the bracket, no page programmed
//   more often than the chip allows);
// - every byte of flash outside the operation's target is as before;
// - the driver opens again and serves a request once the fault is gone;
// - in the sanitizer build, no allocation leaked (LeakSanitizer checks each cell).
// The figures in docs/reliability.md are this suite's, printed by
// QLN_MATRIX_REPORT=1.
#include <gtest/gtest.h>

#include <bsp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define QLN_CHECK_LEAKS 1
#endif

#include "unit_direct.h"

namespace qlntest {
namespace {

constexpr uint32_t kPage = 2048;
constexpr uint32_t kPages = 64;
constexpr uint32_t kBlock = 0x20000;
constexpr uint32_t kRaw = simboard::kPageRawBytes;
constexpr uint32_t kEnvBlockU = 8;          // "env" at 1 MiB
constexpr uint32_t kCopy0 = 8, kCopy1 = 10;  // the redundant copies, in the halves of "env"
constexpr uint32_t kFisBlock = kFisDirectory / kBlock;
constexpr uint32_t kKernelFirstBlock = kUBootKernelBase / kBlock;
constexpr uint32_t kKernelBlocks = kUBootKernelSize / kBlock;
constexpr uint32_t kKernelPage = kUBootKernelBase / kPage;
constexpr LONG kSentinel = 0x4242;          // the thread's last error before the call: kept means no code
// Expected code of an init that fails without a driver code: the platform calls
// before the failure leave their own (non-negative) last error.
constexpr LONG kNoDriverCode = 0x7FFFFFFF;
constexpr uint32_t kImagePages = 5;         // the image write: 5 whole pages and a 100-byte tail
constexpr uint32_t kImageBytes = kImagePages * kPage + 100;

enum class Kind { kUBoot, kRedBoot, kRedundant };

simboard::CreateOptions BoardOf(Kind kind) {
  switch (kind) {
    case Kind::kRedBoot: return RedBootBoard();
    case Kind::kRedundant: return UBootRedundantBoard();
    default: return UBootBoard();
  }
}

// What the call with the fault set gave: success, the thread's last error, and
// for a write the byte count.
struct Outcome {
  bool ok = false;
  LONG code = 0;
  DWORD count = 0;
};

// One board with the driver's active key, the flash as made, and the instance
// and handle of the cell at hand.
struct Bench {
  explicit Bench(Kind k) : kind(k), board(BoardOf(k)) {
    active = AddActiveKey(board, "Drivers\\Active\\Matrix");
    snapshot.resize(simboard::kFlashFileBytes);
    std::memcpy(snapshot.data(), board.Flash().page(0), snapshot.size());
  }
  // The flash of the given blocks as made (erased and programmed raw, so the
  // chip counts each page's programs afresh).
  void Restore(const std::vector<uint32_t>& blocks) {
    for (uint32_t b : blocks) {
      board.Flash().eraseBlock(b);
      for (uint32_t p = b * kPages; p < (b + 1) * kPages; ++p) {
        const uint8_t* raw = snapshot.data() + uint64_t(p) * kRaw;
        board.Flash().programPage(p, raw, raw + kPage);
      }
    }
  }
  // The first byte outside the target blocks that differs from the flash as
  // made; -1 when none does.
  int64_t ChangedOutside(const std::vector<uint32_t>& target) {
    const uint8_t* now = board.Flash().page(0);
    uint64_t from = 0;
    auto compare = [&](uint64_t to) -> int64_t {
      if (to > from && std::memcmp(now + from, snapshot.data() + from, to - from) != 0) {
        for (uint64_t i = from; i < to; ++i)
          if (now[i] != snapshot[i]) return static_cast<int64_t>(i);
      }
      return -1;
    };
    std::vector<uint32_t> sorted = target;
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t b : sorted) {
      int64_t at = compare(uint64_t(b) * kPages * kRaw);
      if (at >= 0) return at;
      from = uint64_t(b + 1) * kPages * kRaw;
    }
    return compare(simboard::kFlashFileBytes);
  }
  DWORD Init() { return QLN_Init(active.c_str(), nullptr); }
  BOOL Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize) {
    return QLN_IOControl(handle, code, static_cast<PBYTE>(const_cast<void*>(in)), inSize, static_cast<PBYTE>(out),
                         outSize, nullptr);
  }
  Outcome Call(DWORD code, const void* in = nullptr, DWORD inSize = 0, void* out = nullptr, DWORD outSize = 0) {
    SetLastError(kSentinel);
    Outcome o;
    o.ok = Control(code, in, inSize, out, outSize) != FALSE;
    o.code = static_cast<LONG>(GetLastError());
    return o;
  }
  bool Select(uint32_t index) { return Control(IOCTL_QLN_SELECT_PARTITION, &index, 4, nullptr, 0) != FALSE; }
  Outcome SetVariable(const char16_t* name, const void* value, DWORD size) {
    VariableRequest r{static_cast<DWORD>(reinterpret_cast<UINT_PTR>(name)),
                      static_cast<DWORD>(reinterpret_cast<UINT_PTR>(value)), size};
    return Call(IOCTL_QLN_SET_VARIABLE, &r, sizeof(r));
  }
  // A variable change of the board's kind (a text on U-Boot, an int on RedBoot).
  Outcome ChangeVariable() {
    static const char16_t kDelay[] = u"bootdelay", kFive[] = u"5", kBaud[] = u"console_baud_rate";
    static const uint8_t kRate[4] = {0x80, 0x25, 0, 0};
    return kind == Kind::kRedBoot ? SetVariable(kBaud, kRate, 4) : SetVariable(kDelay, kFive, 4);
  }

  Kind kind;
  TestBoard board;
  std::u16string active;
  std::vector<uint8_t> snapshot;
  DWORD device = 0;  // the instance of the cell
  DWORD handle = 0;  // its open handle
};

// An operation: what runs before the fault is set (the instance is up already,
// except for init), and the call made with the fault set.
struct Operation {
  const char* name;
  bool initialises;                          // the call is QLN_Init itself
  std::function<bool(Bench&)> prepare;       // false: the set-up failed
  std::function<Outcome(Bench&)> act;
  std::vector<uint32_t> (*target)(Bench&);   // blocks the operation may change
};

std::vector<uint32_t> NoBlocks(Bench&) { return {}; }
std::vector<uint32_t> KernelBlocks(Bench&) {
  std::vector<uint32_t> blocks;
  for (uint32_t b = kKernelFirstBlock; b < kKernelFirstBlock + kKernelBlocks; ++b) blocks.push_back(b);
  return blocks;
}
std::vector<uint32_t> ConfigBlock(Bench& b) {
  switch (b.kind) {
    case Kind::kRedBoot: return {kFisBlock};
    case Kind::kRedundant: return {kCopy1};  // the write-back goes into the copy not loaded
    default: return {kEnvBlockU};
  }
}

bool OpenHandle(Bench& b) {
  b.handle = QLN_Open(b.device, 0, 0);
  return b.handle != 0;
}

// The image write: 5 whole pages and a tail into the erased kernel partition,
// then the flush that programs the tail's page.
Outcome WriteImage(Bench& b) {
  std::vector<uint8_t> image = Pattern(kImageBytes, 77);
  Outcome o;
  SetLastError(kSentinel);
  o.count = QLN_Write(b.handle, image.data(), kImageBytes);
  o.code = static_cast<LONG>(GetLastError());
  if (o.count != kImageBytes) return o;
  Outcome flushed = b.Call(IOCTL_QLN_FLUSH);
  flushed.count = o.count;
  return flushed;
}

const Operation kInit = {"init", true, nullptr,
                         [](Bench& b) {
                           SetLastError(kSentinel);
                           Outcome o;
                           b.device = b.Init();
                           o.ok = b.device != 0;
                           o.code = static_cast<LONG>(GetLastError());
                           return o;
                         },
                         NoBlocks};

// The open, and a variable read on the handle it gives (code 0 when read).
const Operation kOpen = {"open", false, nullptr,
                         [](Bench& b) {
                           SetLastError(kSentinel);
                           Outcome o;
                           o.ok = OpenHandle(b);
                           o.code = static_cast<LONG>(GetLastError());
                           if (!o.ok) return o;
                           char16_t name[] = u"bootdelay";
                           if (b.kind == Kind::kRedBoot) {
                             ImageDescriptor d;
                             DWORD index = 1;
                             o.code = b.Call(IOCTL_QLN_GET_DESCRIPTOR, &index, 4, &d, sizeof(d)).code;
                           } else {
                             uint8_t value[64];
                             o.code = b.Call(IOCTL_QLN_GET_VARIABLE, name, sizeof(name), value, sizeof(value)).code;
                           }
                           return o;
                         },
                         NoBlocks};

const Operation kImageWrite = {"image write", false,
                               [](Bench& b) {
                                 return OpenHandle(b) && b.Select(kUBootKernelIndex) &&
                                        b.Call(IOCTL_QLN_ERASE_PARTITION).ok;
                               },
                               WriteImage, KernelBlocks};

// A write, a flush, and a write that continues the flushed page: the second
// write reads that page back to check its bytes to be programmed are erased.
const Operation kReadModifyWrite = {"read-modify-write", false,
                                    [](Bench& b) {
                                      std::vector<uint8_t> head = Pattern(100, 3);
                                      return OpenHandle(b) && b.Select(kUBootKernelIndex) &&
                                             b.Call(IOCTL_QLN_ERASE_PARTITION).ok &&
                                             QLN_Write(b.handle, head.data(), 100) == 100 &&
                                             b.Call(IOCTL_QLN_FLUSH).ok;
                                    },
                                    [](Bench& b) {
                                      std::vector<uint8_t> more = Pattern(100, 4);
                                      Outcome o;
                                      SetLastError(kSentinel);
                                      o.count = QLN_Write(b.handle, more.data(), 100);
                                      o.code = static_cast<LONG>(GetLastError());
                                      o.ok = o.count == 100;
                                      return o;
                                    },
                                    KernelBlocks};

const Operation kErase = {"erase", false,
                          [](Bench& b) { return OpenHandle(b) && b.Select(kUBootKernelIndex); },
                          [](Bench& b) { return b.Call(IOCTL_QLN_ERASE_PARTITION); }, KernelBlocks};

// A variable change and the flush that writes the configuration back.
const Operation kVariableWriteBack = {"variable write-back", false, OpenHandle,
                                      [](Bench& b) {
                                        Outcome changed = b.ChangeVariable();
                                        if (!changed.ok) return changed;
                                        return b.Call(IOCTL_QLN_FLUSH);
                                      },
                                      ConfigBlock};

// RedBoot: a descriptor change and the flush that writes the FIS block back.
const Operation kDescriptorWriteBack = {"descriptor write-back", false,
                                        [](Bench& b) { return OpenHandle(b) && b.Select(2); },
                                        [](Bench& b) {
                                          ImageDescriptor d;
                                          DWORD index = 2;
                                          b.Control(IOCTL_QLN_GET_DESCRIPTOR, &index, 4, &d, sizeof(d));
                                          d.entryPoint = 0x80008000;
                                          Outcome changed = b.Call(IOCTL_QLN_SET_DESCRIPTOR, &d, sizeof(d));
                                          if (!changed.ok) return changed;
                                          return b.Call(IOCTL_QLN_FLUSH);
                                        },
                                        ConfigBlock};

// The read back of 3 pages and 100 bytes of the kernel partition. Prepared
// with the bytes written; `flushed`: on flash already, else the last page is
// still kept with the handle and the read back programs it first.
constexpr uint32_t kReadBytes = 3 * kPage + 100;
Outcome ReadBack(Bench& b) {
  std::vector<uint8_t> out(kReadBytes);
  ReadBackRequest request{0, kReadBytes, static_cast<DWORD>(reinterpret_cast<UINT_PTR>(out.data()))};
  Outcome o = b.Call(IOCTL_QLN_READ_BACK, &request, sizeof(request));
  if (o.ok && out != Pattern(kReadBytes, 5)) o.code = 1;  // read, but not the bytes written
  return o;
}
bool PrepareReadBack(Bench& b, bool flushed) {
  std::vector<uint8_t> image = Pattern(kReadBytes, 5);
  return OpenHandle(b) && b.Select(kUBootKernelIndex) && b.Call(IOCTL_QLN_ERASE_PARTITION).ok &&
         QLN_Write(b.handle, image.data(), kReadBytes) == kReadBytes && (!flushed || b.Call(IOCTL_QLN_FLUSH).ok);
}
const Operation kReadBack = {"read back", false, [](Bench& b) { return PrepareReadBack(b, true); }, ReadBack,
                             KernelBlocks};
const Operation kReadBackKept = {"read back of a kept page", false, [](Bench& b) { return PrepareReadBack(b, false); },
                                 ReadBack, KernelBlocks};

// U-Boot: a variable created and the flush that writes the environment back.
const Operation kCreateWriteBack = {"create write-back", false, OpenHandle,
                                    [](Bench& b) {
                                      static const char16_t kName[] = u"added", kValue[] = u"yes";
                                      VariableRequest r{static_cast<DWORD>(reinterpret_cast<UINT_PTR>(kName)),
                                                        static_cast<DWORD>(reinterpret_cast<UINT_PTR>(kValue)), 8};
                                      Outcome created = b.Call(IOCTL_QLN_CREATE_VARIABLE, &r, sizeof(r));
                                      if (!created.ok) return created;
                                      return b.Call(IOCTL_QLN_FLUSH);
                                    },
                                    ConfigBlock};

// ---- the cells of a fault ------------------------------------------------------------
struct Cell {
  std::string name;
  simboard::Faults faults;
  Outcome expected;
};
using Cells = std::vector<Cell>;

Outcome Ok(DWORD count = 0) { return {true, 0, count}; }
Outcome Fails(LONG code, DWORD count = 0) { return {false, code, count}; }
Outcome OpenWith(LONG variableCode) { return {true, variableCode, 0}; }

Cells EccOnPages(uint32_t first, uint32_t count, const std::function<Outcome(uint32_t)>& expected) {
  Cells cells;
  for (uint32_t p = first; p < first + count; ++p) {
    Cell c{"uncorrectable ECC on page " + std::to_string(p), {}, expected(p - first)};
    c.faults.ecc.push_back({p, p % 4, 0xF});
    cells.push_back(c);
  }
  return cells;
}
Cells ProgramFailOnPages(uint32_t first, uint32_t count, const std::function<Outcome(uint32_t)>& expected) {
  Cells cells;
  for (uint32_t p = first; p < first + count; ++p) {
    Cell c{"program fails on page " + std::to_string(p), {}, expected(p - first)};
    c.faults.programFailPages = {p};
    cells.push_back(c);
  }
  return cells;
}
Cells EraseFailOnBlocks(uint32_t first, uint32_t count, Outcome expected) {
  Cells cells;
  for (uint32_t b = first; b < first + count; ++b) {
    Cell c{"erase fails on block " + std::to_string(b), {}, expected};
    c.faults.eraseFailBlocks = {b};
    cells.push_back(c);
  }
  return cells;
}
// The three waits of the controller: done (bit 31), acknowledge (bit 1) and
// program complete (bit 28), each never raised. An operation that does not wait
// for one is not listed for it.
Cells Hung(std::map<std::string, Outcome> byWait) {
  Cells cells;
  for (const auto& [wait, expected] : byWait) {
    Cell c{"controller never raises " + wait, {}, expected};
    if (wait == "done") c.faults.neverDone = true;
    if (wait == "acknowledge") c.faults.neverAck = true;
    if (wait == "program complete") c.faults.neverProgramComplete = true;
    cells.push_back(c);
  }
  return cells;
}
// Allocation N fails, for N = 1, 2, ... in turn: one expected outcome per
// allocation the operation makes, then success once N is past them.
Cells AllocationsInTurn(const std::vector<Outcome>& expected) {
  Cells cells;
  for (size_t n = 0; n < expected.size(); ++n) {
    Cell c{"allocation " + std::to_string(n + 1) + " fails", {}, expected[n]};
    c.faults.failAllocNumber = static_cast<uint32_t>(n + 1);
    cells.push_back(c);
  }
  return cells;
}
Cells Unmappable() {
  const uint32_t windows[] = {0xF7FF0000, 0x63FDB000, 0x63FD8000, 0x63FDA000, 0x53FE0000, 0x53F88000,
                              BSP_ARGS_PHYSICAL_BASE};
  Cells cells;
  for (uint32_t w : windows) {
    char name[64];
    snprintf(name, sizeof(name), "window 0x%08X cannot be mapped", w);
    Cell c{name, {}, w == BSP_ARGS_PHYSICAL_BASE ? Fails(QLN_ERR_MAP_ARGS) : Fails(kNoDriverCode)};
    c.faults.unmappableRanges = {w};
    cells.push_back(c);
  }
  return cells;
}
Cells Unanswered(uint32_t code, const char* what, Outcome expected) {
  Cell c{std::string("kernel leaves the ") + what + " question unanswered", {}, expected};
  c.faults.unansweredIoctls = {code};
  return {c};
}
Cells Join(std::vector<Cells> parts) {
  Cells all;
  for (Cells& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Row {
  const char* name;
  Kind kind;
  const Operation* operation;
  Cells cells;
};

// The table. The heap's own code for a failing allocation when the driver sets none.
std::vector<Row> Table() {
  const Outcome heap = Fails(ERROR_NOT_ENOUGH_MEMORY);
  const uint32_t lastBlock = simboard::kBlockCount - 1;
  // The bad-block scan reads the first page of each of the last 8 blocks; one
  // unreadable page leaves the other table copy (or a block without a table).
  const Cells scanPages = [&] {
    Cells cells;
    for (uint32_t i = 0; i < 8; ++i) {
      const uint32_t page = (lastBlock - i) * kPages;
      Cell c{"uncorrectable ECC on the scanned page of block " + std::to_string(lastBlock - i), {}, Ok()};
      c.faults.ecc.push_back({page, 0, 0xF});
      cells.push_back(c);
    }
    Cell both{"uncorrectable ECC on both table pages", {}, Fails(kNoDriverCode)};
    both.faults.ecc = {{lastBlock * kPages, 0, 0xF}, {(lastBlock - 1) * kPages, 0, 0xF}};
    cells.push_back(both);
    return cells;
  }();
  const uint32_t envPage = kEnvBlockU * kPages, fisPage = kFisBlock * kPages;
  return {
      {"U-Boot init", Kind::kUBoot, &kInit,
       Join({Unmappable(), Unanswered(IOCTL_HAL_QUERY_BOOT_LOADER, "boot-loader", Fails(kNoDriverCode)),
             AllocationsInTurn({Fails(QLN_ERR_NO_MEMORY), Ok()}), scanPages,
             Hung({{"done", Ok()}, {"acknowledge", Fails(kNoDriverCode)}})})},
      {"RedBoot init", Kind::kRedBoot, &kInit,
       Join({Unanswered(IOCTL_HAL_QUERY_BOOT_LOADER, "boot-loader", Fails(kNoDriverCode)),
             AllocationsInTurn({Fails(QLN_ERR_NO_MEMORY), Ok()})})},
      // An unreadable environment opens without a configuration: variables -18.
      {"U-Boot open", Kind::kUBoot, &kOpen,
       Join({EccOnPages(envPage, kPages, [](uint32_t) { return OpenWith(QLN_ERR_VARIABLE); }),
             Unanswered(IOCTL_HAL_QUERY_PARTITIONS, "partitions", Fails(kSentinel)),
             AllocationsInTurn({heap, Fails(QLN_ERR_NO_MEMORY), OpenWith(0)}),
             Hung({{"done", OpenWith(0)}, {"acknowledge", OpenWith(QLN_ERR_VARIABLE)}})})},
      // One unreadable copy: the other is taken.
      {"U-Boot redundant open", Kind::kRedundant, &kOpen,
       Join({EccOnPages(kCopy0 * kPages, kPages, [](uint32_t) { return OpenWith(0); }),
             EccOnPages(kCopy1 * kPages, kPages, [](uint32_t) { return OpenWith(0); }),
             AllocationsInTurn({heap, Fails(QLN_ERR_NO_MEMORY), Fails(QLN_ERR_NO_MEMORY), OpenWith(0)}),
             Hung({{"done", OpenWith(0)}, {"acknowledge", OpenWith(QLN_ERR_VARIABLE)}})})},
      // The partition list lives in the FIS block: an unreadable one fails the open.
      {"RedBoot open", Kind::kRedBoot, &kOpen,
       Join({EccOnPages(fisPage, kPages, [](uint32_t) { return Fails(kSentinel); }),
             AllocationsInTurn({heap, Fails(QLN_ERR_NO_MEMORY), OpenWith(0)}),
             Hung({{"done", OpenWith(0)}, {"acknowledge", Fails(kSentinel)}})})},
      // Pages 0-4 fail the write after the pages before them; page 5 is the
      // tail's, kept with the handle and programmed by the flush.
      {"image write", Kind::kUBoot, &kImageWrite,
       Join({ProgramFailOnPages(kKernelPage, kImagePages + 1,
                                [](uint32_t k) {
                                  return k < kImagePages ? Fails(QLN_ERR_PROGRAM, k * kPage)
                                                         : Fails(QLN_ERR_PROGRAM, kImageBytes);
                                }),
             Hung({{"done", Ok(kImageBytes)}, {"acknowledge", Fails(QLN_ERR_PROGRAM)},
                   {"program complete", Fails(QLN_ERR_PROGRAM)}})})},
      {"read-modify-write", Kind::kUBoot, &kReadModifyWrite,
       Join({EccOnPages(kKernelPage, 1, [](uint32_t) { return Fails(QLN_ERR_READ); }),
             Hung({{"done", Ok(100)}, {"acknowledge", Fails(QLN_ERR_READ)}})})},
      {"read back", Kind::kUBoot, &kReadBack,
       Join({EccOnPages(kKernelPage, 4, [](uint32_t) { return Fails(QLN_ERR_READ); }),
             Hung({{"done", Ok()}, {"acknowledge", Fails(QLN_ERR_READ)}})})},
      {"read back of a kept page", Kind::kUBoot, &kReadBackKept,
       Join({ProgramFailOnPages(kKernelPage + 3, 1, [](uint32_t) { return Fails(QLN_ERR_PROGRAM); }),
             Hung({{"program complete", Fails(QLN_ERR_PROGRAM)}})})},
      {"partition erase", Kind::kUBoot, &kErase,
       Join({EraseFailOnBlocks(kKernelFirstBlock, kKernelBlocks, Fails(QLN_ERR_ERASE)),
             Hung({{"done", Ok()}, {"acknowledge", Fails(QLN_ERR_ERASE)}})})},
      {"U-Boot variable write-back", Kind::kUBoot, &kVariableWriteBack,
       Join({EraseFailOnBlocks(kEnvBlockU, 1, Fails(QLN_ERR_ERASE)),
             ProgramFailOnPages(envPage, kPages, [](uint32_t) { return Fails(QLN_ERR_PROGRAM); }),
             Hung({{"done", Ok()}, {"acknowledge", Fails(QLN_ERR_ERASE)},
                   {"program complete", Fails(QLN_ERR_PROGRAM)}})})},
      {"U-Boot create write-back", Kind::kUBoot, &kCreateWriteBack,
       Join({EraseFailOnBlocks(kEnvBlockU, 1, Fails(QLN_ERR_ERASE)),
             ProgramFailOnPages(envPage, kPages, [](uint32_t) { return Fails(QLN_ERR_PROGRAM); })})},
      {"U-Boot redundant write-back", Kind::kRedundant, &kVariableWriteBack,
       Join({EraseFailOnBlocks(kCopy1, 1, Fails(QLN_ERR_ERASE)),
             ProgramFailOnPages(kCopy1 * kPages, kPages, [](uint32_t) { return Fails(QLN_ERR_PROGRAM); }),
             Hung({{"done", Ok()}, {"acknowledge", Fails(QLN_ERR_ERASE)},
                   {"program complete", Fails(QLN_ERR_PROGRAM)}})})},
      {"RedBoot variable write-back", Kind::kRedBoot, &kVariableWriteBack,
       Join({EraseFailOnBlocks(kFisBlock, 1, Fails(QLN_ERR_ERASE)),
             ProgramFailOnPages(fisPage, kPages, [](uint32_t) { return Fails(QLN_ERR_PROGRAM); }),
             Hung({{"done", Ok()}, {"acknowledge", Fails(QLN_ERR_ERASE)},
                   {"program complete", Fails(QLN_ERR_PROGRAM)}})})},
      {"RedBoot descriptor write-back", Kind::kRedBoot, &kDescriptorWriteBack,
       Join({EraseFailOnBlocks(kFisBlock, 1, Fails(QLN_ERR_ERASE)),
             ProgramFailOnPages(fisPage, kPages, [](uint32_t) { return Fails(QLN_ERR_PROGRAM); }),
             Hung({{"done", Ok()}, {"acknowledge", Fails(QLN_ERR_ERASE)},
                   {"program complete", Fails(QLN_ERR_PROGRAM)}})})},
  };
}

// Tallies for the report: per row, cells run and how they ended.
struct Tally {
  int cells = 0, asDocumented = 0, failed = 0, succeeded = 0;
};
std::map<std::string, Tally>& Tallies() {
  static std::map<std::string, Tally> t;
  return t;
}

void RunCell(Bench& b, const Operation& op, const Cell& cell) {
  SCOPED_TRACE(cell.name);
  const std::vector<uint32_t> target = op.target(b);
  b.Restore(target);
  simboard::ResetControllerModel();
  NandController.lastChip = 0;
  b.board.ResetStats();
  b.device = op.initialises ? 0 : b.Init();
  ASSERT_TRUE(op.initialises || b.device != 0) << "the instance did not start";
  b.handle = 0;
  if (op.prepare) {
    ASSERT_TRUE(op.prepare(b)) << "the operation's set-up failed without a fault";
  }

  b.board.SetFaults(cell.faults);
  Outcome got = op.act(b);
  b.board.SetFaults({});
  EXPECT_FALSE(simboard::ControllerSnapshot().clockOn) << "clock left running by the call";
  EXPECT_TRUE(OtherThreadCanTakeControllerLock()) << "controller lock left held by the call";

  EXPECT_EQ(got.ok, cell.expected.ok);
  if (cell.expected.code == kNoDriverCode) {
    EXPECT_GE(got.code, 0) << "a driver code where none is documented";
    got.code = kNoDriverCode;  // for the tally
  } else {
    EXPECT_EQ(got.code, cell.expected.code);
  }
  EXPECT_EQ(got.count, cell.expected.count);
  if (b.handle) QLN_Close(b.handle);
  b.handle = 0;
  EXPECT_FALSE(simboard::ControllerSnapshot().clockOn) << "clock left running";
  EXPECT_TRUE(OtherThreadCanTakeControllerLock()) << "controller lock left held";
  ExpectNoViolations(b.board.Stats());
  const int64_t changed = b.ChangedOutside(target);
  EXPECT_EQ(changed, -1) << "flash byte changed outside the target: page " << changed / kRaw << ", byte "
                         << changed % kRaw;

  // The driver serves the next open once the fault is gone.
  if (b.device == 0) b.device = b.Init();
  ASSERT_NE(b.device, 0u) << "the next init failed";
  b.handle = QLN_Open(b.device, 0, 0);
  EXPECT_NE(b.handle, 0u) << "the next open failed";
  if (b.handle) {
    ImageDescriptor d;
    DWORD index = 0;
    EXPECT_TRUE(b.Control(IOCTL_QLN_GET_DESCRIPTOR, &index, 4, &d, sizeof(d))) << "the next open serves no request";
    QLN_Close(b.handle);
    b.handle = 0;
  }
  QLN_Deinit(b.device);
  b.device = 0;
#ifdef QLN_CHECK_LEAKS
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "allocations leaked";
#endif

  Tally& t = Tallies()[op.name];
  ++t.cells;
  if (got.ok == cell.expected.ok && got.code == cell.expected.code && got.count == cell.expected.count)
    ++t.asDocumented;
  if (got.ok) ++t.succeeded;
  else ++t.failed;
}

class FaultMatrix : public testing::TestWithParam<size_t> {
 protected:
  static void TearDownTestSuite() {
    if (!getenv("QLN_MATRIX_REPORT")) return;
    for (const auto& [name, t] : Tallies())
      printf("| %s | %d | %d | %d | %d |\n", name.c_str(), t.cells, t.asDocumented, t.failed, t.succeeded);
  }
};

TEST_P(FaultMatrix, EveryCellEndsAsDocumented) {
  const Row row = Table()[GetParam()];
  SCOPED_TRACE(row.name);
  struct LimitScope {
    LimitScope() { g_nandPollLimit = 0x1000; }  // a hung wait ends after 4096 polls, not 16 million
    ~LimitScope() { g_nandPollLimit = NAND_POLL_LIMIT; }
  } limit;
  Bench bench(row.kind);
  for (const Cell& cell : row.cells) {
    RunCell(bench, *row.operation, cell);
    if (HasFatalFailure()) return;
  }
}

std::string RowName(const testing::TestParamInfo<size_t>& info) {
  std::string name = Table()[info.param].name;
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, testing::Range<size_t>(0, Table().size()), RowName);

}  // namespace
}  // namespace qlntest
