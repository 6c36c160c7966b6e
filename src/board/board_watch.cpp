// The look at the board's files at the start of a bracket, so that an edit by
// hand (of board.toml, or a new nand.bin put in place) reaches the next driver
// call: the board directory is watched through inotify, and the files are
// looked at again (their stat(), in the flash and fault settings' refresh) only
// when the kernel reported a change to board.toml or nand.bin, or to the
// directory itself. The kernel queues the report before the editing call
// returns, so a bracket that begins after an edit always finds it; the look
// costs one read of the watch, where two stat() of the files' paths cost
// several times that. Changes by the tools (simboard fault, a board made again)
// are told by the settings generation as before.
//
// The watch is made only once the process has begun kBracketsBeforeWatch
// brackets, each of them looking at the files: closing a watch (at the latest
// when the process exits) waits for the kernel's release of its mark, a grace
// period of some milliseconds, where a look costs a few microseconds. A short
// process (qlnctl getvar: two brackets; a 64 MiB read back or write: some 260)
// is done sooner without it; a stream of small writes (tens of thousands of
// brackets) saves far more than the wait.
//
// A directory that is not in canonical form (a symbolic link on its path, whose
// target may be changed under it) or a process that cannot have a watch (the
// system's limit on inotify instances) looks at the files at every bracket.
// A forked child makes a watch of its own: reading the parent's would take the
// reports the parent needs.
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>

#include "board_files.h"
#include "board_internal.h"

namespace simboard::detail {

namespace {

constexpr uint32_t kWatchedEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                    IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// Reports about the watch itself: it no longer sees the directory the path names.
constexpr uint32_t kWatchLost = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT | IN_Q_OVERFLOW;

struct FilesWatch {
  std::mutex m;
  int fd = -1;             // inotify instance of `dir`, non-blocking; -1: none
  std::string dir;         // the directory it watches
  std::string plainDir;    // a directory looked at every bracket (no watch could be had)
  bool forkHandler = false;
};
FilesWatch g_watch;
std::atomic<bool> g_forked{false};
uint32_t g_bracketsBeforeWatch = kBracketsBeforeWatch;  // under g_watch.m
uint32_t g_bracketsWithoutWatch = 0;                    // under g_watch.m

void AfterForkInChild() { g_forked.store(true, std::memory_order_relaxed); }

bool NamesABoardFile(const char* name) {
  return std::strcmp(name, simboard::files::kSettings) == 0 || std::strcmp(name, simboard::files::kFlash) == 0;
}

// Reads every queued report; true when one concerns the board's files or the
// watch was lost (it is then closed, to be made again at the next bracket).
bool DrainReports() {
  alignas(inotify_event) char buffer[4096];
  bool changed = false, lost = false;
  for (;;) {
    const ssize_t n = ::read(g_watch.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {  // the watch no longer answers
      lost = true;
      break;
    }
    for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
      const inotify_event* e = reinterpret_cast<const inotify_event*>(buffer + at);
      if (e->mask & kWatchLost) lost = true;
      else if (e->len > 0 && NamesABoardFile(e->name)) changed = true;
      at += ssize_t(sizeof(inotify_event)) + e->len;
    }
  }
  if (lost) {
    ::close(g_watch.fd);
    g_watch.fd = -1;
  }
  return changed || lost;
}

// Makes the watch of dir, or tells that dir is looked at every bracket.
void MakeWatch(const std::string& dir) {
  if (!g_watch.forkHandler) g_watch.forkHandler = ::pthread_atfork(nullptr, nullptr, AfterForkInChild) == 0;
  char resolved[PATH_MAX];
  if (!::realpath(dir.c_str(), resolved)) return;  // not made yet: tried again at the next bracket
  if (!g_watch.forkHandler || dir != resolved) {
    g_watch.plainDir = dir;
    return;
  }
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    g_watch.plainDir = dir;
    return;
  }
  if (::inotify_add_watch(fd, dir.c_str(), kWatchedEvents) < 0) {
    ::close(fd);
    return;
  }
  g_watch.fd = fd;
  g_watch.dir = dir;
}

}  // namespace

void MarkBoardStaleIfFilesChanged() {
  const std::string dir = BoardDirectory();
  std::lock_guard<std::mutex> lock(g_watch.m);
  if (g_forked.exchange(false, std::memory_order_relaxed) && g_watch.fd >= 0) {
    ::close(g_watch.fd);  // the parent's instance: it stays open in the parent
    g_watch.fd = -1;
  }
  if (g_watch.fd >= 0 && dir == g_watch.dir) {
    if (DrainReports()) MarkBoardStale();
    return;
  }
  // No watch of this directory yet: made (once the process has begun enough
  // brackets) before the look that follows, so that an edit after that look is
  // reported.
  if (g_watch.fd >= 0) ::close(g_watch.fd);
  g_watch.fd = -1;
  if (g_bracketsWithoutWatch < g_bracketsBeforeWatch) ++g_bracketsWithoutWatch;
  else if (dir != g_watch.plainDir) MakeWatch(dir);
  MarkBoardStale();
}

void SetBracketsBeforeWatch(uint32_t brackets) {
  std::lock_guard<std::mutex> lock(g_watch.m);
  g_bracketsBeforeWatch = brackets;
  g_bracketsWithoutWatch = 0;
  if (g_watch.fd >= 0) ::close(g_watch.fd);
  g_watch.fd = -1;
  g_watch.dir.clear();
  g_watch.plainDir.clear();
}

}  // namespace simboard::detail
