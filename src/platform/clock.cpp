// Time: the board's clock (the host's real clock, or a virtual clock that only
// Sleep and suspended time move on), tick count, sleep and the calendar
// conversions between SYSTEMTIME and FILETIME (proleptic Gregorian calendar).
//
// A virtual clock is shared by every process of the board through a small
// mapped file in the board directory, so a process started by the alarm
// service sees the time the first one left. The clock is seeded from the
// board's start time when the first process of the board opens it (no other
// process holding it), and carries on while any process of the board lives.
#include <windows.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "board_files.h"
#include "board.h"
#include "board_state.h"
#include "host.h"

namespace {

constexpr uint64_t kTicksPerMs = 10000;                // FILETIME units (100 ns) per millisecond
constexpr uint64_t kTicksPerSecond = 10000000;
constexpr uint64_t kTicksPerDay = kTicksPerSecond * 86400;
constexpr int64_t kDaysFrom1601To1970 = 134774;
constexpr uint32_t kClockMagic = 0x4B4C4356;          // "VCLK"

// Days since 1 January 1970 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool ToFileTime(const SYSTEMTIME& st, uint64_t* out) {
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
      st.wMilliseconds > 999)
    return false;
  int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDaysFrom1601To1970;
  *out = static_cast<uint64_t>(days) * kTicksPerDay +
         ((st.wHour * 60u + st.wMinute) * 60u + st.wSecond) * kTicksPerSecond + st.wMilliseconds * kTicksPerMs;
  return true;
}

void ToSystemTime(uint64_t ft, SYSTEMTIME* st) {
  int64_t days = static_cast<int64_t>(ft / kTicksPerDay);
  uint64_t rest = ft % kTicksPerDay;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days - kDaysFrom1601To1970, &y, &m, &d);
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1 January 1601 was a Monday
  st->wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
  st->wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond) % 60);
  st->wSecond = static_cast<WORD>(rest / kTicksPerSecond % 60);
  st->wMilliseconds = static_cast<WORD>(rest / kTicksPerMs % 1000);
}

uint64_t RealLocalNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  tm local;
  localtime_r(&secs, &local);
  int64_t days = DaysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) + kDaysFrom1601To1970;
  return static_cast<uint64_t>(days) * kTicksPerDay +
         ((local.tm_hour * 60u + local.tm_min) * 60u + local.tm_sec) * kTicksPerSecond + ts.tv_nsec / 100;
}

uint64_t RealUtcNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<uint64_t>(ts.tv_sec) + static_cast<uint64_t>(kDaysFrom1601To1970) * 86400) * kTicksPerSecond +
         ts.tv_nsec / 100;
}

// "YYYY-MM-DDTHH:MM:SS" (a blank for the T and a ".mmm" tail also accepted).
bool ParseStartTime(const std::string& text, uint64_t* out) {
  SYSTEMTIME st{};
  unsigned y, mo, d, h, mi, s, ms = 0;
  char sep;
  int used = 0;
  if (std::sscanf(text.c_str(), "%4u-%2u-%2u%c%2u:%2u:%2u%n", &y, &mo, &d, &sep, &h, &mi, &s, &used) != 7 ||
      (sep != 'T' && sep != ' '))
    return false;
  const char* tail = text.c_str() + used;
  if (*tail == '.') {
    int more = 0;
    if (std::sscanf(tail, ".%3u%n", &ms, &more) != 1) return false;
    tail += more;
  }
  if (*tail) return false;
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(mo);
  st.wDay = static_cast<WORD>(d);
  st.wHour = static_cast<WORD>(h);
  st.wMinute = static_cast<WORD>(mi);
  st.wSecond = static_cast<WORD>(s);
  st.wMilliseconds = static_cast<WORD>(ms);
  return ToFileTime(st, out);
}

// The shared state of a virtual clock, at the start of <board>/virtual-clock.
// 8-aligned, so that the 64-bit fields take lock-free atomics on i386 too (the
// layout is the same: both already sit at 8-aligned offsets).
struct alignas(8) ClockState {
  uint32_t magic;
  uint32_t reserved;
  alignas(8) uint64_t now;   // local time, FILETIME units
  alignas(8) uint64_t ticks; // milliseconds of GetTickCount
};
static_assert(sizeof(ClockState) == 24, "the layout of the virtual-clock file");

struct VirtualClock {
  bool isVirtual = false;
  ClockState* state = nullptr;        // shared, or the process's own when the file failed
  ClockState local{};
};

