// Handles and kernel objects: the handle table, named mutexes shared by every
// process of the board, events, waits and CloseHandle.
//
// Named mutexes live in <board>/kernel-objects, a mapped file of slots, each
// with a robust process-shared pthread mutex. A holder that dies leaves the
// mutex to the next waiter as abandoned (WAIT_ABANDONED) instead of wedging it.
// A slot is kept while some live process holds a handle to it, so a name
// created afresh after every handle has gone is a new mutex, as on the platform.
// Ownership is recursive: the owning thread may wait again and must release as
// often. Events are kept within the process (named ones by name).
#include <windows.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board_files.h"
#include "board.h"
#include "bus.h"
#include "host.h"
#include "platform_internal.h"

using ceplat::detail::KernelObject;

// ---- handle table ------------------------------------------------------------------
namespace {

std::mutex g_handleMutex;
std::map<uintptr_t, std::shared_ptr<KernelObject>>& Handles() {
  static auto* handles = new std::map<uintptr_t, std::shared_ptr<KernelObject>>;
  return *handles;
}
uintptr_t g_nextHandle = 0x100;  // handle values: multiples of 4 from 0x100, never NULL or -1

}  // namespace

namespace ceplat::detail {

DWORD KernelObject::Wait(DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  std::lock_guard<std::mutex> lock(g_handleMutex);
  uintptr_t value = g_nextHandle;
  g_nextHandle += 4;
  if (g_nextHandle >= 0x7FFFFFF0u) g_nextHandle = 0x100;
  while (Handles().count(value)) value += 4;
  Handles()[value] = std::move(object);
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  std::lock_guard<std::mutex> lock(g_handleMutex);
  auto it = Handles().find(reinterpret_cast<uintptr_t>(handle));
  return it == Handles().end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle, bool force) {
  std::lock_guard<std::mutex> lock(g_handleMutex);
  auto it = Handles().find(reinterpret_cast<uintptr_t>(handle));
  if (it == Handles().end() || (!force && !it->second->Closable())) return nullptr;
  auto object = std::move(it->second);
  Handles().erase(it);
  return object;
}

}  // namespace ceplat::detail

