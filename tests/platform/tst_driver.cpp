// A small stream driver (prefix TST) that proves the device manager model: it
// reports each entry call on the debug output, answers control codes with known
// results, and sets known last errors.
#include <windows.h>
#include <devload.h>
#include <pkfuncs.h>

#include <cstring>

namespace {

int g_initCount = 0;      // module state: a fresh load starts at 0 again
DWORD g_written = 0;      // bytes accepted by writes since Init
LONG g_openCount = 0;
LONG g_callsInside = 0;   // entry calls running in the driver now
// Power: PowerDown and PowerUp calls since the load, and the entry calls that
// reached the driver between a PowerDown and its PowerUp (never, on a board).
LONG g_powerDowns = 0;
LONG g_powerUps = 0;
LONG g_poweredDown = 0;
LONG g_callsWhileDown = 0;

void NoteCall() {
  if (g_poweredDown) InterlockedIncrement(&g_callsWhileDown);
}

struct Device {
  DWORD magic;
};
struct Open {
  Device* device;
  DWORD access;
};

DWORD ReadDword(LPCWSTR keyPath, LPCWSTR name, DWORD fallback) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, 0, &key) != ERROR_SUCCESS) return fallback;
  DWORD value = fallback, size = sizeof value, type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    value = fallback;
  RegCloseKey(key);
  return value;
}

}  // namespace

extern "C" {

// Control codes of the test driver.
#define TST_ECHO 1          // output = input, count = input length
#define TST_FAIL 2          // FALSE, last error -14
#define TST_WRITTEN 3       // output: DWORD bytes written
#define TST_FILL_CALLER 4   // input: { DWORD address; DWORD length }: fills that caller buffer with 'X'
#define TST_SEEN_ERROR 5    // output: DWORD last error the call found on entry; TRUE without SetLastError
#define TST_SLOW 6          // waits 1 ms (or input: DWORD ms, then says "TST_SLOW done"), then output:
                            // DWORD the device's magic read through the open context
#define TST_POWER 7         // output: DWORD PowerDowns, PowerUps, calls made while powered down

// An open with this share mode is refused without SetLastError.
#define TST_QUIET_SHARE 0x80

BOOL WINAPI DllMain(HANDLE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(static_cast<HMODULE>(instance));
    NKDbgPrintfW(TEXT("TST: attach\r\n"));
  } else if (reason == DLL_PROCESS_DETACH) {
    NKDbgPrintfW(TEXT("TST: detach\r\n"));
  }
  return TRUE;
}

DWORD TST_Init(LPCWSTR activeKey, LPCVOID) {
  ++g_initCount;
  // The active key names the device key in its "Key" value.
  WCHAR deviceKey[128] = {};
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, activeKey, 0, 0, &key) == ERROR_SUCCESS) {
    DWORD size = sizeof deviceKey - sizeof(WCHAR), type = 0;
    RegQueryValueExW(key, TEXT("Key"), nullptr, &type, reinterpret_cast<BYTE*>(deviceKey), &size);
    RegCloseKey(key);
  }
  NKDbgPrintfW(TEXT("TST_Init(%s) key=%s load=%d\r\n"), activeKey, deviceKey, g_initCount);
  if (ReadDword(deviceKey, TEXT("FailInit"), 0)) {
    SetLastError(0x2001);
    return 0;
  }
  auto* device = static_cast<Device*>(LocalAlloc(LPTR, sizeof(Device)));
  device->magic = 0x54535431;
  return reinterpret_cast<DWORD>(device);
}

BOOL TST_PreDeinit(DWORD) {
  NKDbgPrintfW(TEXT("TST_PreDeinit\r\n"));
  return TRUE;
}

BOOL TST_Deinit(DWORD context) {
  NKDbgPrintfW(TEXT("TST_Deinit magic=%08x inside=%d\r\n"), reinterpret_cast<Device*>(context)->magic,
               static_cast<int>(g_callsInside));
  LocalFree(reinterpret_cast<HLOCAL>(context));
  return TRUE;
}

// One open at a time; a second gets ERROR_BUSY.
DWORD TST_Open(DWORD context, DWORD access, DWORD share) {
  NoteCall();
  if (share == TST_QUIET_SHARE) return 0;
  if (InterlockedCompareExchange(&g_openCount, 1, 0) != 0) {
    NKDbgPrintfW(TEXT("TST_Open refused\r\n"));
    SetLastError(ERROR_BUSY);
    return 0;
  }
  auto* open = static_cast<Open*>(LocalAlloc(LPTR, sizeof(Open)));
  open->device = reinterpret_cast<Device*>(context);
  open->access = access;
  NKDbgPrintfW(TEXT("TST_Open access=%08x share=%u\r\n"), access, share);
  return reinterpret_cast<DWORD>(open);
}

