"""The result: its fields, the status for each kind of end, the exact
iteration limit, the evaluation budget and the options."""

import math
import threading

import numpy as np
import pytest

import valley
from conftest import BY_NAME, api_run

S = valley.Status
ROSENBROCK = BY_NAME["rosenbrock"]


def status_message(status):
    """The library's sentence for a status, with which every result's
    message of that status begins."""
    return valley.library().statuses[status].message


def test_result_fields(lib):
    result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="fletcher")
    # fletcher (the legacy BFGS update) hands over its metric.
    assert set(result) == {"x", "fun", "jac", "nit", "nfev", "njev", "nhev", "nruns", "status",
                           "valley_status", "success", "message", "valley_message", "end",
                           "hess_inv"}
    assert result.jac.shape == (2,) and result.end == "value_test"
    assert result.x is result["x"] and isinstance(result.x, np.ndarray)
    assert result.x.dtype == np.float64 and result.x.shape == (2,)
    assert isinstance(result.fun, float)
    assert all(isinstance(result[k], int) for k in ("nit", "nfev", "njev", "nhev", "nruns"))
    assert result.valley_status is S.CONVERGED and result.status == 0 and result.success is True
    # The figures and the words are the library's, as a C host gets them
    # for the same run with the same defaults.
    x, out = api_run(lib, "fletcher", ROSENBROCK.f, ROSENBROCK.x0)
    assert result.x.tobytes() == x.tobytes() and result.fun == out.value
    assert (result.nit, result.nfev, result.njev, result.nhev, result.nruns) == (
        out.steps, out.evaluations, out.gradient_calls, out.hessian_calls, out.runs)
    assert result.message == out.message.decode() and result.end == lib.ends[out.end].name
    assert result.message.startswith(status_message(S.CONVERGED))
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
    assert result.valley_status is S.ITERATION_LIMIT and not result.success
    assert result.message.startswith(status_message(S.ITERATION_LIMIT))
    if method == "rosen":
        # One gate per stage, and the one that ended the run, which sees the
        # final point.
        assert len(gates) == limit + 1
    else:
        # The gradient-based methods count accepted steps, as scipy does: one
        # callback per step, the last one at the final point.
        assert len(gates) == limit
    assert np.array_equal(gates[-1], result.x)


@pytest.mark.parametrize("maxiter", [None, 0])
def test_no_iteration_limit(maxiter):
    result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="sdescent",
                             options={"maxiter": maxiter})
    # Steepest descent makes one step per cycle: 612 cycles, 612 steps.
    assert result.valley_status is S.CONVERGED and result.nit == 612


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
    assert result.valley_status is S.BUDGET_EXHAUSTED and not result.success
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
    assert result.valley_status is S.STOPPED
    assert result.message == "The callback requested a stop."
    assert result.nit == stop_at - 1 and len(gates) == stop_at and result.nruns == 1
    assert np.array_equal(gates[-1], result.x)
    assert result.fun == ROSENBROCK.f(result.x)


@pytest.mark.parametrize("falsy", [None, False, 0])
def test_callback_returning_false_goes_on(falsy):
    result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, callback=lambda x: falsy)
    assert result.valley_status is S.CONVERGED


def test_the_legacy_stop_latch_does_not_reach_these_runs(lib):
    # Every run has its own stop flag; the legacy interface's latch is not read.
    lib.StopMinimize()
    try:
        result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="fletcher")
        assert result.valley_status is S.CONVERGED and lib.minimize_stop.value == 1
    finally:
        lib.AllowMinimize()


def test_stop_minimize_inside_the_callback_stops_this_run():
    result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="rosen",
                             callback=lambda x: valley.stop_minimize())
    assert result.valley_status is S.STOPPED and result.nit == 0
    assert result.message.startswith(status_message(S.STOPPED))
    assert result.end == "stop_request"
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
        assert result.valley_status is S.STOPPED and result.nit == 3
    finally:
        thread.join()


