"""scipy's conventions and the faults a scipy user met: the status of a run
that never moved, the accuracy tol gives, scipy's method names and jac
forms, unknown options, the objective's scalar rule, the callback's forms
and StopIteration, the result's jac, Ctrl-C during a run and a fork while
another thread runs."""

import math
import os
import signal
import threading
import time
import warnings

import numpy as np
import pytest

import valley
from conftest import BY_NAME, PROBLEMS, api_run

ROSENBROCK = BY_NAME["rosenbrock"]


def test_a_run_that_never_moved_is_not_a_success():
    # fletcher's fixed first step of 0.1 along a gradient of 2e10 finds
    # nothing lower; BFGS's Wolfe search scales its first step and solves it.
    steep = lambda x: 1e10 * (x[0] - 1.0) ** 2 + (x[1] - 1.0) ** 2  # noqa: E731
    result = valley.minimize(steep, [0.0, 0.0], method="fletcher")
    assert list(result.x) == [0.0, 0.0] and result.fun == 1e10 + 1.0
    assert result.valley_status is valley.Status.STALLED and result.success is False
    result = valley.minimize(steep, [0.0, 0.0], method="BFGS")
    assert result.success and np.max(np.abs(result.x - 1.0)) <= 1e-5


@pytest.mark.parametrize("tol", [1e-4, 1e-6, 1e-8])
@pytest.mark.parametrize("method", ["fletcher", "rosen", "reeves", "solve"])
@pytest.mark.parametrize("problem", PROBLEMS, ids=repr)
def test_tol_gives_an_answer_accurate_to_about_tol(problem, method, tol):
    result = valley.minimize(problem.f, problem.x0, method=method, tol=tol)
    # solve stops by its gradient test, whose tolerance does not go below
    # the final check's floor of 1e-5: the point is then within a few 1e-5
    # of the minimiser on these problems (the gradient over the curvature).
    bound = max(50 * tol, 5e-5 if method == "solve" else 0.0)
    assert np.max(np.abs(result.x - problem.xmin)) <= bound
    # A loose tol can end a run where the curvature still promises a
    # meaningful decrease (Reeves at tol = 1e-4 on Rosenbrock's function,
    # f = 2.9e-6): the verdict says so rather than success.
    assert result.success or (result.valley_status is valley.Status.STALLED and
                              "further decrease" in result.message)
    if tol <= 1e-6 or method == "solve":
        assert result.success


# scipy's names select the library's method with scipy's conventions, which
# the library's own name reaches with the options they stand for: the
# gradient's inf-norm, no value test, no step test (BFGS and CG have none;
# L-BFGS-B's ftol is the caller's to give), 200 iterations per variable
# (L-BFGS-B: 15000 and 15000 evaluations, and scipy's 10 pairs). "L-BFGS" is the library's L-BFGS
# under another name, and None scipy's choice, BFGS.
_SCIPY_LIKE = {"norm": math.inf, "ftol": -1.0, "xtol": 0.0}


@pytest.mark.parametrize("scipy_name,ours,options", [
    ("BFGS", "bfgs", dict(_SCIPY_LIKE, maxiter=400)),
    (None, "bfgs", dict(_SCIPY_LIKE, maxiter=400)),
    ("L-BFGS", "lbfgs", {}),
    ("L-BFGS-B", "lbfgs", dict(_SCIPY_LIKE, maxiter=15000, maxfev=15000, maxcor=10)),
    ("CG", "nonlinear_cg", dict(_SCIPY_LIKE, maxiter=400)),
    ("Newton-CG", "newton_cg", {"maxiter": 400}),
    ("FLETCHER", "fletcher", {})])
def test_scipy_method_names_select_the_same_family(scipy_name, ours, options):
    hess = ROSENBROCK.hess if ours == "newton_cg" else None
    a = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method=scipy_name, hess=hess)
    b = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method=ours, hess=hess, options=options)
    assert a.x.tobytes() == b.x.tobytes() and a.nfev == b.nfev and a.success


@pytest.mark.parametrize("name", ["Nelder-Mead", "Powell", "TNC", "trust-ncg"])
def test_other_method_names_are_refused_with_the_list(name):
    with pytest.raises(ValueError) as raised:
        valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method=name)
    text = str(raised.value)
    assert repr(name) in text and all(m in text for m in valley.METHODS) and "BFGS" in text


