"""Every method on the test problems, and agreement with the C library's own
results: the same export called directly through ctypes, the C legacy table,
and Python copies of the library's finite differences."""

import ctypes
import re
import struct
import subprocess

import numpy as np
import pytest

import valley
from conftest import BY_NAME, PROBLEMS, api_run, build_program

FIVE_ARGUMENT = ["rosen", "reeves", "pshenichny", "sdescent", "davidon", "fletcher", "broyden",
                 "newton"]
# (method, options) for every way to name a method, the selector exports
# and the strategy included.
ALL_METHODS = [(m, {}) for m in FIVE_ARGUMENT] + [
    ("cgrad", {"variant": 1}), ("cgrad", {"variant": 2}), ("cgrad", {"variant": 3}),
    ("quasinewton", {"variant": 1}),
    ("quasinewton", {"variant": 2}), ("quasinewton", {"variant": 3}), ("solve", {}),
]


def bits(values):
    return np.asarray(values, dtype=float).tobytes()


class Recorder:
    """Wraps an objective and records every point it is called with."""

    def __init__(self, f):
        self.f = f
        self.points = []

    def __call__(self, x):
        self.points.append(bytes(np.asarray(x, dtype=float).tobytes()))
        return self.f(x)


@pytest.mark.parametrize("problem", PROBLEMS, ids=repr)
@pytest.mark.parametrize("method,options", ALL_METHODS,
                         ids=["%s%s" % (m, o.get("variant", "")) for m, o in ALL_METHODS])
def test_every_method_reaches_the_minimum(method, options, problem):
    # The library's own Hessian (step 1e-8, divided by its square) is mostly
    # rounding on these problems, so Newton gets an analytic or scaled one.
    hess = (problem.hess or "scaled") if method == "newton" else None
    fun = Recorder(problem.f)
    result = valley.minimize(fun, problem.x0, method=method, hess=hess,
                             options=dict(options, maxiter=50000))
    assert result.valley_status == valley.Status.CONVERGED and result.success
    assert result.fun - problem.fmin <= 1e-9
    assert np.max(np.abs(result.x - problem.xmin)) <= 1e-4
    # fun is what the library returned for x: the value of an evaluation there.
    assert result.fun == problem.f(result.x)
    assert result.nfev == len(fun.points)
    if method == "rosen":
        # Only the final check takes a gradient.
        assert result.njev == 1 and result.nit >= 1
    if method != "newton" and method != "solve":
        assert result.nhev == 0
    if method == "newton":
        # One Hessian per iteration begun, and a gradient with it unless the
        # inversion ended the run; and the final check's gradient.
        assert result.nhev == result.nit
        assert result.njev in (result.nit + 1, result.nit)


@pytest.mark.parametrize("method", FIVE_ARGUMENT)
def test_provider_calls_are_counted(method):
    problem = BY_NAME["rosenbrock"]
    calls = {"f": 0, "g": 0, "h": 0}

    def f(x):
        calls["f"] += 1
        return problem.f(x)

    def g(x):
        calls["g"] += 1
        return problem.grad(x)

    def h(x):
        calls["h"] += 1
        return problem.hess(x)

    result = valley.minimize(f, problem.x0, method=method, jac=g, hess=h)
    assert (result.nfev, result.njev, result.nhev) == (calls["f"], calls["g"], calls["h"])
    assert result.nruns == 1
    if method == "rosen":
        assert calls["g"] == 1 and calls["h"] == 0  # the final check's
    elif method != "newton":
        assert calls["g"] > 0 and calls["h"] == 0
    else:
        assert calls["h"] == result.nit > 0


# Python copies of the library's default providers, written from their
# definition: central differences with the absolute step 1e-8.
H = 1e-8


def library_grad(f, x):
    p = np.array(x, dtype=float)
    g = np.empty_like(p)
    for i in range(p.size):
        p[i] = x[i] - H
        a = f(p)
        p[i] = x[i] + H
        b = f(p)
        p[i] = x[i]
        g[i] = (b - a) / 2e-8
    return g


