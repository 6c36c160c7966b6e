// The board kernel's answers to the driver's two questions (KernelIoControl):
// the boot loader kind and the partition string the boot loader handed over.
#include <algorithm>
#include <cstring>

#include <bsp.h>
#include <pkfuncs.h>

#include "board.h"

namespace {

constexpr DWORD kPartitionAnswerBytes = 512;

// A question is left unanswered when the fault settings say so, or when the
// board's files do not read (the reason is on standard error).
bool Unanswered(DWORD code) {
  std::shared_ptr<const simboard::FaultState> state = simboard::CurrentFaults();
  if (state->broken) return true;
  const auto& list = state->faults.unansweredIoctls;
  return std::find(list.begin(), list.end(), code) != list.end();
}

}  // namespace

extern "C" BOOL WINAPI KernelIoControl(DWORD dwIoControlCode, LPVOID lpInBuf, DWORD nInBufSize, LPVOID lpOutBuf,
                                       DWORD nOutBufSize, LPDWORD lpBytesReturned) {
  if (dwIoControlCode != IOCTL_HAL_QUERY_BOOT_LOADER && dwIoControlCode != IOCTL_HAL_QUERY_PARTITIONS) return FALSE;
  if (Unanswered(dwIoControlCode)) return FALSE;
  const simboard::BoardConfig& config = simboard::Config();
  if (!simboard::BoardFileError().empty()) return FALSE;
  if (dwIoControlCode == IOCTL_HAL_QUERY_BOOT_LOADER) {
    // Exactly one 32-bit answer.
    if (!lpOutBuf || nOutBufSize != sizeof(DWORD)) return FALSE;
    DWORD kind = config.bootLoaderKind;
    std::memcpy(lpOutBuf, &kind, sizeof kind);
    if (lpBytesReturned) *lpBytesReturned = sizeof kind;
    return TRUE;
  }
  // The partition string, 8-bit text, in a buffer of 512 bytes: NUL-terminated
  // when it is shorter, the rest of the buffer zero. A board without one has
  // nothing to answer.
  if (!lpOutBuf || nOutBufSize < kPartitionAnswerBytes || config.partitions.empty()) return FALSE;
  const size_t n = std::min<size_t>(config.partitions.size(), kPartitionAnswerBytes);
  auto* out = static_cast<char*>(lpOutBuf);
  std::memset(out, 0, kPartitionAnswerBytes);
  std::memcpy(out, config.partitions.data(), n);
  if (lpBytesReturned) *lpBytesReturned = DWORD(std::min<size_t>(n + 1, kPartitionAnswerBytes));
  return TRUE;
}
