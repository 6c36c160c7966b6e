// QLN_Write and EraseSelectedPartition on a simulated board, with the handle's
// write window set by hand: flash contents checked byte by byte, the model's
// counters for what was read, programmed and erased.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "host.h"
#include "unit_direct.h"

namespace qlntest {
namespace {

constexpr uint32_t kPage = 2048;
constexpr uint32_t kBlock = 0x20000;
constexpr uint32_t kBase = 12 * kBlock;  // window from block 12 on

class ImageWrite : public ::testing::Test {
 protected:
  explicit ImageWrite(std::vector<uint32_t> bad = {13, 20, 21}) {
    simboard::CreateOptions o = UBootBoard();
    o.badBlocks = std::move(bad);
    board_ = std::make_unique<TestBoard>(o);
  }
  void SetUp() override {
    simboard::ResetControllerModel();
    NandController.lastChip = 0;
    driver_ = std::make_unique<DirectDriver>(*board_);
    ASSERT_NE(driver_->context(), 0u);
    EraseBlocks(12, 18);
    board_->ResetStats();
  }
  void TearDown() override {
    board_->SetFaults({});
    driver_.reset();
    ExpectNoViolations(board_->Stats());
  }

  // A handle whose window starts at `position` and may program up to `lastPage`.
  OpenContext Window(uint32_t position, uint32_t lastPage = (kBase + 0x400000 - 1) / kPage) {
    OpenContext open;
    memset(&open, 0, sizeof(open));
    open.device = driver_->device();
    open.position = position;
    open.lastPage = lastPage;
    open.partitionSelected = 1;
    return open;
  }
  DWORD WriteOn(OpenContext& open, const void* data, DWORD count) {
    return QLN_Write(static_cast<DWORD>(reinterpret_cast<UINT_PTR>(&open)), data, count);
  }
  // What the flush or the close of the handle does first: program the page its
  // last write left partly filled.
  bool Finish(OpenContext& open) { return ProgramPendingPage(&open); }
  std::vector<uint8_t> Flash(uint32_t address, uint32_t length) { return board_->ReadData(address, length); }
  static std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  static std::vector<uint8_t> Erased(size_t n) { return std::vector<uint8_t>(n, 0xFF); }
  static std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t from, size_t n) {
    return std::vector<uint8_t>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n));
  }
  void ExpectSparesErased(uint32_t firstPage, uint32_t pages) {
    for (uint32_t p = firstPage; p < firstPage + pages; ++p) {
      uint8_t* s = board_->Flash().spare(p);
      EXPECT_EQ(std::vector<uint8_t>(s, s + 64), Erased(64)) << "spare of page " << p;
    }
  }

  std::unique_ptr<TestBoard> board_;
  std::unique_ptr<DirectDriver> driver_;
};

// 5000 bytes at a page boundary, then 2000 more on the same handle.
TEST_F(ImageWrite, StreamOfTwoWritesAcrossPages) {
  OpenContext open = Window(kBase);
  std::vector<uint8_t> first = Pattern(5000, 1);
  std::vector<uint8_t> second = Pattern(2000, 2);

  EXPECT_EQ(WriteOn(open, first.data(), 5000), 5000u);
  EXPECT_EQ(open.position, kBase + 5000);
  EXPECT_EQ(open.lastError, 0);
  EXPECT_EQ(GetLastError(), 0u);
  simboard::Stats s = board_->Stats();
  EXPECT_EQ(s.pagePrograms, 2u) << "two whole pages; the tail's page is kept";
  EXPECT_EQ(s.pageReads, 0u);
  EXPECT_EQ(Flash(kBase, 3 * kPage), Cat(Slice(first, 0, 2 * kPage), Erased(kPage)));

  board_->ResetStats();
  EXPECT_EQ(WriteOn(open, second.data(), 2000), 2000u);
  EXPECT_EQ(open.position, kBase + 7000);
  s = board_->Stats();
  EXPECT_EQ(s.pageReads, 1u) << "the partly written page is read: its bytes to be programmed must be erased";
  EXPECT_EQ(s.pagePrograms, 1u) << "the completed page, once; the new tail's page is kept";
  EXPECT_EQ(Flash(kBase, 4 * kPage), Cat(Cat(first, Slice(second, 0, 1144)), Erased(kPage)));

  board_->ResetStats();
  EXPECT_TRUE(Finish(open));
  EXPECT_EQ(board_->Stats().pagePrograms, 1u);
  EXPECT_EQ(Flash(kBase, 4 * kPage), Cat(Cat(first, second), Erased(4 * kPage - 7000)));
  ExpectSparesErased(kBase / kPage, 4);
  EXPECT_TRUE(Finish(open)) << "nothing kept any more";
  EXPECT_EQ(board_->Stats().pagePrograms, 1u);
}

