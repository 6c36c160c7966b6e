// The page a write leaves partly filled, through the device manager: it is kept
// with the handle and programmed once, by the call that needs every written byte
// on flash (flush, a new selection, an erase, the close). When that program
// fails, the call says so with QLN_ERR_PROGRAM and does not do its own work.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/board_fixture.h"

namespace qlntest {
namespace {

constexpr uint32_t kPage = 2048;
constexpr uint32_t kBlock = 0x20000;
constexpr uint32_t kRootfsIndex = 3;

IoResult Flush(HANDLE h) { return Ioctl(h, IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0); }
IoResult EraseSelected(HANDLE h) { return Ioctl(h, IOCTL_QLN_ERASE_PARTITION, nullptr, 0, nullptr, 0); }

// The board's driver loaded and opened, the kernel selected and erased: where
// each case writes its partial page.
HANDLE OpenErasedKernel(TestBoard& board) {
  EXPECT_TRUE(board.Load());
  HANDLE h = board.Open();
  EXPECT_TRUE(Select(h, kUBootKernelIndex));
  EXPECT_TRUE(EraseSelected(h).ok);
  return h;
}

struct Trigger {
  const char* name;
  // The call that must bring the kept page to flash; returns its IoResult (the
  // close returns a made-up success, since it cannot fail).
  std::function<IoResult(TestBoard&, HANDLE&)> run;
  bool keepsSelection;  // a failing trigger leaves the kernel selected
};

const Trigger kTriggers[] = {
    {"flush", [](TestBoard&, HANDLE& h) { return Flush(h); }, true},
    {"selection of another partition",
     [](TestBoard&, HANDLE& h) {
       uint32_t index = kRootfsIndex;
       return Ioctl(h, IOCTL_QLN_SELECT_PARTITION, &index, 4, nullptr, 0);
     },
     true},
    {"erase", [](TestBoard&, HANDLE& h) { return EraseSelected(h); }, true},
    {"close",
     [](TestBoard& board, HANDLE& h) {
       board.Close(h);
       h = INVALID_HANDLE_VALUE;
       IoResult closed;
       closed.ok = TRUE;
       return closed;
     },
     true},
};

// 100 bytes at the kernel's start stay off flash until the trigger, which
// programs their page once; the bytes are then on flash.
TEST(KeptPage, ProgrammedOnceByEachCallThatNeedsIt) {
  for (const Trigger& t : kTriggers) {
    SCOPED_TRACE(t.name);
    TestBoard board(UBootBoard());
    HANDLE h = OpenErasedKernel(board);
    if (HasFailure()) return;
    std::vector<uint8_t> data = Pattern(kPage + 100, 7);
    board.ResetStats();
    WriteResult w = Write(h, data.data(), static_cast<DWORD>(data.size()));
    ASSERT_EQ(w.written, data.size());
    EXPECT_EQ(board.Stats().pagePrograms, 1u) << "the whole page only";
    EXPECT_EQ(board.ReadData(kUBootKernelBase + kPage, 100), std::vector<uint8_t>(100, 0xFF));

    IoResult r = t.run(board, h);
    EXPECT_TRUE(r.ok);
    simboard::Stats s = board.Stats();
    // The erase programs the page before it erases the kernel's blocks again.
    EXPECT_EQ(s.pagePrograms, 2u);
    if (std::string(t.name) != "erase") {
      EXPECT_EQ(board.ReadData(kUBootKernelBase, kPage + 100), data);
    }
    if (h != INVALID_HANDLE_VALUE) {
      board.ResetStats();
      EXPECT_TRUE(Flush(h).ok);
      board.Close(h);
      EXPECT_EQ(board.Stats().pagePrograms, 0u) << "nothing kept twice";
    }
    ExpectNoViolations(board.Stats());
  }
}

// The kept page's block fails its programs: the call that programs it fails with
// -12 and does not do its own work; the page is let go, so the same call then
// succeeds. The close cannot fail and tells it in a debug line.
TEST(KeptPage, FailedProgramIsReportedByTheCallThatMadeIt) {
  for (const Trigger& t : kTriggers) {
    SCOPED_TRACE(t.name);
    TestBoard board(UBootBoard());
    HANDLE h = OpenErasedKernel(board);
    if (HasFailure()) return;
    std::vector<uint8_t> data = Pattern(100, 9);
    ASSERT_EQ(Write(h, data.data(), 100).written, 100u);
    simboard::Faults faults;
    faults.programFailBlocks = {kUBootKernelBase / kBlock};
    board.SetFaults(faults);
    board.ResetStats();
    board.ClearDebugLines();
    IoResult r = t.run(board, h);
    bool told = false;
    for (const std::string& line : board.DebugLines()) told |= line.find("are not on flash") != std::string::npos;
    EXPECT_TRUE(told) << "a debug line names the lost page";
    board.SetFaults({});
    if (h == INVALID_HANDLE_VALUE) continue;  // the close
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, QLN_ERR_PROGRAM);
    EXPECT_EQ(board.Stats().blockErases, 0u) << "the erase did not run";
    uint32_t selected = 0;
    ASSERT_TRUE(Ioctl(h, IOCTL_QLN_GET_SELECTED, nullptr, 0, &selected, 4).ok);
    EXPECT_EQ(selected, kUBootKernelIndex) << "the selection did not change";
    EXPECT_TRUE(t.run(board, h).ok) << "the page was let go: the call works again";
    board.Close(h);
  }
}

// Writes continue the kept page across calls on the same handle, and a flush in
// the middle programs it as far as it is filled: the bytes after it are laid by
// a read-modify-write over the erased rest, one more program of that page.
TEST(KeptPage, FlushInsideAPageThenMoreWrites) {
  TestBoard board(UBootBoard());
  HANDLE h = OpenErasedKernel(board);
  ASSERT_FALSE(HasFailure());
  std::vector<uint8_t> data = Pattern(3000, 12);
  board.ResetStats();
  ASSERT_EQ(Write(h, data.data(), 500).written, 500u);
  ASSERT_EQ(Write(h, data.data() + 500, 500).written, 500u);
  EXPECT_EQ(board.Stats().pagePrograms, 0u);
  ASSERT_TRUE(Flush(h).ok);
  EXPECT_EQ(board.ReadData(kUBootKernelBase, 1000), std::vector<uint8_t>(data.begin(), data.begin() + 1000));
  ASSERT_EQ(Write(h, data.data() + 1000, 2000).written, 2000u);
  board.Close(h);
  EXPECT_EQ(board.ReadData(kUBootKernelBase, 3000), data);
  simboard::Stats s = board.Stats();
  EXPECT_EQ(s.pagePrograms, 3u) << "page 0 at the flush and when completed, page 1 at the close";
  ExpectNoViolations(s);
}

}  // namespace
}  // namespace qlntest
