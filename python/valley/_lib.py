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

valley_options, valley_result and valley_progress are laid out from the
library's own field tables (valley_options_fields, valley_result_fields,
valley_progress_fields) when it is loaded, and
the layout ctypes makes of them is checked field by field against those
tables: a copy whose tables lack a field the package uses, or whose offsets
ctypes cannot reproduce, is refused with a message that names the field.
The structs are passed with their sizes (valley_options_init_size,
valley_minimize_size). The method, status and end tables are read at the
same time; valley.Status is built from the status table.
"""

import ctypes
import ctypes.util
import enum
import os
import sys
import threading
import types
import typing
from typing import Any

__all__ = ["LibraryNotFoundError", "LayoutError", "library", "library_path"]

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
API_HESSP = ctypes.CFUNCTYPE(None, _vp, _vp, _vp, _int, _vp)


# The progress and step callbacks: the address of a valley_progress (laid
# out from its field table as Library.Progress) and the data pointer.
API_PROGRESS = ctypes.CFUNCTYPE(_int, _vp, _vp)

# valley_log, the library's iteration log, and its write callback: the
# package hands the library the reports and writes the lines it formats.
LOG_WRITE = ctypes.CFUNCTYPE(None, ctypes.c_char_p, _vp)


class Log(ctypes.Structure):
    _fields_ = [("file", _vp), ("write", _vp), ("data", _vp), ("every", _int),
                ("rows", ctypes.c_longlong)]


# The library's tables (valley_api.h): the method, status and end
# descriptions and the field layouts.
class MethodInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("title", ctypes.c_char_p), ("gradient", _int),
                ("hessian", _int), ("metric", _int), ("restart", _int), ("steps", _int)]


class StatusInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("message", ctypes.c_char_p), ("kind", _int)]


class EndInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("message", ctypes.c_char_p), ("kind", _int)]


class Field(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("offset", ctypes.c_size_t),
                ("size", ctypes.c_size_t), ("type", _int)]


# valley_field_type, in its order, and the ctypes type of each (CHARS: an
# array of the field's size).
_FIELD_TYPES = [("size", ctypes.c_size_t), ("int", ctypes.c_int),
                ("long long", ctypes.c_longlong), ("double", ctypes.c_double),
                ("pointer", ctypes.c_void_p), ("function", ctypes.c_void_p), ("chars", None)]

# The fields the package reads or writes, and the kinds of value it puts in
# them or takes out: a library whose tables lack one, or give it another
# kind, is refused at load rather than written to wrongly.
_INTEGER = ("int", "long long")
OPTIONS_USED = {
    "size": ("size",), "tol_x": ("double",), "tol_f": ("double",), "tol_g": ("double",),
    "max_iterations": _INTEGER, "max_evaluations": _INTEGER, "gradient": ("function",),
    "hessian": ("function",), "differences": ("int",), "progress": ("function",),
    "restart": ("int",), "stop": ("pointer",), "metric": ("pointer",), "step": ("function",),
    "max_steps": _INTEGER, "memory": _INTEGER, "max_runs": _INTEGER,
    "final_gradient": ("pointer",), "hessp": ("function",), "gradient_norm": ("double",),
    "difference_step": ("double",), "lbfgs_pairs": ("pointer",),
}
RESULT_USED = {
    "size": ("size",), "value": ("double",), "status": ("int",), "end": ("int",),
    "iterations": _INTEGER, "runs": _INTEGER, "evaluations": _INTEGER,
    "gradient_calls": _INTEGER, "hessian_calls": _INTEGER, "steps": _INTEGER,
    "gradient_measure": ("double",), "message": ("chars",), "pairs": _INTEGER,
}
PROGRESS_USED = {
    "value": ("double",), "x": ("pointer",), "n": ("int",), "iteration": ("int",),
    "evaluations": _INTEGER, "gradient_measure": ("double",), "step_length": ("double",),
}


class LayoutError(Exception):
    """The library's struct layout is not one this package can use."""


