#!/usr/bin/env bash
# Long fuzzing runs: each named fuzz target (all of them without names) runs
# for RUNS executions (default 10^7) from its seed corpus and regression inputs,
# niced, one target after the other. With --workers N a target runs as N
# processes at once, each for RUNS/N executions from the same corpus (each
# adds what it finds there; they start from the corpus as it is), and its
# executions are the sum of theirs. New inputs go to
# build/fuzz/long-corpus/<target>, the log to build/fuzz/long/<target>.log
# (<target>.<n>.log for worker n), and a finding to
# build/fuzz/long/<target>-crash-*. At the end one line per target:
#   <target> executions=<n> seconds=<s> findings=<n> workers=<n>
# Usage: scripts/fuzz-long.sh [--runs N] [--workers N] [TARGET...]   (targets without fuzz_)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=10000000
workers=1
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    *) break ;;
  esac
done
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(partitions env redboot control_uboot control_redboot registry board_toml)

cmake --preset fuzz >/dev/null
env -u MAKELEVEL -u MAKEFLAGS cmake --build --preset fuzz -j "${JOBS:-4}" >/dev/null
mkdir -p build/fuzz/long
# The programs run from a copy, so that a rebuild during a long run leaves them be.
bin=build/fuzz/long/bin.$$
rm -rf "$bin" && cp -a build/fuzz/bin "$bin"
for t in "${targets[@]}"; do
  corpus=build/fuzz/long-corpus/$t
  mkdir -p "$corpus"
  inputs=(fuzz/corpus/$t)
  [ -d fuzz/regressions/$t ] && inputs+=(fuzz/regressions/$t)
  # The control targets allocate and free across runs (one open handle, the
  # debug capture): a leak check after every such run would cost more than the
  # run. Leaks are looked for at the end of the process instead.
  extra=()
  case $t in control_*) extra=(-detect_leaks=0) ;; esac
  start=$(date +%s)
  status=0
  logs=()
  pids=()
  for ((w = 1; w <= workers; ++w)); do
    log=build/fuzz/long/$t.log
    [ "$workers" -gt 1 ] && log=build/fuzz/long/$t.$w.log
    logs+=("$log")
    nice -n 10 "$bin/fuzz_$t" -runs=$(( (runs + workers - 1) / workers )) -print_final_stats=1 -timeout=30 \
      -rss_limit_mb=3000 -artifact_prefix="build/fuzz/long/$t-" "${extra[@]}" "$corpus" "${inputs[@]}" \
      >"$log" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=$?; done
  seconds=$(( $(date +%s) - start ))
  executions=0
  for log in "${logs[@]}"; do
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    executions=$(( executions + ${n:-0} ))
  done
  findings=$( (ls build/fuzz/long/$t-crash-* build/fuzz/long/$t-leak-* build/fuzz/long/$t-timeout-* 2>/dev/null || true) | wc -l)
  echo "$t executions=$executions seconds=$seconds findings=$findings workers=$workers exit=$status"
done
rm -rf "$bin"
