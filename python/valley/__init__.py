"""valley: unconstrained minimisation from Python, through the valley shared
library (loaded with ctypes; no compiled extension).

    >>> import valley
    >>> result = valley.minimize(lambda x: (x[0] - 1) ** 2 + 10 * (x[1] - 2) ** 2, [0.0, 0.0])
    >>> result.status
    <Status.CONVERGED: 0>

See minimize() for the methods, options and the result, minimize_many() and
multistart() for many independent runs (on threads, processes or a
dask.distributed cluster), and docs/python.md.
"""

from ._core import (METHODS, SCIPY_NAMES, OptimizeResult, OptimizeWarning, Status, minimize,
                    scaled_forward_gradient, scaled_gradient, scaled_hessian, stop_minimize)
from ._lib import LibraryNotFoundError, library, library_path
from ._many import minimize_many, multistart

__version__ = "0.2.0"

__all__ = ["minimize", "minimize_many", "multistart", "Status", "OptimizeResult",
           "OptimizeWarning", "METHODS", "SCIPY_NAMES", "scaled_gradient",
           "scaled_forward_gradient", "scaled_hessian", "stop_minimize", "library",
           "library_path", "LibraryNotFoundError"]
