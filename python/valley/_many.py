"""Many independent runs: minimize_many() and multistart().

Both are thin layers over the public valley.minimize: every run is one call
of it, made in this process or handed to a concurrent.futures.Executor
(threads, processes, or the executor of a dask.distributed client). A run
does not depend on where it is made, so each result is the one the serial
run gives, bit for bit, as long as every worker loads the same library.

With an executor that runs in other processes, what a run needs crosses a
process boundary: the objective, x0 and every keyword argument (args, jac,
hess, callback, options) are pickled, and so is the result on its way back.
Functions must then be picklable: defined at the top level of an importable
module for a ProcessPoolExecutor (dask's cloudpickle also takes lambdas and
closures). Side effects of callbacks happen in the workers, not here.
"""

import concurrent.futures
from typing import Any, Callable, Iterable, List

import numpy as np
import numpy.typing as npt

from . import _core
from ._core import OptimizeResult

__all__ = ["minimize_many", "multistart"]


def _run_one(fun, x0, kwargs):
    # A top-level function, so that process executors can pickle a reference
    # to it; the keyword arguments travel as one dict rather than as keyword
    # arguments of submit(), where an executor may claim names of its own
    # (dask's submit takes key=, workers=, retries= ...).
    return _core.minimize(fun, x0, **kwargs)


def minimize_many(fun: Callable[..., Any], x0s: Iterable[npt.ArrayLike], *,
                  executor: Any = None, **minimize_kwargs: Any) -> List[OptimizeResult]:
    """Minimises fun from each start point in x0s; returns the results in
    the order of x0s.

    Each run is valley.minimize(fun, x0, **minimize_kwargs). Without an
    executor the runs are made one after the other in this process. With
    one (any concurrent.futures.Executor: a ThreadPoolExecutor, a
    ProcessPoolExecutor, or distributed.Client(...).get_executor()), each run
    is submitted to it as a task and the results are collected in order.

    Runs go on at the same time inside the library, but every call of a
    Python objective holds the interpreter's lock, so threads give little
    speed-up; processes and cluster workers do. For those, fun and every keyword argument must be picklable
    (see the module's notes).

    If runs raise, the exception of the first of them in the order of x0s
    is raised, once every run has ended (the others are not cancelled).
    """
    if not callable(fun):
        raise TypeError("valley: fun must be callable")
    starts = list(x0s)
    if executor is None:
        return [_run_one(fun, x0, minimize_kwargs) for x0 in starts]
    if not callable(getattr(executor, "submit", None)):
        raise TypeError("valley: executor must be a concurrent.futures.Executor "
                        "(an object with submit()), not %r" % (executor,))
    futures = [executor.submit(_run_one, fun, x0, minimize_kwargs) for x0 in starts]
    # Every run is waited for before a failure is reported, and none is
    # cancelled: dask names a task after its function and arguments, so a
    # cancelled run would also cancel an equal run submitted soon after (by
    # a retry from the caller, say). Waiting also means that no run is
    # still using the caller's objects once this returns or raises.
    concurrent.futures.wait(futures)
    return [future.result() for future in futures]


def _box(bounds):
    box = np.array(bounds, dtype=float)
    if box.ndim != 2 or box.shape[1] != 2 or box.shape[0] == 0:
        raise ValueError("valley: bounds must be a sequence of (low, high) pairs, "
                         "one per variable, not of shape %s" % (box.shape,))
    low, high = box[:, 0], box[:, 1]
    if not (np.all(np.isfinite(box)) and np.all(low <= high)):
        raise ValueError("valley: every bound must be finite, with low <= high")
    return low, high


def multistart(fun: Callable[..., Any], bounds: Any, n_starts: int, *, seed: Any = None,
               executor: Any = None, **minimize_kwargs: Any) -> List[OptimizeResult]:
    """Minimises fun from n_starts points drawn uniformly in a box; returns
    the best result, with every run attached.

    bounds: one (low, high) pair per variable; the starts are drawn with
    numpy.random.default_rng(seed).uniform(low, high), one row per start, so
    the same seed gives the same starts (and, the runs being deterministic,
    the same results). seed may be anything default_rng takes, a Generator
    included.

    The runs are those of minimize_many(fun, starts, executor=executor,
    **minimize_kwargs). The best is the run with the lowest finite value,
    the first of them on a tie, whatever its status (a run cut off by
    maxiter or maxfev may still have found the lowest point); when no run
    has a finite value, the first run.

    Returns that run's OptimizeResult (a copy) with three more keys:
    all_results (every run's result, in the order of the starts), starts (an
    n_starts x n array) and best_index (the best run's row).
    """
    if isinstance(n_starts, bool) or not isinstance(n_starts, (int, np.integer)) \
            or n_starts < 1:
        raise ValueError("valley: n_starts must be a positive integer, not %r" % (n_starts,))
    low, high = _box(bounds)
    rng = np.random.default_rng(seed)
    starts = rng.uniform(low, high, size=(int(n_starts), low.size))
    results = minimize_many(fun, starts, executor=executor, **minimize_kwargs)
    values = np.array([float(r.fun) for r in results])
    finite = np.isfinite(values)
    best_index = int(np.argmin(np.where(finite, values, np.inf))) if finite.any() else 0
    best = _core.OptimizeResult(results[best_index])
    best.all_results = results
    best.starts = starts
    best.best_index = best_index
    return best
