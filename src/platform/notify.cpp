// Notification service of the board: CeRunAppAtTime registers a program to be
// started at a local time. The request is kept with the board (notify.txt), not
// with the process that made it, and is delivered when due whether or not its
// registrant still runs: the board's resident service (simboard-service, the
// program beside the platform library) is started on demand by the first
// request and watches the clock while the board is on; a suspended board is
// woken by the earliest request (power.cpp), and the service delivers it at the
// wake-up. The service ends once no request is pending.
//
// Delivery starts the program found by the board's one rule (the board's
// program directory, then the registrant's own directory as recorded at
// registration) with the command line "AppRunAtTime", as a process of its own.
// It inherits the service's standard output and error (those of the program
// whose request started the service: the board's console and debug output) and
// the board (SIMBOARD). Each delivery is recorded in delivered.log with its
// result, and the started program's exit code once it ended.
#include <windows.h>
#include <notify.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board_files.h"
#include "board.h"
#include "board_state.h"
#include "host.h"
#include "platform_internal.h"

extern char** environ;

namespace {

using ceplat::RunAtTimeRequest;
using ceplat::StartedProgram;
using ceplat::boardstate::StateLock;

constexpr const char kCommandLine[] = "AppRunAtTime";
constexpr const char kServiceProgram[] = "simboard-service";
constexpr long kRealPollMs = 50;     // how often the service looks at a real clock
constexpr long kVirtualPollMs = 10;  // and at a virtual one, which a suspend moves on at once

struct NotifyFile {
  // "refuse 1": the notification service's refusal as older boards kept it,
  // beside the requests. It is honoured still and moved into the board's faults
  // (refuse_alarms) by MoveOldAlarmRefusal; until then a rewrite keeps it.
  bool oldRefuse = false;
  std::vector<RunAtTimeRequest> requests;
};

std::string NotifyPath(const std::string& boardDir) { return boardDir + "/" + simboard::files::kNotify; }
std::string DeliveredPath(const std::string& boardDir) { return boardDir + "/" + simboard::files::kDelivered; }
std::string ServiceLockPath(const std::string& boardDir) { return boardDir + "/" + simboard::files::kNotifyService; }

// Reads notify.txt; a missing file is an empty service. Lines it does not know
// are skipped (a later service may add some). A request line without a
// registrant's directory (written before directories were recorded) is kept
// with none.
NotifyFile ReadNotify(const std::string& boardDir) {
  NotifyFile file;
  std::ifstream in(NotifyPath(boardDir), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("refuse ", 0) == 0) {
      file.oldRefuse = line.substr(7) == "1";
    } else if (line.rfind("alarm ", 0) == 0) {
      size_t blank = line.find(' ', 6);
      if (blank == std::string::npos || blank + 1 >= line.size()) continue;
      char* end = nullptr;
      unsigned long long time = std::strtoull(line.c_str() + 6, &end, 10);
      if (end != line.c_str() + blank) continue;
      std::string rest = line.substr(blank + 1);
      size_t tab = rest.find('\t');
      RunAtTimeRequest r{time, rest.substr(0, tab), tab == std::string::npos ? std::string() : rest.substr(tab + 1)};
      if (!r.program.empty()) file.requests.push_back(r);
    }
  }
  return file;
}

bool WriteNotify(const std::string& boardDir, const NotifyFile& file) {
  std::ostringstream out;
  if (file.oldRefuse) out << "refuse 1\n";
  for (const RunAtTimeRequest& r : file.requests)
    out << "alarm " << r.fileTime << " " << r.program << "\t" << r.registrantDir << "\n";
  return ceplat::boardstate::WriteFileReplacing(NotifyPath(boardDir), out.str());
}

bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

bool EndsWithExe(const std::string& name) {
  return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}


std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

// Decimal digits of v into out (no allocation: used between fork and exit).
char* PutNumber(char* out, long long v) {
  char digits[24];
  int n = 0;
  bool negative = v < 0;
  unsigned long long magnitude = negative ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (negative) *out++ = '-';
  while (n) *out++ = digits[--n];
  return out;
}

