// The board behind the platform calls: which physical ranges map, the
// boot-argument area, the kernel's answers, and the faults that refuse them.
#include <gtest/gtest.h>

#include <bsp.h>
#include <ceddk.h>
#include <pkfuncs.h>
#include <windows.h>

#include <cstring>
#include <filesystem>

#include "board.h"
#include "nand_bus.h"

using namespace boardtest;

namespace {

// Runs the platform calls (mapping physical ranges, KernelIoControl, LocalAlloc) against a
// simulated board and checks both what they grant and what they refuse. Make() has to come first
// in a test: it creates the board and then makes its directory the one the calls use. Faults are
// written into that directory while the board is in use, and the calls that follow obey them; each
// WriteFaults replaces the settings before it. TearDown unsets the directory before deleting it,
// so no later call refers to a board that is gone.
class PlatformCallsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = TempBoardDir("calls"); }
  void TearDown() override {
    simboard::SetBoardDirectory("");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void Make(const simboard::CreateOptions& o) {
    simboard::CreateBoard(dir_, o);
    simboard::SetBoardDirectory(dir_);
  }
  std::string dir_;
};

TEST_F(PlatformCallsTest, ExactlyTheBoardsWindowsMap) {
  Make(simboard::CreateOptions{});
  struct Case {
    uint32_t phys, size, high;
    bool maps;
  };
  // A range maps only if it lies wholly inside one window. 0x63FDB02C with 4 bytes ends at
  // 0x63FDB030, within the 0x38 bytes of its window, while one byte more than a window's size is
  // refused. The last case starts four bytes below 0x63FDB000 and reaches four bytes into that
  // window, which is not enough. A size of zero is refused even at a valid base.
  const std::vector<Case> cases = {
      {0xF7FF0000, 0x1E44, 0, true},  {0x63FDB000, 0x38, 0, true},   {0x63FD8000, 0x10, 0, true},
      {0x63FDA000, 0x9C, 0, true},    {0x53FE0000, 0x20, 0, true},   {0x53F88000, 0x20, 0, true},
      {0x70001000, 0x24C, 0, true},   {0x63FDB02C, 4, 0, true},      // inside a window
      {0xF7FF0000, 0x1E48, 0, false},  // past the window's end
      {0x63FDB000, 0x39, 0, false},   {0x70001000, 0x24D, 0, false}, {0x12345000, 0x100, 0, false},
      {0xF7FF0000, 0, 0, false},      {0xF7FF0000, 0x1E44, 1, false},  // a high part the board lacks
      {0x63FDAFFC, 8, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.phys << "+" << c.size);
    PVOID p = Map(c.phys, c.size, c.high);
    EXPECT_EQ(p != nullptr, c.maps);
    if (p) MmUnmapIoSpace(p, c.size);
  }
}

TEST_F(PlatformCallsTest, UnmappableFaultRefusesOnlyItsWindow) {
  Make(simboard::CreateOptions{});
  simboard::Faults f;
  // Windows are named by their base address; those not listed must go on mapping.
  f.unmappableRanges = {0x63FDA000, 0x70001000};
  simboard::WriteFaults(dir_, f);
  EXPECT_EQ(Map(0x63FDA000, 0x9C), nullptr);
  EXPECT_EQ(Map(0x70001000, 0x24C), nullptr);
  EXPECT_NE(Map(0x63FD8000, 0x10), nullptr);
  EXPECT_NE(Map(0xF7FF0000, 0x1E44), nullptr);
  // Empty settings lift the fault at once, without creating the board again.
  simboard::WriteFaults(dir_, simboard::Faults{});
  EXPECT_NE(Map(0x63FDA000, 0x9C), nullptr);
}

TEST_F(PlatformCallsTest, BootArgumentsHoldTheLoaderName) {
  simboard::CreateOptions o;
  o.config.bootLoaderName = "U-Boot 2099.12-quillon";
  Make(o);
  auto* args = static_cast<volatile UCHAR*>(Map(BSP_ARGS_PHYSICAL_BASE, BSP_ARGS_SIZE));
  ASSERT_NE(args, nullptr);
  std::string name;
  // The name ends at its zero byte; the bound keeps the loop inside the mapped area should that
  // zero be absent.
  for (uint32_t i = BSP_ARGS_BOOTLOADER_NAME_OFFSET; i < BSP_ARGS_SIZE; ++i) {
    UCHAR c = READ_REGISTER_UCHAR(const_cast<UCHAR*>(args + i));
    if (!c) break;
    name += char(c);
  }
  EXPECT_EQ(name, "U-Boot 2099.12-quillon");
  EXPECT_EQ(args[0x43], 0);
  MmUnmapIoSpace(const_cast<UCHAR*>(args), BSP_ARGS_SIZE);
}

