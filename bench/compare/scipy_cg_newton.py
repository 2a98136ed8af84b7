#!/usr/bin/env python3
"""scipy's CG and Newton-CG on the benchmark problems: the peers' figures
that the nonlinear conjugate-gradient and truncated Newton methods are
measured against.

    scipy_cg_newton.py --lib libvalley_mgh_c.so [--set 0|1] [--only K,K,...]

The problems are the C++ ones (tests/problems/mgh.cpp), loaded through
libvalley_mgh_c with ctypes, as scipy_rows.py loads them. Every call of the
objective is counted, those of the difference gradients included, with the
budget 10000 * max(10, n) evaluations and no iteration cap.

- "scipy CG": minimize(fun, x0, method="CG"), as a user runs it: its own
  forward-difference gradient (jac=None), gtol = 1e-5.
- "scipy Newton-CG": minimize(fun, x0, jac=grad, method="Newton-CG"): it
  needs a gradient, and is given the forward differences the library takes
  where the host gives none (step sqrt(eps) max(1, |x_i|), divided by the
  represented step, n evaluations at a point whose value is known, n + 1
  otherwise); its Hessian-vector products are its own differences of that
  gradient. xtol = 1e-5 (the default).

One line per problem and method: index, label, method, f at the final point
(evaluated afresh, not counted), evaluations, scipy's status (-1: budget).
"""

import argparse
import ctypes
import sys
import warnings

import numpy as np
import scipy
import scipy.optimize


class _Exhausted(Exception):
    pass


def run(lib, s, k, method):
    n = lib.mgh_n(s, k)
    x0 = np.zeros(n)
    lib.mgh_start(s, k, x0.ctypes.data_as(ctypes.POINTER(ctypes.c_double)))
    budget = 10000 * max(10, n)
    count = [0]
    last = [x0.copy()]

    def value(x):
        x = np.ascontiguousarray(x, dtype=float)
        return lib.mgh_value(s, k, x.ctypes.data_as(ctypes.POINTER(ctypes.c_double)))

    def fun(x):
        if count[0] >= budget:
            raise _Exhausted()
        count[0] += 1
        return value(x)

    def grad(x):
        x = np.array(x, dtype=float)
        f0 = fun(x)
        g = np.zeros(n)
        root = np.sqrt(np.finfo(float).eps)
        for i in range(n):
            p = x.copy()
            p[i] = x[i] + root * max(1.0, abs(x[i]))
            g[i] = (fun(p) - f0) / (p[i] - x[i])
        return g

    def callback(xk, *args):
        last[0] = np.array(xk, dtype=float)

    status = -1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            if method == "scipy CG":
                res = scipy.optimize.minimize(fun, x0, method="CG", callback=callback,
                                              options={"maxiter": sys.maxsize})
            else:
                res = scipy.optimize.minimize(fun, x0, jac=grad, method="Newton-CG",
                                              callback=callback,
                                              options={"maxiter": sys.maxsize})
            last[0] = res.x
            status = res.status
        except _Exhausted:
            pass
    return value(last[0]), count[0], status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lib", required=True)
    parser.add_argument("--set", type=int, default=0)
    parser.add_argument("--only", default="")
    parser.add_argument("--method", action="append")
    args = parser.parse_args()
    lib = ctypes.CDLL(args.lib)
    lib.mgh_value.restype = ctypes.c_double
    lib.mgh_label.restype = ctypes.c_char_p
    only = [int(k) for k in args.only.split(",") if k]
    methods = args.method or ["scipy CG", "scipy Newton-CG"]
    print(f"# scipy {scipy.__version__}, numpy {np.__version__}")
    for k in only or range(lib.mgh_count(args.set)):
        for method in methods:
            f, evaluations, status = run(lib, args.set, k, method)
            label = lib.mgh_label(args.set, k).decode()
            print(f"{k}\t{label}\t{method}\t{f:.17g}\t{evaluations}\t{status}", flush=True)


if __name__ == "__main__":
    main()