def library_hesse(f, x):
    n = len(x)
    p = np.array(x, dtype=float)
    out = np.empty((n, n))
    for i in range(n):
        for j in range(n):
            if i == j:
                p[i] = x[i] + H
                a = f(p)
                p[i] = x[i]
                b = f(p)
                p[i] = x[i] - H
                c = f(p)
                p[i] = x[i]
                out[i, i] = ((a - 2 * b) + c) / H / H
            else:
                corners = []
                for si, sj in ((1, 1), (-1, 1), (-1, -1), (1, -1)):
                    p[i] = x[i] + si * H
                    p[j] = x[j] + sj * H
                    corners.append(f(p))
                    p[i], p[j] = x[i], x[j]
                a, b, c, d = corners
                out[i, j] = ((a - b) / 2e-8 + (c - d) / 2e-8) / 2e-8
    return out


@pytest.mark.parametrize("method", ["reeves", "pshenichny", "sdescent", "fletcher", "broyden",
                                    "newton"])
@pytest.mark.parametrize("problem", [BY_NAME["rosenbrock"], BY_NAME["beale"]], ids=repr)
def test_default_providers_are_counted_in_nfev(method, problem):
    # The same run twice: once with the library's Grad and Hesse, once with
    # Python copies of them. The trajectories agree bit for bit, and the
    # first run's nfev includes the differences' evaluations that the second
    # run makes outside the library's count.
    n = problem.x0.size
    plain = valley.minimize(problem.f, problem.x0, method=method, options={"maxiter": 200})
    inner = {"f": 0}

    def counted(p):
        inner["f"] += 1
        return problem.f(p)

    copied = valley.minimize(problem.f, problem.x0, method=method,
                             jac=lambda x: library_grad(counted, x),
                             hess=lambda x: library_hesse(counted, x),
                             options={"maxiter": 200})
    assert bits(plain.x) == bits(copied.x) and bits(plain.fun) == bits(copied.fun)
    assert (plain.nit, plain.njev, plain.nhev) == (copied.nit, copied.njev, copied.nhev)
    assert plain.njev > 0
    assert inner["f"] == 2 * n * copied.njev + (4 * n * n - n) * copied.nhev
    assert plain.nfev == copied.nfev + inner["f"]


def direct_run(lib, method, f, x0, xtol, ftol, restart=False, variant=None):
    """The export called through ctypes with nothing in between: the
    library's own providers, no callback, no limit."""
    objective = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.POINTER(ctypes.c_double))(
        lambda p: f(np.ctypeslib.as_array(p, shape=(len(x0),)).copy()))
    x = np.array(x0, dtype=float)
    address = ctypes.cast(objective, ctypes.c_void_p).value
    export = {"cgrad": "CGrad", "quasinewton": "QuasiNewton", "sdescent": "SDescent"}.get(
        method, method.capitalize())
    if restart:
        value = lib.Restart(lib.method_address(export), address, x.ctypes.data, x.size, xtol, ftol)
    elif variant is not None:
        value = getattr(lib, export)(address, x.ctypes.data, x.size, variant, xtol, ftol)
    else:
        value = getattr(lib, export)(address, x.ctypes.data, x.size, xtol, ftol)
    return x, value, lib.GetIteration(), lib.GetError()


TOLERANCES = [(1e-8, 1e-12), (1e-3, 1e-14), (1e-14, 1e-3)]


