#!/usr/bin/env bash
# Installs what is missing, builds nxt-drive and the virtual brick, and runs nxt-drive on this
# terminal against a brick on an emulated USB bus. No brick, no root needed. --motors XY and
# --reverse go to nxt-drive, and the virtual brick names those ports in what it shows.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh try
echo "building nxt-drive and the virtual brick in build/"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNXT_DRIVE_TESTS=OFF > /dev/null
cmake --build build --target nxt-drive nxt-drive-virtual-brick -j "$(nproc)" > /dev/null
echo "keys: 8 ahead, 4 left, 6 right, 5 stop, Enter stops and quits"
exec build/virtual_brick/nxt-drive-virtual-brick "$@" build/nxt-drive
