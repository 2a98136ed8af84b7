"""Builds the shared library from the checkout this package sits in and
bundles it with the package, so that `pip install ./python` leaves a package
that imports and runs with nothing set.

The metadata lives in pyproject.toml; this file adds only the build step:

* build_py configures the repository root (the directory above this one)
  with CMake into a temporary directory, without the tests and examples,
  builds the library and copies it into the built package, beside
  valley/__init__.py, where valley/_lib.py looks after VALLEY_LIBRARY;
* the distribution says it has platform-specific contents, so that it is
  installed into the platform's site directory and its wheel is tagged for
  the platform it was built on (py3-none-<platform>: the package is pure
  Python and loads the library with ctypes, so it depends on no Python ABI,
  but the library it carries is a binary for one platform).

Building needs CMake (3.25 or later) and a C++20 compiler, as the library's
own build does. VALLEY_CMAKE names the cmake program when it is not on PATH;
VALLEY_CMAKE_ARGS adds arguments to the configure step (split like a shell
command line).
"""

import glob
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # pragma: no cover - pip cannot build wheels without it
    bdist_wheel = None

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def _library_files(build_dir):
    """The built library under its run-time names: the file the loader
    opens through the soname (libvalley.so.0 and the like). Symbolic links
    are resolved, since a wheel stores every entry as a plain file; the
    unversioned development link is left out, the package never opens it
    when the soname is there."""
    if sys.platform == "win32" or sys.platform == "cygwin":
        patterns = ["valley.dll", "libvalley.dll"]
    elif sys.platform == "darwin":
        patterns = ["libvalley.0.dylib"]
    else:
        patterns = ["libvalley.so.0"]
    found = []
    for pattern in patterns:
        found += glob.glob(os.path.join(build_dir, "src", pattern))
        found += glob.glob(os.path.join(build_dir, "src", "*", pattern))  # multi-config
    return found


class build_py_with_library(build_py):
    """build_py, then the shared library built with CMake into the package."""

    def run(self):
        super().run()
        if self.dry_run:
            return
        if not os.path.exists(os.path.join(ROOT, "CMakeLists.txt")) or \
                not os.path.isdir(os.path.join(ROOT, "src")):
            raise SystemExit(
                "valley: the library's sources are not beside this package (expected the "
                "repository root at %s); build the package from a checkout of valley" % ROOT)
        cmake = os.environ.get("VALLEY_CMAKE") or shutil.which("cmake")
        if not cmake:
            raise SystemExit("valley: building the package needs CMake (Debian: apt-get install "
                             "-y cmake g++), or VALLEY_CMAKE set to the cmake program")
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        with tempfile.TemporaryDirectory(prefix="valley-build-") as build_dir:
            configure = [cmake, "-S", ROOT, "-B", build_dir,
                         "-DCMAKE_BUILD_TYPE=Release",
                         "-DVALLEY_BUILD_TESTS=OFF", "-DVALLEY_BUILD_EXAMPLES=OFF",
                         # A user's compiler may warn where the project's does
                         # not; that must not stop an install.
                         "-DVALLEY_WERROR=OFF"]
            configure += shlex.split(os.environ.get("VALLEY_CMAKE_ARGS", ""))
            self.announce("valley: " + " ".join(configure), level=2)
            subprocess.check_call(configure)
            subprocess.check_call([cmake, "--build", build_dir, "--config", "Release",
                                   "--target", "valley", "--parallel", jobs])
            files = _library_files(build_dir)
            if not files:
                raise SystemExit("valley: the CMake build left no shared library in %s/src"
                                 % build_dir)
            target = os.path.join(self.build_lib, "valley")
            self.mkpath(target)
            for path in files:
                # copyfile follows the links: the real library under the name
                # the loader asks for.
                shutil.copyfile(path, os.path.join(target, os.path.basename(path)))
                os.chmod(os.path.join(target, os.path.basename(path)), 0o755)


class PlatformDistribution(Distribution):
    """Carries a compiled library: installed as platform-specific content."""

    def has_ext_modules(self):
        return True


commands = {"build_py": build_py_with_library}

if bdist_wheel is not None:
    class bdist_wheel_platform(bdist_wheel):
        """A wheel for this platform, but for any Python 3: the package has
        no extension module, so no interpreter ABI is tied to it."""

        def finalize_options(self):
            super().finalize_options()
            self.root_is_pure = False

        def get_tag(self):
            _, _, platform = super().get_tag()
            return "py3", "none", platform

    commands["bdist_wheel"] = bdist_wheel_platform

setup(cmdclass=commands, distclass=PlatformDistribution)
