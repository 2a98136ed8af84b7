"""minimize(): a run of valley_minimize (valley_api.h) from Python callables,
with scipy.optimize.minimize's calling conventions.

The library decides everything about the run: the method, the differences,
the limits and the budget, the final check and the status. This module only
binds the Python callables to C function pointers, turns the library's
result into an OptimizeResult, and carries exceptions across the C frames.

Each call has its own trampolines (bound methods of a _Run) and its own
stop flag, and the package holds no lock of its own while a run is going
on: runs in several threads go ahead at the same time, a callable may start
a run of its own, and a child forked while another thread is inside a run
finds nothing locked.

Python exceptions cannot cross the library's C frames. A trampoline that
catches one records it, sets the run's stop flag (so the run ends at its
next gate) and from then on hands the library NaN without calling any more
user code; once valley_minimize has returned the recorded exception is
raised again, the same object with its original traceback. A
KeyboardInterrupt that the interpreter raises on entry to a trampoline,
before its own try block runs, is reported by ctypes to sys.unraisablehook
instead: the package's hook takes those for the run they belong to in the
same way, so that Ctrl-C during a run always ends it with
KeyboardInterrupt.
"""

import ctypes
import enum
import inspect
import math
import os
import sys
import warnings

import numpy as np

from . import _lib

try:  # scipy's result type and warning when scipy is there, so that they compare alike
    from scipy.optimize import OptimizeResult, OptimizeWarning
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

    class OptimizeWarning(UserWarning):
        """An option the method does not know (scipy's OptimizeWarning)."""


__all__ = ["minimize", "Status", "OptimizeResult", "OptimizeWarning", "scaled_gradient",
           "scaled_forward_gradient", "scaled_hessian", "stop_minimize", "METHODS",
           "SCIPY_NAMES"]


class Status(enum.IntEnum):
    """valley_status: how the run came out (docs/c-api.md has each rule)."""

    CONVERGED = 0
    STALLED = 1
    ITERATION_LIMIT = 2
    BUDGET_EXHAUSTED = 3
    STOPPED = 4
    NON_FINITE = 5
    INVALID_ARGUMENT = 6
    OUT_OF_MEMORY = 7
    CALLBACK_ERROR = 8


_MESSAGES = {
    Status.CONVERGED: "Optimization terminated successfully.",
    Status.STALLED: "The method ended by its own test where the gradient is not small: "
                    "the point is not a verified minimum.",
    Status.ITERATION_LIMIT: "Maximum number of iterations has been exceeded.",
    Status.BUDGET_EXHAUSTED: "Maximum number of function evaluations has been exceeded.",
    Status.STOPPED: "A stop was requested.",
    Status.NON_FINITE: "The final objective value or a coordinate is not finite.",
    Status.INVALID_ARGUMENT: "The library refused the arguments.",
    Status.OUT_OF_MEMORY: "The library could not allocate its work storage.",
    Status.CALLBACK_ERROR: "The progress callback reported an error.",
}
_STOP_ITERATION_MESSAGE = "`callback` raised `StopIteration`."
_CALLBACK_STOP_MESSAGE = "The callback requested a stop."

# valley_method values.
_METHOD_CODES = {"rosen": 0, "reeves": 1, "pshenichny": 2, "sdescent": 3, "davidon": 4,
                 "fletcher": 5, "broyden": 6, "newton": 7, "solve": 8, "bfgs": 9, "lbfgs": 10}
METHODS = tuple(_METHOD_CODES)
# scipy.optimize.minimize's names for the same families (lower case).
# "BFGS" is the library's own BFGS with a Wolfe line search; "L-BFGS" and
# scipy's "L-BFGS-B" (without bounds, which the library has none of) its
# limited-memory BFGS.
SCIPY_NAMES = {"l-bfgs": "lbfgs", "l-bfgs-b": "lbfgs", "cg": "reeves", "newton-cg": "newton"}
# The selector methods of the legacy interface: variants 1 to 3 are the
# fixed methods of the same update.
_SELECTORS = {"cgrad": ("reeves", "pshenichny", "sdescent"),
              "quasinewton": ("davidon", "fletcher", "broyden")}