@pytest.mark.parametrize("tolerances", TOLERANCES, ids=["%g,%g" % t for t in TOLERANCES])
@pytest.mark.parametrize("method", FIVE_ARGUMENT)
@pytest.mark.parametrize("restart", [False, True], ids=["plain", "restart"])
@pytest.mark.parametrize("problem", [BY_NAME["bowl"], BY_NAME["quadratic4"]], ids=repr)
def test_same_bits_as_a_direct_call(lib, problem, method, restart, tolerances):
    xtol, ftol = tolerances
    direct = Recorder(problem.f)
    x, value, iterations, error = direct_run(lib, method, direct, problem.x0, xtol, ftol,
                                             restart)
    wrapped = Recorder(problem.f)
    steps = []
    result = valley.minimize(wrapped, problem.x0, method=method, restart=restart,
                             callback=lambda xk: steps.append(bits(xk)),
                             options={"xtol": xtol, "ftol": ftol})
    # The same points in the same order, then the final check's 2n central
    # differences at the final point (the result's jac reuses them).
    n = problem.x0.size
    assert wrapped.points[:len(direct.points)] == direct.points
    check = wrapped.points[len(direct.points):]
    expected = []
    valley.scaled_gradient(lambda p: expected.append(bits(p)) or 0.0, x)
    assert check == expected and len(check) == 2 * n
    assert bits(result.x) == bits(x) and bits(result.fun) == bits(value)
    # The legacy run reports its own end (error 0); the final check decides
    # whether that is a minimum: at the loose tolerances it may not be.
    # Rosen's nit is its stages, as the legacy count; a gradient method's is
    # its accepted steps, each of which the callback saw at a point the run
    # evaluated.
    assert error == 0
    if method == "rosen":
        assert result.nit == iterations
    else:
        assert len(steps) == result.nit
        assert all(step in wrapped.points for step in steps)
    assert result.valley_status in (valley.Status.CONVERGED, valley.Status.STALLED)
    if tolerances == (1e-8, 1e-12) and method != "newton":
        assert result.valley_status == valley.Status.CONVERGED
    if method == "newton" and problem.name == "bowl":
        # The library's fixed-step Hessian is rounding here: Newton ends at
        # the start on a singular Hessian, which the check does not pass.
        assert result.end == "singular_hessian" and result.valley_status == valley.Status.STALLED
    assert result.nfev == len(direct.points) + 2 * n


@pytest.mark.parametrize("method,variant,same_as", [
    ("cgrad", 1, "reeves"), ("cgrad", 2, "pshenichny"), ("cgrad", 3, "sdescent"),
    ("quasinewton", 1, "davidon"), ("quasinewton", 2, "fletcher"),
    ("quasinewton", 3, "broyden")])
@pytest.mark.parametrize("restart", [False, True], ids=["plain", "restart"])
def test_selector_methods_match_their_fixed_variants(lib, method, variant, same_as, restart):
    problem = BY_NAME["bowl"]
    fixed = valley.minimize(problem.f, problem.x0, method=same_as, restart=restart)
    selected = valley.minimize(problem.f, problem.x0, method=method, restart=restart,
                               options={"variant": variant})
    assert bits(selected.x) == bits(fixed.x) and bits(selected.fun) == bits(fixed.fun)
    assert (selected.nfev, selected.nit, selected.nruns) == (fixed.nfev, fixed.nit, fixed.nruns)
    if not restart:
        x, value, _, _ = direct_run(lib, method, problem.f, problem.x0, 1e-8, 1e-12,
                                    variant=variant)
        assert bits(selected.x) == bits(x)


@pytest.mark.parametrize("variant", [0, 4, 7])
def test_selectors_outside_the_fixed_variants_are_refused(variant):
    # Variant 4 (any selector outside 1..3) has no fixed-variant method, and
    # valley_minimize has no run for it.
    calls = []
    with pytest.raises(ValueError, match="variant %d has no run" % variant):
        valley.minimize(lambda x: calls.append(1) or 0.0, [1.0], method="cgrad",
                        options={"variant": variant})
    assert calls == []


