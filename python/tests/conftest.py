"""Shared problems and the run-state check that wraps every test."""

import ctypes
import os

import numpy as np
import pytest

import valley
# Rosenbrock's function lives with the executors' objectives, which worker
# processes import by name.
from many_objectives import (rosenbrock as _rosenbrock, rosenbrock_grad as _rosenbrock_grad,
                             rosenbrock_hess as _rosenbrock_hess)


class Problem:
    """An objective with its start point, minimiser and minimum, and the
    analytic derivatives. The arithmetic is written out in plain doubles, in
    the same order as the C legacy table's (examples/legacy_table.c), so
    that a result can be compared with a C host's bit for bit."""

    def __init__(self, name, f, grad, hess, x0, xmin, fmin):
        self.name, self.f, self.grad, self.hess = name, f, grad, hess
        self.x0, self.xmin, self.fmin = np.array(x0, float), np.array(xmin, float), fmin

    def __repr__(self):
        return self.name


def _bowl(x):
    return (x[0] - 1.0) * (x[0] - 1.0) + 10.0 * (x[1] - 2.0) * (x[1] - 2.0)


_A = np.array([[4.0, 1.0, 0.0, 0.0], [1.0, 3.0, 1.0, 0.0], [0.0, 1.0, 2.0, 0.5],
               [0.0, 0.0, 0.5, 1.0]])
_B = np.array([1.0, 2.0, 3.0, 4.0])
_QMIN = np.linalg.solve(_A, _B)


def _beale_terms(x):
    u, v = x[0], x[1]
    return (1.5 - u + u * v, 2.25 - u + u * v * v, 2.625 - u + u * v * v * v)


def _beale(x):
    a, b, c = _beale_terms(x)
    return a * a + b * b + c * c


def _beale_grad(x):
    u, v = x[0], x[1]
    a, b, c = _beale_terms(x)
    return np.array([2 * a * (v - 1) + 2 * b * (v * v - 1) + 2 * c * (v ** 3 - 1),
                     2 * a * u + 4 * b * u * v + 6 * c * u * v * v])


PROBLEMS = [
    Problem("bowl", _bowl, lambda x: np.array([2 * (x[0] - 1), 20 * (x[1] - 2)]),
            lambda x: np.diag([2.0, 20.0]), [0.0, 0.0], [1.0, 2.0], 0.0),
    Problem("rosenbrock", _rosenbrock, _rosenbrock_grad, _rosenbrock_hess, [-1.2, 1.0],
            [1.0, 1.0], 0.0),
    Problem("quadratic4", lambda x: 0.5 * (x @ _A @ x) - _B @ x, lambda x: _A @ x - _B,
            lambda x: _A, np.zeros(4), _QMIN, -0.5 * (_B @ _QMIN)),
    Problem("beale", _beale, _beale_grad, None, [2.0, 0.2], [3.0, 0.5], 0.0),
]
BY_NAME = {p.name: p for p in PROBLEMS}


@pytest.fixture
def lib():
    return valley.library()


def api_run(lib, method, f, x0, **fields):
    """valley_minimize_size called through ctypes with nothing of the
    package's in between: the options are the library's defaults with
    `fields` set. Returns the final point and the valley_result."""
    n = len(x0)
    objective = valley._lib.API_OBJECTIVE(
        lambda p, n_, data: f(np.ctypeslib.as_array(
            ctypes.cast(p, ctypes.POINTER(ctypes.c_double)), shape=(n,)).copy()))
    options = lib.options()
    for name, value in fields.items():
        setattr(options, name, value)
    out = lib.Result()
    x = np.array(x0, dtype=float)
    code = [m.name for m in lib.methods].index(method)
    lib.valley_minimize_size(code, ctypes.cast(objective, ctypes.c_void_p).value, None,
                             x.ctypes.data, n, ctypes.byref(options), ctypes.byref(out),
                             ctypes.sizeof(out))
    return x, out


def build_program(variable, *relative):
    """A program of the build tree that holds the loaded library (the path
    relative to that tree), or the one the environment variable names; None
    when neither is there."""
    explicit = os.environ.get(variable)
    if explicit:
        return explicit
    build = os.path.dirname(os.path.dirname(os.path.abspath(valley.library_path())))
    candidate = os.path.join(build, *relative)
    return candidate if os.path.exists(candidate) else None


