// The lock and the whole-file replacement that the board's state files are
// changed with (see board_state.h).
#include "board_files.h"
#include "board_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace ceplat::boardstate {

StateLock::StateLock(const std::string& boardDir) {
  fd_ = open((boardDir + "/" + simboard::files::kPowerLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ >= 0) {
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

StateLock::~StateLock() {
  if (fd_ >= 0) close(fd_);  // closing the last descriptor releases the lock
}

bool WriteFileReplacing(const std::string& path, const std::string& text) {
  std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace ceplat::boardstate
