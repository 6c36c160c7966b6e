/*
 * Reads a whole file into memory in pieces, checking the limit as bytes arrive because a FIFO or
 * device has no size to ask for beforehand.
 */
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace toolcli {

bool ReadInputFile(const std::string& path, uint64_t limit, std::string& bytes, std::string& why) {
  bytes.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  // A directory opens for reading but gives EISDIR at the first read: named
  // as what it is.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    why = "it is a directory";
    return false;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The reason is taken before close, which may change errno.
      why = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    // Checked before appending, so bytes never outgrows the limit; exactly limit bytes are
    // accepted. After a failure, bytes may still hold the part already read.
    if (bytes.size() + size_t(n) > limit) {
      why = "it holds more than " + std::to_string(limit) + " bytes";
      ::close(fd);
      return false;
    }
    bytes.append(buffer, size_t(n));
  }
  ::close(fd);
  return true;
}

}  // namespace toolcli
