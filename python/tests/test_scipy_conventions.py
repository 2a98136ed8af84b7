"""scipy's conventions for scipy's method names (BFGS, CG, L-BFGS-B,
Newton-CG): the status integers, maxiter <= 0, tol and the option keys of
each method, the gradient's norm, hess and hessp, return_all, bounds and
constraints, the messages."""

import math
import warnings

import numpy as np
import pytest

import valley
from conftest import BY_NAME

ROSENBROCK = BY_NAME["rosenbrock"]
BOWL = BY_NAME["bowl"]
SCIPY = ("BFGS", "CG", "L-BFGS-B", "Newton-CG")


def rosen_chain(x):
    return float(np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2))


def rosen_chain_grad(x):
    g = np.zeros_like(x)
    a = x[1:] - x[:-1] ** 2
    g[:-1] += -400 * x[:-1] * a - 2 * (1 - x[:-1])
    g[1:] += 200 * a
    return g


def test_the_default_method_is_scipys_bfgs():
    a = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0)
    b = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="BFGS")
    assert a.x.tobytes() == b.x.tobytes() and a.nfev == b.nfev and "hess_inv" in a


@pytest.mark.parametrize("name,kwargs,status,valley_status", [
    ("converged", dict(method="BFGS"), 0, "CONVERGED"),
    ("iteration limit", dict(method="BFGS", options={"maxiter": 2}), 1, "ITERATION_LIMIT"),
    ("evaluations", dict(method="L-BFGS-B", options={"maxfun": 5}), 1, "BUDGET_EXHAUSTED"),
    # A gradient test no point can pass (tol_g = 0): the value test ends the run.
    ("the library's lbfgs stalls", dict(method="lbfgs", x0=np.zeros(10), options={"gtol": 0.0}), 2,
     "STALLED"),
    ("nan", dict(method="CG", fun=lambda x: math.nan), 3, "NON_FINITE"),
    ("callback", dict(method="Newton-CG", callback=lambda x: True), 99, "STOPPED"),
])
def test_status_is_scipys_integer_and_valley_status_the_librarys(name, kwargs, status,
                                                                  valley_status):
    kwargs = dict(kwargs)
    x0 = kwargs.pop("x0", ROSENBROCK.x0)
    fun = kwargs.pop("fun", rosen_chain if len(x0) == 10 else ROSENBROCK.f)
    jac = rosen_chain_grad if len(x0) == 10 else ROSENBROCK.grad
    result = valley.minimize(fun, x0, jac=jac, **kwargs)
    assert result.status == status and type(result.status) is int
    assert result.valley_status is valley.Status[valley_status]
    assert result.success == (status == 0)


@pytest.mark.parametrize("method", SCIPY)
@pytest.mark.parametrize("maxiter", [0, -1])
def test_maxiter_zero_or_negative_makes_no_iteration(method, maxiter):
    result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method=method, jac=ROSENBROCK.grad,
                             options={"maxiter": maxiter})
    assert result.nit == 0 and result.status == 1 and not result.success
    assert result.x.tobytes() == ROSENBROCK.x0.tobytes()
    assert result.fun == ROSENBROCK.f(ROSENBROCK.x0)


@pytest.mark.parametrize("method", SCIPY)
def test_maxiter_is_the_number_of_iterations(method):
    result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method=method, jac=ROSENBROCK.grad,
                             options={"maxiter": 3})
    assert result.nit == 3 and result.status == 1


# scipy's tol, per method, and the options it stands for.
@pytest.mark.parametrize("method,spelt", [
    ("BFGS", ("gtol",)), ("CG", ("gtol",)), ("L-BFGS-B", ("ftol", "gtol")),
    ("Newton-CG", ("xtol",))])
def test_tol_sets_what_scipy_sets_for_the_method(method, spelt):
    for tol in (1e-2, 1e-9):
        a = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method=method, jac=ROSENBROCK.grad,
                            tol=tol)
        b = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method=method, jac=ROSENBROCK.grad,
                            options={key: tol for key in spelt})
        assert a.x.tobytes() == b.x.tobytes() and a.nfev == b.nfev
    loose = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method=method, jac=ROSENBROCK.grad,
                            tol=1e-1)
    tight = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method=method, jac=ROSENBROCK.grad,
                            tol=1e-9)
    # tol does something: the tighter run ends lower, after more steps.
    assert tight.fun < loose.fun and tight.nit > loose.nit


