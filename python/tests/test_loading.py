"""Finding the shared library: VALLEY_LIBRARY, beside the package, the
system's path, and the error that lists what was tried (each case loads the
package in a fresh interpreter, since a process loads the library once);
and laying out its structs from its field tables."""

import ctypes
import os
import shutil
import subprocess
import sys

import pytest

import valley

PACKAGE = os.path.dirname(os.path.abspath(valley.__file__))
PROBE = ("import valley; print(valley.library_path()); "
         "print(valley.minimize(lambda x: (x[0] - 2.0) ** 2, [0.0]).x[0])")


def run_python(env_changes, cwd):
    env = dict(os.environ)
    for key, value in env_changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return subprocess.run([sys.executable, "-c", PROBE], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=60)


@pytest.fixture
def package_copy(tmp_path):
    """A copy of the package without any library beside it, importable from
    tmp_path."""
    target = tmp_path / "valley"
    shutil.copytree(PACKAGE, target, ignore=shutil.ignore_patterns("__pycache__", "libvalley*"))
    return tmp_path


def test_explicit_path_is_used(package_copy):
    path = valley.library_path()
    done = run_python({"VALLEY_LIBRARY": path, "PYTHONPATH": str(package_copy)},
                      package_copy)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.split()
    assert lines[0] == path and abs(float(lines[1]) - 2.0) < 1e-6


def test_relative_explicit_path_is_made_absolute(package_copy, tmp_path):
    # VALLEY_LIBRARY relative to the working directory, as a shell user
    # writes it: loaded from there, and reported as the absolute path, which
    # a process started from another directory can use as it is.
    libdir = tmp_path / "work" / "lib"
    libdir.mkdir(parents=True)
    shutil.copy(valley.library_path(), libdir / "libvalley.so.0")
    done = run_python({"VALLEY_LIBRARY": os.path.join("lib", "libvalley.so.0"),
                       "PYTHONPATH": str(package_copy), "LD_LIBRARY_PATH": None},
                      tmp_path / "work")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.split()
    assert lines[0] == str(libdir / "libvalley.so.0") and abs(float(lines[1]) - 2.0) < 1e-6
    again = run_python({"VALLEY_LIBRARY": lines[0], "PYTHONPATH": str(package_copy),
                        "LD_LIBRARY_PATH": None}, package_copy)
    assert again.returncode == 0, again.stderr
    assert again.stdout.split()[0] == lines[0]


def test_copy_beside_the_package_is_found(package_copy):
    shutil.copy(valley.library_path(), package_copy / "valley" / "libvalley.so.0")
    done = run_python({"VALLEY_LIBRARY": None, "PYTHONPATH": str(package_copy),
                       "LD_LIBRARY_PATH": None}, package_copy)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[0] == str(package_copy / "valley" / "libvalley.so.0")


def test_system_library_path_is_searched(package_copy, tmp_path):
    libdir = tmp_path / "lib"
    libdir.mkdir()
    shutil.copy(valley.library_path(), libdir / "libvalley.so.0")
    done = run_python({"VALLEY_LIBRARY": None, "PYTHONPATH": str(package_copy),
                       "LD_LIBRARY_PATH": str(libdir)}, package_copy)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[0] == "libvalley.so.0"


def test_an_explicit_path_that_fails_is_not_replaced(package_copy):
    shutil.copy(valley.library_path(), package_copy / "valley" / "libvalley.so.0")
    missing = str(package_copy / "nowhere" / "libvalley.so.0")
    done = run_python({"VALLEY_LIBRARY": missing, "PYTHONPATH": str(package_copy)},
                      package_copy)
    assert done.returncode != 0
    assert "LibraryNotFoundError" in done.stderr
    assert missing + " (VALLEY_LIBRARY)" in done.stderr


def test_error_lists_every_path_tried(package_copy, tmp_path):
    done = run_python({"VALLEY_LIBRARY": None, "PYTHONPATH": str(package_copy),
                       "LD_LIBRARY_PATH": str(tmp_path / "empty")}, package_copy)
    if done.returncode == 0:
        pytest.skip("a valley library is installed on this system's path")
    beside = str(package_copy / "valley" / "libvalley.so.0")
    for expected in ("cannot load the shared library", beside + " (beside the package)",
                     "libvalley.so.0 (system library path)", "Set VALLEY_LIBRARY"):
        assert expected in done.stderr