def test_jac_true_takes_the_gradient_from_fun():
    calls = []

    def both(x):
        calls.append(x.copy())
        return ROSENBROCK.f(x), ROSENBROCK.grad(x)

    together = valley.minimize(both, ROSENBROCK.x0, method="BFGS", jac=True)
    apart = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="BFGS", jac=ROSENBROCK.grad)
    assert together.x.tobytes() == apart.x.tobytes() and together.success
    # A gradient comes from the last value's call when it is at the same
    # point, as every one is here (BFGS ends by its gradient test, with no
    # final check to take one more).
    assert together.end == "gradient_test"
    # The verdict's Hessian takes gradients at n points next to the end
    # point, where no value was taken: with jac=True each is a call of fun,
    # counted.
    n = ROSENBROCK.x0.size
    assert together.nfev == len(calls) == apart.nfev + n
    assert together.njev == apart.njev
    assert np.array_equal(together.jac, ROSENBROCK.grad(together.x))


@pytest.mark.parametrize("scipy_form,ours", [("2-point", "scaled_forward"), ("3-point", "scaled")])
def test_scipy_difference_names(scipy_form, ours):
    # fletcher, whose differences without a jac are the legacy fixed ones.
    a = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="fletcher", jac=scipy_form)
    b = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="fletcher", jac=ours)
    plain = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="fletcher")
    assert a.x.tobytes() == b.x.tobytes() and a.nfev == b.nfev and a.success
    assert a.x.tobytes() != plain.x.tobytes()


def test_unknown_options_warn_as_in_scipy():
    try:
        from scipy.optimize import OptimizeWarning
    except ImportError:
        OptimizeWarning = UserWarning
    assert issubclass(valley.OptimizeWarning, OptimizeWarning)
    with pytest.warns(valley.OptimizeWarning, match="Unknown solver options: maxiters"):
        result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, options={"maxiters": 3})
    assert result.success


def test_nit_and_maxiter_count_accepted_steps(lib):
    # nit and maxiter are the library's accepted steps (and its exact step
    # limit) for the methods that report steps, its stages for rosen.
    for method in ("fletcher", "rosen"):
        for limit in (0, 3):
            field = "max_iterations" if method == "rosen" else "max_steps"
            x, out = api_run(lib, method, ROSENBROCK.f, ROSENBROCK.x0, **{field: limit})
            steps = []
            result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method=method,
                                     callback=steps.append, options={"maxiter": limit})
            assert result.nit == (out.iterations if method == "rosen" else out.steps)
            assert result.x.tobytes() == x.tobytes() and result.valley_status == out.status
            if method == "fletcher":
                assert len(steps) == result.nit
                if not limit:
                    assert result.nit > 2 * 2 + 2  # more than one cycle of steps
                if limit:
                    assert result.nit == limit and result.valley_status is valley.Status.ITERATION_LIMIT


@pytest.mark.parametrize("value", ["1.0", 1.0 + 2.0j, np.array([1.0, 2.0]), [0.5, 0.5],
                                   np.complex128(3.0)])
def test_fun_must_return_a_scalar(value):
    with pytest.raises(ValueError, match="The user-provided objective function must return a "
                                         "scalar value."):
        valley.minimize(lambda x: value, [1.0, 2.0])


@pytest.mark.parametrize("value", [np.array([2.5]), np.float32(2.5), 2, [2.5]])
def test_one_element_and_numpy_scalars_are_values(value):
    result = valley.minimize(lambda x: value, [1.0], method="rosen")
    assert result.fun == 2.5 or result.fun == 2.0


@pytest.mark.parametrize("form", ["xk", "intermediate_result"])
def test_stop_iteration_in_a_callback_ends_the_run(form):
    seen = []

    def xk(x):
        seen.append(x.copy())
        if len(seen) == 3:
            raise StopIteration

    def new(intermediate_result):
        seen.append(intermediate_result.x.copy())
        assert intermediate_result.nit == len(seen)
        if len(seen) == 3:
            raise StopIteration

    result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, callback=xk if form == "xk" else new)
    assert result.valley_status is valley.Status.STOPPED and not result.success
    assert result.message == "`callback` raised `StopIteration`."
    # The callback sees each accepted step; the run ends at the third.
    assert len(seen) == 3 and np.array_equal(seen[-1], result.x) and result.nit == 3


@pytest.mark.parametrize("maxiter", [0, 2])
def test_the_result_has_the_gradient_at_the_final_point(maxiter):
    counted = [0]

    def f(x):
        counted[0] += 1
        return ROSENBROCK.f(x)

    result = valley.minimize(f, ROSENBROCK.x0, options={"maxiter": maxiter})
    np.testing.assert_allclose(result.jac, ROSENBROCK.grad(result.x), rtol=1e-6, atol=1e-7)
    assert result.nfev == counted[0]
    given = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, jac=ROSENBROCK.grad,
                            options={"maxiter": maxiter})
    assert np.array_equal(given.jac, ROSENBROCK.grad(given.x))