TEST_F(PlatformCallsTest, KernelAnswersItsTwoQuestions) {
  simboard::CreateOptions o;
  o.config.bootLoaderKind = 2;
  o.config.partitions = "mxc_nand:1m(boot),512k(env),-(rest)";
  Make(o);
  struct Case {
    const char* name;
    DWORD code;
    DWORD outSize;
    BOOL answered;
  };
  // The output size has to fit the question: the boot loader kind is answered for exactly 4 bytes,
  // so 8 is refused just like 2, and 100 bytes are too few for the partitions even though this
  // string is shorter.
  const std::vector<Case> cases = {
      {"boot loader, 4 bytes", IOCTL_HAL_QUERY_BOOT_LOADER, 4, TRUE},
      {"boot loader, 8 bytes", IOCTL_HAL_QUERY_BOOT_LOADER, 8, FALSE},
      {"boot loader, 2 bytes", IOCTL_HAL_QUERY_BOOT_LOADER, 2, FALSE},
      {"partitions, 512 bytes", IOCTL_HAL_QUERY_PARTITIONS, 512, TRUE},
      {"partitions, 100 bytes", IOCTL_HAL_QUERY_PARTITIONS, 100, FALSE},
      {"another question", 0x01010100, 512, FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer is larger than any size passed and filled with 0xAA, so a write past the stated
    // size shows up.
    std::vector<uint8_t> out(600, 0xAA);
    DWORD returned = 0;
    EXPECT_EQ(KernelIoControl(c.code, nullptr, 0, out.data(), c.outSize, &returned), c.answered);
    if (!c.answered) continue;
    if (c.code == IOCTL_HAL_QUERY_BOOT_LOADER) {
      // The kind is put together from its bytes, lowest first: 2, 0, 0, 0 gives 2.
      EXPECT_EQ(out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24, 2);
      EXPECT_EQ(out[4], 0xAA) << "exactly 4 bytes";
    } else {
      EXPECT_STREQ(reinterpret_cast<const char*>(out.data()), "mxc_nand:1m(boot),512k(env),-(rest)");
      // This byte was 0xAA before the call, so the answer writes zeros behind the string up to the
      // end of the 512 bytes.
      EXPECT_EQ(out[511], 0);
      EXPECT_EQ(out[512], 0xAA) << "nothing past the 512-byte buffer";
    }
  }
  // A null output buffer is refused although the size is right.
  EXPECT_FALSE(KernelIoControl(IOCTL_HAL_QUERY_BOOT_LOADER, nullptr, 0, nullptr, 4, nullptr));
}

TEST_F(PlatformCallsTest, UnansweredQuestionFaultsAreSeparate) {
  simboard::CreateOptions o;
  o.config.bootLoaderKind = 1;
  o.config.partitions = "x:1m(a)";
  Make(o);
  DWORD kind = 0;
  char parts[512];
  ASSERT_TRUE(KernelIoControl(IOCTL_HAL_QUERY_BOOT_LOADER, nullptr, 0, &kind, 4, nullptr));
  EXPECT_EQ(kind, 1u);
  simboard::Faults f;
  f.unansweredIoctls = {IOCTL_HAL_QUERY_BOOT_LOADER};
  simboard::WriteFaults(dir_, f);
  EXPECT_FALSE(KernelIoControl(IOCTL_HAL_QUERY_BOOT_LOADER, nullptr, 0, &kind, 4, nullptr));
  EXPECT_TRUE(KernelIoControl(IOCTL_HAL_QUERY_PARTITIONS, nullptr, 0, parts, 512, nullptr));
  // The new list replaces the old one, so the boot loader question is answered again while the
  // partitions question fails.
  f.unansweredIoctls = {IOCTL_HAL_QUERY_PARTITIONS};
  simboard::WriteFaults(dir_, f);
  EXPECT_TRUE(KernelIoControl(IOCTL_HAL_QUERY_BOOT_LOADER, nullptr, 0, &kind, 4, nullptr));
  EXPECT_FALSE(KernelIoControl(IOCTL_HAL_QUERY_PARTITIONS, nullptr, 0, parts, 512, nullptr));
}

TEST_F(PlatformCallsTest, PartitionStringOfAFullBufferHasNoTerminator) {
  simboard::CreateOptions o;
  o.config.partitions = std::string(300, 'p') + ":1m(env)";
  // 300 characters and the 8 of ":1m(env)" make 308; 204 times 'z' fill up the 512, leaving no
  // room for a terminating zero.
  o.config.partitions += std::string(512 - o.config.partitions.size(), 'z');
  // No environment is written, so the odd string only has to be stored and handed back.
  o.writeEnv = false;
  Make(o);
  std::vector<char> out(512, 0);
  ASSERT_TRUE(KernelIoControl(IOCTL_HAL_QUERY_PARTITIONS, nullptr, 0, out.data(), 512, nullptr));
  // The length is given explicitly, because reading up to a zero would run past the buffer.
  EXPECT_EQ(std::string(out.data(), 512), o.config.partitions);
}

TEST_F(PlatformCallsTest, TheNthLocalAllocFailsOnce) {
  Make(simboard::CreateOptions{});
  simboard::Faults f;
  // Counting starts at one with the write of the settings: the third call, got[2], fails, and the
  // fourth succeeds again.
  f.failAllocNumber = 3;
  simboard::WriteFaults(dir_, f);
  std::vector<HLOCAL> got;
  for (int i = 0; i < 5; ++i) got.push_back(LocalAlloc(LPTR, 64));
  EXPECT_NE(got[0], nullptr);
  EXPECT_NE(got[1], nullptr);
  EXPECT_EQ(got[2], nullptr);
  EXPECT_NE(got[3], nullptr);
  EXPECT_NE(got[4], nullptr);
  for (HLOCAL h : got)
    if (h) LocalFree(h);
  // New settings start the count again.
  f.failAllocNumber = 1;
  // Five allocations have been made by now; had the count gone on, number 1 would not come up
  // again and the next call would succeed.
  simboard::WriteFaults(dir_, f);
  EXPECT_EQ(LocalAlloc(LPTR, 8), nullptr);
  simboard::WriteFaults(dir_, simboard::Faults{});
  HLOCAL h = LocalAlloc(LPTR, 8);
  EXPECT_NE(h, nullptr);
  LocalFree(h);
}

}  // namespace