# valley_differences values.
_FIXED, _SCALED, _FORWARD = 0, 1, 2
_JAC_STRINGS = {"scaled": _SCALED, "3-point": _SCALED, "scaled_forward": _FORWARD,
                "2-point": _FORWARD}
_HESS_STRINGS = ("scaled", "2-point", "3-point")

_OPTION_NAMES = ("xtol", "ftol", "gtol", "maxiter", "maxfev", "disp", "variant", "maxcor")
_INT_MAX = 2 ** 31 - 1
_NAN = math.nan
_SCALAR_MESSAGE = "The user-provided objective function must return a scalar value."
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


# ---- Stops and the interrupt hook -----------------------------------------------

# The runs in progress, by id. Only the GIL guards it (dict stores are
# atomic), so no lock can be left held in a forked child.
_active = {}


def stop_minimize():
    """Requests a stop of every run in progress, in any thread: each ends at
    its next gate with Status.STOPPED. Runs started afterwards are not
    affected."""
    lib = _lib.library()
    for run in list(_active.values()):
        lib.valley_request_stop(ctypes.byref(run.stop))


if hasattr(os, "register_at_fork"):
    # The runs of other threads do not exist in a forked child.
    os.register_at_fork(after_in_child=_active.clear)


_previous_hook = None


def _unraisable(unraisable):
    # ctypes reports an exception that escaped a trampoline here: one the
    # interpreter raised on entry, before the trampoline's own handler was
    # reached (a KeyboardInterrupt from a signal that arrived while the
    # library was running). It belongs to the run whose trampoline it is.
    run = getattr(unraisable.object, "__self__", None)
    if isinstance(run, _Run) and unraisable.exc_value is not None:
        run.fail(unraisable.exc_value)
        return
    (_previous_hook or sys.__unraisablehook__)(unraisable)


def _install_hook():
    global _previous_hook
    if sys.unraisablehook is not _unraisable:
        _previous_hook = sys.unraisablehook
        sys.unraisablehook = _unraisable


# ---- One run --------------------------------------------------------------------

def _wants_intermediate_result(callback):
    # scipy 1.11's rule: the new form when the only parameter is named so.
    try:
        parameters = inspect.signature(callback).parameters
    except (TypeError, ValueError):
        return False
    return list(parameters) == ["intermediate_result"]


def _scalar(value):
    """scipy's rule for the objective's value: a real scalar, or an array of
    one real element."""
    if isinstance(value, (str, bytes)) or np.iscomplexobj(value):
        raise ValueError(_SCALAR_MESSAGE)
    if not np.isscalar(value):
        try:
            value = np.asarray(value).item()
        except (TypeError, ValueError) as error:
            raise ValueError(_SCALAR_MESSAGE) from error
        if isinstance(value, (str, bytes, complex)):
            raise ValueError(_SCALAR_MESSAGE)
    return float(value)


