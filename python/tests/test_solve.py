"""method="solve" takes the C++ front end's valley::solve steps: a probe of
the gradient, the Rosen start where the first trial step would be long,
Davidon, a second probe, the polish where the gradient is not small, the
point put back after a NaN end of Davidon. The same steps with the same
settings give the same evaluations and the same point, bit for bit, as the
C++ program tests/cpp/solve_figures.cpp prints, and as the steps replayed
here one by one through minimize and scaled_forward_gradient."""

import math
import subprocess

import numpy as np
import pytest

import valley
from conftest import build_program

S = valley.Status


def _rosenbrock(x):
    a = x[1] - x[0] * x[0]
    b = 1.0 - x[0]
    return 100.0 * a * a + b * b


def _powell_badly_scaled(x):
    a = 10000.0 * x[0] * x[1] - 1.0
    b = math.exp(-x[0]) + math.exp(-x[1]) - 1.0001
    return a * a + b * b


def _beale(x):
    u, v = x[0], x[1]
    a = 1.5 - u + u * v
    b = 2.25 - u + u * v * v
    c = 2.625 - u + u * v * v * v
    return a * a + b * b + c * c


# Undefined (NaN) around the minimiser, where Davidon's first step lands
# while its trial points and Rosen's steps stay outside.
def _holed_parabola(x):
    if abs(x[0]) < 0.05:
        return math.nan
    return x[0] * x[0]


def _steep_holed_parabola(x):
    if abs(x[0]) < 0.05:
        return math.nan
    return 1000.0 * x[0] * x[0]


# name: (objective, start, the branches it is there to take: Rosen start,
# NaN end of Davidon, polish)
PROBLEMS = {
    "rosenbrock": (_rosenbrock, [-1.2, 1.0], (True, False, False)),
    "powell_badly_scaled": (_powell_badly_scaled, [0.0, 1.0], (True, False, True)),
    "powell_near_its_valley": (_powell_badly_scaled, [1e-4, 1.0], (False, False, True)),
    "beale": (_beale, [1.0, 1.0], (False, False, False)),
    "holed_parabola": (_holed_parabola, [1.0], (False, True, True)),
    "steep_holed_parabola": (_steep_holed_parabola, [1.0], (True, True, True)),
}


def _cpp_figures():
    program = build_program("VALLEY_SOLVE_FIGURES", "tests", "cpp_solve_figures")
    if program is None:
        pytest.skip("cpp_solve_figures is not built (set VALLEY_SOLVE_FIGURES to its path)")
    out = subprocess.run([program], check=True, capture_output=True, text=True).stdout
    figures = {}
    for line in out.splitlines():
        name, status, nfev, njev, nruns, nit, fun, *x = line.split()
        figures[name] = dict(status=status, nfev=int(nfev), njev=int(njev), nruns=int(nruns),
                             nit=int(nit), fun=float.fromhex(fun),
                             x=[float.fromhex(v) for v in x])
    return figures


def _bits(values):
    return [float(v).hex() for v in values]


def _first_gates(trace, spent=0):
    """A callback recording, at the first gate of every run, the evaluations
    of the whole call so far and the point."""
    def callback(intermediate_result):
        if intermediate_result.nit == 0:
            trace.append((spent + intermediate_result.nfev, _bits(intermediate_result.x)))
    return callback


def test_the_cpp_figures_cover_every_problem():
    assert sorted(_cpp_figures()) == sorted(PROBLEMS)


@pytest.mark.parametrize("name", sorted(PROBLEMS))
def test_solve_matches_the_cpp_strategy_bit_for_bit(name):
    cpp = _cpp_figures()[name]
    f, x0, _ = PROBLEMS[name]
    result = valley.minimize(lambda x: f(x), x0, method="solve")
    assert result.status.name.lower() == cpp["status"]
    assert (result.nfev, result.njev, result.nruns, result.nit) == (
        cpp["nfev"], cpp["njev"], cpp["nruns"], cpp["nit"])
    assert _bits(result.x) == _bits(cpp["x"])
    assert float(result.fun).hex() == cpp["fun"].hex()


