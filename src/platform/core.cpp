// Kernel basics of the platform stand-in: the per-thread last error, the local
// heap, interlocked operations on 32-bit values, thread and process ids and the
// DLL thread-notification switch.
#include <windows.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "board.h"

namespace {
thread_local DWORD t_lastError = 0;

// Thread and process ids are asked for on every register access (the board's
// lock watcher), so they are cached; a fork gives the child new ones.
unsigned g_forkGeneration = 1;
struct Ids {
  unsigned generation = 0;
  DWORD tid = 0;
  DWORD pid = 0;
};
thread_local Ids t_ids;

void AfterFork() { __atomic_add_fetch(&g_forkGeneration, 1, __ATOMIC_SEQ_CST); }
const int g_atfork = pthread_atfork(nullptr, nullptr, AfterFork);

const Ids& CurrentIds() {
  unsigned generation = __atomic_load_n(&g_forkGeneration, __ATOMIC_SEQ_CST);
  if (t_ids.generation != generation) {
    t_ids.tid = static_cast<DWORD>(syscall(SYS_gettid));
    t_ids.pid = static_cast<DWORD>(getpid());
    t_ids.generation = generation;
  }
  return t_ids;
}
}  // namespace

extern "C" {

void WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }
DWORD WINAPI GetLastError(void) { return t_lastError; }

// The local heap is the C heap. Only fixed memory exists on this host, so a
// handle is the block's address. The board's fault settings may make one
// allocation of the process fail, as a full heap would.
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  if (simboard::AllocShouldFail()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  void* block = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes ? uBytes : 1) : std::malloc(uBytes ? uBytes : 1);
  if (!block) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

// Returns NULL on success (the platform's convention), the handle on failure.
HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  std::free(hMem);
  return nullptr;
}

LONG WINAPI InterlockedIncrement(LONG volatile* lpAddend) { return __atomic_add_fetch(lpAddend, 1, __ATOMIC_SEQ_CST); }
LONG WINAPI InterlockedDecrement(LONG volatile* lpAddend) { return __atomic_sub_fetch(lpAddend, 1, __ATOMIC_SEQ_CST); }
LONG WINAPI InterlockedExchange(LONG volatile* Target, LONG Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Returns the initial value of *Destination; stores Exchange only when it equalled Comperand.
LONG WINAPI InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand) {
  LONG expected = Comperand;
  __atomic_compare_exchange_n(Destination, &expected, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
}

// The host sends no thread notifications to libraries, so there is nothing to switch off.
BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule) { return hLibModule != nullptr; }

DWORD WINAPI GetCurrentThreadId(void) { return CurrentIds().tid; }
DWORD WINAPI GetCurrentProcessId(void) { return CurrentIds().pid; }

}  // extern "C"
