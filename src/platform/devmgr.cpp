// The device manager and the file calls of stream devices.
//
// ActivateDeviceEx(device key): reads the key's "Dll" and "Prefix" (and an
// optional "Index"), claims the board for this process, creates the active key
// Drivers\Active\NN with "Key" (the device key) and "Name", loads the library
// the "Dll" value names, calls its DllMain with DLL_PROCESS_ATTACH, finds the
// PREFIX_xxx entry points by name and calls PREFIX_Init with the active key's
// path. The device is then named PREFIX + index + ":" ("QLN1:"), which
// CreateFileW opens. DeactivateDevice undoes it all in reverse.
//
// A library name is looked up in SIMBOARD_DLL_PATH (directories separated by
// ':'), the board's program directory and the running program's directory; a
// file is matched without regard to case when no exact match exists, as the
// platform's file system does.
//
// The file calls on a device run the driver's entry point on the caller's
// thread and hand back its result and the thread's last error as the driver
// left them: a driver that fails without calling SetLastError leaves the
// caller's earlier last error in place. Only the calls' own failures (a bad or
// closed handle, no such device, an entry point the driver lacks) set a code.
//
// One process at a time may load drivers on a board: the claim is an flock on
// <board>/device-manager.lock that holds the claimant's pid.
#include <windows.h>
#include <devload.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "board.h"
#include "host.h"
#include "platform_internal.h"

using ceplat::detail::KernelObject;
using ceplat::detail::Utf16ToUtf8Lossy;

namespace {

std::string U8(const std::u16string& s) { return Utf16ToUtf8Lossy(s); }
std::u16string U16(const std::string& s) { return ceplat::detail::Utf8ToUtf16Lossy(s); }

std::u16string FoldName(std::u16string s) {
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return s;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ExecutableDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string path(buf);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
}

// The directories a library name is looked up in, in order.
std::vector<std::string> LibrarySearchDirs() {
  std::vector<std::string> dirs;
  if (const char* env = std::getenv("SIMBOARD_DLL_PATH")) {
    std::string list = env;
    for (size_t pos = 0; pos <= list.size();) {
      size_t colon = list.find(':', pos);
      if (colon == std::string::npos) colon = list.size();
      if (colon > pos) dirs.push_back(list.substr(pos, colon - pos));
      pos = colon + 1;
    }
  }
  const std::string& programDir = simboard::Config().programDir;
  if (!programDir.empty()) dirs.push_back(programDir);
  dirs.push_back(ExecutableDir());
  return dirs;
}

// Full path of a library file, or empty; `looked` lists the places tried.
std::string FindLibrary(const std::string& name, std::string* looked) {
  if (name.find('/') != std::string::npos) {
    *looked = name;
    return FileExists(name) ? name : std::string();
  }
  for (const std::string& dir : LibrarySearchDirs()) {
    if (!looked->empty()) *looked += ", ";
    *looked += dir;
    std::string exact = dir + "/" + name;
    if (FileExists(exact)) return exact;
    if (DIR* d = opendir(dir.c_str())) {
      std::string match;
      while (dirent* e = readdir(d)) {
        if (strcasecmp(e->d_name, name.c_str()) == 0 && FileExists(dir + "/" + e->d_name)) {
          match = dir + "/" + e->d_name;
          break;
        }
      }
      closedir(d);
      if (!match.empty()) return match;
    }
  }
  return std::string();
}

// ---- libraries ------------------------------------------------------------------------
// Every library this process loaded (LoadLibraryW or the device manager), with
// its load count: DllMain sees the first load (DLL_PROCESS_ATTACH) and the last
// unload (DLL_PROCESS_DETACH) only, as on the platform.
std::recursive_mutex g_managerMutex;

std::map<void*, int>& LoadCounts() {
  static auto* counts = new std::map<void*, int>;
  return *counts;
}

void ManagerLine(const std::string& text) { std::fprintf(stderr, "device manager: %s\n", text.c_str()); }

// Loads a library file; NULL with the last error set (and a line on standard
// error naming `who` and the cause) when it cannot be loaded or refuses to attach.
void* AcquireLibrary(const std::string& path, const std::string& who) {
  std::lock_guard<std::recursive_mutex> lock(g_managerMutex);
  dlerror();
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    ManagerLine(who + ": cannot load " + path + ": " + (why ? why : "unknown reason"));
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (LoadCounts()[library]++ == 0) {
    auto entry = reinterpret_cast<PFN_DLL_ENTRY>(dlsym(library, "DllMain"));
    if (entry && !entry(library, DLL_PROCESS_ATTACH, nullptr)) {
      ManagerLine(who + ": DllMain of " + path + " refused DLL_PROCESS_ATTACH");
      LoadCounts().erase(library);
      dlclose(library);
      SetLastError(ERROR_DLL_INIT_FAILED);
      return nullptr;
    }
  }
  return library;
}

// Drops one load; false for a handle that is not a loaded library.
bool ReleaseLibrary(void* library) {
  std::lock_guard<std::recursive_mutex> lock(g_managerMutex);
  auto it = LoadCounts().find(library);
  if (it == LoadCounts().end()) return false;
  if (--it->second == 0) {
    LoadCounts().erase(it);
    if (auto entry = reinterpret_cast<PFN_DLL_ENTRY>(dlsym(library, "DllMain")))
      entry(library, DLL_PROCESS_DETACH, nullptr);
  }
  dlclose(library);
  return true;
}

// ---- one loaded stream driver ---------------------------------------------------------
struct OpenDevice;

struct Driver {
  std::u16string deviceKey;   // as given to ActivateDeviceEx
  std::u16string activeKey;   // "Drivers\Active\NN"
  std::u16string prefix;      // "QLN"
  DWORD index = 0;
  std::u16string name;        // "QLN1:"
  std::string dllName;        // the "Dll" value
  std::string libraryPath;
  std::string boardDir;
  void* library = nullptr;
  PFN_INIT init = nullptr;
  PFN_PREDEINIT preDeinit = nullptr;
  PFN_DEINIT deinit = nullptr;
  PFN_OPEN open = nullptr;
  PFN_PRECLOSE preClose = nullptr;
  PFN_CLOSE close = nullptr;
  PFN_READ read = nullptr;
  PFN_WRITE write = nullptr;
  PFN_SEEK seek = nullptr;
  PFN_IOCONTROL ioControl = nullptr;
  PFN_POWERUP powerUp = nullptr;
  PFN_POWERDOWN powerDown = nullptr;
  DWORD context = 0;          // what Init returned
  bool active = false;
  std::vector<std::weak_ptr<OpenDevice>> opens;
};

// An open handle on a device (CreateFileW of "QLN1:").
struct OpenDevice : KernelObject {
  std::shared_ptr<Driver> driver;
  DWORD context = 0;   // what Open returned
  bool closed = false;

