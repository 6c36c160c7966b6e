// Named mutexes shared by the processes of one board: opening by name,
// contention across processes, a holder that dies, recursive ownership, time-outs.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "board_files.h"
#include "board_fixture.h"
#include "common/host_kernel.h"
#include "common/test_files.h"
#include "host.h"

namespace {

const char16_t kName[] = u"NAND_Flash_Controller_Lock";

std::string NameUtf8() { return "NAND_Flash_Controller_Lock"; }

}  // namespace

TEST(NamedMutex, SecondCreateOpensTheSameMutex) {
  TempBoard board;
  SetLastError(77);
  HANDLE first = CreateMutexW(nullptr, FALSE, kName);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  HANDLE second = CreateMutexW(nullptr, FALSE, kName);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_NE(first, second);
  // Owned through one handle is owned through the other: the same object.
  ASSERT_EQ(WaitForSingleObject(first, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(ceplat::ThreadHoldsNamedMutex(kName));
  bool otherGot = true;
  std::thread other([&] { otherGot = WaitForSingleObject(second, 0) == WAIT_OBJECT_0; });
  other.join();
  EXPECT_FALSE(otherGot);
  EXPECT_TRUE(ReleaseMutex(second));  // released through the second handle by its owner
  EXPECT_FALSE(ceplat::ThreadHoldsNamedMutex(kName));
  EXPECT_TRUE(CloseHandle(first));
  EXPECT_TRUE(CloseHandle(second));
  EXPECT_FALSE(CloseHandle(second));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // Every handle closed: the name is free, a new create makes a new mutex.
  HANDLE again = CreateMutexW(nullptr, FALSE, kName);
  EXPECT_EQ(GetLastError(), 0u);
  CloseHandle(again);
}

TEST(NamedMutex, RecursiveOwnershipAndReleaseRules) {
  TempBoard board;
  HANDLE m = CreateMutexW(nullptr, TRUE, kName);  // initially owned
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(ceplat::ThreadHoldsNamedMutex(kName));
  EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);  // owner waits again: count 2
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ceplat::ThreadHoldsNamedMutex(kName));  // still held once
  // Another thread cannot release it nor take it.
  BOOL foreignRelease = TRUE;
  DWORD foreignError = 0, foreignWait = 0;
  std::thread other([&] {
    foreignRelease = ReleaseMutex(m);
    foreignError = GetLastError();
    foreignWait = WaitForSingleObject(m, 20);
  });
  other.join();
  EXPECT_FALSE(foreignRelease);
  EXPECT_EQ(foreignError, static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_EQ(foreignWait, static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ceplat::ThreadHoldsNamedMutex(kName));
  EXPECT_FALSE(ReleaseMutex(m));  // not owned any more
  // Now the other thread gets it at once.
  DWORD took = WAIT_FAILED;
  std::thread taker([&] {
    took = WaitForSingleObject(m, 0);
    if (took == WAIT_OBJECT_0) ReleaseMutex(m);
  });
  taker.join();
  EXPECT_EQ(took, static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(m);
}

TEST(NamedMutex, HeldByAnotherProcessThenReleased) {
  TempBoard board;
  HANDLE m = CreateMutexW(nullptr, FALSE, kName);
  ASSERT_NE(m, nullptr);
  Helper other({"hold", board.dir(), NameUtf8(), "release"});
  ASSERT_EQ(other.ReadLine(), "held") << other.Stderr();
  EXPECT_FALSE(ceplat::ThreadHoldsNamedMutex(kName));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(m, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // The other process releases while this one waits without a time-out.
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] { result = WaitForSingleObject(m, INFINITE); });
  other.WriteLine("go");
  EXPECT_EQ(other.ReadLine(), "released");
  waiter.join();
  EXPECT_EQ(result.load(), static_cast<DWORD>(WAIT_OBJECT_0));
  other.WriteLine("end");
  EXPECT_EQ(other.Wait(), 0);
  CloseHandle(m);
}

TEST(NamedMutex, HolderThatDiesLeavesItAbandonedNotWedged) {
  if (!hostkernel::HandsOnRobustMutexOfDeadOwner()) GTEST_SKIP() << hostkernel::kNoRobustHandOver;
  TempBoard board;
  HANDLE m = CreateMutexW(nullptr, FALSE, kName);
  ASSERT_NE(m, nullptr);
  Helper other({"hold", board.dir(), NameUtf8(), "die"});
  ASSERT_EQ(other.ReadLine(), "held") << other.Stderr();
  // A waiter blocked before the death is woken by it.
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] {
    result = WaitForSingleObject(m, 5000);
    if (result == WAIT_ABANDONED) ReleaseMutex(m);
  });
  other.WriteLine("go");
  EXPECT_EQ(other.Wait(), 0);  // ended holding it
  waiter.join();
  EXPECT_EQ(result.load(), static_cast<DWORD>(WAIT_ABANDONED));
  // Healthy again afterwards.
  EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(ceplat::ThreadHoldsNamedMutex(kName));
  EXPECT_TRUE(ReleaseMutex(m));

  // Dead with nobody waiting: the next wait reports the abandonment.
  Helper second({"hold", board.dir(), NameUtf8(), "die"});
  ASSERT_EQ(second.ReadLine(), "held") << second.Stderr();
  second.WriteLine("go");
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(WaitForSingleObject(m, 1000), static_cast<DWORD>(WAIT_ABANDONED));
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST(NamedMutex, BoardsDoNotShareNamesAndUnnamedArePrivate) {
  TempBoard first;
  HANDLE a = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(a, nullptr);
  {
    TempBoard second;
    HANDLE b = CreateMutexW(nullptr, FALSE, kName);
    EXPECT_EQ(GetLastError(), 0u);  // a new mutex on the other board
    DWORD got = WAIT_FAILED;
    std::thread t([&] {
      got = WaitForSingleObject(b, 0);
      if (got == WAIT_OBJECT_0) ReleaseMutex(b);
    });
    t.join();
    EXPECT_EQ(got, static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(b);
  }
  HANDLE u1 = CreateMutexW(nullptr, FALSE, nullptr), u2 = CreateMutexW(nullptr, FALSE, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  ASSERT_EQ(WaitForSingleObject(u1, 0), WAIT_OBJECT_0);
  DWORD got2 = WAIT_FAILED;
  std::thread t([&] {
    got2 = WaitForSingleObject(u2, 0);
    if (got2 == WAIT_OBJECT_0) ReleaseMutex(u2);
  });
  t.join();
  EXPECT_EQ(got2, static_cast<DWORD>(WAIT_OBJECT_0));
  ReleaseMutex(u1);
  ReleaseMutex(a);
  for (HANDLE h : {a, u1, u2}) CloseHandle(h);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A board's table of named mutexes is mapped while the process uses the board;
// once the process has moved to another board it goes with the last handle,
// unless a thread of the process still owns one of its mutexes (its handles all
// closed): the thread still holds it, and the lock watcher reads the slot.
TEST(NamedMutex, TableOfABoardLeftGoesUnlessAMutexOfItIsStillOwned) {
  const struct {
    const char* name;
    bool releasedFirst;
  } cases[] = {{"released, then closed", true}, {"closed while owned", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string firstTable;
    bool heldOnSecondBoard = false;
    std::vector<std::string> mapped;
    // On a thread of its own, which takes its ownership with it when it ends.
    std::thread([&] {
      TempBoard first;
      firstTable = first.dir() + "/" + simboard::files::kKernelObjects;
      HANDLE m = CreateMutexW(nullptr, TRUE, u"Kept_While_Owned");
      if (c.releasedFirst) ReleaseMutex(m);
      CloseHandle(m);
      TempBoard second;  // the board in use now
      HANDLE other = CreateMutexW(nullptr, FALSE, u"Kept_While_Owned");
      heldOnSecondBoard = ceplat::ThreadHoldsNamedMutex(u"Kept_While_Owned");
      CloseHandle(other);
      mapped = testfiles::MappedFilesUnder(first.dir());
    }).join();
    EXPECT_EQ(heldOnSecondBoard, !c.releasedFirst);
    EXPECT_EQ(std::count(mapped.begin(), mapped.end(), firstTable), c.releasedFirst ? 0 : 1);
  }
}

TEST(Event, AutoAndManualReset) {
  HANDLE autoEvent = CreateEventW(nullptr, FALSE, FALSE, u"GpioEvent\\Pin112");
  ASSERT_NE(autoEvent, nullptr);
  HANDLE same = CreateEventW(nullptr, FALSE, FALSE, u"GpioEvent\\Pin112");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  std::thread setter([&] { SetEvent(same); });
  EXPECT_EQ(WaitForSingleObject(autoEvent, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  setter.join();
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // reset by the wait

  HANDLE manual = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_OBJECT_0));  // stays set
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  for (HANDLE h : {autoEvent, same, manual}) CloseHandle(h);
}
