// A program that registers a program with the notification service and then
// only sleeps (and, when asked, suspends the board once): what the service
// does with a request while its registrant runs, has ended, or suspends.
//   alarm_helper DELAY_MS|- SLEEP_MS [suspend|-] [NAME]
// DELAY_MS "-" registers nothing (a program that only moves the clock on);
// NAME defaults to "Dawnbell.EXE".
//   alarm_helper tick
// writes "tick N" to the debug output every 50 ms until it is ended, as one of
// the board's programs (which a reset of the board ends).
#include <windows.h>
#include <notify.h>
#include <pm.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "host.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "tick") == 0) {
    ceplat::JoinBoardAsProgram();
    for (unsigned n = 1;; ++n) {
      NKDbgPrintfW(TEXT("tick %u\r\n"), n);
      Sleep(50);
    }
  }
  if (argc < 3) return 2;
  std::u16string name = u"Dawnbell.EXE";
  if (argc > 4) {
    int units = MultiByteToWideChar(CP_UTF8, 0, argv[4], -1, nullptr, 0);
    name.assign(static_cast<size_t>(units > 0 ? units - 1 : 0), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, argv[4], -1, name.data(), units);
  }
  if (std::strcmp(argv[1], "-") != 0) {
    SYSTEMTIME now;
    FILETIME ft;
    GetLocalTime(&now);
    SystemTimeToFileTime(&now, &ft);
    ULARGE_INTEGER t;
    t.LowPart = ft.dwLowDateTime;
    t.HighPart = ft.dwHighDateTime;
    t.QuadPart += std::strtoull(argv[1], nullptr, 10) * 10000;
    ft.dwLowDateTime = t.LowPart;
    ft.dwHighDateTime = t.HighPart;
    SYSTEMTIME when;
    FileTimeToSystemTime(&ft, &when);
    if (!CeRunAppAtTime(name.c_str(), &when)) return 3;
  }
  Sleep(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
  NKDbgPrintfW(TEXT("helper: slept\r\n"));
  if (argc > 3 && std::strcmp(argv[3], "suspend") == 0) SetSystemPowerState(nullptr, POWER_STATE_SUSPEND, 0);
  return 0;
}
