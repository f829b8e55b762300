#!/usr/bin/env bash
# The real-kernel stage: runs the built program in a QEMU guest on Debian's own kernel, against a
# USB brick behind the kernel's dummy_hcd and a Bluetooth brick behind the real bluetoothd, and
# gives each scenario's outcome, the known failures of tests/real_kernel/expected_failures apart.
#   tests/real_kernel/run.sh [BUILD_DIR]     (BUILD_DIR defaults to build/)
# Exit status 0 when every scenario passed, 1 when one failed, 77 when QEMU cannot run here (a
# failure under CI=true).
set -euo pipefail
# depmod and modprobe live in /usr/sbin, which a user's PATH does not hold on Debian.
PATH=$PATH:/usr/sbin:/sbin
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$(realpath -m "${1:-$source_dir/build}")
stage_dir=$build_dir/real-kernel
here=$source_dir/tests/real_kernel
# Every wait is bounded; these are the bounds of a failing run, not what a passing one takes.
guest_limit_seconds=${REAL_KERNEL_GUEST_SECONDS:-1200}

skip() {
  echo "" >&2
  echo "!! THE REAL-KERNEL STAGE DID NOT RUN: $*" >&2
  if [[ "${CI:-}" == true ]]; then
    echo "!! under CI a skipped real-kernel stage is a failure" >&2
    exit 1
  fi
  exit 77
}
fail() {
  echo "real-kernel stage: $*" >&2
  exit 1
}

# What the stage needs on the host: a machine that cannot install it is told so and skips.
"$source_dir/scripts/install-deps.sh" real-kernel || skip "its Debian packages are not installed (above)"
for tool in qemu-system-x86_64 apt-cache apt-get dpkg-deb cpio depmod modprobe udevadm dbus-daemon btvirt btmgmt \
            hcitool; do
  command -v "$tool" > /dev/null || skip "$tool is missing (scripts/install-deps.sh real-kernel installs it)"
done
for file in /bin/busybox /usr/lib/systemd/systemd-udevd /usr/libexec/bluetooth/bluetoothd; do
  [[ -x "$file" ]] || skip "$file is missing (scripts/install-deps.sh real-kernel installs it)"
done
# The program and the scenarios, built (or brought up to date) in the build folder.
if [[ ! -e "$build_dir/CMakeCache.txt" ]]; then
  cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNXT_DRIVE_TESTS=ON > /dev/null
fi
cmake --build "$build_dir" -j "$(nproc)" --target nxt-drive real_kernel_tests > /dev/null ||
  fail "cannot build nxt-drive and real_kernel_tests in $build_dir"