def test_the_c_legacy_table_is_reproduced():
    table_program = build_program("VALLEY_LEGACY_TABLE", "examples", "example_legacy_table")
    if table_program is None:
        pytest.skip("the C legacy table example is not built (set VALLEY_LEGACY_TABLE to its path)")
    table = subprocess.run([table_program], check=True, capture_output=True, text=True).stdout
    header = re.search(r"tolA = (\S+), tolB = (\S+), iteration limit (\d+)", table)
    xtol, ftol, limit = float(header.group(1)), float(header.group(2)), int(header.group(3))
    rows = [line.split() for line in table.splitlines()
            if line.split() and line.split()[0].lower() in FIVE_ARGUMENT]
    assert len(rows) == 16
    problem = BY_NAME["rosenbrock"]
    for name, run, x1, x2, f, runs, iterations, last, error, evaluations in rows:
        # The table's limit counts iterations, which for Rosen are stages and
        # maxiter; the gradient-based methods' maxiter counts steps, and no
        # run of the table comes near the limit (every error is 0).
        assert error == "0"
        rosen = name.lower() == "rosen"
        options = {"xtol": xtol, "ftol": ftol}
        if rosen:
            options["maxiter"] = limit + 1
        if run == "Restart":
            # The table's Restart repeats without a bound: Reeves needs more
            # runs than the library's default bound.
            options["maxruns"] = 2 ** 31 - 1
        result = valley.minimize(problem.f, problem.x0, method=name, restart=run == "Restart",
                                 options=options)
        # The table's count has no final check (2n evaluations where the
        # method ended by its own test).
        checked = result.valley_status in (valley.Status.CONVERGED, valley.Status.STALLED)
        printed = ["%.10f" % result.x[0], "%.10f" % result.x[1], "%.4e" % result.fun,
                   str(result.nruns), str(int(not checked)),
                   str(result.nfev - (2 * problem.x0.size if checked else 0))]
        assert printed == [x1, x2, f, runs, error, evaluations], (name, run)
        # The iterations of all runs, counted by the table's callback, are
        # the last run's where there was one run, and more where Restart
        # repeated it: every run makes at least one iteration.
        if runs == "1":
            assert iterations == last, (name, run)
        else:
            assert int(iterations) >= int(last) + int(runs) - 1, (name, run)
        # "last" is the last run's GetIteration(); Rosen's nit is the same
        # count, a gradient method's nit its accepted steps over every run.
        if rosen:
            assert str(result.nit) == last, (name, run)
        else:
            assert result.nit >= int(last), (name, run)


def test_scaled_providers_are_accurate_and_cost_what_they_say():
    problem = BY_NAME["rosenbrock"]
    calls = []

    def f(x):
        calls.append(1)
        return problem.f(x)

    x = np.array([-1.2, 1.0])
    g = valley.scaled_gradient(f, x)
    assert len(calls) == 4
    np.testing.assert_allclose(g, problem.grad(x), rtol=1e-9)
    del calls[:]
    # The forward differences: n + 1 evaluations, first-order truncation.
    forward = valley.scaled_forward_gradient(f, x)
    assert len(calls) == 3
    np.testing.assert_allclose(forward, problem.grad(x), rtol=1e-6)
    assert np.max(np.abs(forward - problem.grad(x))) > np.max(np.abs(g - problem.grad(x)))
    del calls[:]
    h = valley.scaled_hessian(f, x)
    assert len(calls) == 2 * 2 * 2 + 1
    np.testing.assert_allclose(h, problem.hess(x), rtol=1e-6)
    assert h[0, 1] == h[1, 0]
    # The library's own Hessian at the same point is far off: that is why
    # the scaled one exists.
    assert np.max(np.abs(library_hesse(problem.f, x) - problem.hess(x))) > 1e-3
    assert bits(x) == bits([-1.2, 1.0])


_EPS = np.finfo(float).eps