def test_import_does_not_need_the_library(package_copy):
    # Importing loads nothing; Status and METHODS are the library's tables,
    # so asking for them is what loads it, and where it is missing that is
    # the loading error.
    env = dict(os.environ, PYTHONPATH=str(package_copy),
               VALLEY_LIBRARY=str(package_copy / "missing.so"))
    code = ("import valley\n"
            "print(valley.SCIPY_NAMES['l-bfgs-b'], callable(valley.minimize))\n"
            "try:\n"
            "    valley.Status\n"
            "except valley.LibraryNotFoundError as error:\n"
            "    print('not loaded:', error)\n")
    done = subprocess.run([sys.executable, "-c", code], cwd=package_copy, env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("lbfgs True\nnot loaded: valley: cannot load")
    assert str(package_copy / "missing.so") + " (VALLEY_LIBRARY)" in done.stdout


def test_result_without_scipy():
    # Without scipy the result is a dict whose keys are attributes.
    code = ("import sys; sys.modules['scipy'] = None\n"
            "import valley\n"
            "r = valley.minimize(lambda x: (x[0] - 2.0) ** 2, [0.0], method='rosen')\n"
            "assert type(r).__module__ == 'valley._core' and isinstance(r, dict)\n"
            "assert r.x is r['x'] and r.valley_status is valley.Status.CONVERGED and r.success\n"
            "r.extra = 1\n"
            "assert r['extra'] == 1 and 'nfev' in dir(r)\n"
            "try:\n"
            "    r.missing\n"
            "except AttributeError:\n"
            "    print(repr(r))\n")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(PACKAGE))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "nfev: " in done.stdout and "valley_status: <Status.CONVERGED: 0>" in done.stdout


# ---- The structs' layout, read from the library's field tables ----------------

_TYPES = ["size", "int", "long long", "double", "pointer", "function", "chars"]


def _table(rows):
    """A field table as the library hands it out: (name, offset, size,
    type name) rows."""
    entries = (valley._lib.Field * len(rows))()
    for entry, (name, offset, size, kind) in zip(entries, rows):
        entry.name, entry.offset, entry.size = name.encode(), offset, size
        entry.type = _TYPES.index(kind)
    return entries


def _lay_out(rows, used=None):
    return valley._lib._structure("valley_options", _table(rows), len(rows),
                                  {"size": ("size",)} if used is None else used)


def test_the_library_layout_is_the_one_its_tables_give(lib):
    for structure, fields in ((lib.Options, lib.valley_options_fields),
                              (lib.Result, lib.valley_result_fields),
                              (lib.Progress, lib.valley_progress_fields)):
        count = ctypes.c_int()
        table = fields(ctypes.byref(count))
        rows = [table[k] for k in range(count.value)]
        assert [(getattr(structure, r.name.decode()).offset,
                 getattr(structure, r.name.decode()).size) for r in rows] == \
            [(r.offset, r.size) for r in rows]
        assert ctypes.sizeof(structure) >= rows[-1].offset + rows[-1].size
    # The defaults are the library's: a fresh set says the size it was given.
    options = lib.options()
    assert options.size == ctypes.sizeof(lib.Options) and options.tol_g > 0


def test_a_gap_the_library_left_is_kept():
    laid = _lay_out([("size", 0, 8, "size"), ("a", 8, 4, "int"), ("b", 16, 4, "int"),
                     ("m", 20, 12, "chars")])
    assert (laid.a.offset, laid.b.offset, laid.m.offset, laid.m.size) == (8, 16, 20, 12)


@pytest.mark.parametrize("rows,used,text", [
    # An older library without a field the package writes.
    ([("size", 0, 8, "size"), ("tol_x", 8, 8, "double")],
     {"size": ("size",), "final_gradient": ("pointer",)},
     "valley_options has no field 'final_gradient'"),
    # An offset that no C compiler gives a double after a size_t.
    ([("size", 0, 8, "size"), ("tol_x", 12, 8, "double")], None,
     "valley_options.tol_x: the library has offset 12 and size 8, ctypes lays it out at "
     "offset 16 with size 8"),
    # An int of another width than ctypes' c_int.
    ([("size", 0, 8, "size"), ("memory", 8, 8, "int")], None,
     "valley_options.memory: the library has offset 8 and size 8"),
    ([("size", 0, 8, "size"), ("tol_g", 8, 4, "int")],
     {"size": ("size",), "tol_g": ("double",)},
     "valley_options.tol_g is a int field; this package writes it as double"),
    ([("tol_x", 0, 8, "double")], {}, "valley_options does not begin with its size"),
])
def test_a_layout_the_package_cannot_use_is_refused(rows, used, text):
    with pytest.raises(valley._lib.LayoutError) as raised:
        _lay_out(rows, used)
    assert str(raised.value).startswith(text)


def test_an_unknown_field_type_is_refused():
    table = _table([("size", 0, 8, "size"), ("later", 8, 8, "double")])
    table[1].type = 99
    with pytest.raises(valley._lib.LayoutError, match=r"valley_options.later has a field "
                                                      r"type \(99\) this package does not know"):
        valley._lib._structure("valley_options", table, 2, {})


def test_a_library_whose_layout_is_refused_is_not_loaded(package_copy):
    # A library without a field the package writes (as an older one is),
    # made here by asking for a field the library does not have: the load
    # fails with the loader's list, which names the field.
    code = ("import valley, valley._lib as lib\n"
            "lib.OPTIONS_USED['max_restarts'] = ('int',)\n"
            "try:\n"
            "    valley.library()\n"
            "except valley.LibraryNotFoundError as error:\n"
            "    print(error)\n")
    env = dict(os.environ, PYTHONPATH=str(package_copy), VALLEY_LIBRARY=valley.library_path())
    done = subprocess.run([sys.executable, "-c", code], cwd=package_copy, env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert ("%s (VALLEY_LIBRARY): a valley library whose structs this package cannot lay "
            "out: valley_options has no field 'max_restarts'" % valley.library_path()) \
        in done.stdout