def _structure(title, table, count, used, sized=True):
    """A ctypes.Structure laid out as the library's field table says, the
    field types (as the table names them) kept in its _types_; the layout
    built is checked against the table, field by field. sized: the struct
    begins with its size (the host's structs; valley_progress, which only
    the library fills, does not)."""
    fields, types, at, pad = [], {}, 0, 0
    for k in range(count):
        entry = table[k]
        name = entry.name.decode()
        if not 0 <= entry.type < len(_FIELD_TYPES):
            raise LayoutError("%s.%s has a field type (%d) this package does not know"
                              % (title, name, entry.type))
        kind, ctype = _FIELD_TYPES[entry.type]
        if ctype is None:
            ctype = ctypes.c_char * entry.size
        if entry.offset > at:
            # Room the library's compiler left that ctypes' alignment may not.
            fields.append(("_pad%d" % pad, ctypes.c_char * (entry.offset - at)))
            pad += 1
        fields.append((name, ctype))
        types[name] = kind
        at = entry.offset + entry.size
    structure = type(title, (ctypes.Structure,), {"_fields_": fields, "_types_": types})
    for k in range(count):
        entry = table[k]
        name = entry.name.decode()
        laid = getattr(structure, name)
        if (laid.offset, laid.size) != (entry.offset, entry.size):
            raise LayoutError("%s.%s: the library has offset %d and size %d, ctypes lays it "
                              "out at offset %d with size %d"
                              % (title, name, entry.offset, entry.size, laid.offset, laid.size))
    for name, kinds in used.items():
        if name not in types:
            raise LayoutError("%s has no field %r" % (title, name))
        if types[name] not in kinds:
            raise LayoutError("%s.%s is a %s field; this package writes it as %s"
                              % (title, name, types[name], " or ".join(kinds)))
    if sized and (types.get(table[0].name.decode()) != "size" or table[0].offset != 0):
        raise LayoutError("%s does not begin with its size" % title)
    return structure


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
    # The options and results are passed as addresses: their layout is the
    # library's own, read from its field tables when it is loaded.
    "valley_options_init_size": (_int, [_vp, ctypes.c_size_t]),
    "valley_minimize_size": (_int, [_int, _vp, _vp, _vp, _int, _vp, _vp, ctypes.c_size_t]),
    "valley_method_count": (_int, []),
    "valley_method_describe": (ctypes.POINTER(MethodInfo), [_int]),
    "valley_status_count": (_int, []),
    "valley_status_describe": (ctypes.POINTER(StatusInfo), [_int]),
    "valley_end_count": (_int, []),
    "valley_end_describe": (ctypes.POINTER(EndInfo), [_int]),
    "valley_options_fields": (ctypes.POINTER(Field), [ctypes.POINTER(_int)]),
    "valley_result_fields": (ctypes.POINTER(Field), [ctypes.POINTER(_int)]),
    "valley_progress_fields": (ctypes.POINTER(Field), [ctypes.POINTER(_int)]),
    "valley_estimate_gradient": (ctypes.c_longlong, [_int, _vp, _vp, _vp, _vp, _int]),
    "valley_estimate_hessian": (ctypes.c_longlong, [_int, _vp, _vp, _vp, _vp, _int]),
    "valley_request_stop": (None, [ctypes.POINTER(_int)]),
    "valley_log_init": (None, [ctypes.POINTER(Log), _vp, _int]),
    "valley_log_step": (_int, [ctypes.POINTER(Log), _vp]),
    "valley_log_end": (None, [ctypes.POINTER(Log), _vp]),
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

    if typing.TYPE_CHECKING:  # the functions and data, bound when it is loaded
        def __getattr__(self, name: str) -> Any: ...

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
        self.Options = self._layout("valley_options", self.valley_options_fields, OPTIONS_USED)
        self.Result = self._layout("valley_result", self.valley_result_fields, RESULT_USED)
        self.Progress = self._layout("valley_progress", self.valley_progress_fields,
                                     PROGRESS_USED, sized=False)
        self.methods = self._table(self.valley_method_count, self.valley_method_describe)
        self.statuses = self._table(self.valley_status_count, self.valley_status_describe)
        self.ends = self._table(self.valley_end_count, self.valley_end_describe)
        # valley_status as a Python enumeration, its names upper-cased. It
        # is valley.Status (and pickles as that), built once per process.
        self.Status = enum.IntEnum("Status", [(s.name.upper(), s.value) for s in self.statuses],
                                   module="valley", qualname="Status")
        self.Status.__doc__ = ("valley_status, as the loaded library describes it; "
                               "valley.library().statuses has each one's message and kind.")
        # The defaults, once: what a run starts from before the package
        # writes what the caller asked for.
        self.defaults = self.Options()
        if self.valley_options_init_size(ctypes.byref(self.defaults),
                                         ctypes.sizeof(self.Options)) != 0:
            raise LayoutError("valley_options_init_size refused the size %d of the options "
                              "laid out from its own field table"
                              % ctypes.sizeof(self.Options))

    @staticmethod
    def _layout(title, fields, used, sized=True):
        count = _int(0)
        table = fields(ctypes.byref(count))
        if not table or count.value <= 0:
            raise LayoutError("the library has no field table for %s" % title)
        return _structure(title, table, count.value, used, sized)

    @staticmethod
    def _table(count, describe):
        """A description per value of an enumeration, as plain Python
        objects: every field of the C struct, strings decoded."""
        entries = []
        for value in range(count()):
            info = describe(value)
            if not info:
                raise LayoutError("%s(%d) is NULL below its count" % (describe.__name__, value))
            info = info.contents
            entries.append(types.SimpleNamespace(value=value, **{
                name: (getattr(info, name).decode() if ctype is ctypes.c_char_p
                       else getattr(info, name))
                for name, ctype in info._fields_}))
        return tuple(entries)

    def options(self):
        """A fresh valley_options holding the library's defaults."""
        options = self.Options()
        self.valley_options_init_size(ctypes.byref(options), ctypes.sizeof(options))
        return options

    def integer_range(self, name):
        """The values the C type of the integer option `name` holds."""
        size = getattr(self.Options, name).size
        return -(1 << (8 * size - 1)), (1 << (8 * size - 1)) - 1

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


def library() -> Library:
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
                except LayoutError as error:
                    tried.append("  %s (%s): a valley library whose structs this package "
                                 "cannot lay out: %s" % (path, origin, error))
                    continue
                break
            else:
                raise LibraryNotFoundError(
                    "valley: cannot load the shared library; tried, in order:\n"
                    + "\n".join(tried)
                    + "\nSet VALLEY_LIBRARY to the path of libvalley.so.0, place a copy "
                    "beside the package, or install the library on the system's path.")
    return _loaded


def library_path() -> str:
    """The path (or soname) the library was loaded from."""
    return library().path