def _snapshot(lib):
    return (lib.maxiteration.value, lib.Minimize_callback.value, lib.grad.value,
            lib.hesse.value, lib.minimize_stop.value)


@pytest.fixture(autouse=True)
def run_state_untouched():
    """Every test leaves the library's settings and stop latch as it found
    them (the defaults): this checks the restoration after every run of the
    suite, normal or not, and keeps one test's leftovers out of the next."""
    lib = valley.library()
    before = _snapshot(lib)
    assert before == (0, None, lib.grad_address, lib.hesse_address, 0)
    yield
    after = _snapshot(lib)
    lib.SetMaxIteration(0)
    lib.SetMinimizeCallBack(None)
    lib.SetGrad(lib.grad_address)
    lib.SetHesse(lib.hesse_address)
    lib.AllowMinimize()
    assert after == before


def pytest_report_header(config):
    try:
        return "valley library: %s" % valley.library_path()
    except OSError as error:
        return "valley library: not loadable (%s)" % error


# Evaluation counts of the comparison with scipy, printed after the run.
COMPARISONS = []


def pytest_terminal_summary(terminalreporter):
    if not COMPARISONS:
        return
    terminalreporter.section("valley and scipy.optimize.minimize: objective evaluations")
    terminalreporter.write_line("%-11s %-22s %7s %-12s %7s %12s %12s" % (
        "problem", "valley", "nfev", "scipy", "nfev", "f valley", "f scipy"))
    for row in sorted(COMPARISONS):
        terminalreporter.write_line("%-11s %-22s %7d %-12s %7d %12.3e %12.3e" % row)


# ---- scipy's own minimize tests, answered by valley (test_scipy_suite.py) ----

# scipy's names of the methods valley answers to, as valley spells them.
SCIPY_METHODS = {"bfgs": "BFGS", "cg": "CG", "l-bfgs-b": "L-BFGS-B", "newton-cg": "Newton-CG"}

# The tests of scipy's test_optimize.py that exercise those methods through
# scipy.optimize.minimize: the test's name, and for a parametrized test the
# parameters kept (None: all). Left out: the tests of the other methods, of
# scipy's fmin_* functions (which do not call minimize), of bounds with other
# methods than L-BFGS-B, and of scipy's internals.
SCIPY_SUITE = {
    # CheckOptimizeParameterized, through the wrapper (minimize)
    "test_cg": None, "test_cg_cornercase": None, "test_bfgs": None,
    "test_bfgs_infinite": None, "test_bfgs_xrtol": None, "test_ncg_negative_maxiter": None,
    "test_ncg": None, "test_ncg_hess": None, "test_ncg_hessp": None,
    # TestOptimizeSimple
    "test_bfgs_nan_return": None, "test_finite_differences_jac": None,
    "test_finite_differences_hess": None, "test_bfgs_double_evaluations": None,
    "test_l_bfgs_b_maxiter": None, "test_minimize_l_bfgs_b": None,
    "test_minimize_l_bfgs_b_ftol": None, "test_minimize_tol_parameter": None,
    "test_minimize_callback_copies_array": {"cg", "bfgs", "newton-cg", "l-bfgs-b"},
    "test_no_increase": {"cg", "bfgs", "newton-cg", "l-bfgs-b"},
    "test_respect_maxiter": {"CG", "BFGS", "Newton-CG", "L-BFGS-B"},
    "test_minimize_automethod": None, "test_minimize_coerce_args_param": None,
    "test_initial_step_scaling": None,
    "test_nan_values": {"cg", "bfgs", "newton-cg", "l-bfgs-b"},
    "test_duplicate_evaluations": {"cg", "bfgs", "l-bfgs-b"},
    # TestNewtonCg, TestOptimizeResultAttributes and module-level tests
    "test_rosenbrock": None, "test_himmelblau": None, "test_finite_difference": None,
    "test_hessian_update_strategy": None, "test_attributes_present": None,
    "test_obj_func_returns_scalar": None, "test_result_x_shape_when_len_x_is_one": None,
    "test_x_overwritten_user_function": None,
    # TestLBFGSBBounds: L-BFGS-B with bounds, the library's bounded method
    "test_minimize_l_bfgs_b_bounds": None, "test_minimize_l_bfgs_b_bounds_FD": None,
    "test_minimize_l_bfgs_b_incorrect_bounds": None,
}

