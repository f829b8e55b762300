#!/bin/sh
# Compiles each console source for its dependencies only (-M, system headers included) and fails if any of them pulls in
# a header of the device library folder, directly or through the link's headers, or of the
# gamepad's device files (libevdev, sd-device). The gamepad's rules, which the console uses, are
# checked for the latter too. The composition root lives outside drive_console/ and may include
# every layer.
# Arguments: the C++ compiler, the source root.
set -eu
compiler=$1 root=$2
checked=0
pad_devices='libevdev|systemd/sd-device|gamepad/(evdev_pad|udev_pads|gamepad_reader)\.h'
for source in "$root"/drive_console/*.cpp; do
  deps=$("$compiler" -std=c++17 -M -I"$root" -I/usr/include/libevdev-1.0 "$source")
  case "$deps" in
    *nxt_link/*) ;;
    *) case "$(basename "$source")" in
         drive_console.cpp|failure_messages.cpp)
           echo "$source: expected to depend on the link, but -M shows no nxt_link header"; exit 1 ;;
       esac ;;
  esac
  if printf '%s\n' "$deps" | tr ' ' '\n' | grep -q '/device_library/'; then
    echo "$source pulls in the device library:"
    printf '%s\n' "$deps" | tr ' ' '\n' | grep '/device_library/'
    exit 1
  fi
  if printf '%s\n' "$deps" | tr ' ' '\n' | grep -Eq "$pad_devices"; then
    echo "$source pulls in the gamepad's device files:"
    printf '%s\n' "$deps" | tr ' ' '\n' | grep -E "$pad_devices"
    exit 1
  fi
  checked=$((checked + 1))
done
[ "$checked" -gt 0 ] || { echo "no console sources under $root/drive_console"; exit 1; }
rules=0
for source in "$root"/gamepad/pad_listing.cpp "$root"/gamepad/pad_state.cpp "$root"/gamepad/stick_arming.cpp \
              "$root"/gamepad/stick_mixing.cpp; do
  deps=$("$compiler" -std=c++17 -M -I"$root" -I/usr/include/libevdev-1.0 "$source")
  if printf '%s\n' "$deps" | tr ' ' '\n' | grep -Eq "$pad_devices|/device_library/"; then
    echo "$source, a pure rule, pulls in device files:"
    printf '%s\n' "$deps" | tr ' ' '\n' | grep -E "$pad_devices|/device_library/"
    exit 1
  fi
  rules=$((rules + 1))
done
echo "checked $checked console sources and $rules gamepad rules: none includes the device library or the pad's device files"