// ---- the board's table of named mutexes -------------------------------------------------
namespace {

constexpr uint32_t kTableMagic = 0x4D584F4B;  // "KOXM"
constexpr uint32_t kTableVersion = 1;
constexpr int kSlots = 64;
constexpr int kHolders = 16;

struct MutexSlot {
  uint32_t inUse;
  char16_t name[MAX_PATH + 1];
  pthread_mutex_t mutex;       // robust, process-shared
  uint32_t ownerPid;           // 0 when free
  uint32_t ownerTid;
  uint32_t count;              // recursion depth of the owner
  struct {
    uint32_t pid;
    uint32_t refs;
  } holders[kHolders];         // processes with open handles
};

struct MutexTable {
  uint32_t magic;
  uint32_t version;
  uint32_t slotCount;
  uint32_t reserved;
  pthread_mutex_t tableLock;   // robust, process-shared: guards slot allocation
  MutexSlot slots[kSlots];
};

void InitRobustMutex(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
}

void InitTable(MutexTable* t) {
  std::memset(t, 0, sizeof(*t));
  InitRobustMutex(&t->tableLock);
  t->version = kTableVersion;
  t->slotCount = kSlots;
  __atomic_store_n(&t->magic, kTableMagic, __ATOMIC_SEQ_CST);
}

// A board's table as this process has it: mapped from the board's file, or the
// process's own when the file cannot be used. Unmapped when the last named
// mutex of it goes and the process no longer uses that board.
struct TableMapping {
  TableMapping() = default;
  TableMapping(const TableMapping&) = delete;
  TableMapping& operator=(const TableMapping&) = delete;
  ~TableMapping() {
    if (mapped) munmap(table, sizeof(MutexTable));
    else delete table;
  }
  std::string dir;
  MutexTable* table = nullptr;
  bool mapped = false;
};

std::mutex g_tableMutex;

// Maps the table of a board's kernel-objects (made afresh when the file holds
// none), or makes one of the process's own when the file cannot be used.
std::shared_ptr<TableMapping> MapTable(const std::string& dir) {
  auto mapping = std::make_shared<TableMapping>();
  mapping->dir = dir;
  MutexTable* table = nullptr;
  std::string path = dir + "/" + simboard::files::kKernelObjects;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    flock(fd, LOCK_EX);
    struct stat st {};
    fstat(fd, &st);
    bool fresh = st.st_size != static_cast<off_t>(sizeof(MutexTable));
    if (fresh && (ftruncate(fd, 0) != 0 || ftruncate(fd, sizeof(MutexTable)) != 0)) {
      std::fprintf(stderr, "kernel objects: cannot size %s (%s)\n", path.c_str(), std::strerror(errno));
    } else {
      void* map = mmap(nullptr, sizeof(MutexTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) {
        table = static_cast<MutexTable*>(map);
        mapping->mapped = true;
        if (fresh || table->magic != kTableMagic || table->version != kTableVersion || table->slotCount != kSlots)
          InitTable(table);
      }
    }
    flock(fd, LOCK_UN);
    close(fd);
  }
  if (!table) {
    std::fprintf(stderr,
                 "kernel objects: cannot share named objects through %s (%s); they are private to process %d\n",
                 path.c_str(), std::strerror(errno), static_cast<int>(getpid()));
    table = new MutexTable;
    InitTable(table);
  }
  mapping->table = table;
  return mapping;
}

// The table of the board in use, mapped once per board directory while any of
// its mutexes is open here. The board asked for last keeps its table mapped;
// the table of a board the process has left goes with its last mutex, so a
// process that goes through many boards keeps the table of one.
std::shared_ptr<TableMapping> Table() {
  static auto* tables = new std::map<std::string, std::weak_ptr<TableMapping>>;
  static auto* inUse = new std::shared_ptr<TableMapping>;
  std::string dir = simboard::BoardDirectory();
  std::lock_guard<std::mutex> lock(g_tableMutex);
  if (*inUse && (*inUse)->dir == dir) return *inUse;
  std::shared_ptr<TableMapping> mapping = (*tables)[dir].lock();
  if (!mapping) mapping = MapTable(dir);
  (*tables)[dir] = mapping;
  // Another board is in use now: the one left keeps its table only while a
  // mutex of it is open.
  *inUse = mapping;
  for (auto it = tables->begin(); it != tables->end();) it = it->second.expired() ? tables->erase(it) : std::next(it);
  return mapping;
}

// Tables that must stay mapped for the life of the process: a thread of it
// owns one of their mutexes, whose every handle has gone (its t_owned entry
// points into the table, and no handle is left to release it with).
void KeepTable(std::shared_ptr<TableMapping> mapping) {
  static auto* kept = new std::vector<std::shared_ptr<TableMapping>>;
  std::lock_guard<std::mutex> lock(g_tableMutex);
  for (const auto& k : *kept)
    if (k == mapping) return;
  kept->push_back(std::move(mapping));
}

void LockTable(MutexTable* t) {
  if (pthread_mutex_lock(&t->tableLock) == EOWNERDEAD) pthread_mutex_consistent(&t->tableLock);
}

bool ProcessAlive(uint32_t pid) { return pid != 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

bool SlotBusy(MutexSlot* s) {
  uint32_t total = 0;
  for (auto& h : s->holders) {
    if (h.pid && !ProcessAlive(h.pid)) h = {0, 0};
    total += h.refs;
  }
  // A mutex still owned by a live process outlives its handles.
  uint32_t owner = __atomic_load_n(&s->ownerPid, __ATOMIC_SEQ_CST);
  return total > 0 || ProcessAlive(owner);
}

bool NameIs(const MutexSlot& s, const std::u16string& name) {
  return name.size() <= MAX_PATH && std::char_traits<char16_t>::compare(s.name, name.c_str(), name.size() + 1) == 0;
}

DWORD SelfTid() { return GetCurrentThreadId(); }

// The mutexes the calling thread owns, for the lock watcher's quick look.
constexpr int kOwnedMax = 16;
thread_local MutexSlot* t_owned[kOwnedMax];
thread_local int t_ownedCount = 0;

// Each change of what the thread owns is told to the board, whose lock watcher
// keeps its answer per thread until then.
void NoteOwned(MutexSlot* slot) {
  simboard::bus::ThreadMutexesChanged();
  for (int i = 0; i < t_ownedCount; ++i)
    if (t_owned[i] == slot) return;
  if (t_ownedCount < kOwnedMax) t_owned[t_ownedCount++] = slot;
}

void NoteReleased(MutexSlot* slot) {
  simboard::bus::ThreadMutexesChanged();
  for (int i = 0; i < t_ownedCount; ++i) {
    if (t_owned[i] == slot) {
      t_owned[i] = t_owned[--t_ownedCount];
      return;
    }
  }
}
DWORD SelfPid() { return GetCurrentProcessId(); }

struct MutexObject : KernelObject {
  MutexSlot* slot = nullptr;
  MutexTable* table = nullptr;  // null for an unnamed mutex (slot owned here)
  std::shared_ptr<TableMapping> mapping;  // keeps table mapped
  std::unique_ptr<MutexSlot> own;

  // The last reference to the object (its handle closed, no call of it under
  // way): the table may be unmapped with it unless a thread of this process
  // still owns the mutex.
  ~MutexObject() override {
    if (mapping && slot && __atomic_load_n(&slot->ownerPid, __ATOMIC_SEQ_CST) == SelfPid()) KeepTable(std::move(mapping));
  }

  bool OwnedBySelf() const {
    return __atomic_load_n(&slot->ownerPid, __ATOMIC_SEQ_CST) == SelfPid() &&
           __atomic_load_n(&slot->ownerTid, __ATOMIC_SEQ_CST) == SelfTid();
  }

  void TakeOwnership() {
    __atomic_store_n(&slot->ownerTid, SelfTid(), __ATOMIC_SEQ_CST);
    __atomic_store_n(&slot->ownerPid, SelfPid(), __ATOMIC_SEQ_CST);
    slot->count = 1;
    if (table) NoteOwned(slot);  // the table stays mapped while the slot is owned (~MutexObject)
  }

  DWORD Wait(DWORD ms) override {
    if (OwnedBySelf()) {
      ++slot->count;
      return WAIT_OBJECT_0;
    }
    int rc;
    if (ms == INFINITE) {
      rc = pthread_mutex_lock(&slot->mutex);
    } else if (ms == 0) {
      rc = pthread_mutex_trylock(&slot->mutex);
    } else {
      timespec until;
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_sec += ms / 1000;
      until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
      if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
      }
      rc = pthread_mutex_timedlock(&slot->mutex, &until);
    }
    switch (rc) {
      case 0:
        TakeOwnership();
        return WAIT_OBJECT_0;
      case EOWNERDEAD:
        // The holder ended without releasing: the mutex is ours, and says so.
        pthread_mutex_consistent(&slot->mutex);
        TakeOwnership();
        return WAIT_ABANDONED;
      case EBUSY:
      case ETIMEDOUT:
        return WAIT_TIMEOUT;
      default:
        SetLastError(ERROR_GEN_FAILURE);
        return WAIT_FAILED;
    }
  }

  bool Release() {
    if (!OwnedBySelf()) {
      SetLastError(ERROR_NOT_OWNER);
      return false;
    }
    if (--slot->count == 0) {
      if (table) NoteReleased(slot);
      __atomic_store_n(&slot->ownerPid, 0u, __ATOMIC_SEQ_CST);
      __atomic_store_n(&slot->ownerTid, 0u, __ATOMIC_SEQ_CST);
      pthread_mutex_unlock(&slot->mutex);
    }
    return true;
  }

  BOOL Close() override {
    if (!table) return TRUE;
    LockTable(table);
    for (auto& h : slot->holders) {
      if (h.pid == SelfPid() && h.refs) {
        if (--h.refs == 0) h.pid = 0;
        break;
      }
    }
    pthread_mutex_unlock(&table->tableLock);
    return TRUE;
  }
};

// Finds or makes the slot of a name and registers this process's handle.
MutexSlot* OpenSlot(MutexTable* t, const std::u16string& name, bool* existed) {
  LockTable(t);
  MutexSlot* found = nullptr;
  MutexSlot* free = nullptr;
  for (auto& s : t->slots) {
    if (s.inUse && !SlotBusy(&s)) s.inUse = 0;  // every handle gone: the object no longer exists
    if (s.inUse && NameIs(s, name)) found = &s;
    if (!s.inUse && !free) free = &s;
  }
  *existed = found != nullptr;
  if (!found && free) {
    found = free;
    std::memset(found, 0, sizeof(*found));
    std::char_traits<char16_t>::copy(found->name, name.c_str(), name.size() + 1);
    InitRobustMutex(&found->mutex);
    found->inUse = 1;
  }
  if (found) {
    bool registered = false;
    for (auto& h : found->holders) {
      if (h.pid == SelfPid()) {
        ++h.refs;
        registered = true;
        break;
      }
    }
    for (auto& h : found->holders) {
      if (registered) break;
      if (h.pid == 0) {
        h = {SelfPid(), 1};
        registered = true;
      }
    }
    if (!registered) found = nullptr;
  }
  pthread_mutex_unlock(&t->tableLock);
  return found;
}

// ---- events (within the process) ---------------------------------------------------------
struct EventObject : KernelObject {
  std::mutex mutex;
  std::condition_variable changed;
  bool manualReset = false;
  bool signaled = false;

