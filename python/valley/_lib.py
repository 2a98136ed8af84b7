"""Locating and loading the valley shared library, and its prototypes.

The library is looked up, in this order:

1. the path in the environment variable ``VALLEY_LIBRARY`` (a relative path
   is taken from the working directory of the first load); when it is set,
   nothing else is tried, so that an explicit choice is never silently
   replaced by some other copy;
2. a copy beside this package (``valley/libvalley.so.0`` and friends);
3. the system's library path: the plain soname through the dynamic loader
   (``LD_LIBRARY_PATH``, the loader cache, the default directories), then
   whatever ``ctypes.util.find_library("valley")`` reports.

When none loads, :class:`LibraryNotFoundError` lists every path tried with
the loader's complaint about each.
"""

import ctypes
import ctypes.util
import os
import sys
import threading

__all__ = ["LibraryNotFoundError", "library", "library_path"]

# Every function pointer crosses the boundary as a plain address: the
# trampolines are created with the CFUNCTYPE types below and their addresses
# passed on, and saved settings are restored from the addresses read back.
# Pointers arrive in the trampolines as plain integers (or None for null).
OBJECTIVE = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_void_p)
CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_double, ctypes.c_void_p, ctypes.c_int)
GRADIENT = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int)
HESSIAN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int)
METHOD = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int,
                          ctypes.c_double, ctypes.c_double)

_vp = ctypes.c_void_p
_int = ctypes.c_int
_dbl = ctypes.c_double

# valley_api.h: the re-entrant interface the package runs on. The callables
# get the point as a plain address; the data pointer is not used (each run
# binds its own callables).
API_OBJECTIVE = ctypes.CFUNCTYPE(_dbl, _vp, _int, _vp)
API_GRADIENT = ctypes.CFUNCTYPE(None, _vp, _vp, _int, _vp)
API_HESSIAN = ctypes.CFUNCTYPE(None, _vp, _vp, _int, _vp)


class Progress(ctypes.Structure):
    _fields_ = [("value", _dbl), ("x", _vp), ("n", _int), ("iteration", _int),
                ("evaluations", ctypes.c_longlong)]


API_PROGRESS = ctypes.CFUNCTYPE(_int, ctypes.POINTER(Progress), _vp)


class Options(ctypes.Structure):
    _fields_ = [("tol_x", _dbl), ("tol_f", _dbl), ("tol_g", _dbl), ("max_iterations", _int),
                ("max_evaluations", ctypes.c_longlong), ("gradient", _vp), ("hessian", _vp),
                ("differences", _int), ("progress", _vp), ("restart", _int),
                ("stop", ctypes.POINTER(_int)), ("metric", ctypes.POINTER(_dbl)),
                ("step", _vp), ("max_steps", ctypes.c_longlong), ("memory", _int)]


class Result(ctypes.Structure):
    _fields_ = [("value", _dbl), ("status", _int), ("end", _int), ("iterations", _int),
                ("runs", _int), ("evaluations", ctypes.c_longlong),
                ("gradient_calls", ctypes.c_longlong), ("hessian_calls", ctypes.c_longlong),
                ("steps", ctypes.c_longlong), ("gradient_measure", _dbl)]

_PROTOTYPES = {
    "SetMaxIteration": (None, [_int]),
    "GetMaxIteration": (_int, []),
    "GetIteration": (_int, []),
    "GetError": (_int, []),
    "StopMinimize": (None, []),
    "AllowMinimize": (None, []),
    "SetMinimizeCallBack": (None, [_vp]),
    "SetGrad": (None, [_vp]),
    "SetHesse": (None, [_vp]),
    "Grad": (None, [_vp, _vp, _vp, _int]),
    "Hesse": (None, [_vp, _vp, _vp, _int]),
    "Rosen": (_dbl, [_vp, _vp, _int, _dbl, _dbl]),
    "CGrad": (_dbl, [_vp, _vp, _int, _int, _dbl, _dbl]),
    "Reeves": (_dbl, [_vp, _vp, _int, _dbl, _dbl]),
    "Pshenichny": (_dbl, [_vp, _vp, _int, _dbl, _dbl]),
    "SDescent": (_dbl, [_vp, _vp, _int, _dbl, _dbl]),
    "QuasiNewton": (_dbl, [_vp, _vp, _int, _int, _dbl, _dbl]),
    "Davidon": (_dbl, [_vp, _vp, _int, _dbl, _dbl]),
    "Fletcher": (_dbl, [_vp, _vp, _int, _dbl, _dbl]),
    "Broyden": (_dbl, [_vp, _vp, _int, _dbl, _dbl]),
    "Newton": (_dbl, [_vp, _vp, _int, _dbl, _dbl]),
    "Restart": (_dbl, [_vp, _vp, _vp, _int, _dbl, _dbl]),
    "valley_options_init": (None, [ctypes.POINTER(Options)]),
    "valley_minimize": (_int, [_int, _vp, _vp, _vp, _int, ctypes.POINTER(Options),
                               ctypes.POINTER(Result)]),
    "valley_status_name": (ctypes.c_char_p, [_int]),
    "valley_end_name": (ctypes.c_char_p, [_int]),
    "valley_request_stop": (None, [ctypes.POINTER(_int)]),
    "valley_version": (ctypes.c_char_p, []),
}

