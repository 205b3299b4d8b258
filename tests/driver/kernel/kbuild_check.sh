#!/bin/sh
# Compile check of varnel.ko: builds the driver core and its Linux glue as an
# out-of-tree module with Kbuild against the installed kernel headers. The
# sources are copied into a scratch folder first, so the source tree gets no
# object files. Any warning fails the build (-Werror in the Kbuild file).
#
# usage: kbuild_check.sh <source root> <scratch folder>
set -eu
root=$1
work=$2

headers=
for d in /usr/src/linux-headers-*-amd64; do
    [ -f "$d/Makefile" ] && headers=$d
done
if [ -z "$headers" ]; then
    echo "no kernel headers under /usr/src/linux-headers-*-amd64 (package linux-headers-amd64)"
    exit 77
fi

rm -rf "$work"
mkdir -p "$work/obj" "$work/include"
cp "$root/driver/linux/kernel/Kbuild" "$root"/driver/linux/kernel/*.c "$work/"
cp "$root"/driver/linux/kernel/obj/*.c "$root"/driver/linux/kernel/obj/*.h "$work/obj/"
cp "$root"/include/*.h "$work/include/"

echo "building against $headers"
status=0
make -C "$headers" M="$work" -j4 modules >"$work/build.log" 2>&1 || status=$?
cat "$work/build.log"
if [ ! -f "$work/varnel.ko" ]; then
    echo "varnel.ko was not built"
    exit 1
fi
if grep -E 'warning:|WARNING:' "$work/build.log"; then
    echo "the module build printed warnings"
    exit 1
fi
exit $status
