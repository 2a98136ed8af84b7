"""minimize(): one run of a valley method (or a composition of runs) from
Python callables, with the run state saved and restored around it.

How a run works. The library knows only C function pointers without a
context argument and one process-wide run state, so every call here

* takes the process-wide run lock (one run at a time; a run started from
  inside a running one on the same thread is refused with RuntimeError);
* saves the four settings (iteration limit, progress callback, gradient and
  Hessian providers) and whether the stop latch is set;
* installs trampolines for the objective, the gate callback and both
  providers, bound to this run's Python callables and counters;
* calls the export, then puts the four settings back and clears the stop
  latch if, and only if, this call set it and the caller had not.

Python exceptions cannot cross the library's C frames. A trampoline that
catches one records it, requests a stop (so the run ends at its next gate),
and from then on hands the library NaN values without calling any more user
code; once the export has returned and the state is restored, the recorded
exception is raised again, the same object with its original traceback.
"""

import ctypes
import enum
import inspect
import math
import threading

import numpy as np

from . import _lib

try:  # scipy's result type when scipy is there, so that results compare alike
    from scipy.optimize import OptimizeResult
except ImportError:  # pragma: no cover - exercised only without scipy
    class OptimizeResult(dict):
        """A dict whose keys are also attributes (scipy's OptimizeResult shape)."""

        def __getattr__(self, name):
            try:
                return self[name]
            except KeyError as error:
                raise AttributeError(name) from error

        __setattr__ = dict.__setitem__
        __delattr__ = dict.__delitem__

        def __dir__(self):
            return list(self.keys())

        def __repr__(self):
            if not self:
                return self.__class__.__name__ + "()"
            width = max(map(len, self.keys())) + 1
            return "\n".join(k.rjust(width) + ": " + repr(v) for k, v in sorted(self.items()))


__all__ = ["minimize", "Status", "OptimizeResult", "scaled_gradient", "scaled_forward_gradient",
           "scaled_hessian", "stop_minimize", "allow_minimize", "METHODS"]


class Status(enum.IntEnum):
    """Why a run ended. When several apply, the first in this order wins:
    NON_FINITE, CONVERGED, STOPPED_BY_CALLBACK, BUDGET_EXHAUSTED,
    ITERATION_LIMIT, STOPPED_EXTERNALLY."""

    #: minerror == 0: one of the method's own ends (its tolerance tests, a
    #: zero gradient, a failed line search without progress, a Hessian that
    #: cannot be inverted, a Rosen stage that moved nothing).
    CONVERGED = 0
    #: minerror == 1 and the exact iteration limit (options["maxiter"]) was
    #: reached.
    ITERATION_LIMIT = 1
    #: minerror == 1 and the evaluation budget (options["maxfev"]) was spent
    #: at a gate.
    BUDGET_EXHAUSTED = 2
    #: minerror == 1 and the callback returned True.
    STOPPED_BY_CALLBACK = 3
    #: minerror == 1 by a stop request this call did not make: the latch was
    #: set before the call, by another thread, or by a StopMinimize of the
    #: host's own. The latch is left set.
    STOPPED_EXTERNALLY = 4
    #: The final value is an infinity or NaN, however the run ended.
    NON_FINITE = 5


_MESSAGES = {
    Status.CONVERGED: "The method's own stopping test ended the run.",
    Status.ITERATION_LIMIT: "Maximum number of iterations has been exceeded.",
    Status.BUDGET_EXHAUSTED: "Maximum number of function evaluations has been exceeded.",
    Status.STOPPED_BY_CALLBACK: "The callback requested a stop.",
    Status.STOPPED_EXTERNALLY: "A stop request from outside this call ended the run.",
    Status.NON_FINITE: "The final objective value is not finite.",
}

