"""The result: its fields, the status for each kind of end, the exact
iteration limit, the evaluation budget and the options."""

import threading

import numpy as np
import pytest

import valley
from conftest import BY_NAME

S = valley.Status
ROSENBROCK = BY_NAME["rosenbrock"]


def test_result_fields():
    result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0)
    # The default method is fletcher (BFGS), which hands over its metric.
    assert set(result) == {"x", "fun", "jac", "nit", "nfev", "njev", "nhev", "nruns", "status",
                           "success", "message", "end", "hess_inv"}
    assert result.jac.shape == (2,) and result.end == "value_test"
    assert result.x is result["x"] and isinstance(result.x, np.ndarray)
    assert result.x.dtype == np.float64 and result.x.shape == (2,)
    assert isinstance(result.fun, float)
    assert all(isinstance(result[k], int) for k in ("nit", "nfev", "njev", "nhev", "nruns"))
    assert result.status is S.CONVERGED and result.status == 0 and result.success is True
    assert result.message == "Optimization terminated successfully."
    try:
        from scipy.optimize import OptimizeResult
    except ImportError:
        return
    assert isinstance(result, OptimizeResult)


def test_start_point_is_not_modified():
    x0 = np.array([-1.2, 1.0])
    result = valley.minimize(ROSENBROCK.f, x0)
    assert list(x0) == [-1.2, 1.0] and result.x is not x0


@pytest.mark.parametrize("limit", [1, 2, 3, 7])
@pytest.mark.parametrize("method", ["rosen", "sdescent", "fletcher", "newton"])
def test_maxiter_is_the_exact_number_of_iterations(method, limit):
    # Negative tolerances switch the tests off (0 would select the
    # quasi-Newton defaults), so only the limit ends these runs.
    gates = []
    result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method=method,
                             hess="scaled" if method == "newton" else None,
                             callback=gates.append,
                             options={"maxiter": limit, "xtol": -1.0, "ftol": -1.0})
    assert result.nit == limit
    assert result.status is S.ITERATION_LIMIT and not result.success
    assert result.message == "Maximum number of iterations has been exceeded."
    if method == "rosen":
        # One gate per stage, and the one that ended the run, which sees the
        # final point.
        assert len(gates) == limit + 1
    else:
        # The gradient-based methods count accepted steps, as scipy does: one
        # callback per step, the last one at the final point.
        assert len(gates) == limit
    assert np.array_equal(gates[-1], result.x)


@pytest.mark.parametrize("maxiter", [None, 0, -5])
def test_no_iteration_limit(maxiter):
    result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="sdescent",
                             options={"maxiter": maxiter})
    # Steepest descent makes one step per cycle: 612 cycles, 612 steps.
    assert result.status is S.CONVERGED and result.nit == 612


# Budgets that each run spends before it ends by itself (Fletcher with its
# tests switched off comes to rest on this objective after 243 evaluations).
@pytest.mark.parametrize("budget", [1, 50, 100])
@pytest.mark.parametrize("method", ["rosen", "fletcher", "solve"])
def test_budget_stops_at_the_first_gate_that_finds_it_spent(method, budget):
    seen = []
    result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method=method,
                             callback=lambda intermediate_result: seen.append(
                                 intermediate_result.nfev),
                             options={"maxfev": budget, "xtol": -1.0, "ftol": -1.0})
    assert result.status is S.BUDGET_EXHAUSTED and not result.success
    # No final check after a gate's end: the result's jac takes 2n more.
    spent = result.nfev - 2 * ROSENBROCK.x0.size
    assert spent >= budget
    if budget == 1:
        # The start evaluation, and for solve the forward-difference gradient
        # there (n evaluations before any gate); the first gate ends the run.
        probe = ROSENBROCK.x0.size if method == "solve" else 0
        assert result.nit == 0 and spent == 1 + probe
        assert list(result.x) == list(ROSENBROCK.x0)
    if method == "fletcher":
        # The callback sees the steps; the budget is tested at the gates,
        # so steps within the cycle that spent it may come after it.
        assert all(count <= spent for count in seen)
        return
    assert seen[-1] == spent
    late = [count for count in seen[:-1] if count >= budget]
    assert late == []


@pytest.mark.parametrize("stop_at", [1, 2, 5])
@pytest.mark.parametrize("restart", [False, True])
def test_callback_returning_true_stops(stop_at, restart):
    gates = []

    def callback(x):
        gates.append(x.copy())
        return len(gates) == stop_at

    result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="rosen", callback=callback,
                             restart=restart)
    assert result.status is S.STOPPED
    assert result.message == "The callback requested a stop."
    assert result.nit == stop_at - 1 and len(gates) == stop_at and result.nruns == 1
    assert np.array_equal(gates[-1], result.x)
    assert result.fun == ROSENBROCK.f(result.x)


@pytest.mark.parametrize("falsy", [None, False, 0])
def test_callback_returning_false_goes_on(falsy):
    result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, callback=lambda x: falsy)
    assert result.status is S.CONVERGED


def test_the_legacy_stop_latch_does_not_reach_these_runs(lib):
    # Every run has its own stop flag; the legacy interface's latch is not read.
    lib.StopMinimize()
    try:
        result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="fletcher")
        assert result.status is S.CONVERGED and lib.minimize_stop.value == 1
    finally:
        lib.AllowMinimize()


