// Dawnbell: stress test of the board's suspend and wake-up path.
//
// Started by hand it runs for ever: each cycle asks the notification service
// to start "Dawnbell.EXE" 20 seconds from now (the real-time-clock alarm is
// what wakes the board again), waits 3 seconds, counts and reports the cycle,
// suspends the whole system, and after the wake-up waits 1 second before the
// next cycle. The process the alarm starts gets the command line
// "AppRunAtTime": it only logs its arguments and ends.
//
// Reports go to the kernel debug output (every line but the banner) and to the
// console (the banner and the cycle count).
#include <windows.h>
#include <nkintr.h>
#include <notify.h>
#include <pm.h>
#include <tchar.h>

// Suspend requests made by this process; the first cycle reports 1.
static DWORD g_suspendCount = 0;

static const DWORD kWakeDelay = 200000000;  // 20 s in the FILETIME's 100 ns units
static const DWORD kWaitBeforeSuspendMs = 3000;
static const DWORD kWaitAfterResumeMs = 1000;
static const TCHAR kProgramName[] = TEXT("Dawnbell.EXE");  // bare name, found by the service

// The argument list the main routine gets: the program's own path, then the
// command line's arguments, then a NULL entry. The three blocks come from the
// local heap; FreeArgumentList gives them back when the main routine returns.
struct ArgumentList {
  int count;
  LPWSTR* items;  // count entries and a NULL
  WCHAR* text;    // the arguments after the path, each NUL-terminated
  LPWSTR path;    // items[0], or NULL when the system could not tell it
};

// Splits the command line the way the platform's start-up does: white space
// separates arguments and leading white space is skipped; a double quote
// switches quoting on and off, and white space inside quotes belongs to the
// argument; every double quote is dropped; a backslash is an ordinary
// character. Counts when text is NULL; otherwise also stores each argument,
// NUL-terminated, in text and its start in items. unitCount receives the
// units the arguments need, terminators included.
static int SplitCommandLine(LPCWSTR commandLine, LPWSTR* items, WCHAR* text, DWORD* unitCount) {
  int count = 0;
  DWORD units = 0;
  LPCWSTR p = commandLine;
  for (;;) {
    while (*p && _istspace(*p)) ++p;
    if (!*p) break;
    if (text) items[count] = text + units;
    BOOL quoted = FALSE;
    while (*p && (quoted || !_istspace(*p))) {
      if (*p == TEXT('"')) {
        quoted = !quoted;
      } else {
        if (text) text[units] = *p;
        ++units;
      }
      ++p;
    }
    if (text) text[units] = 0;
    ++units;
    ++count;
  }
  *unitCount = units;
  return count;
}

// The full path of the program's own file, from the local heap; NULL when the
// system cannot tell it or the heap is exhausted. The buffer grows until the
// path fits, so a long path is never cut short.
static LPWSTR GetProgramPath(void) {
  for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
    LPWSTR path = static_cast<LPWSTR>(LocalAlloc(LPTR, size * sizeof(WCHAR)));
    if (!path) return NULL;
    DWORD length = GetModuleFileNameW(NULL, path, size);
    if (length > 0 && length < size) return path;
    LocalFree(path);
    if (length == 0) return NULL;
  }
  return NULL;
}

// Builds the argument list; FALSE when the heap is exhausted.
static BOOL BuildArgumentList(LPCWSTR commandLine, ArgumentList* list) {
  static WCHAR emptyPath[] = TEXT("");
  if (!commandLine) commandLine = TEXT("");
  DWORD units = 0;
  int count = SplitCommandLine(commandLine, NULL, NULL, &units);
  LPWSTR* items = static_cast<LPWSTR*>(LocalAlloc(LPTR, (count + 2) * sizeof(LPWSTR)));
  WCHAR* text = static_cast<WCHAR*>(LocalAlloc(LPTR, (units + 1) * sizeof(WCHAR)));
  if (!items || !text) {
    LocalFree(items);
    LocalFree(text);
    return FALSE;
  }
  SplitCommandLine(commandLine, items + 1, text, &units);
  LPWSTR path = GetProgramPath();
  items[0] = path ? path : emptyPath;
  items[count + 1] = NULL;
  list->count = count + 1;
  list->items = items;
  list->text = text;
  list->path = path;
  return TRUE;
}

static void FreeArgumentList(ArgumentList* list) {
  LocalFree(list->path);
  LocalFree(list->text);
  LocalFree(list->items);
}

// One pass: alarm 20 s ahead, 3 s wait, count, suspend, 1 s wait.
static void RunCycle(void) {
  SYSTEMTIME time;
  FILETIME fileTime;
  GetLocalTime(&time);
  SystemTimeToFileTime(&time, &fileTime);
  DWORD low = fileTime.dwLowDateTime + kWakeDelay;
  if (low < fileTime.dwLowDateTime) fileTime.dwHighDateTime += 1;  // carry out of the low half
  fileTime.dwLowDateTime = low;
  FileTimeToSystemTime(&fileTime, &time);

  if (CeRunAppAtTime(kProgramName, &time)) {
    NKDbgPrintfW(TEXT("configured alarm for: %d:%d:%d !!!!!!\r\n"), time.wHour, time.wMinute, time.wSecond);
  } else {
    NKDbgPrintfW(TEXT("failed to configure alarm !!!!!!\r\n"));
  }

  Sleep(kWaitBeforeSuspendMs);

  ++g_suspendCount;
  NKDbgPrintfW(TEXT("doing suspend number %lu\r\n"), g_suspendCount);
  _tprintf(TEXT("doing suspend number %lu\r\n"), g_suspendCount);

  SetSystemPowerState(NULL, POWER_STATE_SUSPEND, 0);

  Sleep(kWaitAfterResumeMs);
  NKDbgPrintfW(TEXT("back from suspend\r\n"));
}

// The main routine: logs the arguments; the second instance ends with 0, the
// looping instance never returns.
static int DawnbellMain(int argc, LPWSTR* argv) {
  NKDbgPrintfW(TEXT("argc = %d     APP_RUN_AT_TIME = %s     SYSINTR_RTC_ALARM = %d\r\n"), argc, APP_RUN_AT_TIME,
               SYSINTR_RTC_ALARM);
  for (int i = 0; i < argc; ++i) NKDbgPrintfW(TEXT("argument[%d]: %s\r\n"), i, argv[i]);

  // The service passes the text exactly, so the comparison heeds letter case.
  if (argc > 1 && _tcscmp(argv[1], APP_RUN_AT_TIME) == 0) {
    NKDbgPrintfW(TEXT("new instance of already running app, killing me myself !!!\r\n"));
    return 0;
  }

  _tprintf(TEXT("\r\n\r\n----------- Dawnbell StressTest -----------\r\n"));
  for (;;) RunCycle();
}

extern "C" int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd) {
  ArgumentList arguments;
  if (!BuildArgumentList(lpCmdLine, &arguments)) {
    NKDbgPrintfW(TEXT("Dawnbell: out of memory for the argument list\r\n"));
    return 1;
  }
  int result = DawnbellMain(arguments.count, arguments.items);
  FreeArgumentList(&arguments);
  return result;
}