BOOL TST_PreClose(DWORD) {
  NKDbgPrintfW(TEXT("TST_PreClose\r\n"));
  return TRUE;
}

BOOL TST_Close(DWORD openContext) {
  NoteCall();
  NKDbgPrintfW(TEXT("TST_Close\r\n"));
  LocalFree(reinterpret_cast<HLOCAL>(openContext));
  InterlockedExchange(&g_openCount, 0);
  return TRUE;
}

// Writes up to 100 bytes at a time; more fails with last error -7.
DWORD TST_Write(DWORD, LPCVOID, DWORD count) {
  NoteCall();
  if (count > 100) {
    SetLastError(static_cast<DWORD>(-7));
    return static_cast<DWORD>(-1);
  }
  g_written += count;
  SetLastError(0);
  return count;
}

// Reads up to 100 bytes; more fails without SetLastError.
DWORD TST_Read(DWORD, LPVOID buffer, DWORD count) {
  NoteCall();
  if (count > 100) return static_cast<DWORD>(-1);
  std::memset(buffer, 0xA5, count);
  return count;
}

// amount + 1000 * type; -1 from the start is the failure value, without SetLastError.
DWORD TST_Seek(DWORD, LONG amount, DWORD type) {
  NoteCall();
  return static_cast<DWORD>(amount) + type * 1000;
}

BOOL TST_IOControl(DWORD openContext, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD actual) {
  DWORD seen = GetLastError();
  NoteCall();
  switch (code) {
    case TST_POWER: {
      if (outSize < 3 * sizeof(DWORD)) break;
      DWORD counts[3] = {static_cast<DWORD>(g_powerDowns), static_cast<DWORD>(g_powerUps),
                         static_cast<DWORD>(g_callsWhileDown)};
      std::memcpy(out, counts, sizeof counts);
      *actual = sizeof counts;
      return TRUE;
    }
    case TST_SLOW: {
      if (outSize < sizeof(DWORD)) break;
      InterlockedIncrement(&g_callsInside);
      DWORD ms = 1;
      if (in && inSize >= sizeof(DWORD)) std::memcpy(&ms, in, sizeof ms);
      Sleep(ms);
      if (in && inSize >= sizeof(DWORD)) NKDbgPrintfW(TEXT("TST_SLOW done\r\n"));
      DWORD magic = reinterpret_cast<Open*>(openContext)->device->magic;
      std::memcpy(out, &magic, sizeof magic);
      *actual = sizeof magic;
      InterlockedDecrement(&g_callsInside);
      return TRUE;
    }
    case TST_SEEN_ERROR:
      if (outSize < sizeof(DWORD)) break;
      std::memcpy(out, &seen, sizeof(DWORD));
      *actual = sizeof(DWORD);
      return TRUE;
    case TST_ECHO:
      if (outSize < inSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      std::memcpy(out, in, inSize);
      *actual = inSize;
      SetLastError(0);
      return TRUE;
    case TST_FAIL:
      SetLastError(static_cast<DWORD>(-14));
      return FALSE;
    case TST_WRITTEN:
      if (outSize < sizeof(DWORD)) break;
      std::memcpy(out, &g_written, sizeof(DWORD));
      *actual = sizeof(DWORD);
      return TRUE;
    case TST_FILL_CALLER: {
      if (inSize < 8) break;
      DWORD address, length;
      std::memcpy(&address, in, 4);
      std::memcpy(&length, in + 4, 4);
      PVOID mapped = nullptr;
      HRESULT hr = CeOpenCallerBuffer(&mapped, reinterpret_cast<PVOID>(address), length, ARG_O_PTR, FALSE);
      if (FAILED(hr)) {
        NKDbgPrintfW(TEXT("TST: caller buffer %08x refused\r\n"), address);
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
      }
      std::memset(mapped, 'X', length);
      CeCloseCallerBuffer(mapped, reinterpret_cast<PVOID>(address), length, ARG_O_PTR);
      SetLastError(0);
      return TRUE;
    }
    default:
      // A code it does not know: FALSE, the caller's last error left as it was.
      return FALSE;
  }
  // A known code with buffers that do not fit.
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

void TST_PowerDown(DWORD) {
  InterlockedIncrement(&g_powerDowns);
  InterlockedExchange(&g_poweredDown, 1);
  NKDbgPrintfW(TEXT("TST_PowerDown\r\n"));
}
void TST_PowerUp(DWORD) {
  InterlockedIncrement(&g_powerUps);
  InterlockedExchange(&g_poweredDown, 0);
  NKDbgPrintfW(TEXT("TST_PowerUp\r\n"));
}

}  // extern "C"
