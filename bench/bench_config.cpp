// The configuration work that runs at every open and every variable change of a
// U-Boot board: the CRC-32 over the environment's 0x1FFFC data bytes (the
// driver's loop, two words and eight table lookups a step, against a plain byte
// loop over the same table) and one in-memory change of a variable (one move of
// the list and one CRC).
//
// Target: the driver's loop at least as fast as the byte loop (it does a quarter
// of the loads, and its lookups do not wait on each other), and a variable change
// well under a millisecond on the host; both printed after the table as
// `make bench` summarises them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "side_by_side.h"

#include "host.h"
#include "quillon_internal.h"

namespace {

// The byte loop, for comparison: the same table step one byte at a time.
DWORD ByteLoopCrc(const BYTE* data, DWORD length) {
  static DWORD table[256];
  static bool made = false;
  if (!made) {
    for (DWORD n = 0; n < 256; ++n) {
      DWORD c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      table[n] = c;
    }
    made = true;
  }
  DWORD value = 0xFFFFFFFFu;
  for (DWORD i = 0; i < length; ++i) value = table[(value ^ data[i]) & 0xFFu] ^ (value >> 8);
  return ~value;
}

std::vector<BYTE> EnvData() {
  std::vector<BYTE> block(ENV_BLOCK_BYTES);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<BYTE>(i * 131 + 7);
  return block;
}

void Crc32WordLoop(benchmark::State& state) {
  std::vector<BYTE> block = EnvData();
  for (auto _ : state) benchmark::DoNotOptimize(Crc32(0, block.data() + 4, ENV_DATA_BYTES));
  state.SetBytesProcessed(int64_t(state.iterations()) * ENV_DATA_BYTES);
}
BENCHMARK(Crc32WordLoop);

void Crc32ByteLoop(benchmark::State& state) {
  std::vector<BYTE> block = EnvData();
  for (auto _ : state) benchmark::DoNotOptimize(ByteLoopCrc(block.data() + 4, ENV_DATA_BYTES));
  state.SetBytesProcessed(int64_t(state.iterations()) * ENV_DATA_BYTES);
}
BENCHMARK(Crc32ByteLoop);

// A full list (about 400 variables) and a change near its start, so that almost
// the whole list moves, alternately longer and shorter.
void ChangeVariable(benchmark::State& state) {
  std::vector<BYTE> block(ENV_BLOCK_BYTES, 0);
  size_t at = 4;
  for (int i = 0; i < 400; ++i) {
    std::string entry = "var" + std::to_string(i) + "=" + std::string(200, 'v');
    std::memcpy(block.data() + at, entry.c_str(), entry.size() + 1);
    at += entry.size() + 1;
  }
  g_envBlock = block.data();
  g_envEnd = block.data() + at;
  g_envVariableCount = 400;
  g_envPartitionFound = TRUE;
  g_bootLoaderKind = BOOT_LOADER_UBOOT;
  const char16_t* values[] = {u"short", u"a rather longer value than the short one"};
  int turn = 0;
  ceplat::StartDebugCapture(false);  // the change's two debug lines, kept off the terminal
  for (auto _ : state) {
    if (!SetBootVariable(nullptr, u"var1", values[turn ^= 1], 0)) state.SkipWithError("change refused");
    state.PauseTiming();
    ceplat::ClearDebugCapture();
    state.ResumeTiming();
  }
  ceplat::StopDebugCapture();
  g_envBlock = nullptr;
}
BENCHMARK(ChangeVariable);

// The console table as usual, with each run's real time kept by name.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) nanoseconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> nanoseconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto& ns = reporter.nanoseconds;
  if (ns.count("Crc32WordLoop") && ns.count("Crc32ByteLoop"))
    bench::Report("CRC-32 of the environment, word loop / byte loop", ns["Crc32WordLoop"] / 1000,
                  ns["Crc32ByteLoop"] / 1000, 1.0, "us");
  if (ns.count("ChangeVariable")) bench::ReportBound("one variable change on a full list", ns["ChangeVariable"] / 1000, 1000, "us");
  return bench::Finish();
}
