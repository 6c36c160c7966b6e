// Host-side API of the platform stand-in, for the board models, tools and tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ceplat {

// ---- debug output capture (NKDbgPrintfW) ---------------------------------------
// While capturing, every debug line is also kept in memory (UTF-8, line ending
// as formatted). Echo to standard error can be switched off for quiet tests.
void StartDebugCapture(bool echoToStderr = false);
std::vector<std::string> StopDebugCapture();
std::vector<std::string> DebugCaptureLines();  // lines so far, capture continues
void ClearDebugCapture();

// ---- named mutexes ----------------------------------------------------------------
// True when the calling thread owns the board-wide named mutex of that name.
bool ThreadHoldsNamedMutex(const std::u16string& name);

// ---- clock ------------------------------------------------------------------------
// Current local time as a FILETIME value (100 ns units since 1601), real or the
// board's virtual clock; Advance moves a virtual clock on (no effect on a real one).
uint64_t ClockNow();
bool ClockIsVirtual();
void ClockAdvanceMs(uint64_t ms);

// ---- caller memory ------------------------------------------------------------------
// True when the process may read (or write) len bytes at addr: what
// CeOpenCallerBuffer checks.
bool CallerMayAccess(const void* addr, uint32_t len, bool write);
// The check asks the kernel about one mapping at a time where it can (Linux
// 6.11 and later) and reads the whole map's text otherwise; false makes it read
// the text always, as on an older kernel (for tests of that way).
void SetCallerCheckByQuery(bool query);

// ---- registry ------------------------------------------------------------------------
// Why the board's platform.reg gave no keys when it was last loaded ("FILE:LINE:
// what is wrong", or that it cannot be read); empty when it loaded.
std::string RegistryFileProblem();

// ---- programs of the board ------------------------------------------------------------
// Called by the program entry (winmain) before the program's own: the process
// is one of the board's programs, which a reset or power-off of the board ends.
void JoinBoardAsProgram();

// ---- device manager ------------------------------------------------------------------
// Calls PowerDown (before a suspend) or PowerUp (after the resume) of every
// driver this process has activated on the board: PowerDown last-activated
// first, PowerUp in activation order. A suspend calls them in every process of
// the board that has drivers loaded.
void PowerDownDevices(const std::string& boardDir);
void PowerUpDevices(const std::string& boardDir);
// The process (its id, as the holder wrote it into the board's
// device-manager.lock) that held the board when this process's last
// ActivateDeviceEx was refused with ERROR_DEVICE_IN_USE; "" when it is not known.
std::string BoardHeldBy();

// The device manager's claim on a board, taken by a tool that changes the
// board around the driver (its flash, its bad blocks, its layout) for as long
// as the object lives: a process that has the driver loaded on the board then
// sees that flash change under it, so the change is refused while one has, and
// no process loads the driver on the board until the change is done (its
// activation is refused as for any process holding the board, naming this
// one). The claim is the same flock on <board>/device-manager.lock with the
// claimant's process id that ActivateDeviceEx takes.
class BoardChangeClaim {
 public:
  explicit BoardChangeClaim(const std::string& boardDir);
  ~BoardChangeClaim();
  BoardChangeClaim(const BoardChangeClaim&) = delete;
  BoardChangeClaim& operator=(const BoardChangeClaim&) = delete;
  // True when this process has the claim.
  bool held() const { return fd_ >= 0; }
  // When not held: the process id of the process that has the board, as it
  // wrote it into the lock file ("" when it is not known), or, when the lock
  // file cannot be opened, "" and openError() says why.
  const std::string& holder() const { return holder_; }
  const std::string& openError() const { return openError_; }

 private:
  int fd_ = -1;
  std::string holder_, openError_;
};

}  // namespace ceplat