def test_disp_prints_the_outcome(capsys):
    result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, options={"disp": True})
    # scipy's summary, after the library's log (test_log.py)
    printed = capsys.readouterr().out.splitlines()
    assert printed[-5] == result.message and result.success
    assert printed[-3].split() == ["Iterations:", str(result.nit)]
    assert printed[-2].split() == ["Function", "evaluations:", str(result.nfev)]


def _long_problem(x):
    return float(np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2))


def test_ctrl_c_during_a_run_raises_keyboard_interrupt_every_time():
    fired = [False]
    late = [0]

    def handler(signum, frame):
        fired[0] = True
        raise KeyboardInterrupt

    def f(x):
        if fired[0]:
            late[0] += 1
        # Each evaluation takes a while, so that every run (the shortest
        # makes some 2000 evaluations) outlasts the timer even on a loaded
        # machine: the signal must land inside the run.
        time.sleep(0.0002)
        return _long_problem(x)

    previous = signal.signal(signal.SIGINT, handler)
    methods = ["fletcher", "rosen", "newton", "reeves", "solve"]
    outcomes = []
    try:
        for k in range(50):
            fired[0] = False
            late[0] = 0
            timer = threading.Timer(0.002 + 0.0005 * (k % 7),
                                    lambda: os.kill(os.getpid(), signal.SIGINT))
            start = time.monotonic()
            try:
                # Started inside the try: on a loaded machine the signal can
                # come before start() returns, which is inside the run's
                # setup as far as the caller is concerned.
                timer.start()
                valley.minimize(f, np.full(12, -1.0), method=methods[k % len(methods)],
                                hess="scaled",
                                options={"xtol": -1.0, "ftol": -1.0, "maxfev": 10 ** 7})
                outcomes.append("returned")
            except KeyboardInterrupt:
                outcomes.append("interrupted")
            timer.join()
            assert time.monotonic() - start < 30
            # Not one evaluation of fun after the handler ran.
            assert late[0] == 0, k
    finally:
        signal.signal(signal.SIGINT, previous)
    assert outcomes == ["interrupted"] * 50


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_child_forked_during_another_threads_run_can_run():
    inside = threading.Event()
    release = threading.Event()

    def slow(x):
        inside.set()
        release.wait(30)
        return ROSENBROCK.f(x)

    worker = threading.Thread(target=lambda: valley.minimize(slow, ROSENBROCK.x0,
                                                             options={"maxiter": 1}))
    worker.start()
    try:
        assert inside.wait(10)
        pid = os.fork()
        if pid == 0:  # the child: one run, then out without pytest's teardown
            try:
                ok = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0).success
            finally:
                os._exit(0 if ok else 3)
        deadline = time.monotonic() + 20
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                pytest.fail("the forked child hung in minimize")
            time.sleep(0.01)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    finally:
        release.set()
        worker.join()


def test_quasi_newton_methods_return_their_final_metric_as_hess_inv():
    # Hessian [[4, 1], [1, 2]]: BFGS's metric after its steps on this convex
    # quadratic is close to the inverse, as scipy's BFGS hess_inv is.
    def quadratic(x):
        u, v = x[0] - 1, x[1] + 1
        return 2 * u * u + u * v + v * v

    expected = np.linalg.inv(np.array([[4.0, 1.0], [1.0, 2.0]]))
    result = valley.minimize(quadratic, [3.0, 2.0], method="fletcher", jac="3-point")
    assert result.success and np.allclose(result.hess_inv, expected, atol=1e-3)
    # BFGS stops by its gradient test two corrections in, a little further
    # from the inverse.
    result = valley.minimize(quadratic, [3.0, 2.0], method="BFGS", jac="3-point")
    assert result.success and np.allclose(result.hess_inv, expected, atol=1e-2)
    for method in ("davidon", "broyden"):
        assert valley.minimize(quadratic, [3.0, 2.0], method=method).hess_inv.shape == (2, 2)
    for method in ("reeves", "rosen", "newton", "solve", "lbfgs"):
        assert "hess_inv" not in valley.minimize(quadratic, [3.0, 2.0], method=method)


def test_arguments_in_scipys_order():
    # minimize(fun, x0, args, method, jac, hess, ...) as scipy's: a call
    # written for scipy with positional args works unchanged.
    def shifted(x, a):
        return (x[0] - a) ** 2

    by_position = valley.minimize(shifted, [0.0], (2.0,), "BFGS")
    by_name = valley.minimize(shifted, [0.0], args=(2.0,), method="BFGS")
    assert by_position.x.tobytes() == by_name.x.tobytes() and abs(by_position.x[0] - 2) < 1e-6