class _Run:
    """The Python side of one valley_minimize call: the callables, the
    recorded exception, the stop flag and the trampolines."""

    def __init__(self, n, fun, args, jac, hess, callback):
        self.n = n
        self.row = ctypes.c_double * n
        self.fun = fun
        self.args = args
        self.jac = jac  # a callable, True (fun returns (f, g)) or None
        self.hess = hess  # a callable or None
        self.callback = callback
        self.intermediate = callback is not None and _wants_intermediate_result(callback)
        self.stop = ctypes.c_int(0)
        self.error = None
        self.stop_iteration = False
        self.callback_stop = False
        # jac=True: the gradient fun returned with its last value, and where.
        self.cached_at = None
        self.cached_gradient = None
        self.extra_fev = 0  # fun calls of the package's own, outside the library's count
        # The last 2n values and the last gradient the library asked for: the
        # final check's, at the final point, which the result's jac reuses.
        self.keep = 2 * n if n <= _RECENT_LIMIT else 0
        self.recent = {}
        self.last_gradient = None
        self.c_objective = _lib.API_OBJECTIVE(self._objective)
        self.c_gradient = _lib.API_GRADIENT(self._gradient)
        self.c_hessian = _lib.API_HESSIAN(self._hessian)
        self.c_progress = _lib.API_PROGRESS(self._progress)
        self.c_gate = _lib.API_PROGRESS(self._gate)

    @staticmethod
    def address(cfunction):
        return ctypes.cast(cfunction, ctypes.c_void_p).value

    def fail(self, error):
        if self.error is None:
            self.error = error
        self.stop.value = 1

    def point(self, address):
        if self.n == 0 or not address:
            return np.empty(0)
        return np.array(self.row.from_address(address), dtype=float)

    def remember(self, x, value):
        if self.keep:
            recent = self.recent
            recent[x.tobytes()] = value
            if len(recent) > self.keep:
                del recent[next(iter(recent))]

    def call_fun(self, x):
        """fun at the numpy point x: its value, and with jac=True the
        gradient kept for a gradient request at the same point."""
        value = self.fun(x, *self.args)
        if self.jac is True:
            value, gradient = value
            self.cached_gradient = self.shaped_gradient(gradient)
            self.cached_at = x.tobytes()
        return _scalar(value)

    def shaped_gradient(self, value):
        value = np.asarray(value, dtype=float)
        if value.shape == () and self.n == 1:
            value = value.reshape(1)
        if value.shape != (self.n,):
            raise ValueError("valley: jac returned shape %s, expected (%d,)"
                             % (value.shape, self.n))
        return value

    def gradient_at(self, x):
        if self.jac is True:
            if self.cached_at != x.tobytes():
                self.extra_fev += 1
                self.call_fun(x.copy())
            return self.cached_gradient
        return self.shaped_gradient(self.jac(x, *self.args))

    # The trampolines. Every one catches BaseException inside its own frame
    # and, in the handler, does nothing that could call Python code: the
    # interpreter raises a pending KeyboardInterrupt at a call, and a second
    # one escaping here would be lost to the run.

    def _objective(self, x, n, data):
        try:
            if self.error is not None:
                return _NAN
            point = self.point(x)
            value = self.call_fun(point)
            self.remember(point, value)
            return value
        except BaseException as error:  # noqa: B902 - must not cross the C frames
            if self.error is None:
                self.error = error
            self.stop.value = 1
            return _NAN

    def _gradient(self, x, g, n, data):
        try:
            out = np.frombuffer(self.row.from_address(g), dtype=float) if n > 0 else None
            if self.error is not None:
                if n > 0:
                    out[:] = _NAN
                return
            point = self.point(x)
            value = self.gradient_at(point)
            self.last_gradient = (point.tobytes(), value)
            if self.error is not None:
                value = _NAN
            if n > 0:
                out[:] = value
        except BaseException as error:  # noqa: B902
            if self.error is None:
                self.error = error
            self.stop.value = 1
            if n > 0:
                ctypes.memset(g, 0xff, 8 * n)  # all bits set: a NaN in every element

    def _hessian(self, x, h, n, data):
        try:
            out = (np.frombuffer((ctypes.c_double * (n * n)).from_address(h), dtype=float)
                   if n > 0 else None)
            if self.error is not None:
                if n > 0:
                    out[:] = _NAN
                return
            value = np.asarray(self.hess(self.point(x), *self.args), dtype=float)
            if value.shape != (n, n):
                raise ValueError("valley: hess returned shape %s, expected (%d, %d)"
                                 % (value.shape, n, n))
            if n > 0:
                out[:] = _NAN if self.error is not None else value.reshape(-1)
        except BaseException as error:  # noqa: B902
            if self.error is None:
                self.error = error
            self.stop.value = 1
            if n > 0:
                ctypes.memset(h, 0xff, 8 * n * n)

    def _gate(self, progress, data):
        # The gates of a run whose callback sees its steps: they end the run
        # only once an exception is on its way out.
        return 1 if self.error is not None else 0

    def _progress(self, progress, data):
        try:
            if self.error is not None:
                return 1
            if self.callback is None:
                return 0
            p = progress.contents
            point = self.point(p.x)
            try:
                if self.intermediate:
                    stop = self.callback(OptimizeResult(x=point, fun=p.value, nit=p.iteration,
                                                        nfev=p.evaluations + self.extra_fev))
                else:
                    stop = self.callback(point)
            except StopIteration:
                self.stop_iteration = True
                return 1
            if stop:
                self.callback_stop = True
                return 1
            return 0
        except BaseException as error:  # noqa: B902
            if self.error is None:
                self.error = error
            self.stop.value = 1
            return 1


