// A second process of a board for the platform tests. Commands:
//   clock <board> <ms>          prints the local time, sleeps ms, prints it again
//   hold <board> <name> <end>   takes the named mutex, prints "held", waits for a
//                               line on standard input, then releases it (end
//                               "release") or ends holding it (end "die")
//   activate <board> <key>      activates the device key; prints "ok" and waits
//                               for a line, or prints "fail <last error>"
//   device <board> <key>        activates the test driver's key and opens TST1:,
//                               prints "ready <pid>", then for each line "power"
//                               prints "calling", asks the driver for its power
//                               counts and prints "downs D ups U while-down W";
//                               for "slow MS" prints "calling", makes a driver
//                               call that takes MS ms and prints "returned";
//                               "end" closes and ends
#include <windows.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board.h"

namespace {

void PrintTime() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  std::printf("%04u-%02u-%02u %02u:%02u:%02u\n", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
  std::fflush(stdout);
}

std::u16string Widen(const char* s) {
  std::u16string out;
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, 0, s, -1, out.data(), n);
  out.pop_back();
  return out;
}

void WaitForLine() {
  char line[64];
  if (!std::fgets(line, sizeof line, stdin)) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: platform_helper clock|hold|activate|device BOARD ...\n");
    return 2;
  }
  std::string command = argv[1];
  simboard::SetBoardDirectory(argv[2]);
  if (command == "clock" && argc == 4) {
    PrintTime();
    Sleep(static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)));
    PrintTime();
    return 0;
  }
  if (command == "hold" && argc == 5) {
    HANDLE m = CreateMutexW(nullptr, FALSE, Widen(argv[3]).c_str());
    if (!m || WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) return 3;
    std::printf("held\n");
    std::fflush(stdout);
    WaitForLine();
    if (std::strcmp(argv[4], "release") == 0) {
      if (!ReleaseMutex(m)) return 4;
      std::printf("released\n");
      std::fflush(stdout);
      WaitForLine();
    }
    return 0;  // "die": the process ends owning the mutex
  }
  if (command == "activate" && argc == 4) {
    HANDLE device = ActivateDeviceEx(Widen(argv[3]).c_str(), nullptr, 0, nullptr);
    if (!device) {
      std::printf("fail %lu\n", static_cast<unsigned long>(GetLastError()));
      return 1;
    }
    std::printf("ok\n");
    std::fflush(stdout);
    WaitForLine();
    DeactivateDevice(device);
    return 0;
  }
  if (command == "device" && argc == 4) {
    HANDLE device = ActivateDeviceEx(Widen(argv[3]).c_str(), nullptr, 0, nullptr);
    HANDLE file = device ? CreateFileW(u"TST1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)
                         : INVALID_HANDLE_VALUE;
    if (file == INVALID_HANDLE_VALUE) {
      std::printf("fail %lu\n", static_cast<unsigned long>(GetLastError()));
      return 1;
    }
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin) && std::strcmp(line, "end\n") != 0) {
      constexpr DWORD kPower = 7;  // the test driver's TST_POWER
      constexpr DWORD kSlow = 6;   // the test driver's TST_SLOW
      DWORD counts[3] = {}, returned = 0;
      if (std::strncmp(line, "slow ", 5) == 0) {
        DWORD ms = static_cast<DWORD>(std::strtoul(line + 5, nullptr, 10)), magic = 0;
        std::printf("calling\n");
        std::fflush(stdout);
        if (!DeviceIoControl(file, kSlow, &ms, sizeof ms, &magic, sizeof magic, &returned, nullptr)) return 3;
        std::printf("returned\n");
        std::fflush(stdout);
        continue;
      }
      if (std::strcmp(line, "power\n") != 0) return 3;
      std::printf("calling\n");  // on the way into the driver; standard output never waits for the board
      std::fflush(stdout);
      if (!DeviceIoControl(file, kPower, nullptr, 0, counts, sizeof counts, &returned, nullptr))
        return 3;
      std::printf("downs %lu ups %lu while-down %lu\n", static_cast<unsigned long>(counts[0]),
                  static_cast<unsigned long>(counts[1]), static_cast<unsigned long>(counts[2]));
      std::fflush(stdout);
    }
    CloseHandle(file);
    DeactivateDevice(device);
    return 0;
  }
  std::fprintf(stderr, "platform_helper: unknown command or wrong arguments: %s\n", command.c_str());
  return 2;
}
