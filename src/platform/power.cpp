// Power manager of the board: SetSystemPowerState.
//
// Suspend: the board sleeps until its next wake-up source and the call returns
// after the resume. The sources are the notification service's earliest
// run-at-time request (the real-time-clock alarm; at the wake-up the request is
// delivered and its program started) or, while no request is pending, the
// board's own wake-up setting (board.toml [power] wake: "immediate", "never", or
// a delay in milliseconds from the suspend). With neither, the board stays
// suspended until it is switched off. On a virtual clock the suspended time passes at once; on the
// real clock the thread sleeps, looking every 100 ms for a request another
// process registered or for the board being switched off.
//
// The board's power-off-after-N setting turns the N-th suspend since power-up
// into a power-off. Off and reset take the calling process with them, as a real
// board does with every program on it: it ends at once with
// kExitBoardSwitchedOff or kExitBoardReset. The board forgets its pending
// run-at-time requests and its suspend count on either.
#include <windows.h>
#include <notify.h>
#include <pm.h>

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "board.h"
#include "host.h"
#include "platform_internal.h"
#include "board_state.h"

namespace {

using ceplat::PowerRecord;
using ceplat::boardstate::StateLock;

constexpr uint64_t kTicksPerMs = 10000;  // FILETIME units per millisecond
constexpr long kPollMs = 100;            // how often a real-clock suspend looks around

std::string PowerPath(const std::string& boardDir) { return boardDir + "/power.txt"; }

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

// The board loses its memory and the process ends, as on a real power-off or
// reset. Output already written is flushed first so a person sees all of it.
[[noreturn]] void BoardGoesDown(const std::string& boardDir, const char* state, int exitCode) {
  {
    StateLock lock(boardDir);
    PowerRecord record;
    record.state = state;
    WriteRecord(boardDir, record);
  }
  ceplat::notify::ForgetRequests(boardDir);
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

DWORD Suspend(const std::string& boardDir) {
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

  const uint64_t start = ceplat::ClockNow();
  uint64_t delayMs = 0;
  const bool boardWakes = BoardWakeDelay(&delayMs);
  const uint64_t boardWakeAt = start + delayMs * kTicksPerMs;
  const bool isVirtual = ceplat::ClockIsVirtual();

  bool byAlarm = false;
  for (;;) {
    uint64_t now = ceplat::ClockNow();
    uint64_t alarm = 0;
    bool alarmPending = ceplat::notify::EarliestRequest(boardDir, &alarm);
    if (alarmPending && alarm <= now) {
      byAlarm = true;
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

  // The alarm's request is delivered before the board counts as on again, so
  // the service's watcher never takes it from under this wake-up.
  NKDbgPrintfW(byAlarm ? TEXT("PM: resume (alarm)\r\n") : TEXT("PM: resume (board wake-up)\r\n"));
  if (byAlarm) ceplat::notify::DeliverDueRequests(boardDir, ceplat::ClockNow());
  SetState(boardDir, "on");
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

}  // namespace

namespace ceplat {

namespace power {

void JoinBoard(const std::string& boardDir) {
  static std::mutex mutex;
  static std::set<std::string> joined;
  std::lock_guard<std::mutex> guard(mutex);
  if (!joined.insert(boardDir).second) return;
  // Under the state lock: a session file nobody holds means no process runs on
  // the board; this one powers it up. Then it holds the file (shared) for its life.
  StateLock lock(boardDir);
  int fd = open((boardDir + "/power.session").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    WriteRecord(boardDir, PowerRecord{});
    notify::ForgetRequestsLocked(boardDir);
  }
  flock(fd, LOCK_SH);
}

}  // namespace power

PowerRecord ReadPowerRecord(const std::string& boardDir) {
  StateLock lock(boardDir);
  return ReadRecord(boardDir);
}

PowerRecord power::ReadPowerRecordLocked(const std::string& boardDir) { return ReadRecord(boardDir); }

void SwitchBoardOff(const std::string& boardDir) {
  {
    StateLock lock(boardDir);
    PowerRecord record;
    record.state = "off";
    WriteRecord(boardDir, record);
  }
  notify::ForgetRequests(boardDir);
}

}  // namespace ceplat

// A named state ("on", "suspend", "off", "reset", any case) is used when given;
// otherwise the state flags say what to do. Returns ERROR_SUCCESS once the board
// is back on, ERROR_INVALID_PARAMETER for a state this board does not have.
extern "C" DWORD WINAPI SetSystemPowerState(LPCWSTR pwsSystemState, DWORD StateFlags, DWORD Options) {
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
