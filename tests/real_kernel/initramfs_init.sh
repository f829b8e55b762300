#!/bin/busybox sh
# The guest's first init: mounts the host's root read-only over virtio-9p under a tmpfs overlay
# and hands over to the stage's guest init, named on the kernel command line.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

refuse() {
  echo "real-kernel guest: $*" > /dev/console
  poweroff -f
}

arg() { tr ' ' '\n' < /proc/cmdline | sed -n "s/^$1=//p"; }
guest_init=$(arg rk_init)
probe_dir=$(arg rk_probe)

for module in $(cat /modules/order); do
  insmod "/modules/$module" || refuse "cannot load $module"
done

mkdir -p /lower /upper /newroot
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 hostroot /lower || refuse "cannot mount the host's root"
# The host's root must reach the guest read-only (QEMU's readonly=on): a guest that could write
# there would write as the user running QEMU. The probe is a new folder in the stage's own build
# folder, so a failed refusal leaves nothing anywhere else.
if mkdir "/lower$probe_dir" 2> /dev/null; then
  rmdir "/lower$probe_dir"
  refuse "the host's root is writable from the guest; refusing to start (QEMU needs readonly=on)"
fi
mount -o remount,ro /lower

mount -t tmpfs -o size=768m,mode=0755 tmpfs /upper
mkdir -p /upper/data /upper/work
mount -t overlay overlay -o lowerdir=/lower,upperdir=/upper/data,workdir=/upper/work /newroot ||
  refuse "cannot mount the overlay"
# The host's root stays in view, read-only, for folders that the guest's own /tmp will hide.
mkdir -p /newroot/.host-root
mount -o bind,ro /lower /newroot/.host-root
[ -x "/newroot$guest_init" ] || refuse "no guest init at $guest_init"

umount /proc /sys
umount /dev
exec switch_root /newroot "$guest_init"
