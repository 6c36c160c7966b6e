// The drivers of every process of the board around a suspend.
//
// On the board one device manager holds every loaded driver, and a suspend calls
// each driver's PowerDown before the board sleeps and its PowerUp at the wake-up,
// before anything else runs again. Here each process loads its own drivers, so a
// process with drivers loaded registers with the board, and a thread of its device
// manager (the power thread) answers the suspending process:
//
//   devices/<pid>         held (exclusive flock) by the registered process while it
//                         lives; holds the order it registered in (text at its
//                         start) and the count of its driver calls in progress
//                         (a 32-bit word at kCallCountOffset, mapped shared)
//   devices/<pid>.ask     a FIFO the power thread reads: "down N", "up N" (N the
//                         board's suspend count), "quit" when the process unregisters
//   devices/<pid>.answer  a FIFO the suspending process reads while it waits: the
//                         power thread writes the line back once the drivers' calls
//                         have returned
//
// The suspending process holds the board suspended (power.suspend exclusively)
// before it asks, so no other call of that process is in a driver meanwhile; the
// power thread passes the board's suspend as the device manager's own work does.
// PowerDown goes to the processes last-registered first, PowerUp in the order
// they registered; in each the drivers in the device manager's order (PowerDown
// last-activated first). One process at a time loads drivers on a board, so the
// list holds at most one other process; the order only matters for drivers of
// the suspending process itself, which it calls directly in its place.
//
// A registered process that ended (its file no longer held) is skipped at once
// and its files removed. One that lives but does not answer within kAnswerMs is
// skipped after that wait: the board suspends (or goes on after the wake-up)
// without it, and a debug line says so. Its "up" is still sent behind the "down"
// it did not answer, so a process that comes back runs both, in order.
#include <windows.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_files.h"
#include "board_state.h"
#include "host.h"