def _probe(f, x):
    """The documented probe: scaled_forward_gradient, n + 1 evaluations."""
    calls = []

    def counted(p):
        calls.append(1)
        return f(p)

    g = valley.scaled_forward_gradient(counted, x)
    assert len(calls) == x.size + 1
    return g, len(calls)


def _replay(f, x0):
    """The steps of method="solve" without limits, one minimize per stage."""
    x = np.array(x0, dtype=float)
    total = dict(nfev=0, njev=0, nit=0, nruns=0)
    trace = []
    state = {}

    def stage(method, maxiter):
        nonlocal x
        result = valley.minimize(f, x, method=method, jac="scaled_forward",
                                 options={"maxiter": maxiter},
                                 callback=_first_gates(trace, total["nfev"]))
        for key in total:
            total[key] += result[key]
        x = result.x
        state["last"] = result
        return result

    def probe():
        g, evaluations = _probe(f, x)
        total["nfev"] += evaluations
        total["njev"] += 1
        return g

    g = probe()
    size = max([1.0] + [abs(v) for v in x])
    rosen_start = 0.1 * math.sqrt(sum(v * v for v in g)) > 5 * size
    if rosen_start:
        assert stage("rosen", 2).status in (S.ITERATION_LIMIT, S.CONVERGED)
    before = x.copy()
    davidon = stage("davidon", 0)
    non_finite = davidon.status is S.NON_FINITE
    if non_finite:
        x = before
        polish = True
    else:
        assert davidon.status is S.CONVERGED
        g = probe()
        limit = 0.1 * max(1.0, abs(davidon.fun))
        polish = any(abs(g[i]) * max(1.0, abs(x[i])) > limit for i in range(x.size))
    if polish:
        stage("rosen", 0)
    return dict(x=x, fun=state["last"].fun, status=state["last"].status, trace=trace,
                branches=(rosen_start, non_finite, polish), **total)


@pytest.mark.parametrize("name", sorted(PROBLEMS))
def test_solve_is_its_documented_steps_replayed_through_minimize(name):
    f, x0, branches = PROBLEMS[name]
    replay = _replay(f, x0)
    assert replay["branches"] == branches
    trace = []
    result = valley.minimize(f, x0, method="solve", callback=_first_gates(trace))
    assert _bits(result.x) == _bits(replay["x"])
    assert float(result.fun).hex() == float(replay["fun"]).hex()
    assert result.status is replay["status"] is S.CONVERGED
    assert (result.nfev, result.njev, result.nit, result.nruns) == (
        replay["nfev"], replay["njev"], replay["nit"], replay["nruns"])
    assert result.nruns == 1 + branches[0] + branches[2]
    assert trace == replay["trace"]
    # The first run begins after the probe's n + 1 evaluations and its own.
    assert trace[0][0] == len(x0) + 2


@pytest.mark.parametrize("k,s,long_step", [
    (8, 0.0, False),       # 0.1 |g| = 4.8 <= 5
    (9, 0.0, True),        # 5.4 > 5
    (9, 0.5, True),        # max(1, |x_i|) is at least 1
    (800, 100.0, False),   # 480 <= 500: the largest coordinate sets the scale
    (900, 100.0, True),
    (900, -100.0, True),
    (900, -1000.0, False),
])
def test_the_rosen_start_runs_where_the_first_trial_step_would_be_long(k, s, long_step):
    """k (x0 - 3)^2 + (x1 - s)^2 from (0, s) with its exact gradient."""
    calls_in_run = [0]

    def jac(x):
        calls_in_run[-1] += 1
        return np.array([2 * k * (x[0] - 3), 2 * (x[1] - s)])

    def callback(intermediate_result):
        if intermediate_result.nit == 0:
            calls_in_run.append(0)

    result = valley.minimize(lambda x: k * (x[0] - 3) ** 2 + (x[1] - s) ** 2, [0.0, s],
                             method="solve", jac=jac, callback=callback)
    assert result.success and abs(result.x[0] - 3) < 1e-6
    assert calls_in_run[0] == 1  # the probe at the start
    if long_step:
        assert calls_in_run[1] == 0 and calls_in_run[2] > 0  # Rosen, then Davidon
    else:
        assert calls_in_run[1] > 0
    assert result.nruns == len(calls_in_run) - 1