  BOOL Close() override;
};

// The handle ActivateDeviceEx returns; only DeactivateDevice ends it.
struct DeviceHandle : KernelObject {
  std::shared_ptr<Driver> driver;
  bool Closable() const override { return false; }
};

// A plain host file (CreateFileW of a path).
struct HostFile : KernelObject {
  int fd = -1;
  BOOL Close() override {
    int rc = ::close(fd);
    fd = -1;
    return rc == 0;
  }
};

struct BoardClaim {
  int fd = -1;
  pid_t pid = 0;     // the process that made the claim (a forked child has not)
  int devices = 0;
};

std::vector<std::shared_ptr<Driver>> g_drivers;  // active, in activation order
std::map<std::string, BoardClaim> g_claims;      // by board directory

// Claims the board for this process; false (ERROR_DEVICE_IN_USE set) when another holds it.
bool ClaimBoard(const std::string& dir) {
  BoardClaim& claim = g_claims[dir];
  if (claim.fd >= 0 && claim.pid != getpid()) {
    // Inherited across fork: the claim is the parent's, not ours.
    ::close(claim.fd);
    claim = BoardClaim{};
  }
  if (claim.fd >= 0) {
    ++claim.devices;
    return true;
  }
  std::string path = dir + "/device-manager.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    ManagerLine("cannot open " + path + " (" + std::strerror(errno) + "); is " + dir + " a board directory?");
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    std::string holder = n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string("unknown");
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    ManagerLine("board " + dir + " is in use by process " + holder +
                "; one process at a time may load drivers on a board, end that process or use another board");
    ::close(fd);
    SetLastError(ERROR_DEVICE_IN_USE);
    return false;
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The claim holds without the note; a rival only loses the holder's pid in its message.
  }
  claim.fd = fd;
  claim.pid = getpid();
  claim.devices = 1;
  return true;
}

