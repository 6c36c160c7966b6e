// What the kernel under the tests can do. A test that needs a kernel service the
// host lacks (a user-mode emulator implements the system calls, not all of the
// kernel's bookkeeping) asks here and is skipped with the reason, so that a
// missing service is reported as such and never as a fault of the code.
#pragma once

#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace hostkernel {

// True when a robust process-shared mutex whose owner ends while holding it is
// handed to the next locker with EOWNERDEAD, as Linux does through the robust
// futex list. qemu-arm does not walk that list: the waiter is never woken.
// Probed once: a child locks and exits, the parent waits at most one second.
inline bool HandsOnRobustMutexOfDeadOwner() {
  static const bool handsOn = [] {
    void* page = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return false;
    auto* m = static_cast<pthread_mutex_t*>(page);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    pid_t child = fork();
    if (child == 0) {
      pthread_mutex_lock(m);
      _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return false;
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 1;
    int r = pthread_mutex_timedlock(m, &until);
    if (r == EOWNERDEAD) {
      pthread_mutex_consistent(m);
      pthread_mutex_unlock(m);
    }
    // A mutex that timed out stays locked by the dead child: leave it mapped.
    if (r != ETIMEDOUT) munmap(page, sizeof(pthread_mutex_t));
    return r == EOWNERDEAD;
  }();
  return handsOn;
}

constexpr const char* kNoRobustHandOver =
    "this kernel (a user-mode emulator) never hands a robust mutex on when its owner dies";

}  // namespace hostkernel
