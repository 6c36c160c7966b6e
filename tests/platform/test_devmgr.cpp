// The device manager model with the test stream driver (prefix TST): activation
// from the device key, entry points found by prefix, the file calls reaching the
// driver with its results and last error, deactivation, the board claim.
#include <gtest/gtest.h>
#include <windows.h>
#include <pkfuncs.h>
#include <pm.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.h"
#include "host.h"

namespace {

// Each key sets up one outcome of an activation. Test and Second share one library, so two devices
// can live on it; Failing makes the driver's Init fail; Missing names a library that cannot be
// found; WrongPrefix makes the manager look for QLN_ entry points in a library that has TST_ ones;
// NoDll leaves out the library name. The failure cases further down match these keys by name.
const char kRegistry[] =
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Test]\n"
    "\"Prefix\"=\"TST\"\n"
    "\"Dll\"=\"TSTDRV.DLL\"\n"  // matched without regard to case, as on the platform
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Failing]\n"
    "\"Prefix\"=\"TST\"\n"
    "\"Dll\"=\"tstdrv.dll\"\n"
    "\"FailInit\"=dword:1\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Missing]\n"
    "\"Prefix\"=\"TST\"\n"
    "\"Dll\"=\"nosuch.dll\"\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\WrongPrefix]\n"
    "\"Prefix\"=\"QLN\"\n"
    "\"Dll\"=\"tstdrv.dll\"\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Second]\n"
    "\"Prefix\"=\"TST\"\n"
    "\"Dll\"=\"tstdrv.dll\"\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\NoDll]\n"
    "\"Prefix\"=\"TST\"\n";

// Control codes sent to the test driver, so the numbers must agree with its own. As the tests use
// them: echo returns its input and sets the last error to 0, fail leaves -14, written returns the
// running total of bytes written, fill writes to an address given in the input, seen-error returns
// the last error found on entry, and slow returns the driver's magic number.
constexpr DWORD kEcho = 1, kFail = 2, kWritten = 3, kFillCaller = 4, kSeenError = 5, kSlow = 6;
constexpr DWORD kQuietShare = 0x80;  // the test driver refuses such an open without a last error

// Matches any part of a line, so callers can leave out the \r\n that captured lines keep.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// The position of the first line containing text, or -1.
int IndexOf(const std::vector<std::string>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

// Gives each test a board of its own with the keys above, and a quiet capture of the debug output.
// The destructor's body runs before board_ is destroyed, so the capture ends while the board still
// exists.
class DeviceManager : public ::testing::Test {
 protected:
  DeviceManager() : board_("", kRegistry) { ceplat::StartDebugCapture(false); }
  ~DeviceManager() override { ceplat::StopDebugCapture(); }
  TempBoard board_;
};

}  // namespace

