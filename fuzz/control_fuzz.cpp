// The driver's whole client interface on a simulated board (U-Boot, or RedBoot
// when built with FUZZ_REDBOOT_BOARD), loaded through the device manager as a client meets it: random
// control codes (the driver's and their neighbours, and any 32-bit code), input
// and output buffers of random sizes (each an exact-size heap block, so a byte
// past it is caught), variable requests whose embedded addresses point into the
// caller's memory, past its end, into freed memory, at low or high addresses or
// at names the boards hold, read-back requests whose buffer the driver writes
// (in the caller's memory, in read-only memory, past the end, in memory given
// back), writes of random lengths, and a close and reopen.
// A call that succeeds leaves the last error 0 and reports no more bytes than
// its output holds (a read back: exactly the bytes it was asked to read into
// the request's buffer, which lies in the caller's memory); the driver never
// touches memory it was not given.
//
// The buffer of every read back, whatever the input's form (a read-back
// request, raw bytes, a variable request sent with the read-back code), is one
// of the addresses below, never an address taken from the input: the driver
// writes any range the kernel maps writable, and in this process that includes
// the board's flash file and the fuzzer's and the sanitizer's own memory, which
// the address sanitizer cannot tell from the caller's. Read backs aimed there
// wrote flash bytes over memory no sanitizer watches, and the fuzzer fell
// minutes later in its own code. Memory that is not the caller's any more is a page the
// kernel refuses (PROT_NONE), and the caller's memory ends at such a page, so
// the driver's refusal is decided by the kernel's map in every build. A freed
// heap block stays as an address the driver only reads (the name and value of a
// variable request), where the address sanitizer's poisoned bytes refuse it.
//
// One board and one loaded driver serve every run of the process, and the
// handle is opened once and stays open from run to run, like one client's long
// session: making the board, loading the driver and opening the device cost far
// more than a run. A run may close and reopen the handle once (an open reads the
// whole configuration block through the controller model, the dearest step).
// Each run ends with the flash put back as the board was made, block by block,
// for the blocks the run erased or programmed (the chip model counts both), so
// that every run starts from the same flash and a reopen in a later run loads
// the same configuration.
#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/mman.h>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "board_internal.h"
#include "fuzz_input.h"
#include "host.h"
#include "qln_ioctl.h"

namespace {

constexpr uint32_t kFisDirectory = 0x07F80000;
constexpr uint32_t kRedBootConfig = 0x07F9F000;
constexpr uint8_t kReopenStep = 0xA5;

struct Board {
  std::string dir;
  std::string deviceKey;
  std::unique_ptr<simboard::FlashFile> flash;
};
#if defined(FUZZ_REDBOOT_BOARD)
constexpr bool kRedBoot = true;
#else
constexpr bool kRedBoot = false;
#endif
Board g_board;
HANDLE g_device = nullptr;
HANDLE g_handle = INVALID_HANDLE_VALUE;

// The flash as the board was made, and the chip's counts that tell which
// blocks a run changed: an erase counts on its block, a program on its page.
class FlashSnapshot {
 public:
  void Take(simboard::FlashFile& flash, simboard::detail::SharedCounters* counters) {
    flash_ = &flash;
    counters_ = counters;
    made_.assign(simboard::kBlockCount, {});
    const std::vector<uint8_t> erased(kBlockRawBytes, 0xFF);
    for (uint32_t b = 0; b < simboard::kBlockCount; ++b) {
      const uint8_t* first = flash.page(b * simboard::kPagesPerBlock);
      // Most blocks of a new board are erased: only the others are copied.
      if (std::memcmp(first, erased.data(), kBlockRawBytes) != 0) made_[b].assign(first, first + kBlockRawBytes);
    }
    std::memcpy(programs_, counters->programsSinceErase, sizeof programs_);
    Remember();
  }

