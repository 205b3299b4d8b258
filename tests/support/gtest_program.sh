#!/usr/bin/env bash
# Runs every test of one GoogleTest program in one process, for the trees
# where a process per test costs more than it buys (a sanitizer's start-up,
# a board's set-up).
#
#   gtest_program.sh <log file> <program> [arguments...]
#
# The program's whole output goes to the log file. What is printed here is
# what a reader of a failed run needs: the output of each failed test, and,
# when the process died (a signal, an abort, a sanitizer's report, a time-out
# of the test's own), the name of the test it died in and everything it
# printed from that test's start. The exit status is the program's, or 1
# when it died in a test with status 0.
set -u
log=$1
shift
mkdir -p "$(dirname "$log")"
"$@" >"$log" 2>&1
rc=$?

# The test a line belongs to: from "[ RUN      ] Suite.Name" to the line
# "[       OK ]", "[  FAILED  ]" or "[  SKIPPED ]" of the same name.
awk -v rc="$rc" '
    function flush_failed(   i) {
        printf "---- %s\n", cur
        for (i = 1; i <= n; i++) print buf[i]
        if (dropped) printf "(%d more lines of this test are in the log)\n", dropped
    }
    /^\[ RUN      \] / { cur = $4; n = 0; dropped = 0; next }
    cur != "" && /^\[       OK \] |^\[  SKIPPED \] / && $4 == cur { cur = ""; next }
    cur != "" && /^\[  FAILED  \] / && $4 == cur { flush_failed(); print; cur = ""; failed++; next }
    cur != "" { if (n < 400) buf[++n] = $0; else dropped++; next }
    /^\[==========\] |^\[  PASSED  \] |^\[  FAILED  \] |^\[  SKIPPED \] |^ *YOU HAVE / { print; next }
    # Outside any test (set-up of the whole program, its end): kept for a
    # failed run, such as a leak report at exit.
    { if (m < 400) tail[++m] = $0 }
    END {
        if (cur != "") {
            printf "==== the program ended (status %d) in the test %s; its output from the start of that test:\n", rc, cur
            for (i = 1; i <= n; i++) print buf[i]
            if (dropped) printf "(%d more lines are in the log)\n", dropped
            exit 3
        }
        if (rc != 0 && !failed) {
            print "==== the program ended with status " rc " outside its tests; its other output:"
            for (i = 1; i <= m; i++) print tail[i]
        }
    }' "$log"
died=$?
echo "(the whole output: $log)"
if [ "$died" -eq 3 ] && [ "$rc" -eq 0 ]; then
    exit 1
fi
exit "$rc"
