"""valley against scipy.optimize.minimize on the same problems, through the
same counting objective: both must reach the minimum; the evaluation counts
are printed at the end of the run."""

import numpy as np
import pytest

import valley
from conftest import COMPARISONS, PROBLEMS

optimize = pytest.importorskip("scipy.optimize")

# (valley method and keyword arguments, scipy method and keyword arguments)
PAIRS = [
    (("fletcher", {}), ("BFGS", {})),
    (("fletcher", {"jac": "grad"}), ("BFGS", {"jac": "grad"})),
    (("solve", {}), ("BFGS", {})),
    (("rosen", {}), ("Nelder-Mead", {"options": {"xatol": 1e-8, "fatol": 1e-12,
                                                 "maxiter": 20000}})),
    (("newton", {"jac": "grad", "hess": "hess"}), ("Newton-CG", {"jac": "grad",
                                                                 "hess": "hess"})),
    (("reeves", {}), ("CG", {})),
]


def _resolve(kwargs, problem):
    resolved = dict(kwargs)
    for key in ("jac", "hess"):
        if resolved.get(key) == "grad":
            resolved[key] = problem.grad
        elif resolved.get(key) == "hess":
            resolved[key] = problem.hess or (lambda x: valley.scaled_hessian(problem.f, x))
    return resolved


@pytest.mark.parametrize("problem", PROBLEMS, ids=repr)
@pytest.mark.parametrize("ours,theirs", PAIRS,
                         ids=["%s%s-%s" % (o[0], "+jac" if o[1] else "", t[0])
                              for o, t in PAIRS])
def test_both_reach_the_minimum(problem, ours, theirs):
    counts = {"valley": 0, "scipy": 0}

    def counting(who):
        def f(x):
            counts[who] += 1
            return problem.f(x)
        return f

    method, kwargs = ours
    mine = valley.minimize(counting("valley"), problem.x0, method=method,
                           **_resolve(kwargs, problem))
    scipy_method, scipy_kwargs = theirs
    reference = optimize.minimize(counting("scipy"), problem.x0, method=scipy_method,
                                  **_resolve(scipy_kwargs, problem))
    assert mine.success and mine.nfev == counts["valley"]
    for result in (mine, reference):
        assert abs(result.fun - problem.fmin) <= 1e-6 * max(1.0, abs(problem.fmin))
        assert np.max(np.abs(result.x - problem.xmin)) <= 1e-3
    # The two results agree with each other as well as with the known minimum.
    assert np.max(np.abs(mine.x - reference.x)) <= 2e-3
    label = method + ("+" + "+".join(sorted(kwargs)) if kwargs else "")
    COMPARISONS.append((problem.name, label, counts["valley"], scipy_method, counts["scipy"],
                        mine.fun, reference.fun))