# The kept tests that assert scipy's own evaluation counts or the first
# step of scipy's own line search: valley's methods take other steps, so
# these are expected to fail (strictly: one that starts to pass must be
# looked at). Each reason gives valley's figure beside scipy's; every one of
# these runs reaches the tests' solution (checked before the counts).
_ENTROPY_COUNTS = {
    "test_cg": "CG: 10 objective calls where scipy's test wants 9 (8 gradients, scipy 7)",
    "test_bfgs": "BFGS: 7 objective calls where scipy's test wants 10 (5 gradients, scipy 8)",
    "test_ncg": "Newton-CG: 6 objective calls where scipy's test wants 7",
}
SCIPY_COUNTS = dict(_ENTROPY_COUNTS, test_initial_step_scaling=(
    "the first trial step: valley's BFGS and CG try length 1 along -g, scipy's 1.01 "
    "(success, x = 1 and nit <= 3 hold for every method and scale)"))
# The kept tests that assert what scipy's methods do with an objective that
# is not finite, where valley's differ on purpose: its line searches never
# step to a point whose value is not finite, and its run ends at the last
# finite point, not a success (scipy status 2).
SCIPY_DIFFERENCES = {
    "test_bfgs_infinite": "f = -exp(-x): valley ends at x = -709.75, f = -1.7e308, the last "
                          "finite value; scipy's test wants the point where f overflows to -inf",
    "test_bfgs_nan_return": "f NaN away from 0: valley stays at x = 0, f = 0; scipy's test wants "
                            "the NaN value of the point scipy stepped to",
}


def _valley_minimize_for(original):
    """scipy.optimize.minimize with the calls of valley's four methods (and
    of scipy's default choice: BFGS, or L-BFGS-B with bounds) sent to
    valley.minimize, bounds with L-BFGS-B only; every other call, and one
    with constraints, goes to scipy's own."""

    def minimize(fun, x0, args=(), method=None, jac=None, hess=None, hessp=None, bounds=None,
                 constraints=(), tol=None, callback=None, options=None):
        constrained = constraints is not None and len(constraints) > 0
        # Bounds: L-BFGS-B's, and scipy's choice of it where no method is named.
        bounded_ok = bounds is None or (method is None or
                                        (isinstance(method, str) and method.lower() == "l-bfgs-b"))
        name = None
        if constrained or not bounded_ok:
            name = None
        elif method is None:
            name = "L-BFGS-B" if bounds is not None else "BFGS"
        elif isinstance(method, str) and method.lower() in SCIPY_METHODS:
            name = SCIPY_METHODS[method.lower()]
        if name is None:
            return original(fun, x0, args=args, method=method, jac=jac, hess=hess, hessp=hessp,
                            bounds=bounds, constraints=constraints, tol=tol,
                            callback=callback, options=options)
        return valley.minimize(fun, x0, args=args, method=name, jac=jac, hess=hess, hessp=hessp,
                               bounds=bounds, tol=tol, callback=callback, options=options)

    return minimize


@pytest.fixture
def minimize_is_valley(monkeypatch):
    optimize = pytest.importorskip("scipy.optimize")
    monkeypatch.setattr(optimize, "minimize", _valley_minimize_for(optimize.minimize))


def _kept(item):
    name = item.originalname if hasattr(item, "originalname") else item.name
    if name not in SCIPY_SUITE:
        return False
    params = SCIPY_SUITE[name]
    if params is None:
        return True
    callspec = getattr(item, "callspec", None)
    return callspec is not None and callspec.params.get("method") in params


def pytest_collection_modifyitems(config, items):
    kept, dropped = [], []
    for item in items:
        if item.module.__name__ != "test_scipy_suite":
            kept.append(item)
        elif _kept(item):
            item.fixturenames.insert(0, "minimize_is_valley")
            reason = SCIPY_COUNTS.get(item.name) or SCIPY_DIFFERENCES.get(item.name)
            if reason:
                item.add_marker(pytest.mark.xfail(reason=reason, strict=True))
            kept.append(item)
        else:
            dropped.append(item)
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = kept
