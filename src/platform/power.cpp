// Power manager of the board: SetSystemPowerState. The power state belongs to
// the board, not to the calling process.
//
// Suspend: the board sleeps until its next wake-up source and the call returns
// after the resume. The sources are the notification service's earliest
// run-at-time request (the real-time-clock alarm; at the wake-up the resident
// service delivers the request) or, while no request is pending, the board's
// own wake-up setting (board.toml [power] wake: "immediate", "never", or a delay
// in milliseconds from the suspend). With neither, the board stays suspended
// until it is switched off. On a virtual clock the suspended time passes at
// once; on the real clock the thread sleeps, looking every 100 ms for a request
// another process registered or for the board being switched off.
//
// While one process has the board suspended, every other process of the board
// stays still: it holds power.suspend shared (BoardAwake) whenever it writes
// output, reads the clock, sleeps a slice, registers a request or takes a
// message, and the suspending process holds it exclusively from before
// "PM: suspend" to after "PM: resume". The drivers of every process of the
// board get their PowerDown before the board sleeps and their PowerUp at the
// wake-up, before any other process goes on (device_power.cpp).
//
// The board's power-off-after-N setting turns the N-th suspend since power-up
// into a power-off. Off and reset end every program of the board (each running
// program holds a file in programs/) and the calling process with them, as a
// real board does: the caller ends at once with kExitBoardSwitchedOff or
// kExitBoardReset. The board forgets its pending run-at-time requests and its
// suspend count on either.
#include <windows.h>
#include <notify.h>
#include <pm.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "board_files.h"
#include "board.h"
#include "board_state.h"
#include "trace.h"
#include "host.h"
#include "platform_internal.h"

// The process's shared hold of a board's power.suspend. An flock belongs to the
// open descriptor, not to a thread, so the threads of the process share one
// hold: the first to need it takes the lock (waiting out a suspend), the last
// to leave drops it. The hold of the board in use stays open; the hold of a
// board the process has left is closed and unmapped with its last user (a
// BoardAwake, a suspend or a driver call still under way on that board).
namespace ceplat::power {
struct AwakeHold {
  AwakeHold() = default;
  AwakeHold(const AwakeHold&) = delete;
  AwakeHold& operator=(const AwakeHold&) = delete;
  ~AwakeHold();
  std::string boardDir;
  std::mutex mutex;
  std::condition_variable taken;
  int fd = -1;
  int holders = 0;      // BoardAwake objects alive in the process
  bool taking = false;  // a thread waits for the lock on behalf of all
  // power.suspend mapped: its first word counts the suspends that want the
  // board (raised before a suspend waits for the driver calls, lowered after
  // it); null when it cannot be mapped (every driver call is then a BoardAwake).
  uint32_t* wanted = nullptr;
};
}  // namespace ceplat::power

namespace {

using ceplat::PowerRecord;
using ceplat::boardstate::StateLock;

constexpr uint64_t kTicksPerMs = 10000;  // FILETIME units per millisecond
constexpr size_t kSuspendFileBytes = 4096;  // power.suspend, mapped for its first word
constexpr long kPollMs = 100;            // how often a real-clock suspend looks around

// This process has the board suspended, or is the board's resident service:
// it never waits for the wake-up.
std::atomic<bool> g_suspending{false};
std::atomic<bool> g_exempt{false};
thread_local bool t_exemptThread = false;

std::string PowerPath(const std::string& boardDir) { return boardDir + "/" + simboard::files::kPower; }
std::string SuspendLockPath(const std::string& boardDir) { return boardDir + "/" + simboard::files::kPowerSuspend; }
std::string ProgramsDir(const std::string& boardDir) { return boardDir + "/" + simboard::files::kPrograms; }

PowerRecord ReadRecord(const std::string& boardDir) {
  PowerRecord record;
  std::ifstream in(PowerPath(boardDir), std::ios::binary);
  std::string key, value;
  while (in >> key >> value) {
    if (key == "state") record.state = value;
    else if (key == "suspends") record.suspends = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
  }
  return record;
}

void WriteRecord(const std::string& boardDir, const PowerRecord& record) {
  std::ostringstream out;
  out << "state " << record.state << "\nsuspends " << record.suspends << "\n";
  ceplat::boardstate::WriteFileReplacing(PowerPath(boardDir), out.str());
}

void SetState(const std::string& boardDir, const char* state) {
  StateLock lock(boardDir);
  PowerRecord record = ReadRecord(boardDir);
  record.state = state;
  WriteRecord(boardDir, record);
}

// Ends every other program running on the board (SIGKILL: a reset or a
// power-off gives a program no chance to tidy up). A program holds its file in
// programs/ locked; a file nobody holds is left from a program that ended.
void EndBoardPrograms(const std::string& boardDir) {
  std::string dir = ProgramsDir(boardDir);
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  closedir(d);
  for (const std::string& name : names) {
    char* end = nullptr;
    long pid = std::strtol(name.c_str(), &end, 10);
    if (!end || *end || pid <= 0 || pid == getpid()) continue;
    std::string path = dir + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      unlink(path.c_str());
    } else {
      kill(static_cast<pid_t>(pid), SIGKILL);
    }
    close(fd);
  }
}

