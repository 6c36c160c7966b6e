// Quillon, the flash update driver: DLL entry, the stream entry points of the
// device's life (init, open, close, deinit) and the module-wide state.
//
// One client at a time opens QLN1:. The open loads the boot loader's
// configuration block from flash into one block buffer (RedBoot: the FIS
// directory's block; U-Boot: the environment block); control calls change that
// copy, and the close writes it back when it is dirty.
#include <bsp.h>
#include <ceddk.h>
#include <pkfuncs.h>
#include <string.h>
#include <windows.h>

#include "quillon_internal.h"

// ---- module-wide state (one set per loaded DLL) ---------------------------------------
HINSTANCE g_dllInstance;
HANDLE g_controllerLock;
volatile BYTE* g_bootArgs;
BootLoaderKind g_bootLoaderKind;
LONG g_selectedIndex;
ImageDescriptor g_selectedDescriptor;
BYTE* g_fisBlock;
BYTE* g_envBlock;
DWORD g_envStoredCrc;
BYTE* g_envEnd;
DWORD g_envVariableCount;

namespace {

// Driver instances that use the module-wide lock handle and controller windows:
// raised by QLN_Init once its settings are read, lowered by its failure or by
// QLN_Deinit. A second instance shares what the first created and mapped; only
// the last one to go gives them back, so an instance never works without them.
LONG g_controllerUsers;

const WCHAR kLockName[] = TEXT("NAND_Flash_Controller_Lock");
const WCHAR kOpenName[] = TEXT("QLN_Open");
const DWORD kKeyValueBytes = 0x200;  // "Key": 256 UTF-16 units with the terminator
const UINT_PTR kLowestPointer = 0x10000;

DeviceContext* AsDevice(DWORD value) { return reinterpret_cast<DeviceContext*>(static_cast<UINT_PTR>(value)); }
OpenContext* AsOpen(DWORD value) { return reinterpret_cast<OpenContext*>(static_cast<UINT_PTR>(value)); }
DWORD AsValue(const void* pointer) { return static_cast<DWORD>(reinterpret_cast<UINT_PTR>(pointer)); }

DWORD ReadDwordValue(HKEY key, LPCWSTR name) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExW(key, name, NULL, NULL, reinterpret_cast<LPBYTE>(&value), &size) != ERROR_SUCCESS) return 0;
  return value;
}

// Length of the active key path in UTF-16 units, measured under a guard: a path
// that cannot be read to its terminator measures 0. Only the readable prefix of
// the caller's memory (ReadableCallerBytes) is looked at, so it never faults.
DWORD GuardedPathLength(LPCWSTR path) {
  const DWORD kMaxUnits = 0x8000;
  PVOID source = const_cast<WCHAR*>(path);
  const DWORD readable = ReadableCallerBytes(source, kMaxUnits * sizeof(WCHAR));
  const DWORD units = readable / sizeof(WCHAR);
  if (units == 0) return 0;
  PVOID mapped = NULL;
  if (FAILED(CeOpenCallerBuffer(&mapped, source, units * sizeof(WCHAR), ARG_I_PTR, FALSE)) || mapped == NULL) return 0;
  const WCHAR* text = static_cast<const WCHAR*>(mapped);
  DWORD length = 0;
  while (length < units && text[length] != 0) ++length;
  CeCloseCallerBuffer(mapped, source, units * sizeof(WCHAR), ARG_I_PTR);
  return length < units ? length : 0;
}

void UnmapBootArgs() {
  if (g_bootArgs != NULL) {
    MmUnmapIoSpace(const_cast<BYTE*>(g_bootArgs), BSP_ARGS_SIZE);
    g_bootArgs = NULL;
  }
}

// One instance stops using the lock handle and the controller windows; the last
// closes the handle and unmaps the windows. True when it was the last.
bool ReleaseController() {
  if (InterlockedDecrement(&g_controllerUsers) > 0) return false;
  g_controllerUsers = 0;
  if (g_controllerLock != NULL) {
    CloseHandle(g_controllerLock);
    g_controllerLock = NULL;
  }
  NandUnmapController();
  return true;
}

// What a failing QLN_Init gives back: the context; and, when no other instance
// uses them, the lock handle, the controller windows and the boot-argument
// window it mapped.
DWORD FailInit(DeviceContext* device) {
  if (ReleaseController()) UnmapBootArgs();
  LocalFree(device);
  return 0;
}

// Frees the block buffers of an open that failed after it took them.
void FreeBlockBuffers() {
  if (g_fisBlock != NULL) {
    LocalFree(g_fisBlock);
    g_fisBlock = NULL;
  }
  if (g_envBlock != NULL) {
    LocalFree(g_envBlock);
    g_envBlock = NULL;
  }
}

}  // namespace

