#!/usr/bin/env bash
# Runs what the project has on a default simulated board.
set -euo pipefail
bin=${1:-build/debug/bin}
echo "Quillon demo: binaries in $bin"
ls "$bin"
