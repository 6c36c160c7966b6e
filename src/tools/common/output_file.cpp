#include "output_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <thread>

namespace toolcli {

namespace {

constexpr int kMostLinks = 40;  // as the kernel's own limit on a path's links (ELOOP)

// The name a chain of symbolic links ends at (`path` itself when it is none),
// whether or not that name exists; errno set when the chain cannot be read.
bool FinalTarget(const std::string& path, std::string& final) {
  final = path;
  for (int links = 0;; ++links) {
    struct stat st;
    if (::lstat(final.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    if (links == kMostLinks) {
      errno = ELOOP;
      return false;
    }
    char to[PATH_MAX];
    const ssize_t n = ::readlink(final.c_str(), to, sizeof to - 1);
    if (n < 0) return false;
    to[n] = '\0';
    // A relative target is relative to the directory that holds the link.
    const size_t slash = final.rfind('/');
    final = to[0] == '/' || slash == std::string::npos ? std::string(to) : final.substr(0, slash + 1) + to;
  }
}

std::string KindOf(mode_t mode) {
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  return "file";
}

}  // namespace

OutputFile::~OutputFile() { discard(); }

bool OutputFile::fail(const std::string& what, int err) {
  error_ = "cannot write " + what + ": " + std::strerror(err);
  return false;
}

bool OutputFile::open(const std::string& path, const std::function<bool()>& keepWaiting) {
  if (!FinalTarget(path, target_)) return fail(path, errno);
  struct stat st;
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return fail(target_, errno);
  if (exists && S_ISDIR(st.st_mode)) {
    error_ = "cannot write " + path + ": it is a directory; give a file name";
    return false;
  }
  if (!exists || S_ISREG(st.st_mode)) {
    // The partial file is made afresh under a name of this process's own
    // (NAME.PID.partial, NAME.PID-2.partial, ... when one is taken): a file of
    // the user's that is named like it, or another process writing the same
    // NAME at the same time, is never opened, truncated or removed by this one.
    static unsigned made = 0;  // the partial files this process made: two writes of one NAME in one run
    const std::string pid = std::to_string(::getpid());
    for (unsigned tries = 0;; ++tries) {
      const unsigned n = made++;
      writing_ = target_ + "." + pid + (n ? "-" + std::to_string(n + 1) : "") + ".partial";
      fd_ = ::open(writing_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) break;
      if (errno != EEXIST || tries == 100) return fail(writing_, errno);
    }
    if (exists) ::fchmod(fd_, st.st_mode & 07777);
    return true;
  }
  direct_ = true;
  writing_ = target_;
  kind_ = KindOf(st.st_mode);
  if (S_ISSOCK(st.st_mode)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (target_.size() >= sizeof address.sun_path) return fail(target_, ENAMETOOLONG);
    std::memcpy(address.sun_path, target_.c_str(), target_.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail(target_, errno);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const int err = errno;
      ::close(fd_);
      fd_ = -1;
      return fail(target_ + " (a socket)", err);
    }
    return true;
  }
  if (S_ISFIFO(st.st_mode)) {
    // Opened without waiting, which fails (ENXIO) until a reader has it open:
    // the wait is the caller's to end.
    for (;;) {
      fd_ = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ >= 0) break;
      if (errno != ENXIO) return fail(target_, errno);
      if (keepWaiting && !keepWaiting()) return fail(target_ + " (a FIFO no process reads)", ENXIO);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return true;
  }
  fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) return fail(target_, errno);
  return true;
}

bool OutputFile::write(const void* data, size_t n) {
  const char* at = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd_, at, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    if (w == 0) {
      errno = EIO;
      return false;
    }
    at += w;
    n -= size_t(w);
  }
  return true;
}

bool OutputFile::commit() {
  if (fd_ < 0) return false;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    const int err = errno;
    if (!direct_) std::remove(writing_.c_str());
    return fail(writing_, err);
  }
  if (!direct_ && std::rename(writing_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    std::remove(writing_.c_str());
    return fail(target_, err);
  }
  return true;
}

void OutputFile::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  if (!direct_) std::remove(writing_.c_str());
}

}  // namespace toolcli
