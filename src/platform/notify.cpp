// Notification service of the board: CeRunAppAtTime registers a program to be
// started at a local time; the power manager wakes a suspended board for the
// earliest request and has it delivered here. Delivery starts the program found
// by the rules for a bare program name with the command line "AppRunAtTime", as
// a process of its own that outlives neither the board's state nor the caller's
// output channels: it inherits the caller's standard output and error (the
// board's console and debug output) and the board (SIMBOARD).
//
// The requests live in <board>/notify.txt, so whichever process of the board
// suspends it also delivers what another registered.
#include <windows.h>
#include <notify.h>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "host.h"
#include "platform_internal.h"
#include "board_state.h"

extern char** environ;

namespace {

using ceplat::RunAtTimeRequest;

constexpr const char kCommandLine[] = "AppRunAtTime";

struct NotifyFile {
  bool refuse = false;
  std::vector<RunAtTimeRequest> requests;
};

std::string NotifyPath(const std::string& boardDir) { return boardDir + "/notify.txt"; }

// Reads notify.txt; a missing file is an empty service. Lines it does not know
// are skipped (a later service may add some).
NotifyFile ReadNotify(const std::string& boardDir) {
  NotifyFile file;
  std::ifstream in(NotifyPath(boardDir), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("refuse ", 0) == 0) {
      file.refuse = line.substr(7) == "1";
    } else if (line.rfind("alarm ", 0) == 0) {
      size_t blank = line.find(' ', 6);
      if (blank == std::string::npos || blank + 1 >= line.size()) continue;
      char* end = nullptr;
      unsigned long long time = std::strtoull(line.c_str() + 6, &end, 10);
      if (end != line.c_str() + blank) continue;
      file.requests.push_back(RunAtTimeRequest{time, line.substr(blank + 1)});
    }
  }
  return file;
}

