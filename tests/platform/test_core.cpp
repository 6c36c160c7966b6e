// Last error, local heap, interlocked operations, thread and process ids.
#include <gtest/gtest.h>
#include <windows.h>

#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "board_fixture.h"

// The main thread stores 1234 before the second thread starts and reads it after the join, so a
// value shared by the whole process would come back as ERROR_BUSY.
TEST(LastError, IsKeptPerThread) {
  SetLastError(1234);
  // Starts at 99 so that the 0 expected below can only come from the thread's own read.
  DWORD seenByOther = 99;
  std::thread other([&] {
    seenByOther = GetLastError();  // a new thread starts with 0
    SetLastError(ERROR_BUSY);
  });
  other.join();
  EXPECT_EQ(seenByOther, 0u);
  EXPECT_EQ(GetLastError(), 1234u);
  SetLastError(static_cast<DWORD>(-14));  // drivers pass negative codes
  EXPECT_EQ(static_cast<LONG>(GetLastError()), -14);
}

TEST(LocalHeap, LptrZeroFillsAndBlocksAreUsable) {
  // Dirty the heap first so a zero fill cannot come about by chance.
  for (int i = 0; i < 8; ++i) {
    void* dirty = LocalAlloc(LMEM_FIXED, 4096);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xA5, 4096);
    LocalFree(dirty);
  }
  // One byte up to 131072, so the zero fill is checked both within and far beyond the 4096-byte
  // blocks dirtied above.
  for (SIZE_T size : {SIZE_T(1), SIZE_T(24), SIZE_T(4096), SIZE_T(0x20000)}) {
    auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, size));
    ASSERT_NE(block, nullptr) << size;
    for (SIZE_T i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << "byte " << i << " of " << size;
    std::memset(block, 0x5A, size);
    EXPECT_EQ(LocalFree(block), nullptr);  // NULL means freed
  }
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}

TEST(Interlocked, ResultsAndAtomicity) {
  LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 42), 5);
  EXPECT_EQ(v, 42);
  // Compare-exchange returns the old value and stores only on a match.
  EXPECT_EQ(InterlockedCompareExchange(&v, 7, 41), 42);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(InterlockedCompareExchange(&v, 7, 42), 42);
  EXPECT_EQ(v, 7);
  LONG minimum = 0x7FFFFFFF;
  EXPECT_EQ(InterlockedIncrement(&minimum), static_cast<LONG>(0x80000000u));  // wraps as 32-bit

  // Four threads of 20000 passes each give 80000 increments; one lost update would leave counter
  // short.
  LONG counter = 0, claims = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        InterlockedIncrement(&counter);
        LONG old;
        // A result other than old means another thread changed claims after it was read, so the
        // loop reads again. Each pass therefore adds 2 exactly once: 80000 * 2 = 160000.
        do old = claims;
        while (InterlockedCompareExchange(&claims, old + 2, old) != old);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
  EXPECT_EQ(claims, 160000);
}

TEST(Identity, ThreadAndProcessIds) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  DWORD main = GetCurrentThreadId(), other = 0;
  std::thread t([&] { other = GetCurrentThreadId(); });
  t.join();
  EXPECT_NE(main, 0u);
  EXPECT_NE(other, 0u);
  EXPECT_NE(main, other);
  EXPECT_EQ(GetCurrentThreadId(), main);
  EXPECT_TRUE(DisableThreadLibraryCalls(reinterpret_cast<HMODULE>(0x10000)));
}

namespace {
// Takes the parent's ids as {process, thread}. The result tells which check failed: 1 for the
// process id, 2 for the thread id.
int ChildChecksIds(void* parent) {
  auto* ids = static_cast<DWORD*>(parent);
  if (GetCurrentProcessId() != static_cast<DWORD>(getpid()) || GetCurrentProcessId() == ids[0]) return 1;
  if (GetCurrentThreadId() == ids[1]) return 2;
  return 0;
}
}  // namespace

TEST(Identity, AForkedChildHasItsOwnIds) {
  DWORD ids[2] = {GetCurrentProcessId(), GetCurrentThreadId()};
  EXPECT_EQ(RunInChild(ChildChecksIds, ids), 0);
  // The fork must leave the parent's own id as it was.
  EXPECT_EQ(GetCurrentProcessId(), ids[0]);
}