// ---- DLL entry ------------------------------------------------------------------------
extern "C" BOOL WINAPI DllMain(HANDLE instance, DWORD reason, LPVOID reserved) {
  UNREFERENCED_PARAMETER(reserved);
  g_dllInstance = static_cast<HINSTANCE>(instance);
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(static_cast<HMODULE>(instance));
  return TRUE;
}

// ---- registry -------------------------------------------------------------------------
void ReadDeviceSettings(LPCWSTR activeKeyPath, DeviceContext* device) {
  g_envRedundant.enabled = FALSE;  // the single environment block unless the device key says otherwise
  if (reinterpret_cast<UINT_PTR>(activeKeyPath) < kLowestPointer || GuardedPathLength(activeKeyPath) == 0) return;

  HKEY activeKey = NULL;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, activeKeyPath, 0, 0, &activeKey) != ERROR_SUCCESS) return;
  // Zero-filled, so that a "Key" stored without its terminator (raw bytes) still
  // ends right after its last unit instead of running on into stack contents.
  WCHAR deviceKeyPath[kKeyValueBytes / sizeof(WCHAR)];
  memset(deviceKeyPath, 0, sizeof(deviceKeyPath));
  DWORD size = sizeof(deviceKeyPath);
  LONG queried = RegQueryValueExW(activeKey, TEXT("Key"), NULL, NULL, reinterpret_cast<LPBYTE>(deviceKeyPath), &size);
  RegCloseKey(activeKey);
  if (queried != ERROR_SUCCESS) return;
  deviceKeyPath[ARRAYSIZE(deviceKeyPath) - 1] = 0;

  HKEY deviceKey = NULL;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, deviceKeyPath, 0, 0, &deviceKey) != ERROR_SUCCESS) return;
  device->fisDirectory = ReadDwordValue(deviceKey, TEXT("FISDirectory"));
  device->redBootConfig = ReadDwordValue(deviceKey, TEXT("RedBootConfig"));
  g_envRedundant.enabled = ReadDwordValue(deviceKey, TEXT("EnvRedundant")) != 0;
  RegCloseKey(deviceKey);
}

// ---- init and deinit --------------------------------------------------------------------
extern "C" DWORD QLN_Init(LPCWSTR activeKeyPath, LPCVOID busContext) {
  UNREFERENCED_PARAMETER(busContext);
  DeviceContext* device = static_cast<DeviceContext*>(LocalAlloc(LPTR, sizeof(DeviceContext)));
  if (device == NULL) {
    SetLastError(static_cast<DWORD>(QLN_ERR_NO_MEMORY));
    return 0;
  }
  device->size = DEVICE_CONTEXT_SIZE;
  ReadDeviceSettings(activeKeyPath, device);
  if (device->fisDirectory == 0 || device->redBootConfig == 0) {
    LocalFree(device);
    return 0;
  }

  // Opens the same lock when the system's NAND driver created it first. An
  // instance already running keeps its handle, which this one shares.
  InterlockedIncrement(&g_controllerUsers);
  if (g_controllerLock == NULL) g_controllerLock = CreateMutexW(NULL, FALSE, kLockName);
  if (g_controllerLock == NULL) return FailInit(device);

  if (!NandMapController()) return FailInit(device);

  memset(&g_nandGeometry, 0, sizeof(g_nandGeometry));
  NandFillDefaults(g_nandGeometry);
  NandFillDefaults(NandController.params);

  if (g_bootArgs == NULL) {
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = 0;
    physical.LowPart = BSP_ARGS_PHYSICAL_BASE;
    g_bootArgs = static_cast<volatile BYTE*>(MmMapIoSpace(physical, BSP_ARGS_SIZE, FALSE));
    if (g_bootArgs == NULL) {
      ERRORMSG(TRUE, (TEXT("MmMapIoSpace for Args failed!\r\n")));
      SetLastError(static_cast<DWORD>(QLN_ERR_MAP_ARGS));
      return FailInit(device);
    }
  }

  g_selectedIndex = -1;
  memset(&g_selectedDescriptor, 0, sizeof(g_selectedDescriptor));
  DropPendingPage();
  ForgetReadBackPlace();

  NandLockController();
  NandSetClock(true);
  bool ready = LoadBadBlockTable() &&
               KernelIoControl(IOCTL_HAL_QUERY_BOOT_LOADER, NULL, 0, &g_bootLoaderKind, sizeof(g_bootLoaderKind),
                               NULL) != FALSE;
  NandSetClock(false);
  NandUnlockController();
  if (!ready) return FailInit(device);
  return AsValue(device);
}

extern "C" BOOL QLN_PreDeinit(DWORD deviceContext) {
  UNREFERENCED_PARAMETER(deviceContext);
  return TRUE;
}