bool WriteNotify(const std::string& boardDir, const NotifyFile& file) {
  std::ostringstream out;
  out << "refuse " << (file.refuse ? 1 : 0) << "\n";
  for (const RunAtTimeRequest& r : file.requests) out << "alarm " << r.fileTime << " " << r.program << "\n";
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

std::string ProgramDirectory() {
  const std::string& configured = simboard::Config().programDir;
  if (!configured.empty()) return configured;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  self[n] = '\0';
  std::string path(self);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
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

// Starts path with the command line "AppRunAtTime" as a process of its own. A
// watcher process between the caller and the program waits for the program and
// records its end in started.log; the caller only waits for the short-lived
// process that hands the watcher over to the system, so it leaves no zombie.
bool StartProgram(const std::string& boardDir, const std::string& request, const std::string& path, uint64_t now) {
  // Everything the children need is made before the fork.
  std::string board = "SIMBOARD=" + AbsolutePath(boardDir);
  std::vector<std::string> envStrings;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "SIMBOARD=", 9) != 0) envStrings.emplace_back(*e);
  }
  envStrings.push_back(board);
  std::vector<char*> envp;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = path;
  std::string argument = kCommandLine;
  char* argv[] = {program.data(), argument.data(), nullptr};

  std::string logPath = boardDir + "/started.log";
  std::ostringstream head;
  head << "time=" << now << "\trequest=" << request << "\tpath=" << path << "\tcommand-line=" << kCommandLine
       << "\texit=";
  std::string logHead = head.str();
  std::vector<char> logLine(logHead.size() + 32);

  std::fflush(stdout);
  std::fflush(stderr);
  pid_t handOver = fork();
  if (handOver < 0) return false;
  if (handOver == 0) {
    pid_t watcher = fork();
    if (watcher != 0) _exit(watcher < 0 ? 1 : 0);
    pid_t child = fork();
    if (child < 0) _exit(1);
    if (child == 0) {
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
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
  int status = 0;
  while (waitpid(handOver, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::u16string Wide(const std::string& text) { return ceplat::detail::Utf8ToUtf16Lossy(text); }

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
  boardstate::StateLock lock(boardDir);
  return ReadNotify(boardDir).requests;
}

bool SetRunAtTimeRefused(const std::string& boardDir, bool refused) {
  boardstate::StateLock lock(boardDir);
  NotifyFile file = ReadNotify(boardDir);
  file.refuse = refused;
  return WriteNotify(boardDir, file);
}

bool RunAtTimeRefused(const std::string& boardDir) {
  boardstate::StateLock lock(boardDir);
  return ReadNotify(boardDir).refuse;
}

std::vector<StartedProgram> StartedPrograms(const std::string& boardDir) {
  std::vector<StartedProgram> started;
  std::ifstream in(boardDir + "/started.log", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    StartedProgram p;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '\t')) {
      size_t eq = field.find('=');
      if (eq == std::string::npos) continue;
      std::string key = field.substr(0, eq), value = field.substr(eq + 1);
      if (key == "time") p.fileTime = std::strtoull(value.c_str(), nullptr, 10);
      else if (key == "request") p.request = value;
      else if (key == "path") p.path = value;
      else if (key == "command-line") p.commandLine = value;
      else if (key == "exit") p.exitCode = std::atoi(value.c_str());
    }
    started.push_back(p);
  }
  // Recorded in the order they ended; reported in the order they were started.
  std::stable_sort(started.begin(), started.end(),
                   [](const StartedProgram& a, const StartedProgram& b) { return a.fileTime < b.fileTime; });
  return started;
}

namespace notify {

using boardstate::StateLock;

bool EarliestRequest(const std::string& boardDir, uint64_t* fileTime) {
  StateLock lock(boardDir);
  NotifyFile file = ReadNotify(boardDir);
  if (file.requests.empty()) return false;
  uint64_t earliest = file.requests.front().fileTime;
  for (const RunAtTimeRequest& r : file.requests) earliest = std::min(earliest, r.fileTime);
  *fileTime = earliest;
  return true;
}

namespace {

// Takes the requests due at now off the board; the caller holds the StateLock,
// so each request is delivered once even when several processes of the board
// look at the same moment.
std::vector<RunAtTimeRequest> TakeDueLocked(const std::string& boardDir, uint64_t now) {
  NotifyFile file = ReadNotify(boardDir);
  auto split = std::stable_partition(file.requests.begin(), file.requests.end(),
                                     [now](const RunAtTimeRequest& r) { return r.fileTime > now; });
  std::vector<RunAtTimeRequest> due(split, file.requests.end());
  if (due.empty()) return due;
  file.requests.erase(split, file.requests.end());
  WriteNotify(boardDir, file);
  return due;
}

int StartRequests(const std::string& boardDir, std::vector<RunAtTimeRequest> due, uint64_t now);

}  // namespace

int DeliverDueRequests(const std::string& boardDir, uint64_t now) {
  std::vector<RunAtTimeRequest> due;
  {
    StateLock lock(boardDir);
    due = TakeDueLocked(boardDir, now);
  }
  return StartRequests(boardDir, std::move(due), now);
}

int DeliverDueRequestsWhileOn(const std::string& boardDir) {
  std::vector<RunAtTimeRequest> due;
  uint64_t now;
  {
    StateLock lock(boardDir);
    if (power::ReadPowerRecordLocked(boardDir).state != "on") return 0;
    now = ClockNow();
    due = TakeDueLocked(boardDir, now);
  }
  return StartRequests(boardDir, std::move(due), now);
}

namespace {

int StartRequests(const std::string& boardDir, std::vector<RunAtTimeRequest> due, uint64_t now) {
  if (due.empty()) return 0;
  std::sort(due.begin(), due.end(),
            [](const RunAtTimeRequest& a, const RunAtTimeRequest& b) { return a.fileTime < b.fileTime; });
  std::string dir = ProgramDirectory();
  for (const RunAtTimeRequest& r : due) {
    std::string path = FindProgram(dir, r.program);
    if (path.empty()) {
      NKDbgPrintfW(TEXT("NOTIFY: cannot start %s: no such program in %s\r\n"), Wide(r.program).c_str(),
                   Wide(dir).c_str());
      continue;
    }
    NKDbgPrintfW(TEXT("NOTIFY: starting %s %s\r\n"), Wide(path).c_str(), APP_RUN_AT_TIME);
    if (!StartProgram(boardDir, r.program, path, now)) {
      NKDbgPrintfW(TEXT("NOTIFY: cannot start %s: %hs\r\n"), Wide(path).c_str(), std::strerror(errno));
    }
  }
  return static_cast<int>(due.size());
}

}  // namespace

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

namespace {

// On the real clock time passes by itself, so the service watches for due
// requests while the board is on: one thread per board in each process that
// registered a request, until the process exits. (A virtual clock moves only by
// sleeps and suspends; a request a sleep passes is delivered at the next
// suspend, which then wakes at once.)
struct Watchers {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::set<std::string> boards;
  std::vector<std::thread> threads;
};

// Never destroyed: the threads must not find it gone while the process exits.
Watchers& TheWatchers() {
  static Watchers* watchers = new Watchers;
  return *watchers;
}

// At exit, before the board's and the clock's own state is torn down, the
// watchers are stopped and waited for.
void StopWatchers() {
  Watchers& w = TheWatchers();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.stopping = true;
    threads.swap(w.threads);
  }
  w.wake.notify_all();
  for (std::thread& t : threads) t.join();
}

void WatchBoard(const std::string& boardDir) {
  if (ceplat::ClockIsVirtual()) return;
  Watchers& w = TheWatchers();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (w.stopping || !w.boards.insert(boardDir).second) return;
  if (w.threads.empty()) std::atexit(StopWatchers);
  w.threads.emplace_back([boardDir, &w] {
    std::unique_lock<std::mutex> held(w.mutex);
    while (!w.wake.wait_for(held, std::chrono::milliseconds(200), [&w] { return w.stopping; })) {
      held.unlock();
      ceplat::notify::DeliverDueRequestsWhileOn(boardDir);
      held.lock();
    }
  });
}

}  // namespace

extern "C" BOOL WINAPI CeRunAppAtTime(LPCWSTR pwszAppName, const SYSTEMTIME* lpTime) {
  std::string name;
  if (!pwszAppName || !*pwszAppName ||
      !ceplat::detail::EncodeUtf8(pwszAppName, ceplat::detail::WideLength(pwszAppName), &name) ||
      name.find_first_of("\r\n") != std::string::npos) {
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
  std::string boardDir = simboard::BoardDirectory();
  ceplat::power::JoinBoard(boardDir);
  ceplat::boardstate::StateLock lock(boardDir);
  NotifyFile file = ReadNotify(boardDir);
  if (file.refuse) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  file.requests.erase(std::remove_if(file.requests.begin(), file.requests.end(),
                                     [&](const RunAtTimeRequest& r) { return SameName(r.program, name); }),
                      file.requests.end());
  if (lpTime) file.requests.push_back(RunAtTimeRequest{when, name});
  if (!WriteNotify(boardDir, file)) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  if (lpTime) WatchBoard(boardDir);
  return TRUE;
}