namespace {

using ceplat::boardstate::StateLock;

constexpr int kAnswerMs = 2000;  // how long a suspend waits for another process's drivers
constexpr int kLookMs = 20;      // how often it looks whether that process still lives
constexpr size_t kEntryBytes = 4096;      // devices/<pid>: the order's text, then the call count
constexpr size_t kCallCountOffset = 2048;

std::string DevicesDir(const std::string& boardDir) { return boardDir + "/" + simboard::files::kDevices; }
std::string EntryPath(const std::string& boardDir, pid_t pid, const char* suffix = "") {
  return DevicesDir(boardDir) + "/" + std::to_string(pid) + suffix;
}

uint64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void WriteLine(int fd, const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// ---- the registered process ----------------------------------------------------------

struct Registration {
  pid_t pid = 0;
  int lockFd = -1;  // devices/<pid>, held for as long as the process has drivers on the board
  int askFd = -1;   // devices/<pid>.ask, read by the power thread (which closes it)
  // devices/<pid> mapped: the call count. Unmapped when the registration and
  // every call that counted itself in it are gone (a call may still be leaving
  // when the process unregisters).
  std::shared_ptr<uint8_t> entry;
};

std::mutex g_registrationMutex;
std::map<std::string, Registration>* g_registrations = new std::map<std::string, Registration>;

// Answers the suspending process until the process unregisters.
void PowerThread(std::string boardDir, int askFd) {
  ceplat::power::ExemptThisThreadFromSuspend();
  const std::string answerPath = EntryPath(boardDir, getpid(), ".answer");
  std::string pending;
  char buffer[256];
  for (;;) {
    ssize_t n = read(askFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line == "quit") {
        close(askFd);
        return;
      }
      if (line.rfind("down ", 0) == 0) ceplat::PowerDownDevices(boardDir);
      else if (line.rfind("up ", 0) == 0) ceplat::PowerUpDevices(boardDir);
      else continue;
      // A suspending process that gave up waiting has closed the answer's FIFO:
      // the open fails and the answer is dropped.
      int answerFd = open(answerPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (answerFd >= 0) {
        WriteLine(answerFd, line);
        close(answerFd);
      }
    }
  }
  close(askFd);
}

// The registration order of a registered process; 0 when the file holds none.
uint64_t ReadOrder(int fd) {
  char text[32] = {};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  return n > 0 ? std::strtoull(text, nullptr, 10) : 0;
}

// The process ids of devices/, in no particular order.
std::vector<pid_t> EntriesLocked(const std::string& boardDir) {
  std::vector<pid_t> pids;
  DIR* d = opendir(DevicesDir(boardDir).c_str());
  if (!d) return pids;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && end && *end == '\0' && pid > 0)
      pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return pids;
}

void RemoveEntryLocked(const std::string& boardDir, pid_t pid) {
  unlink(EntryPath(boardDir, pid).c_str());
  unlink(EntryPath(boardDir, pid, ".ask").c_str());
  unlink(EntryPath(boardDir, pid, ".answer").c_str());
}

// ---- the suspending process -------------------------------------------------------------

enum class Reply { kAnswered, kGone, kSilent };

struct DriverProcess {
  pid_t pid = 0;
  uint64_t order = 0;
  Reply down = Reply::kAnswered;
};

// True while the process still holds its registration.
bool Registered(const std::string& boardDir, pid_t pid) {
  int fd = open(EntryPath(boardDir, pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
  close(fd);
  return held;
}

// The registered processes by registration order, this one included (with order
// 0, first, when it is not registered). Registrations nobody holds any longer
// are removed; their processes are in `ended`.
std::vector<DriverProcess> ListDriverProcesses(const std::string& boardDir, std::vector<pid_t>* ended) {
  std::vector<DriverProcess> list;
  bool self = false;
  StateLock lock(boardDir);
  for (pid_t pid : EntriesLocked(boardDir)) {
    int fd = open(EntryPath(boardDir, pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (pid != getpid() && flock(fd, LOCK_SH | LOCK_NB) == 0) {
      close(fd);
      RemoveEntryLocked(boardDir, pid);
      ended->push_back(pid);
      continue;
    }
    list.push_back(DriverProcess{pid, ReadOrder(fd)});
    self = self || pid == getpid();
    close(fd);
  }
  if (!self) list.push_back(DriverProcess{getpid(), 0});
  std::sort(list.begin(), list.end(), [](const DriverProcess& a, const DriverProcess& b) { return a.order < b.order; });
  return list;
}

// Asks a registered process for "PHASE N"; with wait, waits for its answer
// (bounded by kAnswerMs) and tells whether it came.
Reply Ask(const std::string& boardDir, pid_t pid, const std::string& line, bool wait) {
  int answerFd = -1;
  if (wait) {
    // Read and write, so that the process's open for writing finds a reader
    // and this side never sees an end of file; an answer left from a suspend
    // that stopped waiting is read away first.
    answerFd = open(EntryPath(boardDir, pid, ".answer").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (answerFd < 0) return Reply::kGone;
    char stale[256];
    while (read(answerFd, stale, sizeof stale) > 0) {
    }
  }
  // No reader (ENXIO): the power thread has gone.
  int askFd = open(EntryPath(boardDir, pid, ".ask").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (askFd < 0) {
    if (answerFd >= 0) close(answerFd);
    return Reply::kGone;
  }
  WriteLine(askFd, line);
  close(askFd);
  if (!wait) return Reply::kAnswered;

  Reply reply = Reply::kSilent;
  const uint64_t deadline = NowMs() + kAnswerMs;
  std::string got;
  for (;;) {
    pollfd p{answerFd, POLLIN, 0};
    poll(&p, 1, kLookMs);
    char buffer[256];
    for (ssize_t n; (n = read(answerFd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    if (got.find(line + "\n") != std::string::npos) {
      reply = Reply::kAnswered;
      break;
    }
    if (!Registered(boardDir, pid)) {
      reply = Reply::kGone;
      break;
    }
    if (NowMs() >= deadline) break;
  }
  close(answerFd);
  return reply;
}

void SaySkipped(pid_t pid, Reply reply, const char* phase, const char* without) {
  if (reply == Reply::kGone)
    NKDbgPrintfW(TEXT("PM: process %u, which had drivers loaded, has ended; %hs without it\r\n"),
                 static_cast<unsigned>(pid), without);
  else if (reply == Reply::kSilent)
    NKDbgPrintfW(TEXT("PM: the drivers of process %u did not answer the %hs within %u ms; %hs without them\r\n"),
                 static_cast<unsigned>(pid), phase, static_cast<unsigned>(kAnswerMs), without);
}

std::vector<DriverProcess>* g_poweredDown = new std::vector<DriverProcess>;

}  // namespace

namespace ceplat::power {

void RegisterDriverProcess(const std::string& boardDir) {
  std::lock_guard<std::mutex> guard(g_registrationMutex);
  Registration& r = (*g_registrations)[boardDir];
  if (r.pid == getpid()) return;
  // A registration inherited across fork is the parent's: its descriptors are
  // closed here, which leaves the parent's lock as it is.
  if (r.lockFd >= 0) close(r.lockFd);
  if (r.askFd >= 0) close(r.askFd);
  r = Registration{};  // the parent's count goes too: no call of this process counted in it

  mkdir(DevicesDir(boardDir).c_str(), 0755);
  StateLock lock(boardDir);
  uint64_t order = 1;
  for (pid_t pid : EntriesLocked(boardDir)) {
    int fd = open(EntryPath(boardDir, pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    order = std::max(order, ReadOrder(fd) + 1);
    close(fd);
  }
  const pid_t self = getpid();
  RemoveEntryLocked(boardDir, self);  // left by an ended process that had this id
  const std::string askPath = EntryPath(boardDir, self, ".ask");
  int lockFd = -1, askFd = -1;
  if (mkfifo(askPath.c_str(), 0644) == 0 && mkfifo(EntryPath(boardDir, self, ".answer").c_str(), 0644) == 0) {
    askFd = open(askPath.c_str(), O_RDWR | O_CLOEXEC);  // read and write: never an end of file
    lockFd = open(EntryPath(boardDir, self).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  if (askFd < 0 || lockFd < 0 || flock(lockFd, LOCK_EX) != 0) {
    const int why = errno;
    std::fprintf(stderr,
                 "device manager: cannot register with board %s for its suspends (%s in %s); a suspend by another "
                 "process of the board will not call this process's drivers' PowerDown and PowerUp\n",
                 boardDir.c_str(), std::strerror(why), DevicesDir(boardDir).c_str());
    if (askFd >= 0) close(askFd);
    if (lockFd >= 0) close(lockFd);
    RemoveEntryLocked(boardDir, self);
    return;
  }
  std::string text = std::to_string(order) + "\n";
  if (pwrite(lockFd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    // Without its order the process is taken first; it is still asked.
  }
  // Without the mapped count its driver calls take power.suspend each.
  if (ftruncate(lockFd, kEntryBytes) == 0) {
    void* p = mmap(nullptr, kEntryBytes, PROT_READ | PROT_WRITE, MAP_SHARED, lockFd, 0);
    if (p != MAP_FAILED) r.entry.reset(static_cast<uint8_t*>(p), [](uint8_t* m) { munmap(m, kEntryBytes); });
  }
  r.pid = self;
  r.lockFd = lockFd;
  r.askFd = askFd;
  std::thread(PowerThread, boardDir, askFd).detach();
}

void UnregisterDriverProcess(const std::string& boardDir) {
  std::lock_guard<std::mutex> guard(g_registrationMutex);
  auto it = g_registrations->find(boardDir);
  if (it == g_registrations->end() || it->second.pid != getpid()) return;
  {
    StateLock lock(boardDir);
    RemoveEntryLocked(boardDir, it->second.pid);
  }
  close(it->second.lockFd);
  WriteLine(it->second.askFd, "quit");  // the power thread closes its descriptor and ends
  g_registrations->erase(it);
}

std::shared_ptr<uint32_t> DeviceCallCount(const std::string& boardDir) {
  std::lock_guard<std::mutex> guard(g_registrationMutex);
  auto it = g_registrations->find(boardDir);
  if (it == g_registrations->end() || !it->second.entry ||
      it->second.pid != static_cast<pid_t>(GetCurrentProcessId()))
    return nullptr;
  const std::shared_ptr<uint8_t>& entry = it->second.entry;
  return std::shared_ptr<uint32_t>(entry, reinterpret_cast<uint32_t*>(entry.get() + kCallCountOffset));
}

void WaitForDeviceCalls(const std::string& boardDir) {
  std::vector<pid_t> pids;
  {
    StateLock lock(boardDir);
    pids = EntriesLocked(boardDir);
  }
  for (pid_t pid : pids) {
    int fd = open(EntryPath(boardDir, pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    // An entry shorter than that is still being made: its process counts no call yet.
    void* p = fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= kEntryBytes
                  ? mmap(nullptr, kEntryBytes, PROT_READ, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
    if (p != MAP_FAILED) {
      const uint32_t* count = reinterpret_cast<const uint32_t*>(static_cast<uint8_t*>(p) + kCallCountOffset);
      while (__atomic_load_n(count, __ATOMIC_SEQ_CST) != 0) {
        // A process that ended no longer holds its entry; its count stays as it was.
        if (pid != getpid() && flock(fd, LOCK_SH | LOCK_NB) == 0) break;
        usleep(200);
      }
      munmap(p, kEntryBytes);
    }
    close(fd);
  }
}

void PowerDownBoardDevices(const std::string& boardDir, uint32_t suspendNumber) {
  std::vector<pid_t> ended;
  std::vector<DriverProcess> list = ListDriverProcesses(boardDir, &ended);
  for (pid_t pid : ended) SaySkipped(pid, Reply::kGone, "power-down", "suspending");
  const std::string line = "down " + std::to_string(suspendNumber);
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->pid == getpid()) {
      PowerDownDevices(boardDir);
      continue;
    }
    it->down = Ask(boardDir, it->pid, line, true);
    SaySkipped(it->pid, it->down, "power-down", "suspending");
  }
  *g_poweredDown = list;
}

void PowerUpBoardDevices(const std::string& boardDir, uint32_t suspendNumber) {
  std::vector<DriverProcess> list;
  list.swap(*g_poweredDown);
  const std::string line = "up " + std::to_string(suspendNumber);
  for (const DriverProcess& p : list) {
    if (p.pid == getpid()) {
      PowerUpDevices(boardDir);
      continue;
    }
    if (p.down == Reply::kGone) continue;
    Reply up = Ask(boardDir, p.pid, line, p.down == Reply::kAnswered);
    if (p.down == Reply::kAnswered) SaySkipped(p.pid, up, "power-up", "resuming");
  }
}

}  // namespace ceplat::power