# Method name -> (export, needs a variant selector).
_EXPORTS = {
    "rosen": "Rosen",
    "reeves": "Reeves",
    "pshenichny": "Pshenichny",
    "sdescent": "SDescent",
    "davidon": "Davidon",
    "fletcher": "Fletcher",
    "broyden": "Broyden",
    "newton": "Newton",
    "cgrad": "CGrad",
    "quasinewton": "QuasiNewton",
}
METHODS = tuple(_EXPORTS) + ("solve",)

_OPTION_NAMES = ("xtol", "ftol", "maxiter", "maxfev", "variant")
DEFAULT_XTOL = 1e-8
DEFAULT_FTOL = 1e-12
_INT_MAX = 2 ** 31 - 1


# ---- The run lock ---------------------------------------------------------

class _RunLock:
    """Serialises runs between threads. The owner is recorded so that a run
    started on the thread that holds the lock (from the objective, a provider
    or the callback of a running one) is refused instead of deadlocking."""

    def __init__(self):
        self._lock = threading.Lock()
        self._owner = None

    def __enter__(self):
        me = threading.get_ident()
        if self._owner == me:
            raise RuntimeError(
                "valley: a run was started from inside a callback or provider of a running one")
        self._lock.acquire()
        self._owner = me
        return self

    def __exit__(self, *exc):
        self._owner = None
        self._lock.release()
        return False


_run_lock = _RunLock()


def stop_minimize():
    """Sets the library's stop latch (StopMinimize): the running method, on
    any thread, ends at its next gate. The latch stays set until
    allow_minimize(); minimize() never clears a stop it did not request."""
    _lib.library().StopMinimize()


def allow_minimize():
    """Clears the library's stop latch (AllowMinimize)."""
    _lib.library().AllowMinimize()


# ---- Scaled finite differences ---------------------------------------------

_EPS = np.finfo(float).eps
_GRADIENT_STEP = float(np.cbrt(_EPS))
_FORWARD_STEP = math.sqrt(_EPS)
_HESSIAN_STEP = math.sqrt(math.sqrt(_EPS))


def scaled_gradient(f, x):
    """Central-difference gradient with the step cbrt(eps) * max(1, |x_i|),
    dividing by the distance between the two points actually represented.
    2n evaluations, f(x - h e_i) before f(x + h e_i). f is called with a
    scratch copy of x, which is never written."""
    x = np.asarray(x, dtype=float)
    p = x.copy()
    g = np.empty_like(x)
    for i in range(x.size):
        xi = float(x[i])
        h = _GRADIENT_STEP * max(1.0, abs(xi))
        below = xi - h
        above = xi + h
        p[i] = below
        f_below = f(p)
        p[i] = above
        f_above = f(p)
        p[i] = xi
        g[i] = (f_above - f_below) / (above - below)
    return g


def scaled_forward_gradient(f, x):
    """Forward-difference gradient with the step sqrt(eps) * max(1, |x_i|),
    dividing by the distance actually represented. n + 1 evaluations (none
    for n = 0): f(x) first, then f(x + h e_i) for each i. f is called with a
    scratch copy of x, which is never written."""
    x = np.asarray(x, dtype=float)
    g = np.empty_like(x)
    if x.size == 0:
        return g
    p = x.copy()
    f_here = f(p)
    for i in range(x.size):
        xi = float(x[i])
        h = _FORWARD_STEP * max(1.0, abs(xi))
        above = xi + h
        p[i] = above
        f_above = f(p)
        p[i] = xi
        g[i] = (f_above - f_here) / (above - xi)
    return g


