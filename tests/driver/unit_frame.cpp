// The frame's entry points called directly: the active key's "Key" value, what
// a failing init or open gives back, deinit with a bad context, the environment
// walk of the open, and the entry points that do nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <bsp.h>

#include "host.h"
#include "unit_direct.h"

namespace qlntest {
namespace {

std::string RegEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

TEST(FrameInit, ActiveKeyAndItsKeyValue) {
  struct Case {
    const char* name;
    std::vector<std::string> activeValues;  // lines of Drivers\Active\Case; "@DEVICE@" is the device key
    bool inits;
  } cases[] = {
      {"Key names the device key", {"\"Key\"=\"@DEVICE@\""}, true},
      {"Key missing", {"\"Other\"=\"@DEVICE@\""}, false},
      {"Key names no key", {"\"Key\"=\"Drivers\\\\BuiltIn\\\\Nothing\""}, false},
      {"Key of 255 units fits", {"\"Key\"=\"@LONG255@\""}, true},
      {"Key longer than 0x200 bytes", {"\"Key\"=\"@LONG300@\""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBoard board(UBootBoard());
    std::string device = board.DeviceKey();
    auto longKey = [&](size_t units) {
      std::string path = device + "\\";
      while (path.size() < units) path += 'x';
      return path;
    };
    // The long keys exist, with the driver's values, so only the length decides.
    for (size_t units : {255u, 300u}) {
      board.AddRegistryKey(longKey(units), {"\"FISDirectory\"=dword:07f80000", "\"RedBootConfig\"=dword:07f9f000"});
    }
    std::vector<std::string> lines;
    for (std::string line : c.activeValues) {
      for (auto [mark, text] : {std::pair<std::string, std::string>{"@DEVICE@", device},
                                {"@LONG255@", longKey(255)}, {"@LONG300@", longKey(300)}}) {
        size_t at = line.find(mark);
        if (at != std::string::npos) line.replace(at, mark.size(), RegEscape(text));
      }
      lines.push_back(line);
    }
    board.AddRegistryKey("Drivers\\Active\\Case", lines);
    DWORD context = QLN_Init(u"Drivers\\Active\\Case", nullptr);
    EXPECT_EQ(context != 0, c.inits);
    if (context) QLN_Deinit(context);
  }
}

TEST(FrameInit, PathsThatAreNotRead) {
  TestBoard board(UBootBoard());
  EXPECT_EQ(QLN_Init(nullptr, nullptr), 0u);
  EXPECT_EQ(QLN_Init(reinterpret_cast<LPCWSTR>(0x1234), nullptr), 0u) << "a path below 0x10000 is not read";
  EXPECT_EQ(QLN_Init(u"", nullptr), 0u);
  // A path that runs into memory nobody may read measures 0: nothing is read.
  long pageSize = sysconf(_SC_PAGESIZE);
  char* area = static_cast<char*>(mmap(nullptr, 2 * pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  munmap(area + pageSize, pageSize);
  char16_t* unterminated = reinterpret_cast<char16_t*>(area + pageSize) - 4;
  for (int i = 0; i < 4; ++i) unterminated[i] = u'D';
  EXPECT_EQ(QLN_Init(unterminated, nullptr), 0u);
  EXPECT_EQ(QLN_Init(reinterpret_cast<LPCWSTR>(area + pageSize), nullptr), 0u) << "an unmapped path";
  // A good path whose terminator is the last unit before that memory is read.
  const std::u16string active = AddActiveKey(board);
  char16_t* atEnd = reinterpret_cast<char16_t*>(area + pageSize) - (active.size() + 1);
  std::memcpy(atEnd, active.c_str(), (active.size() + 1) * sizeof(char16_t));
  DWORD context = QLN_Init(atEnd, nullptr);
  EXPECT_NE(context, 0u) << "a path ending at the edge of readable memory";
  if (context) QLN_Deinit(context);
  munmap(area, pageSize);
  DeviceContext device;
  memset(&device, 0, sizeof(device));
  ReadDeviceSettings(u"Drivers\\Active\\None", &device);
  EXPECT_EQ(device.fisDirectory, 0u);
  EXPECT_EQ(device.redBootConfig, 0u);
}

TEST(FrameInit, SettingsReadFromTheDeviceKey) {
  TestBoard board(UBootBoard());
  std::u16string active = AddActiveKey(board);
  DeviceContext device;
  memset(&device, 0, sizeof(device));
  ReadDeviceSettings(active.c_str(), &device);
  EXPECT_EQ(device.fisDirectory, kFisDirectory);
  EXPECT_EQ(device.redBootConfig, kRedBootConfig);
}

// Leaves non-zero bytes in the stack below the caller's frame, where the locals
// of the caller's next call will lie.
__attribute__((noinline)) void LitterStack() {
  volatile char litter[16384];
  for (size_t i = 0; i < sizeof(litter); ++i) litter[i] = 'A';
}

// "Key" stored as raw bytes (hex(1), a text type) without a terminating 0 unit:
// the path ends with its last unit, not at whatever follows it on the stack.
TEST(FrameInit, KeyWithoutTerminator) {
  TestBoard board(UBootBoard());
  std::string device = board.DeviceKey();
  std::string bytes;
  for (char c : device) {
    char hex[8];
    snprintf(hex, sizeof(hex), "%s%02x,00", bytes.empty() ? "" : ",", static_cast<unsigned char>(c));
    bytes += hex;
  }
  struct Case {
    const char* name;
    std::string active;  // the active key made for the case
    std::string line;
  } cases[] = {
      {"terminated text", "Drivers\\Active\\Text", "\"Key\"=\"" + RegEscape(device) + "\""},
      {"raw text bytes without a terminator", "Drivers\\Active\\Raw", "\"Key\"=hex(1):" + bytes},
      {"raw text bytes with a terminator", "Drivers\\Active\\RawEnded", "\"Key\"=hex(1):" + bytes + ",00,00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& active = c.active;
    board.AddRegistryKey(active, {c.line});
    std::u16string path = Wide(active);
    DeviceContext settings;
    memset(&settings, 0, sizeof(settings));
    LitterStack();
    ReadDeviceSettings(path.c_str(), &settings);
    EXPECT_EQ(settings.fisDirectory, kFisDirectory);
    EXPECT_EQ(settings.redBootConfig, kRedBootConfig);
    LitterStack();
    DWORD context = QLN_Init(path.c_str(), nullptr);
    EXPECT_NE(context, 0u);
    if (context) QLN_Deinit(context);
  }
}

// A failed init gives back the lock handle and the context; deinit closes the
// lock and unmaps the boot-argument window.
TEST(FrameInit, WhatInitAndDeinitGiveBack) {
  simboard::CreateOptions noTable = UBootBoard();
  noTable.writeBadBlockTable = false;
  {
    TestBoard board(noTable);
    DirectDriver driver(board);
    EXPECT_EQ(driver.context(), 0u);
    EXPECT_EQ(g_controllerLock, nullptr) << "the lock handle of a failed init is closed";
  }
  TestBoard board(UBootBoard());
  std::u16string active = AddActiveKey(board);
  DWORD context = QLN_Init(active.c_str(), nullptr);
  ASSERT_NE(context, 0u);
  DeviceContext* device = reinterpret_cast<DeviceContext*>(static_cast<UINT_PTR>(context));
  EXPECT_EQ(device->size, 0x18u);
  EXPECT_EQ(device->openCount, 0);
  EXPECT_EQ(g_selectedIndex, -1);
  EXPECT_EQ(g_bootLoaderKind, 2u);
  EXPECT_NE(g_bootArgs, nullptr);
  EXPECT_NE(g_controllerLock, nullptr);
  EXPECT_FALSE(simboard::ControllerSnapshot().clockOn) << "init leaves the clock gated";
  EXPECT_FALSE(ceplat::ThreadHoldsNamedMutex(u"NAND_Flash_Controller_Lock"));

  board.ClearDebugLines();
  EXPECT_TRUE(QLN_Deinit(0)) << "a null context";
  EXPECT_EQ(g_bootArgs, nullptr) << "the window is unmapped all the same";
  std::vector<std::string> lines = board.DebugLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "QLN_Deinit++ dwContex:0\r\n");
  EXPECT_EQ(lines[1], "QLN_Deinit--\r\n");

  // A context without its size tag is not freed (the heap checker of the
  // sanitizer build would see a double free below otherwise).
  device->size = 0x17;
  EXPECT_TRUE(QLN_Deinit(context));
  device->size = 0x18;
  char expected[64];
  snprintf(expected, sizeof(expected), "QLN_Deinit++ dwContex:%x\r\n", context);
  board.ClearDebugLines();
  EXPECT_TRUE(QLN_Deinit(context));
  lines = board.DebugLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], expected);
  EXPECT_EQ(g_controllerLock, nullptr);
}

// A second driver instance shares the module-wide lock handle and controller
// windows: neither its failing init nor its deinit may take them from the first,
// which would then erase and write without the lock it shares with the system's
// NAND driver.
TEST(FrameInit, SecondInstanceLeavesTheFirstItsLock) {
  struct Case {
    const char* name;
    bool secondInits;  // else the kernel leaves the boot-loader question unanswered
  } cases[] = {
      {"second init fails after taking the lock", false},
      {"second instance inits and deinits", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBoard board(UBootBoard());
    DirectDriver first(board);
    ASSERT_NE(first.context(), 0u);
    const int mapped = simboard::MappedWindowCount();
    {
      std::u16string active = AddActiveKey(board, "Drivers\\Active\\Second");
      if (!c.secondInits) {
        simboard::Faults faults;
        faults.unansweredIoctls = {IOCTL_HAL_QUERY_BOOT_LOADER};
        board.SetFaults(faults);
      }
      DWORD second = QLN_Init(active.c_str(), nullptr);
      EXPECT_EQ(second != 0, c.secondInits);
      board.SetFaults({});
      if (second) {
        EXPECT_EQ(simboard::MappedWindowCount(), mapped) << "the second instance maps nothing again";
        QLN_Deinit(second);
      }
    }
    ASSERT_NE(g_controllerLock, nullptr) << "the first instance still has its lock";
    EXPECT_EQ(simboard::MappedWindowCount(), mapped - (c.secondInits ? 1 : 0))
        << "the controller windows stay (a deinit unmaps the boot-argument window)";

    // The first instance erases and writes the kernel partition under the lock.
    board.ResetStats();
    DWORD open = QLN_Open(first.context(), 0, 0);
    ASSERT_NE(open, 0u);
    uint32_t index = kUBootKernelIndex;
    ASSERT_TRUE(QLN_IOControl(open, IOCTL_QLN_SELECT_PARTITION, reinterpret_cast<PBYTE>(&index), 4, nullptr, 0,
                              nullptr));
    ASSERT_TRUE(QLN_IOControl(open, IOCTL_QLN_ERASE_PARTITION, nullptr, 0, nullptr, 0, nullptr));
    std::vector<uint8_t> image = Pattern(3 * 2048);
    EXPECT_EQ(QLN_Write(open, image.data(), static_cast<DWORD>(image.size())), image.size());
    QLN_Close(open);
    simboard::Stats stats = board.Stats();
    EXPECT_EQ(stats.blockErases, kUBootKernelSize / 0x20000);
    EXPECT_EQ(stats.violations.lockNotHeld, 0u) << "no controller access outside the lock";
    ExpectNoViolations(stats);
    EXPECT_EQ(board.ReadData(kUBootKernelBase, static_cast<uint32_t>(image.size())), image);
  }
}

// A failing init gives back every window it mapped (the controller's six and the
// boot-argument window) and its lock handle, whichever step fails.
TEST(FrameInit, FailedInitUnmapsItsWindows) {
  simboard::CreateOptions noTable = UBootBoard();
  noTable.writeBadBlockTable = false;
  struct Case {
    const char* name;
    simboard::CreateOptions board;
    simboard::Faults faults;
  } cases[] = {
      {"fourth controller window refused", UBootBoard(), [] {
         simboard::Faults f;
         f.unmappableRanges = {0x63FDA000};
         return f;
       }()},
      {"boot-argument window refused", UBootBoard(), [] {
         simboard::Faults f;
         f.unmappableRanges = {0x70001000};
         return f;
       }()},
      {"no bad-block table", noTable, {}},
      {"boot-loader question unanswered", UBootBoard(), [] {
         simboard::Faults f;
         f.unansweredIoctls = {IOCTL_HAL_QUERY_BOOT_LOADER};
         return f;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBoard board(c.board);
    const int before = simboard::MappedWindowCount();
    board.SetFaults(c.faults);
    {
      DirectDriver driver(board);
      EXPECT_EQ(driver.context(), 0u);
    }
    EXPECT_EQ(simboard::MappedWindowCount(), before) << "every window the failed init mapped is unmapped";
    EXPECT_EQ(g_controllerLock, nullptr);
    EXPECT_EQ(g_bootArgs, nullptr);
    board.SetFaults({});
    if (c.board.writeBadBlockTable) {
      DirectDriver again(board);
      EXPECT_NE(again.context(), 0u) << "the next init maps them afresh";
    }
    EXPECT_EQ(simboard::MappedWindowCount(), before) << "the last deinit gives every window back";
  }
}

TEST(FrameInit, MappingFailureReportsItsCode) {
  TestBoard board(UBootBoard());
  simboard::Faults faults;
  faults.unmappableRanges = {0x70001000};
  board.SetFaults(faults);
  std::u16string active = AddActiveKey(board);
  SetLastError(0);
  EXPECT_EQ(QLN_Init(active.c_str(), nullptr), 0u);
  EXPECT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_MAP_ARGS);
  board.SetFaults({});
}

TEST(FrameEntries, ThoseThatDoNothing) {
  uint8_t buffer[16];
  EXPECT_EQ(QLN_Read(0, buffer, sizeof(buffer)), 0u);
  EXPECT_EQ(QLN_Read(0x1234, nullptr, 100), 0u);
  EXPECT_EQ(QLN_Seek(0, 100, FILE_BEGIN), 0u);
  EXPECT_EQ(QLN_Seek(0x1234, -5, FILE_END), 0u);
  EXPECT_TRUE(QLN_PreClose(0));
  EXPECT_TRUE(QLN_PreDeinit(0));
  QLN_PowerDown(0);
  QLN_PowerUp(0);
  EXPECT_TRUE(DllMain(reinterpret_cast<HANDLE>(0x4000), DLL_PROCESS_ATTACH, nullptr));
  EXPECT_EQ(g_dllInstance, reinterpret_cast<HINSTANCE>(0x4000));
  EXPECT_TRUE(DllMain(reinterpret_cast<HANDLE>(0x4000), DLL_THREAD_ATTACH, nullptr));
  EXPECT_TRUE(DllMain(reinterpret_cast<HANDLE>(0x4000), DLL_PROCESS_DETACH, nullptr));
}

class FrameOpen : public ::testing::Test {
 protected:
  void Start(const simboard::CreateOptions& options) {
    board_ = std::make_unique<TestBoard>(options);
    driver_ = std::make_unique<DirectDriver>(*board_);
    ASSERT_NE(driver_->context(), 0u);
  }
  void TearDown() override {
    driver_.reset();
    if (board_) ExpectNoViolations(board_->Stats());
  }
  DWORD Open() { return QLN_Open(driver_->context(), 0, 0); }

  std::unique_ptr<TestBoard> board_;
  std::unique_ptr<DirectDriver> driver_;
};

TEST_F(FrameOpen, RefusedContexts) {
  Start(UBootBoard());
  EXPECT_EQ(QLN_Open(0, 0, 0), 0u);
  DeviceContext fake;
  memset(&fake, 0, sizeof(fake));
  fake.size = 0x17;
  EXPECT_EQ(QLN_Open(static_cast<DWORD>(reinterpret_cast<UINT_PTR>(&fake)), 0, 0), 0u);
  EXPECT_EQ(fake.openCount, 0);
}

// An open that fails while loading leaves no buffer and no raised count.
TEST_F(FrameOpen, FailedOpenGivesBackCountAndBuffer) {
  Start(UBootBoard());
  // The buffer is taken, then the load finds the environment's three candidate
  // blocks bad (the answering table copy changed for the one open).
  ASSERT_NE(BadBlockTable.kind, 0u);
  BYTE* table = BadBlockTable.kind == 2 ? BadBlockTable.mirrorCopy : BadBlockTable.mainCopy;
  const BYTE saved = table[2];
  table[2] = 0xC0;  // blocks 8, 9 and 10 bad, 11 good
  EXPECT_EQ(Open(), 0u);
  table[2] = saved;
  EXPECT_EQ(driver_->device()->openCount, 0);
  EXPECT_EQ(g_envBlock, nullptr);
  DWORD open = Open();
  ASSERT_NE(open, 0u);
  EXPECT_EQ(driver_->device()->openCount, 1);
  EXPECT_NE(g_envBlock, nullptr);
  EXPECT_EQ(QLN_Open(driver_->context(), 0, 0), 0u);
  EXPECT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_IN_USE);
  EXPECT_TRUE(QLN_Close(open));
  EXPECT_EQ(driver_->device()->openCount, 0);
  EXPECT_EQ(g_envBlock, nullptr);
}

// A close whose write-back fails (erase or program of the configuration block)
// still succeeds: the buffer is freed, the next open is admitted and loads what
// the flash now holds, the failed change included or not as the flash has it.
TEST_F(FrameOpen, CloseWithFailingWriteBack) {
  struct Case {
    const char* name;
    bool redBoot;
    bool eraseFails;  // else the first page program fails
  } cases[] = {
      {"U-Boot, erase fails", false, true},
      {"U-Boot, program fails", false, false},
      {"RedBoot, erase fails", true, true},
      {"RedBoot, program fails", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.reset();
    Start(c.redBoot ? RedBootBoard() : UBootBoard());
    const uint32_t block = c.redBoot ? kFisDirectory / 0x20000 : board_->EnvironmentBlock();
    DWORD open = Open();
    ASSERT_NE(open, 0u);
    std::u16string name = c.redBoot ? u"console_baud_rate" : u"bootdelay";
    const uint8_t rate[4] = {0x80, 0x25, 0x00, 0x00};  // 9600
    std::u16string text = u"9";
    VariableRequest req{static_cast<DWORD>(reinterpret_cast<UINT_PTR>(name.c_str())),
                        static_cast<DWORD>(reinterpret_cast<UINT_PTR>(c.redBoot ? static_cast<const void*>(rate)
                                                                                : text.c_str())),
                        4};
    ASSERT_TRUE(QLN_IOControl(open, IOCTL_QLN_SET_VARIABLE, reinterpret_cast<PBYTE>(&req), sizeof(req), nullptr, 0,
                              nullptr));
    ASSERT_EQ(c.redBoot ? driver_->device()->fisDirty : driver_->device()->envDirty, 1u);

    simboard::Faults faults;
    if (c.eraseFails) faults.eraseFailBlocks = {block};
    else faults.programFailBlocks = {block};
    board_->SetFaults(faults);
    const std::vector<uint8_t> before = board_->ReadData(block * 0x20000, 0x20000);
    EXPECT_TRUE(QLN_Close(open));
    EXPECT_EQ(g_envBlock, nullptr);
    EXPECT_EQ(g_fisBlock, nullptr);
    EXPECT_EQ(driver_->device()->openCount, 0);
    const std::vector<uint8_t> after = board_->ReadData(block * 0x20000, 0x20000);
    if (c.eraseFails) EXPECT_EQ(after, before) << "a failed erase leaves the block as it was";
    else EXPECT_EQ(after, std::vector<uint8_t>(0x20000, 0xFF)) << "erased, then its first program failed";

    board_->SetFaults({});
    open = Open();
    ASSERT_NE(open, 0u) << "the next open is admitted";
    const BYTE* copy = c.redBoot ? g_fisBlock : g_envBlock;
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(copy, copy + 0x20000), after) << "the open loads what the flash holds";
    EXPECT_EQ(c.redBoot ? driver_->device()->fisDirty : driver_->device()->envDirty, 0u);
    EXPECT_TRUE(QLN_Close(open));
  }
}

// Allocation failures: the fault counter of the board restarts with each new
// fault setting, so allocation N is the N-th after it.
TEST(FrameInit, ContextAllocationFails) {
  TestBoard board(UBootBoard());
  std::u16string active = AddActiveKey(board);
  simboard::Faults faults;
  faults.failAllocNumber = 1;
  board.SetFaults(faults);
  SetLastError(0);
  EXPECT_EQ(QLN_Init(active.c_str(), nullptr), 0u);
  EXPECT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_NO_MEMORY);
  board.SetFaults({});
  DirectDriver driver(board);
  EXPECT_NE(driver.context(), 0u) << "init works once memory is there";
}

TEST_F(FrameOpen, AllocationFailuresGiveBackTheCount) {
  struct Case {
    const char* name;
    bool redBoot;
    uint32_t failing;  // allocation of the open that fails
    LONG error;        // last error: the heap's own code when the driver sets none
  } cases[] = {
      {"U-Boot handle", false, 1, ERROR_NOT_ENOUGH_MEMORY},
      {"U-Boot environment buffer", false, 2, QLN_ERR_NO_MEMORY},
      {"RedBoot handle", true, 1, ERROR_NOT_ENOUGH_MEMORY},
      {"RedBoot FIS buffer", true, 2, QLN_ERR_NO_MEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.reset();
    Start(c.redBoot ? RedBootBoard() : UBootBoard());
    simboard::Faults faults;
    faults.failAllocNumber = c.failing;
    board_->SetFaults(faults);
    SetLastError(0x4242);
    EXPECT_EQ(Open(), 0u);
    EXPECT_EQ(static_cast<LONG>(GetLastError()), c.error);
    EXPECT_EQ(driver_->device()->openCount, 0);
    EXPECT_EQ(g_envBlock, nullptr);
    EXPECT_EQ(g_fisBlock, nullptr);
    board_->SetFaults({});
    DWORD open = Open();
    EXPECT_NE(open, 0u) << "the next open works";
    if (open) QLN_Close(open);
  }
}

// Opens racing on several threads: exactly one gets the device each round.
TEST_F(FrameOpen, SimultaneousOpensAdmitOne) {
  Start(RedBootBoard());
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ready{0};
    std::vector<DWORD> results(6, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < static_cast<int>(results.size())) {
        }
        results[t] = Open();
      });
    }
    for (std::thread& t : threads) t.join();
    int opened = 0;
    for (DWORD r : results) {
      if (r == 0) continue;
      ++opened;
      QLN_Close(r);
    }
    ASSERT_EQ(opened, 1) << "round " << round;
    ASSERT_EQ(driver_->device()->openCount, 0);
  }
}

TEST_F(FrameOpen, KindWithoutConfigurationRefusesOpen) {
  simboard::CreateOptions o = UBootBoard();
  o.config.bootLoaderKind = 3;
  Start(o);
  SetLastError(0x4242);
  EXPECT_EQ(Open(), 0u);
  EXPECT_EQ(static_cast<LONG>(GetLastError()), QLN_ERR_NOT_SUPPORTED) << "the refusal names its cause";
  EXPECT_EQ(driver_->device()->openCount, 0);
}

// The count of variables at open, its end mark, and the bound of the walk.
TEST_F(FrameOpen, EnvironmentWalk) {
  Start(UBootBoard());
  auto entriesBlock = [](const std::vector<uint8_t>& data) {
    std::vector<uint8_t> block(0x20000, 0xFF);
    memcpy(block.data() + 4, data.data(), data.size());
    uint32_t crc = simboard::Crc32(block.data() + 4, 0x1FFFC);
    for (int i = 0; i < 4; ++i) block[i] = static_cast<uint8_t>(crc >> (8 * i));
    return block;
  };
  auto text = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  std::string name100(100, 'n'), value256(256, 'v'), name129(129, 'n'), value257(257, 'v');
  std::vector<uint8_t> packed;  // entries up to the block's very end, no empty entry
  while (packed.size() + 8 <= 0x1FFFC) {
    std::vector<uint8_t> e = text(std::string("a=bcdef") + '\0');
    packed.insert(packed.end(), e.begin(), e.end());
  }
  std::string tail(0x1FFFC - packed.size(), 'z');  // the last bytes: an entry cut by the block's end
  packed.insert(packed.end(), tail.begin(), tail.end());

  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    DWORD count;
    DWORD endOffset;  // of g_envEnd from the block's start
  };
  std::vector<Case> cases = {
      {"three variables", entriesBlock(text(std::string("a=1\0bb=22\0ccc=333\0\0", 19))), 3, 4 + 4 + 6 + 8},
      {"no variables", entriesBlock(text(std::string("\0", 1))), 0, 4},
      {"name of 100 and value of 256", entriesBlock(text(name100 + "=" + value256 + '\0' + "x=y" + '\0' + '\0')), 2,
       4 + 358 + 4},
      {"name of 129 ends the count", entriesBlock(text("a=1" + std::string(1, '\0') + name129 + "=v" + '\0' + '\0')), 1,
       8},
      {"value of 257 ends the count", entriesBlock(text("a=1" + std::string(1, '\0') + "b=" + value257 + '\0' + '\0')),
       1, 8},
      // The name runs to the first "=", NULs included: no "=" within 128 bytes is malformed.
      {"entry without '=' ends the count", entriesBlock(text("a=1" + std::string(1, '\0') + "x" + std::string(140, '\0'))),
       1, 8},
      {"name holding a NUL is one entry", entriesBlock(text(std::string("a=1\0no\0b=2\0\0", 13))), 2, 4 + 4 + 7},
      {"block full of entries, no end", entriesBlock(packed), static_cast<DWORD>((packed.size() - tail.size()) / 8),
       static_cast<DWORD>(4 + packed.size() - tail.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board_->WriteEnvironmentBlock(c.block);
    for (int round = 0; round < 2; ++round) {
      DWORD open = Open();
      ASSERT_NE(open, 0u);
      EXPECT_EQ(g_envVariableCount, c.count) << "open " << round + 1;
      EXPECT_EQ(static_cast<DWORD>(g_envEnd - g_envBlock), c.endOffset);
      EXPECT_EQ(g_envStoredCrc, uint32_t(c.block[0] | c.block[1] << 8 | c.block[2] << 16 | uint32_t(c.block[3]) << 24));
      QLN_Close(open);
    }
  }
}

}  // namespace
}  // namespace qlntest
