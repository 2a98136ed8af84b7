"""minimize_many() and multistart(): independent runs in order, serially or
on executors (threads, processes, a dask.distributed cluster of worker
processes), each result identical to the serial run's."""

import concurrent.futures
import multiprocessing
import os

import numpy as np
import pytest

import valley

import many_objectives as mo

STARTS = np.random.default_rng(20240611).uniform(-2.0, 2.0, size=(6, 2))

# (name, fun, keyword arguments of minimize): methods with their own ends,
# providers and extra arguments that must reach every run, and runs cut off
# by the iteration limit and by the evaluation budget, so that statuses other
# than CONVERGED cross the executors too.
CASES = [
    ("fletcher", mo.rosenbrock, {}),
    ("newton-analytic", mo.rosenbrock,
     {"method": "newton", "jac": mo.rosenbrock_grad, "hess": mo.rosenbrock_hess}),
    ("rosen-maxiter", mo.rosenbrock, {"method": "rosen", "options": {"maxiter": 3}}),
    ("davidon-maxfev", mo.rosenbrock, {"method": "davidon", "options": {"maxfev": 40}}),
    ("bowl-args", mo.shifted_bowl,
     {"method": "sdescent", "options": {"maxiter": 4},
      "args": (np.array([0.5, -1.5]), np.array([1.0, 30.0]))}),
    ("solve", mo.rosenbrock, {"method": "solve"}),
]
CASE_IDS = [case[0] for case in CASES]


def assert_same_runs(results, expected):
    assert len(results) == len(expected)
    for got, want in zip(results, expected):
        assert got.x.dtype == want.x.dtype and got.x.tobytes() == want.x.tobytes(), \
            (got.x, want.x)
        assert np.float64(got.fun).tobytes() == np.float64(want.fun).tobytes()
        for key in ("nit", "nfev", "njev", "nhev", "nruns"):
            assert got[key] == want[key], key
        assert isinstance(got.valley_status, valley.Status) and got.valley_status == want.valley_status
        assert got.success == want.success


def serial(fun, kwargs, starts=STARTS):
    return [valley.minimize(fun, x0, **kwargs) for x0 in starts]


def test_the_cases_are_not_all_alike():
    # The comparison below would be weak if every start ended in the same
    # place or every run the same way.
    statuses = set()
    for _, fun, kwargs in CASES:
        runs = serial(fun, kwargs)
        assert len({(r.x.tobytes(), r.nfev) for r in runs}) >= len(runs) // 2
        statuses |= {r.valley_status for r in runs}
    assert {valley.Status.CONVERGED, valley.Status.ITERATION_LIMIT,
            valley.Status.BUDGET_EXHAUSTED} <= statuses


@pytest.mark.parametrize("name,fun,kwargs", CASES, ids=CASE_IDS)
def test_serial_runs_are_minimize_runs_in_order(name, fun, kwargs):
    assert_same_runs(valley.minimize_many(fun, STARTS, **kwargs), serial(fun, kwargs))
    # Any iterable of start points, a generator included.
    assert_same_runs(valley.minimize_many(fun, (list(x) for x in STARTS), **kwargs),
                     serial(fun, kwargs))


@pytest.fixture(scope="module")
def thread_pool():
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        yield pool


@pytest.fixture(scope="module")
def process_pool():
    # spawn rather than fork: the suite's process may hold threads (the
    # cluster's among them) that a fork would copy mid-flight.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=context) as pool:
        yield pool


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                       dashboard_address=None, silence_logs=40)
    client = distributed.Client(cluster)
    try:
        yield client
    finally:
        client.close()
        cluster.close()


@pytest.fixture(params=["threads", "processes", "dask"])
def executor(request):
    if request.param == "threads":
        return request.getfixturevalue("thread_pool")
    if request.param == "processes":
        return request.getfixturevalue("process_pool")
    client = request.getfixturevalue("dask_client")
    # The runs are made in worker processes, not in this one.
    pids = client.run(os.getpid)
    assert len(pids) == 2 and os.getpid() not in pids.values()
    return client.get_executor()