// The board loses its memory and every program on it ends, the calling process
// last, as on a real power-off or reset. Output already written is flushed
// first so a person sees all of it.
[[noreturn]] void BoardGoesDown(const std::string& boardDir, const char* state, int exitCode) {
  {
    StateLock lock(boardDir);
    PowerRecord record;
    record.state = state;
    WriteRecord(boardDir, record);
    ceplat::notify::ForgetRequestsLocked(boardDir);
  }
  EndBoardPrograms(boardDir);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(exitCode);
}

[[noreturn]] void SwitchOff(const std::string& boardDir) {
  NKDbgPrintfW(TEXT("PM: power off\r\n"));
  BoardGoesDown(boardDir, "off", ceplat::kExitBoardSwitchedOff);
}

[[noreturn]] void Reset(const std::string& boardDir) {
  NKDbgPrintfW(TEXT("PM: reset\r\n"));
  BoardGoesDown(boardDir, "on", ceplat::kExitBoardReset);
}

void RealSleepMs(uint64_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The board's own wake-up, as a delay in ms from the suspend; false: never.
// "immediate" is a delay of 0. Anything else is taken as "immediate" with a
// warning, so a mistyped setting cannot hang a test run.
bool BoardWakeDelay(uint64_t* delayMs) {
  const std::string& wake = simboard::Config().wake;
  if (wake == "never") return false;
  *delayMs = 0;
  if (wake.empty() || wake == "immediate") return true;
  char* end = nullptr;
  errno = 0;
  unsigned long long ms = std::strtoull(wake.c_str(), &end, 10);
  if (errno == 0 && end && *end == '\0' && wake[0] >= '0' && wake[0] <= '9') {
    *delayMs = ms;
  } else {
    std::fprintf(stderr, "power: board setting wake = \"%s\" is not \"immediate\", \"never\" or milliseconds; waking at once\n",
                 wake.c_str());
  }
  return true;
}

std::shared_ptr<ceplat::power::AwakeHold> HoldFor(const std::string& boardDir);

// Holds the board's power.suspend exclusively for its lifetime: every other
// process of the board stays still meanwhile. First the suspend says that it
// wants the board, so that driver calls no longer only count themselves, and
// waits for the counted ones to return; a driver call may itself take the
// board awake (its debug output, a sleep), so power.suspend is taken after.
class BoardSuspended {
 public:
  explicit BoardSuspended(const std::string& boardDir) : hold_(HoldFor(boardDir)) {
    wanted_ = hold_->wanted;
    if (wanted_) __atomic_add_fetch(wanted_, 1, __ATOMIC_SEQ_CST);
    ceplat::power::WaitForDeviceCalls(boardDir);
    fd_ = open(SuspendLockPath(boardDir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    g_suspending = true;
  }
  ~BoardSuspended() {
    g_suspending = false;
    if (fd_ >= 0) close(fd_);
    if (wanted_) __atomic_sub_fetch(wanted_, 1, __ATOMIC_SEQ_CST);
  }
  BoardSuspended(const BoardSuspended&) = delete;
  BoardSuspended& operator=(const BoardSuspended&) = delete;
 private:
  int fd_ = -1;
  std::shared_ptr<ceplat::power::AwakeHold> hold_;  // keeps wanted_ mapped
  uint32_t* wanted_ = nullptr;
};

// The suspend itself, with the board held suspended; true when the alarm woke
// it, at the board's time wakeTime.
bool SuspendHeld(const std::string& boardDir, uint64_t& wakeTime) {
  BoardSuspended suspended(boardDir);
  uint32_t count;
  {
    StateLock lock(boardDir);
    PowerRecord record = ReadRecord(boardDir);
    count = ++record.suspends;
    WriteRecord(boardDir, record);
  }
  uint32_t offAfter = simboard::Config().powerOffAfter;
  if (offAfter != 0 && count >= offAfter) SwitchOff(boardDir);

  SetState(boardDir, "suspended");
  NKDbgPrintfW(TEXT("PM: suspend\r\n"));
  ceplat::power::PowerDownBoardDevices(boardDir, count);

  const uint64_t start = ceplat::ClockNow();
  uint64_t delayMs = 0;
  const bool boardWakes = BoardWakeDelay(&delayMs);
  const uint64_t boardWakeAt = start + delayMs * kTicksPerMs;
  const bool isVirtual = ceplat::ClockIsVirtual();

  bool byAlarm = false;
  wakeTime = 0;
  for (;;) {
    uint64_t now = ceplat::ClockNow();
    uint64_t alarm = 0;
    bool alarmPending = ceplat::notify::EarliestRequest(boardDir, &alarm);
    if (alarmPending && alarm <= now) {
      byAlarm = true;
      wakeTime = now;
      break;
    }
    // The board's own wake-up counts only while no alarm is pending.
    if (!alarmPending && boardWakes && boardWakeAt <= now) break;
    if (ceplat::ReadPowerRecord(boardDir).state == "off") BoardGoesDown(boardDir, "off", ceplat::kExitBoardSwitchedOff);

    bool haveNext = alarmPending || boardWakes;
    uint64_t next = alarmPending ? alarm : boardWakeAt;
    if (isVirtual && haveNext) {
      // Suspended time passes at once: the clock jumps to the wake-up (whole ms, rounded up).
      ceplat::ClockAdvanceMs((next - now + kTicksPerMs - 1) / kTicksPerMs);
      continue;
    }
    uint64_t waitMs = haveNext ? (next - now + kTicksPerMs - 1) / kTicksPerMs : kPollMs;
    RealSleepMs(waitMs < static_cast<uint64_t>(kPollMs) ? waitMs : kPollMs);
  }

  ceplat::power::PowerUpBoardDevices(boardDir, count);
  NKDbgPrintfW(byAlarm ? TEXT("PM: resume (alarm)\r\n") : TEXT("PM: resume (board wake-up)\r\n"));
  SetState(boardDir, "on");
  // The request that woke the board is delivered before anything of the board
  // goes on, as the notification service runs first at a wake-up by its alarm.
  if (byAlarm) ceplat::notify::DeliverAtWakeUp(boardDir, wakeTime);
  return byAlarm;
}

DWORD Suspend(const std::string& boardDir) {
  uint64_t wakeTime = 0;
  bool byAlarm = SuspendHeld(boardDir, wakeTime);
  if (byAlarm && ceplat::ClockIsVirtual()) ceplat::notify::AwaitStartedPrograms(boardDir, wakeTime);
  return ERROR_SUCCESS;
}

bool NameIs(LPCWSTR name, const char* ascii) {
  size_t i = 0;
  for (; name[i] && ascii[i]; ++i) {
    char16_t c = name[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != static_cast<unsigned char>(ascii[i])) return false;
  }
  return name[i] == 0 && ascii[i] == 0;
}

// The process's hold of a board: one per board while anything of the process
// uses it. The board asked for last (the board in use) keeps its hold; the
// hold of the board asked for before goes once its last user is done, so a
// process that goes through many boards keeps the files of one.
std::shared_ptr<ceplat::power::AwakeHold> HoldFor(const std::string& boardDir) {
  using ceplat::power::AwakeHold;
  static std::mutex mutex;
  static auto* holds = new std::map<std::string, std::weak_ptr<AwakeHold>>;
  static auto* inUse = new std::shared_ptr<AwakeHold>;
  std::lock_guard<std::mutex> guard(mutex);
  if (*inUse && (*inUse)->boardDir == boardDir) return *inUse;
  std::shared_ptr<AwakeHold> hold = (*holds)[boardDir].lock();
  if (!hold) {
    hold = std::make_shared<AwakeHold>();
    hold->boardDir = boardDir;
    hold->fd = open(SuspendLockPath(boardDir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat st;
    if (hold->fd >= 0 && fstat(hold->fd, &st) == 0 &&
        (static_cast<size_t>(st.st_size) >= kSuspendFileBytes || ftruncate(hold->fd, kSuspendFileBytes) == 0)) {
      void* p = mmap(nullptr, kSuspendFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, hold->fd, 0);
      if (p != MAP_FAILED) hold->wanted = static_cast<uint32_t*>(p);
    }
    (*holds)[boardDir] = hold;
  }
  // Another board is in use now: the one left keeps its hold only while used.
  *inUse = hold;
  for (auto it = holds->begin(); it != holds->end();) it = it->second.expired() ? holds->erase(it) : std::next(it);
  return hold;
}

}  // namespace

namespace ceplat {

namespace power {

AwakeHold::~AwakeHold() {
  if (wanted) munmap(wanted, kSuspendFileBytes);
  if (fd >= 0) close(fd);
}

void JoinBoard(const std::string& boardDir) {
  static std::mutex mutex;
  static std::set<std::string> joined;
  std::lock_guard<std::mutex> guard(mutex);
  if (!joined.insert(boardDir).second) return;
  // Under the state lock: a session file nobody holds means no process runs on
  // the board; this one powers it up. Then it holds the file (shared) for its life.
  StateLock lock(boardDir);
  int fd = open((boardDir + "/" + simboard::files::kPowerSession).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    WriteRecord(boardDir, PowerRecord{});
    notify::ForgetRequestsLocked(boardDir);
    // A suspend that switched the board off ended without lowering its count.
    if (uint32_t* wanted = HoldFor(boardDir)->wanted) __atomic_store_n(wanted, 0, __ATOMIC_SEQ_CST);
  }
  flock(fd, LOCK_SH);
}

void HoldBoardOn(const std::string& boardDir) {
  int fd = open((boardDir + "/" + simboard::files::kPowerSession).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) flock(fd, LOCK_SH);  // held for the life of the process
}


PowerRecord ReadPowerRecordLocked(const std::string& boardDir) { return ReadRecord(boardDir); }

bool BoardIsOnLocked(const std::string& boardDir) {
  PowerRecord record = ReadRecord(boardDir);
  if (record.state == "on") return true;
  if (record.state != "suspended") return false;
  int fd = open(SuspendLockPath(boardDir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool suspenderGone = flock(fd, LOCK_SH | LOCK_NB) == 0;
  close(fd);
  return suspenderGone;
}

void ExemptFromSuspend() { g_exempt = true; }

void ExemptThisThreadFromSuspend() { t_exemptThread = true; }

BoardAwake::BoardAwake() {
  if (g_suspending || g_exempt || t_exemptThread) return;
  std::shared_ptr<AwakeHold> hold = HoldFor(simboard::BoardDirectory());
  if (hold->fd < 0) return;
  std::unique_lock<std::mutex> lock(hold->mutex);
  hold->taken.wait(lock, [&] { return !hold->taking; });
  if (hold->holders == 0) {
    hold->taking = true;
    lock.unlock();
    while (flock(hold->fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    lock.lock();
    hold->taking = false;
    hold->taken.notify_all();
  }
  ++hold->holders;
  hold_ = std::move(hold);
}

BoardAwake::~BoardAwake() {
  if (!hold_) return;
  std::lock_guard<std::mutex> lock(hold_->mutex);
  if (--hold_->holders == 0) flock(hold_->fd, LOCK_UN);
}

DeviceCallAwake::DeviceCallAwake() {
  if (g_suspending || g_exempt || t_exemptThread) return;
  const std::string boardDir = simboard::BoardDirectory();
  // The count stays mapped while this call is counted in it, whatever the
  // process does with the board meanwhile (its drivers unloaded, another board
  // taken); the hold, while the suspends are looked at.
  std::shared_ptr<uint32_t> count = DeviceCallCount(boardDir);
  std::shared_ptr<AwakeHold> hold = count ? HoldFor(boardDir) : nullptr;
  const uint32_t* wanted = hold ? hold->wanted : nullptr;
  if (wanted) {
    // Counted first, then the suspends looked at; a suspend says it wants the
    // board first, then looks at the counts: one of the two sees the other.
    __atomic_add_fetch(count.get(), 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(wanted, __ATOMIC_SEQ_CST) == 0) {
      counted_ = std::move(count);
      return;
    }
    __atomic_sub_fetch(count.get(), 1, __ATOMIC_SEQ_CST);
  }
  awake_.emplace();
}

DeviceCallAwake::~DeviceCallAwake() {
  if (counted_) __atomic_sub_fetch(counted_.get(), 1, __ATOMIC_SEQ_CST);
}

}  // namespace power

PowerRecord ReadPowerRecord(const std::string& boardDir) {
  StateLock lock(boardDir);
  return ReadRecord(boardDir);
}

void SwitchBoardOff(const std::string& boardDir) {
  StateLock lock(boardDir);
  PowerRecord record;
  record.state = "off";
  WriteRecord(boardDir, record);
  notify::ForgetRequestsLocked(boardDir);
}

void JoinBoardAsProgram() {
  std::string boardDir = simboard::BoardDirectory();
  power::JoinBoard(boardDir);
  std::string dir = ProgramsDir(boardDir);
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + std::to_string(getpid());
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) flock(fd, LOCK_EX);  // held until the process ends
}

}  // namespace ceplat

// A named state ("on", "suspend", "off", "reset", any case) is used when given;
// otherwise the state flags say what to do. Returns ERROR_SUCCESS once the board
// is back on, ERROR_INVALID_PARAMETER for a state this board does not have. A
// process that asks while another has the board suspended waits for the wake-up.
extern "C" DWORD WINAPI SetSystemPowerState(LPCWSTR pwsSystemState, DWORD StateFlags, DWORD Options) {
  ceplat::TraceLine("SetSystemPowerState pwsSystemState=" + ceplat::TraceText(pwsSystemState) +
                    " StateFlags=" + ceplat::TraceHex(StateFlags) + " Options=" + ceplat::TraceHex(Options));
  { ceplat::power::BoardAwake awake; }
  DWORD state = StateFlags & ~POWER_FORCE;
  if (pwsSystemState) {
    if (NameIs(pwsSystemState, "on")) state = POWER_STATE_ON;
    else if (NameIs(pwsSystemState, "suspend")) state = POWER_STATE_SUSPEND;
    else if (NameIs(pwsSystemState, "off")) state = POWER_STATE_OFF;
    else if (NameIs(pwsSystemState, "reset")) state = POWER_STATE_RESET;
    else state = 0;
  }
  std::string boardDir = simboard::BoardDirectory();
  ceplat::power::JoinBoard(boardDir);
  switch (state) {
    case POWER_STATE_ON:
      return ERROR_SUCCESS;
    case POWER_STATE_SUSPEND:
      return Suspend(boardDir);
    case POWER_STATE_OFF:
    case POWER_STATE_CRITICAL:
      SwitchOff(boardDir);
    case POWER_STATE_RESET:
      Reset(boardDir);
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return ERROR_INVALID_PARAMETER;
  }
}