TEST_F(DeviceManager, LifeOfADriverInOrder) {
  HANDLE device = ActivateDeviceEx(u"Drivers\\BuiltIn\\Test", nullptr, 0, nullptr);
  ASSERT_NE(device, nullptr) << GetLastError();
  // The active key exists while the device lives and names the device key.
  HKEY active;
  // The first device of a board gets the active key 01, and its name is the prefix plus the index:
  // TST and 1 make TST1:.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\01", 0, 0, &active), ERROR_SUCCESS);
  WCHAR name[16] = {};
  // The size goes in and comes out in bytes, not characters: 32 for these 16 units. The zeroed
  // array keeps the name terminated.
  DWORD size = sizeof name;
  EXPECT_EQ(RegQueryValueExW(active, u"Name", nullptr, nullptr, reinterpret_cast<BYTE*>(name), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"TST1:");
  RegCloseKey(active);

  HANDLE file = CreateFileW(u"TST1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_TRUE(DeactivateDevice(device));
  // The first call ended the device, so the same handle must now be refused, and the active key
  // must be gone with it.
  EXPECT_FALSE(DeactivateDevice(device));
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\01", 0, 0, &active), ERROR_FILE_NOT_FOUND);

  auto lines = ceplat::DebugCaptureLines();
  // The full life of one device and one open file. The access value c0000000 is GENERIC_READ
  // (80000000) combined with GENERIC_WRITE (40000000), passed on to the driver unchanged.
  const char* order[] = {"TST: attach",
                         "TST_Init(Drivers\\Active\\01) key=Drivers\\BuiltIn\\Test load=1",
                         "TST_Open access=c0000000 share=0",
                         "TST_PreClose",
                         "TST_Close",
                         "TST_PreDeinit",
                         "TST_Deinit magic=54535431",
                         "TST: detach"};
  int previous = -1;
  for (const char* step : order) {
    // Each step must be found later than the one before. A missing step gives -1, which is never
    // greater than previous, so it fails too, even for the first step.
    int at = IndexOf(lines, step);
    EXPECT_GT(at, previous) << step;
    previous = at;
  }
  // As many lines as steps: the driver was called for nothing else and no step ran twice.
  EXPECT_EQ(lines.size(), std::size(order));

  // A second activation loads the library afresh: its module state starts over.
  ceplat::ClearDebugCapture();
  device = ActivateDeviceEx(u"Drivers\\BuiltIn\\Test", nullptr, 0, nullptr);
  ASSERT_NE(device, nullptr);
  // The load number lives in the library's module state. It would read 2 here if the library had
  // stayed loaded, as it does for the second device in TwoDevicesOfOneLibrary.
  EXPECT_TRUE(Contains(ceplat::DebugCaptureLines(), "load=1"));
  EXPECT_TRUE(DeactivateDevice(device));
}

TEST_F(DeviceManager, CallsReachTheDriverWithItsResultsAndLastError) {
  HANDLE device = ActivateDeviceEx(u"Drivers\\BuiltIn\\Test", nullptr, 0, nullptr);
  ASSERT_NE(device, nullptr);
  // The device name is given in lower case on purpose: it must still find TST1:.
  HANDLE file = CreateFileW(u"tst1:", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);

  // The driver admits one open: the second fails with the driver's last error.
  SetLastError(0);
  EXPECT_EQ(CreateFileW(u"TST1:", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));

  char in[] = "hello", out[16] = {};
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(file, kEcho, in, 5, out, sizeof out, &returned, nullptr));
  EXPECT_EQ(returned, 5u);
  EXPECT_EQ(std::string(out, 5), "hello");
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_TRUE(DeviceIoControl(file, kEcho, in, 5, out, sizeof out, nullptr, nullptr));  // no count wanted

  EXPECT_FALSE(DeviceIoControl(file, kFail, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(static_cast<LONG>(GetLastError()), -14);
  // Five bytes of input do not fit the two bytes of output offered, so the echo must fail rather
  // than cut the text short.
  EXPECT_FALSE(DeviceIoControl(file, kEcho, in, 5, out, 2, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  // 100 bytes is the largest write the driver takes here. The writes of 60 and 100 succeed, while
  // the one of 101 is refused with -7 and a count of 0.
  std::vector<BYTE> data(100, 0x42);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, data.data(), 60, &written, nullptr));
  EXPECT_EQ(written, 60u);
  EXPECT_TRUE(WriteFile(file, data.data(), 100, &written, nullptr));
  EXPECT_EQ(written, 100u);
  std::vector<BYTE> tooMuch(101);
  EXPECT_FALSE(WriteFile(file, tooMuch.data(), 101, &written, nullptr));
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(static_cast<LONG>(GetLastError()), -7);
  DWORD total = 0;
  EXPECT_TRUE(DeviceIoControl(file, kWritten, nullptr, 0, &total, sizeof total, &returned, nullptr));
  // 60 + 100 = 160: the refused write of 101 bytes added nothing to the driver's total.
  EXPECT_EQ(total, 160u);

  BYTE readBack[8] = {};
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(file, readBack, 8, &got, nullptr));
  EXPECT_EQ(got, 8u);
  EXPECT_EQ(readBack[7], 0xA5);
  // The driver answers the seek itself: its end lies at 2000, so 12 past it is 2012. The seek by 5
  // from the current position in the next test gives 1005 in the same way.
  EXPECT_EQ(SetFilePointer(file, 12, nullptr, FILE_END), 2012u);

  EXPECT_TRUE(CloseHandle(file));
  // A closed handle reaches nothing.
  EXPECT_FALSE(DeviceIoControl(file, kEcho, in, 5, out, sizeof out, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The device's own handle is not closed by CloseHandle, only by DeactivateDevice.
  EXPECT_FALSE(CloseHandle(device));
  EXPECT_TRUE(DeactivateDevice(device));
  // With the device gone its name is gone too, so the open fails as for a file that does not
  // exist.
  EXPECT_EQ(CreateFileW(u"TST1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// The driver runs on the caller's thread: the caller reads the last error the
// driver left, and one the driver did not touch stays the caller's own.
TEST_F(DeviceManager, TheLastErrorIsTheOneTheDriverLeft) {
  HANDLE device = ActivateDeviceEx(u"Drivers\\BuiltIn\\Test", nullptr, 0, nullptr);
  ASSERT_NE(device, nullptr);
  HANDLE file = CreateFileW(u"TST1:", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Differs from every code the driver sets in the cases below, so finding it after a call shows
  // that the last error was left alone.
  constexpr DWORD kCallers = 0x4C43;  // what the caller's thread held before the call
  BYTE data[128] = {};
  char in[] = "abc", out[8] = {};

  // Each row makes one call and states whether it succeeds and which last error remains. The
  // lambdas capture nothing, which lets them convert to plain function pointers; the handle and
  // buffers therefore come in as parameters.
  struct Case {
    const char* what;
    bool (*call)(HANDLE file, BYTE* data, char* in, char* out);  // true when the call succeeded
    bool ok;
    DWORD error;
  } cases[] = {
      {"unknown control code", [](HANDLE f, BYTE*, char*, char*) {
         DWORD n = 7;
         return DeviceIoControl(f, 0x0022379C, nullptr, 0, nullptr, 0, &n, nullptr) != FALSE;
       }, false, kCallers},
      {"unknown control code, no count wanted", [](HANDLE f, BYTE*, char* i, char* o) {
         return DeviceIoControl(f, 0x77, i, 3, o, 8, nullptr, nullptr) != FALSE;
       }, false, kCallers},
      {"control failure with a code, buffers too small", [](HANDLE f, BYTE*, char*, char*) {
         // The total is a DWORD of 4 bytes and only 2 are offered, so the driver refuses with a
         // code of its own.
         DWORD total = 0, n = 0;
         return DeviceIoControl(f, kWritten, nullptr, 0, &total, 2, &n, nullptr) != FALSE;
       }, false, static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
      {"control success without a code", [](HANDLE f, BYTE*, char*, char*) {
         DWORD total = 0, n = 0;
         return DeviceIoControl(f, kWritten, nullptr, 0, &total, sizeof total, &n, nullptr) != FALSE;
       }, true, kCallers},
      {"control failure with a code", [](HANDLE f, BYTE*, char*, char*) {
         return DeviceIoControl(f, kFail, nullptr, 0, nullptr, 0, nullptr, nullptr) != FALSE;
       }, false, static_cast<DWORD>(-14)},
      {"control success that clears", [](HANDLE f, BYTE*, char* i, char* o) {
         DWORD n = 0;
         return DeviceIoControl(f, kEcho, i, 3, o, 8, &n, nullptr) != FALSE;
       }, true, 0},
      {"read failure without a code", [](HANDLE f, BYTE* d, char*, char*) {
         // 101 bytes is one more than the driver accepts. Unlike the write of the same length
         // below, the read is refused without a code, so the caller's value stays.
         DWORD got = 9;
         return ReadFile(f, d, 101, &got, nullptr) != FALSE;
       }, false, kCallers},
      {"read success without a code", [](HANDLE f, BYTE* d, char*, char*) {
         DWORD got = 0;
         return ReadFile(f, d, 10, &got, nullptr) != FALSE;
       }, true, kCallers},
      {"write failure with a code", [](HANDLE f, BYTE* d, char*, char*) {
         DWORD put = 0;
         return WriteFile(f, d, 101, &put, nullptr) != FALSE;
       }, false, static_cast<DWORD>(-7)},
      {"seek failure without a code", [](HANDLE f, BYTE*, char*, char*) {
         return SetFilePointer(f, -1, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER;
       }, false, kCallers},
      {"seek success without a code", [](HANDLE f, BYTE*, char*, char*) {
         return SetFilePointer(f, 5, nullptr, FILE_CURRENT) == 1005u;
       }, true, kCallers},
      {"open refused without a code", [](HANDLE, BYTE*, char*, char*) {
         // The file opened at the top of the test is still open, so the driver refuses both this
         // open and the next. The share value makes this refusal a silent one, while the next
         // reports ERROR_BUSY.
         HANDLE h = CreateFileW(u"TST1:", 0, kQuietShare, nullptr, OPEN_EXISTING, 0, nullptr);
         return h != INVALID_HANDLE_VALUE;
       }, false, kCallers},
      {"open refused with a code", [](HANDLE, BYTE*, char*, char*) {
         HANDLE h = CreateFileW(u"TST1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         return h != INVALID_HANDLE_VALUE;
       }, false, static_cast<DWORD>(ERROR_BUSY)},
  };
  for (const auto& c : cases) {
    // Set again for every row, because the row before may have changed it. The result is read
    // straight after the call, before the checks can disturb it.
    SetLastError(kCallers);
    bool ok = c.call(file, data, in, out);
    DWORD error = GetLastError();
    EXPECT_EQ(ok, c.ok) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }

  // The driver itself finds the caller's last error on entry, nothing cleared.
  DWORD seen = 0, returned = 0;
  SetLastError(kCallers);
  ASSERT_TRUE(DeviceIoControl(file, kSeenError, nullptr, 0, &seen, sizeof seen, &returned, nullptr));
  EXPECT_EQ(seen, kCallers);
  // The driver returned one DWORD, so the count is 4 bytes.
  EXPECT_EQ(returned, 4u);

  // The driver gets a count to write even when the caller asks for none.
  seen = 0;
  SetLastError(kCallers);
  EXPECT_TRUE(DeviceIoControl(file, kSeenError, nullptr, 0, &seen, sizeof seen, nullptr, nullptr));
  EXPECT_EQ(seen, kCallers);

  // The calls' own failures still set their own codes.
  EXPECT_TRUE(CloseHandle(file));
  // Both handles are turned away before any driver is reached. Here the caller's value must be
  // replaced, unlike in the silent driver failures above.
  struct Own {
    const char* what;
    HANDLE handle;
    DWORD error;
  } own[] = {
      {"closed handle", file, ERROR_INVALID_HANDLE},
      {"never a handle", reinterpret_cast<HANDLE>(0x7777), ERROR_INVALID_HANDLE},
  };
  for (const auto& o : own) {
    SetLastError(kCallers);
    EXPECT_FALSE(DeviceIoControl(o.handle, kEcho, in, 3, out, 8, &returned, nullptr)) << o.what;
    EXPECT_EQ(GetLastError(), o.error) << o.what;
    SetLastError(kCallers);
    EXPECT_EQ(SetFilePointer(o.handle, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER) << o.what;
    EXPECT_EQ(GetLastError(), o.error) << o.what;
    SetLastError(kCallers);
    EXPECT_FALSE(ReadFile(o.handle, data, 4, &returned, nullptr)) << o.what;
    EXPECT_EQ(GetLastError(), o.error) << o.what;
  }
  SetLastError(kCallers);
  // No device has index 7, so the open fails by name and never reaches the driver.
  EXPECT_EQ(CreateFileW(u"TST7:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(DeactivateDevice(device));
}

// The input buffer carries an address for the driver to write to. An unusable one must come back
// as ERROR_INVALID_ADDRESS; if it were simply written to, the test process would crash.
TEST_F(DeviceManager, EmbeddedAddressesAreCheckedNeverDereferenced) {
  HANDLE device = ActivateDeviceEx(u"Drivers\\BuiltIn\\Test", nullptr, 0, nullptr);
  ASSERT_NE(device, nullptr);
  HANDLE file = CreateFileW(u"TST1:", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);

  long page = sysconf(_SC_PAGESIZE);
  // Mapping a page and unmapping it again yields an address that was valid a moment ago but has no
  // memory behind it now.
  void* gone = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(gone, MAP_FAILED);
  munmap(gone, static_cast<size_t>(page));
  char good[32] = {};

  struct Case {
    const char* what;
    uintptr_t address;
    DWORD length;
    bool accepted;
  } cases[] = {
      {"caller's buffer", reinterpret_cast<uintptr_t>(good), 32, true},
      {"null", 0, 4, false},
      {"unmapped page", reinterpret_cast<uintptr_t>(gone), 4, false},
      {"top of the address space", 0xFFFFFFF0u, 32, false},
  };
  for (const auto& c : cases) {
    // The request is two 32-bit values, the address first and then the length. The address is cut
    // to a DWORD here, so it must fit in 32 bits to reach the driver whole.
    DWORD request[2] = {static_cast<DWORD>(c.address), c.length};
    DWORD returned = 0;
    SetLastError(0);
    BOOL ok = DeviceIoControl(file, kFillCaller, request, sizeof request, nullptr, 0, &returned, nullptr);
    EXPECT_EQ(ok != FALSE, c.accepted) << c.what;
    if (!c.accepted) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS)) << c.what;
    }
  }
  // The accepted request filled the whole buffer, and the refused ones did not touch it.
  EXPECT_EQ(std::string(good, 32), std::string(32, 'X'));
  CloseHandle(file);
  DeactivateDevice(device);
}

TEST_F(DeviceManager, FailuresAreReportedClearly) {
  // Each row fails at a different stage: the driver's Init, finding the library, finding the entry
  // point, reading the Dll value, and opening the device key. The last error and the message must
  // both name that stage.
  struct Case {
    const char16_t* key;
    DWORD error;
    const char* line;  // on standard error
  } cases[] = {
      {u"Drivers\\BuiltIn\\Failing", 0x2001, "TST_Init(Drivers\\Active\\01) failed"},
      {u"Drivers\\BuiltIn\\Missing", ERROR_MOD_NOT_FOUND, "cannot find nosuch.dll"},
      {u"Drivers\\BuiltIn\\WrongPrefix", ERROR_PROC_NOT_FOUND, "exports no QLN_Init"},
      {u"Drivers\\BuiltIn\\NoDll", ERROR_FILE_NOT_FOUND, "lacks a text value \"Dll\""},
      {u"Drivers\\BuiltIn\\Absent", ERROR_FILE_NOT_FOUND, "cannot open device key"},
  };
  for (const auto& c : cases) {
    // Standard error is sent to a temporary file for the length of the activation. The file is
    // unlinked at once, so it vanishes when fd is closed, even if a check fails.
    char path[] = "/tmp/qln-dm-err-XXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    SetLastError(0);
    HANDLE device = ActivateDeviceEx(c.key, nullptr, 0, nullptr);
    // Read before standard error is put back, so that nothing done in between can replace the code
    // of the failed activation.
    DWORD error = GetLastError();
    dup2(saved, STDERR_FILENO);
    close(saved);
    char buf[1024] = {};
    // Reads from offset 0 whatever position the writes left behind. One byte of the zeroed buffer
    // stays unused.
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    close(fd);
    std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(device, nullptr) << text;
    EXPECT_EQ(error, c.error) << text;
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    // Nothing is left behind: no active key, and the board is free again.
    HKEY active;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\01", 0, 0, &active), ERROR_FILE_NOT_FOUND);
  }
  // Another process can load drivers only when no claim is left on the board, so its "ok" shows
  // that all the failed activations above gave theirs back.
  Helper other({"activate", board_.dir(), "Drivers\\BuiltIn\\Test"});
  EXPECT_EQ(other.ReadLine(), "ok") << other.Stderr();
  other.WriteLine("end");
  EXPECT_EQ(other.Wait(), 0);
}

// The claim belongs to the process, not to a device: one process may hold several devices, as
// TwoDevicesOfOneLibrary does, while a second process is refused with ERROR_DEVICE_IN_USE and told
// who holds the board.
TEST_F(DeviceManager, OneProcessAtATimeMayLoadDriversOnABoard) {
  HANDLE device = ActivateDeviceEx(u"Drivers\\BuiltIn\\Test", nullptr, 0, nullptr);
  ASSERT_NE(device, nullptr);
  {
    Helper other({"activate", board_.dir(), "Drivers\\BuiltIn\\Test"});
    EXPECT_EQ(other.ReadLine(), "fail " + std::to_string(ERROR_DEVICE_IN_USE));
    EXPECT_EQ(other.Wait(), 1);
    std::string err = other.Stderr();
    EXPECT_NE(err.find("board " + board_.dir() + " is in use by process " + std::to_string(getpid())),
              std::string::npos)
        << err;
  }
  EXPECT_TRUE(DeactivateDevice(device));
  // Released with the last device: the other process may load now.
  Helper later({"activate", board_.dir(), "Drivers\\BuiltIn\\Test"});
  // The helper keeps its device, and so the board, until it is sent "end". Waiting for "ok" makes
  // sure it has the claim before this process tries.
  EXPECT_EQ(later.ReadLine(), "ok") << later.Stderr();
  // ... and this one may not while it holds the board.
  SetLastError(0);
  {
    // The refusal is reported on standard error. It is sent to a throwaway file here, since only
    // the result and the last error are checked.
    char path[] = "/tmp/qln-dm-err-XXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    EXPECT_EQ(ActivateDeviceEx(u"Drivers\\BuiltIn\\Test", nullptr, 0, nullptr), nullptr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_IN_USE));
  later.WriteLine("end");
  EXPECT_EQ(later.Wait(), 0);
}

TEST_F(DeviceManager, DeactivationClosesOpenHandlesAndPowerReachesDrivers) {
  HANDLE device = ActivateDeviceEx(u"Drivers\\BuiltIn\\Test", nullptr, 0, nullptr);
  ASSERT_NE(device, nullptr);
  HANDLE file = CreateFileW(u"TST1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // A suspend of the board calls the driver's PowerDown before it sleeps and
  // its PowerUp after the wake-up, as the device manager does.
  EXPECT_EQ(SetSystemPowerState(nullptr, POWER_STATE_SUSPEND, 0), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(DeactivateDevice(device));
  // Taken after the deactivation but before CloseHandle below, so the TST_Close found in it was
  // made by DeactivateDevice on the file still open.
  auto lines = ceplat::DebugCaptureLines();
  EXPECT_GE(IndexOf(lines, "PM: suspend"), 0);
  EXPECT_LT(IndexOf(lines, "PM: suspend"), IndexOf(lines, "TST_PowerDown"));
  EXPECT_LT(IndexOf(lines, "TST_PowerDown"), IndexOf(lines, "TST_PowerUp"));
  EXPECT_LT(IndexOf(lines, "TST_PowerUp"), IndexOf(lines, "PM: resume"));
  EXPECT_LT(IndexOf(lines, "TST_Close"), IndexOf(lines, "TST_Deinit"));
  // The handle outlived its device: calls fail, closing it is harmless.
  DWORD returned;
  // The handle itself is still valid, so the error says the device was removed, not that the
  // handle is bad.
  EXPECT_FALSE(DeviceIoControl(file, kEcho, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l == "TST_Close\r\n"; }), 1);
}

// Threads keep calling into the driver while the device is deactivated: the
// driver is ended (Deinit, unload) only once every call in flight has returned,
// later calls fail cleanly, and no call ever runs on a driver that has gone.
TEST_F(DeviceManager, DeactivationWaitsForCallsInFlight) {
  // The deactivation must meet calls at varying points, which one round may not do, so the race is
  // run 40 times against 4 threads.
  constexpr int kRounds = 40, kThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    ceplat::ClearDebugCapture();
    HANDLE device = ActivateDeviceEx(u"Drivers\\BuiltIn\\Test", nullptr, 0, nullptr);
    ASSERT_NE(device, nullptr);
    HANDLE file = CreateFileW(u"TST1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    std::atomic<int> started{0};
    // Each thread writes only its own element, and the main thread reads them after the joins, so
    // no lock is needed.
    std::vector<DWORD> lastErrors(kThreads), wrongMagic(kThreads, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        bool counted = false;
        for (;;) {
          DWORD magic = 0, returned = 0;
          // The loop ends only when a call fails, and the deactivation is what makes it fail. If
          // calls kept succeeding afterwards, the joins below would never return.
          if (!DeviceIoControl(file, kSlow, nullptr, 0, &magic, sizeof magic, &returned, nullptr)) {
            lastErrors[t] = GetLastError();
            break;
          }
          // The driver reports the same magic number here as in its Deinit line. Any other value
          // would mean that the call ran on state already torn down.
          if (magic != 0x54535431) ++wrongMagic[t];
          // Counts each thread once, after its first successful call. The main thread waits for
          // all 4, so the deactivation starts while every thread is busy calling.
          if (!counted) ++started;
          counted = true;
        }
      });
    }
    while (started < kThreads) std::this_thread::yield();
    EXPECT_TRUE(DeactivateDevice(device));
    for (auto& c : callers) c.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(lastErrors[t], static_cast<DWORD>(ERROR_DEVICE_REMOVED)) << "round " << round << " thread " << t;
      EXPECT_EQ(wrongMagic[t], 0u) << "round " << round << " thread " << t;
    }
    auto lines = ceplat::DebugCaptureLines();
    // inside=0 is the driver's own count of calls still running when Deinit began.
    EXPECT_TRUE(Contains(lines, "TST_Deinit magic=54535431 inside=0")) << "round " << round;
    EXPECT_TRUE(CloseHandle(file));
    // One failing round is enough to show the problem; more would only repeat the messages.
    if (HasFailure()) break;
  }
}

// Loading the same library twice, in any case of letters, returns one handle and counts the loads.
// Two loads therefore need two frees, and the third free is refused.
TEST_F(DeviceManager, LibrariesByName) {
  HMODULE lib = LoadLibraryW(u"tstdrv.dll");
  ASSERT_NE(lib, nullptr);
  HMODULE again = LoadLibraryW(u"TSTDRV.dll");
  EXPECT_EQ(again, lib);
  EXPECT_NE(GetProcAddressW(lib, u"TST_Init"), nullptr);
  EXPECT_EQ(GetProcAddressW(lib, u"TST_Nothing"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(GetProcAddressW(reinterpret_cast<HMODULE>(0x1234), u"TST_Init"), nullptr);  // not a library
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  WCHAR path[MAX_PATH];
  DWORD n = GetModuleFileNameW(lib, path, MAX_PATH);
  ASSERT_GT(n, 10u);
  // "/tstdrv.dll" has 11 characters. The check above makes n at least 11, so the subtraction
  // cannot wrap below zero.
  EXPECT_EQ(std::u16string(path, n).substr(n - 11), u"/tstdrv.dll");
  n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  ASSERT_GT(n, 0u);
  // A null module means the running program. The 15 characters are its file name, so renaming the
  // test program breaks this check.
  EXPECT_EQ(std::u16string(path, n).substr(n - 15), u"/platform_tests");
  WCHAR small[5];
  // Four characters and the terminator fill the buffer. The result is then the buffer size, 5, and
  // the last error tells the cut from a path that fits.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);  // truncated, terminated
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(small[4], 0);
  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(0x1234), path, MAX_PATH), 0u);

  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_TRUE(FreeLibrary(lib));
  EXPECT_FALSE(FreeLibrary(lib));
  auto lines = ceplat::DebugCaptureLines();
  // DllMain saw the first load and the last free only.
  EXPECT_EQ(lines, (std::vector<std::string>{"TST: attach\r\n", "TST: detach\r\n"}));
  EXPECT_EQ(LoadLibraryW(u"nosuch.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

// Both devices run in one copy of the library, so its load count reaches 2, and it must stay
// attached until the second device is gone.
TEST_F(DeviceManager, TwoDevicesOfOneLibrary) {
  HANDLE first = ActivateDeviceEx(u"Drivers\\BuiltIn\\Test", nullptr, 0, nullptr);
  HANDLE second = ActivateDeviceEx(u"Drivers\\BuiltIn\\Second", nullptr, 0, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The next free index and the next active key; the library attached once.
  HANDLE file = CreateFileW(u"TST2:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  auto lines = ceplat::DebugCaptureLines();
  EXPECT_TRUE(Contains(lines, "TST_Init(Drivers\\Active\\02) key=Drivers\\BuiltIn\\Second load=2"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "TST: attach\r\n"), 1);
  EXPECT_TRUE(DeactivateDevice(first));
  EXPECT_FALSE(Contains(ceplat::DebugCaptureLines(), "TST: detach"));  // still in use by the second
  EXPECT_TRUE(DeactivateDevice(second));
  EXPECT_TRUE(Contains(ceplat::DebugCaptureLines(), "TST: detach"));
}

// The helper is killed while it holds the board and has no chance to deactivate its device. The
// claim must end with the process, or the board would stay blocked for good.
TEST_F(DeviceManager, AClaimantThatDiesFreesTheBoard) {
  Helper other({"activate", board_.dir(), "Drivers\\BuiltIn\\Test"});
  ASSERT_EQ(other.ReadLine(), "ok") << other.Stderr();
  other.Kill();
  HANDLE device = ActivateDeviceEx(u"Drivers\\BuiltIn\\Test", nullptr, 0, nullptr);
  EXPECT_NE(device, nullptr) << GetLastError();
  // The check above does not stop the test, so device may be null here.
  if (device) DeactivateDevice(device);
}

// A path names a host file: the same file calls reach it through the host.
TEST(HostFiles, WrittenReadAndRepositioned) {
  char dir[] = "/tmp/qln-hostfile-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path8 = std::string(dir) + "/data.bin";
  // Widening byte by byte is right only because this path is plain ASCII.
  std::u16string path(path8.begin(), path8.end());

  HANDLE out = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  DWORD done = 99;
  EXPECT_TRUE(WriteFile(out, "0123456789", 10, &done, nullptr));
  EXPECT_EQ(done, 10u);
  BYTE back[4] = {};
  // Set to 99 again so that the 0 below must have been written by the failing call.
  done = 99;
  EXPECT_FALSE(ReadFile(out, back, 4, &done, nullptr));  // opened for writing only
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_TRUE(CloseHandle(out));
  // CREATE_NEW never opens an existing file, so the second attempt on the same path fails.
  EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  HANDLE in = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  // The file holds 10 bytes, so 4 back from the end is position 6, and the next four bytes are
  // "6789".
  EXPECT_EQ(SetFilePointer(in, -4, nullptr, FILE_END), 6u);
  EXPECT_TRUE(ReadFile(in, back, 4, &done, nullptr));
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 4), "6789");
  EXPECT_TRUE(ReadFile(in, back, 4, &done, nullptr));  // at the end: nothing more, no failure
  EXPECT_EQ(done, 0u);
  done = 99;
  EXPECT_FALSE(WriteFile(in, "x", 1, &done, nullptr));  // opened for reading only
  EXPECT_EQ(done, 0u);
  EXPECT_TRUE(CloseHandle(in));
  // The file goes first, because rmdir removes only an empty directory.
  unlink(path8.c_str());
  rmdir(dir);
}
