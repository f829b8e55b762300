#!/bin/sh
# Compiles each console source for its dependencies only (-M, system headers included) and fails
# if any of them pulls in a header of the device library folder, directly or through the link's
# headers, or of the gamepad's device files (libevdev, sd-device). The gamepad's rules, which the
# console uses, are checked for both too. The composition root lives outside drive_console/ and
# may include every layer. Last, sd-bus: only the Bluetooth search's own file may include it.
# Arguments: the C++ compiler, the source root.
set -eu
compiler=$1 root=$2
forbidden='/device_library/|libevdev|systemd/sd-device|gamepad/(evdev_pad|udev_pads|gamepad_reader)\.h'

dependencies() {
  "$compiler" -std=c++17 -M -I"$root" -I/usr/include/libevdev-1.0 "$1"
}

# Fails, naming them, when the dependencies in $2 include a forbidden header.
refuse_forbidden() {
  if printf '%s\n' "$2" | tr ' ' '\n' | grep -Eq "$forbidden"; then
    echo "$1 pulls in the device library or the gamepad's device files:"
    printf '%s\n' "$2" | tr ' ' '\n' | grep -E "$forbidden"
    exit 1
  fi
}

checked=0
for source in "$root"/drive_console/*.cpp; do
  # The Windows console's edges need the Windows headers: the Windows build compiles them.
  case "$(basename "$source")" in windows_*) continue ;; esac
  deps=$(dependencies "$source")
  case "$deps" in
    *nxt_link/*) ;;
    *) case "$(basename "$source")" in
         drive_console.cpp|failure_messages.cpp)
           echo "$source: expected to depend on the link, but -M shows no nxt_link header"; exit 1 ;;
       esac ;;
  esac
  refuse_forbidden "$source" "$deps"
  checked=$((checked + 1))
done
[ "$checked" -gt 0 ] || { echo "no console sources under $root/drive_console"; exit 1; }
rules=0
for rule in pad_listing pad_state stick_arming stick_mixing; do
  refuse_forbidden "$root/gamepad/$rule.cpp" "$(dependencies "$root/gamepad/$rule.cpp")"
  rules=$((rules + 1))
done
echo "checked $checked console sources and $rules gamepad rules: none includes the device library or the pad's device files"

# sd-bus belongs to the Bluetooth search alone: no other source or header of the program includes it.
sdbus=$(grep -rlE '#include *<systemd/sd-bus' "$root"/common "$root"/device_library "$root"/nxt_link \
          "$root"/drive_console "$root"/gamepad "$root"/program || true)
if [ "$sdbus" != "$root/device_library/bluetooth_discovery.cpp" ]; then
  echo "sd-bus is included outside the Bluetooth search (or not by it):"
  printf '%s\n' "$sdbus"
  exit 1
fi
echo "sd-bus: included by the Bluetooth search only"