@pytest.mark.parametrize("value", [np.nan, -np.inf])
def test_non_finite_final_value(value):
    def f(x):
        if value != value:
            return value
        return value if x[0] > 2.0 else (x[0] - 3.0) ** 2

    result = valley.minimize(f, [0.0], method="rosen")
    assert result.valley_status is S.NON_FINITE and not result.success
    assert result.message.startswith(status_message(S.NON_FINITE))
    if value != value:
        assert np.isnan(result.fun) and list(result.x) == [0.0]
    else:
        assert result.fun == -np.inf and result.x[0] > 2.0


def test_non_finite_takes_precedence_over_a_stop():
    result = valley.minimize(lambda x: np.nan, [1.0, 2.0], method="rosen",
                             callback=lambda x: True)
    assert result.valley_status is S.NON_FINITE


def test_no_variables():
    calls = []
    result = valley.minimize(lambda x: calls.append(x.shape) or 4.0, [], method="fletcher")
    # njev: the method's gradient at the start and the final check's; no
    # step is made.
    assert (result.fun, result.nit, result.nfev, result.njev) == (4.0, 0, 1, 2)
    assert calls == [(0,)] and result.x.shape == (0,) and result.valley_status is S.CONVERGED


def test_scalar_start_point_and_args():
    result = valley.minimize(lambda x, a, b: (x[0] - a) ** 2 + b, 0.0, args=(3.0, 1.0),
                             jac=lambda x, a, b: np.array([2 * (x[0] - a)]))
    assert result.x.shape == (1,) and abs(result.x[0] - 3.0) < 1e-6 and result.fun >= 1.0


# tol and the fields it sets: tol_x = tol_f = tol·|tol|, and tol_g = tol
# unless that is below the library's default tol_g, which then stays.
TOL_CASES = [(1e-3, {"tol_x": 1e-6, "tol_f": 1e-6, "tol_g": 1e-3}),
             (1e-8, {"tol_x": 1e-16, "tol_f": 1e-16}),
             (-1e-3, {"tol_x": -1e-6, "tol_f": -1e-6}),
             (math.inf, {"tol_x": math.inf, "tol_f": math.inf, "tol_g": math.inf})]


@pytest.mark.parametrize("method", ["rosen", "bfgs"])
@pytest.mark.parametrize("tol,fields", TOL_CASES, ids=[str(t) for t, _ in TOL_CASES])
def test_tol_sets_the_tolerances_as_documented(lib, method, tol, fields):
    by_tol = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method=method, tol=tol)
    x, out = api_run(lib, method, ROSENBROCK.f, ROSENBROCK.x0, **fields)
    assert by_tol.x.tobytes() == x.tobytes() and by_tol.nfev == out.evaluations
    assert by_tol.message == out.message.decode()
    # The options spell the same fields and override tol.
    keys = {"tol_x": "xtol", "tol_f": "ftol", "tol_g": "gtol"}
    by_options = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method=method,
                                 options={keys[k]: v for k, v in fields.items()})
    assert by_options.x.tobytes() == x.tobytes() and by_options.nfev == out.evaluations
    overridden = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method=method, tol=tol,
                                 options={"xtol": 1e-8, "ftol": 1e-12, "gtol": 1e-5})
    default = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method=method)
    assert overridden.x.tobytes() == default.x.tobytes() and overridden.nfev == default.nfev


