"""Finding the shared library: VALLEY_LIBRARY, beside the package, the
system's path, and the error that lists what was tried. Each case loads the
package in a fresh interpreter, since a process loads the library once."""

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
    env = dict(os.environ, PYTHONPATH=str(package_copy),
               VALLEY_LIBRARY=str(package_copy / "missing.so"))
    done = subprocess.run([sys.executable, "-c", "import valley; print(valley.METHODS)"],
                          cwd=package_copy, env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and "fletcher" in done.stdout


def test_result_without_scipy():
    # Without scipy the result is a dict whose keys are attributes.
    code = ("import sys; sys.modules['scipy'] = None\n"
            "import valley\n"
            "r = valley.minimize(lambda x: (x[0] - 2.0) ** 2, [0.0], method='rosen')\n"
            "assert type(r).__module__ == 'valley._core' and isinstance(r, dict)\n"
            "assert r.x is r['x'] and r.status is valley.Status.CONVERGED and r.success\n"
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
    assert "nfev: " in done.stdout and "status: <Status.CONVERGED: 0>" in done.stdout
