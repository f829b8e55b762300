#!/usr/bin/env bash
# Installs what is missing, then builds the Debian package nxt-drive_VERSION_ARCH.deb in
# build-package/ (stripped, prefix /usr) with CPack.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh package
echo "building the Debian package in build-package/"
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DNXT_DRIVE_TESTS=OFF \
  ${NXT_DRIVE_MAINTAINER:+-DNXT_DRIVE_MAINTAINER="$NXT_DRIVE_MAINTAINER"} > /dev/null
cmake --build build-package -j "$(nproc)" > /dev/null
(cd build-package && cpack -G DEB > /dev/null)
ls build-package/nxt-drive_*.deb