# ---- minimize ---------------------------------------------------------------------

def _method_code(method, variant):
    name = "fletcher" if method is None else method
    if not isinstance(name, str):
        raise ValueError("valley: method must be a string, not %r" % (method,))
    name = name.lower()
    name = SCIPY_NAMES.get(name, name)
    if name in _SELECTORS:
        if variant is None or isinstance(variant, bool) or int(variant) != variant:
            raise ValueError("valley: method %r needs options['variant'] (an integer)" % method)
        if not 1 <= int(variant) <= 3:
            raise ValueError("valley: method %r: variant %r has no run in the library's "
                             "re-entrant interface; the variants are 1, 2 and 3"
                             % (method, variant))
        return name, _METHOD_CODES[_SELECTORS[name][int(variant) - 1]]
    if variant is not None:
        raise ValueError("valley: options['variant'] applies to 'cgrad' and 'quasinewton' only")
    if name not in _METHOD_CODES:
        raise ValueError("valley: unknown method %r; the methods are %s, scipy's names %s, "
                         "and 'cgrad' and 'quasinewton' with options['variant']"
                         % (method, ", ".join(METHODS),
                            ", ".join("%s (%s)" % (s, m) for s, m in
                                      (("BFGS", "bfgs"), ("L-BFGS", "lbfgs"),
                                       ("L-BFGS-B", "lbfgs"), ("CG", "reeves"),
                                       ("Newton-CG", "newton")))))
    return name, _METHOD_CODES[name]


def _tolerances(tol):
    """(tol_x, tol_f, tol_g) for the scipy-style tol (docs/python.md says
    why): the step test at tol, the value test at tol², which a change of
    the value near a minimum reaches only where the steps are of order tol,
    and the final check at tol, not below the rounding floor of its
    differences."""
    if tol is None:
        return 1e-8, 1e-12, 1e-5
    tol = float(tol)
    return tol * tol, tol * tol, max(tol, _GRADIENT_FLOOR)


# The final check's central differences have an error of about eps^(2/3)
# relative to the value's scale; a gradient tolerance much below that could
# never be met.
_GRADIENT_FLOOR = 1e-5
# Above this many variables the values are not kept for the result's jac
# (2n points of n doubles each); it is evaluated afresh.
_RECENT_LIMIT = 256


def _settings(tol, options):
    options = dict(options or {})
    unknown = [key for key in options if key not in _OPTION_NAMES]
    if unknown:
        warnings.warn("Unknown solver options: %s" % ", ".join(map(str, unknown)),
                      OptimizeWarning, stacklevel=3)
    tol_x, tol_f, tol_g = _tolerances(tol)
    settings = {
        "tol_x": float(options["xtol"]) if options.get("xtol") is not None else tol_x,
        "tol_f": float(options["ftol"]) if options.get("ftol") is not None else tol_f,
        "tol_g": float(options["gtol"]) if options.get("gtol") is not None else tol_g,
        "disp": bool(options.get("disp", False)),
        "variant": options.get("variant"),
    }
    for key in ("maxiter", "maxfev", "maxcor"):
        value = options.get(key)
        if value is None:
            value = 0
        if isinstance(value, bool) or int(value) != value:
            raise ValueError("valley: option %r must be an integer" % key)
        value = max(0, int(value))
        if key in ("maxiter", "maxcor") and value > _INT_MAX:
            raise ValueError("valley: %s above INT_MAX" % key)
        settings[key] = value
    return settings


