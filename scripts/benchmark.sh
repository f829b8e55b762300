#!/usr/bin/env bash
# Installs what is missing, builds the benchmark and runs it: the program against the emulated
# USB brick beside a minimal client (the floor), medians over RUNS runs (20 by default). Takes
# about two and a half minutes, most of it the 5 s Bluetooth time-out, timed 20 times.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNXT_DRIVE_TESTS=ON > /dev/null
cmake --build build --target nxt_drive_benchmark -j "$(nproc)" > /dev/null
exec build/benchmarks/nxt_drive_benchmark "${RUNS:-20}"