@pytest.mark.parametrize("name,fun,kwargs", CASES, ids=CASE_IDS)
def test_runs_on_an_executor_equal_the_serial_runs(executor, name, fun, kwargs):
    assert_same_runs(valley.minimize_many(fun, STARTS, executor=executor, **kwargs),
                     serial(fun, kwargs))


def test_a_failing_run_raises_its_exception(executor):
    starts = np.array([[-1.5, 0.5], [-0.5, 1.0], [0.7, 0.2], [-1.0, -1.0]])
    with pytest.raises(mo.Refuses, match="no value at 0.7"):
        valley.minimize_many(mo.refuses_right_half, starts, executor=executor)
    # Without the failing start every run comes back.
    kept = starts[starts[:, 0] < 0]
    assert_same_runs(valley.minimize_many(mo.refuses_right_half, kept, executor=executor),
                     serial(mo.refuses_right_half, {}, kept))


def test_a_failing_serial_run_raises_its_exception():
    with pytest.raises(mo.Refuses):
        valley.minimize_many(mo.refuses_right_half, [[-1.0, 0.0], [0.5, 0.0]])


BOUNDS = [(-2.0, 2.0), (-1.5, 2.5), (-2.0, 1.0)]


def test_multistart_finds_the_global_minimum_and_keeps_every_run():
    result = valley.multistart(mo.tilted_wells, BOUNDS, 16, seed=3, method="fletcher")
    low, high = np.array(BOUNDS).T
    assert result.starts.shape == (16, 3)
    assert np.all(result.starts >= low) and np.all(result.starts <= high)
    # The starts are the documented draw from the seed.
    expected = np.random.default_rng(3).uniform(low, high, size=(16, 3))
    assert result.starts.tobytes() == expected.tobytes()
    # Every run is the serial run from its start, in order.
    assert_same_runs(result.all_results, serial(mo.tilted_wells, {"method": "fletcher"},
                                                result.starts))
    values = [r.fun for r in result.all_results]
    assert result.best_index == int(np.argmin(values))
    assert_same_runs([result], [result.all_results[result.best_index]])
    # Several of the eight wells were reached, and the best is the global one.
    assert len({tuple(np.sign(r.x)) for r in result.all_results}) >= 3
    np.testing.assert_allclose(result.x, mo.tilted_wells_minimiser(3), atol=1e-6)


def test_multistart_is_reproducible_for_a_seed_and_equal_on_an_executor(executor):
    first = valley.multistart(mo.tilted_wells, BOUNDS, 8, seed=11, executor=executor)
    again = valley.multistart(mo.tilted_wells, BOUNDS, 8, seed=11)
    other = valley.multistart(mo.tilted_wells, BOUNDS, 8, seed=12)
    assert first.starts.tobytes() == again.starts.tobytes()
    assert first.best_index == again.best_index
    assert_same_runs(first.all_results, again.all_results)
    assert_same_runs([first], [again])
    assert not np.array_equal(first.starts, other.starts)
    # A Generator is taken as it is, and drawn from.
    rng = np.random.default_rng(11)
    assert valley.multistart(mo.tilted_wells, BOUNDS, 8, seed=rng).starts.tobytes() \
        == first.starts.tobytes()
    assert not np.array_equal(valley.multistart(mo.tilted_wells, BOUNDS, 8, seed=rng).starts,
                              first.starts)


@pytest.mark.parametrize("bounds,n_starts", [
    ([(0.0, 1.0)], 0),
    ([(0.0, 1.0)], 2.0),
    ([(0.0, 1.0)], True),
    ([(1.0, 0.0)], 3),
    ([(0.0, np.inf)], 3),
    ([(0.0, np.nan)], 3),
    ([0.0, 1.0], 3),
    ([], 3),
    ([(0.0, 1.0, 2.0)], 3),
])
def test_multistart_refuses_bad_boxes_and_counts(bounds, n_starts):
    with pytest.raises(ValueError):
        valley.multistart(mo.tilted_wells, bounds, n_starts)


def test_minimize_many_refuses_what_is_not_an_executor_or_callable():
    with pytest.raises(TypeError):
        valley.minimize_many(mo.rosenbrock, STARTS, executor=object())
    with pytest.raises(TypeError):
        valley.minimize_many("rosenbrock", STARTS)
