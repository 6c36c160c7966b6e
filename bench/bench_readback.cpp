// Reading an image back through the driver's page reads against a plain read of
// the same pages from nand.bin: <= 1.5x. The read runs in a child process: the
// driver's controller layer mapped as its initialisation maps it, the controller
// lock and clock taken as every flash operation takes them, the 32768 pages of a
// 64 MiB partition read and written to a file in 64 KiB pieces, as a client
// saves what it read.
#include "side_by_side.h"

#include <fcntl.h>

#include <random>

#include "board.h"
#include "quillon_internal.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kBase = 0x180000;

[[noreturn]] void ReadBack(const std::string& board, const std::string& out) {
  simboard::SetBoardDirectory(board);
  NandFillDefaults(NandController.params);
  g_controllerLock = CreateMutexW(nullptr, FALSE, u"NAND_Flash_Controller_Lock");
  if (!g_controllerLock || !NandMapController()) ::_exit(4);
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) ::_exit(5);
  std::vector<BYTE> piece(64 * 1024);
  BYTE spare[64];
  const DWORD pageBytes = NandController.params.pageBytes, first = kBase / pageBytes;
  const DWORD pages = DWORD(64 * kMiB / pageBytes), perPiece = DWORD(piece.size() / pageBytes);
  for (DWORD page = 0; page < pages; page += perPiece) {
    NandLockController();
    NandSetClock(true);
    bool ok = true;
    for (DWORD k = 0; k < perPiece && ok; ++k) ok = NandReadPage(first + page + k, piece.data() + k * pageBytes, spare);
    NandSetClock(false);
    NandUnlockController();
    if (!ok || ::write(fd, piece.data(), piece.size()) != ssize_t(piece.size())) ::_exit(6);
  }
  ::close(fd);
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
