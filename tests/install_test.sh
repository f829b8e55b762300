#!/bin/sh
# cmake --install puts the program and the udev rule where they belong.
# Arguments: cmake, build folder, scratch folder, install prefix, udev rules folder.
set -eu
cmake=$1 build=$2 root=$3 prefix=$4 rules=$5
rm -rf "$root"
DESTDIR="$root" "$cmake" --install "$build" > /dev/null
test -x "$root$prefix/bin/nxt-drive" || { echo "no $prefix/bin/nxt-drive"; exit 1; }
rule='SUBSYSTEM=="usb", ATTRS{idVendor}=="0694", ATTRS{idProduct}=="0002", TAG+="uaccess"'
grep -qxF "$rule" "$root$rules/70-nxt-brick.rules" || { echo "no uaccess rule in $rules/70-nxt-brick.rules"; exit 1; }
rm -rf "$root"
