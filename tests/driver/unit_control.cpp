// QLN_IOControl called directly on an open handle: the handle's fields that the
// selection sets, what a failed call leaves, and the thread's last error of an
// unknown code.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "unit_direct.h"

namespace qlntest {
namespace {

class DirectControl : public ::testing::Test {
 protected:
  void SetUp() override {
    simboard::CreateOptions o = RedBootBoard();
    o.fis = {{"RedBoot", 0x0, 0, 0x100000, 0, 0},
             {"kernel", 0x100000, 0x80008000, 0x80000, 0x80008000, 0x60000},
             {"odd", 0x200000 + 0x300, 0, 0x1001, 0, 0},
             {"FIS directory", kFisDirectory, 0, 0x20000, 0, 0}};
    board_ = std::make_unique<TestBoard>(o);
    driver_ = std::make_unique<DirectDriver>(*board_);
    ASSERT_NE(driver_->context(), 0u);
    handle_ = QLN_Open(driver_->context(), 0, 0);
    ASSERT_NE(handle_, 0u);
  }
  void TearDown() override {
    if (handle_) QLN_Close(handle_);
    driver_.reset();
    ExpectNoViolations(board_->Stats());
  }
  OpenContext* open() { return reinterpret_cast<OpenContext*>(static_cast<UINT_PTR>(handle_)); }
  BOOL Call(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, PDWORD bytes) {
    return QLN_IOControl(handle_, code, static_cast<PBYTE>(const_cast<void*>(in)), inSize, static_cast<PBYTE>(out),
                         outSize, bytes);
  }

