// The library loader of the device manager: LoadLibraryW, FreeLibrary,
// GetProcAddressW, GetModuleFileNameW, and the loads of stream drivers.
//
// A library name is looked up in SIMBOARD_DLL_PATH (directories separated by
// ':'), the board's program directory and the running program's directory; a
// file is matched without regard to case when no exact match exists, as the
// platform's file system does. Every library this process loaded has a load
// count: DllMain sees the first load (DLL_PROCESS_ATTACH) and the last unload
// (DLL_PROCESS_DETACH) only, as on the platform.
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "board.h"
#include "devmgr_internal.h"

namespace ceplat::devmgr {

namespace {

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

// Recursive: a DllMain may load a library of its own.
std::recursive_mutex g_loaderMutex;

std::map<void*, int>& LoadCounts() {
  static auto* counts = new std::map<void*, int>;
  return *counts;
}

// True for a library handle this process got from LoadLibraryW or the device
// manager: only those are handed to the dynamic loader, so a stray handle gives
// an error instead of a fault.
bool KnownLibrary(HMODULE h) {
  std::lock_guard<std::recursive_mutex> lock(g_loaderMutex);
  return LoadCounts().count(h) != 0;
}

// The instance handle a program's WinMain is given (see winmain.cpp).
const HMODULE kProgramInstance = reinterpret_cast<HMODULE>(0x00010000);

}  // namespace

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

void* AcquireLibrary(const std::string& path, const std::string& who) {
  std::lock_guard<std::recursive_mutex> lock(g_loaderMutex);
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

bool ReleaseLibrary(void* library) {
  std::lock_guard<std::recursive_mutex> lock(g_loaderMutex);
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

void UnloadDriverLibrary(void* library, const std::string& path, const std::string& dllName) {
  if (!library) return;
  std::lock_guard<std::recursive_mutex> lock(g_loaderMutex);
  auto it = LoadCounts().find(library);
  bool last = it != LoadCounts().end() && it->second == 1;
  ReleaseLibrary(library);
  if (!last) return;
  // A library that stays resident keeps its module state into the next load.
  if (void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still);
    static bool warned = false;
    if (!warned) {
      warned = true;
      ManagerLine(dllName + " stays loaded after its unload (" + path +
                  " is marked not to be unloaded); its module state carries over to the next load");
    }
  }
}

}  // namespace ceplat::devmgr

using namespace ceplat::devmgr;

extern "C" {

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