def scaled_hessian(f, x):
    """Central-difference Hessian with the step eps**(1/4) * max(1, |x_i|),
    filled symmetrically: f(x) once, two evaluations per diagonal element and
    four per pair i > j (2n^2 + 1 in all, none for n = 0)."""
    x = np.asarray(x, dtype=float)
    n = x.size
    H = np.empty((n, n))
    if n == 0:
        return H
    p = x.copy()
    below = [0.0] * n
    above = [0.0] * n
    for i in range(n):
        xi = float(x[i])
        h = _HESSIAN_STEP * max(1.0, abs(xi))
        below[i] = xi - h
        above[i] = xi + h
    f0 = f(p)
    for i in range(n):
        xi = float(x[i])
        p[i] = above[i]
        f_above = f(p)
        p[i] = below[i]
        f_below = f(p)
        p[i] = xi
        a = above[i] - xi
        b = xi - below[i]
        H[i, i] = 2 * ((f_above - f0) / a - (f0 - f_below) / b) / (a + b)
        for j in range(i):
            p[i] = above[i]
            p[j] = above[j]
            pp = f(p)
            p[j] = below[j]
            pm = f(p)
            p[i] = below[i]
            mm = f(p)
            p[j] = above[j]
            mp = f(p)
            p[i] = xi
            p[j] = x[j]
            value = ((pp - pm) - (mp - mm)) / ((above[i] - below[i]) * (above[j] - below[j]))
            H[i, j] = value
            H[j, i] = value
    return H


# ---- One run ----------------------------------------------------------------

def _wants_intermediate_result(callback):
    try:
        parameters = inspect.signature(callback).parameters
    except (TypeError, ValueError):
        return False
    return list(parameters) == ["intermediate_result"]


