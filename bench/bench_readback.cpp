// Reading an image back: `qlnctl read` of a 64 MiB partition into a file (the
// driver's read-back control code, as a whole process) against plain_flash
// read of the same pages' data bytes into a file: <= 1.5x.
#include "side_by_side.h"

#include <random>

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kBase = 0x180000;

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
  bench::RunOk({qlnctl, "--board", board, "write", "--no-verify", "image", image});

  bench::SideBySide(
      "read back 64 MiB / plain read", bench::Rounds(7), 1.5, [] {},
      [&] {
        const double seconds = bench::RunOk({qlnctl, "--board", board, "read", "image", out}).seconds;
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
