#!/usr/bin/env python3
"""scipy's BFGS, L-BFGS-B, CG and Newton-CG on the benchmark problems, as rows for
valley_compare.

    scipy_rows.py --lib libvalley_mgh_c.so --out ROWS [--smoke] [--jobs N]
                  [--time-limit SECONDS] [--blas-note FILE]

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
n evaluations per gradient at scipy's default absolute step eps = sqrt(machine
epsilon) = 1.49e-8, the relative step sqrt(eps) max(1, |x_i|) only where
x_i + eps rounds to x_i) and its default
stopping test (gtol = 1e-5 on the largest gradient component). Its
iteration cap (200 n by default) is lifted so that, as for every other
method of the comparison, the evaluation budget is the cap. Once the budget
or the time is spent the objective raises, the run ends, and its point is
the last iterate scipy reported to the callback (the start point if none).

method="CG" runs as BFGS does: its default forward-difference gradient,
gtol = 1e-5, no iteration cap. method="Newton-CG" refuses to run without a
gradient; it is given the forward differences the library takes where the
host gives none (step sqrt(eps) max(1, |x_i|), divided by the represented
step, n + 1 evaluations, every one counted), and takes its Hessian-vector
products as its own differences of that gradient; xtol = 1e-5, the default.

method="L-BFGS-B" runs the same way, without bounds: its default gradient
(forward differences at the absolute step eps = 1e-8, n evaluations), its
default options (m = 10 pairs, ftol = 2.2e-9 on the relative change of f,
gtol = 1e-5 on the largest projected gradient component, maxls = 20), and
its two caps, maxiter and maxfun (15000 each by default), lifted. L-BFGS-B
drives its Fortran core from a Python loop, so the objective's exception
leaves minimize at once, from the middle of a line search or of a
difference gradient; the point the Fortran core holds then is a trial
point, not an iterate, which is why the run's point is again the last
iterate reported to the callback (at each NEW_X, a copy). When the core ends
by itself on a failed line search it puts the last iterate back into x but
not into the value minimize returns, which is then that of a trial point
(on Box, n = 3: 2.4781074771139e-05 returned, 2.4781074771135e-05 at the
point); the rows' f is evaluated afresh at the final point, and the value
scipy returned is kept beside it as it came.

--blas-note FILE writes one line saying which BLAS and LAPACK numpy and
scipy have loaded, as the shared objects mapped into this process (Debian
chooses them through update-alternatives, which numpy.show_config() does not
see) and, when Debian's python3-threadpoolctl is installed, its report;
scipy's counts move with the BLAS, whose rounding differs.

The rows are written in valley_compare's run format, one line per problem
and method: index, method, f at the final point (evaluated afresh, not
counted), the value scipy returned for it (for a run ended by a cap, the
objective's value there), evaluations, iterations (for a run ended by a cap,
the iterates reported to the callback), scipy's status (-1 for a run ended
by a cap), seconds, and how the run ended ("own test", "budget", "time").
valley_compare --extra-rows ROWS merges them.
"""

import argparse
import ctypes
import multiprocessing
import os
import subprocess
import sys
import time
import warnings

import numpy as np
import scipy
import scipy.optimize

# Row name -> scipy.optimize.minimize method and the options that lift its
# iteration caps (the evaluation budget is the cap).
METHODS = {
    "scipy BFGS": ("BFGS", {"maxiter": sys.maxsize}),
    "scipy L-BFGS-B": ("L-BFGS-B", {"maxiter": sys.maxsize, "maxfun": sys.maxsize}),
    "scipy CG": ("CG", {"maxiter": sys.maxsize}),
    "scipy Newton-CG": ("Newton-CG", {"maxiter": sys.maxsize}),
}
# The methods that refuse to run without a gradient: given the forward
# differences the library takes without one (see run_one).
NEEDS_GRADIENT = {"scipy Newton-CG"}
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


def run_one(job):
    k, name = job
    method, options = METHODS[name]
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
    reported = [0]

    def callback(xk):
        last[0] = np.array(xk, dtype=float, copy=True)
        reported[0] += 1

    def gradient(x):
        # Forward differences, step sqrt(eps) max(1, |x_i|), divided by the
        # represented step: n + 1 evaluations, all counted.
        x = np.array(x, dtype=float)
        f0 = fun(x)
        g = np.empty(n)
        root = np.sqrt(np.finfo(float).eps)
        for i in range(n):
            p = x.copy()
            p[i] = x[i] + root * max(1.0, abs(x[i]))
            g[i] = (fun(p) - f0) / (p[i] - x[i])
        return g

    jac = gradient if name in NEEDS_GRADIENT else None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            res = scipy.optimize.minimize(fun, x0.copy(), method=method, jac=jac,
                                          callback=callback, options=options)
            x, returned, iterations, error = res.x, float(res.fun), int(res.nit), int(res.status)
        except _Exhausted:
            x = last[0]
            returned = _value(problem_set, k, x)
            iterations, error = reported[0], -1
    seconds = time.monotonic() - start
    f = _value(problem_set, k, x)
    return "%d\t%s\t%.17g\t%.17g\t%d\t%d\t%d\t%.6g\t%s\n" % (
        k, name, f, returned, count[0], iterations, error, seconds, ended[0] or "own test")


def blas_note():
    """Which BLAS and LAPACK this process has loaded, in one line."""
    import numpy.linalg  # noqa: F401  (loads numpy's BLAS and LAPACK)
    import scipy.linalg  # noqa: F401  (and scipy's)
    loaded = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            base = os.path.basename(path)
            if path.startswith("/") and ("blas" in base or "lapack" in base or "blis" in base
                                         or "mkl" in base) and ".cpython-" not in base:
                loaded.add(os.path.realpath(path))

    def package(path):
        # The Debian package that installed the file, for the reader who
        # wants the same BLAS; update-alternatives links are resolved above.
        try:
            owner = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True,
                                   check=False).stdout.split(":")[0].strip()
        except OSError:
            owner = ""
        return "%s (%s)" % (path, owner) if owner else path

    parts = ["numpy %s, scipy %s" % (np.__version__, scipy.__version__),
             "shared objects loaded: " + (", ".join(package(p) for p in sorted(loaded))
                                          or "none found")]
    try:
        import threadpoolctl
        pools = threadpoolctl.threadpool_info()
        parts.append("threadpoolctl: " + ("; ".join(
            "%s %s (%s, %s threads)" % (p.get("internal_api"), p.get("version"),
                                        p.get("filepath"), p.get("num_threads"))
            for p in pools) or "none of the BLAS libraries it recognises"))
    except ImportError:
        parts.append("threadpoolctl not installed")
    return "; ".join(parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lib", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--time-limit", type=float, default=60.0)
    parser.add_argument("--blas-note")
    args = parser.parse_args()
    if args.smoke:
        args.time_limit = min(args.time_limit, 10.0)
    lib = _load(args.lib)
    count = lib.mgh_count(1 if args.smoke else 0)
    with multiprocessing.Pool(max(1, args.jobs), initializer=_init,
                              initargs=(args.lib, args)) as pool:
        rows = pool.map(run_one, [(k, name) for k in range(count) for name in METHODS],
                        chunksize=1)
    with open(args.out, "w") as out:
        out.writelines(rows)
    print("scipy %s %s: %d runs into %s" % (scipy.__version__, ", ".join(METHODS), len(rows),
                                            args.out))
    if args.blas_note:
        with open(args.blas_note, "w") as note:
            note.write(blas_note() + "\n")


if __name__ == "__main__":
    main()