class _Run:
    """The Python side of one library run: the callables, the counters, the
    recorded exception, and the trampolines the library calls."""

    def __init__(self, lib, n, fun, args, jac, hess, callback, settings, spent):
        self.lib = lib
        self.n = n
        self.row = ctypes.c_double * n
        self.fun = fun
        self.args = args
        self.jac = jac
        self.hess = hess
        self.callback = callback
        self.intermediate = callback is not None and _wants_intermediate_result(callback)
        self.limit_of_one = settings["maxiter"] == 1
        self.budget = settings["maxfev"]
        self.spent = spent  # evaluations of earlier stages of the same call
        self.nfev = 0
        self.njev = 0
        self.nhev = 0
        self.runs = 0
        self.stopped = None  # "callback", "budget" or "exception" once this call stops
        self.error = None
        # Kept referenced for as long as the run object lives.
        self.c_objective = _lib.OBJECTIVE(self._objective)
        self.c_gate = _lib.CALLBACK(self._gate)
        self.c_gradient = _lib.GRADIENT(self._gradient)
        self.c_hessian = _lib.HESSIAN(self._hessian)

    @staticmethod
    def address(cfunction):
        return ctypes.cast(cfunction, ctypes.c_void_p).value

    # Stop requests ---------------------------------------------------------

    def request_stop(self, why):
        # A stop that someone else already requested stays theirs.
        if self.stopped is not None or self.lib.minimize_stop.value != 0:
            return
        self.lib.StopMinimize()
        self.stopped = why

    def fail(self, error):
        if self.error is None:
            self.error = error
        self.request_stop("exception")

    # Reading and writing the library's arrays --------------------------------

    def point(self, address):
        if self.n == 0 or not address:
            return np.empty(0)
        return np.array(self.row.from_address(address), dtype=float)

    def vector(self, address):
        return np.frombuffer(self.row.from_address(address), dtype=float)

    # The objective -----------------------------------------------------------

    def evaluate(self, x):
        """One counted evaluation at the numpy point x (a private copy)."""
        self.nfev += 1
        if self.error is not None:
            return math.nan
        try:
            return float(self.fun(x, *self.args))
        except BaseException as error:  # noqa: B902 - must not cross the C frames
            self.fail(error)
            return math.nan

    def _evaluate_copy(self, p):
        return self.evaluate(np.array(p, dtype=float))

    def _objective(self, address):
        try:
            return self.evaluate(self.point(address))
        except BaseException as error:  # noqa: B902
            self.fail(error)
            return math.nan

    # Providers -----------------------------------------------------------------

    def _gradient(self, f, x, g, n):
        try:
            self.njev += 1
            out = self.vector(g) if n > 0 else None
            if self.error is not None:
                if n > 0:
                    out[:] = math.nan
                return
            if self.jac is None:
                self.lib.Grad(f, x, g, n)
                return
            point = self.point(x)
            if self.jac == "scaled":
                value = scaled_gradient(self._evaluate_copy, point)
            elif self.jac == "scaled_forward":
                value = scaled_forward_gradient(self._evaluate_copy, point)
            else:
                value = np.asarray(self.jac(point, *self.args), dtype=float)
                if value.shape != (n,):
                    raise ValueError("valley: jac returned shape %s, expected (%d,)"
                                     % (value.shape, n))
            if self.error is not None:
                value = np.full(n, math.nan)
            if n > 0:
                out[:] = value
        except BaseException as error:  # noqa: B902
            self.fail(error)
            if n > 0:
                self.vector(g)[:] = math.nan

    def _rows(self, H, n):
        rows = (ctypes.c_void_p * n).from_address(H)
        return [self.vector(rows[i]) for i in range(n)]

    def _hessian(self, f, x, H, n):
        try:
            self.nhev += 1
            if self.error is not None:
                for row in (self._rows(H, n) if n > 0 else []):
                    row[:] = math.nan
                return
            if self.hess is None:
                self.lib.Hesse(f, x, H, n)
                return
            point = self.point(x)
            if self.hess == "scaled":
                value = scaled_hessian(self._evaluate_copy, point)
            else:
                value = np.asarray(self.hess(point, *self.args), dtype=float)
                if value.shape != (n, n):
                    raise ValueError("valley: hess returned shape %s, expected (%d, %d)"
                                     % (value.shape, n, n))
            if self.error is not None:
                value = np.full((n, n), math.nan)
            for i, row in enumerate(self._rows(H, n) if n > 0 else []):
                row[:] = value[i]
        except BaseException as error:  # noqa: B902
            self.fail(error)
            for row in (self._rows(H, n) if n > 0 else []):
                row[:] = math.nan

    # The gate ------------------------------------------------------------------

    def _gate(self, value, x, n):
        lib = self.lib
        try:
            if lib.iteration.value == 0:  # the first gate of every run finds 0
                self.runs += 1
            if self.callback is not None and self.error is None:
                point = self.point(x)
                if self.intermediate:
                    stop = self.callback(OptimizeResult(
                        x=point, fun=value, nit=lib.iteration.value,
                        nfev=self.spent + self.nfev))
                else:
                    stop = self.callback(point)
                if stop:
                    self.request_stop("callback")
        except BaseException as error:  # noqa: B902
            self.fail(error)
        # An exact limit of one iteration: the C limit is 1 for this run and
        # the second gate (iteration 1) raises the count to 2, so that the
        # library's own limit test ends the run there; the count is put back
        # to 1 after the run.
        if self.limit_of_one and lib.iteration.value >= 1:
            lib.iteration.value = 2
        if self.budget > 0 and self.spent + self.nfev >= self.budget:
            self.request_stop("budget")