  DWORD Wait(DWORD ms) override {
    std::unique_lock<std::mutex> lock(mutex);
    auto ready = [this] { return signaled; };
    if (ms == INFINITE) {
      changed.wait(lock, ready);
    } else if (!changed.wait_for(lock, std::chrono::milliseconds(ms), ready)) {
      return WAIT_TIMEOUT;
    }
    if (!manualReset) signaled = false;
    return WAIT_OBJECT_0;
  }
  void Set(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    signaled = on;
    if (on) changed.notify_all();
  }
};

std::mutex g_eventNamesMutex;
std::map<std::u16string, std::weak_ptr<EventObject>>& EventNames() {
  static auto* names = new std::map<std::u16string, std::weak_ptr<EventObject>>;
  return *names;
}

std::shared_ptr<EventObject> NewEvent(BOOL manualReset, BOOL initialState) {
  auto event = std::make_shared<EventObject>();
  event->manualReset = manualReset != FALSE;
  event->signaled = initialState != FALSE;
  return event;
}

// SetEvent and ResetEvent.
BOOL SetEventState(HANDLE handle, bool signaled) {
  auto event = ceplat::detail::LookupHandleAs<EventObject>(handle);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->Set(signaled);
  return TRUE;
}

}  // namespace

namespace ceplat {

// Called on every register access by the board's lock watcher, so it looks only
// at the mutexes this thread took, and asks nothing of the file system.
bool ThreadHoldsNamedMutex(const std::u16string& name) {
  DWORD pid = SelfPid(), tid = SelfTid();
  for (int i = 0; i < t_ownedCount; ++i) {
    MutexSlot& s = *t_owned[i];
    if (__atomic_load_n(&s.ownerTid, __ATOMIC_SEQ_CST) == tid && __atomic_load_n(&s.ownerPid, __ATOMIC_SEQ_CST) == pid &&
        NameIs(s, name))
      return true;
  }
  return false;
}

}  // namespace ceplat

