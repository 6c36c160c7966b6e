// The device manager: activation and deactivation of stream drivers.
//
// ActivateDeviceEx(device key): reads the key's "Dll" and "Prefix" (and an
// optional "Index"), claims the board for this process, creates the active key
// Drivers\Active\NN with "Key" (the device key) and "Name", loads the library
// the "Dll" value names (loader.cpp), calls its DllMain with DLL_PROCESS_ATTACH,
// finds the PREFIX_xxx entry points by name and calls PREFIX_Init with the active
// key's path. The device is then named PREFIX + index + ":" ("QLN1:"), which
// CreateFileW opens (stream_files.cpp). DeactivateDevice undoes it all in
// reverse, once the entry calls in flight on other threads have returned: every
// entry call holds the driver (DriverCall), and a deactivated driver takes no
// new calls.
//
// One process at a time may load drivers on a board: the claim is an flock on
// <board>/device-manager.lock that holds the claimant's pid.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "board_files.h"
#include "board.h"
#include "board_state.h"
#include "devmgr_internal.h"
#include "host.h"
#include "trace.h"

namespace ceplat::devmgr {

void ManagerLine(const std::string& text) { std::fprintf(stderr, "device manager: %s\n", text.c_str()); }
std::string U8(const std::u16string& s) { return detail::Utf16ToUtf8Lossy(s); }
std::u16string U16(const std::string& s) { return detail::Utf8ToUtf16Lossy(s); }

bool Driver::Active() {
  std::lock_guard<std::mutex> lock(callMutex);
  return active;
}

DriverCall::DriverCall(std::shared_ptr<Driver> driver) {
  if (!driver) return;
  std::lock_guard<std::mutex> lock(driver->callMutex);
  if (!driver->active) return;
  ++driver->callsInFlight;
  driver_ = std::move(driver);
}

DriverCall& DriverCall::operator=(DriverCall&& other) noexcept {
  if (this != &other) {
    Release();
    driver_ = std::move(other.driver_);
  }
  return *this;
}

void DriverCall::Release() {
  if (!driver_) return;
  {
    std::lock_guard<std::mutex> lock(driver_->callMutex);
    if (--driver_->callsInFlight == 0) driver_->idle.notify_all();
  }
  driver_.reset();
}

namespace {

// Activation, deactivation and the list of drivers. Never held while waiting for
// a driver's calls to end (a call in flight may take it to record an open).
std::recursive_mutex g_managerMutex;

std::u16string FoldName(std::u16string s) {
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return s;
}

// The handle ActivateDeviceEx returns; only DeactivateDevice ends it.
struct DeviceHandle : detail::KernelObject {
  std::shared_ptr<Driver> driver;
  bool Closable() const override { return false; }
};

struct BoardClaim {
  int fd = -1;
  pid_t pid = 0;     // the process that made the claim (a forked child has not)
  int devices = 0;
};

std::vector<std::shared_ptr<Driver>> g_drivers;  // active, in activation order
std::map<std::string, BoardClaim> g_claims;      // by board directory
std::string g_refusedBy;  // the holder named when this process's last claim was refused

// The process id the holder of a board's claim wrote into the lock file; "" when
// there is none.
std::string ClaimHolder(int fd) {
  char text[32] = {};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  std::string holder = n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
  while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
  return holder;
}

// Writes this process's id into the lock file it has just claimed.
void NoteClaimant(int fd) {
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The claim holds without the note; a rival only loses the holder's pid in its message.
  }
}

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
  std::string path = dir + "/" + simboard::files::kDeviceManagerLock;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int why = errno;
    ManagerLine("cannot open " + path + " (" + std::strerror(why) + "); is " + dir + " a board directory?");
    SetLastError(why == EACCES || why == EPERM || why == EROFS ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::string holder = ClaimHolder(fd);
    g_refusedBy = holder;
    if (holder.empty()) holder = "unknown";
    ManagerLine("board " + dir + " is in use by process " + holder +
                "; one process at a time may load drivers on a board: wait for that process to finish, or end "
                "it, or use another board");
    ::close(fd);
    SetLastError(ERROR_DEVICE_IN_USE);
    return false;
  }
  NoteClaimant(fd);
  claim.fd = fd;
  claim.pid = getpid();
  claim.devices = 1;
  // A suspend by another process of the board reaches this process's drivers.
  power::RegisterDriverProcess(dir);
  return true;
}

