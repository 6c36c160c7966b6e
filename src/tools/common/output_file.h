// A file a tool writes at the user's word (qlnctl read's OUT, save-config's
// FILE, simboard dump's OUT), written by what that name is when it is opened:
//   - a regular file, or a name not taken yet: the bytes go into a partial file
//     beside it, NAME.PID.partial, made afresh (never a file that was there:
//     another is tried when that name is taken), renamed over NAME once
//     complete, so that a write that fails or is stopped leaves an older NAME
//     as it was and no half-written one, and two processes writing one NAME at
//     once each complete a whole file (an older NAME's permission bits go to
//     the new one);
//   - a symbolic link: followed to its final target, which is then written as
//     above: the partial file lies beside the target and is renamed over it,
//     and the link stays a link;
//   - a character or block device, a FIFO or a socket (one that takes a stream
//     connection): written into directly, in order, piece by piece; it is never
//     replaced, and a write that stops leaves there what was written;
//   - a directory: refused before anything is written.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace toolcli {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // discard() unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens `path` for the bytes to come. A FIFO waits for its reader;
  // `keepWaiting` is asked every 50 ms while it does, and false gives up. False
  // with error() saying why (the name tried and the system's reason).
  bool open(const std::string& path, const std::function<bool()>& keepWaiting = {});

  // Writes all n bytes at the end of what was written; false with errno set.
  bool write(const void* data, size_t n);

  // Completes the file: a partial file is closed and renamed over its target.
  // False with error() set, the partial file removed and the target as it was.
  bool commit();

  // Gives up: a partial file is closed and removed; a direct target keeps what
  // was written into it.
  void discard();

  int fd() const { return fd_; }
  bool direct() const { return direct_; }                  // written into directly, no partial file
  const std::string& target() const { return target_; }    // the name the bytes end up under
  const std::string& writing() const { return writing_; }  // the partial file, or the target when direct
  const std::string& kind() const { return kind_; }        // "FIFO", "character device", ... when direct
  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& what, int err);

  int fd_ = -1;
  bool direct_ = false;
  std::string target_, writing_, kind_, error_;
};

}  // namespace toolcli
