#!/usr/bin/env bash
# Installs the Debian packages nxt-drive needs: "build" to build and run it, "try" to try it on a
# virtual brick, "test" for the tests and the benchmark too, "real-kernel" for the tests' stage in
# a QEMU guest, "package" to build its Debian package (its Build-Depends come with apt-get
# build-dep), "windows" to cross-build nxt-drive.exe and run its tests under Wine, "all-tests" for
# everything scripts/test.sh runs, "ci" for all the tests, the package and its checks.
set -euo pipefail
source "$(dirname "$0")/root_command.sh"

packages=(g++ cmake make pkg-config libusb-1.0-0-dev libsystemd-dev libevdev-dev)
# clang, its sanitizer runtimes and llvm (for llvm-symbolizer) by their unversioned names, which
# follow Debian's default LLVM from one release to the next.
test_packages=(googletest libgtest-dev libgmock-dev umockdev libumockdev-dev dbus-daemon python3-dbusmock
               clang libclang-rt-dev llvm)
# The real-kernel stage: QEMU, and what the guest runs from the host's root (its kernel comes from
# Debian's package, fetched by the stage itself).
real_kernel_packages=(qemu-system-x86 busybox-static cpio kmod udev dbus bluez bluez-test-tools)
package_packages=(dpkg-dev)
# The Windows build: mingw-w64's posix-threads C++ compiler (the win32 one has no std::thread),
# GoogleTest's sources (built with it), zip for the package, Wine (64-bit) to run the tests, Python
# for the COM port test's peer on a pseudo-terminal.
windows_packages=(cmake make g++-mingw-w64-x86-64-posix googletest zip wine wine64 python3)
# What CI checks the package with: lintian, hardening-check (devscripts), autopkgtest in a user
# namespace (mmdebstrap, uidmap), piuparts, groff.
check_packages=(lintian devscripts autopkgtest piuparts mmdebstrap uidmap groff-base)
case "${1:-build}" in
  build) ;;
  try) packages+=(umockdev libumockdev-dev) ;;
  test) packages+=("${test_packages[@]}") ;;
  real-kernel) packages+=("${test_packages[@]}" "${real_kernel_packages[@]}") ;;
  package) packages+=("${package_packages[@]}") ;;
  windows) packages=("${windows_packages[@]}") ;;
  all-tests) packages+=("${test_packages[@]}" "${real_kernel_packages[@]}" "${windows_packages[@]}") ;;
  ci) packages+=("${test_packages[@]}" "${real_kernel_packages[@]}" "${package_packages[@]}" "${check_packages[@]}"
                 "${windows_packages[@]}") ;;
  *)
    echo "usage: scripts/install-deps.sh [build|try|test|real-kernel|package|windows|all-tests|ci]" >&2
    exit 2
    ;;
esac

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  print_root_command "nxt-drive needs these Debian packages: ${missing[*]}" \
    "apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
  exit 1
fi
# One line says what is installed; apt's own progress goes to a log, shown only if it fails.
if [[ ${#missing[@]} -eq 1 ]]; then
  echo "installing 1 Debian package: ${missing[*]}"
else
  echo "installing ${#missing[@]} Debian packages: ${missing[*]}"
fi
log=$(mktemp)
if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
         -o Dpkg::Use-Pty=0 "${missing[@]}"; } > "$log" 2>&1; then
  tail -n 20 "$log" >&2
  echo "installing the packages failed (the whole log: $log)" >&2
  exit 1
fi
rm -f "$log"
