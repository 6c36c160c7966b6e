// Side-by-side measurement for the board benchmarks: the board model's way and
// a plain way of doing the same work, run alternately in one run, each round
// timed, the medians compared. Each comparison prints one line
//
//   ratio  NAME  MODEL_MS ms / PLAIN_MS ms = R.RRx  (target <= T.TTx)  met|MISSED
//
// which `make bench` collects into its summary. Tools run as whole processes
// (spawned and waited for), so both sides pay for starting a process.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

// The directory of the running benchmark, where the tools and plain_flash sit.
inline std::string BinDir() { return fs::canonical("/proc/self/exe").parent_path().string(); }

// A fresh directory for this benchmark's boards and images.
inline std::string WorkDir(const std::string& tag) {
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("qln-bench-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

struct ProcessResult {
  int status = -1;       // exit status, or -1 when the process did not exit normally
  double seconds = 0;    // wall-clock time from spawn to exit
  long maxRssKiB = 0;    // peak resident set of the process
};

// Runs argv[0] (a path) with its standard output and error sent to `out`.
inline ProcessResult Run(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  ProcessResult r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    std::fprintf(stderr, "bench: cannot start %s\n", args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.maxRssKiB = usage.ru_maxrss;
  return r;
}

// Runs a tool that must succeed; ends the benchmark with its output otherwise.
inline ProcessResult RunOk(const std::vector<std::string>& argv) {
  const std::string log = fs::temp_directory_path() / ("qln-bench-" + std::to_string(::getpid()) + ".log");
  ProcessResult r = Run(argv, log);
  if (r.status != 0) {
    std::fprintf(stderr, "bench: %s failed (status %d):\n", argv[0].c_str(), r.status);
    std::ifstream in(log);
    std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(in), {}).c_str());
    std::exit(1);
  }
  fs::remove(log);
  return r;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline bool& AnyMissed() {
  static bool missed = false;
  return missed;
}

// Prints one comparison line; a ratio above the target is marked MISSED.
inline void Report(const std::string& name, double model, double plain, double target, const char* unit = "ms") {
  const double ratio = plain > 0 ? model / plain : 0;
  const bool met = ratio <= target;
  if (!met) AnyMissed() = true;
  std::printf("ratio  %-44s %10.1f %s / %10.1f %s = %6.2fx  (target <= %.2fx)  %s\n", name.c_str(), model, unit,
              plain, unit, ratio, target, met ? "met" : "MISSED");
  std::fflush(stdout);
}

// A bound: the measured figure against an absolute limit.
inline void ReportBound(const std::string& name, double measured, double limit, const char* unit) {
  const bool met = measured <= limit;
  if (!met) AnyMissed() = true;
  std::printf("bound  %-44s %10.1f %s  (target <= %.0f %s)  %s\n", name.c_str(), measured, unit, limit, unit,
              met ? "met" : "MISSED");
  std::fflush(stdout);
}

inline void Note(const std::string& text) {
  std::printf("       %s\n", text.c_str());
  std::fflush(stdout);
}

// Runs model and plain alternately `rounds` times, each preceded by `prepare`
// (not timed), and reports the medians in milliseconds.
inline void SideBySide(const std::string& name, int rounds, double target, const std::function<void()>& prepare,
                       const std::function<double()>& model, const std::function<double()>& plain) {
  std::vector<double> m, p;
  for (int i = 0; i < rounds; ++i) {
    prepare();
    m.push_back(model() * 1000);
    prepare();
    p.push_back(plain() * 1000);
  }
  Report(name, Median(m), Median(p), target);
}

// Rounds from $QLN_BENCH_ROUNDS (default given).
inline int Rounds(int fallback) {
  const char* r = std::getenv("QLN_BENCH_ROUNDS");
  int n = r ? std::atoi(r) : 0;
  return n > 0 ? n : fallback;
}

// Exit status of a benchmark: 1 when a target was missed.
inline int Finish() { return AnyMissed() ? 1 : 0; }

}  // namespace bench