  // Puts back every block erased or programmed since the last call, with its
  // pages' program counts; returns how many.
  uint32_t Restore() {
    if (Totals() == seenTotals_) return 0;
    uint32_t restored = 0;
    for (uint32_t b = 0; b < simboard::kBlockCount; ++b) {
      uint8_t* programs = &counters_->programsSinceErase[b * simboard::kPagesPerBlock];
      const uint8_t* made = &programs_[b * simboard::kPagesPerBlock];
      if (counters_->eraseCounts[b] == erases_[b] && std::memcmp(programs, made, simboard::kPagesPerBlock) == 0)
        continue;
      uint8_t* first = flash_->page(b * simboard::kPagesPerBlock);
      if (!made_[b].empty()) std::memcpy(first, made_[b].data(), kBlockRawBytes);
      else if (!ErasedSince(b)) std::memset(first, 0xFF, kBlockRawBytes);
      std::memcpy(programs, made, simboard::kPagesPerBlock);
      ++restored;
    }
    Remember();
    return restored;
  }

 private:
  static constexpr size_t kBlockRawBytes = size_t(simboard::kPageRawBytes) * simboard::kPagesPerBlock;
  std::pair<uint64_t, uint64_t> Totals() const {
    return {__atomic_load_n(&counters_->pagePrograms, __ATOMIC_RELAXED),
            __atomic_load_n(&counters_->blockErases, __ATOMIC_RELAXED)};
  }
  // True when block b was made erased and has been erased since, with no page
  // programmed after: it is all 0xFF again.
  bool ErasedSince(uint32_t b) const {
    if (counters_->eraseCounts[b] == erases_[b]) return false;
    const uint8_t* programs = &counters_->programsSinceErase[b * simboard::kPagesPerBlock];
    for (uint32_t p = 0; p < simboard::kPagesPerBlock; ++p)
      if (programs[p] != 0) return false;
    return true;
  }
  void Remember() {
    std::memcpy(erases_, counters_->eraseCounts, sizeof erases_);
    seenTotals_ = Totals();
  }

