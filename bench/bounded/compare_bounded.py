#!/usr/bin/env python3
"""The table of the bounded comparison from the rows of bounded_compare and
scipy_bounded.py.

    compare_bounded.py ROWS... [--lib libvalley_mgh_c.so]

A run solves a problem when its f is within 1e-5 max(1, |f_best|) of the
lowest f any of the methods reached on it. Printed: one line per problem
(f and evaluations of each method, * where not solved), then for each
method the problems solved, the evaluations outside the box, and the median
of evaluations over the problems that every method solved; last, for the
first method and each other one, the medians over the problems both solve.
"""

import argparse
import ctypes
import statistics
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rows", nargs="+")
    parser.add_argument("--lib")
    args = parser.parse_args()
    runs = {}
    methods = []
    for path in args.rows:
        with open(path) as f:
            for line in f:
                k, method, value, calls, iterations, outside, seconds = line.rstrip("\n").split("\t")
                if method not in methods:
                    methods.append(method)
                runs.setdefault(int(k), {})[method] = (float(value), int(calls), int(outside))
    labels = {}
    if args.lib:
        lib = ctypes.CDLL(args.lib)
        lib.mgh_label.restype = ctypes.c_char_p
        lib.mgh_label.argtypes = [ctypes.c_int, ctypes.c_int]
        labels = {k: lib.mgh_label(0, k).decode() for k in runs}
    solved = {m: set() for m in methods}
    print("%-44s" % "problem" + "".join("%28s" % m for m in methods))
    for k in sorted(runs):
        best = min(v[0] for v in runs[k].values() if v[0] == v[0])
        cells = []
        for m in methods:
            value, calls, _ = runs[k].get(m, (float("nan"), 0, 0))
            ok = value <= best + 1e-5 * max(1.0, abs(best))
            if ok:
                solved[m].add(k)
            cells.append("%28s" % ("%.6e %6d%s" % (value, calls, " " if ok else "*")))
        print("%-44s" % labels.get(k, str(k)) + "".join(cells))
    common = set(runs)
    for m in methods:
        common &= solved[m]
    print()
    for m in methods:
        outside = sum(runs[k][m][2] for k in runs if m in runs[k])
        median = statistics.median(runs[k][m][1] for k in common) if common else float("nan")
        print("%-20s solved %2d of %d, evaluations outside the box %d, median evaluations "
              "on the %d solved by all: %g" % (m, len(solved[m]), len(runs), outside,
                                               len(common), median))
    # The first method against each other one: the medians on the problems
    # both solve.
    print()
    first = methods[0]
    for m in methods[1:]:
        both = solved[first] & solved[m]
        if both:
            print("%s and %s both solve %d: median evaluations %g and %g" % (
                first, m, len(both), statistics.median(runs[k][first][1] for k in both),
                statistics.median(runs[k][m][1] for k in both)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
