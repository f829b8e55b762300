#!/usr/bin/env bash
# Installs what is missing, builds nxt-drive and its tests into build/ and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test
echo "building nxt-drive and its tests in build/"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNXT_DRIVE_TESTS=ON > /dev/null
cmake --build build -j "$(nproc)"
echo "running the tests"
ctest --test-dir build --output-on-failure -j "$(nproc)"