@pytest.mark.parametrize("provider,step,forward", [
    (valley.scaled_gradient, np.cbrt(_EPS), False),
    (valley.scaled_forward_gradient, np.sqrt(_EPS), True),
])
@pytest.mark.parametrize("at", [[0.25, -3.5], [-2e6, 0.0]])
def test_scaled_gradients_evaluate_the_documented_points_in_order(provider, step, forward, at):
    """Central: x - h_i e_i, then x + h_i e_i, for each i; forward: x, then
    x + h_i e_i for each i; h_i = step max(1, |x_i|)."""
    seen = []
    provider(lambda p: seen.append(bits(p)) or float(p[0] * p[0] + p[1]), np.array(at))
    expected = [bits(at)] if forward else []
    for i in range(2):
        h = step * max(1.0, abs(at[i]))
        below, above = list(at), list(at)
        below[i] = at[i] - h
        above[i] = at[i] + h
        expected += [bits(above)] if forward else [bits(below), bits(above)]
    assert seen == expected


@pytest.mark.parametrize("provider,step,forward", [
    (valley.scaled_gradient, np.cbrt(_EPS), False),
    (valley.scaled_forward_gradient, np.sqrt(_EPS), True),
])
@pytest.mark.parametrize("v", [1.1, 12345.678, -9.87654321e7, 3.3e12])
def test_scaled_gradients_divide_by_the_represented_step(provider, step, forward, v):
    """f(x) = x_1 has the quotient 1 exactly only when divided by the
    distance between the points as represented, not by the nominal step."""
    h = step * max(1.0, abs(v))
    represented = (v + h) - v if forward else (v + h) - (v - h)
    assert represented != (h if forward else 2 * h)  # the case must not be exact already
    g = provider(lambda p: float(p[1]), np.array([0.25, v]))
    assert list(g) == [0.0, 1.0]


def test_scaled_forward_gradient_of_no_variables_evaluates_nothing():
    calls = []
    assert valley.scaled_forward_gradient(lambda p: calls.append(1) or 0.0, []).shape == (0,)
    assert calls == []


def test_what_each_method_hands_out_is_its_row_of_the_library_table(lib):
    # For every method the library lists: hess_inv exactly where its row
    # says it writes a metric (the one the library wrote), nit counting steps exactly where it reports
    # them, and the result's jac the final gradient the library filled,
    # bit for bit and at the cost it counted.
    problem = BY_NAME["quadratic4"]
    assert valley.METHODS == tuple(m.name for m in lib.methods)
    kinds = set()
    for info in lib.methods:
        result = valley.minimize(problem.f, problem.x0, method=info.name,
                                 hess="scaled" if info.hessian else None)
        n = problem.x0.size
        gradient, metric = np.full(n, np.nan), np.full((n, n), np.nan)
        x, out = api_run(lib, info.name, problem.f, problem.x0,
                         final_gradient=gradient.ctypes.data, metric=metric.ctypes.data,
                         differences=1 if info.hessian else 0)
        assert result.x.tobytes() == x.tobytes() and result.valley_status == out.status
        assert ("hess_inv" in result) == bool(info.metric), info.name
        assert result.nit == (out.steps if info.steps else out.iterations), info.name
        assert result.jac.tobytes() == gradient.tobytes() and result.nfev == out.evaluations
        assert result.njev == out.gradient_calls and np.all(np.isfinite(result.jac))
        if info.metric:
            assert result.hess_inv.tobytes() == metric.tobytes()
            assert np.all(np.isfinite(metric))
        kinds.add((info.metric, info.steps, info.hessian))
    # The rows differ in every property the package reads.
    assert len(kinds) >= 4


def test_an_exception_in_the_differences_comes_out_unchanged():
    class Stop(Exception):
        pass

    calls = []

    def f(p):
        calls.append(1)
        if len(calls) == 3:
            raise Stop("third")
        return float(p @ p)

    for estimate in (valley.scaled_gradient, valley.scaled_forward_gradient,
                     valley.scaled_hessian):
        del calls[:]
        with pytest.raises(Stop, match="third"):
            estimate(f, np.ones(3))
        # No call of f after the one that raised.
        assert len(calls) == 3
    assert list(valley.scaled_hessian(lambda p: float(p @ p), []).shape) == [0, 0]