extern "C" BOOL QLN_Deinit(DWORD deviceContext) {
  NKDbgPrintfW(TEXT("QLN_Deinit++ dwContex:%x\r\n"), deviceContext);
  UnmapBootArgs();
  DeviceContext* device = AsDevice(deviceContext);
  if (device != NULL && device->size == DEVICE_CONTEXT_SIZE) {
    // Only a valid context was counted as a user of the lock and the windows.
    ReleaseController();
    LocalFree(device);
  }
  NKDbgPrintfW(TEXT("QLN_Deinit--\r\n"));
  return TRUE;
}

// ---- open and close -----------------------------------------------------------------------
extern "C" DWORD QLN_Open(DWORD deviceContext, DWORD accessCode, DWORD shareMode) {
  UNREFERENCED_PARAMETER(accessCode);
  UNREFERENCED_PARAMETER(shareMode);
  DeviceContext* device = AsDevice(deviceContext);
  if (device == NULL || device->size != DEVICE_CONTEXT_SIZE) return 0;

  // Test and raise of the open count in one step: two opens cannot both pass.
  if (InterlockedCompareExchange(&device->openCount, 1, 0) != 0) {
    SetLastError(static_cast<DWORD>(QLN_ERR_IN_USE));
    return 0;
  }
  ForgetErasedPages();
  OpenContext* open = static_cast<OpenContext*>(LocalAlloc(LPTR, sizeof(OpenContext)));
  if (open == NULL) {
    InterlockedExchange(&device->openCount, 0);
    return 0;
  }
  open->device = device;
  g_configUnreadable = FALSE;

  bool loaded = false;
  if (g_bootLoaderKind == BOOT_LOADER_REDBOOT) {
    g_fisBlock = static_cast<BYTE*>(LocalAlloc(LPTR, NandController.params.blockBytes));
    if (g_fisBlock == NULL) {
      SetLastError(static_cast<DWORD>(QLN_ERR_NO_MEMORY));
    } else {
      loaded = LoadFisBlock(device, g_fisBlock);
    }
  } else if (g_bootLoaderKind == BOOT_LOADER_UBOOT) {
    loaded = OpenUBootEnvironment(device);
  } else {
    // A kind the driver has no configuration format for: say so with a code, so
    // that the client can tell this refusal from a configuration that failed to load.
    NKDbgPrintfW(TEXT("[%s]: boot loader kind %u is neither RedBoot (1) nor U-Boot (2)\r\n"), kOpenName,
                 g_bootLoaderKind);
    SetLastError(static_cast<DWORD>(QLN_ERR_NOT_SUPPORTED));
  }
  if (!loaded) {
    // Give back what this open took, so the device is not left "in use".
    FreeBlockBuffers();
    LocalFree(open);
    InterlockedExchange(&device->openCount, 0);
    return 0;
  }
  return AsValue(open);
}

extern "C" BOOL QLN_PreClose(DWORD openContext) {
  UNREFERENCED_PARAMETER(openContext);
  return TRUE;
}

extern "C" BOOL QLN_Close(DWORD openContext) {
  OpenContext* open = AsOpen(openContext);
  DeviceContext* device = open->device;
  // Every byte the client wrote reaches the flash: the page its last write left
  // partly filled is programmed now (a failure is told in a debug line).
  ProgramPendingPage(open);
  if (g_fisBlock != NULL) {
    if (device->fisDirty) {
      NKDbgPrintfW(TEXT("writing FIS block back ...\r\n"));
      WriteFisBlock(device, g_fisBlock);
    }
    NKDbgPrintfW(TEXT("freeing memory for FIS block ...\r\n"));
    LocalFree(g_fisBlock);
    g_fisBlock = NULL;
  }
  if (g_envBlock != NULL) {
    if (device->envDirty) {
      NKDbgPrintfW(TEXT("writing environment block back ...\r\n"));
      WriteEnvBlock(device, g_envBlock);
    }
    NKDbgPrintfW(TEXT("freeing memory for environment block ...\r\n"));
    LocalFree(g_envBlock);
    g_envBlock = NULL;
  }
  if (device->openCount != 0) device->openCount -= 1;
  LocalFree(open);
  return TRUE;
}

// ---- the rest of the stream interface -------------------------------------------------------
extern "C" DWORD QLN_Read(DWORD openContext, LPVOID buffer, DWORD count) {
  UNREFERENCED_PARAMETER(openContext);
  UNREFERENCED_PARAMETER(buffer);
  UNREFERENCED_PARAMETER(count);
  return 0;  // reading is not supported
}

extern "C" DWORD QLN_Seek(DWORD openContext, LONG distance, DWORD method) {
  UNREFERENCED_PARAMETER(openContext);
  UNREFERENCED_PARAMETER(distance);
  UNREFERENCED_PARAMETER(method);
  return 0;  // the write position moves only by selection and writes
}

extern "C" void QLN_PowerDown(DWORD deviceContext) { UNREFERENCED_PARAMETER(deviceContext); }

extern "C" void QLN_PowerUp(DWORD deviceContext) { UNREFERENCED_PARAMETER(deviceContext); }