  std::unique_ptr<TestBoard> board_;
  std::unique_ptr<DirectDriver> driver_;
  DWORD handle_ = 0;
};

TEST_F(DirectControl, SelectionSetsTheWindow) {
  struct Case {
    uint32_t index;
    DWORD position, lastPage;
  } cases[] = {
      {1, 0x100000, 767},                             // 0x17FFFF / 2048
      {2, 0x200300, (0x200300 + 0x1001 - 1) / 2048},  // base and size off page bounds
      {0, 0x0, 511},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    DWORD bytes = 0xAA;
    ASSERT_TRUE(Call(IOCTL_QLN_SELECT_PARTITION, &c.index, 4, nullptr, 0, &bytes));
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(open()->position, c.position);
    EXPECT_EQ(open()->lastPage, c.lastPage);
    EXPECT_EQ(open()->partitionSelected, 1u);
    EXPECT_EQ(open()->lastError, 0);
    EXPECT_EQ(g_selectedIndex, static_cast<LONG>(c.index));
    EXPECT_EQ(g_selectedDescriptor.flashBase, c.position);
  }
}

TEST_F(DirectControl, FailedSelectionLeavesEverything) {
  uint32_t kernel = 1;
  ASSERT_TRUE(Call(IOCTL_QLN_SELECT_PARTITION, &kernel, 4, nullptr, 0, nullptr));
  open()->position += 4096;  // as a write would have moved it
  OpenContext before = *open();
  ImageDescriptor selected = g_selectedDescriptor;
  for (uint32_t index : {5u, 1000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(index);
    DWORD bytes = 0xAA;
    EXPECT_FALSE(Call(IOCTL_QLN_SELECT_PARTITION, &index, 4, nullptr, 0, &bytes));
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_NO_DESCRIPTOR);
    EXPECT_EQ(g_selectedIndex, 1);
    EXPECT_EQ(memcmp(&g_selectedDescriptor, &selected, sizeof(selected)), 0);
    EXPECT_EQ(open()->position, before.position);
    EXPECT_EQ(open()->lastPage, before.lastPage);
    EXPECT_EQ(open()->lastError, QLN_ERR_NO_DESCRIPTOR);
  }
}

// A descriptor change does not touch the copy the selection took.
TEST_F(DirectControl, SelectedDescriptorIsACopy) {
  uint32_t kernel = 1;
  ASSERT_TRUE(Call(IOCTL_QLN_SELECT_PARTITION, &kernel, 4, nullptr, 0, nullptr));
  ImageDescriptor changed = g_selectedDescriptor;
  changed.flashSize = 0x200000;
  ASSERT_TRUE(Call(IOCTL_QLN_SET_DESCRIPTOR, &changed, sizeof(changed), nullptr, 0, nullptr));
  EXPECT_EQ(driver_->device()->fisDirty, 1u);
  EXPECT_EQ(g_selectedDescriptor.flashSize, 0x80000u);
  ImageDescriptor read;
  ASSERT_TRUE(Call(IOCTL_QLN_GET_DESCRIPTOR, &kernel, 4, &read, sizeof(read), nullptr));
  EXPECT_EQ(read.flashSize, 0x200000u);
}

// The configuration area lies at 0x1F000 of the FIS block, where entries 496 to
// 511 would be: a descriptor stored there is refused, one just before it is
// stored, and the configuration's bytes stay as loaded.
TEST_F(DirectControl, DescriptorOverTheConfigurationAreaIsRefused) {
  const uint32_t areaOffset = kRedBootConfig - kFisDirectory;
  ASSERT_EQ(areaOffset, 496u * 256);
  const std::vector<uint8_t> area(g_fisBlock + areaOffset, g_fisBlock + areaOffset + 0x1000);
  ImageDescriptor update;
  memset(&update, 0x11, sizeof(update));
  memcpy(update.name, "moved", 6);
  struct Case {
    DWORD index;
    bool stored;
  } cases[] = {{495, true}, {496, false}, {500, false}, {511, false}, {512, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(SetImageDescriptor(driver_->device(), c.index, &update), c.stored);
    if (c.index < 496) {
      EXPECT_EQ(memcmp(g_fisBlock + c.index * 256, &update, 256), 0);
    }
    EXPECT_EQ(std::vector<uint8_t>(g_fisBlock + areaOffset, g_fisBlock + areaOffset + 0x1000), area);
  }
  // Through the control call, with entry 500 selected: -6, nothing marked dirty.
  g_selectedIndex = 500;
  SetLastError(0);
  EXPECT_FALSE(Call(IOCTL_QLN_SET_DESCRIPTOR, &update, sizeof(update), nullptr, 0, nullptr));
  EXPECT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_NO_DESCRIPTOR);
  EXPECT_EQ(driver_->device()->fisDirty, 0u);
  // Reading the entries over the area stays as it was.
  ImageDescriptor read;
  DWORD index = 500;
  EXPECT_TRUE(Call(IOCTL_QLN_GET_DESCRIPTOR, &index, 4, &read, sizeof(read), nullptr));
  EXPECT_EQ(memcmp(&read, area.data() + 4 * 256, 256), 0);
}

TEST_F(DirectControl, UnknownCodeTouchesNoLastError) {
  SetLastError(0x4711);
  DWORD bytes = 0xAA;
  EXPECT_FALSE(Call(0x002237B8, nullptr, 0, nullptr, 0, &bytes));
  EXPECT_EQ(GetLastError(), 0x4711u);
  EXPECT_EQ(open()->lastError, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(bytes, 0u);
}

TEST_F(DirectControl, BytesReturnedPointerMayBeNull) {
  uint32_t index = 0;
  ImageDescriptor d;
  EXPECT_TRUE(Call(IOCTL_QLN_GET_DESCRIPTOR, &index, 4, &d, sizeof(d), nullptr));
  EXPECT_TRUE(Call(IOCTL_QLN_GET_BOOT_LOADER, nullptr, 0, nullptr, 0, nullptr));
  char16_t name[32];
  DWORD bytes = 0;
  EXPECT_TRUE(Call(IOCTL_QLN_GET_BOOT_LOADER, nullptr, 0, name, sizeof(name), &bytes));
  EXPECT_EQ(bytes, 34u);
  EXPECT_EQ(std::u16string(name), u"RedBoot(tm) 2.04");
}

// RedBoot: the name in the boot-argument window, converted from UTF-8. The byte
// count is 2 x (UTF-16 units + 1); a name without a NUL ends at the window's
// end; bytes that are not UTF-8 give -20.
TEST_F(DirectControl, BootLoaderNameFromTheWindow) {
  const size_t kNameOffset = 0x44, kWindowBytes = 0x24C;
  std::string unbounded(kWindowBytes - kNameOffset, 'A');
  struct Case {
    const char* name;
    std::string bytes;         // laid at offset 0x44 (the rest of the window zero)
    LONG error;
    std::u16string expected;
  } cases[] = {
      {"non-ASCII UTF-8", "RedBoot\xE2\x84\xA2 \xC3\x9C \xF0\x9D\x84\x9E", 0, u"RedBoot\u2122 \u00DC \U0001D11E"},
      {"no NUL before the window's end", unbounded, 0, std::u16string(unbounded.begin(), unbounded.end())},
      {"not UTF-8", "RedBoot\xFF\xFE", QLN_ERR_CONVERT, u""},
      {"a lone continuation byte", "\x80", QLN_ERR_CONVERT, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(g_bootArgs, nullptr);
    volatile BYTE* window = g_bootArgs;
    for (size_t i = kNameOffset; i < kWindowBytes; ++i) window[i] = 0;
    for (size_t i = 0; i < c.bytes.size(); ++i) window[kNameOffset + i] = static_cast<BYTE>(c.bytes[i]);
    // The window's memory goes on to the end of its page: bytes there would
    // lengthen the name if it were read past the window.
    for (size_t i = kWindowBytes; i < kWindowBytes + 4; ++i) window[i] = 'B';

    std::vector<char16_t> out(1200, 0xEEEE);
    DWORD bytes = 0xAA;
    BOOL ok = Call(IOCTL_QLN_GET_BOOT_LOADER, nullptr, 0, out.data(), static_cast<DWORD>(out.size() * 2), &bytes);
    EXPECT_EQ(ok != FALSE, c.error == 0);
    EXPECT_EQ(static_cast<LONG>(GetLastError()), c.error);
    if (c.error == 0) {
      const DWORD expectedBytes = static_cast<DWORD>(2 * (c.expected.size() + 1));
      EXPECT_EQ(bytes, expectedBytes);
      EXPECT_EQ(std::u16string(out.data()), c.expected);
      EXPECT_EQ(out[c.expected.size() + 1], 0xEEEE) << "written past the name's terminator";
      DWORD measured = 0;
      EXPECT_TRUE(Call(IOCTL_QLN_GET_BOOT_LOADER, nullptr, 0, nullptr, 0, &measured));
      EXPECT_EQ(measured, expectedBytes) << "measuring reports the same count";
    } else {
      EXPECT_EQ(bytes, 0u);
    }
  }
}

// An 8-byte input is refused before either address is looked at.
TEST_F(DirectControl, ShortVariableRequestReadsNothing) {
  DWORD words[2] = {0x10, 0x20};  // addresses nobody may read
  SetLastError(0);
  EXPECT_FALSE(Call(IOCTL_QLN_SET_VARIABLE, words, sizeof(words), nullptr, 0, nullptr));
  EXPECT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_INBUF_SIZE);
  EXPECT_EQ(driver_->device()->fisDirty, 0u);
}

// A write-back that refuses without a code of its own (the directory address
// moved off a block start) is reported with the flush's own fallback, never with
// a code an earlier call left in the thread's last error.
TEST_F(DirectControl, FlushReportsNoStaleCode) {
  uint32_t missing = 100;
  ImageDescriptor d;
  ASSERT_FALSE(Call(IOCTL_QLN_GET_DESCRIPTOR, &missing, 4, &d, sizeof(d), nullptr));
  ASSERT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_NO_DESCRIPTOR);
  driver_->device()->fisDirty = 1;
  const DWORD directory = driver_->device()->fisDirectory;
  driver_->device()->fisDirectory = directory + 0x800;
  board_->ResetStats();
  EXPECT_FALSE(Call(IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_PROGRAM);
  EXPECT_EQ(open()->lastError, QLN_ERR_PROGRAM);
  EXPECT_EQ(board_->Stats().blockErases, 0u);
  EXPECT_EQ(driver_->device()->fisDirty, 1u) << "a refused write-back leaves the copy dirty";
  driver_->device()->fisDirectory = directory;
  EXPECT_TRUE(Call(IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(driver_->device()->fisDirty, 0u);
}

// U-Boot: a descriptor update is accepted and changes no descriptor (the list
// comes from the kernel), yet marks the environment dirty, so the next flush
// writes the unchanged environment block back once and a second flush nothing.
TEST(UBootDescriptorUpdate, ChangesNothingButWritesTheEnvironmentOnce) {
  TestBoard board(UBootBoard());
  DirectDriver driver(board);
  ASSERT_NE(driver.context(), 0u);
  DWORD handle = QLN_Open(driver.context(), 0, 0);
  ASSERT_NE(handle, 0u);
  auto call = [&](DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize) {
    return QLN_IOControl(handle, code, static_cast<PBYTE>(const_cast<void*>(in)), inSize, static_cast<PBYTE>(out),
                         outSize, nullptr);
  };
  auto descriptors = [&] {
    std::vector<uint8_t> all;
    for (uint32_t i = 0; i < 4; ++i) {
      ImageDescriptor d;
      memset(&d, 0, sizeof(d));
      EXPECT_TRUE(call(IOCTL_QLN_GET_DESCRIPTOR, &i, 4, &d, sizeof(d)));
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&d);
      all.insert(all.end(), bytes, bytes + sizeof(d));
    }
    return all;
  };
  uint32_t kernel = kUBootKernelIndex;
  ASSERT_TRUE(call(IOCTL_QLN_SELECT_PARTITION, &kernel, 4, nullptr, 0));
  const std::vector<uint8_t> listed = descriptors();
  const ImageDescriptor selected = g_selectedDescriptor;
  const uint32_t envBlock = board.EnvironmentBlock();
  const std::vector<uint8_t> flashBefore = board.ReadData(envBlock * 0x20000, 0x20000);
  const std::vector<uint8_t> copyBefore(g_envBlock, g_envBlock + 0x20000);

  ImageDescriptor update = selected;
  memcpy(update.name, "renamed", 8);
  update.flashBase = 0x2000000;
  update.flashSize = 0x20000;
  EXPECT_EQ(driver.device()->envDirty, 0u);
  board.ResetStats();
  EXPECT_TRUE(call(IOCTL_QLN_SET_DESCRIPTOR, &update, sizeof(update), nullptr, 0));
  EXPECT_EQ(static_cast<LONG>(GetLastError()), 0);
  EXPECT_EQ(descriptors(), listed);
  EXPECT_EQ(memcmp(&g_selectedDescriptor, &selected, sizeof(selected)), 0);
  EXPECT_EQ(std::vector<uint8_t>(g_envBlock, g_envBlock + 0x20000), copyBefore);
  EXPECT_EQ(driver.device()->envDirty, 1u);
  EXPECT_EQ(board.Stats().blockErases, 0u) << "nothing reaches flash before the flush";

  EXPECT_TRUE(call(IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0));
  simboard::Stats s = board.Stats();
  EXPECT_EQ(s.blockErases, 1u);
  EXPECT_EQ(s.eraseCounts.at(envBlock), 1u);
  EXPECT_EQ(s.pagePrograms, 64u);
  EXPECT_EQ(driver.device()->envDirty, 0u);
  EXPECT_EQ(board.ReadData(envBlock * 0x20000, 0x20000), flashBefore);

  board.ResetStats();
  EXPECT_TRUE(call(IOCTL_QLN_FLUSH, nullptr, 0, nullptr, 0));
  s = board.Stats();
  EXPECT_EQ(s.blockErases, 0u);
  EXPECT_EQ(s.pagePrograms, 0u);
  QLN_Close(handle);
  EXPECT_EQ(board.Stats().blockErases, 0u) << "the close finds the copy clean";
  ExpectNoViolations(board.Stats());
}

// A partition of size 0 gives an empty write window: the selection succeeds,
// but no write programs anything or takes the lock, wherever the partition lies
// (flash base 0, where the last page would wrap to the end of the flash, or a
// base inside a page, whose own page would be writable).
TEST(EmptyPartition, SelectedButNeverWritten) {
  struct Case {
    const char* name;
    bool redBoot;
    uint32_t emptyIndex, emptyBase;
    uint32_t otherIndex, otherBase;  // a partition with bytes on the same board
  } cases[] = {
      {"U-Boot: size-0 entry first", false, 0, 0x0, 1, 0x0},
      {"RedBoot: size 0 at flash base 0", true, 1, 0x0, 2, 0x100000},
      {"RedBoot: size 0 inside a page", true, 3, 0x200300, 2, 0x100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simboard::CreateOptions o = c.redBoot ? RedBootBoard() : UBootBoard();
    if (c.redBoot) {
      o.fis = {{"RedBoot", 0x0, 0, 0x100000, 0, 0},
               {"nothing", 0x0, 0, 0, 0, 0},
               {"kernel", 0x100000, 0x80008000, 0x80000, 0x80008000, 0x60000},
               {"inside", 0x200300, 0, 0, 0, 0},
               {"FIS directory", kFisDirectory, 0, 0x20000, 0, 0}};
    } else {
      o.config.partitions = "x:0(all),1m(boot)ro,512k(env),4m(kernel),8m(rootfs)";
    }
    TestBoard board(o);
    DirectDriver driver(board);
    ASSERT_NE(driver.context(), 0u);
    DWORD handle = QLN_Open(driver.context(), 0, 0);
    ASSERT_NE(handle, 0u);
    OpenContext* open = reinterpret_cast<OpenContext*>(static_cast<UINT_PTR>(handle));
    auto select = [&](uint32_t index) {
      return QLN_IOControl(handle, IOCTL_QLN_SELECT_PARTITION, reinterpret_cast<PBYTE>(&index), 4, nullptr, 0,
                           nullptr);
    };
    // The partition with bytes: erased first, so the write below can succeed.
    ASSERT_TRUE(select(c.otherIndex));
    ASSERT_TRUE(QLN_IOControl(handle, IOCTL_QLN_ERASE_PARTITION, nullptr, 0, nullptr, 0, nullptr));

    ASSERT_TRUE(select(c.emptyIndex));
    EXPECT_EQ(g_selectedIndex, static_cast<LONG>(c.emptyIndex));
    EXPECT_EQ(g_selectedDescriptor.flashSize, 0u);
    EXPECT_EQ(open->position, c.emptyBase);
    EXPECT_EQ(open->partitionSelected, 1u);

    board.ResetStats();
    std::vector<uint8_t> before = board.ReadData(c.emptyBase & ~0x1FFFFu, 0x20000);
    std::vector<uint8_t> image = Pattern(3 * 2048, 3);
    for (DWORD count : {0u, 1u, 100u, 2048u, 3u * 2048}) {
      SCOPED_TRACE(testing::Message() << count << " bytes");
      DWORD written = 0xAA;
      LONG error = 0;
      ASSERT_TRUE(FinishesWhileLockHeldElsewhere([&] {
        written = QLN_Write(handle, image.data(), count);
        error = static_cast<LONG>(GetLastError());
      })) << "the write waited for the controller lock";
      EXPECT_EQ(written, 0u);
      EXPECT_EQ(error, QLN_ERR_PAST_END);
      EXPECT_EQ(open->lastError, QLN_ERR_PAST_END);
      EXPECT_EQ(open->position, c.emptyBase);
    }
    simboard::Stats s = board.Stats();
    EXPECT_EQ(s.pagePrograms, 0u);
    EXPECT_EQ(s.pageReads, 0u);
    EXPECT_EQ(board.ReadData(c.emptyBase & ~0x1FFFFu, 0x20000), before);

    // A partition with bytes selected again on the same handle takes writes.
    ASSERT_TRUE(select(c.otherIndex));
    EXPECT_EQ(QLN_Write(handle, image.data(), 100), 100u);
    QLN_Close(handle);  // programs the page the write left partly filled
    EXPECT_EQ(board.ReadData(c.otherBase, 100), std::vector<uint8_t>(image.begin(), image.begin() + 100));
    ExpectNoViolations(board.Stats());
  }
}

}  // namespace
}  // namespace qlntest
