#!/usr/bin/env bash
# `make check-arm`: builds everything for 32-bit ARM (cmake/arm-toolchain.cmake)
# and runs every test suite under qemu-arm. A test that needs a kernel service
# the emulator lacks skips itself; its reason is printed after the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

scripts/install-deps.sh arm
cmake --preset arm >/dev/null
env -u MAKELEVEL -u MAKEFLAGS -u MFLAGS cmake --build --preset arm -j "$jobs"
status=0
ctest --preset arm -j "$jobs" || status=$?

# GoogleTest prints "file:line: Skipped" and the reason on the next line.
log=build/arm/Testing/Temporary/LastTest.log
if [ -f "$log" ] && grep -q ': Skipped$' "$log"; then
  echo "Skipped under the emulator:"
  grep -A1 ': Skipped$' "$log" | grep -v -e ': Skipped$' -e '^--$' | sort | uniq -c |
    sed 's/^ *\([0-9]*\) /  \1 test(s): /'
fi
exit $status