void ReleaseBoard(const std::string& dir) {
  auto it = g_claims.find(dir);
  if (it == g_claims.end() || it->second.fd < 0 || it->second.pid != getpid()) return;
  if (--it->second.devices > 0) return;
  if (ftruncate(it->second.fd, 0) != 0) {
  }
  flock(it->second.fd, LOCK_UN);
  ::close(it->second.fd);
  g_claims.erase(it);
}

bool QueryString(HKEY key, const char16_t* name, std::u16string* out) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return false;
  std::vector<BYTE> data(size + 2, 0);
  if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return false;
  out->clear();
  for (DWORD i = 0; i + 1 < size; i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (!c) break;
    out->push_back(c);
  }
  return true;
}

bool QueryDword(HKEY key, const char16_t* name, DWORD* out) {
  DWORD type = 0, size = sizeof(DWORD);
  return RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(out), &size) == ERROR_SUCCESS &&
         type == REG_DWORD && size == sizeof(DWORD);
}

template <typename F>
F Entry(Driver& d, const char* suffix) {
  std::string symbol = U8(d.prefix) + "_" + suffix;
  return reinterpret_cast<F>(dlsym(d.library, symbol.c_str()));
}

void UnloadLibrary(Driver& d) {
  if (!d.library) return;
  auto it = LoadCounts().find(d.library);
  bool last = it != LoadCounts().end() && it->second == 1;
  ReleaseLibrary(d.library);
  d.library = nullptr;
  if (!last) return;
  // A library that stays resident keeps its module state into the next load.
  if (void* still = dlopen(d.libraryPath.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still);
    static bool warned = false;
    if (!warned) {
      warned = true;
      ManagerLine(d.dllName + " stays loaded after its unload (" + d.libraryPath +
                  " is marked not to be unloaded); its module state carries over to the next load");
    }
  }
}

// Ends one driver: open handles closed, PreDeinit, Deinit, unload, active key removed.
void StopDriver(const std::shared_ptr<Driver>& d) {
  d->active = false;
  for (auto& weak : d->opens) {
    if (auto open = weak.lock()) {
      if (!open->closed) {
        open->closed = true;
        if (d->preClose) d->preClose(open->context);
        if (d->close) d->close(open->context);
      }
    }
  }
  d->opens.clear();
  if (d->preDeinit) d->preDeinit(d->context);
  if (d->deinit) d->deinit(d->context);
  UnloadLibrary(*d);
  ceplat::detail::RegistryDeleteKey(d->activeKey);
  ReleaseBoard(d->boardDir);
}

BOOL OpenDevice::Close() {
  std::shared_ptr<Driver> d = driver;
  if (closed || !d->active) return TRUE;  // already closed by the device's deactivation
  closed = true;
  if (d->preClose) d->preClose(context);
  BOOL ok = d->close ? d->close(context) : TRUE;
  return ok;
}

std::shared_ptr<Driver> FindDevice(const std::u16string& name) {
  std::u16string folded = FoldName(name);
  for (auto& d : g_drivers)
    if (d->active && FoldName(d->name) == folded) return d;
  return nullptr;
}

// The open device behind a handle; sets the last error when there is none.
std::shared_ptr<OpenDevice> OpenFor(HANDLE h) {
  auto open = ceplat::detail::LookupHandleAs<OpenDevice>(h);
  if (!open) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (open->closed || !open->driver->active) {
    SetLastError(ERROR_DEVICE_REMOVED);
    return nullptr;
  }
  return open;
}

// One WriteFile or ReadFile: a host file through write(2) or read(2), a device
// through the driver's Write or Read entry point, whose result -1 is a failure
// with the last error the driver left. The count done is 0 unless it succeeds.
template <typename Buffer, typename Entry>
BOOL TransferBytes(HANDLE handle, Buffer buffer, DWORD count, LPDWORD done, ssize_t (*host)(int, Buffer, size_t),
                   Entry Driver::*entry) {
  if (done) *done = 0;
  if (auto file = ceplat::detail::LookupHandleAs<HostFile>(handle)) {
    ssize_t n = host(file->fd, buffer, count);
    if (n < 0) {
      SetLastError(ERROR_GEN_FAILURE);
      return FALSE;
    }
    if (done) *done = static_cast<DWORD>(n);
    return TRUE;
  }
  auto open = OpenFor(handle);
  if (!open) return FALSE;
  Entry call = (*open->driver).*entry;
  if (!call) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  DWORD n = call(open->context, buffer, count);
  if (n == static_cast<DWORD>(-1)) return FALSE;
  if (done) *done = n;
  return TRUE;
}

