#!/usr/bin/env python3
"""scipy's L-BFGS-B on the bounded Moré-Garbow-Hillstrom problems.

    scipy_bounded.py --lib libvalley_mgh_c.so --make-bounds mgh_bounds.tsv
    scipy_bounded.py --lib libvalley_mgh_c.so --bounds mgh_bounds.tsv --out ROWS
    scipy_bounded.py --large-n

The problems are the C++ ones (tests/problems/mgh.cpp through its C
interface, as bench/compare/scipy_rows.py loads them), so every start and
every value is the one bounded_compare evaluates.

--make-bounds writes the boxes, one line per problem of the benchmark set:
index, n, then the n lower and the n upper bounds ("-inf", "inf" for none).
The rule: run scipy's L-BFGS-B without bounds from the standard start x0 to
a point xu; then every coordinate of even index i with |xu_i - x0_i| >
1e-3 max(1, |x0_i|) gets one bound halfway between x0_i and xu_i, on xu's
side, so that the unconstrained end lies outside the box and the start
inside it; every coordinate of odd index gets both bounds, one unit beyond
the smaller and the larger of x0_i and xu_i; the others none. The file is
kept in the repository, so that both sides run on the same boxes whatever a
later scipy would find.

The rows: scipy.optimize.minimize(fun, x0, method="L-BFGS-B", bounds=...)
as a user runs it: its default gradient (forward differences, kept inside
the bounds by scipy), its defaults (m = 10, ftol = 2.2e-9, gtol = 1e-5,
maxls = 20), maxiter and maxfun lifted so that the budget of
10000 max(10, n) evaluations is the cap. Every call of the objective is
counted, those of the differences included, and so is every call at a
point outside the box. One line per problem: index, "scipy L-BFGS-B", f at
the final point (evaluated afresh), evaluations, iterations, points outside
the box, seconds.
"""

import argparse
import ctypes
import math
import sys
import time

import numpy as np
from scipy.optimize import minimize


def load(path):
    lib = ctypes.CDLL(path)
    lib.mgh_count.restype = ctypes.c_int
    lib.mgh_count.argtypes = [ctypes.c_int]
    lib.mgh_n.restype = ctypes.c_int
    lib.mgh_n.argtypes = [ctypes.c_int, ctypes.c_int]
    lib.mgh_start.restype = None
    lib.mgh_start.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_double)]
    lib.mgh_value.restype = ctypes.c_double
    lib.mgh_value.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_double)]
    lib.mgh_label.restype = ctypes.c_char_p
    lib.mgh_label.argtypes = [ctypes.c_int, ctypes.c_int]
    return lib


class Budget(Exception):
    pass


class Counted:
    """The objective with its calls counted, and those outside the box."""

    def __init__(self, lib, k, lower=None, upper=None, budget=None):
        self.lib, self.k, self.lower, self.upper, self.budget = lib, k, lower, upper, budget
        self.calls = 0
        self.outside = 0

    def __call__(self, x):
        if self.budget is not None and self.calls >= self.budget:
            raise Budget()
        self.calls += 1
        x = np.ascontiguousarray(x, dtype=np.float64)
        if self.lower is not None and (np.any(x < self.lower) or np.any(x > self.upper)):
            self.outside += 1
        return self.lib.mgh_value(0, self.k, x.ctypes.data_as(ctypes.POINTER(ctypes.c_double)))


def start(lib, k):
    n = lib.mgh_n(0, k)
    x0 = np.zeros(n)
    lib.mgh_start(0, k, x0.ctypes.data_as(ctypes.POINTER(ctypes.c_double)))
    return x0


