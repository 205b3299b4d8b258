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
    $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# What building the tree needs.
PYRN_BUILD_PACKAGES=(build-essential cmake ninja-build pkg-config libace-dev libexpat1-dev
                     libosip2-dev libc-ares-dev libssl-dev libspandsp-dev)
# What the tests, fuzzers, the kernel check and benchmarks need besides.
PYRN_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev
                    linux-headers-amd64 sparse valgrind zlib1g-dev
                    libtiff-dev libtiff-tools netpbm imagemagick dumpasn1 openssl sip-tester tshark tzdata
                    libsofia-sip-ua-dev
                    qemu-system-x86 linux-image-amd64 busybox-static)

pyrn_generator() {
    if command -v ninja >/dev/null 2>&1; then echo Ninja; else echo "Unix Makefiles"; fi
}
