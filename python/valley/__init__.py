"""valley: unconstrained minimisation from Python, through the valley shared
library (loaded with ctypes; no compiled extension).

    >>> import valley
    >>> result = valley.minimize(lambda x: (x[0] - 1) ** 2 + 10 * (x[1] - 2) ** 2, [0.0, 0.0])
    >>> result.status
    <Status.CONVERGED: 0>

See minimize() for the methods, options and the result, minimize_many() and
multistart() for many independent runs (on threads, processes or a
dask.distributed cluster), and docs/python.md. Status and METHODS are read
from the library's tables: importing the package does not load the library,
asking for either of them does.
"""

import sys as _sys

try:
    import numpy as _numpy  # noqa: F401  (the one dependency; named here if missing)
except ImportError as _error:
    raise ModuleNotFoundError(
        "valley needs numpy, which this Python (%s) cannot import (%s). On Debian: "
        "`apt-get install python3-numpy`, and run Debian's /usr/bin/python3, or a venv made "
        "from it with `/usr/bin/python3 -m venv --system-site-packages DIR` (a python3 of "
        "pyenv, conda or python.org does not see Debian's packages); elsewhere: "
        "`%s -m pip install numpy`." % (_sys.executable, _error, _sys.executable),
        name="numpy") from _error

from ._core import (SCIPY_NAMES, OptimizeResult, OptimizeWarning, minimize,
                    scaled_forward_gradient, scaled_gradient, scaled_hessian, stop_minimize)
from ._lib import LibraryNotFoundError, library, library_path
from ._many import minimize_many, multistart

del _numpy, _sys

__version__ = "0.3.0"

__all__ = ["minimize", "minimize_many", "multistart", "Status", "OptimizeResult",
           "OptimizeWarning", "METHODS", "SCIPY_NAMES", "scaled_gradient",
           "scaled_forward_gradient", "scaled_hessian", "stop_minimize", "library",
           "library_path", "LibraryNotFoundError"]


def __getattr__(name):
    if name in ("Status", "METHODS"):
        from . import _core
        return getattr(_core, name)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def __dir__():
    return sorted(set(globals()) | {"Status", "METHODS"})