void ReleaseBoard(const std::string& dir) {
  auto it = g_claims.find(dir);
  if (it == g_claims.end() || it->second.fd < 0 || it->second.pid != getpid()) return;
  if (--it->second.devices > 0) return;
  power::UnregisterDriverProcess(dir);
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
  UnloadDriverLibrary(d.library, d.libraryPath, d.dllName);
  d.library = nullptr;
}

// Ends one driver: open handles closed, PreDeinit, Deinit, unload, active key removed.
// The driver is no longer active and no call is in flight.
void StopDriver(const std::shared_ptr<Driver>& d) {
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

std::shared_ptr<Driver> FindDeviceLocked(const std::u16string& name) {
  std::u16string folded = FoldName(name);
  for (auto& d : g_drivers)
    if (d->Active() && FoldName(d->name) == folded) return d;
  return nullptr;
}

}  // namespace

std::shared_ptr<Driver> FindDevice(const std::u16string& name) {
  std::lock_guard<std::recursive_mutex> lock(g_managerMutex);
  return FindDeviceLocked(name);
}

void AddOpen(const std::shared_ptr<Driver>& driver, const std::shared_ptr<OpenDevice>& open) {
  std::lock_guard<std::recursive_mutex> lock(g_managerMutex);
  driver->opens.push_back(open);
}

BOOL OpenDevice::Close() {
  power::BoardAwake awake;
  DriverCall d(driver);
  if (!d) return TRUE;  // already closed by the device's deactivation
  {
    std::lock_guard<std::mutex> lock(d->callMutex);
    if (closed) return TRUE;
    closed = true;
  }
  if (d->preClose) d->preClose(context);
  BOOL ok = d->close ? d->close(context) : TRUE;
  return ok;
}

HeldOpen OpenFor(HANDLE h) {
  HeldOpen held;
  held.open = detail::LookupHandleAs<OpenDevice>(h);
  if (!held.open) {
    SetLastError(ERROR_INVALID_HANDLE);
    return held;
  }
  held.call = DriverCall(held.open->driver);
  bool closed = false;
  if (held.call) {
    std::lock_guard<std::mutex> lock(held.call->callMutex);
    closed = held.open->closed;
  }
  if (!held.call || closed) {
    held.call = DriverCall();
    SetLastError(ERROR_DEVICE_REMOVED);
  }
  return held;
}

}  // namespace ceplat::devmgr

using namespace ceplat::devmgr;

namespace ceplat {

namespace {

std::vector<std::shared_ptr<Driver>> DriversOf(const std::string& boardDir) {
  std::lock_guard<std::recursive_mutex> lock(g_managerMutex);
  std::vector<std::shared_ptr<Driver>> drivers;
  for (auto& d : g_drivers)
    if (d->boardDir == boardDir) drivers.push_back(d);
  return drivers;
}

// One power entry call, recorded (SIMBOARD_TRACE) before it is made.
void PowerCall(const std::shared_ptr<Driver>& driver, const char* what, PFN_POWERUP Driver::*entry) {
  DriverCall d{driver};
  if (!d || !((*d).*entry)) return;
  TraceLine(std::string(what) + " device=" + TraceText(d->name.c_str()) + " process=" + std::to_string(getpid()));
  ((*d).*entry)(d->context);
}

}  // namespace

void PowerDownDevices(const std::string& boardDir) {
  std::vector<std::shared_ptr<Driver>> drivers = DriversOf(boardDir);
  for (auto it = drivers.rbegin(); it != drivers.rend(); ++it) PowerCall(*it, "DevicePowerDown", &Driver::powerDown);
}

void PowerUpDevices(const std::string& boardDir) {
  for (auto& driver : DriversOf(boardDir)) PowerCall(driver, "DevicePowerUp", &Driver::powerUp);
}

std::string BoardHeldBy() {
  std::lock_guard<std::recursive_mutex> lock(g_managerMutex);
  return g_refusedBy;
}

BoardChangeClaim::BoardChangeClaim(const std::string& boardDir) {
  const std::string path = boardDir + "/" + simboard::files::kDeviceManagerLock;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    openError_ = path + ": " + std::strerror(errno);
    return;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    holder_ = ClaimHolder(fd);
    ::close(fd);
    return;
  }
  NoteClaimant(fd);
  fd_ = fd;
}

