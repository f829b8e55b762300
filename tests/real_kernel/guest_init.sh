#!/bin/bash
# The guest's init on its overlay root: its own mounts, Debian's modules, udevd with the project's
# rule, a system D-Bus, bluetoothd and two virtual Bluetooth controllers (the brick's one set up
# as the brick's chip is), then the scenarios. Results go to the second serial port; the console
# gets the services' logs.
set -u
arg() { tr ' ' '\n' < /proc/cmdline | sed -n "s/^$1=//p"; }

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mount -t tmpfs -o mode=0755 tmpfs /run
# What the power-off waits on: a FIFO in memory, read by a builtin, so nothing is run from the
# host's root once its transport may be going down.
mkfifo /run/power-off
mount -t tmpfs -o mode=1777 tmpfs /tmp
exec > /dev/ttyS1 2>&1
stty -F /dev/ttyS1 -opost 2> /dev/null
echo nxt-guest > /proc/sys/kernel/hostname

kernel_root=$(arg rk_kernel)
build_dir=$(arg rk_build)
source_dir=$(arg rk_source)
# Folders of the host's /tmp, which the guest's own /tmp hides, come in from the host's root.
for dir in "$kernel_root" "$build_dir" "$source_dir"; do
  case "$dir/" in
    /tmp/*) mkdir -p "$dir" && mount --bind "/.host-root$dir" "$dir" ;;
  esac
done
here=$source_dir/tests/real_kernel
release=$(uname -r)
filter=$(arg rk_filter)

finish() {
  echo "guest: done: $1"
  sync
  poweroff -f > /dev/null 2>&1
  echo o > /proc/sysrq-trigger
  # The power-off runs on without this script: bash must read no more of it, nor start a program,
  # from the host's root, whose 9p transport goes down meanwhile ("error reading input file", or
  # "Input/output error" for a program started then). A FIFO opened both ways never has a byte.
  read -r -t 60 <> /run/power-off
  exit 1
}
setup_failed() {
  echo "GUEST SETUP FAILED: $*"
  btmgmt info >> /run/setup.log 2>&1
  for log in /run/*.log; do
    [[ -s "$log" ]] && { echo "---- $log"; tail -n 30 "$log"; }
  done
  finish "stopping"
}
# Runs a setup step within a bound, its output in a log, and stops the guest when it fails.
step() {
  local what=$1
  shift
  timeout 60 "$@" >> /run/setup.log 2>&1 || setup_failed "$what ($*)"
}
# Waits, within a bound, until a command succeeds.
wait_for() {
  local what=$1
  shift
  local deadline=$((SECONDS + 60))
  until "$@" > /dev/null 2>&1; do
    ((SECONDS < deadline)) || setup_failed "$what"
    sleep 0.2
  done
}

mkdir -p "/lib/modules/$release"
mount --bind "$kernel_root/lib/modules/$release" "/lib/modules/$release" || setup_failed "no modules for $release"
# Full speed, as the brick is.
step "loading dummy_hcd" modprobe dummy_hcd is_high_speed=0
for module in libcomposite usb_f_fs bluetooth hci_vhci rfcomm evdev uinput; do
  step "loading $module" modprobe "$module"
done
mount -t configfs configfs /sys/kernel/config || setup_failed "mounting configfs"

# udevd with the project's rule among Debian's own.
cp "$source_dir/udev/70-nxt-brick.rules" /etc/udev/rules.d/70-nxt-brick.rules
/usr/lib/systemd/systemd-udevd --daemon --resolve-names=never > /run/udevd.log 2>&1 || setup_failed "starting udevd"
step "udev trigger" udevadm trigger --action=add
step "udev settle" udevadm settle --timeout=30

mkdir -p /run/dbus
step "starting the system bus" dbus-daemon --system --fork
/usr/libexec/bluetooth/bluetoothd -n -f "$here/bluetooth.conf" > /run/bluetoothd.log 2>&1 &
# What the program reads: bluetoothd's own view of a controller.
powered_in_bluez() {
  dbus-send --system --print-reply --dest=org.bluez "/org/bluez/$1" org.freedesktop.DBus.Properties.Get \
    string:org.bluez.Adapter1 string:Powered | grep -q 'boolean true'
}
taken_by_bluez() {
  for controller in hci0 hci1; do
    dbus-send --system --print-reply --dest=org.bluez "/org/bluez/$controller" \
      org.freedesktop.DBus.Properties.Get string:org.bluez.Adapter1 string:Address > /dev/null 2>&1 || return 1
  done
}
# Two controllers that see each other over a virtual air: hci0 the computer's, hci1 the brick's.
# On a slow emulated CPU the kernel's reset of a new controller can time out ("Opcode 0x0c03
# failed: -110"), and bluetoothd then never takes it: the controllers are made again, a few times.
make_controllers() {
  for attempt in 1 2 3; do
    btvirt -l2 >> /run/btvirt.log 2>&1 &
    btvirt_pid=$!
    deadline=$((SECONDS + 30))
    until taken_by_bluez || ((SECONDS >= deadline)); do sleep 0.2; done
    taken_by_bluez && break
    echo "guest: bluetoothd did not take both virtual controllers (attempt $attempt); making them again"
    kill "$btvirt_pid" 2> /dev/null
    wait "$btvirt_pid" 2> /dev/null
    controllers_gone
  done
  taken_by_bluez || setup_failed "bluetoothd taking hci0 and hci1"
  # bluetoothd powers new controllers by itself, though not always: once in a few boots hci0 stayed
  # off. Asking again is harmless (the answer may be "busy" while bluetoothd is at it).
  timeout 60 btmgmt --index 0 power on >> /run/setup.log 2>&1

  # The brick's chip: no Secure Simple Pairing (a PIN, 1234, pairs it), class Toy/Robot, name NXT,
  # connectable and discoverable. btvirt keeps the pairing mode bluetoothd set, so besides the
  # management setting the controller itself is told, with HCI Write Simple Pairing Mode 0.
  local brick="btmgmt --index 1"
  step "powering the brick's controller off" $brick power off
  step "SSP off" $brick ssp off
  step "class 0x000804" $brick class 8 4
  step "name NXT" $brick name NXT
  step "connectable" $brick connectable on
  step "bondable" $brick bondable on
  step "powering the brick's controller on" $brick power on
  step "discoverable" $brick discov yes
  step "HCI Write Simple Pairing Mode 0" hcitool -i hci1 cmd 0x03 0x0056 0x00
  hciconfig hci1 sspmode | grep -q 'Simple Pairing mode: Disabled' || setup_failed "SSP is still on on hci1"
  hciconfig hci1 class | grep -q 'Class: 0x000804' || setup_failed "hci1 has not the brick's class"
  for controller in hci0 hci1; do
    wait_for "bluetoothd seeing $controller powered" powered_in_bluez "$controller"
  done
}
controllers_gone() {
  local gone=$((SECONDS + 10))
  while [[ -e /sys/class/bluetooth/hci0 || -e /sys/class/bluetooth/hci1 ]] && ((SECONDS < gone)); do sleep 0.2; done
}
# btvirt, a test tool of bluez's, is the virtual air, not the system under test, and has been seen
# to crash (a segmentation fault while only USB scenarios ran): it is watched, and when it ends the
# controllers are made again, said on the results, before a Bluetooth scenario needs them (those
# wait for /run/controllers-up).
keep_controllers() {
  make_controllers
  touch /run/controllers-up
  for restart in 1 2 3; do
    wait "$btvirt_pid"
    local status=$?
    rm -f /run/controllers-up
    echo "guest: btvirt ended (status $status) during the scenarios; making the virtual controllers again ($restart)"
    controllers_gone
    make_controllers
    touch /run/controllers-up
  done
}
keep_controllers &
controllers_pid=$!
until [[ -e /run/controllers-up ]]; do
  kill -0 "$controllers_pid" 2> /dev/null || setup_failed "making the virtual controllers"
  sleep 0.2
done

echo "guest: $release, udevd, bluetoothd and btvirt up; running the scenarios"
NXT_DRIVE_PATH=$build_dir/nxt-drive NXT_UDEV_RULE=/etc/udev/rules.d/70-nxt-brick.rules \
  timeout 1000 "$build_dir/tests/real_kernel/real_kernel_tests" --gtest_color=no ${filter:+--gtest_filter=$filter}
status=$?
for log in /run/bluetoothd.log /run/btvirt.log /run/udevd.log /run/setup.log; do
  { echo "---- $log"; cat "$log"; } > /dev/ttyS0 2>&1
done
finish "the scenarios ended with status $status"
