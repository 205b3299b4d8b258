# Sourced by the shell tests: the rule for a missing outside peer, as
# peer_required.h has it for the test programs. Outside CI the test is
# skipped (exit 77, CTest's SKIP_RETURN_CODE); under CI (CI=true or 1, or
# PYRN_REQUIRE_PEERS set to anything but "" or 0) it fails.
#
#   pyrn_missing_peer "<what is missing>" <package>

pyrn_peers_required() {
    case ${CI:-} in true|1) return 0 ;; esac
    case ${PYRN_REQUIRE_PEERS:-0} in ''|0|false) return 1 ;; esac
    return 0
}

pyrn_missing_peer() {
    if pyrn_peers_required; then
        echo "failed: $1 (package $2); this run requires every peer (CI or PYRN_REQUIRE_PEERS), scripts/test installs it"
        exit 1
    fi
    echo "skipped: $1 (package $2)"
    exit 77
}