def test_stop_minimize_inside_the_callback_stops_this_run():
    result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="rosen",
                             callback=lambda x: valley.stop_minimize())
    assert result.status is S.STOPPED and result.nit == 0
    assert result.message == "A stop was requested."
    # The request was for the runs then in progress only.
    assert valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="rosen").success


def test_stop_from_another_thread(lib):
    at_gate = threading.Event()
    stopped = threading.Event()

    def callback(x):
        if len(gates) == 3:
            at_gate.set()
            assert stopped.wait(10)
        gates.append(1)

    def stopper():
        assert at_gate.wait(10)
        valley.stop_minimize()
        stopped.set()

    gates = []
    thread = threading.Thread(target=stopper)
    thread.start()
    try:
        result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="rosen",
                                 callback=callback)
        thread.join()
        # The stop arrived while the fourth gate was in its callback, so that
        # gate ended the run.
        assert result.status is S.STOPPED and result.nit == 3
    finally:
        thread.join()


@pytest.mark.parametrize("value", [np.nan, -np.inf])
def test_non_finite_final_value(value):
    def f(x):
        if value != value:
            return value
        return value if x[0] > 2.0 else (x[0] - 3.0) ** 2

    result = valley.minimize(f, [0.0], method="rosen")
    assert result.status is S.NON_FINITE and not result.success
    assert result.message == "The final objective value or a coordinate is not finite."
    if value != value:
        assert np.isnan(result.fun) and list(result.x) == [0.0]
    else:
        assert result.fun == -np.inf and result.x[0] > 2.0


def test_non_finite_takes_precedence_over_a_stop():
    result = valley.minimize(lambda x: np.nan, [1.0, 2.0], method="rosen",
                             callback=lambda x: True)
    assert result.status is S.NON_FINITE


def test_no_variables():
    calls = []
    result = valley.minimize(lambda x: calls.append(x.shape) or 4.0, [], method="fletcher")
    # njev: the method's gradient at the start and the final check's; no
    # step is made.
    assert (result.fun, result.nit, result.nfev, result.njev) == (4.0, 0, 1, 2)
    assert calls == [(0,)] and result.x.shape == (0,) and result.status is S.CONVERGED


def test_scalar_start_point_and_args():
    result = valley.minimize(lambda x, a, b: (x[0] - a) ** 2 + b, 0.0, args=(3.0, 1.0),
                             jac=lambda x, a, b: np.array([2 * (x[0] - a)]))
    assert result.x.shape == (1,) and abs(result.x[0] - 3.0) < 1e-6 and result.fun >= 1.0


def test_tol_sets_the_tolerances_and_options_override_it():
    by_tol = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="rosen", tol=1e-3)
    by_options = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="rosen",
                                 options={"xtol": 1e-6, "ftol": 1e-6, "gtol": 1e-3})
    assert by_tol.x.tobytes() == by_options.x.tobytes() and by_tol.nfev == by_options.nfev
    overridden = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="rosen", tol=1e-3,
                                 options={"xtol": 1e-8, "ftol": 1e-12})
    default = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="rosen")
    assert overridden.nfev == default.nfev != by_tol.nfev


def test_intermediate_result_callback():
    seen = []
    result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="fletcher",
                             callback=lambda intermediate_result: seen.append(intermediate_result))
    # One report per accepted step, counted from 1 as scipy's nit; the last
    # at the final point.
    assert [r.nit for r in seen] == list(range(1, len(seen) + 1)) and len(seen) == result.nit
    assert seen[0].nfev > 1 and np.array_equal(seen[-1].x, result.x)
    assert all(r.fun == ROSENBROCK.f(r.x) for r in seen)


def test_method_names_ignore_case():
    a = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="Rosen")
    b = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="ROSEN")
    assert a.x.tobytes() == b.x.tobytes()


@pytest.mark.parametrize("kwargs,error,text", [
    ({"method": "nelder-mead"}, ValueError, "unknown method 'nelder-mead'"),
    ({"options": {"maxiter": 2.5}}, ValueError, "'maxiter' must be an integer"),
    ({"options": {"maxiter": 2 ** 31}}, ValueError, "maxiter above INT_MAX"),
    ({"method": "cgrad"}, ValueError, "needs options['variant']"),
    ({"options": {"variant": 2}}, ValueError, "applies to 'cgrad' and 'quasinewton' only"),
    ({"jac": "cs"}, ValueError, "jac must be None, True, '2-point', '3-point', 'scaled'"),
    ({"hess": "cs"}, ValueError, "hess must be None, 'scaled', '2-point', '3-point' or a"),
    ({"hess": "scaled_forward"}, ValueError, "hess must be None, 'scaled', '2-point'"),
    ({"callback": 3}, TypeError, "callback must be callable"),
    ({"x0": [[1.0, 2.0]]}, ValueError, "x0 must be one-dimensional"),
    ({"method": "solve", "restart": True}, ValueError, "restart does not apply"),
])
def test_invalid_arguments_are_refused_before_any_run(kwargs, error, text):
    calls = []
    arguments = dict(x0=[1.0, 2.0])
    arguments.update(kwargs)
    with pytest.raises(error) as raised:
        valley.minimize(lambda x: calls.append(1) or 0.0, **arguments)
    assert text in str(raised.value) and calls == []
