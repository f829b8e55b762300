#!/usr/bin/env bash
# Installs what is missing, builds nxt-drive into build/ and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build
echo "building nxt-drive in build/"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNXT_DRIVE_TESTS=OFF > /dev/null
cmake --build build --target nxt-drive -j "$(nproc)" > /dev/null
echo "running build/nxt-drive (8 ahead, 4 left, 6 right, 5 stop, Enter stops and quits)"
exec build/nxt-drive
