# Sourced by scripts/test and scripts/demo: installs the Debian packages the
# build and tests need, once, and only those that are missing.
#
#   pyrn_install_packages <package>...

pyrn_install_packages() {
    local missing=()
    local p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "== installing: ${missing[*]}"
    local sudo=
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    export DEBIAN_FRONTEND=noninteractive
    # tshark's capture helper stays without the setuid bit; the tests capture
    # as the user they run as, and skip when that is not allowed.
    echo 'wireshark-common wireshark-common/install-setuid boolean false' | $sudo debconf-set-selections
    $sudo apt-get update -q || return 1
    # No service of a package starts while it installs (kamailio's would take
    # port 5060 of the machine): invoke-rc.d and deb-systemd-invoke ask
    # policy-rc.d, and 101 refuses every start. A policy the machine has
    # already is left as it is.
    local policy=/usr/sbin/policy-rc.d own_policy=
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\n# scripts/packages.sh: no service starts while the test packages install\nexit 101\n' |
            $sudo tee "$policy" >/dev/null && $sudo chmod 755 "$policy" && own_policy=1
    fi
    local rc=0
    $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" || rc=$?
    [ -n "$own_policy" ] && $sudo rm -f "$policy"
    # Nor at the next boot: the services of peers the tests start themselves,
    # when this installation brought them, are disabled.
    local s
    for s in "${PYRN_PEER_SERVICES[@]}"; do
        [[ " ${missing[*]} " == *" $s "* ]] || continue
        if command -v deb-systemd-helper >/dev/null 2>&1; then
            $sudo deb-systemd-helper disable "$s.service" >/dev/null 2>&1 || true
        fi
        if [ -d /run/systemd/system ]; then
            $sudo systemctl disable --now "$s.service" >/dev/null 2>&1 || true
        fi
        if [ -e "/etc/init.d/$s" ] && command -v update-rc.d >/dev/null 2>&1; then
            $sudo update-rc.d "$s" disable >/dev/null 2>&1 || true
        fi
    done
    return $rc
}

# What building the tree needs.
PYRN_BUILD_PACKAGES=(build-essential cmake ninja-build ccache pkg-config libace-dev libexpat1-dev
                     libosip2-dev libc-ares-dev libssl-dev libspandsp-dev)
# What the tests, fuzzers, the kernel check and benchmarks need besides.
PYRN_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev
                    linux-headers-amd64 sparse valgrind zlib1g-dev
                    lld libtiff-dev libtiff-tools netpbm imagemagick dumpasn1 openssl sip-tester tshark tzdata
                    libsofia-sip-ua-dev iproute2 libsrtp2-dev sox
                    kamailio kamailio-tls-modules baresip-core
                    qemu-system-x86 linux-image-amd64 busybox-static)
# Packages of peers that bring a service of the machine's: the tests start
# their own process on 127.0.0.1, so the service is disabled once installed.
PYRN_PEER_SERVICES=(kamailio)

pyrn_generator() {
    if command -v ninja >/dev/null 2>&1; then echo Ninja; else echo "Unix Makefiles"; fi
}