// The instance handle a program's WinMain is given (see winmain.cpp).
const HMODULE kProgramInstance = reinterpret_cast<HMODULE>(0x00010000);

// True for a library handle this process got from LoadLibraryW or the device
// manager: only those are handed to the dynamic loader, so a stray handle gives
// an error instead of a fault.
bool KnownLibrary(HMODULE h) {
  std::lock_guard<std::recursive_mutex> lock(g_managerMutex);
  return LoadCounts().count(h) != 0;
}

}  // namespace

namespace ceplat {

void PowerDownDevices() {
  std::vector<std::shared_ptr<Driver>> drivers;
  {
    std::lock_guard<std::recursive_mutex> lock(g_managerMutex);
    drivers = g_drivers;
  }
  for (auto it = drivers.rbegin(); it != drivers.rend(); ++it)
    if ((*it)->active && (*it)->powerDown) (*it)->powerDown((*it)->context);
}

void PowerUpDevices() {
  std::vector<std::shared_ptr<Driver>> drivers;
  {
    std::lock_guard<std::recursive_mutex> lock(g_managerMutex);
    drivers = g_drivers;
  }
  for (auto& d : drivers)
    if (d->active && d->powerUp) d->powerUp(d->context);
}

}  // namespace ceplat

extern "C" {

HANDLE WINAPI ActivateDeviceEx(LPCWSTR lpszDevKey, LPCVOID lpRegEnts, DWORD cRegEnts, LPVOID lpvParam) {
  if (!lpszDevKey || !*lpszDevKey || (cRegEnts && !lpRegEnts)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::recursive_mutex> lock(g_managerMutex);
  auto d = std::make_shared<Driver>();
  d->deviceKey = lpszDevKey;
  d->boardDir = simboard::BoardDirectory();
  std::string keyText = U8(d->deviceKey);

  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, lpszDevKey, 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) {
    ManagerLine("cannot open device key HKEY_LOCAL_MACHINE\\" + keyText + " (error " + std::to_string(rc) +
                "); check " + d->boardDir + "/platform.reg");
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  std::u16string dll;
  bool haveDll = QueryString(key, u"Dll", &dll);
  bool havePrefix = QueryString(key, u"Prefix", &d->prefix);
  DWORD index = 0;
  bool haveIndex = QueryDword(key, u"Index", &index);
  RegCloseKey(key);
  if (!haveDll || dll.empty() || !havePrefix) {
    ManagerLine("device key " + keyText + " lacks a text value \"" + (haveDll && !dll.empty() ? "Prefix" : "Dll") + "\"");
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  bool prefixOk = d->prefix.size() == 3;
  for (char16_t c : d->prefix) prefixOk = prefixOk && ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'));
  if (!prefixOk) {
    ManagerLine("device key " + keyText + ": \"Prefix\" must be three letters or digits, not \"" + U8(d->prefix) + "\"");
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (haveIndex && index > 9) {
    ManagerLine("device key " + keyText + ": \"Index\" must be 0 to 9, not " + std::to_string(index));
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The device's index: the key's "Index", else the first free one from 1.
  if (haveIndex) {
    d->index = index;
  } else {
    for (d->index = 1; d->index <= 9; ++d->index)
      if (!FindDevice(d->prefix + static_cast<char16_t>(u'0' + d->index) + u":")) break;
  }
  d->name = d->prefix + static_cast<char16_t>(u'0' + (d->index % 10)) + u":";
  if (d->index > 9 || FindDevice(d->name)) {
    ManagerLine("device " + U8(d->name) + " is already active");
    SetLastError(ERROR_ALREADY_EXISTS);
    return nullptr;
  }
  d->dllName = U8(dll);

  std::string looked;
  d->libraryPath = FindLibrary(d->dllName, &looked);
  if (d->libraryPath.empty()) {
    ManagerLine("cannot find " + d->dllName + " for device key " + keyText + " (looked in " + looked +
                "); set SIMBOARD_DLL_PATH to the directory that holds it");
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }

  if (!ClaimBoard(d->boardDir)) return nullptr;

  // The active key, numbered from 01.
  for (int n = 1;; ++n) {
    char number[16];
    std::snprintf(number, sizeof number, "%02d", n);
    std::u16string candidate = u"Drivers\\Active\\" + U16(number);
    if (!ceplat::detail::RegistryKeyExists(candidate)) {
      d->activeKey = candidate;
      break;
    }
  }
  ceplat::detail::RegistryCreateKey(d->activeKey);
  ceplat::detail::RegistrySetString(d->activeKey, u"Key", d->deviceKey);
  ceplat::detail::RegistrySetString(d->activeKey, u"Name", d->name);

  auto fail = [&](DWORD error) -> HANDLE {
    UnloadLibrary(*d);
    ceplat::detail::RegistryDeleteKey(d->activeKey);
    ReleaseBoard(d->boardDir);
    SetLastError(error);
    return nullptr;
  };

  d->library = AcquireLibrary(d->libraryPath, d->dllName);
  if (!d->library) return fail(GetLastError());
  d->init = Entry<PFN_INIT>(*d, "Init");
  d->preDeinit = Entry<PFN_PREDEINIT>(*d, "PreDeinit");
  d->deinit = Entry<PFN_DEINIT>(*d, "Deinit");
  d->open = Entry<PFN_OPEN>(*d, "Open");
  d->preClose = Entry<PFN_PRECLOSE>(*d, "PreClose");
  d->close = Entry<PFN_CLOSE>(*d, "Close");
  d->read = Entry<PFN_READ>(*d, "Read");
  d->write = Entry<PFN_WRITE>(*d, "Write");
  d->seek = Entry<PFN_SEEK>(*d, "Seek");
  d->ioControl = Entry<PFN_IOCONTROL>(*d, "IOControl");
  d->powerUp = Entry<PFN_POWERUP>(*d, "PowerUp");
  d->powerDown = Entry<PFN_POWERDOWN>(*d, "PowerDown");
  if (!d->init || !d->deinit) {
    ManagerLine(d->dllName + " (" + d->libraryPath + ") exports no " + U8(d->prefix) + (d->init ? "_Deinit" : "_Init") +
                "; a stream driver needs both " + U8(d->prefix) + "_Init and " + U8(d->prefix) + "_Deinit");
    return fail(ERROR_PROC_NOT_FOUND);
  }

  SetLastError(ERROR_SUCCESS);
  d->context = d->init(d->activeKey.c_str(), lpvParam);
  if (!d->context) {
    DWORD error = GetLastError() ? GetLastError() : ERROR_GEN_FAILURE;
    ManagerLine(d->dllName + ": " + U8(d->prefix) + "_Init(" + U8(d->activeKey) + ") failed (last error " +
                std::to_string(static_cast<int32_t>(error)) + ")");
    return fail(error);
  }
  d->active = true;
  g_drivers.push_back(d);
  auto handle = std::make_shared<DeviceHandle>();
  handle->driver = d;
  return ceplat::detail::InsertHandle(handle);
}

HANDLE WINAPI ActivateDevice(LPCWSTR lpszDevKey, DWORD dwClientInfo) {
  return ActivateDeviceEx(lpszDevKey, nullptr, 0, reinterpret_cast<LPVOID>(static_cast<uintptr_t>(dwClientInfo)));
}

BOOL WINAPI DeactivateDevice(HANDLE hDevice) {
  std::lock_guard<std::recursive_mutex> lock(g_managerMutex);
  auto handle = ceplat::detail::LookupHandleAs<DeviceHandle>(hDevice);
  if (!handle || !handle->driver->active) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ceplat::detail::RemoveHandle(hDevice, true);
  std::shared_ptr<Driver> d = handle->driver;
  for (auto it = g_drivers.begin(); it != g_drivers.end(); ++it) {
    if (*it == d) {
      g_drivers.erase(it);
      break;
    }
  }
  StopDriver(d);
  return TRUE;
}

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  if (!lpFileName || !*lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string name(lpFileName);
  if (name.back() == u':') {
    std::shared_ptr<Driver> d;
    {
      std::lock_guard<std::recursive_mutex> lock(g_managerMutex);
      d = FindDevice(name);
    }
    if (!d) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    if (!d->open) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return INVALID_HANDLE_VALUE;
    }
    // The driver runs on the caller's thread: what it leaves in the last
    // error (or leaves untouched) is what the caller reads.
    DWORD context = d->open(d->context, dwDesiredAccess, dwShareMode);
    if (!context) return INVALID_HANDLE_VALUE;
    auto open = std::make_shared<OpenDevice>();
    open->driver = d;
    open->context = context;
    {
      std::lock_guard<std::recursive_mutex> lock(g_managerMutex);
      d->opens.push_back(open);
    }
    return ceplat::detail::InsertHandle(open);
  }
  // A host file.
  int flags = O_CLOEXEC;
  bool wantRead = dwDesiredAccess & GENERIC_READ, wantWrite = dwDesiredAccess & GENERIC_WRITE;
  flags |= wantRead && wantWrite ? O_RDWR : wantWrite ? O_WRONLY : O_RDONLY;
  switch (dwCreationDisposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  int fd = ::open(U8(name).c_str(), flags, 0644);
  if (fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : errno == EEXIST ? ERROR_ALREADY_EXISTS
                 : errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_OPEN_FAILED);
    return INVALID_HANDLE_VALUE;
  }
  auto file = std::make_shared<HostFile>();
  file->fd = fd;
  return ceplat::detail::InsertHandle(file);
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped) {
  auto open = OpenFor(hDevice);
  if (!open) return FALSE;
  if (!open->driver->ioControl) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // The driver always gets somewhere to write the output count.
  DWORD returned = 0;
  BOOL ok = open->driver->ioControl(open->context, dwIoControlCode, static_cast<PBYTE>(lpInBuffer), nInBufferSize,
                                    static_cast<PBYTE>(lpOutBuffer), nOutBufferSize, &returned);
  if (lpBytesReturned) *lpBytesReturned = returned;
  return ok ? TRUE : FALSE;
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped) {
  return TransferBytes(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, ::write, &Driver::write);
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
  return TransferBytes(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, ::read, &Driver::read);
}

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  if (dwMoveMethod > FILE_END) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  if (auto file = ceplat::detail::LookupHandleAs<HostFile>(hFile)) {
    int64_t distance = lpDistanceToMoveHigh
                           ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                                                  static_cast<uint32_t>(lDistanceToMove))
                           : lDistanceToMove;
    static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    off64_t at = lseek64(file->fd, distance, kWhence[dwMoveMethod]);
    if (at < 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
    }
    if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(at) >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(at);
  }
  auto open = OpenFor(hFile);
  if (!open) return INVALID_SET_FILE_POINTER;
  if (!open->driver->seek) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_SET_FILE_POINTER;
  }
  // Stream devices take a 32-bit distance.
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = 0;
  return open->driver->seek(open->context, lDistanceToMove, dwMoveMethod);
}

// ---- libraries ----------------------------------------------------------------------------
HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
  if (!lpLibFileName || !*lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string name = U8(lpLibFileName);
  std::string looked;
  std::string path = FindLibrary(name, &looked);
  if (path.empty()) {
    ManagerLine("LoadLibrary: cannot find " + name + " (looked in " + looked + ")");
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return AcquireLibrary(path, "LoadLibrary(" + name + ")");
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  if (!ReleaseLibrary(hLibModule)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

void* WINAPI GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName) {
  if (!hModule || !lpProcName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!KnownLibrary(hModule)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* symbol = dlsym(hModule, U8(lpProcName).c_str());
  if (!symbol) SetLastError(ERROR_PROC_NOT_FOUND);
  return symbol;
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  std::string path;
  if (!hModule || hModule == kProgramInstance) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) path.assign(buf, static_cast<size_t>(n));
  } else if (KnownLibrary(hModule)) {
    link_map* map = nullptr;
    if (dlinfo(hModule, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) path = map->l_name;
  }
  if (path.empty()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::u16string wide = U16(path);
  if (!lpFilename || nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (wide.size() + 1 > nSize) {
    std::char_traits<char16_t>::copy(lpFilename, wide.data(), nSize - 1);
    lpFilename[nSize - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  std::char_traits<char16_t>::copy(lpFilename, wide.data(), wide.size());
  lpFilename[wide.size()] = 0;
  return static_cast<DWORD>(wide.size());
}

}  // extern "C"
