#!/usr/bin/env bash
# `make bench`: runs every bench_* program of a build, shows each one's output,
# then the summary of every ratio and bound with its target, from this one run.
# The whole output is kept in the build directory's bench.txt.
set -uo pipefail

bin=${1:-build/release/bin}
bin=$(cd "$bin" && pwd)
out=$(dirname "$bin")/bench.txt
: >"$out"
failed=()
{
  echo "Quillon benchmarks, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) CPUs: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
  echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee -a "$out"
for b in "$bin"/bench_*; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  printf '\n== %s\n' "$name" | tee -a "$out"
  "$b" 2>&1 | tee -a "$out"
  status=${PIPESTATUS[0]}
  [ "$status" -eq 0 ] || failed+=("$name (status $status)")
done
{
  printf '\n== summary (one run)\n'
  # Google Benchmark's table colours its lines; the colour codes are left out here.
  sed 's/\x1b\[[0-9;]*m//g' "$out" | grep -E '^(ratio|bound) ' || echo "no ratios were measured"
  if [ ${#failed[@]} -gt 0 ]; then
    printf 'not met or failed: %s\n' "${failed[*]}"
  else
    echo "every target met"
  fi
} | tee -a "$out.summary"
cat "$out.summary" >>"$out"
rm -f "$out.summary"
[ ${#failed[@]} -eq 0 ]
