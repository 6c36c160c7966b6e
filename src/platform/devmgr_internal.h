// Pieces of the device manager shared by its three files: the devices
// (devmgr.cpp), the file calls on stream devices and host files
// (stream_files.cpp) and the library loader (loader.cpp).
#pragma once

#include <windows.h>
#include <devload.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform_internal.h"

namespace ceplat::devmgr {

// One line on standard error: "device manager: TEXT".
void ManagerLine(const std::string& text);

std::string U8(const std::u16string& s);
std::u16string U16(const std::string& s);

// ---- the loader (loader.cpp) --------------------------------------------------------
// Full path of a library file, or empty; `looked` lists the places tried.
std::string FindLibrary(const std::string& name, std::string* looked);
// Loads a library file; NULL with the last error set (and a line on standard
// error naming `who` and the cause) when it cannot be loaded or refuses to attach.
void* AcquireLibrary(const std::string& path, const std::string& who);
// Drops one load; false for a handle that is not a loaded library.
bool ReleaseLibrary(void* library);
// Drops one load of a driver's library; notes once when the library stays
// resident (its module state then carries over to the next load).
void UnloadDriverLibrary(void* library, const std::string& path, const std::string& dllName);

// ---- one loaded stream driver (devmgr.cpp) -------------------------------------------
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
  std::vector<std::weak_ptr<OpenDevice>> opens;  // under the manager's lock

  // Entry calls in flight. Activation sets active; deactivation clears it and
  // waits until the calls in flight have returned before it ends the driver.
  std::mutex callMutex;
  std::condition_variable idle;
  bool active = false;
  int callsInFlight = 0;
  bool Active();
};

// Holds a driver for the length of one entry call, so that deactivation waits
// for it. Empty (false) when the driver is no longer active.
class DriverCall {
 public:
  DriverCall() = default;
  explicit DriverCall(std::shared_ptr<Driver> driver);
  DriverCall(DriverCall&& other) noexcept : driver_(std::move(other.driver_)) {}
  DriverCall& operator=(DriverCall&& other) noexcept;
  DriverCall(const DriverCall&) = delete;
  DriverCall& operator=(const DriverCall&) = delete;
  ~DriverCall() { Release(); }
  explicit operator bool() const { return driver_ != nullptr; }
  Driver* operator->() const { return driver_.get(); }
  Driver& operator*() const { return *driver_; }
  const std::shared_ptr<Driver>& get() const { return driver_; }

 private:
  void Release();
  std::shared_ptr<Driver> driver_;
};

// An open handle on a device (CreateFileW of "QLN1:").
struct OpenDevice : detail::KernelObject {
  std::shared_ptr<Driver> driver;
  DWORD context = 0;   // what Open returned
  bool closed = false; // under the driver's call mutex

  BOOL Close() override;
};

// The active device of that name ("QLN1:", without regard to case), or null.
std::shared_ptr<Driver> FindDevice(const std::u16string& name);
// Records an open handle of a driver, so that deactivation closes it.
void AddOpen(const std::shared_ptr<Driver>& driver, const std::shared_ptr<OpenDevice>& open);

// The open device behind a handle with its driver held for one call; sets the
// last error (ERROR_INVALID_HANDLE, ERROR_DEVICE_REMOVED) and gives an empty
// call when there is none.
struct HeldOpen {
  std::shared_ptr<OpenDevice> open;
  DriverCall call;
  explicit operator bool() const { return bool(call); }
};
HeldOpen OpenFor(HANDLE handle);

}  // namespace ceplat::devmgr
