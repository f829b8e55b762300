#!/usr/bin/env bash
# Installs what is missing, builds the benchmark and runs it: the program against the emulated
# USB brick beside a minimal client (the floor), medians over RUNS runs (20 by default), and the
# stop on a slow and a stalled emulated brick. Takes about four minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNXT_DRIVE_TESTS=ON > /dev/null
cmake --build build --target nxt_drive_benchmark -j "$(nproc)" > /dev/null
exec build/benchmarks/nxt_drive_benchmark "${RUNS:-20}"