def _run_stage(lib, export, variant, restart, x, fun, args, jac, hess, callback, settings,
               spent=0):
    """One run of an export (or one Restart sequence) on the numpy array x,
    updated in place. The caller holds the run lock. Returns the raw figures
    of the run; raises the recorded exception, if any, after the run state
    has been restored."""
    n = x.size
    if n > _INT_MAX:
        raise ValueError("valley: more than INT_MAX variables")
    run = _Run(lib, n, fun, args, jac, hess, callback, settings, spent)
    maxiter = settings["maxiter"]
    # At most M iterations: the C limit M - 1 lets M run (and 1 is special).
    limit = 0 if maxiter <= 0 else 1 if maxiter == 1 else maxiter - 1
    xtol, ftol = settings["xtol"], settings["ftol"]

    entry = getattr(lib, export)
    shim = None
    if variant is not None:
        def call(f, xp, count, tol_a, tol_b):
            return entry(f, xp, count, variant, tol_a, tol_b)
        # Restart repeats a five-argument method: a host function of that
        # shape stands in for the selector exports.
        shim = _lib.METHOD(call)
    else:
        call = entry

    saved = (lib.maxiteration.value, lib.Minimize_callback.value, lib.grad.value,
             lib.hesse.value)
    caller_stop = lib.minimize_stop.value != 0
    try:
        lib.SetMinimizeCallBack(run.address(run.c_gate))
        lib.SetGrad(run.address(run.c_gradient))
        lib.SetHesse(run.address(run.c_hessian))
        lib.SetMaxIteration(limit)
        objective = run.address(run.c_objective)
        point = x.ctypes.data
        if restart:
            method = run.address(shim) if shim is not None else lib.method_address(export)
            value = lib.Restart(method, objective, point, n, xtol, ftol)
        else:
            value = call(objective, point, n, xtol, ftol)
        # Read before maxiteration is restored.
        limit_hit = 0 < lib.maxiteration.value < lib.iteration.value
        if run.limit_of_one and lib.iteration.value == 2:
            lib.iteration.value = 1
        iterations = lib.iteration.value
        minerror = lib.minerror.value
    finally:
        lib.SetMaxIteration(saved[0])
        lib.SetMinimizeCallBack(saved[1])
        lib.SetGrad(saved[2])
        lib.SetHesse(saved[3])
        if run.stopped is not None and not caller_stop:
            lib.AllowMinimize()
    if run.error is not None:
        error = run.error
        run.error = None
        raise error.with_traceback(error.__traceback__)

    if not math.isfinite(value):
        status = Status.NON_FINITE
    elif minerror == 0:
        status = Status.CONVERGED
    elif run.stopped == "callback":
        status = Status.STOPPED_BY_CALLBACK
    elif run.stopped == "budget":
        status = Status.BUDGET_EXHAUSTED
    elif limit_hit:
        status = Status.ITERATION_LIMIT
    else:
        status = Status.STOPPED_EXTERNALLY
    return dict(fun=value, nit=iterations, nfev=run.nfev, njev=run.njev, nhev=run.nhev,
                nruns=run.runs, status=status, minerror=minerror)


# ---- The strategy ---------------------------------------------------------------

# method="solve", step for step the C++ front end's valley::solve
# (include/valley.hpp, docs/cpp.md), so that both give the same point bit for
# bit on the same problem. g is the "scaled_forward" gradient unless the
# caller gives a jac.
#
#   1. g at the start point. If Davidon's first trial step, 0.1 |g|_2, would
#      exceed 5 max(1, max |x_i|), Rosen limited to two iterations first: from
#      so steep a start a gradient method's line search is thrown into
#      another basin, while Rosen's steps adapt to each coordinate.
#   2. Davidon with g to the caller's tolerances.
#   3. g at Davidon's point. If some |g_i| max(1, |x_i|) exceeds
#      0.1 max(1, |f|), the gradient method stopped early (as on badly scaled
#      problems), and a Rosen polish goes on to the caller's tolerances. A
#      NON_FINITE end of Davidon by its own test puts the point back to where
#      Davidon began and runs the polish from there.
#
# The stages run under one hold of the run lock; the counters are summed
# over the stages and the two probes of g, the evaluation budget covers the
# whole call (checked at the stages' gates), and the status is that of the
# stage that ended the call: a stage that ends other than CONVERGED skips the
# rest, except for Davidon's NON_FINITE by its own test above and the Rosen start ending by
# its own limit of two iterations (a caller's maxiter below that limit is the
# one that applies and ends the call).
_SOLVE_LONG_FIRST_STEP = 5.0
_SOLVE_SMALL_GRADIENT = 0.1


