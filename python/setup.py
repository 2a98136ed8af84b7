"""Builds the shared library from the sources this package is distributed
with and bundles it with the package, so that `pip install` leaves a package
that imports and runs with nothing set.

The metadata lives in pyproject.toml; this file adds the build step and what
it needs:

* build_py configures the library's sources with CMake into a temporary
  directory, without the tests and examples, builds the library and copies
  it into the built package, beside valley/__init__.py, where valley/_lib.py
  looks after VALLEY_LIBRARY. The sources are those of the checkout this
  directory sits in (its parent), or, in a source distribution, the copy it
  carries in library/;
* sdist writes that copy: the library's build files, headers and sources
  (LIBRARY_SOURCES), so that `pip install valley-X.tar.gz` builds it with no
  checkout at hand;
* before anything is built, every missing piece is named with the command
  that brings it (numpy, CMake 3.25 or later, a C and a C++ compiler, make,
  wheel), rather than left to fail later with a message that points nowhere;
* the distribution says it has platform-specific contents, so that it is
  installed into the platform's site directory and its wheel is tagged for
  the platform it was built on (py3-none-<platform>: the package is pure
  Python and loads the library with ctypes, so it depends on no Python ABI,
  but the library it carries is a binary for one platform).

VALLEY_CMAKE names the cmake program when it is not on PATH;
VALLEY_CMAKE_ARGS adds arguments to the configure step (split like a shell
command line).
"""

import glob
import os
import re
import shlex
import shutil
import site
import subprocess
import sys
import tempfile

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py
from setuptools.command.dist_info import dist_info
from setuptools.command.sdist import sdist

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:
    bdist_wheel = None

HERE = os.path.dirname(os.path.abspath(__file__))

# What the library's build needs of the source tree, relative to its top:
# copied into a source distribution's library/ directory.
LIBRARY_SOURCES = ("CMakeLists.txt", "LICENSE", "CHANGELOG.md", "cmake", "include", "src")

DEBIAN_PYTHON = ("use Debian's /usr/bin/python3, or a venv made from it with "
                 "`/usr/bin/python3 -m venv --system-site-packages DIR`")


def _library_root():
    """The top of the library's sources: the copy a source distribution
    carries, else the checkout this directory belongs to."""
    carried = os.path.join(HERE, "library")
    if os.path.exists(os.path.join(carried, "CMakeLists.txt")):
        return carried
    return os.path.dirname(HERE)


def _has_library_sources(root):
    return all(os.path.exists(os.path.join(root, name)) for name in LIBRARY_SOURCES)


def _isolated_build():
    """Whether this runs in a build environment of its own, which a front
    end sets up with the build's requirements only and whose numpy is
    installed afterwards as a dependency: pip's drops the interpreter's own
    site directories from sys.path, build's is a fresh venv named build-env-*
    in the temporary directory."""
    own = [p for p in site.getsitepackages() if os.path.isdir(p)]
    if own and not any(p in sys.path for p in own):
        return True
    return sys.prefix != sys.base_prefix and \
        os.path.basename(sys.prefix).startswith("build-env-") and \
        os.path.realpath(sys.prefix).startswith(os.path.realpath(tempfile.gettempdir()) + os.sep)


def _minimum_cmake(root):
    """The CMake version the library's build asks for."""
    with open(os.path.join(root, "CMakeLists.txt")) as lists:
        found = re.search(r"cmake_minimum_required\s*\(\s*VERSION\s+([0-9.]+)", lists.read())
    return tuple(int(part) for part in found.group(1).split(".")) if found else (3, 25)


def _cmake_program():
    """The cmake program (or the name asked for, which may not exist)."""
    return os.environ.get("VALLEY_CMAKE") or shutil.which("cmake")


def _configure_arguments():
    return shlex.split(os.environ.get("VALLEY_CMAKE_ARGS", ""))