def make_bounds(lib, out):
    with open(out, "w") as f:
        for k in range(lib.mgh_count(0)):
            x0 = start(lib, k)
            n = len(x0)
            fun = Counted(lib, k)
            res = minimize(fun, x0, method="L-BFGS-B",
                           options={"maxiter": 10**9, "maxfun": 10**9})
            xu = res.x
            lo = np.full(n, -np.inf)
            hi = np.full(n, np.inf)
            for i in range(n):
                if i % 2 == 0:
                    if abs(xu[i] - x0[i]) > 1e-3 * max(1.0, abs(x0[i])):
                        mid = (x0[i] + xu[i]) / 2
                        if xu[i] > x0[i]:
                            hi[i] = mid
                        else:
                            lo[i] = mid
                else:
                    lo[i] = min(x0[i], xu[i]) - 1
                    hi[i] = max(x0[i], xu[i]) + 1
            cells = [str(k), str(n)] + [repr(float(v)) for v in lo] + [repr(float(v)) for v in hi]
            f.write("\t".join(cells) + "\n")


def read_bounds(path):
    boxes = {}
    with open(path) as f:
        for line in f:
            cells = line.split("\t")
            k, n = int(cells[0]), int(cells[1])
            lo = np.array([float(v) for v in cells[2:2 + n]])
            hi = np.array([float(v) for v in cells[2 + n:2 + 2 * n]])
            boxes[k] = (lo, hi)
    return boxes


def rows(lib, boxes, out):
    with open(out, "w") as f:
        for k in sorted(boxes):
            lo, hi = boxes[k]
            x0 = start(lib, k)
            n = len(x0)
            fun = Counted(lib, k, lo, hi, 10000 * max(10, n))
            iterations = [0]
            last = [np.clip(x0, lo, hi)]

            def callback(xk):
                iterations[0] += 1
                last[0] = np.copy(xk)

            begin = time.perf_counter()
            try:
                res = minimize(fun, x0, method="L-BFGS-B",
                               bounds=list(zip(lo, hi)), callback=callback,
                               options={"maxiter": 10**9, "maxfun": 10**9})
                x = res.x
            except Budget:
                x = last[0]
            seconds = time.perf_counter() - begin
            value = lib.mgh_value(0, k, np.ascontiguousarray(x).ctypes.data_as(
                ctypes.POINTER(ctypes.c_double)))
            f.write("%d\tscipy L-BFGS-B\t%.17g\t%d\t%d\t%d\t%.6f\n" % (
                k, value, fun.calls, iterations[0], fun.outside, seconds))


def large_n():
    """The same runs as bounded_large_n: the chained Rosenbrock function of
    driver1 at n = 1e4 and 1e5 with its exact gradient, m = 5 and 10, 200
    iterations at most; the time inside the objective taken out."""
    print("%-8s %3s %6s %6s %12s %14s %16s" % ("n", "m", "iters", "evals", "f", "total s",
                                               "method ms/iter"))
    for n in (10000, 100000):
        for m in (5, 10):
            inside = [0.0]
            calls = [0]

            def fun(x):
                begin = time.perf_counter()
                calls[0] += 1
                t = x[1:] - x[:-1] ** 2
                f = 0.25 * (x[0] - 1) ** 2 + 4 * np.dot(t, t)
                g = np.zeros(n)
                g[0] = 2 * (x[0] - 1)
                g[:-1] -= 16 * x[:-1] * t
                g[1:] += 8 * t
                inside[0] += time.perf_counter() - begin
                return f, g

            lo = np.full(n, -100.0)
            lo[0::2] = 1.0
            hi = np.full(n, 100.0)
            bounds = list(zip(lo, hi))
            begin = time.perf_counter()
            res = minimize(fun, np.full(n, 3.0), jac=True, method="L-BFGS-B",
                           bounds=bounds,
                           options={"maxcor": m, "maxiter": 200, "maxfun": 10**9})
            total = time.perf_counter() - begin
            print("%-8d %3d %6d %6d %12.6e %14.3f %16.3f" % (
                n, m, res.nit, calls[0], res.fun, total, 1e3 * (total - inside[0]) / res.nit))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lib")
    parser.add_argument("--large-n", action="store_true")
    parser.add_argument("--make-bounds")
    parser.add_argument("--bounds")
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.large_n:
        large_n()
        return 0
    if not args.lib:
        parser.error("--lib")
    lib = load(args.lib)
    if args.make_bounds:
        make_bounds(lib, args.make_bounds)
        return 0
    if not (args.bounds and args.out):
        parser.error("--bounds and --out, or --make-bounds")
    rows(lib, read_bounds(args.bounds), args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
