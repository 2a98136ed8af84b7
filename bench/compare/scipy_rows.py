#!/usr/bin/env python3
"""scipy's BFGS on the benchmark problems, as rows for valley_compare.

    scipy_rows.py --lib libvalley_mgh_c.so --out ROWS [--smoke] [--jobs N]
                  [--time-limit SECONDS]

The problems are not written a second time in Python: the script loads the
C++ ones (tests/problems/mgh.cpp, through the small C interface in
mgh_capi.cpp built as libvalley_mgh_c) with ctypes, so that every start point
and every value is the one valley_compare uses. Each run goes through a
counting objective that counts every call, those of the finite-difference
gradient included, with the same budget per run as valley_compare
(10000 * max(10, n) evaluations, 2000 * max(10, n) for --smoke) and the same
wall-time cap.

scipy runs as a user runs it: scipy.optimize.minimize(fun, x0,
method="BFGS") with its default gradient (jac=None: forward differences,
n evaluations per gradient at a step relative to |x_i|) and its default
stopping test (gtol = 1e-5 on the largest gradient component). Its
iteration cap (200 n by default) is lifted so that, as for every other
method of the comparison, the evaluation budget is the cap. Once the budget
or the time is spent the objective raises, the run ends, and its point is
the last iterate scipy reported to the callback (the start point if none).

The rows are written in valley_compare's run format, one line per problem:
index, method, f at the final point (evaluated afresh, not counted), the
value scipy returned for it, evaluations, iterations, scipy's status (-1 for
a run ended by a cap), seconds, and how the run ended ("own test",
"budget", "time"). valley_compare --extra-rows ROWS merges them.
"""

import argparse
import ctypes
import multiprocessing
import sys
import time
import warnings

import numpy as np
import scipy
import scipy.optimize

METHOD = "scipy BFGS"
_lib = None
_args = None


class _Exhausted(Exception):
    pass


def _load(path):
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


def _init(path, args):
    global _lib, _args
    _lib = _load(path)
    _args = args


def _value(problem_set, k, x):
    x = np.ascontiguousarray(x, dtype=float)
    return _lib.mgh_value(problem_set, k, x.ctypes.data_as(ctypes.POINTER(ctypes.c_double)))


def run_one(k):
    problem_set = 1 if _args.smoke else 0
    n = _lib.mgh_n(problem_set, k)
    x0 = np.empty(n)
    _lib.mgh_start(problem_set, k, x0.ctypes.data_as(ctypes.POINTER(ctypes.c_double)))
    budget = (2000 if _args.smoke else 10000) * max(10, n)
    count = [0]
    start = time.monotonic()
    deadline = start + _args.time_limit
    ended = [None]

    def fun(x):
        count[0] += 1
        value = _value(problem_set, k, x)
        if count[0] >= budget:
            ended[0] = "budget"
        elif (count[0] & 63) == 0 and time.monotonic() > deadline:
            ended[0] = "time"
        if ended[0] is not None:
            raise _Exhausted()
        return value

    last = [x0.copy()]

    def callback(xk):
        last[0] = np.array(xk, dtype=float, copy=True)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            res = scipy.optimize.minimize(fun, x0.copy(), method="BFGS", callback=callback,
                                          options={"maxiter": sys.maxsize})
            x, returned, iterations, error = res.x, float(res.fun), int(res.nit), int(res.status)
        except _Exhausted:
            x = last[0]
            returned = _value(problem_set, k, x)
            iterations, error = -1, -1
    seconds = time.monotonic() - start
    f = _value(problem_set, k, x)
    return "%d\t%s\t%.17g\t%.17g\t%d\t%d\t%d\t%.6g\t%s\n" % (
        k, METHOD, f, returned, count[0], iterations, error, seconds, ended[0] or "own test")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lib", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--time-limit", type=float, default=60.0)
    args = parser.parse_args()
    if args.smoke:
        args.time_limit = min(args.time_limit, 10.0)
    lib = _load(args.lib)
    count = lib.mgh_count(1 if args.smoke else 0)
    with multiprocessing.Pool(max(1, args.jobs), initializer=_init,
                              initargs=(args.lib, args)) as pool:
        rows = pool.map(run_one, range(count), chunksize=1)
    with open(args.out, "w") as out:
        out.writelines(rows)
    print("scipy %s BFGS: %d runs into %s" % (scipy.__version__, len(rows), args.out))


if __name__ == "__main__":
    main()