def _cache_setting(arguments, name):
    """The value of -DNAME=... (or -DNAME:TYPE=...) among the configure
    arguments, or None."""
    value = None
    for k, argument in enumerate(arguments):
        if argument == "-D" and k + 1 < len(arguments):
            argument = "-D" + arguments[k + 1]
        match = re.match(r"-D%s(?::[A-Za-z]+)?=(.*)$" % name, argument)
        if match:
            value = match.group(1)
    return value


def _which(program):
    """A program named on its own (looked up on PATH) or by its path."""
    if os.path.dirname(program):
        return program if os.path.isfile(program) and os.access(program, os.X_OK) else None
    return shutil.which(program)


def _compiler(environment, setting, names, arguments):
    """The compiler CMake will take for one language, as CMake looks for it:
    the configure argument, the environment variable (its first word), then
    the usual names on PATH. Returns (found, what was looked for)."""
    chosen = _cache_setting(arguments, setting) or os.environ.get(environment)
    if chosen:
        first = shlex.split(chosen)[0] if shlex.split(chosen) else chosen
        return _which(first), "%s (%s)" % (first, setting if _cache_setting(arguments, setting)
                                            else environment)
    for name in names:
        found = shutil.which(name)
        if found:
            return found, name
    return None, " or ".join(names) + " on PATH"


def missing_pieces(need_numpy, need_wheel, root):
    """What building and using the package needs and does not have here,
    each with how to get it: a list of lines, empty when nothing is
    missing."""
    missing = []
    if need_numpy:
        try:
            import numpy  # noqa: F401  (the package's one dependency)
        except ImportError:
            missing.append(
                "numpy, which the package needs, is not importable by %s: on Debian "
                "`apt-get install python3-numpy` and %s; elsewhere `%s -m pip install numpy`"
                % (sys.executable, DEBIAN_PYTHON, sys.executable))
    if need_wheel:
        missing.append(
            "wheel, which pip needs to build the package, is not importable by %s: on Debian "
            "`apt-get install python3-wheel` and %s; elsewhere `%s -m pip install wheel`"
            % (sys.executable, DEBIAN_PYTHON, sys.executable))
    cmake = _cmake_program()
    minimum = _minimum_cmake(root) if os.path.exists(os.path.join(root, "CMakeLists.txt")) \
        else (3, 25)
    wanted = ".".join(str(part) for part in minimum)
    if not cmake:
        missing.append("CMake %s or later, which builds the library, is not on PATH: on Debian "
                       "`apt-get install cmake`; elsewhere `pip install cmake`, or set "
                       "VALLEY_CMAKE to the cmake program" % wanted)
    elif not _which(cmake):
        missing.append("VALLEY_CMAKE names %s, which is not a program: set it to the cmake "
                       "program (CMake %s or later), or unset it to use the cmake on PATH"
                       % (cmake, wanted))
    else:
        try:
            said = subprocess.run([cmake, "--version"], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, timeout=60).stdout
        except (OSError, subprocess.SubprocessError) as error:
            said = str(error)
        version = re.search(r"version\s+([0-9]+)\.([0-9]+)", said)
        if not version:
            missing.append("%s does not say which CMake it is (`%s --version` printed %r): "
                           "set VALLEY_CMAKE to the cmake program, CMake %s or later"
                           % (cmake, cmake, said.strip()[:200], wanted))
        elif (int(version.group(1)), int(version.group(2))) < minimum[:2]:
            missing.append("%s is CMake %s.%s, and the library needs %s or later: on Debian 12 "
                           "`apt-get install cmake`; elsewhere `pip install cmake`, or set "
                           "VALLEY_CMAKE to a newer cmake program"
                           % (cmake, version.group(1), version.group(2), wanted))
    arguments = _configure_arguments()
    if not _cache_setting(arguments, "CMAKE_TOOLCHAIN_FILE") and \
            not os.environ.get("CMAKE_TOOLCHAIN_FILE") and sys.platform != "win32":
        for environment, setting, names, language, package in (
                ("CXX", "CMAKE_CXX_COMPILER", ("c++", "g++", "clang++"), "C++20", "g++"),
                ("CC", "CMAKE_C_COMPILER", ("cc", "gcc", "clang"), "C", "gcc")):
            found, looked_for = _compiler(environment, setting, names, arguments)
            if not found:
                missing.append("a %s compiler, which builds the library, is not there (looked "
                               "for %s): on Debian `apt-get install %s`, or set %s to the "
                               "compiler" % (language, looked_for, package, environment))
        generator = os.environ.get("CMAKE_GENERATOR") or \
            any(a.startswith("-G") for a in arguments)
        if not generator and not (shutil.which("make") or shutil.which("gmake")):
            missing.append("make, which CMake's default generator runs, is not on PATH: on "
                           "Debian `apt-get install make`")
    return missing