# scipy's gradient test is the caller's: the gradient's norm (inf by
# default, or options["norm"]) at most gtol. On 1e6 times Rosenbrock's
# function a point with a gradient of 2e6 passes the library's own scaled
# measure at gtol = 1; under scipy's names no run says success unless its
# final gradient meets the caller's test.
@pytest.mark.parametrize("method", ("BFGS", "CG", "L-BFGS-B"))
@pytest.mark.parametrize("norm", [None, 2, 1])
def test_success_means_the_callers_gradient_test_holds(method, norm):
    f = lambda x: 1e6 * rosen_chain(x)  # noqa: E731
    g = lambda x: 1e6 * rosen_chain_grad(x)  # noqa: E731
    options = {"gtol": 1.0}
    if norm is not None:
        if method == "L-BFGS-B":
            pytest.skip("L-BFGS-B's test is the inf-norm; it takes no norm")
        options["norm"] = norm
    result = valley.minimize(f, [-1.2, 1.0, -1.2, 1.0], method=method, jac=g, options=options)
    measured = np.linalg.norm(g(result.x), ord=np.inf if norm is None else norm)
    assert result.success == (measured <= 1.0)
    assert result.success and np.max(np.abs(result.x - 1)) < 1e-3
    # The library's own BFGS, with its own measure, stops a unit away, where
    # its verdict sees the curvature promise most of f: no success.
    own = valley.minimize(f, [-1.2, 1.0, -1.2, 1.0], method="bfgs", jac=g, options={"gtol": 1})
    assert np.max(np.abs(own.x - 1)) > 0.5
    assert own.valley_status is valley.Status.STALLED and not own.success
    assert "further decrease" in own.message


def test_lbfgsb_solves_the_chained_rosenbrock_function_to_gtol():
    result = valley.minimize(rosen_chain, np.zeros(10), method="L-BFGS-B", jac=rosen_chain_grad)
    assert result.success and np.max(np.abs(rosen_chain_grad(result.x))) <= 1e-5
    assert result.message == "CONVERGENCE: NORM_OF_PROJECTED_GRADIENT_<=_PGTOL"


@pytest.mark.parametrize("method,message", [
    ("BFGS", "Maximum number of iterations has been exceeded."),
    ("CG", "Maximum number of iterations has been exceeded."),
    ("Newton-CG", "Maximum number of iterations has been exceeded."),
    ("L-BFGS-B", "STOP: TOTAL NO. of ITERATIONS REACHED LIMIT")])
def test_messages_are_scipys_and_valley_message_the_librarys(method, message):
    result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method=method, jac=ROSENBROCK.grad,
                             options={"maxiter": 2})
    assert result.message == message
    assert result.valley_message.startswith("The iteration limit was reached.")


@pytest.mark.parametrize("method,key", [("BFGS", "maxfev"), ("CG", "xtol"),
                                        ("L-BFGS-B", "xtol"), ("Newton-CG", "gtol")])
def test_a_key_scipys_method_does_not_take_warns(method, key):
    with pytest.warns(valley.OptimizeWarning, match="Unknown solver options: " + key):
        valley.minimize(BOWL.f, BOWL.x0, method=method, jac=BOWL.grad, options={key: 3})


@pytest.mark.parametrize("method", ("BFGS", "CG", "L-BFGS-B"))
def test_hess_and_hessp_given_to_a_method_without_them_warn_and_are_not_called(method):
    calls = []
    hess = lambda x: calls.append("hess") or np.eye(2)  # noqa: E731
    hessp = lambda x, p: calls.append("hessp") or p  # noqa: E731
    with pytest.warns(RuntimeWarning) as caught:
        result = valley.minimize(BOWL.f, BOWL.x0, method=method, jac=BOWL.grad, hess=hess,
                                 hessp=hessp)
    texts = sorted(str(w.message) for w in caught)
    assert texts == ["Method %s does not use Hessian information (hess)." % method,
                     "Method %s does not use Hessian-vector product information (hessp)."
                     % method]
    assert calls == [] and result.success and result.nhev == 0


def test_hessp_gives_newton_cg_its_products():
    calls = []

    def hessp(x, p, scale):
        calls.append(p.copy())
        return scale * (ROSENBROCK.hess(x) @ p)

    f = lambda x, scale: scale * ROSENBROCK.f(x)  # noqa: E731
    g = lambda x, scale: scale * ROSENBROCK.grad(x)  # noqa: E731
    result = valley.minimize(f, ROSENBROCK.x0, args=(2.0,), method="Newton-CG", jac=g,
                             hessp=hessp)
    assert result.success and np.max(np.abs(result.x - 1)) < 1e-5
    assert result.nhev == len(calls) > 0
    with pytest.raises(TypeError, match="hessp must be callable"):
        valley.minimize(f, ROSENBROCK.x0, args=(2.0,), method="Newton-CG", jac=g, hessp=3)


