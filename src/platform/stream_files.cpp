// The file calls: CreateFileW, DeviceIoControl, WriteFile, ReadFile and
// SetFilePointer, on stream devices ("QLN1:") and on plain host files.
//
// A call on a device runs the driver's entry point on the caller's thread, with
// the driver held for the length of the call (deactivation waits for it), and
// hands back its result and the thread's last error as the driver left them: a
// driver that fails without calling SetLastError leaves the caller's earlier
// last error in place. Only the calls' own failures (a bad or closed handle, no
// such device, an entry point the driver lacks) set a code. A call on a device
// waits while another process has the board suspended (see power.cpp).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "board_state.h"
#include "devmgr_internal.h"

using namespace ceplat::devmgr;

namespace {

// A plain host file (CreateFileW of a path).
struct HostFile : ceplat::detail::KernelObject {
  int fd = -1;
  BOOL Close() override {
    int rc = ::close(fd);
    fd = -1;
    return rc == 0;
  }
};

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
  ceplat::power::DeviceCallAwake awake;
  HeldOpen held = OpenFor(handle);
  if (!held) return FALSE;
  Entry call = (*held.call).*entry;
  if (!call) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  DWORD n = call(held.open->context, buffer, count);
  if (n == static_cast<DWORD>(-1)) return FALSE;
  if (done) *done = n;
  return TRUE;
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  if (!lpFileName || !*lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string name(lpFileName);
  if (name.back() == u':') {
    ceplat::power::BoardAwake awake;
    DriverCall d(FindDevice(name));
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
    open->driver = d.get();
    open->context = context;
    AddOpen(open->driver, open);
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
  ceplat::power::DeviceCallAwake awake;
  HeldOpen held = OpenFor(hDevice);
  if (!held) return FALSE;
  if (!held.call->ioControl) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // The driver always gets somewhere to write the output count.
  DWORD returned = 0;
  BOOL ok = held.call->ioControl(held.open->context, dwIoControlCode, static_cast<PBYTE>(lpInBuffer), nInBufferSize,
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
  ceplat::power::BoardAwake awake;
  HeldOpen held = OpenFor(hFile);
  if (!held) return INVALID_SET_FILE_POINTER;
  if (!held.call->seek) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_SET_FILE_POINTER;
  }
  // Stream devices take a 32-bit distance.
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = 0;
  return held.call->seek(held.open->context, lDistanceToMove, dwMoveMethod);
}

}  // extern "C"
