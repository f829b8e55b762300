#!/usr/bin/env bash
# Runs the Windows unit tests of build-windows/ (scripts/build-windows.sh builds them) under Wine, in
# a prefix of their own, build-windows/wine-prefix, made on first use: 64-bit, no network, no
# display, no Mono or Gecko download. The console's edges are tested on a real console: Wine's, on
# a pseudo-terminal that script(1) makes. Exits 77, saying why, where Wine cannot run here.
set -euo pipefail
cd "$(dirname "$0")/.."

export WINEPREFIX=$PWD/build-windows/wine-prefix WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if ! command -v wine > /dev/null; then
  echo "!! THE WINDOWS TESTS DID NOT RUN: wine is not installed (scripts/install-deps.sh windows installs it)" >&2
  exit 77
fi
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  started=$SECONDS
  log=$(mktemp)
  if ! wineboot --init > "$log" 2>&1 || ! wineserver --wait; then
    tail -n 20 "$log" >&2
    echo "!! THE WINDOWS TESTS DID NOT RUN: wine could not make its prefix in $WINEPREFIX" >&2
    rm -f "$log"
    exit 77
  fi
  rm -f "$log"
  echo "made the Wine prefix in $((SECONDS - started))s"
fi
echo "== the Windows unit tests under $(wine --version)"
wine build-windows/tests/windows_unit_tests.exe --gtest_brief=1
echo "== the Windows console edges under Wine, on a pseudo-terminal"
# Wine draws its console on the terminal with escape sequences; the report goes to a file instead.
report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
script -qfec "wine build-windows/tests/windows_console_tests.exe --gtest_brief=1 > '$report' 2>&1" /dev/null \
  < /dev/null > /dev/null || status=$?
cat "$report"
if [[ $status -ne 0 ]] || ! grep -q '^\[  PASSED  \]' "$report"; then
  echo "the Windows console tests failed (status $status)" >&2
  exit 1
fi
echo "== the COM port under Wine, mapped to a pseudo-terminal with a peer on its other side"
tests/windows_com_port_peer.py build-windows/tests/windows_com_port_tests.exe --gtest_brief=1
echo "== nxt-drive.exe under Wine, its console on a pseudo-terminal (the screen read, not the bytes)"
version=$(sed -n 's/^project(nxt-drive VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
tests/windows_end_to_end.py build-windows/nxt-drive.exe "$version"
echo "== nxt-drive.exe under Wine driving a scripted brick through COM5 (a pseudo-terminal)"
tests/windows_drive_end_to_end.py build-windows/nxt-drive.exe
echo "== nxt-drive.exe's devices under Wine, which has none: --list, --gamepad, --hold's releases"
tests/windows_devices_end_to_end.py build-windows/nxt-drive.exe build-windows/tests/windows_hold_probe.exe
