# What the scripts that run qeltsip_bench's UACs against one SIPp UAS share
# (sourced, after $bench is set): the processors, from
#   QELTSIP_BENCH_UAC_CPUS=2,3     processors of the UACs (taskset -c)
#   QELTSIP_BENCH_SIPP_CPUS=4,5    processors of SIPp
#       default: 0,1 and 2,3 on a machine of four processors or more,
#       nothing pinned on a smaller one
# pin, start_uas and stats below.
if [ "$(nproc)" -ge 4 ]; then
    uac_cpus=${QELTSIP_BENCH_UAC_CPUS-0,1}
    sipp_cpus=${QELTSIP_BENCH_SIPP_CPUS-2,3}
else
    uac_cpus=${QELTSIP_BENCH_UAC_CPUS-}
    sipp_cpus=${QELTSIP_BENCH_SIPP_CPUS-}
fi

# The taskset prefix of a processor list (nothing for none).
pin() { if [ -n "$1" ]; then echo taskset -c "$1"; fi; }

# start_uas NAME: a working folder $dir (/tmp/NAME.XXXXXX) and the UAS
# started on $sipp_cpus, listening on $port; both go at exit.
start_uas() {
    dir=$(mktemp -d "/tmp/$1.XXXXXX")
    uas_pid=
    trap '[ -n "$uas_pid" ] && { kill "$uas_pid" 2>/dev/null; wait "$uas_pid" 2>/dev/null; }; rm -rf "$dir"' EXIT
    mapfile -t uas < <("$bench" --sipp_uas_command="$dir")
    [ "${#uas[@]}" -gt 0 ] || { echo "no SIPp UAS command (is sipp installed?)" >&2; exit 1; }
    port=
    for ((i = 0; i + 1 < ${#uas[@]}; ++i)); do [ "${uas[i]}" = -p ] && port=${uas[i + 1]}; done
    $(pin "$sipp_cpus") "${uas[@]}" >"$dir/uas.log" 2>&1 &
    uas_pid=$!
}

# stats FORMAT WHAT: the median and range of the numbers on standard input,
# in the printf FORMAT, and how many WHAT (pairs, runs) they are.
stats() { sort -g | awk -v f="$1" -v what="$2" '$1 != "" { v[++n] = $1 } END {
    if (n == 0) { print "-"; exit }
    m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    printf "median " f " (" f "-" f "), %d %s\n", m, v[1], v[n], n, what }'; }
