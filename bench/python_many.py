"""Many independent runs from Python: valley.minimize_many serially, on a
ProcessPoolExecutor and (when python3-distributed is installed) on a
dask.distributed LocalCluster, for a least-squares fit whose objective costs
about a millisecond per call.

    VALLEY_LIBRARY=$PWD/build/default/src/libvalley.so.0 PYTHONPATH=python \\
        /usr/bin/python3 bench/python_many.py [--runs 64] [--workers 8]

The objective's data size is calibrated at start so that one call takes
about --cost milliseconds here (printed); every process computes the same
data from that size, so the runs are the same wherever they are made, and
the script checks that each parallel result equals the serial one bit for
bit before it reports a time. The pools are started and warmed up (the
library loaded in every worker) before the clock starts; their start-up
time is printed on its own.
"""

import argparse
import concurrent.futures
import multiprocessing
import os
import platform
import sys
import time

import numpy as np

import valley

POINTS = int(os.environ.get("VALLEY_BENCH_POINTS", "0"))
_data = {}


def _series(points):
    t = np.linspace(0.0, 4.0, points)
    return t, 2.0 * np.exp(-1.3 * t) + 0.5 * np.sin(2.1 * t)


CHUNK = 4096


def misfit(p, points):
    """Squared misfit of a damped exponential plus a sine on `points`
    samples; the data are computed once per process. The sum goes chunk by
    chunk so that the temporaries stay in each core's cache: eight workers
    that each stream megabytes of temporaries would measure the memory bus
    and the page faults of their allocations rather than the runs."""
    if points not in _data:
        t, y = _series(points)
        _data[points] = [(t[i:i + CHUNK], y[i:i + CHUNK]) for i in range(0, points, CHUNK)]
    total = 0.0
    with np.errstate(over="ignore", invalid="ignore"):
        for t, y in _data[points]:
            r = p[0] * np.exp(-p[1] * t) + p[2] * np.sin(p[3] * t) - y
            total += float(r @ r)
    return total


def _call_ms(points, calls=50):
    p = np.array([1.0, 1.0, 1.0, 2.0])
    misfit(p, points)
    start = time.perf_counter()
    for _ in range(calls):
        misfit(p, points)
    return (time.perf_counter() - start) / calls * 1e3


def calibrate(cost_ms):
    points = 10000
    while _call_ms(points) < cost_ms and points < 10 ** 8:
        points *= 2
    # One halving step back and forth to land near the target.
    low, high = points // 2, points
    for _ in range(6):
        middle = (low + high) // 2
        if _call_ms(middle) < cost_ms:
            low = middle
        else:
            high = middle
    return high


def _warm(_):
    valley.library()
    return os.getpid()


def same(a, b):
    return all(x.x.tobytes() == y.x.tobytes() and x.fun == y.fun and x.nfev == y.nfev
               and x.valley_status == y.valley_status for x, y in zip(a, b)) and len(a) == len(b)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=64)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--cost", type=float, default=1.0, help="ms per objective call")
    parser.add_argument("--method", default="fletcher")
    parser.add_argument("--no-dask", action="store_true")
    options = parser.parse_args()

    points = POINTS or calibrate(options.cost)
    starts = np.random.default_rng(2024).uniform([0.5, 0.5, 0.0, 1.5], [3.0, 2.0, 1.0, 2.5],
                                                 size=(options.runs, 4))
    kwargs = dict(method=options.method, args=(points,))
    print("machine: %s, %d cores, %s, Python %s, numpy %s"
          % (platform.processor() or platform.machine(), os.cpu_count(), platform.platform(),
             platform.python_version(), np.__version__))
    print("library: %s" % valley.library_path())
    print("objective: %d samples, %.3f ms per call; %d runs of %s, %d workers"
          % (points, _call_ms(points, 200), options.runs, options.method, options.workers))

    start = time.perf_counter()
    reference = valley.minimize_many(misfit, starts, **kwargs)
    serial = time.perf_counter() - start
    evaluations = sum(r.nfev for r in reference)
    print("%-28s %8.2f s  (%d evaluations, %.3f ms each with the method's own work)"
          % ("serial", serial, evaluations, serial / evaluations * 1e3))

    rows = []
    context = multiprocessing.get_context("spawn")
    start = time.perf_counter()
    with concurrent.futures.ProcessPoolExecutor(options.workers, mp_context=context) as pool:
        list(pool.map(_warm, range(options.workers)))
        ready = time.perf_counter() - start
        start = time.perf_counter()
        results = valley.minimize_many(misfit, starts, executor=pool, **kwargs)
        rows.append(("ProcessPoolExecutor", time.perf_counter() - start, ready, results))

    if not options.no_dask:
        try:
            import distributed
        except ImportError:
            print("dask.distributed not installed (python3-distributed): left out")
        else:
            # cloudpickle sends a function of __main__ by value, with the
            # globals it uses: no cached data along with it.
            _data.clear()
            start = time.perf_counter()
            with distributed.LocalCluster(n_workers=options.workers, threads_per_worker=1,
                                          processes=True, dashboard_address=None,
                                          silence_logs=40) as cluster, \
                    distributed.Client(cluster) as client:
                client.run(_warm, 0)
                ready = time.perf_counter() - start
                start = time.perf_counter()
                results = valley.minimize_many(misfit, starts, executor=client.get_executor(),
                                               **kwargs)
                rows.append(("dask LocalCluster", time.perf_counter() - start, ready, results))

    failed = False
    for name, seconds, ready, results in rows:
        identical = same(results, reference)
        failed |= not identical
        print("%-28s %8.2f s  speed-up %5.2fx  (start-up %.2f s; results %s)"
              % ("%s, %d workers" % (name, options.workers), seconds, serial / seconds, ready,
                 "identical to serial" if identical else "DIFFER from serial"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
