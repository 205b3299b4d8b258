#!/bin/sh
# Compile check of varnel.ko: builds the driver core and its Linux glue as an
# out-of-tree module with Kbuild against the installed kernel headers. The
# sources are copied into a scratch folder first, so the source tree gets no
# object files. Any warning fails the build (-Werror in the Kbuild file), and
# so does a symbol modpost cannot resolve. When sparse is installed, the
# module is checked with it afterwards (make C=2): a sparse warning in the
# Linux glue or a board transport fails the check; the rest of the core's
# are printed (the core writes 0 for a null pointer, so that one sparse
# check is off).
#
# usage: kbuild_check.sh <source root> <scratch folder>
set -eu
root=$1
work=$2

headers=
for d in /usr/src/linux-headers-*-amd64; do
    [ -f "$d/Makefile" ] && headers=$d
done
# a missing peer skips outside CI and fails under it
. "$root/tests/support/peer_required.sh"
[ -n "$headers" ] || pyrn_missing_peer "no kernel headers under /usr/src/linux-headers-*-amd64" linux-headers-amd64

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
if grep -E 'warning:|WARNING:|undefined!' "$work/build.log"; then
    echo "the module build printed warnings"
    exit 1
fi
[ $status -eq 0 ] || exit $status

if command -v sparse >/dev/null 2>&1; then
    make -C "$headers" M="$work" -j4 C=2 CHECKFLAGS=-Wno-non-pointer-null modules \
        >"$work/sparse.log" 2>&1 || status=$?
    grep -E 'warning:|error:' "$work/sparse.log" | grep -v 'too many warnings' || true
    if [ $status -ne 0 ]; then
        cat "$work/sparse.log"
        echo "the sparse pass failed"
        exit 1
    fi
    if grep -E "^$work/([^/]*|obj/(qadrel|sorvik|tolvane))\.[ch]:[0-9]+:[0-9]+: (warning|error):" "$work/sparse.log"; then
        echo "sparse warnings in the Linux glue or a board transport"
        exit 1
    fi
else
    pyrn_peers_required && pyrn_missing_peer "no sparse for the sparse pass" sparse
    echo "sparse not installed: no sparse pass"
fi
exit 0