_checked = False


def check_build(need_wheel=False):
    """Stops the build, naming every missing piece, before anything is
    built; done once per process, by the first command that builds."""
    global _checked
    if _checked and not need_wheel:
        return
    _checked = True
    missing = missing_pieces(need_numpy=not _isolated_build(), need_wheel=need_wheel,
                             root=_library_root())
    if missing:
        raise SystemExit("valley: cannot build the package:\n" +
                         "\n".join("  - " + line for line in missing))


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
        root = _library_root()
        if not _has_library_sources(root):
            raise SystemExit(
                "valley: the library's sources are not beside this package (looked for %s in "
                "%s and in %s): build the package from a checkout of valley, or from its "
                "source distribution (`python3 setup.py sdist` in the checkout's python/)"
                % (", ".join(LIBRARY_SOURCES), os.path.join(HERE, "library"), root))
        check_build()
        cmake = _cmake_program()
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        with tempfile.TemporaryDirectory(prefix="valley-build-") as build_dir:
            configure = [cmake, "-S", root, "-B", build_dir,
                         "-DCMAKE_BUILD_TYPE=Release",
                         "-DVALLEY_BUILD_TESTS=OFF", "-DVALLEY_BUILD_EXAMPLES=OFF",
                         # A user's compiler may warn where the project's does
                         # not; that must not stop an install.
                         "-DVALLEY_WERROR=OFF"]
            configure += _configure_arguments()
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


class dist_info_checked(dist_info):
    """The metadata pip asks for before it resolves the dependencies and
    builds: the first point at which the missing pieces can be named (pip
    would otherwise look for numpy on a package index, or stop at an
    unknown command)."""

    def run(self):
        check_build(need_wheel=bdist_wheel is None)
        super().run()


class sdist_with_library(sdist):
    """The package's files, and in library/ a copy of the library's sources
    (LIBRARY_SOURCES): everything the build step needs, nothing of the
    tests, examples or benchmarks."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        root = _library_root()
        if not _has_library_sources(root):
            raise SystemExit("valley: the library's sources are not at %s; make the source "
                             "distribution from a checkout of valley" % root)
        ignore = shutil.ignore_patterns("__pycache__", "*.pyc", ".*")
        for name in LIBRARY_SOURCES:
            source, target = os.path.join(root, name), os.path.join(base_dir, "library", name)
            self.mkpath(os.path.dirname(target))
            if os.path.isdir(source):
                shutil.copytree(source, target, ignore=ignore)
            else:
                shutil.copyfile(source, target)


class PlatformDistribution(Distribution):
    """Carries a compiled library: installed as platform-specific content."""

    def has_ext_modules(self):
        return True


commands = {"build_py": build_py_with_library, "dist_info": dist_info_checked,
            "sdist": sdist_with_library}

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
else:
    from setuptools import Command

    class bdist_wheel_missing(Command):
        """Stands in for wheel's command, which is not installed: names it
        and the way to get it, where setuptools would say only that the
        command is invalid."""

        description = "build a wheel (needs the wheel package)"
        user_options = [("dist-dir=", "d", "directory to put the wheel in")]

        def initialize_options(self):
            self.dist_dir = None

        def finalize_options(self):
            check_build(need_wheel=True)

        def run(self):
            check_build(need_wheel=True)

    commands["bdist_wheel"] = bdist_wheel_missing

setup(cmdclass=commands, distclass=PlatformDistribution)
