#!/bin/sh
# Loads varnel.ko in a qemu guest: boots Debian's own kernel (the release of
# the installed headers, so the module's vermagic matches) under software
# emulation (2 processors) with a small busybox initramfs, loads the module
# with tovk_config_vars_set=1, runs the two-process client (vm_client.c)
# against /dev/varnel (mode 0666: one case runs as uid 1000), unloads the
# module and prints one result line on the serial console, which this script
# reads. Without qemu, the kernel image, its headers, busybox or a static C
# library it is skipped (exit 77), or fails under CI.
#
# usage: run_vm.sh <source root> <scratch folder>
set -eu
root=$1
work=$2
here=$(dirname "$0")

# a missing peer skips outside CI and fails under it
. "$root/tests/support/peer_required.sh"

command -v qemu-system-x86_64 >/dev/null 2>&1 || pyrn_missing_peer "no qemu-system-x86_64" qemu-system-x86
busybox=$(command -v busybox 2>/dev/null || true)
[ -n "$busybox" ] || pyrn_missing_peer "no busybox" busybox-static
file -L "$busybox" 2>/dev/null | grep -q 'statically linked' || ldd "$busybox" 2>&1 | grep -q 'not a dynamic' ||
    pyrn_missing_peer "busybox is not static" busybox-static
headers=
for d in /usr/src/linux-headers-*-amd64; do
    [ -f "$d/Makefile" ] && headers=$d
done
[ -n "$headers" ] || pyrn_missing_peer "no kernel headers" linux-headers-amd64
release=${headers#/usr/src/linux-headers-}
kernel=/boot/vmlinuz-$release
[ -r "$kernel" ] || pyrn_missing_peer "no readable $kernel of the headers' release" linux-image-amd64

rm -rf "$work"
mkdir -p "$work/mod/obj" "$work/mod/include" "$work/root/bin" "$work/root/proc" "$work/root/sys" "$work/root/dev"

# The module, as the Kbuild check builds it.
cp "$root/driver/linux/kernel/Kbuild" "$root"/driver/linux/kernel/*.c "$work/mod/"
cp "$root"/driver/linux/kernel/obj/*.c "$root"/driver/linux/kernel/obj/*.h "$work/mod/obj/"
cp "$root"/include/*.h "$work/mod/include/"
make -C "$headers" M="$work/mod" -j2 modules >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
cp "$work/mod/varnel.ko" "$work/root/"

# The client, static.
cc -static -O2 -Wall -Wextra -Werror -I"$root/include" "$here/vm_client.c" -o "$work/root/vm_client" \
    >"$work/client.log" 2>&1 || { cat "$work/client.log"; pyrn_missing_peer "no static C library to build the client" libc6-dev; }

cp "$busybox" "$work/root/bin/busybox"
cat >"$work/root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
echo "VARNEL-VM: booted"
result() { echo "VARNEL-VM: RESULT $*"; poweroff -f; }
insmod /varnel.ko tovk_config_vars_set=1 tovk_history_enable=1 || result "FAIL insmod"
major=$(awk '$2 == "varnel" { print $1 }' /proc/devices)
[ -n "$major" ] || result "FAIL no character device"
[ -e /dev/varnel ] || mknod /dev/varnel c "$major" 0
chmod 0666 /dev/varnel
timeout 60 /vm_client
client=$?
rmmod varnel
unload=$?
grep -q '^varnel ' /proc/modules && unload=1
dmesg | grep 'VARNEL' | tail -n 5
kernel=0
dmesg | grep -E 'BUG:|WARNING:|Oops|general protection|Call Trace' && kernel=1
# A close for a key without an open, or a request left pending by the unload.
dmesg | grep -E 'Close error|GDI_STS_PENDING' && kernel=1
if [ $client -eq 0 ] && [ $unload -eq 0 ] && [ $kernel -eq 0 ]; then result PASS; fi
result "FAIL client=$client unload=$unload kernel=$kernel"
INIT
chmod +x "$work/root/init"
(cd "$work/root" && find . | cpio -o -H newc 2>/dev/null | gzip -1 >"$work/initrd.gz")

echo "booting $kernel"
status=0
timeout 240 qemu-system-x86_64 -machine q35 -accel tcg -smp 2 -m 512 -nographic -no-reboot -nodefaults \
    -serial stdio -kernel "$kernel" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 panic=-1 quiet loglevel=4" >"$work/console.log" 2>&1 </dev/null || status=$?
grep -E 'VARNEL|varnel|BUG|Oops|WARNING|Call Trace' "$work/console.log" || true
if grep -q 'VARNEL-VM: RESULT PASS' "$work/console.log"; then
    exit 0
fi
echo "no passing result line (qemu status $status); the console:"
tail -n 60 "$work/console.log"
exit 1
