// A program that registers "Dawnbell.EXE" with the notification service and
// then only sleeps (and, when asked, suspends the board once): what the service
// does with a request while nobody, or somebody, suspends the board.
//   alarm_helper DELAY_MS SLEEP_MS [suspend]
#include <windows.h>
#include <notify.h>
#include <pm.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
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
  if (!CeRunAppAtTime(TEXT("Dawnbell.EXE"), &when)) return 3;
  Sleep(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
  NKDbgPrintfW(TEXT("helper: slept\r\n"));
  if (argc > 3 && std::strcmp(argv[3], "suspend") == 0) SetSystemPowerState(nullptr, POWER_STATE_SUSPEND, 0);
  return 0;
}
