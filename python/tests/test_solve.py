"""method="solve" runs the C++ front end's valley::solve stage for stage: the
same stages with the same settings give the same evaluations and the same
point, bit for bit, as the C++ program tests/cpp/solve_figures.cpp prints."""

import math
import os
import subprocess

import numpy as np
import pytest

import valley


def _rosenbrock(x):
    a = x[1] - x[0] * x[0]
    b = 1.0 - x[0]
    return 100.0 * a * a + b * b


def _powell_badly_scaled(x):
    a = 10000.0 * x[0] * x[1] - 1.0
    b = math.exp(-x[0]) + math.exp(-x[1]) - 1.0001
    return a * a + b * b


PROBLEMS = {
    "rosenbrock": (_rosenbrock, [-1.2, 1.0]),
    "powell_badly_scaled": (_powell_badly_scaled, [0.0, 1.0]),
}


def _figures_path():
    explicit = os.environ.get("VALLEY_SOLVE_FIGURES")
    if explicit:
        return explicit
    build = os.path.dirname(os.path.dirname(os.path.abspath(valley.library_path())))
    candidate = os.path.join(build, "tests", "cpp_solve_figures")
    return candidate if os.path.exists(candidate) else None


def _cpp_figures():
    program = _figures_path()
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


@pytest.mark.parametrize("name", sorted(PROBLEMS))
def test_solve_matches_the_cpp_strategy_bit_for_bit(name):
    cpp = _cpp_figures()[name]
    f, x0 = PROBLEMS[name]
    result = valley.minimize(lambda x: f(x), x0, method="solve")
    assert result.status.name.lower() == cpp["status"]
    assert (result.nfev, result.njev, result.nruns, result.nit) == (
        cpp["nfev"], cpp["njev"], cpp["nruns"], cpp["nit"])
    assert _bits(result.x) == _bits(cpp["x"])
    assert float(result.fun).hex() == cpp["fun"].hex()


def test_solve_stages_are_rosen_davidon_rosen():
    """The strategy is its stages: replayed one by one through minimize with
    the documented settings they reach the same point with the same counts."""
    f, x0 = PROBLEMS["powell_badly_scaled"]
    first = valley.minimize(f, x0, method="rosen", options={"maxiter": 2})
    assert first.status == valley.Status.ITERATION_LIMIT
    second = valley.minimize(f, first.x, method="davidon", jac="scaled")
    third = valley.minimize(f, second.x, method="rosen")
    result = valley.minimize(f, x0, method="solve")
    assert _bits(result.x) == _bits(third.x)
    assert result.nfev == first.nfev + second.nfev + third.nfev
    assert result.nit == first.nit + second.nit + third.nit
    assert result.nruns == 3 and result.success
    # The first stage alone does not solve this problem; the composition does.
    assert first.fun > 1e-3 and result.fun < 1e-10


def test_solve_budget_and_limit_end_the_call():
    f, x0 = PROBLEMS["rosenbrock"]
    first = valley.minimize(f, x0, method="rosen", options={"maxiter": 2})
    budget = first.nfev + 1
    result = valley.minimize(f, x0, method="solve", options={"maxfev": budget})
    assert result.status == valley.Status.BUDGET_EXHAUSTED
    assert result.nruns == 2 and result.nfev >= budget
    limited = valley.minimize(f, x0, method="solve", options={"maxiter": 1})
    assert limited.status == valley.Status.ITERATION_LIMIT
    assert limited.nruns == 1 and limited.nit == 1
    assert np.all(np.isfinite(limited.x))
