#include "writeback.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

namespace qlnctl {

WritebackStarter::WritebackStarter(int fd) : fd_(fd) {
  // Signals stay with the reading thread, which notes them between its pieces.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  thread_ = std::thread([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

WritebackStarter::~WritebackStarter() { stop(); }

void WritebackStarter::written(uint64_t end) {
  if (end - told_ < kBatch) return;
  told_ = end;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    written_ = end;
  }
  changed_.notify_one();
}

void WritebackStarter::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

void WritebackStarter::Run() {
  uint64_t started = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || written_ > started; });
    if (stop_) return;
    const uint64_t end = written_;
    lock.unlock();
    // Only queues the pages to the disk: a refusal changes nothing of what
    // was written.
    ::sync_file_range(fd_, off64_t(started), off64_t(end - started), SYNC_FILE_RANGE_WRITE);
    started = end;
    lock.lock();
  }
}

}  // namespace qlnctl
