"""Bounds as scipy takes them: (low, high) pairs with None, or a Bounds
object; the library's bounded method runs them, every point the objective
sees inside the box, and the library's rules refuse what it cannot take."""

import math

import numpy as np
import pytest

import valley


def rosenbrock(x):
    return (1 - x[0]) ** 2 + 100 * (x[1] - x[0] ** 2) ** 2


class Boxed:
    """An objective that records its points and fails the test outside
    the box."""

    def __init__(self, lower, upper):
        self.lower = np.asarray(lower, dtype=float)
        self.upper = np.asarray(upper, dtype=float)
        self.points = []

    def __call__(self, x):
        self.points.append(x.copy())
        assert np.all(x >= self.lower) and np.all(x <= self.upper), x
        return rosenbrock(x)


# The box keeps x0 below 0.5: the minimum on it is at x0 = 0.5, x1 = 0.25.
PAIRS = [(None, 0.5), (-1.0, None)]
LOWER, UPPER = [-math.inf, -1.0], [0.5, math.inf]


def bounds_object():
    optimize = pytest.importorskip("scipy.optimize")
    return optimize.Bounds(LOWER, UPPER)


@pytest.mark.parametrize("method", [None, "L-BFGS-B", "lbfgs", "lbfgsb", "solve"])
@pytest.mark.parametrize("form", ["pairs", "object"])
def test_bounds_select_the_bounded_method_and_are_kept(method, form):
    bounds = PAIRS if form == "pairs" else bounds_object()
    f = Boxed(LOWER, UPPER)
    result = valley.minimize(f, [-1.2, 1.0], method=method, bounds=bounds)
    assert result.success, result.message
    np.testing.assert_allclose(result.x, [0.5, 0.25], atol=1e-5)
    assert len(f.points) == result.nfev
    # A start outside the box is projected into it, as scipy does.
    f = Boxed(LOWER, UPPER)
    outside = valley.minimize(f, [3.0, -5.0], method=method, bounds=bounds)
    assert outside.success
    np.testing.assert_array_equal(f.points[0], [0.5, -1.0])


def test_the_library_reads_the_same_bounds_from_both_forms():
    a = valley.minimize(rosenbrock, [-1.2, 1.0], bounds=PAIRS)
    b = valley.minimize(rosenbrock, [-1.2, 1.0], bounds=bounds_object())
    np.testing.assert_array_equal(a.x, b.x)
    assert a.nfev == b.nfev


@pytest.mark.parametrize("bounds,method,error", [
    ([(1.0, 0.0), (None, None)], None, "lower\\[0\\].*must not exceed upper\\[0\\]"),
    ([(None, None), (math.nan, 1.0)], None, "lower\\[1\\] must not be NaN"),
    ([(0.0, 1.0)], None, "one \\(low, high\\) pair for each of the 2 variables"),
    ([(0.0, 1.0, 2.0), (0.0, 1.0)], None, "one \\(low, high\\) pair"),
    ([("a", 1.0), (0.0, 1.0)], None, "real numbers or None"),
    (PAIRS, "BFGS", "lower and upper apply only to lbfgsb and solve"),
    (PAIRS, "fletcher", "lower and upper apply only to lbfgsb and solve"),
])
def test_bounds_the_library_cannot_take_are_refused_before_any_run(bounds, method, error):
    calls = []
    with pytest.raises(ValueError, match=error):
        valley.minimize(lambda x: calls.append(1) or rosenbrock(x), [0.0, 0.0], method=method,
                        bounds=bounds)
    assert calls == []


def test_equal_bounds_fix_a_variable():
    f = Boxed([0.3, -math.inf], [0.3, math.inf])
    result = valley.minimize(f, [0.0, 0.0], bounds=[(0.3, 0.3), (None, None)])
    assert result.success
    assert all(p[0] == 0.3 for p in f.points)
    np.testing.assert_allclose(result.x, [0.3, 0.09], atol=1e-5)


# A box of one point: the library's own end (one evaluation, nothing more),
# in scipy's words under scipy's name and in the library's under its own.
@pytest.mark.parametrize("method,message", [
    ("L-BFGS-B", "All independent variables were fixed by bounds."),
    (None, "All independent variables were fixed by bounds."),
    ("lbfgsb", None),
    ("solve", None)])
@pytest.mark.parametrize("with_jac", [False, True])
def test_every_variable_fixed_is_one_evaluation(method, message, with_jac):
    f = Boxed([1.0, 2.0], [1.0, 2.0])
    jac = (lambda x: np.array([-2 * (1 - x[0]) - 400 * x[0] * (x[1] - x[0] ** 2),
                               200 * (x[1] - x[0] ** 2)])) if with_jac else None
    result = valley.minimize(f, [0.0, 3.0], method=method, jac=jac,
                             bounds=[(1.0, 1.0), (2.0, 2.0)])
    assert result.success and result.end == "all_fixed"
    assert result.nfev == 1 and len(f.points) == 1
    assert result.x.tolist() == [1.0, 2.0] and result.fun == rosenbrock([1.0, 2.0])
    ends = {e.name: e for e in valley.library().ends}
    if message is None:
        assert ends["all_fixed"].message in result.message
    else:
        assert result.message == message
    assert result.valley_message.endswith(ends["all_fixed"].message + ".")
    if with_jac:
        assert result.jac.tolist() == jac(result.x).tolist() and result.njev == 1
    else:
        assert np.isnan(result.jac).all()


# The final gradient of a fixed variable: NaN from differences, which take
# no point along it; the host's with jac.
@pytest.mark.parametrize("with_jac", [False, True])
def test_a_fixed_variables_gradient_is_not_estimated(with_jac):
    def jac(x):
        return np.array([-2 * (1 - x[0]) - 400 * x[0] * (x[1] - x[0] ** 2),
                         200 * (x[1] - x[0] ** 2)])
    result = valley.minimize(rosenbrock, [0.0, 0.0], jac=jac if with_jac else None,
                             bounds=[(0.3, 0.3), (None, None)])
    assert result.success
    if with_jac:
        assert result.jac[0] == jac(result.x)[0]
    else:
        assert np.isnan(result.jac[0])
    assert abs(result.jac[1]) < 1e-4


def chained_rosenbrock(x):
    return float(np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2))


# Under scipy's name the bounded method keeps scipy's documented maxcor of
# 10 pairs (the library's own default is 8): the very points of lbfgsb with
# maxcor 10, not those of its default, on a run long enough to hold more
# than 8 pairs.
def test_scipy_name_keeps_scipys_ten_pairs_with_bounds():
    x0 = np.full(10, -1.2)
    bounds = [(-2.0, 0.8) if i % 2 == 0 else (None, None) for i in range(10)]

    def trace(method, options=None):
        points = []

        def f(x):
            points.append(x.copy())
            return chained_rosenbrock(x)
        result = valley.minimize(f, x0, method=method, bounds=bounds, options=options)
        return result, np.array(points)

    scipy_run, scipy_points = trace("L-BFGS-B")
    ten, ten_points = trace("lbfgsb", {"maxcor": 10, "ftol": -1.0, "xtol": 0.0,
                                       "maxiter": 15000, "maxfev": 15000})
    eight, eight_points = trace("lbfgsb", {"ftol": -1.0, "xtol": 0.0, "maxiter": 15000,
                                           "maxfev": 15000})
    assert scipy_run.success and ten.success
    assert scipy_run.nit > 10
    assert scipy_points.shape == ten_points.shape
    assert scipy_points.tobytes() == ten_points.tobytes()
    assert eight_points.shape != ten_points.shape or eight_points.tobytes() != ten_points.tobytes()
