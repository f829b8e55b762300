#!/usr/bin/env bash
# Builds the Debian source and binary packages of the commit checked out, all in build-package/:
# the commit exported with git archive, its Build-Depends installed, dpkg-buildpackage run there.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/root_command.sh

scripts/install-deps.sh package
version=$(dpkg-parsechangelog -S Version)
# The program says the version of project(); the package the one of debian/changelog.
cmake_version=$(sed -n 's/^project(nxt-drive VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
if [[ "$version" != "$cmake_version" ]]; then
  echo "debian/changelog says $version, CMakeLists.txt's project() $cmake_version: make them agree" >&2
  exit 1
fi
if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  echo "note: the package is built from the last commit; the changes not committed are not in it"
fi

out=build-package
tree="$out/nxt-drive-$version"
rm -rf "$out"
mkdir -p "$out"
git archive --prefix="nxt-drive-$version/" HEAD | tar -x -C "$out"
cd "$tree"

if ! dpkg-checkbuilddeps > /dev/null 2>&1; then
  if [[ $(id -u) -ne 0 ]]; then
    print_root_command "the package's Build-Depends are missing" "apt-get update && apt-get build-dep -y $PWD"
    exit 1
  fi
  echo "installing the Build-Depends of debian/control"
  log=$(mktemp)
  if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq \
           -o Dpkg::Use-Pty=0 ./; } > "$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "installing the Build-Depends failed (the whole log: $log)" >&2
    exit 1
  fi
  rm -f "$log"
fi

echo "building the source and binary packages in $out/ (the log: $out/build.log)"
if ! dpkg-buildpackage -us -uc -J"$(nproc)" > ../build.log 2>&1; then
  tail -n 30 ../build.log >&2
  echo "the package build failed (the whole log: $out/build.log)" >&2
  exit 1
fi
cd ../..
ls "$out"/*.dsc "$out"/*.deb
