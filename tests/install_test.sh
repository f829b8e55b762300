#!/bin/sh
# cmake --install puts the program, the udev rule, the man page, the user's guide and the AppStream
# metadata where they belong. Arguments: cmake, build folder, scratch folder, install prefix, udev
# rules folder (absolute, or under the prefix).
set -eu
cmake=$1 build=$2 root=$3 prefix=$4 rules=$5
case "$rules" in /*) ;; *) rules="$prefix/$rules" ;; esac
rm -rf "$root"
DESTDIR="$root" "$cmake" --install "$build" > /dev/null
test -x "$root$prefix/bin/nxt-drive" || { echo "no $prefix/bin/nxt-drive"; exit 1; }
rule='SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="0694", ATTR{idProduct}=="0002", TAG+="uaccess"'
grep -qxF "$rule" "$root$rules/70-nxt-brick.rules" || { echo "no uaccess rule in $rules/70-nxt-brick.rules"; exit 1; }
grep -q '^\.TH NXT-DRIVE 1 ' "$root$prefix/share/man/man1/nxt-drive.1" || { echo "no man page in $prefix/share/man/man1"; exit 1; }
test -s "$root$prefix/share/doc/nxt-drive/README" || { echo "no README in $prefix/share/doc/nxt-drive"; exit 1; }
rfcomm='SUBSYSTEM=="tty", KERNEL=="rfcomm[0-9]*", TAG+="uaccess"'
grep -qxF "$rfcomm" "$root$prefix/share/doc/nxt-drive/examples/70-nxt-rfcomm.rules" ||
  { echo "no rfcomm rule in $prefix/share/doc/nxt-drive/examples"; exit 1; }
metainfo="$root$prefix/share/metainfo/invalid.nxt_drive.nxt_drive.metainfo.xml"
grep -qF '<modalias>usb:v0694p0002d*</modalias>' "$metainfo" || { echo "no brick modalias in $metainfo"; exit 1; }
rm -rf "$root"