# The guest mounts its own /run, /dev, /proc and /sys over the host's (and its own /tmp, but
# brings folders of the host's /tmp back in): what it runs must live elsewhere.
for dir in "$build_dir" "$source_dir"; do
  case "$dir/" in
    /run/* | /dev/* | /proc/* | /sys/*) fail "$dir is hidden inside the guest; use a folder outside /run" ;;
  esac
done

mkdir -p "$stage_dir"
cd "$stage_dir"
# One guest per build folder: its logs and kernel live there.
exec 9> "$stage_dir/lock"
flock -n 9 || fail "another run of the stage is using $stage_dir"

# The kernel: the version linux-image-amd64 depends on today (old ones leave the mirror), fetched
# and unpacked once into the build folder.
resolve_kernel() {
  apt-cache depends linux-image-amd64 2> /dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n 1
}
kernel_package=$(resolve_kernel)
if [[ -z "$kernel_package" && $(id -u) -eq 0 ]]; then
  apt-get update -qq > /dev/null 2>&1 || true
  kernel_package=$(resolve_kernel)
fi
[[ -n "$kernel_package" ]] || skip "apt-cache cannot resolve linux-image-amd64 (run apt-get update)"
kernel_release=${kernel_package#linux-image-}
kernel_root=$stage_dir/kernel/$kernel_release
if [[ ! -e "$kernel_root/.unpacked" ]]; then
  rm -rf "$stage_dir/kernel" "$stage_dir/download"
  mkdir -p "$stage_dir/download" "$kernel_root"
  echo "== fetching $kernel_package (about 70 MB; about 400 MB unpacked)"
  fetch_started=$SECONDS
  fetch() { (cd "$stage_dir/download" && apt-get download -q "$kernel_package" > download.log 2>&1); }
  if ! fetch; then
    [[ $(id -u) -eq 0 ]] && apt-get update -qq > /dev/null 2>&1 || true
    fetch || { tail -n 5 "$stage_dir/download/download.log" >&2; skip "apt-get download $kernel_package failed"; }
  fi
  dpkg-deb -x "$stage_dir"/download/"$kernel_package"_*.deb "$kernel_root"
  rm -rf "$stage_dir/download"
  # Since Debian 13 the package puts its modules in /usr/lib/modules; depmod -b, modprobe -d and
  # the guest look in lib/modules under the root they are given.
  if [[ -d "$kernel_root/usr/lib/modules" && ! -e "$kernel_root/lib" ]]; then
    ln -s usr/lib "$kernel_root/lib"
  fi
  depmod -b "$kernel_root" "$kernel_release"
  touch "$kernel_root/.unpacked"
  echo "== $kernel_package fetched and unpacked into $kernel_root in $((SECONDS - fetch_started))s"
fi
kernel_image=$kernel_root/boot/vmlinuz-$kernel_release

# The initramfs: busybox and the modules that reach the host's root; the rest loads from there.
initramfs_dir=$stage_dir/initramfs
rm -rf "$initramfs_dir"
mkdir -p "$initramfs_dir"/{bin,dev,proc,sys,modules}
cp /bin/busybox "$initramfs_dir/bin/busybox"
install -m 0755 "$here/initramfs_init.sh" "$initramfs_dir/init"
modprobe -d "$kernel_root" -S "$kernel_release" --show-depends -a virtio_pci 9pnet_virtio 9p overlay |
  awk '$1 == "insmod" && !seen[$2]++ { print $2 }' | while read -r module; do
  cp "$module" "$initramfs_dir/modules/"
  basename "$module" >> "$initramfs_dir/modules/order"
done
(cd "$initramfs_dir" && find . | cpio -o -H newc --quiet | gzip -1) > "$stage_dir/initramfs.cpio.gz"

console_log=$stage_dir/console.log
results_log=$stage_dir/results.log
: > "$console_log"
: > "$results_log"
qemu_pid=
tail_pid=
cleanup() {
  [[ -n "$tail_pid" ]] && kill "$tail_pid" 2> /dev/null
  if [[ -n "$qemu_pid" ]] && kill -0 "$qemu_pid" 2> /dev/null; then
    kill "$qemu_pid" 2> /dev/null
  fi
  return 0
}
trap cleanup EXIT

echo "== booting $kernel_package in QEMU (TCG, 2 virtual CPUs)"
started=$SECONDS
qemu-system-x86_64 -accel tcg -cpu max -smp 2 -m 1536 -nodefaults -no-reboot -display none \
  -kernel "$kernel_image" -initrd "$stage_dir/initramfs.cpio.gz" \
  -append "console=ttyS0 panic=-1 quiet loglevel=4 rk_init=$here/guest_init.sh rk_probe=$stage_dir/write-probe \
rk_kernel=$kernel_root rk_build=$build_dir rk_source=$source_dir rk_filter=${REAL_KERNEL_FILTER:-}" \
  -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
  -serial "file:$console_log" -serial "file:$results_log" &
qemu_pid=$!
tail --pid="$qemu_pid" -n +1 -F "$results_log" 2> /dev/null &
tail_pid=$!

# The guest's last line says it is done; nothing of it runs after that, so it is stopped by its
# process id then, or when its time is up.
while kill -0 "$qemu_pid" 2> /dev/null && ! grep -q '^guest: done' "$results_log"; do
  if ((SECONDS - started > guest_limit_seconds)); then
    echo "real-kernel stage: the guest still ran after ${guest_limit_seconds}s; stopping it" >&2
    break
  fi
  sleep 1
done
kill "$qemu_pid" 2> /dev/null || true
wait "$qemu_pid" 2> /dev/null || true
qemu_pid=
wait "$tail_pid" 2> /dev/null || true
tail_pid=
echo "== the guest ran $((SECONDS - started))s"

# The verdict: each scenario's outcome, against the list of known failures.
verdict=$(tr -d '\r' < "$results_log")
if grep -q '^GUEST SETUP FAILED' <<< "$verdict"; then
  tail -n 40 "$console_log" >&2
  fail "the guest could not be set up (above, and $console_log)"
fi
grep -q '^guest: done: the scenarios ended' <<< "$verdict" || {
  tail -n 40 "$console_log" >&2
  fail "the guest ended before the scenarios did (its console: $console_log)"
}
declare -A known
while read -r name why; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  known[$name]=$why
done < "$here/expected_failures"
passed=0
failed=()
known_failed=()
unexpected_passes=()
while read -r outcome name; do
  if [[ "$outcome" == OK ]]; then
    if [[ -n "${known[$name]+marked}" ]]; then unexpected_passes+=("$name"); else passed=$((passed + 1)); fi
  elif [[ -n "${known[$name]+marked}" ]]; then
    known_failed+=("$name")
  else
    failed+=("$name")
  fi
done < <(sed -n 's/^\[ *\(OK\|FAILED\) *\] \([A-Za-z0-9_./]*\) (.*/\1 \2/p' <<< "$verdict")
# A scenario that started and gave no outcome (the scenarios' process died in it) failed.
while read -r name; do
  grep -q "^\[ *\(OK\|FAILED\) *\] $name (" <<< "$verdict" || failed+=("$name (it never finished)")
done < <(sed -n 's/^\[ RUN *\] \([A-Za-z0-9_./]*\)$/\1/p' <<< "$verdict")

echo ""
for name in "${known_failed[@]}"; do
  echo "!! KNOWN FAILURE, marked in tests/real_kernel/expected_failures: $name"
  echo "!!   why: ${known[$name]}"
done
for name in "${unexpected_passes[@]}"; do
  echo "!! $name PASSED but is marked as a known failure: remove its line from tests/real_kernel/expected_failures" >&2
done
for name in "${failed[@]}"; do
  echo "!! FAILED: $name" >&2
done
total=$((passed + ${#known_failed[@]} + ${#unexpected_passes[@]} + ${#failed[@]}))
summary="$passed of $total scenarios passed, ${#known_failed[@]} known failures, ${#failed[@]} failed, \
${#unexpected_passes[@]} passed against their mark; ${SECONDS}s in all"
if (( total == 0 || ${#failed[@]} > 0 || ${#unexpected_passes[@]} > 0 )); then
  fail "$summary"
fi
echo "== real-kernel stage passed: $summary"
