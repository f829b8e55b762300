#!/usr/bin/env bash
# Cross-builds nxt-drive.exe for 64-bit Windows and its unit tests in build-windows/ (Debian's
# mingw-w64, posix threads, linked statically), checks that the .exe imports only DLLs every
# Windows 10 and 11 has, and packs build-windows/nxt-drive-VERSION-windows-x86_64.zip: the .exe,
# the README for Windows and the licence, with CRLF line ends. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh windows
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))

echo "== cross-building nxt-drive.exe and its unit tests in build-windows/"
cmake --no-warn-unused-cli -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64-posix.cmake \
  -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build-windows -j "$jobs"

# KERNEL32, USER32, ADVAPI32, the C runtime (msvcrt or the UCRT's api-ms-win-crt sets), SETUPAPI,
# CFGMGR32, WS2_32, WINUSB and XInput ship with every Windows 10 and 11; a DLL of the compiler's
# (libstdc++, libgcc, libwinpthread) or any other would make the .exe fail to start on a plain one.
allowed='^(kernel32|user32|advapi32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+|setupapi|cfgmgr32|ws2_32|winusb|xinput1_4|xinput9_1_0)\.dll$'
check_imports() {
  local program=$1 imports unexpected
  imports=$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p')
  unexpected=$(tr 'A-Z' 'a-z' <<< "$imports" | grep -Ev "$allowed" || true)
  if [[ -n $unexpected ]]; then
    echo "$program imports DLLs that a plain Windows does not have: $(tr '\n' ' ' <<< "$unexpected")" >&2
    return 1
  fi
  echo "$program imports only $(tr '\n' ' ' <<< "$imports")"
}
check_imports build-windows/nxt-drive.exe
check_imports build-windows/tests/windows_unit_tests.exe

version=$(sed -n 's/^project(nxt-drive VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
zip_name=nxt-drive-$version-windows-x86_64.zip
staging=build-windows/package
rm -rf "$staging" "build-windows/$zip_name"
mkdir -p "$staging"
cp build-windows/nxt-drive.exe "$staging/"
# Notepad before Windows 10's 2018 update shows LF-only text as one line.
sed 's/\r*$/\r/' packaging/README-windows.txt > "$staging/README.txt"
sed 's/\r*$/\r/' LICENSE > "$staging/LICENSE.txt"
(cd "$staging" && zip -q -X "../$zip_name" nxt-drive.exe README.txt LICENSE.txt)
echo "packed build-windows/$zip_name"