// The calling process's environment with SIMBOARD naming the board (absolute),
// for a process the service starts.
std::vector<std::string> BoardEnvironment(const std::string& boardDir) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "SIMBOARD=", 9) != 0) env.emplace_back(*e);
  env.push_back("SIMBOARD=" + AbsolutePath(boardDir));
  return env;
}

// Closes every descriptor from 3 up: a started program or service holds none
// of the board's locks of the process that started it (async-signal-safe).
void CloseInheritedDescriptors() {
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd) close(fd);
}

std::u16string Wide(const std::string& text) { return ceplat::detail::Utf8ToUtf16Lossy(text); }

// The directory of the calling program's own file, as the system reports the
// module's file name.
std::string OwnProgramDirectory() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::string();
  self[n] = '\0';
  std::string path(self);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : (slash == 0 ? std::string("/") : path.substr(0, slash));
}

// The board's resident service: the program beside the platform library.
std::string ServiceProgramPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ServiceProgramPath), &info) == 0 || !info.dli_fname) return std::string();
  std::string lib = info.dli_fname;
  size_t slash = lib.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : lib.substr(0, slash);
  std::string path = dir + "/" + kServiceProgram;
  return IsExecutableFile(path) ? AbsolutePath(path) : std::string();
}

// The board's one rule for a request's program: the board's program directory,
// then the registrant's own directory. searched names the directories looked in.
std::string LookUpProgram(const RunAtTimeRequest& r, std::string* searched) {
  std::vector<std::string> dirs;
  const std::string& boardPrograms = simboard::Config().programDir;
  if (!boardPrograms.empty()) dirs.push_back(boardPrograms);
  if (!r.registrantDir.empty() && r.registrantDir != boardPrograms) dirs.push_back(r.registrantDir);
  searched->clear();
  for (const std::string& dir : dirs) {
    if (!searched->empty()) *searched += " or ";
    *searched += dir;
    std::string path = ceplat::FindProgram(dir, r.program);
    if (!path.empty()) return path;
  }
  if (searched->empty()) *searched = "no directory (the board names none and the registrant's is unknown)";
  return std::string();
}

// ---- the record of deliveries (delivered.log) ------------------------------------

void AppendLine(const std::string& path, const std::string& line) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t ignored = write(fd, text.data(), text.size());  // one write: lines of several processes never tear
  (void)ignored;
  close(fd);
}

// A field of the record holds no tab or line break.
std::string Field(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out;
}

std::string NewDeliveryId() {
  static unsigned counter = 0;
  return std::to_string(getpid()) + "." + std::to_string(++counter);
}