// Opens (and, when no other process holds it, seeds) the shared clock of a board.
void OpenSharedClock(VirtualClock* clock, const std::string& dir) {
  std::string path = dir + "/" + simboard::files::kVirtualClock;
  std::string guardPath = dir + "/" + simboard::files::kVirtualClockLock;
  int guard = open(guardPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  void* map = MAP_FAILED;
  if (guard >= 0 && fd >= 0 && flock(guard, LOCK_EX) == 0) {
    struct stat st {};
    fstat(fd, &st);
    if (st.st_size == static_cast<off_t>(sizeof(ClockState)) || ftruncate(fd, sizeof(ClockState)) == 0)
      map = mmap(nullptr, sizeof(ClockState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      auto* shared = static_cast<ClockState*>(map);
      // No other process of the board holds the clock: it starts afresh.
      if (flock(fd, LOCK_EX | LOCK_NB) == 0 || shared->magic != kClockMagic) *shared = clock->local;
      flock(fd, LOCK_SH);  // held for the life of the process
      clock->state = shared;
    }
    flock(guard, LOCK_UN);
  }
  if (map == MAP_FAILED) {
    std::fprintf(stderr, "clock: cannot share the virtual clock through %s (%s); this process keeps its own\n",
                 path.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
  }
  if (guard >= 0) close(guard);
}

// The clock of the board in use: real unless board.toml asks for a virtual one.
VirtualClock& Clock() {
  static std::mutex mutex;
  static auto* clocks = new std::map<std::string, VirtualClock*>;
  static VirtualClock real;
  const simboard::BoardConfig& config = simboard::Config();
  if (!config.virtualClock) return real;
  std::string dir = simboard::BoardDirectory();
  std::lock_guard<std::mutex> lock(mutex);
  VirtualClock*& clock = (*clocks)[dir];
  if (clock) return *clock;
  clock = new VirtualClock;
  clock->isVirtual = true;
  uint64_t seed = 0;
  if (!ParseStartTime(config.startTime, &seed)) {
    std::fprintf(stderr, "clock: start time \"%s\" of board %s is not YYYY-MM-DDTHH:MM:SS; starting at the host's time\n",
                 config.startTime.c_str(), dir.c_str());
    seed = RealLocalNow();
  }
  clock->local = ClockState{kClockMagic, 0, seed, 0};
  clock->state = &clock->local;
  OpenSharedClock(clock, dir);
  return *clock;
}

uint64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

namespace ceplat {

uint64_t ClockNow() {
  VirtualClock& clock = Clock();
  if (!clock.isVirtual) return RealLocalNow();
  return __atomic_load_n(&clock.state->now, __ATOMIC_SEQ_CST);
}

bool ClockIsVirtual() { return Clock().isVirtual; }

void ClockAdvanceMs(uint64_t ms) {
  VirtualClock& clock = Clock();
  if (!clock.isVirtual) return;
  __atomic_add_fetch(&clock.state->now, ms * kTicksPerMs, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&clock.state->ticks, ms, __ATOMIC_SEQ_CST);
}

}  // namespace ceplat

extern "C" {

// On a virtual clock the sleep passes at once and moves the board's time on;
// on the real clock the thread sleeps.
// A sleep counts only the board's awake time: on the real clock it sleeps in
// slices and waits out a suspend of the board between two.
void WINAPI Sleep(DWORD dwMilliseconds) {
  if (ceplat::ClockIsVirtual()) {
    ceplat::power::BoardAwake awake;
    ceplat::ClockAdvanceMs(dwMilliseconds);
    sched_yield();
    return;
  }
  constexpr DWORD kSliceMs = 20;
  DWORD left = dwMilliseconds;
  do {
    { ceplat::power::BoardAwake awake; }
    DWORD slice = left < kSliceMs ? left : kSliceMs;
    timespec ts{0, static_cast<long>(slice) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    left -= slice;
  } while (left > 0);
}

// Milliseconds since the board started; wraps at 2^32 as on the platform.
DWORD WINAPI GetTickCount(void) {
  ceplat::power::BoardAwake awake;
  VirtualClock& clock = Clock();
  if (clock.isVirtual) return static_cast<DWORD>(__atomic_load_n(&clock.state->ticks, __ATOMIC_SEQ_CST));
  return static_cast<DWORD>(MonotonicMs());
}

void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  ceplat::power::BoardAwake awake;
  if (lpSystemTime) ToSystemTime(ceplat::ClockNow(), lpSystemTime);
}

// The virtual board keeps its clock in local time with no time zone.
void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  ceplat::power::BoardAwake awake;
  if (lpSystemTime) ToSystemTime(ceplat::ClockIsVirtual() ? ceplat::ClockNow() : RealUtcNow(), lpSystemTime);
}

// Sets a virtual clock; the host's real clock is not ours to set.
BOOL WINAPI SetLocalTime(const SYSTEMTIME* lpSystemTime) {
  uint64_t ft;
  if (!lpSystemTime || !ToFileTime(*lpSystemTime, &ft)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  VirtualClock& clock = Clock();
  if (!clock.isVirtual) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  __atomic_store_n(&clock.state->now, ft, __ATOMIC_SEQ_CST);
  return TRUE;
}

// Fails (ERROR_INVALID_PARAMETER) on a field out of range, e.g. 29 February of a
// common year; wDayOfWeek is not read.
BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
  uint64_t ft;
  if (!lpSystemTime || !lpFileTime || !ToFileTime(*lpSystemTime, &ft)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  lpFileTime->dwLowDateTime = static_cast<DWORD>(ft);
  lpFileTime->dwHighDateTime = static_cast<DWORD>(ft >> 32);
  return TRUE;
}

// Fails for a time past the last year the platform represents (30827).
BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
  if (!lpFileTime || !lpSystemTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t ft = (static_cast<uint64_t>(lpFileTime->dwHighDateTime) << 32) | lpFileTime->dwLowDateTime;
  if (ft >= 0x8000000000000000ull) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ToSystemTime(ft, lpSystemTime);
  return TRUE;
}

}  // extern "C"
