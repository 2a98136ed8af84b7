#!/usr/bin/env python3
"""Before and after: two builds of per_iteration, run alternately.

Runs BEFORE and AFTER (two per_iteration binaries, e.g. one built from an
older commit) one after the other, ROUNDS times each, alternating, each run
with --repeats REPEATS --raw FILE, and prints for every problem, n and
library the median nanoseconds per iteration of each build over all its
measurements, and AFTER / BEFORE. The peers are the same code in both
builds, so their ratios show how far the machine's noise reaches.

  compare_builds.py BEFORE AFTER [--rounds R] [--repeats N] [--sizes a,b,..]
"""
import argparse
import os
import statistics
import subprocess
import tempfile
from collections import defaultdict


def run(binary, repeats, sizes, raw):
    cmd = [binary, "--repeats", str(repeats), "--raw", raw]
    if sizes:
        cmd += ["--sizes", sizes]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    rows = []
    with open(raw) as f:
        for line in f:
            problem, n, library, _, value = line.rstrip("\n").split("\t")
            rows.append((problem, int(n), library, float(value)))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--sizes", default="")
    args = parser.parse_args()
    values = {"before": defaultdict(list), "after": defaultdict(list)}
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "raw.tsv")
        for _ in range(args.rounds):
            for build, binary in (("before", args.before), ("after", args.after)):
                for problem, n, library, v in run(binary, args.repeats, args.sizes, raw):
                    values[build][(problem, n, library)].append(v)
    print("| problem | n | library | before (ns) | after (ns) | after / before |")
    print("|---|---|---|---|---|---|")
    for key in sorted(values["after"], key=lambda k: (k[0], k[1], k[2] != "valley", k[2])):
        before = statistics.median(values["before"][key])
        after = statistics.median(values["after"][key])
        print(f"| {key[0]} | {key[1]} | {key[2]} | {before:,.0f} | {after:,.0f} | {after / before:.2f} |")


if __name__ == "__main__":
    main()