extern "C" {

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName) {
  auto object = std::make_shared<MutexObject>();
  bool existed = false;
  if (lpName && *lpName) {
    std::u16string name(lpName);
    if (name.size() > MAX_PATH) {
      SetLastError(ERROR_INVALID_NAME);
      return nullptr;
    }
    object->mapping = Table();
    object->table = object->mapping->table;
    object->slot = OpenSlot(object->table, name, &existed);
    if (!object->slot) {
      std::fprintf(stderr, "kernel objects: no room for mutex \"%s\" on board %s (all %d slots in use)\n",
                   ceplat::detail::Utf16ToUtf8Lossy(name).c_str(), simboard::BoardDirectory().c_str(), kSlots);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  } else {
    object->own = std::make_unique<MutexSlot>();
    std::memset(object->own.get(), 0, sizeof(MutexSlot));
    InitRobustMutex(&object->own->mutex);
    object->slot = object->own.get();
  }
  // An existing mutex is opened as it stands: the initial-owner wish applies only to a new one.
  if (bInitialOwner && !existed) object->Wait(INFINITE);
  HANDLE handle = ceplat::detail::InsertHandle(object);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
  auto mutex = ceplat::detail::LookupHandleAs<MutexObject>(hMutex);
  if (!mutex) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return mutex->Release() ? TRUE : FALSE;
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName) {
  std::shared_ptr<EventObject> event;
  bool existed = false;
  if (lpName && *lpName) {
    std::lock_guard<std::mutex> lock(g_eventNamesMutex);
    auto& slot = EventNames()[std::u16string(lpName)];
    event = slot.lock();
    existed = event != nullptr;
    if (!event) slot = event = NewEvent(bManualReset, bInitialState);
  } else {
    event = NewEvent(bManualReset, bInitialState);
  }
  HANDLE handle = ceplat::detail::InsertHandle(event);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

BOOL WINAPI SetEvent(HANDLE hEvent) { return SetEventState(hEvent, true); }

BOOL WINAPI ResetEvent(HANDLE hEvent) { return SetEventState(hEvent, false); }

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  auto object = ceplat::detail::LookupHandle(hHandle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->Wait(dwMilliseconds);
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
  auto object = ceplat::detail::RemoveHandle(hObject);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return object->Close();
}

}  // extern "C"
