// The file side of `qlnctl read`: the writeback of the output file is started
// while the read goes on. qlnctl writes its partial file (OUT.PID.partial,
// toolcli::OutputFile) piece by piece and renames it over OUT once complete;
// on ext4 that rename over an existing file first
// starts the writeback of every page of the new file still dirty (so that a
// crash cannot leave OUT renamed but empty), and when the disk is still busy,
// for instance with the older OUT's own writeback, the block layer's throttle
// holds the rename until much of it is done. Started every few MiB as the
// pieces are written, the writeback runs beside the driver's page reads, and
// the rename finds little left.
//
// The starts are made by a thread of its own (sync_file_range with
// SYNC_FILE_RANGE_WRITE: the pages are queued to the disk, nothing waits for
// them to land), so that the throttle holds that thread, not the reads. The
// pieces themselves are written by the reading thread: handed to another
// thread, each piece's buffer would move between the two cores' caches, which
// cost more than the write saved (docs/performance.md).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qlnctl {

class WritebackStarter {
 public:
  // Starts the writeback of fd's pages (fd stays the caller's to close).
  explicit WritebackStarter(int fd);
  ~WritebackStarter();  // stop()
  WritebackStarter(const WritebackStarter&) = delete;
  WritebackStarter& operator=(const WritebackStarter&) = delete;

  // The file's bytes [0, end) are written; their writeback starts once enough
  // of them have come since the last start.
  void written(uint64_t end);
  // Ends the thread (before the file is closed); the pages not started are
  // left to the file system.
  void stop();

 private:
  void Run();

  static constexpr uint64_t kBatch = 4u << 20;
  int fd_;
  uint64_t told_ = 0;  // the end last handed to the thread (the caller's own)
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t written_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qlnctl
