// One process going through many boards in turn, as a run of the driver tests
// does. A board in use is mapped into the process: its flash (132 MiB) and
// counters, and the small files of its driver calls (power.suspend, the
// process's registration devices/<pid>, kernel-objects). Once the process uses
// the next board, nothing of a board it has left may stay mapped: a 32-bit
// process has room for a few dozen flash mappings only, and small mappings left
// behind between them split its address space until a flash no longer fits.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "board_files.h"
#include "common/test_files.h"
#include "fixtures/board_fixture.h"

namespace qlntest {
namespace {

using testfiles::MappedFilesUnder;

int CountOf(const std::vector<std::string>& files, const std::string& path) {
  int n = 0;
  for (const std::string& f : files) n += f == path;
  return n;
}

TEST(BoardsInTurn, NothingOfABoardLeftStaysMapped) {
  constexpr int kBoards = 6;
  std::vector<std::string> left;
  for (int i = 0; i < kBoards; ++i) {
    SCOPED_TRACE("board " + std::to_string(i));
    TestBoard board(i % 2 ? RedBootBoard() : UBootBoard());
    ASSERT_TRUE(board.Load());
    HANDLE h = board.Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Select(h, 2));
    ConfigurationStatus status;
    EXPECT_TRUE(Ioctl(h, IOCTL_QLN_GET_CONFIG_STATUS, nullptr, 0, &status, sizeof status).ok);

    // The board in use is mapped, each of its files once.
    const std::vector<std::string> mapped = MappedFilesUnder(board.dir());
    const std::string registration =
        board.dir() + "/" + simboard::files::kDevices + "/" + std::to_string(getpid());
    for (const std::string& file : {board.dir() + "/" + simboard::files::kFlash,
                                    board.dir() + "/" + simboard::files::kPowerSuspend,
                                    board.dir() + "/" + simboard::files::kKernelObjects, registration})
      EXPECT_EQ(CountOf(mapped, file), 1) << file;
    for (const std::string& dir : left) EXPECT_EQ(MappedFilesUnder(dir), std::vector<std::string>{}) << dir;

    board.Close(h);
    board.Unload();
    // Its drivers gone, the process's registration with the board goes too.
    EXPECT_EQ(CountOf(MappedFilesUnder(board.dir()), registration), 0);
    left.push_back(board.dir());
  }
}

// A board whose set-up fails leaves no directory behind in the temporary
// directory (each holds a 132 MiB flash once the board is made): the failure
// names the directory, which is gone by the time the test sees the failure.
TEST(BoardsInTurn, ABoardWhoseSetUpFailsLeavesNoDirectory) {
  struct Case {
    const char* what;
    simboard::CreateOptions options;
    const char* reason;  // as simboard::CreateBoard gives it
  };
  simboard::CreateOptions pastTheChip = UBootBoard(), longName = UBootBoard();
  pastTheChip.badBlocks = {simboard::kBlockCount};
  longName.config.bootLoaderName = std::string(600, 'x');
  const Case cases[] = {
      {"a bad block past the chip", pastTheChip, "bad block 1024 is past the flash"},
      {"a boot-loader name too long", longName, "longer than the boot-argument area holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string message;
    try {
      TestBoard board(c.options);
      ADD_FAILURE() << "the board was made in " << board.dir();
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    const std::string in = "could not be made in ", removed = " (removed again): ";
    const size_t at = message.find(in), end = message.find(removed);
    ASSERT_TRUE(at != std::string::npos && end != std::string::npos) << message;
    const std::string dir = message.substr(at + in.size(), end - at - in.size());
    EXPECT_EQ(dir.rfind(testfiles::TempParent() + "/qln-board-", 0), 0u) << dir;
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir << " was left behind";
    EXPECT_NE(message.find(c.reason, end), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace qlntest
