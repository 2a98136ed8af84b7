"""minimize(): a run of valley_minimize (valley_api.h) from Python callables,
with scipy.optimize.minimize's calling conventions.

The library decides everything about the run: the defaults, the checks of
every value and their messages, what each method uses and reports, the
differences, the limits and the budget, the final check, the gradient at the
final point, the status and its message. This module only spells scipy's
arguments as the library's options (and refuses an integer that the option's
C type cannot hold, rather than let it wrap), binds the Python callables to
C function pointers, turns the library's result into an OptimizeResult and
its refusals into ValueError, and carries exceptions across the C frames.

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
import inspect
import math
import operator
import os
import sys
import warnings
from typing import TYPE_CHECKING, Any, Callable, Dict, Mapping, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _lib

try:  # scipy's result type and warning when scipy is there, so that they compare alike
    from scipy.optimize import OptimizeResult, OptimizeWarning
except ImportError:  # pragma: no cover - exercised only without scipy
    class OptimizeResult(dict):  # type: ignore[no-redef]
        """A dict whose keys are also attributes (scipy's OptimizeResult shape)."""

        def __getattr__(self, name):
            try:
                return self[name]
            except KeyError as error:
                raise AttributeError(name) from error

        __setattr__ = dict.__setitem__  # type: ignore[assignment]
        __delattr__ = dict.__delitem__  # type: ignore[assignment]

        def __dir__(self):
            return list(self.keys())

        def __repr__(self):
            if not self:
                return self.__class__.__name__ + "()"
            width = max(map(len, self.keys())) + 1
            return "\n".join(k.rjust(width) + ": " + repr(v) for k, v in sorted(self.items()))

    class OptimizeWarning(UserWarning):  # type: ignore[no-redef]
        """An option the method does not know (scipy's OptimizeWarning)."""


__all__ = ["minimize", "Status", "OptimizeResult", "OptimizeWarning", "scaled_gradient",
           "scaled_forward_gradient", "scaled_hessian", "stop_minimize", "METHODS",
           "SCIPY_NAMES"]


def __getattr__(name):
    # Status and METHODS are the loaded library's: asking for them loads it.
    if name == "Status":
        return _lib.library().Status
    if name == "METHODS":
        return tuple(m.name for m in _lib.library().methods)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


_STOP_ITERATION_MESSAGE = "`callback` raised `StopIteration`."
_CALLBACK_STOP_MESSAGE = "The callback requested a stop."

# Other names of the library's methods (lower case): "l-bfgs" is its
# limited-memory BFGS, with the library's own conventions as its names.
SCIPY_NAMES = {"l-bfgs": "lbfgs", "l-bfgs-b": "lbfgs", "cg": "nonlinear_cg",
               "newton-cg": "newton_cg"}
_ALIASES = {"l-bfgs": "lbfgs"}

_INF = math.inf


class _ScipyMethod:
    """One of scipy.optimize.minimize's methods that the library answers to:
    the library's method, scipy's option keys spelt as the library's fields,
    the fields scipy's tol sets, the keys scipy's method takes that name no
    field, and the library's fields set to what scipy's method does where
    that differs from the library's defaults (scipy's gradient norm, its
    iteration limits, no value or step test where scipy's method has
    none)."""

    def __init__(self, title, method, fields, tol, known, defaults, uses_hessian=False):
        self.title, self.method, self.fields, self.tol = title, method, fields, tol
        self.known, self.defaults, self.uses_hessian = known, defaults, uses_hessian


_SCIPY = {
    "bfgs": _ScipyMethod(
        "BFGS", "bfgs",
        {"gtol": "tol_g", "norm": "gradient_norm", "maxiter": "max_steps", "xrtol": "tol_x",
         "eps": "difference_step"},
        ("tol_g",), ("disp", "return_all"),
        {"gradient_norm": _INF, "tol_f": -1.0, "tol_x": 0.0, "max_steps": 200}),
    "cg": _ScipyMethod(
        "CG", "nonlinear_cg",
        {"gtol": "tol_g", "norm": "gradient_norm", "maxiter": "max_steps",
         "eps": "difference_step"},
        ("tol_g",), ("disp", "return_all"),
        {"gradient_norm": _INF, "tol_f": -1.0, "tol_x": 0.0, "max_steps": 200}),
    # maxcor: scipy documents 10 pairs as L-BFGS-B's default, and a run under
    # scipy's name keeps it (with bounds too); the library's own default,
    # for "lbfgs" and "lbfgsb", stays its own.
    "l-bfgs-b": _ScipyMethod(
        "L-BFGS-B", "lbfgs",
        {"maxcor": "memory", "ftol": "tol_f", "gtol": "tol_g", "maxfun": "max_evaluations",
         "maxiter": "max_steps", "eps": "difference_step"},
        ("tol_f", "tol_g"), ("disp", "iprint", "maxls"),
        {"gradient_norm": _INF, "tol_f": -1.0, "tol_x": 0.0, "max_steps": 15000,
         "max_evaluations": 15000, "memory": 10}),
    "newton-cg": _ScipyMethod(
        "Newton-CG", "newton_cg",
        {"xtol": "tol_x", "maxiter": "max_steps", "eps": "difference_step"}, ("tol_x",),
        ("disp", "return_all"), {"max_steps": 200}, uses_hessian=True),
}
# scipy's messages, by the library's status, for BFGS, CG and Newton-CG
# (scipy's _status_message) and for L-BFGS-B (its Fortran code's words);
# the library's own message is valley_message. A stop keeps the package's
# own message.
_SCIPY_MESSAGES = {
    "converged": "Optimization terminated successfully.",
    "iteration_limit": "Maximum number of iterations has been exceeded.",
    "budget_exhausted": "Maximum number of function evaluations has been exceeded.",
    "stalled": "Desired error not necessarily achieved due to precision loss.",
    "non_finite": "NaN result encountered.",
}
_LBFGSB_MESSAGES = {
    "converged": "CONVERGENCE: NORM_OF_PROJECTED_GRADIENT_<=_PGTOL",
    "iteration_limit": "STOP: TOTAL NO. of ITERATIONS REACHED LIMIT",
    "budget_exhausted": "STOP: TOTAL NO. of f AND g EVALUATIONS EXCEEDS LIMIT",
    "stalled": "ABNORMAL_TERMINATION_IN_LNSRCH",
    "non_finite": "ABNORMAL_TERMINATION_IN_LNSRCH",
}
# scipy's words for an end of L-BFGS-B's that has its own (scipy's
# minimize says so where every variable is fixed by the bounds).
_LBFGSB_END_MESSAGES = {"all_fixed": "All independent variables were fixed by bounds."}
# scipy's status integers by the library's status: 0 success, 1 a limit
# (iterations or evaluations), 2 the method could not get further (scipy's
# precision loss), 3 NaN; 99 a stop asked for by the callback (scipy 1.11's).
_SCIPY_STATUS = {"converged": 0, "iteration_limit": 1, "budget_exhausted": 1, "stalled": 2,
                 "non_finite": 3, "stopped": 99, "callback_error": 99, "out_of_memory": 4}

# The selector methods of the legacy interface: variants 1 to 3 are the
# fixed methods of the same update.
_SELECTORS = {"cgrad": ("reeves", "pshenichny", "sdescent"),
              "quasinewton": ("davidon", "fletcher", "broyden")}

# valley_differences values.
_FIXED, _SCALED, _FORWARD = 0, 1, 2
_JAC_STRINGS = {"scaled": _SCALED, "3-point": _SCALED, "scaled_forward": _FORWARD,
                "2-point": _FORWARD}
_HESS_STRINGS = ("scaled", "2-point", "3-point")

# The options keys: scipy's spelling of the library's fields, and the
# package's own keys (disp, variant).
_FIELDS = {"xtol": "tol_x", "ftol": "tol_f", "gtol": "tol_g", "maxfev": "max_evaluations",
           "maxcor": "memory", "maxruns": "max_runs", "norm": "gradient_norm",
           "eps": "difference_step"}
_OPTION_NAMES = ("xtol", "ftol", "gtol", "maxiter", "maxfev", "maxcor", "maxruns", "norm", "eps",
                 "disp", "iprint", "variant")
_NAN = math.nan
_SCALAR_MESSAGE = "The user-provided objective function must return a scalar value."


# ---- Stops and the interrupt hook -----------------------------------------------

# The runs in progress, by id. Only the GIL guards it (dict stores are
# atomic), so no lock can be left held in a forked child.
_active: Dict[int, Any] = {}


def stop_minimize() -> None:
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
    """The Python side of one call into the library (a run, or an estimate
    of differences): the callables, the recorded exception, the stop flag
    and the trampolines."""

    if TYPE_CHECKING:  # the attributes a call adds as it needs them
        log: Any
        log_step: Any

        def __getattr__(self, name: str) -> Any: ...

    def __init__(self, n, fun, args=(), jac=None, hess=None, callback=None, hessp=None,
                 allvecs=None):
        self.n = n
        self.row = ctypes.c_double * n
        self.fun = fun
        self.args = args
        self.jac = jac  # a callable, True (fun returns (f, g)) or None
        self.hess = hess  # a callable or None
        self.hessp = hessp  # a callable or None
        self.allvecs = allvecs  # a list that receives every accepted point, or None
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
        self.c_objective = _lib.API_OBJECTIVE(self._objective)
        self.c_gradient = _lib.API_GRADIENT(self._gradient)
        self.c_hessian = _lib.API_HESSIAN(self._hessian)
        self.c_hessp = _lib.API_HESSP(self._hessp)
        self.c_progress = _lib.API_PROGRESS(self._progress)
        self.c_gate = _lib.API_PROGRESS(self._gate)
        self.Progress = _lib.library().Progress
        self.log = None  # the library's valley_log, where the run prints one
        self.c_write = _lib.LOG_WRITE(self._write)

    @staticmethod
    def address(cfunction):
        return ctypes.cast(cfunction, ctypes.c_void_p).value

    def fail(self, error):
        if self.error is None:
            self.error = error
        self.stop.value = 1

    def raise_recorded(self):
        if self.error is not None:
            error = self.error
            self.error = None  # no cycle through the traceback's frames
            raise error

    def point(self, address):
        if self.n == 0 or not address:
            return np.empty(0)
        return np.array(self.row.from_address(address), dtype=float)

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
            return self.call_fun(self.point(x))
        except BaseException as error:  # noqa: B902 - must not cross the C frames
            if self.error is None:
                self.error = error
            self.stop.value = 1
            return _NAN

    def _fill(self, address, size, compute):
        """Writes compute(), size doubles, at address: NaN instead once an
        exception is on its way out, without calling compute."""
        out = (np.frombuffer((ctypes.c_double * size).from_address(address), dtype=float)
               if size > 0 else None)
        if self.error is not None:
            if size > 0:
                out[:] = _NAN
            return
        value = compute()
        if size > 0:
            out[:] = _NAN if self.error is not None else value

    def _shaped(self, name, value, shape):
        value = np.asarray(value, dtype=float)
        if value.shape == () and shape == (1,):
            value = value.reshape(1)
        if value.shape != shape:
            raise ValueError("valley: %s returned shape %s, expected %s"
                             % (name, value.shape, shape))
        return value.reshape(-1)

    def _gradient(self, x, g, n, data):
        try:
            self._fill(g, n, lambda: self.gradient_at(self.point(x)))
        except BaseException as error:  # noqa: B902
            if self.error is None:
                self.error = error
            self.stop.value = 1
            if n > 0:
                ctypes.memset(g, 0xff, 8 * n)  # all bits set: a NaN in every element

    def _hessian(self, x, h, n, data):
        try:
            self._fill(h, n * n, lambda: self._shaped(
                "hess", self.hess(self.point(x), *self.args), (n, n)))
        except BaseException as error:  # noqa: B902
            if self.error is None:
                self.error = error
            self.stop.value = 1
            if n > 0:
                ctypes.memset(h, 0xff, 8 * n * n)

    def _hessp(self, x, v, hv, n, data):
        try:
            self._fill(hv, n, lambda: self._shaped(
                "hessp", self.hessp(self.point(x), self.point(v), *self.args), (n,)))
        except BaseException as error:  # noqa: B902
            if self.error is None:
                self.error = error
            self.stop.value = 1
            if n > 0:
                ctypes.memset(hv, 0xff, 8 * n)

    def _gate(self, progress, data):
        # The gates of a run whose callback sees its steps: they end the run
        # only once an exception is on its way out.
        return 1 if self.error is not None else 0

    def _write(self, line, data):
        try:
            if self.error is None:
                sys.stdout.write(line.decode("utf-8", "replace"))
        except BaseException as error:  # noqa: B902
            self.error = error
            self.stop.value = 1

    def _progress(self, progress, data):
        try:
            if self.error is not None:
                return 1
            if self.log is not None:
                self.log_step(ctypes.byref(self.log), progress)
                if self.error is not None:
                    return 1
            if self.callback is None and self.allvecs is None:
                return 0
            p = self.Progress.from_address(progress)
            point = self.point(p.x)
            if self.allvecs is not None:
                self.allvecs.append(point.copy())
            if self.callback is None:
                return 0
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


# ---- The library's differences ------------------------------------------------

def _estimate(estimate, kind, f, x, shape):
    lib = _lib.library()
    _install_hook()
    x = np.array(x, dtype=float, copy=True, order="C")
    if x.ndim != 1:
        raise ValueError("valley: x must be one-dimensional, not of shape %s" % (x.shape,))
    n = x.size
    out = np.empty(shape(n))
    run = _Run(n, f)
    made = getattr(lib, estimate)(kind, run.address(run.c_objective), None,
                                  x.ctypes.data if n else None, out.ctypes.data if n else None, n)
    run.raise_recorded()
    if made == -2:
        raise MemoryError("valley: %s could not allocate its scratch point" % estimate)
    if made < 0:
        raise ValueError("valley: %s refused its arguments (%d)" % (estimate, made))
    return out


def scaled_gradient(f: Callable[[np.ndarray], float], x: npt.ArrayLike) -> np.ndarray:
    """The library's central-difference gradient of f at x, as a run takes
    it with jac="3-point" (valley_estimate_gradient with
    VALLEY_DIFFERENCES_SCALED): 2n evaluations of f, each at a scratch
    copy of x."""
    return _estimate("valley_estimate_gradient", _SCALED, f, x, lambda n: n)


def scaled_forward_gradient(f: Callable[[np.ndarray], float],
                            x: npt.ArrayLike) -> np.ndarray:
    """The library's forward-difference gradient of f at x, as a run takes
    it with jac="2-point" (VALLEY_DIFFERENCES_FORWARD): n + 1 evaluations,
    none for n = 0."""
    return _estimate("valley_estimate_gradient", _FORWARD, f, x, lambda n: n)


def scaled_hessian(f: Callable[[np.ndarray], float], x: npt.ArrayLike) -> np.ndarray:
    """The library's central-difference Hessian of f at x, as a run of
    newton takes it with hess="3-point" (valley_estimate_hessian with
    VALLEY_DIFFERENCES_SCALED), an n x n array: 2n^2 + 1 evaluations, none
    for n = 0."""
    return _estimate("valley_estimate_hessian", _SCALED, f, x, lambda n: (n, n))


# ---- minimize ---------------------------------------------------------------------

def _method(lib, method, variant, bounded=False):
    """The library's description of the method that `method` (and, for a
    selector, `variant`) names, and the _ScipyMethod whose conventions the
    run follows (None: the library's own). With bounds, scipy's L-BFGS-B
    (and the library's lbfgs) is the library's bounded method."""
    if method is None:
        # scipy's choice: L-BFGS-B with bounds, BFGS without.
        method = "L-BFGS-B" if bounded else "BFGS"
    if not isinstance(method, str):
        raise ValueError("valley: method must be a string, not %r" % (method,))
    names = [info.name for info in lib.methods]
    scipy = None
    if method in names:
        name = method
    elif method.lower() in _SCIPY:
        scipy = _SCIPY[method.lower()]
        name = scipy.method
    else:
        name = method.lower()
        name = _ALIASES.get(name, name)
    if name in _SELECTORS:
        if variant is None or isinstance(variant, bool) or int(variant) != variant:
            raise ValueError("valley: method %r needs options['variant'] (an integer)" % method)
        if not 1 <= int(variant) <= 3:
            raise ValueError("valley: method %r: variant %r has no run in the library's "
                             "re-entrant interface; the variants are 1, 2 and 3"
                             % (method, variant))
        name = _SELECTORS[name][int(variant) - 1]
    elif variant is not None:
        raise ValueError("valley: options['variant'] applies to 'cgrad' and 'quasinewton' only")
    if bounded and name == "lbfgs":
        name = "lbfgsb"
    for info in lib.methods:
        if info.name == name:
            return info, scipy
    raise ValueError("valley: unknown method %r; the methods are %s, scipy's names %s, "
                     "and 'cgrad' and 'quasinewton' with options['variant']"
                     % (method, ", ".join(names),
                        ", ".join("%s (%s)" % (m.title, m.method) for m in _SCIPY.values())))


def _real(key, value):
    if isinstance(value, (str, bytes)):
        raise ValueError("valley: %s must be a real number, not %r" % (key, value))
    return float(value)


def _integer(lib, key, field, value):
    """value as the C integer of the field `field`, which the option `key`
    sets: refused unless it is an integer that type holds."""
    if isinstance(value, (bool, str, bytes)):
        raise ValueError("valley: option %r must be an integer, not %r" % (key, value))
    try:
        number = operator.index(value)
    except TypeError:
        try:
            integral = float(value).is_integer()
        except (TypeError, ValueError):
            integral = False
        if not integral:
            raise ValueError("valley: option %r must be an integer, not %r"
                             % (key, value)) from None
        number = int(float(value))
    low, high = lib.integer_range(field)
    if not low <= number <= high:
        raise ValueError("valley: option %r is %d, outside %d to %d, the range of %s (a C %s)"
                         % (key, number, low, high, field, lib.Options._types_[field]))
    return number


def _set(lib, opts, key, field, value):
    if lib.Options._types_[field] == "double":
        setattr(opts, field, _real(key, value))
    else:
        setattr(opts, field, _integer(lib, key, field, value))


def _settings(lib, opts, info, tol, options):
    """Writes tol and the options into opts, the library's valley_options
    with its defaults; returns disp, the package's own key (variant has
    chosen the method already)."""
    options = dict(options or {})
    unknown = [key for key in options if key not in _OPTION_NAMES]
    if unknown:
        warnings.warn("Unknown solver options: %s" % ", ".join(map(str, unknown)),
                      OptimizeWarning, stacklevel=3)
    if tol is not None:
        # The step and value tests at tol·|tol| (tol², keeping its sign),
        # the final check at tol but not below the library's own tol_g,
        # which its differences can verify (docs/python.md says why).
        tol = _real("tol", tol)
        opts.tol_x = opts.tol_f = tol * abs(tol)
        if not tol < opts.tol_g:
            opts.tol_g = tol
    # maxiter counts what the method reports: its accepted steps where it
    # reports them (as scipy's nit), its iterations otherwise.
    fields = dict(_FIELDS, maxiter="max_steps" if info.steps else "max_iterations")
    for key, field in fields.items():
        value = options.get(key)
        if value is not None:
            _set(lib, opts, key, field, value)
    return bool(options.get("disp", False))


def _scipy_settings(lib, opts, scipy, n, tol, options):
    """The same for one of scipy's methods, in scipy's terms: its keys, its
    tol, its defaults. Returns (disp, return_all)."""
    options = dict(options or {})
    unknown = [key for key in options if key not in scipy.fields and key not in scipy.known]
    if unknown:
        warnings.warn("Unknown solver options: %s" % ", ".join(map(str, unknown)),
                      OptimizeWarning, stacklevel=3)
    for field, value in scipy.defaults.items():
        # scipy's iteration limits are per variable (200 n), L-BFGS-B's fixed.
        if field == "max_steps" and scipy.title != "L-BFGS-B":
            value = value * max(n, 1)
        setattr(opts, field, value)
    if tol is not None:
        for field in scipy.tol:
            setattr(opts, field, _real("tol", tol))
    maxiter = options.get("maxiter")
    for key, field in scipy.fields.items():
        value = options.get(key)
        if value is not None and key != "maxiter":
            _set(lib, opts, key, field, value)
    if maxiter is not None:
        if isinstance(maxiter, (bool, str, bytes)) or _real("maxiter", maxiter) > 0:
            _set(lib, opts, "maxiter", "max_steps", maxiter)
        else:
            # scipy's maxiter <= 0: no iteration. A budget of one evaluation
            # ends the run at its first gate, before any step.
            opts.max_steps = 0
            opts.max_evaluations = 1
    return_all = "return_all" in scipy.known and bool(options.get("return_all", False))
    return bool(options.get("disp", False)), return_all


def _log_every(options):
    """valley_log's every for scipy's L-BFGS-B keys: iprint < 0 nothing,
    0 the final line, 0 < iprint < 99 the rows of every iprint-th step (or
    iteration), iprint >= 99 every row (the library's log has no more detail
    to give); a positive disp stands for iprint (True: 1), a false one
    (0, False) prints nothing."""
    options = options or {}
    disp, iprint = options.get("disp"), options.get("iprint")
    for key, value in (("disp", disp), ("iprint", iprint)):
        if value is not None and not isinstance(value, (bool, np.integer, int)):
            raise ValueError("valley: option %r must be an integer, not %r" % (key, value))
    if disp is not None and not disp:
        return -1
    if disp is not None and disp > 0:
        iprint = int(disp)
    if iprint is None:
        return -1
    iprint = int(iprint)
    return 1 if iprint >= 99 else max(iprint, -1)


def _providers(jac, hess, scipy=None):
    """(gradient callable or True or None, Hessian callable or None,
    valley_differences) for jac and hess. scipy's methods also take
    jac="cs" (the central differences: the library takes no complex steps)
    and, for Newton-CG, a Hessian of hess="cs" or a HessianUpdateStrategy,
    for which the library's differences of gradients stand in."""
    if scipy is not None:
        if isinstance(jac, str) and jac == "cs":
            jac = "3-point"
        if hess is not None and not callable(hess) and (
                (isinstance(hess, str) and hess in _HESS_STRINGS + ("cs",))
                or _is_update_strategy(hess)):
            hess = None
        elif hess is not None and not scipy.uses_hessian:
            hess = None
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


def _lbfgs_inverse(sk, yk):
    """scipy's hess_inv of L-BFGS-B from the pairs held (None without scipy)."""
    try:
        from scipy.optimize import LbfgsInvHessProduct
    except ImportError:  # pragma: no cover - exercised only without scipy
        return None
    return LbfgsInvHessProduct(sk, yk)


def _is_update_strategy(hess):
    try:
        from scipy.optimize import HessianUpdateStrategy
    except ImportError:  # pragma: no cover - exercised only without scipy
        return False
    return isinstance(hess, HessianUpdateStrategy)


def _start(x0):
    """x0 as a private 1-d float64 array."""
    if x0 is None:
        raise TypeError("valley: x0 must be an array of real numbers, not None")
    given = np.asarray(x0)
    if given.dtype.kind not in "biuf":
        if given.dtype.kind != "O" or any(v is None for v in given.reshape(-1)):
            raise TypeError("valley: x0 must be an array of real numbers, not %r" % (x0,))
    x = np.array(given, dtype=float, copy=True, order="C")
    if x.ndim == 0:
        x = x.reshape(1)
    if x.ndim != 1:
        raise ValueError("valley: x0 must be one-dimensional, not of shape %s" % (x.shape,))
    return x


def _disp(result):
    print(result.message)
    print("         Current function value: %f" % result.fun)
    print("         Iterations: %d" % result.nit)
    print("         Function evaluations: %d" % result.nfev)
    print("         Gradient evaluations: %d" % result.njev)


def _bounds(bounds, n):
    """(lower, upper) as two float arrays of n for the library's options, or
    (None, None) without bounds. bounds as scipy takes them: a sequence of n
    (low, high) pairs, None meaning no bound on that side, or an object with
    lb and ub (scipy.optimize.Bounds), each a number or n of them. Their
    rules (order, NaN, which methods take bounds) are the library's."""
    if bounds is None:
        return None, None
    if hasattr(bounds, "lb") and hasattr(bounds, "ub"):
        sides = [bounds.lb, bounds.ub]
    else:
        try:
            pairs = [tuple(pair) for pair in bounds]
        except TypeError as error:
            raise ValueError("valley: bounds must be a sequence of (low, high) pairs or a "
                             "Bounds object, not %r" % (bounds,)) from error
        if len(pairs) != n or any(len(pair) != 2 for pair in pairs):
            raise ValueError("valley: bounds must hold one (low, high) pair for each of the "
                             "%d variables" % n)
        sides = [[-_INF if low is None else low for low, _ in pairs],
                 [_INF if high is None else high for _, high in pairs]]
    arrays = []
    for side in sides:
        try:
            array = np.array(np.broadcast_to(np.asarray(side, dtype=float), (n,)), order="C")
        except (TypeError, ValueError) as error:
            raise ValueError("valley: bounds must be real numbers or None for each of the %d "
                             "variables, not %r" % (n, side)) from error
        arrays.append(array)
    return arrays[0], arrays[1]


def _no_constraints(constraints):
    """No constraints, or a ValueError: the library has none."""
    if constraints is None or isinstance(constraints, dict):
        given = constraints is not None
    else:
        try:
            given = len(constraints) > 0
        except TypeError:
            given = True
    if given:
        raise ValueError("valley: constraints are not supported: the library's methods are "
                         "unconstrained; give constraints=()")


def minimize(fun: Callable[..., Any], x0: npt.ArrayLike, args: Tuple[Any, ...] = (),
             method: Optional[Union[str, Callable[..., Any]]] = None,
             jac: Union[None, bool, str, Callable[..., Any]] = None, hess: Any = None,
             hessp: Optional[Callable[..., Any]] = None, bounds: Any = None,
             constraints: Any = (), tol: Optional[float] = None,
             callback: Optional[Callable[..., Any]] = None,
             options: Optional[Mapping[str, Any]] = None,
             restart: bool = False) -> OptimizeResult:
    """Minimises fun from x0 with one of the library's methods, through
    valley_minimize; docs/python.md describes every argument and field.
    The library decides the run: its defaults, its checks of every value
    (a value it refuses is a ValueError with its message), the status and
    the message.

    fun(x, *args) -> float (or (float, gradient) with jac=True); x is a
    private 1-d float64 copy.

    method: scipy's "BFGS" (the default, also for None), "CG", "L-BFGS-B"
    and "Newton-CG", case ignored, with scipy's conventions: its option
    keys, its tol, its gradient norm and iteration limits (docs/python.md).
    Or one of valley.METHODS as written there ("bfgs", "lbfgs",
    "nonlinear_cg", "newton_cg", "fletcher", ...) with the library's own;
    "l-bfgs" (lbfgs); "cgrad" and "quasinewton" with options["variant"]
    1 to 3.

    jac: None (the library's differences), True, "2-point" (its scaled
    forward differences), "3-point" (its scaled central differences),
    "scaled" (= "3-point"), "scaled_forward" (= "2-point"), or a callable.
    hess (newton, newton_cg): None, "2-point"/"3-point"/"scaled" (the
    library's differences), or a callable returning the n x n array.
    hessp (newton_cg): hessp(x, p, *args), the Hessian times p.
    bounds: None, or as scipy takes them: n (low, high) pairs with None for
    no bound, or scipy.optimize.Bounds; they select L-BFGS-B, the library's
    bounded method (lbfgsb), where no method or "L-BFGS-B" is named, and
    every point the objective sees lies in the box; the library refuses them
    for methods that cannot keep to it. constraints: empty (the library has
    none).

    The library's own names: tol: tol_x = tol_f = tol·|tol|, tol_g = tol,
    or the library's default tol_g where tol is below it. options: xtol
    (tol_x), ftol (tol_f), gtol (tol_g), norm (gradient_norm), eps
    (difference_step), each overriding tol; maxiter (max_steps for the
    methods that report steps, max_iterations for the others), maxfev
    (max_evaluations), maxcor (memory), maxruns (max_runs, with restart);
    None leaves the library's default. disp (the library's log of every
    step, then scipy's summary), iprint (the log as scipy's L-BFGS-B reads
    it: < 0 nothing, 0 the final line, n > 0 every n-th row), variant.
    Unknown keys: an OptimizeWarning. restart: repeat the method (the
    library's restart).

    nit and the callback count accepted steps for the methods that report
    them, as scipy's do, and iterations for the others (rosen's stages,
    solve's core iterations). callback(xk) or
    callback(intermediate_result); returning True or raising StopIteration
    ends the run with Status.STOPPED.

    Returns an OptimizeResult: x, fun, jac, nit, nfev, njev, nhev, nruns,
    status (scipy's integer), valley_status (a Status), success (status is
    CONVERGED), message, end, hess_inv for the methods that hand out a
    metric, allvecs with return_all. Exceptions from fun, jac, hess, hessp
    or callback, and KeyboardInterrupt, come out unchanged once the run is
    over.
    """
    if not callable(fun):
        raise TypeError("valley: fun must be callable")
    if callback is not None and not callable(callback):
        raise TypeError("valley: callback must be callable")
    if hessp is not None and not callable(hessp):
        raise TypeError("valley: hessp must be callable")
    if not isinstance(args, tuple):
        args = (args,)
    _no_constraints(constraints)
    x = _start(x0)
    n = x.size
    lower, upper = _bounds(bounds, n)
    lib = _lib.library()
    variant = (options or {}).get("variant") if isinstance(options, dict) else None
    info, scipy = _method(lib, method, variant, bounded=lower is not None)
    if scipy is not None and not scipy.uses_hessian:
        # scipy's warnings for what its method does not use.
        if hess is not None:
            warnings.warn("Method %s does not use Hessian information (hess)." % scipy.title,
                          RuntimeWarning, stacklevel=2)
        if hessp is not None:
            warnings.warn("Method %s does not use Hessian-vector product information (hessp)."
                          % scipy.title, RuntimeWarning, stacklevel=2)
        hessp = None
    gradient, hessian, differences = _providers(jac, hess, scipy)
    opts = lib.options()
    if scipy is None:
        disp, return_all = _settings(lib, opts, info, tol, options), False
    else:
        disp, return_all = _scipy_settings(lib, opts, scipy, n, tol, options)

    every = _log_every(options)

    _install_hook()
    allvecs = [x.copy()] if return_all else None
    run = _Run(n, fun, args, gradient, hessian, callback, hessp, allvecs)
    if every >= 0:
        run.log = _lib.Log()
        lib.valley_log_init(ctypes.byref(run.log), None, every)
        run.log_step = lib.valley_log_step
        run.log.write = run.address(run.c_write)
    opts.gradient = run.address(run.c_gradient) if gradient is not None else None
    opts.hessian = run.address(run.c_hessian) if hessian is not None else None
    opts.hessp = run.address(run.c_hessp) if hessp is not None else None
    opts.differences = differences
    if info.steps:
        # The method reports every accepted step: the callback sees those,
        # and the gates end the run only for an exception on its way out.
        opts.step = run.address(run.c_progress)
        opts.progress = run.address(run.c_gate)
    else:
        opts.progress = run.address(run.c_progress)
    opts.restart = 1 if restart else 0
    if lower is not None and n:
        opts.lower = lower.ctypes.data
        opts.upper = upper.ctypes.data
    opts.stop = ctypes.addressof(run.stop)
    final_gradient = np.full(n, _NAN)
    opts.final_gradient = final_gradient.ctypes.data if n else None
    metric = None
    if info.metric:
        # The method's estimate of the inverse Hessian: scipy's hess_inv.
        metric = np.full((n, n), _NAN)
        opts.metric = metric.ctypes.data if n else None
    pairs = None
    if info.name == "lbfgs" and opts.memory > 0:
        # L-BFGS's pairs, for scipy's hess_inv (LbfgsInvHessProduct): the
        # library writes the s_k in the first memory·n doubles, the y_k after.
        pairs = np.full((2, opts.memory, n), _NAN)
        opts.lbfgs_pairs = pairs.ctypes.data if n else None
    out = lib.Result()
    key = id(run)
    _active[key] = run
    try:
        lib.valley_minimize_size(info.value, run.address(run.c_objective), None,
                                 x.ctypes.data if n else None, n, ctypes.byref(opts),
                                 ctypes.byref(out), ctypes.sizeof(out))
    finally:
        _active.pop(key, None)
    if run.log is not None and run.error is None:
        lib.valley_log_end(ctypes.byref(run.log), ctypes.byref(out))
    run.raise_recorded()

    status = lib.Status(out.status)
    message = out.message.decode("utf-8", "replace")
    if status is lib.Status.INVALID_ARGUMENT:
        raise ValueError(message)
    if status is lib.Status.STOPPED:
        if run.stop_iteration:
            message = _STOP_ITERATION_MESSAGE
        elif run.callback_stop:
            message = _CALLBACK_STOP_MESSAGE
    result = OptimizeResult(
        x=x, fun=float(out.value), jac=final_gradient,
        nit=int(out.steps if info.steps else out.iterations),
        nfev=int(out.evaluations + run.extra_fev), njev=int(out.gradient_calls),
        nhev=int(out.hessian_calls), nruns=int(out.runs),
        status=_SCIPY_STATUS[lib.statuses[status].name], valley_status=status,
        success=status is lib.Status.CONVERGED, message=message, valley_message=message,
        end=lib.ends[out.end].name)
    if scipy is not None:
        words = _LBFGSB_MESSAGES if scipy.title == "L-BFGS-B" else _SCIPY_MESSAGES
        result["message"] = words.get(lib.statuses[status].name, message)
        if scipy.title == "L-BFGS-B":
            result["message"] = _LBFGSB_END_MESSAGES.get(result["end"], result["message"])
    if metric is not None:
        result["hess_inv"] = metric
    if pairs is not None:
        hess_inv = _lbfgs_inverse(pairs[0, :out.pairs].copy(), pairs[1, :out.pairs].copy())
        if hess_inv is not None:
            result["hess_inv"] = hess_inv
    if allvecs is not None:
        result["allvecs"] = allvecs
    if disp:
        _disp(result)
    return result