@pytest.mark.parametrize("x0,c,polish", [
    (0.0, 50.0, True),     # 6 > 5.9
    (0.0, 52.0, False),    # 6 <= 6.1
    (0.0, -69.0, False),   # |f| = 60 counts
    (0.0, -68.0, True),
    (0.0, -8.5, True),     # max(1, |f|) is at least 1
    (10.0, 580.0, True),   # the point's size scales the gradient
    (10.0, 600.0, False),
    (-10.0, 600.0, False),
])
def test_the_polish_runs_where_the_gradient_at_davidons_point_is_not_small(x0, c, polish):
    """(x - x0 - 3)^2 + c with the negated gradient: Davidon's line search
    goes uphill and fails, so the second probe sees |g| = 6 at x0."""
    target = x0 + 3

    def f(x):
        a = x[0] - target
        return a * a + c

    result = valley.minimize(f, [x0], method="solve",
                             jac=lambda x: np.array([-2 * (x[0] - target)]))
    assert result.success and result.njev == 3
    if polish:
        assert result.nruns == 2 and abs(result.x[0] - target) < 1e-4 and result.fun < 9 + c
    else:
        assert result.nruns == 1 and _bits(result.x) == _bits([x0]) and result.fun == 9 + c


@pytest.mark.parametrize("name", ["holed_parabola", "steep_holed_parabola"])
def test_a_nan_end_of_davidon_goes_back_to_where_it_began_and_polishes(name):
    f, x0, _ = PROBLEMS[name]
    assert valley.minimize(f, x0, method="davidon", jac="scaled_forward").status is S.NON_FINITE
    trace = []
    result = valley.minimize(f, x0, method="solve", callback=_first_gates(trace))
    assert result.success and math.isfinite(result.fun) and 0.05 <= abs(result.x[0]) < 0.1
    assert trace[-1][1] == trace[-2][1]  # the polish began where Davidon did


def test_a_stopped_davidon_run_with_a_nan_value_ends_the_call():
    # NaN at the start point only; the caller's gradient is small there, so
    # no Rosen start runs and Davidon's first gate sees the NaN value: the
    # stop ends the call instead of the restore-and-polish of a NaN end.
    gates = []

    def callback(intermediate_result):
        gates.append(intermediate_result.nit)
        return True

    result = valley.minimize(lambda x: math.nan if x[0] == 0.5 else x[0] * x[0], [0.5],
                             method="solve", jac=lambda x: 2.0 * x, callback=callback)
    assert result.status is S.NON_FINITE and math.isnan(result.fun)
    assert result.nruns == 1 and gates == [0] and result.njev == 1
    assert result.x[0] == 0.5


