// Access checks for caller buffers embedded in control requests. The check asks
// the kernel's map of this process (/proc/self/maps) whether every page of the
// range is mapped readable (and writable when the driver writes); the range is
// never touched, so a bad address gives an error instead of a fault.
#include <windows.h>
#include <pkfuncs.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "host.h"

// gcc names the address sanitizer with __SANITIZE_ADDRESS__, clang through
// __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define CALLER_CHECK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CALLER_CHECK_ASAN 1
#endif
#endif
#if defined(CALLER_CHECK_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace {

struct Mapping {
  uint64_t begin, end;
  bool read, write;
};

std::vector<Mapping> ReadMaps() {
  std::vector<Mapping> maps;
  FILE* f = std::fopen("/proc/self/maps", "re");
  if (!f) return maps;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long begin, end;
    char perms[8] = {};
    if (std::sscanf(line, "%llx-%llx %7s", &begin, &end, perms) == 3)
      maps.push_back({begin, end, perms[0] == 'r', perms[1] == 'w'});
    // A line longer than the buffer: skip the rest of it.
    while (!std::strchr(line, '\n') && std::fgets(line, sizeof line, f)) {
    }
  }
  std::fclose(f);
  return maps;
}

// The kernel's query of one mapping on /proc/self/maps (Linux 6.11 and later):
// the mapping that covers an address and its access, without formatting the
// whole map as text, which costs far more than the query on every check.
struct ProcMapQuery {
  uint64_t size;
  uint64_t queryFlags;
  uint64_t queryAddress;
  uint64_t vmaStart, vmaEnd, vmaFlags, vmaPageSize, vmaOffset, inode;
  uint32_t devMajor, devMinor, vmaNameSize, buildIdSize;
  uint64_t vmaNameAddress, buildIdAddress;
};
static_assert(sizeof(ProcMapQuery) == 104, "the kernel's struct procmap_query");
constexpr unsigned long kProcMapQuery = _IOWR('f', 17, ProcMapQuery);
constexpr uint64_t kVmaReadable = 0x1, kVmaWritable = 0x2;

enum class Answer { kYes, kNo, kUnknown };
std::atomic<bool> g_queryAllowed{true};

// /proc/self/maps open for the queries, or -1; the caller holds g_queryLock.
// The file answers for the process that opened it, so a forked child opens its
// own: a fork handler tells the child that its file is the parent's, which
// spares each check a getpid() (a system call at every request of the read
// back). Without the handler (pthread_atfork failed) the owner is asked for.
std::mutex g_queryLock;
std::atomic<bool> g_forkedSinceOpen{false};
void AfterForkInChild() { g_forkedSinceOpen.store(true, std::memory_order_relaxed); }

int MapsForQueries() {
  static int fd = -1;
  static bool opened = false;
  static const bool forkHandler = ::pthread_atfork(nullptr, nullptr, AfterForkInChild) == 0;
  static pid_t owner = 0;
  const bool forked = g_forkedSinceOpen.exchange(false, std::memory_order_relaxed);
  const pid_t self = forkHandler ? 0 : ::getpid();
  if (!opened || forked || owner != self) {
    if (fd >= 0) ::close(fd);
    fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    opened = true;
    owner = self;
  }
  return fd;
}

// Whether [begin, end) is mapped with the access, by the kernel's query; unknown
// where the kernel has no such query. One query at a time on the one file.
Answer QueryMapped(uint64_t begin, uint64_t end, bool write) {
  if (!g_queryAllowed.load(std::memory_order_relaxed)) return Answer::kUnknown;
  std::lock_guard<std::mutex> lock(g_queryLock);
  const int fd = MapsForQueries();
  if (fd < 0) return Answer::kUnknown;
  for (uint64_t at = begin; at < end;) {
    ProcMapQuery q{};
    q.size = sizeof q;
    q.queryAddress = at;  // no flags: the mapping that covers the address, if any
    if (::ioctl(fd, kProcMapQuery, &q) != 0) return errno == ENOENT ? Answer::kNo : Answer::kUnknown;
    if (q.vmaStart > at || q.vmaEnd <= at) return Answer::kUnknown;
    if (!(q.vmaFlags & kVmaReadable) || (write && !(q.vmaFlags & kVmaWritable))) return Answer::kNo;
    at = q.vmaEnd;
  }
  return Answer::kYes;
}

