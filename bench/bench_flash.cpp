// qlnctl's flash work against plain programs doing the same to nand.bin:
//  - write of a 64 MiB image into a 64 MiB partition (erase included on both
//    sides, without the read-back check) against plain_flash copy;
//  - the device time of that write against the chip's own limit (one program
//    per page, one erase per good block), and its counters;
//  - the write's peak resident memory with a 64 MiB against a 16 MiB image;
//  - erase of a 100 MiB partition against plain_flash fill of the same pages.
// Targets: write <= 1.5x, device time 1.00x, memory not growing (<= 1.10x),
// erase <= 1.5x.
#include "side_by_side.h"

#include <cinttypes>
#include <random>

#include "board.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kBase = 0x180000;  // after 1 MiB boot and 512 KiB env

void MakeImage(const std::string& path, uint64_t bytes, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint32_t> words(bytes / 4);
  for (uint32_t& w : words) w = gen();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), std::streamsize(bytes));
}

}  // namespace

int main() {
  const std::string bin = bench::BinDir(), work = bench::WorkDir("flash");
  const std::string qlnctl = bin + "/qlnctl", simboard = bin + "/simboard", plain = bin + "/plain_flash";
  const int rounds = bench::Rounds(7);

  // ---- write -----------------------------------------------------------------------
  const std::string board = work + "/write", nand = board + "/nand.bin";
  bench::RunOk({simboard, "create", board, "--partitions", "mxc_nand:1m(boot),512k(env),64m(image),-(rootfs)"});
  const std::string image64 = work + "/image64", image16 = work + "/image16";
  MakeImage(image64, 64 * kMiB, 1);
  MakeImage(image16, 16 * kMiB, 2);

  std::vector<double> rss64;
  bench::SideBySide(
      "write 64 MiB / plain copy", rounds, 1.5, [] {},
      [&] {
        bench::ProcessResult r = bench::RunOk({qlnctl, "--board", board, "write", "--no-verify", "image", image64});
        rss64.push_back(double(r.maxRssKiB));
        return r.seconds;
      },
      [&] {
        return bench::RunOk({plain, "copy", nand, std::to_string(kBase), std::to_string(64 * kMiB), image64}).seconds;
      });

  // Device time and counters of one write, from a reset.
  simboard::ResetStats(board);
  bench::RunOk({qlnctl, "--board", board, "write", "--no-verify", "image", image64});
  const simboard::Stats s = simboard::ReadStats(board);
  const uint64_t pages = 64 * kMiB / simboard::kPageDataBytes, blocks = pages / simboard::kPagesPerBlock;
  // The chip's limit: per page tPROG 200 us and the page's bus cycles (two
  // commands, five address bytes, 2112 data bytes at 25 ns); per block tBERS 2 ms
  // and its five bus bytes.
  const double limitUs = double(pages) * (200 + (2 + 5 + 2112) * 0.025) + double(blocks) * (2000 + 5 * 0.025);
  bench::Report("write device time / chip limit", double(s.deviceTimeUs) / 1000, limitUs / 1000, 1.005);
  const simboard::Violations& v = s.violations;
  char line[256];
  std::snprintf(line, sizeof line,
                "counters of the write: %" PRIu64 " reads, %" PRIu64 " programs, %" PRIu64 " erases, %" PRIu64
                " us device time; watchers %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64
                " %" PRIu64 " (clock, lock, read-id, reset, over-programmed, offset, address)",
                s.pageReads, s.pagePrograms, s.blockErases, s.deviceTimeUs, v.clockGated, v.lockNotHeld, v.readId,
                v.reset, v.overProgrammed, v.unknownOffset, v.badAddress);
  bench::Note(line);

  std::vector<double> rss16;
  for (int i = 0; i < rounds; ++i)
    rss16.push_back(double(bench::RunOk({qlnctl, "--board", board, "write", "--no-verify", "image", image16}).maxRssKiB));
  bench::Report("write peak resident memory, 64 MiB / 16 MiB image", bench::Median(rss64), bench::Median(rss16),
                1.10, "KiB");

  // ---- erase -----------------------------------------------------------------------
  const std::string big = work + "/erase";
  bench::RunOk({simboard, "create", big, "--partitions", "mxc_nand:1m(boot),512k(env),100m(big),-(rootfs)"});
  bench::SideBySide(
      "erase 100 MiB / plain 0xFF fill", rounds, 1.5, [] {},
      [&] { return bench::RunOk({qlnctl, "--board", big, "erase", "big"}).seconds; },
      [&] {
        return bench::RunOk({plain, "fill", big + "/nand.bin", std::to_string(kBase), std::to_string(100 * kMiB)})
            .seconds;
      });

  bench::fs::remove_all(work);
  return bench::Finish();
}
