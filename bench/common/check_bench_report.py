#!/usr/bin/env python3
"""Checks that a benchmark program's report is one a script can read.

    check_bench_report.py PROGRAM FILTER NAME:COUNTER[,COUNTER...] ...

(a COUNTER written #COUNTER is a count, which a console prints without a
unit; ~ratio is a ratio to a yardstick that keeps repetitions of its own
and reports only their aggregates, so it is a ratio of medians with no
range)

Runs PROGRAM briefly on the benchmarks FILTER selects, four times:
  - --benchmark_format=json with --benchmark_out: standard output and the
    file are each one JSON document, and every NAME (a run, or a figure the
    program makes of its runs) is in both with each of its COUNTERs;
  - the console format with --benchmark_color=false and
    --benchmark_counters_tabular=false into a pipe: no colour codes, and
    each COUNTER of a run is printed as name=value;
  - --benchmark_out_format=console: the file holds the same text;
  - two repetitions in JSON: each figure with a ratio also gives the range
    of the two repetitions' ratios (ratio_low, ratio_high, pairs 2), and
    the ratio of the two medians lies in it.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

BRIEF = ["--benchmark_min_time=0.01"]


def run(args):
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if p.returncode != 0:
        sys.exit(f"{' '.join(args)} exited {p.returncode}:\n{p.stderr.decode(errors='replace')}")
    return p.stdout.decode(errors="replace")


def check_json(text, where, wanted, faults):
    try:
        doc = json.loads(text)
    except ValueError as e:
        faults.append(f"{where}: not JSON ({e}); it begins {text[:200]!r}")
        return
    runs = {b.get("name"): b for b in doc.get("benchmarks", [])}
    for name, counters in wanted:
        if name not in runs:
            faults.append(f"{where}: no run or figure {name} (has {sorted(runs)})")
            continue
        for c in counters:
            if not isinstance(runs[name].get(c.lstrip("#~")), (int, float)):
                faults.append(f"{where}: {name} has no counter {c} ({runs[name]})")


def check_console(text, where, wanted, faults):
    if "\x1b[" in text:
        faults.append(f"{where}: colour codes with --benchmark_color=false")
    for name, counters in wanted:
        for c in counters:
            count = c.startswith("#")
            c = c.lstrip("#~")
            tail = r"[kMGTPmunp]?(\s|$)" if count else ""
            if not re.search(r"\b" + re.escape(c) + r"=[-0-9.e+]+" + tail, text):
                faults.append(f"{where}: counter {c} not printed as {c}=<{'count' if count else 'value'}>")


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    program, flt = sys.argv[1], sys.argv[2]
    wanted = []
    for w in sys.argv[3:]:
        name, _, counters = w.partition(":")
        wanted.append((name, [c for c in counters.split(",") if c]))
    base = [program, "--benchmark_filter=" + flt] + BRIEF
    faults = []
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.json")
        text = run(base + ["--benchmark_format=json", "--benchmark_out=" + out])
        check_json(text, "standard output", wanted, faults)
        with open(out) as f:
            check_json(f.read(), "--benchmark_out", wanted, faults)
        # The counters of runs only: a figure's rows are in JSON alone.
        runs_only = [(n, c) for n, c in wanted if n.startswith("BM_")]
        text = run(base + ["--benchmark_color=false", "--benchmark_counters_tabular=false"])
        check_console(text, "console", runs_only, faults)
        out = os.path.join(tmp, "out.txt")
        run(base + ["--benchmark_format=json", "--benchmark_out=" + out, "--benchmark_out_format=console"])
        with open(out) as f:
            check_console(f.read(), "--benchmark_out_format=console", runs_only, faults)
        doc = json.loads(run(base + ["--benchmark_format=json", "--benchmark_repetitions=2"]))
        rows = {b.get("name"): b for b in doc.get("benchmarks", [])}
        for name, counters in wanted:
            if "ratio" not in counters or name not in rows:
                continue
            r = rows[name]
            low, high, ratio = r.get("ratio_low"), r.get("ratio_high"), r.get("ratio")
            if r.get("pairs") != 2 or low is None or high is None or ratio is None:
                faults.append(f"repetitions: {name} has no range of 2 pairs ({r})")
            elif not low * (1 - 1e-9) <= ratio <= high * (1 + 1e-9):
                faults.append(f"repetitions: {name}'s ratio {ratio} is outside its range {low}-{high}")
    if faults:
        sys.exit("\n".join(faults))
    print(f"{os.path.basename(program)}: JSON and console reports hold {len(wanted)} runs and figures")


if __name__ == "__main__":
    main()