// Whether [begin, end) is mapped with the access, from the map's text.
bool ListedMapped(uint64_t begin, uint64_t end, bool write) {
  std::vector<Mapping> maps = ReadMaps();
  uint64_t at = begin;
  // Mappings come in address order; walk them across the range without gaps.
  for (const Mapping& m : maps) {
    if (m.end <= at) continue;
    if (m.begin > at) return false;  // a hole
    if (!m.read || (write && !m.write)) return false;
    at = m.end;
    if (at >= end) return true;
  }
  return false;
}

// Copies made for ForceDuplicate, by the address handed to the driver.
struct Duplicate {
  void* source;
  DWORD size;
  DWORD mode;
};
std::mutex g_duplicateMutex;
std::map<void*, Duplicate>& Duplicates() {
  static auto* duplicates = new std::map<void*, Duplicate>;
  return *duplicates;
}

}  // namespace

namespace ceplat {

void SetCallerCheckByQuery(bool query) { g_queryAllowed.store(query); }

bool CallerMayAccess(const void* addr, uint32_t len, bool write) {
  if (!addr) return false;
  uint64_t begin = reinterpret_cast<uintptr_t>(addr);
  uint64_t end = begin + len;
  if (end > (uint64_t(1) << 32)) return false;  // runs past the top of the address space
  if (len == 0) end = begin + 1;                 // an empty range at a bad address is still bad
  const Answer asked = QueryMapped(begin, end, write);
  if (asked == Answer::kNo || (asked == Answer::kUnknown && !ListedMapped(begin, end, write))) return false;
#if defined(CALLER_CHECK_ASAN)
  // Under the address sanitizer the bytes around each heap block belong to no
  // one: a range that reaches into them is not the caller's to hand over.
  if (len && __asan_region_is_poisoned(const_cast<void*>(addr), len)) return false;
#endif
  return true;
}

}  // namespace ceplat

extern "C" {

HRESULT WINAPI CeOpenCallerBuffer(PVOID* ppDestMarshalled, PVOID pSrcUnmarshalled, DWORD cbSrc,
                                  DWORD ArgumentDescriptor, BOOL ForceDuplicate) {
  if (!ppDestMarshalled) return E_INVALIDARG;
  *ppDestMarshalled = nullptr;
  if (ArgumentDescriptor != ARG_I_PTR && ArgumentDescriptor != ARG_O_PTR && ArgumentDescriptor != ARG_IO_PTR)
    return E_INVALIDARG;
  bool write = (ArgumentDescriptor & ARG_O_PTR) != 0;
  if (!ceplat::CallerMayAccess(pSrcUnmarshalled, cbSrc, write)) return E_ACCESSDENIED;
  if (!ForceDuplicate) {
    *ppDestMarshalled = pSrcUnmarshalled;
    return S_OK;
  }
  // A private copy the caller cannot change under the driver; written back on close for output.
  void* copy = LocalAlloc(LPTR, cbSrc ? cbSrc : 1);
  if (!copy) return E_OUTOFMEMORY;
  if (ArgumentDescriptor & ARG_I_PTR) std::memcpy(copy, pSrcUnmarshalled, cbSrc);
  {
    std::lock_guard<std::mutex> lock(g_duplicateMutex);
    Duplicates()[copy] = {pSrcUnmarshalled, cbSrc, ArgumentDescriptor};
  }
  *ppDestMarshalled = copy;
  return S_OK;
}

HRESULT WINAPI CeCloseCallerBuffer(PVOID pDestMarshalled, PVOID pSrcUnmarshalled, DWORD cbSrc,
                                   DWORD ArgumentDescriptor) {
  if (!pDestMarshalled) return E_INVALIDARG;
  Duplicate dup{};
  {
    std::lock_guard<std::mutex> lock(g_duplicateMutex);
    auto it = Duplicates().find(pDestMarshalled);
    if (it == Duplicates().end()) return pDestMarshalled == pSrcUnmarshalled ? S_OK : E_INVALIDARG;
    dup = it->second;
    if (dup.source != pSrcUnmarshalled || dup.size != cbSrc || dup.mode != ArgumentDescriptor) return E_INVALIDARG;
    Duplicates().erase(it);
  }
  HRESULT result = S_OK;
  if (dup.mode & ARG_O_PTR) {
    // The caller's memory may have gone since the open: check again before writing back.
    if (ceplat::CallerMayAccess(dup.source, dup.size, true))
      std::memcpy(dup.source, pDestMarshalled, dup.size);
    else
      result = E_ACCESSDENIED;
  }
  LocalFree(pDestMarshalled);
  return result;
}

}  // extern "C"