def _providers(jac, hess):
    """(gradient callable or True or None, Hessian callable or None,
    valley_differences) for jac and hess."""
    if jac is True or callable(jac):
        gradient = jac
        differences = _FIXED
    elif jac is None or jac is False:
        gradient = None
        differences = _FIXED
    elif isinstance(jac, str) and jac in _JAC_STRINGS:
        gradient = None
        differences = _JAC_STRINGS[jac]
    else:
        raise ValueError("valley: jac must be None, True, '2-point', '3-point', 'scaled', "
                         "'scaled_forward' or a callable, not %r" % (jac,))
    if hess is None or callable(hess):
        hessian = hess
    elif isinstance(hess, str) and hess in _HESS_STRINGS:
        hessian = None
        # The library's scaled Hessian comes with either scaled gradient;
        # without a gradient choice, the central one.
        if differences == _FIXED:
            differences = _SCALED
    else:
        raise ValueError("valley: hess must be None, 'scaled', '2-point', '3-point' or a "
                         "callable, not %r" % (hess,))
    return gradient, hessian, differences


def _disp(result):
    print(result.message)
    print("         Current function value: %f" % result.fun)
    print("         Iterations: %d" % result.nit)
    print("         Function evaluations: %d" % result.nfev)
    print("         Gradient evaluations: %d" % result.njev)


