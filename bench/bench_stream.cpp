// A client streaming an image in write calls of uneven sizes (1 to 5000 bytes,
// so that almost every call starts or ends inside a page) against plain_flash
// copy of the same 64 MiB: <= 3x. The stream runs in a child process through the
// device manager (the driver loaded, QLN1: opened, the partition selected and
// erased), as a client program would.
#include "side_by_side.h"

#include <windows.h>

#include <random>

#include "board.h"
#include "qln_ioctl.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kPartition = 2;  // "image", from flash address 0x180000

// The child: write the image in uneven calls; exit 0 when every byte went in.
[[noreturn]] void Stream(const std::string& board, const std::vector<uint8_t>& image) {
  if (!std::freopen("/dev/null", "w", stderr)) ::_exit(3);
  simboard::SetBoardDirectory(board);
  HANDLE device = ActivateDeviceEx(u"Drivers\\BuiltIn\\Quillon", nullptr, 0, nullptr);
  HANDLE file = CreateFileW(u"QLN1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (!device || file == INVALID_HANDLE_VALUE) ::_exit(4);
  DWORD index = kPartition, returned = 0;
  if (!DeviceIoControl(file, IOCTL_QLN_SELECT_PARTITION, &index, sizeof index, nullptr, 0, &returned, nullptr) ||
      !DeviceIoControl(file, IOCTL_QLN_ERASE_PARTITION, nullptr, 0, nullptr, 0, &returned, nullptr))
    ::_exit(5);
  std::mt19937 gen(7);
  std::uniform_int_distribution<uint32_t> size(1, 5000);
  for (size_t at = 0; at < image.size();) {
    DWORD n = DWORD(std::min<size_t>(size(gen), image.size() - at)), written = 0;
    if (!WriteFile(file, image.data() + at, n, &written, nullptr) || written != n) ::_exit(6);
    at += n;
  }
  CloseHandle(file);
  DeactivateDevice(device);
  ::_exit(0);
}

}  // namespace

int main() {
  const std::string bin = bench::BinDir(), work = bench::WorkDir("stream");
  const std::string simboard = bin + "/simboard", plain = bin + "/plain_flash";
  const std::string board = work + "/board", image = work + "/image";
  bench::RunOk({simboard, "create", board, "--partitions", "mxc_nand:1m(boot),512k(env),64m(image),-(rootfs)"});
  std::vector<uint8_t> bytes(64 * kMiB);
  std::mt19937 gen(3);
  for (uint8_t& b : bytes) b = uint8_t(gen());
  std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

  bench::SideBySide(
      "unaligned stream 64 MiB / plain copy", bench::Rounds(7), 3.0, [] {},
      [&] {
        simboard::ResetStats(board);
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = ::fork();
        if (pid == 0) Stream(board, bytes);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          std::fprintf(stderr, "bench: the stream of uneven writes failed (status %d)\n", status);
          std::exit(1);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      },
      [&] {
        return bench::RunOk({plain, "copy", board + "/nand.bin", "0x180000", std::to_string(64 * kMiB), image}).seconds;
      });
  const simboard::Stats s = simboard::ReadStats(board);
  bench::Note("board counters of one stream: " + std::to_string(s.pagePrograms) + " programs, " +
              std::to_string(s.pageReads) + " reads, " + std::to_string(s.violations.overProgrammed) +
              " over-programmed pages");
  bench::fs::remove_all(work);
  return bench::Finish();
}