  simboard::FlashFile* flash_ = nullptr;
  simboard::detail::SharedCounters* counters_ = nullptr;
  std::vector<std::vector<uint8_t>> made_;  // per block; empty: erased
  uint8_t programs_[simboard::kBlockCount * simboard::kPagesPerBlock];
  uint32_t erases_[simboard::kBlockCount];
  std::pair<uint64_t, uint64_t> seenTotals_;
};
FlashSnapshot g_made;

void MakeBoard(Board& board, bool redBoot, const std::string& dir) {
  simboard::CreateOptions o;
  o.config.fisDirectory = kFisDirectory;
  o.config.redBootConfig = kRedBootConfig;
  if (redBoot) {
    o.config.bootLoaderKind = 1;
    o.config.bootLoaderName = "RedBoot(tm) 2.04";
    o.writeEnv = false;
    o.fis = {{"RedBoot", 0x0, 0x0, 0x100000, 0x0, 0x40000},
             {"kernel", 0x100000, 0x80008000, 0x400000, 0x80008000, 0x200000},
             {"FIS directory", kFisDirectory, 0x0, 0x20000, 0x0, 0x0}};
  } else {
    o.config.bootLoaderKind = 2;
    o.config.partitions = "mtdparts=gpmi-nand:1m(boot)ro,512k(env),1m(kernel),@0x7000000(tail),256k(rootfs)";
    o.env = {{"bootdelay", "3"}, {"baudrate", "115200"}, {"bootcmd", "nand read 0x80000000 0x180000 0x400000"}};
  }
  simboard::CreateBoard(dir, o);
  board.dir = dir;
  board.deviceKey = "Drivers\\BuiltIn\\Quillon";
  board.flash = std::make_unique<simboard::FlashFile>(dir);
  g_made.Take(*board.flash, simboard::detail::MapCounters(dir));
}

void Load(Board& board) {
  setenv("SIMBOARD", board.dir.c_str(), 1);
  simboard::SetBoardDirectory(board.dir);
  std::u16string key(board.deviceKey.begin(), board.deviceKey.end());
  g_device = ActivateDeviceEx(reinterpret_cast<LPCWSTR>(key.c_str()), nullptr, 0, nullptr);
  FUZZ_CHECK(g_device != nullptr);
}

const char16_t* const kKnownNames[] = {u"bootdelay", u"baudrate", u"bootcmd", u"boot_script", u"bootp_my_ip",
                                       u"console_baud_rate", u"gdb_port", u"net_debug", u"bootp_server_ip",
                                       u"enet_esa", u"boot_script_data"};

constexpr uint32_t kArenaMost = 600;  // bytes of the caller's memory in a run

// Pages mapped once for the process: the caller's page, the page right after
// it, which the caller may not touch, and a page the caller has given back
// (both PROT_NONE: the kernel's map refuses them).
struct CallerPages {
  uint8_t* page = nullptr;
  uint8_t* after = nullptr;
  uint8_t* givenBack = nullptr;
};
CallerPages g_pages;

void MapCallerPages() {
  const size_t pageBytes = size_t(sysconf(_SC_PAGESIZE));
  FUZZ_CHECK(pageBytes >= kArenaMost);
  void* at = mmap(nullptr, 3 * pageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  FUZZ_CHECK(at != MAP_FAILED);
  g_pages.page = static_cast<uint8_t*>(at);
  g_pages.after = g_pages.page + pageBytes;
  g_pages.givenBack = g_pages.after + pageBytes;
  FUZZ_CHECK(mprotect(g_pages.after, 2 * pageBytes, PROT_NONE) == 0);
}

// The caller's memory of one run: an arena of input bytes at the end of the
// caller's page, so that its last byte is followed by the page after it; and a
// freed heap block.
struct CallerMemory {
  uint8_t* arena = nullptr;
  uint32_t size = 0;
  uintptr_t freed = 0;
};

void PlaceArena(CallerMemory& memory, const std::vector<uint8_t>& bytes) {
  memory.size = static_cast<uint32_t>(bytes.size());
  memory.arena = g_pages.after - memory.size;
  if (memory.size) std::memcpy(memory.arena, bytes.data(), memory.size);
}

// Addresses that are never the caller's: 0, the lowest 64 KiB (never mapped),
// the top 8 KiB (above the last page a 32-bit process can map on a 64-bit
// kernel, the kernel's own on a 32-bit one; the 64 KiB below them can hold the
// top of the stack), past the arena's end, in memory given back. kNotCallers
// of them.
constexpr uint8_t kNotCallers = 5;
DWORD NotCallers(uint8_t how, uint32_t offset, const CallerMemory& memory) {
  switch (how) {
    case 0: return 0;
    case 1: return offset % 0x10000;
    case 2: return 0xFFFFE000u + offset % 0x2000;
    case 3: return DWORD(reinterpret_cast<uintptr_t>(memory.arena + memory.size + offset % 32));
    default: return DWORD(reinterpret_cast<uintptr_t>(g_pages.givenBack + offset % 64));
  }
}

DWORD InArena(uint32_t offset, const CallerMemory& memory) {
  return DWORD(reinterpret_cast<uintptr_t>(memory.arena + (memory.size ? offset % memory.size : 0)));
}

const char16_t* KnownName(uint32_t offset) { return kKnownNames[offset % (sizeof kKnownNames / sizeof *kKnownNames)]; }

// An address for a VariableRequest field, which the driver reads: one that is
// never the caller's, a freed heap block, a name the boards hold (read-only
// memory) or in the arena.
DWORD EmbeddedAddress(qlnfuzz::FuzzInput& in, const CallerMemory& memory) {
  const uint8_t how = in.Byte() % 8;
  const uint32_t offset = in.Half();
  if (how < kNotCallers) return NotCallers(how, offset, memory);
  if (how == 5) return DWORD(memory.freed + offset % 64);
  if (how == 6) return DWORD(reinterpret_cast<uintptr_t>(KnownName(offset)));
  return InArena(offset, memory);
}

// The buffer of a read back, which the driver writes: one that is never the
// caller's, read-only memory (a name the boards hold) or in the arena.
DWORD ReadBackBuffer(qlnfuzz::FuzzInput& in, const CallerMemory& memory) {
  const uint8_t how = in.Byte() % 8;
  const uint32_t offset = in.Half();
  if (how < kNotCallers) return NotCallers(how, offset, memory);
  if (how == 5) return DWORD(reinterpret_cast<uintptr_t>(KnownName(offset)));
  return InArena(offset, memory);
}

bool InsideArena(DWORD address, DWORD length, const CallerMemory& memory) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(memory.arena);
  return address >= begin && uint64_t(address) + length <= uint64_t(begin) + memory.size;
}

DWORD ControlCode(qlnfuzz::FuzzInput& in) {
  const uint8_t how = in.Byte();
  if (how < 0xE0) return CTL_CODE(FILE_DEVICE_UNKNOWN, 0xDDE + how % 24, METHOD_BUFFERED, FILE_ANY_ACCESS);
  if (how < 0xF0) return CTL_CODE(in.Half(), 0xDDE + in.Byte() % 24, in.Byte() & 3, in.Byte() & 3);
  return in.Word();
}

std::unique_ptr<uint8_t[]> Block(size_t n) { return std::unique_ptr<uint8_t[]>(new uint8_t[n ? n : 1]); }

HANDLE OpenDevice() {
  return CreateFileW(reinterpret_cast<LPCWSTR>(u"QLN1:"), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

constexpr const char* kBoardPrefix = "qln-fuzz-board-";

// Removes the boards in `parent` that a process which no longer runs made
// (named kBoardPrefix, its process id, '-', a unique part).
void RemoveBoardsOfEndedProcesses(const std::string& parent) {
  std::error_code error;
  const std::string prefix = kBoardPrefix;
  for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid <= 0 || kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::string self = (*argv)[0];
  std::string bin = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
  setenv("SIMBOARD_DLL_PATH", bin.c_str(), 0);
  // The board (a 138 MB flash file) in memory where the system has a tmpfs for
  // it, so that the runs' programs and erases never wait for a disk. It goes
  // with the process; the boards of processes that were killed (a fuzzer
  // stopped by a signal ends without its exit handlers) go with the next start.
  const bool shm = std::filesystem::is_directory("/dev/shm") && access("/dev/shm", W_OK) == 0;
  const std::string parent = shm ? "/dev/shm" : "/tmp";
  RemoveBoardsOfEndedProcesses(parent);
  std::string pattern = parent + "/" + kBoardPrefix + std::to_string(getpid()) + "-XXXXXX";
  const char* made = mkdtemp(pattern.data());
  FUZZ_CHECK(made != nullptr);
  static std::string boardDir = made;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(boardDir, ignored);
  });
  MapCallerPages();
  MakeBoard(g_board, kRedBoot, made);
  Load(g_board);
  ceplat::StartDebugCapture(false);
  g_handle = OpenDevice();
  FUZZ_CHECK(g_handle != INVALID_HANDLE_VALUE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qlnfuzz::FuzzInput in(data, size);
  CallerMemory memory;
  PlaceArena(memory, in.Bytes(in.Below(kArenaMost)));
  {
    uint8_t* gone = new uint8_t[64];
    memory.freed = reinterpret_cast<uintptr_t>(gone);
    delete[] gone;
  }

  HANDLE& h = g_handle;
  bool reopened = false;
  for (int step = 0; step < 24 && !in.empty(); ++step) {
    // Steps: control calls mostly, a write now and then, and rarely a close and
    // reopen, at most once a run (an open reads the whole configuration block).
    // The reopen's byte is neither 0x00 nor 0xFF, the bytes the fuzzer's
    // mutations fill runs with.
    const uint8_t pick = in.Byte();
    const uint8_t op = pick == kReopenStep ? 15 : pick % 15;
    if (op == 14) {  // a write of pattern bytes
      std::vector<uint8_t> bytes(in.Below(6000), uint8_t(in.Byte()));
      DWORD written = 0;
      BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
      if (ok) FUZZ_CHECK(written <= bytes.size());
      continue;
    }
    if (op == 15) {  // close (the write-back) and open again
      if (reopened) continue;
      reopened = true;
      FUZZ_CHECK(CloseHandle(h));
      h = OpenDevice();
      FUZZ_CHECK(h != INVALID_HANDLE_VALUE);
      continue;
    }
    const DWORD code = ControlCode(in);
    // Input: none, input bytes, or a variable request with embedded addresses.
    std::unique_ptr<uint8_t[]> input;
    DWORD inSize = 0;
    const uint8_t inKind = in.Byte() % 5;
    if (inKind == 1 || inKind == 2) {
      std::vector<uint8_t> bytes = in.Bytes(in.Below(inKind == 1 ? 8 : 300));
      inSize = static_cast<DWORD>(bytes.size());
      input = Block(inSize);
      if (inSize) std::memcpy(input.get(), bytes.data(), inSize);
    } else if (inKind == 3) {
      VariableRequest request;
      request.nameAddress = EmbeddedAddress(in, memory);
      request.valueAddress = EmbeddedAddress(in, memory);
      request.valueSize = in.Byte() & 1 ? in.Word() : in.Below(16);
      const uint32_t shorten = in.Below(2);
      inSize = sizeof(request) - shorten * in.Below(12);
      input = Block(sizeof(request));
      std::memcpy(input.get(), &request, sizeof(request));
    } else if (inKind == 4) {
      // A read back into the caller's memory: the driver writes behind the address.
      ReadBackRequest request;
      request.offset = in.Byte() & 1 ? in.Word() : in.Below(0x8000);
      request.length = in.Byte() & 1 ? in.Word() : in.Below(5000);
      request.bufferAddress = ReadBackBuffer(in, memory);
      inSize = sizeof(request);
      input = Block(sizeof(request));
      std::memcpy(input.get(), &request, sizeof(request));
    }
    // Raw bytes or a variable request sent with the read-back code: its buffer
    // is chosen as a read-back request's is, not taken from the input.
    if (code == IOCTL_QLN_READ_BACK && inKind != 4 && inSize >= sizeof(ReadBackRequest)) {
      const DWORD buffer = ReadBackBuffer(in, memory);
      std::memcpy(input.get() + offsetof(ReadBackRequest, bufferAddress), &buffer, sizeof buffer);
    }
    std::unique_ptr<uint8_t[]> output;
    DWORD outSize = 0;
    if (in.Byte() & 1) {
      outSize = in.Below(600);
      output = Block(outSize);
    }
    DWORD returned = 0xDEADBEEF;
    SetLastError(0x1234);
    BOOL ok = DeviceIoControl(h, code, input.get(), inSize, output.get(), outSize, &returned, nullptr);
    if (!ok) continue;
    // What a successful call returns: no more bytes than its output holds, but
    // for two codes. The boot loader's name with an output under 2 bytes only
    // measures: it returns the bytes the name needs. A read back has no output:
    // it returns the bytes it read into the buffer behind the request, all that
    // the request asked for.
    DWORD most = outSize;
    if (code == IOCTL_QLN_GET_BOOT_LOADER && outSize < 2) most = ~DWORD(0);
    if (code == IOCTL_QLN_READ_BACK) {
      ReadBackRequest asked;
      FUZZ_CHECK(inSize >= sizeof asked);
      std::memcpy(&asked, input.get(), sizeof asked);
      most = asked.length;
      FUZZ_CHECK(returned == asked.length);
      // A read back of 0 bytes writes nothing and looks at no address.
      FUZZ_CHECK(asked.length == 0 || InsideArena(asked.bufferAddress, asked.length, memory));
    }
    if (GetLastError() != 0 || returned > most) {
      std::fprintf(stderr, "code 0x%08x, input %u bytes, output %u bytes: succeeded with last error %u, %u bytes\n",
                   unsigned(code), unsigned(inSize), unsigned(outSize), unsigned(GetLastError()), unsigned(returned));
      qlnfuzz::Broken("a successful call leaves the last error 0 and returns no more bytes than it promises");
    }
  }
  // The flash back as the board was made, for the next run.
  g_made.Restore();
  ceplat::ClearDebugCapture();
  return 0;
}
