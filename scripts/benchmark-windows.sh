#!/usr/bin/env bash
# Builds the Linux program and nxt-drive.exe (installing what is missing) and measures, under Wine,
# one key to its pair's frames through COM5 beside the Linux program through a serial port: both
# against the same scripted brick behind a pseudo-terminal. KEYS keys each (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNXT_DRIVE_TESTS=ON > /dev/null
cmake --build build --target nxt-drive -j "$(nproc)" > /dev/null
scripts/build-windows.sh > /dev/null
export WINEPREFIX=$PWD/build-windows/wine-prefix WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
[[ -f $WINEPREFIX/system.reg ]] || { wineboot --init > /dev/null 2>&1 && wineserver --wait; }
exec benchmarks/windows_key_to_frames.py build-windows/nxt-drive.exe build/nxt-drive "${KEYS:-20}"