def test_the_cases_of_tol_are_not_all_alike():
    runs = {valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="rosen", tol=tol).nfev
            for tol, _ in TOL_CASES}
    assert len(runs) == len(TOL_CASES)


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
    ({"options": {"maxiter": "3"}}, ValueError, "'maxiter' must be an integer"),
    ({"options": {"maxfev": float("inf")}}, ValueError, "'maxfev' must be an integer"),
    ({"options": {"maxcor": True}}, ValueError, "'maxcor' must be an integer"),
    ({"tol": "1e-3"}, ValueError, "tol must be a real number"),
    ({"x0": None}, TypeError, "x0 must be an array of real numbers, not None"),
    ({"x0": [None, 1.0]}, TypeError, "x0 must be an array of real numbers"),
    ({"x0": ["1", "2"]}, TypeError, "x0 must be an array of real numbers"),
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
    # The library's own method: scipy's BFGS (the default) takes neither
    # maxfev nor maxcor nor a Hessian.
    arguments = dict(x0=[1.0, 2.0], method="fletcher")
    arguments.update(kwargs)
    with pytest.raises(error) as raised:
        valley.minimize(lambda x: calls.append(1) or 0.0, **arguments)
    assert text in str(raised.value) and calls == []


INT = "-2147483648 to 2147483647"
LONG_LONG = "-9223372036854775808 to 9223372036854775807"


@pytest.mark.parametrize("method,key,value,field,kind", [
    # maxiter is max_iterations (an int) for the methods that do not report
    # steps and max_steps (a long long) for those that do.
    ("rosen", "maxiter", 2 ** 31, "max_iterations", "int"),
    ("solve", "maxiter", -2 ** 31 - 1, "max_iterations", "int"),
    ("fletcher", "maxiter", 2 ** 63, "max_steps", "long long"),
    ("fletcher", "maxfev", 2 ** 64 + 5, "max_evaluations", "long long"),
    ("rosen", "maxfev", 2 ** 63, "max_evaluations", "long long"),
    ("rosen", "maxfev", -2 ** 63 - 1, "max_evaluations", "long long"),
    ("lbfgs", "maxcor", 2 ** 32 + 8, "memory", "int"),
    ("rosen", "maxruns", float(2 ** 31), "max_runs", "int"),
])
def test_integers_outside_their_c_type_are_refused_not_wrapped(method, key, value, field, kind):
    calls = []
    with pytest.raises(ValueError) as raised:
        valley.minimize(lambda x: calls.append(1) or 0.0, [1.0, 2.0], method=method,
                        restart=key == "maxruns", options={key: value})
    assert str(raised.value) == "valley: option %r is %d, outside %s, the range of %s (a C %s)" % (
        key, value, INT if kind == "int" else LONG_LONG, field, kind)
    assert calls == []


@pytest.mark.parametrize("method,key,field,limit", [
    ("rosen", "maxiter", "max_iterations", 2 ** 31 - 1),
    ("fletcher", "maxiter", "max_steps", 2 ** 63 - 1),
    ("fletcher", "maxfev", "max_evaluations", 2 ** 63 - 1),
])
def test_the_largest_value_of_the_c_type_reaches_the_library(lib, method, key, field, limit):
    # The same run as the library's with that limit: far beyond what the run
    # needs, so the run ends by itself.
    result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method=method, options={key: limit})
    x, out = api_run(lib, method, ROSENBROCK.f, ROSENBROCK.x0, **{field: limit})
    assert result.valley_status is S.CONVERGED and result.x.tobytes() == x.tobytes()
    assert result.nfev == out.evaluations


def test_max_runs_bounds_restart():
    runs = []
    for maxruns in (1, 2, 5):
        result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="reeves", restart=True,
                                 options={"maxruns": maxruns})
        assert result.nruns == maxruns and result.valley_status is S.ITERATION_LIMIT
        assert result.message.startswith(status_message(S.ITERATION_LIMIT))
        assert "%d runs" % maxruns in result.message
        runs.append(result.nfev)
    assert runs == sorted(runs) and len(set(runs)) == 3
    # Without maxruns the library's own bound applies; the repetition ends
    # long before it on the bowl.
    bowl = BY_NAME["bowl"]
    result = valley.minimize(bowl.f, bowl.x0, method="reeves", restart=True)
    assert result.valley_status is S.CONVERGED and 1 < result.nruns < 100
