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
    the same order as the C demo's, so that a result can be compared with a C
    host's bit for bit."""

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