@pytest.mark.parametrize("name,maxiter,stop_at_run,status,nruns", [
    ("rosenbrock", 0, 1, S.STOPPED_BY_CALLBACK, 1),
    ("rosenbrock", 0, 2, S.STOPPED_BY_CALLBACK, 2),
    ("powell_badly_scaled", 0, 3, S.STOPPED_BY_CALLBACK, 3),
    ("beale", 0, 1, S.STOPPED_BY_CALLBACK, 1),
    ("powell_near_its_valley", 0, 2, S.STOPPED_BY_CALLBACK, 2),
    # Below the Rosen start's own two, or equal to it, the caller's limit
    # ends the call there; at three the start ends by its own two.
    ("rosenbrock", 1, 0, S.ITERATION_LIMIT, 1),
    ("rosenbrock", 2, 0, S.ITERATION_LIMIT, 1),
    ("rosenbrock", 3, 0, S.ITERATION_LIMIT, 2),
    ("beale", 1, 0, S.ITERATION_LIMIT, 1),
    ("powell_near_its_valley", 2, 0, S.ITERATION_LIMIT, 2),
])
def test_the_stage_that_ends_the_call_gives_the_status(name, maxiter, stop_at_run, status,
                                                        nruns):
    f, x0, _ = PROBLEMS[name]
    trace = []
    record = _first_gates(trace)

    def callback(intermediate_result):
        record(intermediate_result)
        return intermediate_result.nit == 0 and len(trace) == stop_at_run

    result = valley.minimize(f, x0, method="solve", options={"maxiter": maxiter},
                             callback=callback)
    assert result.status is status and result.nruns == nruns == len(trace)
    assert result.fun == f(result.x)
    if stop_at_run:
        assert _bits(result.x) == trace[-1][1]
    if name == "rosenbrock" and maxiter:
        assert result.nit == (maxiter if maxiter <= 2 else 2 + maxiter)


def test_the_budget_covers_the_probes_and_every_stage():
    # A budget of one: the probe is made, and the first stage's first gate,
    # after its first evaluation, stops the call.
    for name in ("rosenbrock", "beale"):
        f, x0, _ = PROBLEMS[name]
        result = valley.minimize(f, x0, method="solve", options={"maxfev": 1})
        assert result.status is S.BUDGET_EXHAUSTED
        assert (result.nfev, result.njev, result.nruns, result.nit) == (len(x0) + 2, 1, 1, 0)
        assert _bits(result.x) == _bits(x0)

    # Spent inside Davidon, which a per-stage budget would let run on.
    f, x0, _ = PROBLEMS["rosenbrock"]
    replay = _replay(f, x0)
    davidon_begins = replay["trace"][1][0] - 1
    davidon_ends = replay["nfev"] - 3
    assert davidon_begins + 20 < davidon_ends
    seen = []
    result = valley.minimize(f, x0, method="solve", options={"maxfev": davidon_begins + 10},
                             callback=lambda intermediate_result: seen.append(
                                 intermediate_result.nfev))
    assert result.status is S.BUDGET_EXHAUSTED and result.nruns == 2
    assert davidon_begins + 10 <= result.nfev < davidon_ends
    assert seen == sorted(seen) and seen[-1] == result.nfev

    # Spent by the second probe, which has no gate: it is made in full and
    # the polish's first gate stops the call.
    f, x0, _ = PROBLEMS["powell_badly_scaled"]
    replay = _replay(f, x0)
    polish_begins = replay["trace"][2][0] - 1
    for budget in (polish_begins - 2, polish_begins, polish_begins + 1):
        result = valley.minimize(f, x0, method="solve", options={"maxfev": budget})
        assert result.status is S.BUDGET_EXHAUSTED and result.nruns == 3
        assert (result.nfev, result.njev) == (polish_begins + 1, replay["njev"])
        assert _bits(result.x) == replay["trace"][2][1]


def test_the_probes_use_the_callers_jac_and_refuse_nested_runs():
    f, x0, _ = PROBLEMS["rosenbrock"]
    refused = []
    evaluations = []

    def jac(x):
        try:
            valley.minimize(f, x0)
        except RuntimeError:
            refused.append(1)
        a = x[1] - x[0] * x[0]
        return np.array([-400.0 * x[0] * a - 2.0 * (1.0 - x[0]), 200.0 * a])

    result = valley.minimize(lambda x: evaluations.append(1) or f(x), x0, method="solve",
                             jac=jac)
    assert result.success and np.allclose(result.x, [1.0, 1.0], atol=1e-6)
    assert result.njev == len(refused) > 2 and result.nfev == len(evaluations)
