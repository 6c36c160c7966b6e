// Reading an image back through the driver (IOCTL_QLN_READ_BACK) against a
// plain read of the same pages from nand.bin: <= 1.5x. The read runs in a child
// process as a client would: the driver loaded through the device manager,
// QLN1: opened, the 64 MiB partition selected and read back in requests of
// 1 MiB, each written to a file.
#include "side_by_side.h"

#include <windows.h>
#include <fcntl.h>

#include <random>

#include "board.h"
#include "qln_ioctl.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kBase = 0x180000;
constexpr uint32_t kPartition = 2;  // "image"
constexpr uint32_t kRequest = 1024 * 1024;

[[noreturn]] void ReadBack(const std::string& board, const std::string& out) {
  if (!std::freopen("/dev/null", "w", stderr)) ::_exit(3);
  simboard::SetBoardDirectory(board);
  HANDLE device = ActivateDeviceEx(u"Drivers\\BuiltIn\\Quillon", nullptr, 0, nullptr);
  HANDLE file = CreateFileW(u"QLN1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (!device || file == INVALID_HANDLE_VALUE) ::_exit(4);
  DWORD index = kPartition, returned = 0;
  if (!DeviceIoControl(file, IOCTL_QLN_SELECT_PARTITION, &index, sizeof index, nullptr, 0, &returned, nullptr))
    ::_exit(5);
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) ::_exit(6);
  std::vector<BYTE> piece(kRequest);
  for (uint32_t offset = 0; offset < 64 * kMiB; offset += kRequest) {
    ReadBackRequest request{offset, kRequest, DWORD(reinterpret_cast<UINT_PTR>(piece.data()))};
    if (!DeviceIoControl(file, IOCTL_QLN_READ_BACK, &request, sizeof request, nullptr, 0, &returned, nullptr) ||
        ::write(fd, piece.data(), piece.size()) != ssize_t(piece.size()))
      ::_exit(7);
  }
  ::close(fd);
  CloseHandle(file);
  DeactivateDevice(device);
  ::_exit(0);
}

bool SameBytes(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  return std::equal(std::istreambuf_iterator<char>(x), {}, std::istreambuf_iterator<char>(y), {});
}

}  // namespace

int main() {
  const std::string bin = bench::BinDir(), work = bench::WorkDir("readback");
  const std::string qlnctl = bin + "/qlnctl", simboard = bin + "/simboard", plain = bin + "/plain_flash";
  const std::string board = work + "/board", image = work + "/image", out = work + "/back";
  bench::RunOk({simboard, "create", board, "--partitions", "mxc_nand:1m(boot),512k(env),64m(image),-(rootfs)"});
  {
    std::vector<uint32_t> words(64 * kMiB / 4);
    std::mt19937 gen(5);
    for (uint32_t& w : words) w = gen();
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), std::streamsize(64 * kMiB));
  }
  bench::RunOk({qlnctl, "--board", board, "write", "image", image});

  bench::SideBySide(
      "read back 64 MiB / plain read", bench::Rounds(3), 1.5, [] {},
      [&] {
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = ::fork();
        if (pid == 0) ReadBack(board, out);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          std::fprintf(stderr, "bench: the read back failed (status %d)\n", status);
          std::exit(1);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!SameBytes(image, out)) {
          std::fprintf(stderr, "bench: the bytes read back differ from the image\n");
          std::exit(1);
        }
        return seconds;
      },
      [&] {
        return bench::RunOk({plain, "read", board + "/nand.bin", std::to_string(kBase), std::to_string(64 * kMiB), out})
            .seconds;
      });
  bench::fs::remove_all(work);
  return bench::Finish();
}