_DATA = {
    "maxiteration": ctypes.c_int,
    "iteration": ctypes.c_int,
    "minerror": ctypes.c_int,
    "minimize_stop": ctypes.c_int,
    "Minimize_callback": ctypes.c_void_p,
    "grad": ctypes.c_void_p,
    "hesse": ctypes.c_void_p,
}


class LibraryNotFoundError(OSError):
    """No copy of the valley shared library could be loaded."""


def _file_names():
    if sys.platform == "win32" or sys.platform == "cygwin":
        return ["valley.dll", "libvalley.dll"]
    if sys.platform == "darwin":
        return ["libvalley.0.dylib", "libvalley.dylib"]
    return ["libvalley.so.0", "libvalley.so"]


def _candidates():
    explicit = os.environ.get("VALLEY_LIBRARY")
    if explicit:
        # A path that names a directory is a file relative to the working
        # directory of this first load: made absolute here, so that
        # library_path() names the same file from any directory (worker
        # processes are given it). A bare file name is left to the loader's
        # search, as dlopen itself does.
        if os.path.dirname(explicit):
            explicit = os.path.abspath(explicit)
        return [("VALLEY_LIBRARY", explicit)]
    here = os.path.dirname(os.path.abspath(__file__))
    found = [("beside the package", os.path.join(here, name)) for name in _file_names()]
    found += [("system library path", name) for name in _file_names()]
    located = ctypes.util.find_library("valley")
    if located:
        found.append(("ctypes.util.find_library", located))
    return found


class Library:
    """The loaded library: its functions as attributes, its data as ctypes
    objects bound to the exported variables."""

    def __init__(self, cdll, path):
        self.cdll = cdll
        self.path = path
        for name, (restype, argtypes) in _PROTOTYPES.items():
            function = self._symbol(name)
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)
        for name, ctype in _DATA.items():
            setattr(self, name, self._data(name, ctype))
        # The default providers' addresses, for runs that fall back to them.
        self.grad_address = ctypes.cast(self.Grad, ctypes.c_void_p).value
        self.hesse_address = ctypes.cast(self.Hesse, ctypes.c_void_p).value

    def _symbol(self, name):
        try:
            return getattr(self.cdll, name)
        except AttributeError:
            # The Windows export table spells every name with one leading
            # underscore.
            return getattr(self.cdll, "_" + name)

    def _data(self, name, ctype):
        try:
            return ctype.in_dll(self.cdll, name)
        except ValueError:
            return ctype.in_dll(self.cdll, "_" + name)

    def method_address(self, name):
        return ctypes.cast(getattr(self, name), ctypes.c_void_p).value


_loaded = None
_load_lock = threading.Lock()


def library():
    """Loads the library on first use and returns it (a :class:`Library`)."""
    global _loaded
    if _loaded is not None:
        return _loaded
    with _load_lock:
        if _loaded is None:
            tried = []
            for origin, path in _candidates():
                try:
                    cdll = ctypes.CDLL(path)
                except OSError as error:
                    tried.append("  %s (%s): %s" % (path, origin, error))
                    continue
                try:
                    _loaded = Library(cdll, path)
                except AttributeError as error:
                    tried.append("  %s (%s): not the valley library: %s" % (path, origin, error))
                    continue
                break
            else:
                raise LibraryNotFoundError(
                    "valley: cannot load the shared library; tried, in order:\n"
                    + "\n".join(tried)
                    + "\nSet VALLEY_LIBRARY to the path of libvalley.so.0, place a copy "
                    "beside the package, or install the library on the system's path.")
    return _loaded


def library_path():
    """The path (or soname) the library was loaded from."""
    return library().path