def _probe_gradient(x, fun, args, jac, total):
    """One gradient at x outside any library run, counted into total."""
    n = x.size
    count = [0]

    def evaluate(p):
        count[0] += 1
        return float(fun(np.array(p, dtype=float), *args))

    total["njev"] += 1
    try:
        if jac == "scaled_forward":
            g = scaled_forward_gradient(evaluate, x)
        elif jac == "scaled":
            g = scaled_gradient(evaluate, x)
        else:
            g = np.asarray(jac(x.copy(), *args), dtype=float)
            if g.shape != (n,):
                raise ValueError("valley: jac returned shape %s, expected (%d,)" % (g.shape, n))
    finally:
        total["nfev"] += count[0]
    return [float(v) for v in g]


def _solve(lib, x, fun, args, jac, hess, callback, settings):
    gradient = jac if jac is not None else "scaled_forward"
    caller_limit = settings["maxiter"]
    total = dict(nit=0, nfev=0, njev=0, nhev=0, nruns=0)
    n = x.size

    def stage(export, limit):
        outcome = _run_stage(lib, export, None, False, x, fun, args, gradient, hess, callback,
                             dict(settings, maxiter=limit), spent=total["nfev"])
        for key in total:
            total[key] += outcome[key]
        return outcome

    def finish(outcome):
        outcome.update(total)
        return outcome

    g = _probe_gradient(x, fun, args, gradient, total)
    squares = 0.0
    largest = 1.0
    for i in range(n):
        squares += g[i] * g[i]
        largest = max(largest, abs(float(x[i])))
    if not 0.1 * math.sqrt(squares) <= _SOLVE_LONG_FIRST_STEP * largest:
        own_limit = caller_limit <= 0 or 2 < caller_limit
        outcome = stage("Rosen", 2 if own_limit else caller_limit)
        if own_limit and outcome["status"] == Status.ITERATION_LIMIT:
            outcome["status"] = Status.CONVERGED
        if outcome["status"] != Status.CONVERGED:
            return finish(outcome)

    before = x.copy()
    outcome = stage("Davidon", caller_limit)
    if outcome["minerror"] != 0:
        # A stop, the budget or the limit: the caller's word, even where the
        # value is not finite.
        return finish(outcome)
    if outcome["status"] == Status.NON_FINITE:
        x[:] = before
    else:
        g = _probe_gradient(x, fun, args, gradient, total)
        limit = _SOLVE_SMALL_GRADIENT * max(1.0, abs(outcome["fun"]))
        if all(abs(g[i]) * max(1.0, abs(float(x[i]))) <= limit for i in range(n)):
            return finish(outcome)

    return finish(stage("Rosen", caller_limit))


# ---- minimize ---------------------------------------------------------------------

def _settings(method, tol, options):
    options = dict(options or {})
    unknown = sorted(set(options) - set(_OPTION_NAMES))
    if unknown:
        raise ValueError("valley: unknown option(s) %s; the options are %s"
                         % (", ".join(map(repr, unknown)), ", ".join(_OPTION_NAMES)))
    default = DEFAULT_XTOL if tol is None else float(tol)
    settings = {
        "xtol": float(options.get("xtol", default)),
        "ftol": float(options.get("ftol", DEFAULT_FTOL if tol is None else float(tol))),
    }
    for key in ("maxiter", "maxfev"):
        value = options.get(key)
        if value is None:
            value = 0
        if isinstance(value, bool) or int(value) != value:
            raise ValueError("valley: option %r must be an integer" % key)
        value = int(value)
        if key == "maxiter" and value > _INT_MAX:
            raise ValueError("valley: maxiter above INT_MAX")
        settings[key] = value
    variant = options.get("variant")
    if method in ("cgrad", "quasinewton"):
        if variant is None or isinstance(variant, bool) or int(variant) != variant:
            raise ValueError("valley: method %r needs options['variant'] (an integer)" % method)
        settings["variant"] = int(variant)
    elif variant is not None:
        raise ValueError("valley: options['variant'] applies to 'cgrad' and 'quasinewton' only")
    else:
        settings["variant"] = None
    return settings