BoardChangeClaim::~BoardChangeClaim() {
  if (fd_ < 0) return;
  if (ftruncate(fd_, 0) != 0) {
  }
  flock(fd_, LOCK_UN);
  ::close(fd_);
}

}  // namespace ceplat

extern "C" {

HANDLE WINAPI ActivateDeviceEx(LPCWSTR lpszDevKey, LPCVOID lpRegEnts, DWORD cRegEnts, LPVOID lpvParam) {
  if (!lpszDevKey || !*lpszDevKey || (cRegEnts && !lpRegEnts)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Activation runs the driver's Init, a device call that waits while another
  // process has the board suspended. The wait comes before the manager's lock,
  // which the power thread needs while the board is suspended.
  ceplat::power::BoardAwake awake;
  std::lock_guard<std::recursive_mutex> lock(g_managerMutex);
  auto d = std::make_shared<Driver>();
  d->deviceKey = lpszDevKey;
  d->boardDir = simboard::BoardDirectory();
  simboard::Config();  // reads board.toml again when it changed
  const std::string boardError = simboard::BoardFileError();
  if (!boardError.empty()) {
    ManagerLine("cannot activate " + U8(d->deviceKey) + ": " + boardError);
    SetLastError(ERROR_BADDB);
    return nullptr;
  }
  std::string keyText = U8(d->deviceKey);

  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, lpszDevKey, 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) {
    ManagerLine("cannot open device key HKEY_LOCAL_MACHINE\\" + keyText + " (error " + std::to_string(rc) +
                "); check " + d->boardDir + "/" + simboard::files::kRegistry);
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
      if (!FindDeviceLocked(d->prefix + static_cast<char16_t>(u'0' + d->index) + u":")) break;
  }
  d->name = d->prefix + static_cast<char16_t>(u'0' + (d->index % 10)) + u":";
  if (d->index > 9 || FindDeviceLocked(d->name)) {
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
  {
    std::lock_guard<std::mutex> calls(d->callMutex);
    d->active = true;
  }
  g_drivers.push_back(d);
  auto handle = std::make_shared<DeviceHandle>();
  handle->driver = d;
  return ceplat::detail::InsertHandle(handle);
}

HANDLE WINAPI ActivateDevice(LPCWSTR lpszDevKey, DWORD dwClientInfo) {
  return ActivateDeviceEx(lpszDevKey, nullptr, 0, reinterpret_cast<LPVOID>(static_cast<uintptr_t>(dwClientInfo)));
}

BOOL WINAPI DeactivateDevice(HANDLE hDevice) {
  ceplat::power::BoardAwake awake;  // before the manager's lock, as in activation
  std::shared_ptr<Driver> d;
  {
    std::lock_guard<std::recursive_mutex> lock(g_managerMutex);
    auto handle = ceplat::detail::LookupHandleAs<DeviceHandle>(hDevice);
    if (!handle || !handle->driver->Active()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    ceplat::detail::RemoveHandle(hDevice, true);
    d = handle->driver;
    for (auto it = g_drivers.begin(); it != g_drivers.end(); ++it) {
      if (*it == d) {
        g_drivers.erase(it);
        break;
      }
    }
  }
  // No new call reaches the driver; the calls in flight finish first.
  {
    std::unique_lock<std::mutex> calls(d->callMutex);
    d->active = false;
    d->idle.wait(calls, [&] { return d->callsInFlight == 0; });
  }
  std::lock_guard<std::recursive_mutex> lock(g_managerMutex);
  StopDriver(d);
  return TRUE;
}

}  // extern "C"