// Starts path with the command line "AppRunAtTime" as a process of its own. A
// watcher process between the caller and the program waits for the program and
// records its end ("ended" with the delivery's id); the caller only waits for
// the short-lived process that hands the watcher over to the system, so it
// leaves no zombie. False, with errno, when the program could not be started.
bool StartProgram(const std::string& boardDir, const std::string& id, const std::string& path) {
  // Everything the children need is made before the fork.
  std::vector<std::string> envStrings = BoardEnvironment(boardDir);
  std::vector<char*> envp;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = path;
  std::string argument = kCommandLine;
  char* argv[] = {program.data(), argument.data(), nullptr};

  std::string logPath = DeliveredPath(boardDir);
  std::string logHead = "ended\tid=" + id + "\texit=";
  std::vector<char> logLine(logHead.size() + 32);
  int report[2];  // the program's exec failure (its errno) reaches the caller through this pipe
  if (pipe2(report, O_CLOEXEC) != 0) return false;

  std::fflush(stdout);
  std::fflush(stderr);
  pid_t handOver = fork();
  if (handOver < 0) {
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (handOver == 0) {
    pid_t watcher = fork();
    if (watcher != 0) _exit(watcher < 0 ? 1 : 0);
    int keep = report[1];
    pid_t child = fork();
    if (child < 0) _exit(1);
    if (child == 0) {
      long max = sysconf(_SC_OPEN_MAX);
      if (max < 0 || max > 65536) max = 65536;
      for (int fd = 3; fd < max; ++fd)
        if (fd != keep) close(fd);
      execve(argv[0], argv, envp.data());
      int error = errno;
      ssize_t ignored = write(keep, &error, sizeof error);
      (void)ignored;
      _exit(127);
    }
    CloseInheritedDescriptors();
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    char* p = logLine.data();
    std::memcpy(p, logHead.data(), logHead.size());
    p = PutNumber(p + logHead.size(), code);
    *p++ = '\n';
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t ignored = write(fd, logLine.data(), static_cast<size_t>(p - logLine.data()));
      (void)ignored;
      close(fd);
    }
    _exit(0);
  }
  close(report[1]);
  int status = 0;
  while (waitpid(handOver, &status, 0) < 0 && errno == EINTR) {
  }
  int execError = 0;
  ssize_t got;
  while ((got = read(report[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof execError)) {
    errno = execError;
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A request taken off the board, with what its delivery found.
struct Delivery {
  RunAtTimeRequest request;
  std::string id;
  std::string path;      // "" when no program was found
  std::string searched;  // the directories looked in
};

// Takes the requests due at now off the board and announces them on the debug
// output; the caller holds the StateLock, so each request is delivered once
// even when several processes of the board look at the same moment.
std::vector<Delivery> TakeDueLocked(const std::string& boardDir, uint64_t now) {
  NotifyFile file = ReadNotify(boardDir);
  auto split = std::stable_partition(file.requests.begin(), file.requests.end(),
                                     [now](const RunAtTimeRequest& r) { return r.fileTime > now; });
  std::vector<RunAtTimeRequest> due(split, file.requests.end());
  if (due.empty()) return {};
  file.requests.erase(split, file.requests.end());
  WriteNotify(boardDir, file);
  std::stable_sort(due.begin(), due.end(),
                   [](const RunAtTimeRequest& a, const RunAtTimeRequest& b) { return a.fileTime < b.fileTime; });
  std::vector<Delivery> deliveries;
  for (const RunAtTimeRequest& r : due) {
    Delivery d{r, NewDeliveryId(), std::string(), std::string()};
    d.path = LookUpProgram(r, &d.searched);
    if (d.path.empty())
      NKDbgPrintfW(TEXT("NOTIFY: cannot start %s: no such program in %s\r\n"), Wide(r.program).c_str(),
                   Wide(d.searched).c_str());
    else
      NKDbgPrintfW(TEXT("NOTIFY: starting %s %s\r\n"), Wide(d.path).c_str(), APP_RUN_AT_TIME);
    // Recorded as it is taken off the board: whoever sees the request gone
    // sees its delivery (and, for a program to start, one still running).
    std::ostringstream line;
    line << "delivered\tid=" << d.id << "\tdue=" << r.fileTime << "\ttime=" << now
         << "\trequest=" << Field(r.program) << "\tfrom=" << Field(r.registrantDir) << "\tpath=" << Field(d.path)
         << "\tcommand-line=" << kCommandLine << "\tresult="
         << (d.path.empty() ? "no such program\tdetail=" + Field(d.searched) : std::string("started"));
    AppendLine(DeliveredPath(boardDir), line.str());
    deliveries.push_back(d);
  }
  return deliveries;
}

// Starts the programs of what TakeDueLocked took; a start that fails is
// recorded with the system's reason.
void StartDeliveries(const std::string& boardDir, const std::vector<Delivery>& deliveries, uint64_t now) {
  for (const Delivery& d : deliveries) {
    if (d.path.empty()) continue;
    if (!StartProgram(boardDir, d.id, d.path)) {
      std::string reason = std::strerror(errno);
      NKDbgPrintfW(TEXT("NOTIFY: cannot start %s: %hs\r\n"), Wide(d.path).c_str(), reason.c_str());
      AppendLine(DeliveredPath(boardDir), "failed\tid=" + d.id + "\tdetail=" + Field(reason));
    }
  }
}

void SleepRealMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Starts the board's resident service when none runs. The caller holds the
// StateLock, which the service takes before it decides to end, so a request
// written under it is never left without a service. The service is a session
// of its own (a terminal's interrupt for the registrant does not reach it) and
// no child of the caller (it leaves no zombie).
void EnsureServiceLocked(const std::string& boardDir) {
  if (ceplat::NotificationServiceRunning(boardDir)) return;
  static bool warned = false;
  std::string service = ServiceProgramPath();
  if (service.empty()) {
    if (!warned)
      std::fprintf(stderr, "notify: the board's service %s is not beside the platform library; requests are "
                           "delivered only when a suspended board wakes for them\n", kServiceProgram);
    warned = true;
    return;
  }
  std::string board = AbsolutePath(boardDir);
  std::vector<std::string> envStrings = BoardEnvironment(boardDir);
  std::vector<char*> envp;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string option = "--board";
  char* argv[] = {service.data(), option.data(), board.data(), nullptr};
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t handOver = fork();
  if (handOver < 0) return;
  if (handOver == 0) {
    setsid();
    pid_t service = fork();
    if (service != 0) _exit(service < 0 ? 1 : 0);
    CloseInheritedDescriptors();
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      if (null != STDIN_FILENO) close(null);
    }
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(handOver, &status, 0) < 0 && errno == EINTR) {
  }
  // Registered means served: the request does not return before the service
  // holds the board (bounded, for a machine under load).
  for (int waited = 0; waited < 5000 && !ceplat::NotificationServiceRunning(boardDir); waited += 2) SleepRealMs(2);
}

}  // namespace

namespace ceplat {

std::string FindProgram(const std::string& dir, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::string();
  std::vector<std::string> wanted{name};
  if (EndsWithExe(name)) wanted.push_back(name.substr(0, name.size() - 4));
  else if (name.find('.') == std::string::npos) wanted.push_back(name + ".exe");

  DIR* d = opendir(dir.c_str());
  if (!d) return std::string();
  std::vector<std::string> entries;
  while (dirent* e = readdir(d)) entries.emplace_back(e->d_name);
  closedir(d);
  std::sort(entries.begin(), entries.end());

  for (const std::string& want : wanted) {
    // The exact spelling first, then any spelling that differs only in case.
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::string& entry : entries) {
        bool match = pass == 0 ? entry == want : SameName(entry, want);
        if (match && IsExecutableFile(dir + "/" + entry)) return dir + "/" + entry;
      }
    }
  }
  return std::string();
}

std::vector<RunAtTimeRequest> PendingRunAtTime(const std::string& boardDir) {
  StateLock lock(boardDir);
  return ReadNotify(boardDir).requests;
}

bool RunAtTimeRefused(const std::string& boardDir) {
  bool oldRefuse;
  {
    StateLock lock(boardDir);
    oldRefuse = ReadNotify(boardDir).oldRefuse;
  }
  return oldRefuse || simboard::ReadFaults(boardDir).refuseAlarms;
}

bool MoveOldAlarmRefusal(const std::string& boardDir) {
  StateLock lock(boardDir);
  NotifyFile file = ReadNotify(boardDir);
  if (!file.oldRefuse) return false;
  simboard::Faults faults = simboard::ReadFaults(boardDir);
  faults.refuseAlarms = true;
  simboard::WriteFaults(boardDir, faults);
  file.oldRefuse = false;
  if (!WriteNotify(boardDir, file))
    throw simboard::BoardError(NotifyPath(boardDir) + ": cannot write (moving its \"refuse\" line into board.toml's "
                               "[faults]): " + std::strerror(errno));
  return true;
}

std::vector<StartedProgram> DeliveredRequests(const std::string& boardDir) {
  std::vector<StartedProgram> delivered;
  std::map<std::string, size_t> byId;
  std::ifstream in(DeliveredPath(boardDir), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, field;
    std::getline(fields, kind, '\t');
    std::map<std::string, std::string> values;
    while (std::getline(fields, field, '\t')) {
      size_t eq = field.find('=');
      if (eq != std::string::npos) values[field.substr(0, eq)] = field.substr(eq + 1);
    }
    const std::string& id = values["id"];
    if (kind == "delivered") {
      StartedProgram p;
      p.dueTime = std::strtoull(values["due"].c_str(), nullptr, 10);
      p.fileTime = std::strtoull(values["time"].c_str(), nullptr, 10);
      p.request = values["request"];
      p.registrantDir = values["from"];
      p.path = values["path"];
      p.commandLine = values["command-line"];
      p.result = values["result"];
      p.detail = values["detail"];
      byId[id] = delivered.size();
      delivered.push_back(p);
      continue;
    }
    auto it = byId.find(id);
    if (it == byId.end()) continue;
    if (kind == "ended") {
      delivered[it->second].exitCode = std::atoi(values["exit"].c_str());
    } else if (kind == "failed") {
      delivered[it->second].result = "cannot start";
      delivered[it->second].detail = values["detail"];
    }
  }
  return delivered;
}

std::vector<StartedProgram> StartedPrograms(const std::string& boardDir) {
  std::vector<StartedProgram> started;
  for (const StartedProgram& p : DeliveredRequests(boardDir))
    if (p.result == "started") started.push_back(p);
  return started;
}

// The service holds a POSIX record lock on notify.service: a look at it
// (F_GETLK) takes nothing, so it never turns a starting service away, and the
// programs the service forks do not inherit it.
bool NotificationServiceRunning(const std::string& boardDir) {
  int fd = open(ServiceLockPath(boardDir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  bool held = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  close(fd);
  return held;
}

int RunNotificationService(const std::string& boardDir) {
  int fd = open(ServiceLockPath(boardDir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", kServiceProgram, ServiceLockPath(boardDir).c_str(),
                 std::strerror(errno));
    return 1;
  }
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  // The board's clock is held before the service counts as running: a
  // registrant that sees it running may end, and a virtual clock goes on.
  const bool isVirtual = ClockIsVirtual();
  const long pollMs = isVirtual ? kVirtualPollMs : kRealPollMs;
  if (fcntl(fd, F_SETLK, &whole) != 0) return 0;  // the board has its service already
  power::ExemptFromSuspend();
  // The service keeps the board on while it runs, so its clock and requests stay.
  power::HoldBoardOn(boardDir);
  for (;;) {
    // A board whose settings have gone was taken away (a test removes its board
    // when it ends): its service ends too, before it touches a file there,
    // since reading the board's settings would make a fresh default board in
    // the directory.
    struct stat settings {};
    if (stat((boardDir + "/" + simboard::files::kSettings).c_str(), &settings) != 0) {
      close(fd);
      return 0;
    }
    std::vector<Delivery> due;
    uint64_t now = 0;
    bool last = false;
    {
      StateLock lock(boardDir);
      // A suspended board delivers at its wake-up, once the suspending process
      // has it on again; a board whose suspending process went away is on.
      if (power::BoardIsOnLocked(boardDir)) {
        now = ClockNow();
        due = TakeDueLocked(boardDir, now);
      }
      // No request left: the service ends under the StateLock, so a new
      // request starts a new one. While one is pending the service keeps the
      // board on (a virtual clock waits, kept, for the next program to move it).
      last = ReadNotify(boardDir).requests.empty();
      if (last) close(fd);
    }
    StartDeliveries(boardDir, due, now);
    if (last) return 0;
    SleepRealMs(pollMs);
  }
}

namespace notify {

bool EarliestRequest(const std::string& boardDir, uint64_t* fileTime) {
  StateLock lock(boardDir);
  NotifyFile file = ReadNotify(boardDir);
  if (file.requests.empty()) return false;
  uint64_t earliest = file.requests.front().fileTime;
  for (const RunAtTimeRequest& r : file.requests) earliest = std::min(earliest, r.fileTime);
  *fileTime = earliest;
  return true;
}

void DeliverAtWakeUp(const std::string& boardDir, uint64_t wakeTime) {
  // Bounded: a service that cannot keep up is done for by this process.
  constexpr int kWaitMs = 5000;
  for (int waited = 0; waited < kWaitMs; waited += 5) {
    uint64_t earliest = 0;
    if (!EarliestRequest(boardDir, &earliest) || earliest > wakeTime) return;
    if (!NotificationServiceRunning(boardDir)) break;
    SleepRealMs(5);
  }
  std::vector<Delivery> due;
  {
    StateLock lock(boardDir);
    due = TakeDueLocked(boardDir, wakeTime);
  }
  StartDeliveries(boardDir, due, wakeTime);
}

void AwaitStartedPrograms(const std::string& boardDir, uint64_t wakeTime) {
  // However loaded the machine, a started program ends (its watcher records
  // the exit code) or moves on in time; no time limit decides for it. Only a
  // watcher that is itself gone for good leaves a program "running" for ever:
  // after 10 minutes that is said and the board goes on.
  const uint64_t clockAtStart = ClockNow();
  constexpr int kLostWatcherMs = 10 * 60 * 1000;
  for (int waited = 0;; waited += 5) {
    bool running = false;
    for (const StartedProgram& p : StartedPrograms(boardDir))
      running = running || (p.exitCode == -1 && p.fileTime >= wakeTime);
    if (!running || ClockNow() != clockAtStart || ReadPowerRecord(boardDir).state != "on") return;
    if (waited >= kLostWatcherMs) {
      std::fprintf(stderr, "notify: a program started at the wake-up has no recorded end after 10 minutes; going on\n");
      return;
    }
    SleepRealMs(5);
  }
}

void ForgetRequests(const std::string& boardDir) {
  StateLock lock(boardDir);
  ForgetRequestsLocked(boardDir);
}

void ForgetRequestsLocked(const std::string& boardDir) {
  NotifyFile file = ReadNotify(boardDir);
  file.requests.clear();
  WriteNotify(boardDir, file);
}

}  // namespace notify
}  // namespace ceplat

extern "C" BOOL WINAPI CeRunAppAtTime(LPCWSTR pwszAppName, const SYSTEMTIME* lpTime) {
  ceplat::power::BoardAwake awake;
  std::string name;
  if (!pwszAppName || !*pwszAppName ||
      !ceplat::detail::EncodeUtf8(pwszAppName, ceplat::detail::WideLength(pwszAppName), &name) ||
      name.find_first_of("\t\r\n") != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t when = 0;
  if (lpTime) {
    FILETIME ft;
    if (!SystemTimeToFileTime(lpTime, &ft)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    when = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  }
  std::string registrantDir = OwnProgramDirectory();
  if (registrantDir.find_first_of("\t\r\n") != std::string::npos) registrantDir.clear();
  std::string boardDir = simboard::BoardDirectory();
  ceplat::power::JoinBoard(boardDir);
  StateLock lock(boardDir);
  NotifyFile file = ReadNotify(boardDir);
  if (file.oldRefuse || simboard::CurrentFaults()->faults.refuseAlarms) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  file.requests.erase(std::remove_if(file.requests.begin(), file.requests.end(),
                                     [&](const RunAtTimeRequest& r) { return SameName(r.program, name); }),
                      file.requests.end());
  if (lpTime) file.requests.push_back(RunAtTimeRequest{when, name, registrantDir});
  if (!WriteNotify(boardDir, file)) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  if (lpTime) EnsureServiceLocked(boardDir);
  return TRUE;
}