def minimize(fun, x0, args=(), method="fletcher", jac=None, hess=None, tol=None,
             callback=None, options=None, restart=False):
    """Minimises fun from x0 with one of the library's methods, through
    valley_minimize; docs/python.md describes every argument and field.

    fun(x, *args) -> float (or (float, gradient) with jac=True); x is a
    private 1-d float64 copy.

    method (case ignored): "rosen", "reeves", "pshenichny", "sdescent",
    "davidon", "fletcher" (the default; also None), "broyden", "newton",
    "solve", "bfgs", "lbfgs"; scipy's "BFGS" (bfgs), "L-BFGS" and "L-BFGS-B"
    (lbfgs, no bounds), "CG" (reeves), "Newton-CG" (newton);
    "cgrad" and "quasinewton" with options["variant"] 1 to 3.

    jac: None (the library's differences, step 1e-8), True, "2-point"
    (scaled forward differences), "3-point" (scaled central differences),
    "scaled" (= "3-point"), "scaled_forward" (= "2-point"), or a callable.
    hess (newton): None, "2-point"/"3-point"/"scaled" (the scaled central
    Hessian), or a callable returning the n x n array.

    tol: tol_x = tol, tol_f = tol**2, tol_g = max(tol, 1e-8).
    options: xtol, ftol, gtol (each overrides tol), maxiter (exactly; 0 or
    None: none), maxfev (the evaluation budget, checked at every gate), disp,
    variant, maxcor (the pairs lbfgs keeps; 0 or None: 8). Unknown keys: an OptimizeWarning.

    nit, maxiter and the callback count accepted steps for the gradient-based
    methods, as scipy's do, stages for rosen and the core's iterations for
    solve. callback(xk) or callback(intermediate_result); returning True or
    raising StopIteration ends the run with Status.STOPPED.

    Returns an OptimizeResult: x, fun, jac, nit, nfev, njev, nhev, nruns,
    status (a Status), success (status is CONVERGED), message, end.
    Exceptions from fun, jac, hess or callback, and KeyboardInterrupt, come
    out unchanged once the run is over.
    """
    if not callable(fun):
        raise TypeError("valley: fun must be callable")
    if callback is not None and not callable(callback):
        raise TypeError("valley: callback must be callable")
    if not isinstance(args, tuple):
        args = (args,)
    settings = _settings(tol, options)
    name, code = _method_code(method, settings["variant"])
    if name == "solve" and restart:
        raise ValueError("valley: method 'solve' repeats its stages itself; "
                         "restart does not apply")
    gradient, hessian, differences = _providers(jac, hess)
    x = np.array(x0, dtype=float, copy=True, order="C")
    if x.ndim == 0:
        x = x.reshape(1)
    if x.ndim != 1:
        raise ValueError("valley: x0 must be one-dimensional, not of shape %s" % (x.shape,))
    n = x.size

    lib = _lib.library()
    _install_hook()
    run = _Run(n, fun, args, gradient, hessian, callback)
    opts = _lib.Options()
    lib.valley_options_init(ctypes.byref(opts))
    opts.tol_x = settings["tol_x"]
    opts.tol_f = settings["tol_f"]
    opts.tol_g = settings["tol_g"]
    # The gradient-based methods report every accepted step: for them nit,
    # maxiter and the callback count steps, as scipy's do. Rosen counts its
    # stages and solve the core's iterations.
    per_step = code not in (_METHOD_CODES["rosen"], _METHOD_CODES["solve"])
    if per_step:
        opts.max_steps = settings["maxiter"]
    else:
        opts.max_iterations = settings["maxiter"]
    opts.max_evaluations = settings["maxfev"]
    opts.memory = settings["maxcor"]
    opts.gradient = run.address(run.c_gradient) if gradient is not None else None
    opts.hessian = run.address(run.c_hessian) if hessian is not None else None
    opts.differences = differences
    if per_step:
        opts.step = run.address(run.c_progress)
        opts.progress = run.address(run.c_gate)
    else:
        opts.progress = run.address(run.c_progress)
    opts.restart = 1 if restart else 0
    opts.stop = ctypes.pointer(run.stop)
    # The quasi-Newton methods hand over their final metric, the estimate of
    # the inverse Hessian that scipy's BFGS returns as hess_inv.
    metric = None
    if code in (_METHOD_CODES["davidon"], _METHOD_CODES["fletcher"], _METHOD_CODES["broyden"],
                _METHOD_CODES["bfgs"]):
        metric = np.full((n, n), np.nan)
        opts.metric = metric.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
    out = _lib.Result()
    key = id(run)
    _active[key] = run
    try:
        lib.valley_minimize(code, run.address(run.c_objective), None,
                            x.ctypes.data if n > 0 else None, n, ctypes.byref(opts),
                            ctypes.byref(out))
    finally:
        _active.pop(key, None)
    if run.error is not None:
        error = run.error
        run.error = None  # no cycle through the traceback's frames
        raise error

    status = Status(out.status)
    nfev = out.evaluations + run.extra_fev
    njev = out.gradient_calls
    # The gradient at the final point: the one the final check took there
    # (the host's, or the central differences of the values it evaluated),
    # or, where the run ended without the check, one more gradient, counted
    # in njev and nfev.
    here = x.tobytes()
    if status in (Status.INVALID_ARGUMENT, Status.OUT_OF_MEMORY):
        final_gradient = np.full(n, _NAN)
    elif gradient is not None:
        if run.last_gradient is not None and run.last_gradient[0] == here:
            final_gradient = np.array(run.last_gradient[1], dtype=float)
        else:
            before = run.extra_fev
            final_gradient = np.array(run.gradient_at(x.copy()), dtype=float)
            nfev += run.extra_fev - before
            njev += 1
    else:
        counted = [0]
        fresh = [False]

        def probe(p):
            value = run.recent.get(p.tobytes())
            if value is not None:
                return value
            fresh[0] = True
            counted[0] += 1
            return run.call_fun(p.copy())

        final_gradient = scaled_gradient(probe, x)
        nfev += counted[0]
        njev += 1 if fresh[0] else 0
    message = _MESSAGES[status]
    if status is Status.STOPPED:
        if run.stop_iteration:
            message = _STOP_ITERATION_MESSAGE
        elif run.callback_stop:
            message = _CALLBACK_STOP_MESSAGE
    result = OptimizeResult(
        x=x, fun=float(out.value), jac=final_gradient,
        nit=int(out.steps if per_step else out.iterations), nfev=int(nfev),
        njev=int(njev), nhev=int(out.hessian_calls), nruns=int(out.runs), status=status,
        success=status is Status.CONVERGED, message=message,
        end=lib.valley_end_name(out.end).decode())
    if metric is not None and status not in (Status.INVALID_ARGUMENT, Status.OUT_OF_MEMORY):
        result["hess_inv"] = metric
    if settings["disp"]:
        _disp(result)
    return result