def test_hessp_that_raises_ends_the_run_with_its_exception():
    class Boom(Exception):
        pass

    def hessp(x, p):
        raise Boom

    with pytest.raises(Boom):
        valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="Newton-CG", jac=ROSENBROCK.grad,
                        hessp=hessp)


def test_newton_cg_hessians_by_differences_are_the_librarys():
    optimize = pytest.importorskip("scipy.optimize")
    plain = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="Newton-CG", jac=ROSENBROCK.grad)
    for hess in ("2-point", "3-point", "cs", optimize.BFGS()):
        run = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="Newton-CG",
                              jac=ROSENBROCK.grad, hess=hess)
        assert run.x.tobytes() == plain.x.tobytes() and run.nfev == plain.nfev


@pytest.mark.parametrize("method", ("BFGS", "CG", "Newton-CG"))
def test_return_all_lists_every_iterate(method):
    result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method=method, jac=ROSENBROCK.grad,
                             options={"return_all": True})
    assert len(result.allvecs) == result.nit + 1
    assert result.allvecs[0].tobytes() == ROSENBROCK.x0.tobytes()
    assert result.allvecs[-1].tobytes() == result.x.tobytes()
    without = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method=method, jac=ROSENBROCK.grad)
    assert "allvecs" not in without and without.x.tobytes() == result.x.tobytes()


def test_lbfgsb_takes_no_return_all_as_scipys():
    with pytest.warns(valley.OptimizeWarning, match="Unknown solver options: return_all"):
        result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="L-BFGS-B",
                                 jac=ROSENBROCK.grad, options={"return_all": True})
    assert "allvecs" not in result and result.success


@pytest.mark.parametrize("kwargs", [dict(bounds=None), dict(constraints=()),
                                    dict(constraints=[]), dict(bounds=None, constraints=None)])
def test_no_bounds_and_no_constraints_are_accepted(kwargs):
    assert valley.minimize(BOWL.f, BOWL.x0, **kwargs).success


@pytest.mark.parametrize("kwargs,text", [
    (dict(constraints={"type": "ineq", "fun": lambda x: x[0]}), "constraints are not supported"),
    (dict(constraints=[{"type": "eq", "fun": lambda x: x[0]}]), "constraints are not supported"),
])
def test_constraints_are_refused_before_any_run(kwargs, text):
    calls = []
    with pytest.raises(ValueError, match=text):
        valley.minimize(lambda x: calls.append(1) or BOWL.f(x), BOWL.x0, **kwargs)
    assert calls == []


def test_the_librarys_own_names_keep_the_librarys_conventions():
    # "bfgs" as the library writes it: its own gradient measure, value and
    # step tests and no iteration limit; maxiter -1 is the library's refusal.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        own = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="bfgs", jac=ROSENBROCK.grad)
    assert own.valley_status is valley.Status.CONVERGED
    with pytest.raises(ValueError, match="max_steps must not be negative"):
        valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="bfgs", options={"maxiter": -1})


def test_lbfgsb_hess_inv_is_scipys_operator_of_the_pairs_held():
    optimize = pytest.importorskip("scipy.optimize")
    # On a quadratic every pair of the exact gradient has y = A s, so
    # scipy's operator of the pairs maps A s to s for the newest s.
    a = np.array([[4.0, 1.0, 0.0], [1.0, 3.0, 1.0], [0.0, 1.0, 2.0]])
    b = np.array([1.0, 2.0, 3.0])
    result = valley.minimize(lambda x: 0.5 * x @ a @ x - b @ x, np.zeros(3), method="L-BFGS-B",
                             jac=lambda x: a @ x - b, options={"maxcor": 2})
    hess_inv = result.hess_inv
    assert isinstance(hess_inv, optimize.LbfgsInvHessProduct)
    assert hess_inv.sk.shape == hess_inv.yk.shape == (min(result.nit, 2), 3)
    np.testing.assert_allclose(hess_inv.yk, hess_inv.sk @ a, rtol=1e-10, atol=1e-14)
    newest = hess_inv.sk[-1]
    np.testing.assert_allclose(hess_inv.matvec(a @ newest), newest, rtol=1e-8)
    np.testing.assert_allclose(hess_inv.todense(), hess_inv.todense().T, atol=1e-12)