def _check_provider(name, provider):
    if provider is None or provider == "scaled" or callable(provider):
        return
    if name == "jac" and provider == "scaled_forward":
        return
    kinds = "None, 'scaled', 'scaled_forward'" if name == "jac" else "None, 'scaled'"
    raise ValueError("valley: %s must be %s or a callable, not %r" % (name, kinds, provider))


def minimize(fun, x0, method="fletcher", jac=None, hess=None, tol=None, options=None,
             callback=None, restart=False, args=()):
    """Minimises fun from x0 with one of the library's methods.

    fun(x, *args) -> float, with x a 1-d float array (a private copy).

    method: "rosen", "reeves", "pshenichny", "sdescent", "davidon",
    "fletcher" (default), "broyden", "newton"; "cgrad" and "quasinewton"
    with options["variant"]; or "solve", the composed strategy. Case is
    ignored.

    jac: None (the library's central differences, step 1e-8), "scaled"
    (central differences with steps scaled to the point), "scaled_forward"
    (forward differences with steps scaled to the point, n + 1 evaluations;
    the default of "solve"), or a callable jac(x, *args) -> array of n. Used
    by every method but "rosen".

    hess: None (the library's central second differences), "scaled", or a
    callable hess(x, *args) -> n x n array. Used by "newton" only.

    tol: sets both tolerances unless options names them.

    options:
      xtol     the coordinate tolerance (the library's tolA; default 1e-8);
      ftol     the value tolerance (the library's tolB; default 1e-12);
      maxiter  at most this many iterations per run (per repetition under
               restart); 0 or None: no limit. This is the exact count, not
               the library's limit (which lets one more run);
      maxfev   evaluation budget: the run is stopped at the first gate that
               finds at least this many evaluations made (finite differences
               included); 0 or None: none;
      variant  the selector of "cgrad" and "quasinewton".

    callback(xk) or callback(intermediate_result): called at the top of
    every iteration (and once more at the gate that ends a run cut off by
    the limit or a stop); returning True stops the run there.

    restart: repeat the method through the library's Restart until two runs
    return the same value.

    Returns an OptimizeResult with x, fun, nit (iterations of the last run;
    summed over the stages for "solve"), nfev (every objective call, finite
    differences included), njev and nhev (provider calls), nruns, status (a
    Status), success (status == CONVERGED) and message.

    Exceptions from fun, jac, hess or callback are raised again unchanged
    after the run, with the library's run state restored. A run started
    from inside a running one raises RuntimeError.
    """
    if not callable(fun):
        raise TypeError("valley: fun must be callable")
    if not isinstance(method, str) or method.lower() not in METHODS:
        raise ValueError("valley: unknown method %r; the methods are %s"
                         % (method, ", ".join(METHODS)))
    method = method.lower()
    _check_provider("jac", jac)
    _check_provider("hess", hess)
    if callback is not None and not callable(callback):
        raise TypeError("valley: callback must be callable")
    if not isinstance(args, tuple):
        args = (args,)
    settings = _settings(method, tol, options)
    x = np.array(x0, dtype=float, copy=True, order="C")
    if x.ndim == 0:
        x = x.reshape(1)
    if x.ndim != 1:
        raise ValueError("valley: x0 must be one-dimensional, not of shape %s" % (x.shape,))

    lib = _lib.library()
    with _run_lock:
        if method == "solve":
            if restart:
                raise ValueError("valley: method 'solve' repeats its stages itself; "
                                 "restart does not apply")
            outcome = _solve(lib, x, fun, args, jac, hess, callback, settings)
        else:
            outcome = _run_stage(lib, _EXPORTS[method], settings["variant"], bool(restart), x,
                                 fun, args, jac, hess, callback, settings)
    status = outcome["status"]
    return OptimizeResult(
        x=x, fun=outcome["fun"], nit=outcome["nit"], nfev=outcome["nfev"],
        njev=outcome["njev"], nhev=outcome["nhev"], nruns=outcome["nruns"], status=status,
        success=status == Status.CONVERGED, message=_MESSAGES[status])