// A stream of small writes programs each page once, however the sizes fall: the
// page a write ends inside is kept until a later write fills it or the handle is
// flushed. Every byte is on flash after the flush; no page is programmed more
// often than the chip allows.
TEST_F(ImageWrite, StreamOfSmallWritesProgramsEachPageOnce) {
  struct Case {
    const char* name;
    uint32_t start;                // offset of the window in its first page
    std::vector<uint32_t> sizes;   // repeated until the image is written
    uint32_t bytes;
  } cases[] = {
      {"six 1-byte writes", 0, {1}, 6},
      {"1-byte writes over two pages", 0, {1}, kPage + 10},
      {"sizes 1 to 5000", 0, {1, 700, 5000, 3, 2047, 2049, 1500, 4096, 17}, 40 * kPage + 123},
      {"window starting inside a page", 1000, {300, 1, 2048, 999}, 9 * kPage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EraseBlocks(12, 1);
    board_->ResetStats();
    std::vector<uint8_t> image = Pattern(c.bytes, 41);
    OpenContext open = Window(kBase + c.start);
    uint32_t done = 0;
    for (size_t i = 0; done < c.bytes; ++i) {
      uint32_t n = std::min<uint32_t>(c.sizes[i % c.sizes.size()], c.bytes - done);
      ASSERT_EQ(WriteOn(open, image.data() + done, n), n) << "write of " << n << " at " << done;
      done += n;
    }
    ASSERT_TRUE(Finish(open));
    const uint32_t pages = (c.start + c.bytes + kPage - 1) / kPage;
    simboard::Stats s = board_->Stats();
    EXPECT_EQ(s.pagePrograms, pages) << "each page programmed once";
    EXPECT_EQ(s.violations.overProgrammed, 0u);
    EXPECT_EQ(Flash(kBase, c.start), Erased(c.start));
    EXPECT_EQ(Flash(kBase + c.start, c.bytes), image);
    EXPECT_EQ(Flash(kBase + c.start + c.bytes, pages * kPage - c.start - c.bytes),
              Erased(pages * kPage - c.start - c.bytes));
  }
}

// A write that continues a page inside it reads the page back to check the
// bytes it is to program are erased, unless the driver erased the page itself
// (the partition erase) and has programmed and erased nothing else since: then
// the page is known to hold 0xFF. Every case lays the same 1000-byte calls
// (all but the first starting inside a page, 16 of them) and must end with the
// same flash: only the reads differ.
TEST_F(ImageWrite, PagesTheDriverErasedAreNotReadBack) {
  enum class Erase { kByDriver, kByHandOnly, kFailing };
  enum class Between { kNothing, kFlush, kOtherErase };
  struct Case {
    const char* name;
    Erase erase;
    Between between;   // done after the first 3000 bytes
    uint32_t start;    // window offset from block 12's page 60
    uint32_t size;     // of each write call
    uint32_t bytes;
    uint64_t reads;
    uint32_t extraPrograms;
  } cases[] = {
      {"erased by the driver: no read", Erase::kByDriver, Between::kNothing, 0, 1000, 8 * kPage, 0, 0},
      {"erased by hand only: every continued page read", Erase::kByHandOnly, Between::kNothing, 0, 1000, 8 * kPage,
       16, 0},
      {"the driver's erase failed: every continued page read", Erase::kFailing, Between::kNothing, 0, 1000,
       8 * kPage, 16, 0},
      {"flush inside a page: that page read again, twice", Erase::kByDriver, Between::kFlush, 0, 1000, 8 * kPage, 2,
       1},
      {"another block erased in between: every later continued page read", Erase::kByDriver, Between::kOtherErase, 0,
       1000, 8 * kPage, 14, 0},
      {"window starting inside a page", Erase::kByDriver, Between::kNothing, 1000, 1000, 8 * kPage, 0, 0},
      {"one page completed by 1-byte writes", Erase::kByDriver, Between::kNothing, 0, 1, kPage + 10, 0, 0},
      {"calls ending on a page boundary", Erase::kByDriver, Between::kNothing, 48, 2000, 6 * 2000, 0, 0},
  };
  // Block 12's pages 60 to 63, then block 14 (13 is bad): the stream crosses it.
  const uint32_t windowBase = kBase + 60 * kPage;
  auto flashOfWindow = [&](uint32_t from, uint32_t n) {
    std::vector<uint8_t> out;
    for (uint32_t at = from; at < from + n; ++at) {
      uint32_t address = windowBase + at;
      if (address >= 13 * kBlock) address += kBlock;
      out.push_back(Flash(address, 1)[0]);
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EraseBlocks(12, 4);
    ImageDescriptor partition;
    memset(&partition, 0, sizeof(partition));
    partition.flashBase = kBase;
    partition.flashSize = 4 * kBlock;
    if (c.erase == Erase::kFailing) {
      simboard::Faults faults;
      faults.eraseFailBlocks = {15};
      board_->SetFaults(faults);
    }
    if (c.erase != Erase::kByHandOnly) {
      EXPECT_EQ(EraseSelectedPartition(partition), c.erase == Erase::kByDriver);
    }
    board_->SetFaults({});
    board_->ResetStats();
    std::vector<uint8_t> image = Pattern(c.bytes, 17);
    OpenContext open = Window(windowBase + c.start);
    for (uint32_t done = 0; done < c.bytes;) {
      const uint32_t n = std::min(c.size, c.bytes - done);
      ASSERT_EQ(WriteOn(open, image.data() + done, n), n) << "write of " << n << " at " << done;
      done += n;
      if (done == 3000 && c.between == Between::kFlush) {
        ASSERT_TRUE(Finish(open));
      }
      if (done == 3000 && c.between == Between::kOtherErase) EraseBlocks(30, 1);
    }
    ASSERT_TRUE(Finish(open));
    simboard::Stats s = board_->Stats();
    const uint32_t pages = (c.start + c.bytes + kPage - 1) / kPage;
    EXPECT_EQ(s.pageReads, c.reads);
    EXPECT_EQ(s.pagePrograms, pages + c.extraPrograms);
    EXPECT_EQ(s.violations.overProgrammed, 0u);
    EXPECT_EQ(flashOfWindow(0, c.start), Erased(c.start));
    EXPECT_EQ(flashOfWindow(c.start, c.bytes), image);
    EXPECT_EQ(flashOfWindow(c.start + c.bytes, pages * kPage - c.start - c.bytes),
              Erased(pages * kPage - c.start - c.bytes));
  }
}

// A page the driver did not erase itself is read and checked as before: here
// the stream leaves the blocks its erase erased, and the next block holds a
// programmed byte where the write continuing its first page would program.
TEST_F(ImageWrite, PageOutsideTheDriversEraseIsStillChecked) {
  ImageDescriptor partition;
  memset(&partition, 0, sizeof(partition));
  partition.flashBase = kBase;
  partition.flashSize = kBlock;
  ASSERT_TRUE(EraseSelectedPartition(partition));
  std::vector<uint8_t> page(kPage, 0xFF), spare(64, 0xFF);
  page[500] = 0x00;
  board_->Flash().programPage(14 * 64, page.data(), spare.data());
  board_->ResetStats();
  std::vector<uint8_t> image = Pattern(kPage + 1100, 23);
  OpenContext open = Window(kBase + 63 * kPage);
  ASSERT_EQ(WriteOn(open, image.data(), kPage + 100), kPage + 100) << "page 63, then 100 bytes kept in block 14";
  EXPECT_EQ(board_->Stats().pageReads, 0u);
  EXPECT_EQ(WriteOn(open, image.data() + kPage + 100, 1000), 0u);
  EXPECT_EQ(open.lastError, QLN_ERR_NOT_BLANK);
  EXPECT_EQ(board_->Stats().pageReads, 1u);
  EXPECT_EQ(open.position, 14 * kBlock + 100) << "nothing of the refused call laid";
  ASSERT_TRUE(Finish(open));
  std::vector<uint8_t> expected(kPage, 0xFF);
  std::copy_n(image.begin() + kPage, 100, expected.begin());
  expected[500] = 0x00;
  EXPECT_EQ(Flash(14 * kBlock, kPage), expected) << "the kept bytes and the byte that was there";
}

// The source buffer at every address modulo 4: whole pages straight from it, the
// partial page and the tail through the scratch page.
TEST_F(ImageWrite, EverySourceAlignment) {
  std::vector<uint8_t> image = Pattern(3 * kPage + 100, 5);
  for (unsigned align = 0; align < 4; ++align) {
    SCOPED_TRACE(testing::Message() << "source at +" << align);
    uint32_t at = kBase + align * 4 * kPage + 300;  // starts inside a page
    std::vector<uint8_t> buffer(image.size() + 4);
    memcpy(buffer.data() + align, image.data(), image.size());
    ASSERT_EQ(reinterpret_cast<UINT_PTR>(buffer.data()) % 4, 0u);
    OpenContext open = Window(at);
    EXPECT_EQ(WriteOn(open, buffer.data() + align, static_cast<DWORD>(image.size())), image.size());
    ASSERT_TRUE(Finish(open));
    EXPECT_EQ(Flash(at - 300, 300), Erased(300));
    EXPECT_EQ(Flash(at, static_cast<uint32_t>(image.size())), image);
    EXPECT_EQ(Flash(at + static_cast<uint32_t>(image.size()), 100), Erased(100));
  }
}

// Bad blocks are stepped over whole: at the start of a write and at the next
// page, one or several in a row.
TEST_F(ImageWrite, BadBlocksSteppedOver) {
  struct Case {
    const char* name;
    uint32_t position;
    uint32_t bytes;
    uint32_t endPosition;
    std::vector<std::pair<uint32_t, uint32_t>> pieces;  // flash address, bytes of the image in order
  } cases[] = {
      {"next page begins a bad block", 12 * kBlock + 62 * kPage, 3 * kPage + 100,
       14 * kBlock + kPage + 100, {{12 * kBlock + 62 * kPage, 2 * kPage}, {14 * kBlock, kPage + 100}}},
      {"write starts in a bad block", 13 * kBlock, kPage, 14 * kBlock + kPage, {{14 * kBlock, kPage}}},
      {"two bad blocks in a row", 19 * kBlock + 63 * kPage, 2 * kPage, 22 * kBlock + kPage,
       {{19 * kBlock + 63 * kPage, kPage}, {22 * kBlock, kPage}}},
      {"partial page then a bad block", 12 * kBlock + 63 * kPage + 1000, kPage, 14 * kBlock + 1000,
       {{12 * kBlock + 63 * kPage + 1000, 1048}, {14 * kBlock, 1000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EraseBlocks(12, 18);
    std::vector<uint8_t> image = Pattern(c.bytes, 11);
    OpenContext open = Window(c.position);
    EXPECT_EQ(WriteOn(open, image.data(), c.bytes), c.bytes);
    EXPECT_EQ(open.position, c.endPosition);
    EXPECT_EQ(open.lastError, 0);
    ASSERT_TRUE(Finish(open));
    size_t from = 0;
    for (auto [address, n] : c.pieces) {
      EXPECT_EQ(Flash(address, n), Slice(image, from, n)) << "piece at 0x" << std::hex << address;
      from += n;
    }
    EXPECT_EQ(from, c.bytes);
    for (uint32_t b : {13u, 20u, 21u}) EXPECT_EQ(Flash(b * kBlock, kBlock), Erased(kBlock)) << "bad block " << b;
  }
}

// The usable room of a span is what the page walk a write follows holds: the
// bytes of every page it stands on, bad blocks (13, 20, 21) stepped over.
TEST_F(ImageWrite, UsableRoomIsWhatThePageWalkHolds) {
  struct Case {
    const char* name;
    uint32_t base, size;
  } cases[] = {
      {"whole blocks, one bad inside", 12 * kBlock, 4 * kBlock},
      {"starts in a bad block", 13 * kBlock, 3 * kBlock},
      {"two bad blocks at its end", 18 * kBlock, 4 * kBlock},
      {"every block bad", 20 * kBlock, 2 * kBlock},
      {"ends inside a page", 14 * kBlock, 2 * kBlock + 3 * kPage + 100},
      {"starts inside a page", 14 * kBlock + 100, 2 * kBlock},
      {"starts mid-block before a bad block", 12 * kBlock + 10 * kPage, 3 * kBlock},
      {"starts mid-block in a bad block", 13 * kBlock + 10 * kPage + 7, 2 * kBlock},
      {"less than a page", 15 * kBlock + 5, 10},
      {"one block", 16 * kBlock, kBlock},
      {"one block less a byte", 16 * kBlock, kBlock - 1},
      {"to the flash's end", 1000 * kBlock, 24 * kBlock},
      {"past 4 GiB: the window in 32-bit arithmetic", 1020 * kBlock, 0xFFFFFFFFu - 1020 * kBlock + 1 + 5 * kPage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageDescriptor d;
    memset(&d, 0, sizeof(d));
    d.flashBase = c.base;
    d.flashSize = c.size;
    unsigned long long walked = 0;
    ImageWalk walk;
    for (bool more = ImageWalkStart(d, &walk); more; more = ImageWalkNext(&walk)) walked += walk.end - walk.begin;
    EXPECT_EQ(UsableBytes(d), static_cast<DWORD>(std::min<unsigned long long>(walked, 0xFFFFFFFFull)));
  }
  ImageDescriptor whole;
  memset(&whole, 0, sizeof(whole));
  whole.flashBase = 12 * kBlock;
  whole.flashSize = 12 * kBlock;
  EXPECT_EQ(UsableBytes(whole), 9 * kBlock) << "three of the twelve blocks are bad";
}

TEST_F(ImageWrite, WindowEnd) {
  const uint32_t firstPage = kBase / kPage;
  std::vector<uint8_t> image = Pattern(5 * kPage, 3);
  {
    SCOPED_TRACE("whole pages up to and including the last page");
    OpenContext open = Window(kBase, firstPage + 3);
    EXPECT_EQ(WriteOn(open, image.data(), 4 * kPage), 4 * kPage);
    EXPECT_EQ(open.lastError, QLN_ERR_PAST_END);
    EXPECT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_PAST_END);
    EXPECT_EQ(open.position, kBase + 4 * kPage);
    EXPECT_EQ(Flash(kBase, 4 * kPage), Slice(image, 0, 4 * kPage));
  }
  EraseBlocks(12, 2);
  {
    SCOPED_TRACE("more than the window holds");
    OpenContext open = Window(kBase, firstPage + 1);
    EXPECT_EQ(WriteOn(open, image.data(), 5 * kPage), 2 * kPage);
    EXPECT_EQ(open.lastError, QLN_ERR_PAST_END);
    EXPECT_EQ(Flash(kBase + 2 * kPage, kPage), Erased(kPage)) << "nothing past the last page";
  }
  {
    SCOPED_TRACE("the last good page is followed only by a bad block");
    OpenContext open = Window(12 * kBlock + 63 * kPage, 13 * 64 + 10);  // window ends inside bad block 13
    EXPECT_EQ(WriteOn(open, image.data(), 2 * kPage), kPage);
    EXPECT_EQ(open.lastError, QLN_ERR_PAST_END);
    EXPECT_EQ(open.position, 14 * kBlock) << "position moved over the bad block skipped";
  }
}

// A position already past the window: nothing is done, not even the lock taken.
TEST_F(ImageWrite, PositionPastLastPageTakesNoLock) {
  OpenContext open = Window(kBase + 4 * kPage, kBase / kPage + 3);
  uint8_t data[16] = {};
  DWORD n = 0xAA;
  LONG error = 0;
  ASSERT_TRUE(FinishesWhileLockHeldElsewhere([&] {
    n = WriteOn(open, data, sizeof(data));
    error = static_cast<LONG>(GetLastError());
  })) << "the write waited for the controller lock";
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(error, QLN_ERR_PAST_END);
  EXPECT_EQ(board_->Stats().pagePrograms, 0u);
}

// The system's NAND driver holding the shared lock keeps a write off the
// controller until it lets go; the write then completes.
TEST_F(ImageWrite, WriteWaitsForTheSharedLock) {
  OpenContext open = Window(kBase);
  std::vector<uint8_t> image = Pattern(3 * kPage, 31);
  ForeignLockHolder holder;
  auto result = std::async(std::launch::async, [&] { return WriteOn(open, image.data(), 3 * kPage); });
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the write went ahead while another holder had the lock";
  EXPECT_EQ(board_->Stats().pagePrograms, 0u);
  holder.Release();
  EXPECT_EQ(result.get(), 3 * kPage);
  EXPECT_EQ(Flash(kBase, 3 * kPage), image);
}

// A controller that never raises program complete (handshake bit 28) after a
// page program: every kind of page the write programs fails with -12 within the
// bounded wait, and the write leaves the clock gated and the lock free.
TEST_F(ImageWrite, ProgramCompleteNeverRaised) {
  struct LimitScope {
    LimitScope() { g_nandPollLimit = 0x4000; }
    ~LimitScope() { g_nandPollLimit = NAND_POLL_LIMIT; }
  } limit;
  simboard::Faults faults;
  faults.neverProgramComplete = true;
  board_->SetFaults(faults);
  std::vector<uint8_t> image = Pattern(3 * kPage, 8);
  struct Case {
    const char* name;
    uint32_t position;
    DWORD count;
    bool kept;  // the write ends inside its page: the program comes at the flush
  } cases[] = {
      {"whole pages", kBase, 3 * kPage, false},
      {"a partly written first page completed", kBase + 6 * kPage + 10, kPage - 10, false},
      {"a tail, programmed at the flush", kBase + 4 * kPage, 100, true},
      {"a partly written page, programmed at the flush", kBase + 8 * kPage + 10, 100, true},
  };
  auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenContext open = Window(c.position);
    if (c.kept) {
      EXPECT_EQ(WriteOn(open, image.data(), c.count), c.count);
      EXPECT_FALSE(Finish(open)) << "the kept page's program fails";
      EXPECT_TRUE(Finish(open)) << "and is not tried again";
    } else {
      EXPECT_EQ(WriteOn(open, image.data(), c.count), 0u);
      EXPECT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_PROGRAM);
      EXPECT_EQ(open.lastError, QLN_ERR_PROGRAM);
      EXPECT_EQ(open.position, c.position);
    }
    EXPECT_FALSE(simboard::ControllerSnapshot().clockOn) << "clock left running";
    EXPECT_FALSE(ceplat::ThreadHoldsNamedMutex(u"NAND_Flash_Controller_Lock")) << "lock still held";
    EXPECT_TRUE(OtherThreadCanTakeControllerLock()) << "the system's NAND driver cannot take the lock";
  }
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 30.0);
  EXPECT_EQ(board_->Stats().pagePrograms, 4u) << "each write (or flush) stops at its first page";
  board_->SetFaults({});
  OpenContext open = Window(kBase + 8 * kPage);
  EXPECT_EQ(WriteOn(open, image.data(), kPage), kPage) << "the controller answers again";
}

// Writes that program nothing.
TEST_F(ImageWrite, RefusedAndEmptyWrites) {
  std::vector<uint8_t> image = Pattern(kPage, 4);
  struct Case {
    const char* name;
    uint32_t offset;          // of the position in the first page
    bool selected;
    bool nullSource;
    DWORD count;
    int dirtyByte;            // byte of the first page programmed to 0x00 first; -1 none
    LONG error;               // thread's last error afterwards
    DWORD programs;
  } cases[] = {
      {"zero bytes", 0, true, false, 0, -1, 0, 0},
      {"zero bytes inside a page", 100, true, false, 0, -1, 0, 0},
      {"no partition selected", 0, false, false, 100, -1, QLN_ERR_NOT_SELECTED, 0},
      {"null source", 0, true, true, 100, -1, QLN_ERR_PROGRAM, 0},
      {"null source inside a page", 100, true, true, 100, -1, QLN_ERR_PROGRAM, 0},
      {"null source of zero bytes", 0, true, true, 0, -1, 0, 0},
      {"target byte of a partial page not erased", 100, true, false, 200, 150, QLN_ERR_NOT_BLANK, 0},
      {"last target byte not erased", 100, true, false, 200, 299, QLN_ERR_NOT_BLANK, 0},
      {"programmed byte before the target is kept", 100, true, false, 200, 99, 0, 1},
      {"programmed byte after the target is kept", 100, true, false, 200, 300, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EraseBlocks(12, 1);
    if (c.dirtyByte >= 0) {
      std::vector<uint8_t> page(kPage, 0xFF);
      page[static_cast<size_t>(c.dirtyByte)] = 0x00;
      std::vector<uint8_t> spare(64, 0xFF);
      board_->Flash().programPage(kBase / kPage, page.data(), spare.data());
    }
    std::vector<uint8_t> before = Flash(kBase, 2 * kPage);
    board_->ResetStats();
    OpenContext open = Window(kBase + c.offset);
    open.partitionSelected = c.selected;
    DWORD n = WriteOn(open, c.nullSource ? nullptr : image.data(), c.count);
    EXPECT_EQ(static_cast<LONG>(GetLastError()), c.error);
    EXPECT_EQ(open.lastError, c.error);
    EXPECT_TRUE(Finish(open));
    EXPECT_EQ(board_->Stats().pagePrograms, c.programs);
    if (c.programs == 0) {
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(open.position, kBase + c.offset);
      EXPECT_EQ(Flash(kBase, 2 * kPage), before) << "flash changed";
    } else {
      EXPECT_EQ(n, c.count);
      std::vector<uint8_t> expected = before;
      memcpy(expected.data() + c.offset, image.data(), c.count);
      EXPECT_EQ(Flash(kBase, 2 * kPage), expected);
    }
    if (!c.selected || c.count == 0) { EXPECT_EQ(board_->Stats().pageReads, 0u); }
  }
}

// A successful write leaves the handle's earlier code in place and reports it.
TEST_F(ImageWrite, SuccessKeepsTheEarlierCode) {
  OpenContext open = Window(kBase);
  open.lastError = QLN_ERR_NOT_BLANK;
  std::vector<uint8_t> image = Pattern(100, 8);
  EXPECT_EQ(WriteOn(open, image.data(), 100), 100u);
  EXPECT_EQ(open.lastError, QLN_ERR_NOT_BLANK);
  EXPECT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_NOT_BLANK);
}

// Failures in the middle of an image: the pages before stay, the count and the
// position cover exactly them.
TEST_F(ImageWrite, FailuresMidImage) {
  struct Case {
    const char* name;
    uint32_t position;
    uint32_t bytes;
    simboard::Faults faults;
    DWORD written;
    LONG error;
    bool flushed;  // the program of the page the write kept succeeds at the flush
  };
  simboard::Faults programFails;
  programFails.programFailBlocks = {14};
  simboard::Faults readFails;
  readFails.ecc = {{12 * 64 + 2, 1, 0xF}};
  std::vector<Case> cases = {
      {"program fails after two pages", 12 * kBlock + 62 * kPage, 4 * kPage, programFails, 2 * kPage,
       QLN_ERR_PROGRAM, true},
      {"program of the tail fails at the flush", 12 * kBlock + 63 * kPage, kPage + 10, programFails, kPage + 10, 0,
       false},
      {"program of a completed partial first page fails", 14 * kBlock + 10, kPage - 10, programFails, 0,
       QLN_ERR_PROGRAM, true},
      {"program of a kept partial page fails at the flush", 14 * kBlock + 10, 100, programFails, 100, 0, false},
      {"read-back of a partial page fails", 12 * kBlock + 2 * kPage + 10, 100, readFails, 0, QLN_ERR_READ, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EraseBlocks(12, 4);
    board_->SetFaults(c.faults);
    std::vector<uint8_t> image = Pattern(c.bytes, 21);
    OpenContext open = Window(c.position);
    EXPECT_EQ(WriteOn(open, image.data(), c.bytes), c.written);
    EXPECT_EQ(open.lastError, c.error);
    EXPECT_EQ(static_cast<LONG>(GetLastError()), c.error);
    EXPECT_EQ(Finish(open), c.flushed);
    uint32_t end = c.position + c.written;
    if (c.written != 0 && end / kBlock == 13) end += kBlock;  // bad block 13 skipped
    EXPECT_EQ(open.position, end);
    if (c.written && c.flushed) { EXPECT_EQ(Flash(c.position, c.written), Slice(image, 0, c.written)); }
    board_->SetFaults({});
  }
}

class PartitionErase : public ImageWrite {
 protected:
  PartitionErase() : ImageWrite({13}) {}
  void Dirty(uint32_t firstBlock, uint32_t blocks) {
    std::vector<uint8_t> zeros(kPage, 0), spare(64, 0xFF);
    for (uint32_t b = firstBlock; b < firstBlock + blocks; ++b) {
      EraseBlocks(b, 1);
      board_->Flash().programPage(b * 64 + 5, zeros.data(), spare.data());
    }
  }
  bool Erased(uint32_t block) { return board_->Flash().page(block * 64 + 5)[0] == 0xFF; }
};

TEST_F(PartitionErase, Cases) {
  struct Case {
    const char* name;
    uint32_t flashBase, flashSize;
    const std::vector<uint32_t>* eraseFails;
    bool result;
    std::vector<uint32_t> erased, kept;
  };
  std::vector<uint32_t> none, fails15 = {15};
  std::vector<Case> cases = {
      {"two and a half blocks: two erased", 10 * kBlock, 0x50000, &none, true, {10, 11}, {12}},
      {"bad block in the middle skipped", 12 * kBlock, 3 * kBlock, &none, true, {12, 14}, {13, 15}},
      {"base inside a block starts there", 10 * kBlock + 0x10000, 2 * kBlock, &none, true, {10, 11}, {9, 12}},
      {"a failing erase stops there", 14 * kBlock, 3 * kBlock, &fails15, false, {14}, {16}},
      {"size below a block erases nothing", 10 * kBlock, kBlock - 1, &none, true, {}, {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dirty(8, 12);
    simboard::Faults faults;
    faults.eraseFailBlocks = *c.eraseFails;
    board_->SetFaults(faults);
    board_->ResetStats();
    ImageDescriptor d;
    memset(&d, 0, sizeof(d));
    d.flashBase = c.flashBase;
    d.flashSize = c.flashSize;
    EXPECT_EQ(EraseSelectedPartition(d), c.result);
    for (uint32_t b : c.erased) EXPECT_TRUE(Erased(b)) << "block " << b << " not erased";
    for (uint32_t b : c.kept) EXPECT_FALSE(Erased(b)) << "block " << b << " erased";
    simboard::Stats s = board_->Stats();
    EXPECT_EQ(s.eraseCounts.at(13), 0u) << "the bad block was erased";
    board_->SetFaults({});
  }
}

}  // namespace
}  // namespace qlntest
