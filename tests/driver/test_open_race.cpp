// Many threads opening QLN1: at once through the device manager, round after
// round: exactly one gets the device each round, every other open fails with
// QLN_ERR_IN_USE, and after the winner's close the next round starts from a
// free device. The winner's handle works (it reads a descriptor). Rounds and
// threads are printed for docs/reliability.md (QLN_RACE_REPORT=1).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "fixtures/board_fixture.h"

namespace qlntest {
namespace {

TEST(OpenRace, ExactlyOneOpenWinsEveryRound) {
  struct Case {
    const char* name;
    simboard::CreateOptions board;
  } cases[] = {{"U-Boot", UBootBoard()}, {"RedBoot", RedBootBoard()}};
  constexpr int kThreads = 16;
  constexpr int kRounds = 150;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBoard board(c.board);
    ASSERT_TRUE(board.Load());
    for (int round = 0; round < kRounds; ++round) {
      std::atomic<int> ready{0};
      std::atomic<bool> go{false};
      std::vector<HANDLE> handles(kThreads, INVALID_HANDLE_VALUE);
      std::vector<LONG> errors(kThreads, 0);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          ready.fetch_add(1);
          while (!go.load()) std::this_thread::yield();
          SetLastError(0);
          handles[t] = CreateFileW(TEXT("QLN1:"), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
          errors[t] = static_cast<LONG>(GetLastError());
        });
      }
      while (ready.load() < kThreads) std::this_thread::yield();
      go.store(true);
      for (std::thread& t : threads) t.join();
      int winners = 0;
      HANDLE winner = INVALID_HANDLE_VALUE;
      for (int t = 0; t < kThreads; ++t) {
        if (handles[t] != INVALID_HANDLE_VALUE && handles[t] != nullptr) {
          ++winners;
          winner = handles[t];
        } else {
          EXPECT_EQ(errors[t], QLN_ERR_IN_USE) << "round " << round << ", thread " << t;
        }
      }
      ASSERT_EQ(winners, 1) << "round " << round;
      EXPECT_TRUE(Descriptor(winner, 0).has_value()) << "the winner's handle works";
      CloseHandle(winner);
    }
    board.Unload();
    ExpectNoViolations(board.Stats());
    if (getenv("QLN_RACE_REPORT"))
      printf("open race (%s): %d rounds of %d threads, one winner in each\n", c.name, kRounds, kThreads);
  }
}

}  // namespace
}  // namespace qlntest
