#!/usr/bin/env bash
# Installs the Debian packages nxt-drive needs: "build" to build and run it, "try" to try it on a
# virtual brick, "test" for the tests and the benchmark too.
set -euo pipefail

packages=(g++ cmake make pkg-config libusb-1.0-0-dev libsystemd-dev)
if [[ "${1:-build}" == "try" ]]; then
  packages+=(umockdev libumockdev-dev)
elif [[ "${1:-build}" == "test" ]]; then
  packages+=(googletest libgtest-dev libgmock-dev umockdev libumockdev-dev dbus-daemon python3-dbusmock
            clang libclang-rt-14-dev)
fi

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
  echo "nxt-drive needs these Debian packages: ${missing[*]}" >&2
  echo "install them with:  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "installing Debian packages: ${missing[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
