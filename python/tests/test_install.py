"""The package as pip installs it from a checkout: the library built by the
package's own build step and bundled with it, so that it imports and runs
with nothing set. Each test copies the checkout (the build writes into the
package directory) and builds the library once; CTest runs them as their own
entry, python_install, with a longer timeout."""

import glob
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

import numpy as np
import pytest

import valley

pytestmark = [pytest.mark.install,
              pytest.mark.skipif(not sys.platform.startswith("linux"),
                                 reason="builds and names the library as on Linux")]

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Run in a child interpreter: the result's figures, printed exactly, and
# where the library came from.
PROBE = ("import valley\n"
         "r = valley.minimize(lambda x: (x[0] - 1) ** 2 + 10 * (x[1] - 2) ** 2, [0.0, 0.0])\n"
         "print(valley.library_path())\n"
         "print(repr(float(r.x[0])), repr(float(r.x[1])), repr(float(r.fun)), r.nfev, int(r.valley_status))\n"
         "print(valley.__file__)\n")


def _copy_checkout(target):
    """The sources without build trees, VCS data or leftovers of earlier
    package builds."""
    def ignore(directory, names):
        skipped = {"__pycache__", ".git"}
        if os.path.samefile(directory, ROOT):
            skipped |= {"build", "out"}
        if os.path.basename(directory) == "python":
            skipped |= {"build", "dist"} | {n for n in names if n.endswith(".egg-info")}
        return [n for n in names if n in skipped]
    shutil.copytree(ROOT, target, ignore=ignore, symlinks=True)
    return target


def _clean_env():
    """The environment of a user who has set nothing: no VALLEY_LIBRARY, no
    PYTHONPATH pointing at the source tree."""
    env = {k: v for k, v in os.environ.items() if k not in ("VALLEY_LIBRARY", "PYTHONPATH")}
    env["PIP_NO_INDEX"] = "1"  # no package index is reachable; fail fast instead
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    env["PIP_NO_CACHE_DIR"] = "1"  # every install builds: no wheel of an earlier run
    return env


def _run(command, cwd, env):
    done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=600)
    assert done.returncode == 0, "%s failed:\n%s" % (" ".join(command), done.stdout)
    return done.stdout


def _reference():
    r = valley.minimize(lambda x: (x[0] - 1) ** 2 + 10 * (x[1] - 2) ** 2, [0.0, 0.0])
    return r


# The interpreter the package is documented and packaged for: a venv is made
# from it with --system-site-packages, so that it sees python3-numpy.
DEBIAN_PYTHON = "/usr/bin/python3"

# What the library's build needs of the checkout (setup.py's LIBRARY_SOURCES,
# repeated so that a change there is a change here too).
LIBRARY_SOURCES = ("CMakeLists.txt", "LICENSE", "CHANGELOG.md", "cmake", "include", "src")


def _tree_files(top, names):
    """Every file under the named entries of top, relative to top."""
    found = set()
    for name in names:
        path = os.path.join(top, name)
        if os.path.isfile(path):
            found.add(name)
            continue
        for directory, subdirectories, files in os.walk(path):
            subdirectories[:] = [d for d in subdirectories if d != "__pycache__"]
            for file in files:
                found.add(os.path.relpath(os.path.join(directory, file), top))
    return found


def _check_probe(output, inside):
    lines = output.strip().splitlines()
    library, figures, package = lines[-3], lines[-2].split(), lines[-1]
    inside = os.path.realpath(inside)
    assert os.path.realpath(library).startswith(inside + os.sep), library
    assert os.path.realpath(package).startswith(inside + os.sep), package
    x0, x1, fun, nfev, status = float(figures[0]), float(figures[1]), float(figures[2]), \
        int(figures[3]), int(figures[4])
    reference = _reference()
    # The bundled copy is an optimised build of the same sources as the one
    # the suite runs against; the compilers may round differently, so the
    # point is compared to the reference closely rather than bit for bit.
    assert status == valley.Status.CONVERGED
    np.testing.assert_allclose([x0, x1], reference.x, rtol=0, atol=1e-7)
    assert fun <= 1e-12
    assert abs(nfev - reference.nfev) <= 0.5 * reference.nfev


def test_pip_install_into_a_fresh_venv_runs_without_settings(tmp_path):
    source = _copy_checkout(str(tmp_path / "checkout"))
    env = _clean_env()
    venv = str(tmp_path / "venv")
    _run([sys.executable, "-m", "venv", "--system-site-packages", venv], str(tmp_path), env)
    python = os.path.join(venv, "bin", "python")
    _run([python, "-m", "pip", "install", "--no-build-isolation", "./python"], source, env)
    # From a directory away from the checkout, so that the installed package
    # is the one imported.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    output = _run([python, "-c", PROBE], str(elsewhere), env)
    _check_probe(output, venv)
    # VALLEY_LIBRARY still overrides the bundled copy.
    env["VALLEY_LIBRARY"] = os.path.abspath(valley.library_path())
    output = _run([python, "-c", PROBE], str(elsewhere), env)
    assert os.path.realpath(output.strip().splitlines()[-3]) == \
        os.path.realpath(env["VALLEY_LIBRARY"])


def test_wheel_is_tagged_for_the_platform_and_carries_the_library(tmp_path):
    source = _copy_checkout(str(tmp_path / "checkout"))
    env = _clean_env()
    dist = tmp_path / "dist"
    _run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
          "-w", str(dist), "./python"], source, env)
    wheels = os.listdir(dist)
    assert len(wheels) == 1, wheels
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    assert wheels[0] == "valley-%s-py3-none-%s.whl" % (valley.__version__, platform)
    with zipfile.ZipFile(dist / wheels[0]) as wheel:
        names = wheel.namelist()
        metadata = wheel.read("valley-%s.dist-info/WHEEL" % valley.__version__).decode()
        unpacked = tmp_path / "unpacked"
        wheel.extractall(unpacked)
    assert "valley/libvalley.so.0" in names, names
    assert "valley/py.typed" in names, names  # the annotations are the package's own
    assert "Root-Is-Purelib: false" in metadata
    # The licence, named and carried.
    with open(os.path.join(ROOT, "LICENSE")) as licence:
        assert (unpacked / ("valley-%s.dist-info" % valley.__version__) / "LICENSE").read_text() \
            == licence.read()
    package_info = (unpacked / ("valley-%s.dist-info" % valley.__version__) / "METADATA").read_text()
    assert "\nLicense: MIT\n" in package_info
    assert "\nClassifier: License :: OSI Approved :: MIT License\n" in package_info
    assert "Tag: py3-none-%s" % platform in metadata
    # The unpacked wheel on the path is a complete package: it loads the
    # library it carries.
    env["PYTHONPATH"] = str(unpacked)
    output = _run([sys.executable, "-c", PROBE], str(tmp_path), env)
    _check_probe(output, str(unpacked))


def test_source_distribution_carries_the_licence(tmp_path):
    import tarfile
    source = _copy_checkout(str(tmp_path / "checkout"))
    dist = tmp_path / "sdist"
    _run([sys.executable, "setup.py", "-q", "sdist", "-d", str(dist)],
         os.path.join(source, "python"), _clean_env())
    archives = os.listdir(dist)
    assert archives == ["valley-%s.tar.gz" % valley.__version__], archives
    top = "valley-%s/" % valley.__version__
    with tarfile.open(dist / archives[0]) as archive:
        names = archive.getnames()
        carried = archive.extractfile(top + "LICENSE").read().decode()
        package_info = archive.extractfile(top + "PKG-INFO").read().decode()
    assert top + "valley/__init__.py" in names, names
    with open(os.path.join(ROOT, "LICENSE")) as licence:
        assert carried == licence.read()
    assert "\nLicense: MIT\n" in package_info


@pytest.mark.skipif(not os.path.exists(DEBIAN_PYTHON), reason="needs Debian's /usr/bin/python3")
def test_source_distribution_builds_and_installs_outside_the_checkout(tmp_path):
    source = _copy_checkout(str(tmp_path / "checkout"))
    env = _clean_env()
    dist = tmp_path / "sdist"
    _run([DEBIAN_PYTHON, "setup.py", "-q", "sdist", "-d", str(dist)],
         os.path.join(source, "python"), env)
    (archive_name,) = os.listdir(dist)
    top = "valley-%s/" % valley.__version__
    # The library's sources, every file of them and nothing else of the
    # checkout (no tests, examples, benchmarks or documentation).
    with tarfile.open(dist / archive_name) as archive:
        carried = {m.name[len(top + "library/"):]: archive.extractfile(m).read()
                   for m in archive.getmembers()
                   if m.isfile() and m.name.startswith(top + "library/")}
        outside = {m.name for m in archive.getmembers() if m.isfile()
                   and not m.name.startswith(top + "library/")}
    expected = _tree_files(source, LIBRARY_SOURCES)
    assert set(carried) == expected
    for name in expected:
        with open(os.path.join(source, name), "rb") as original:
            assert carried[name] == original.read(), name
    assert not {n for n in outside if re.match(re.escape(top) + r"(tests|bench|examples|docs)/", n)}
    assert top + "valley/__init__.py" in outside and top + "setup.py" in outside
    # Installed from the archive alone: moved away from the checkout, which is
    # removed, into a fresh venv of Debian's python3 that sees python3-numpy.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    tarball = str(elsewhere / archive_name)
    shutil.move(str(dist / archive_name), tarball)
    shutil.rmtree(source)
    venv = str(tmp_path / "venv")
    _run([DEBIAN_PYTHON, "-m", "venv", "--system-site-packages", venv], str(elsewhere), env)
    python = os.path.join(venv, "bin", "python")
    _run([python, "-m", "pip", "install", "--no-build-isolation", tarball], str(elsewhere), env)
    output = _run([python, "-c", PROBE], str(elsewhere), env)
    _check_probe(output, venv)


def _fake_program(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w") as script:
        script.write("#!/bin/sh\n" + text)
    os.chmod(path, 0o755)
    return path


def _linked_tools(directory, names):
    """A directory holding only the named programs of this machine (as
    links), to stand for PATH on a machine that lacks the others."""
    os.makedirs(directory, exist_ok=True)
    for name in names:
        found = shutil.which(name)
        assert found, "%s is needed to build the package here" % name
        os.symlink(found, os.path.join(directory, name))
    return directory


# A build step run with one piece taken away: what setup.py is run with, and
# what its message must say (each a regular expression). "hide" makes the
# named modules unimportable in the build's interpreter; "path" replaces
# PATH by a directory of the listed programs only.
_TOOLS = ("cmake", "make", "c++", "cc", "sh")
MISSING_CASES = {
    "cmake not a program": dict(
        env={"VALLEY_CMAKE": "/nonexistent/cmake"},
        says=[r"VALLEY_CMAKE names /nonexistent/cmake, which is not a program"]),
    "cmake not on PATH": dict(
        path=("make", "c++", "cc"),
        says=[r"CMake 3\.25 or later, which builds the library, is not on PATH",
              r"`apt-get install cmake`", r"VALLEY_CMAKE"]),
    "cmake too old": dict(
        fake_cmake="echo 'cmake version 3.18.4'",
        says=[r"is CMake 3\.18, and the library needs 3\.25 or later", r"`apt-get install cmake`"]),
    "cmake says no version": dict(
        fake_cmake="echo 'not a cmake'",
        says=[r"does not say which CMake it is", r"not a cmake"]),
    "no compilers": dict(
        path=("cmake", "make"),
        says=[r"a C\+\+20 compiler, which builds the library, is not there",
              r"`apt-get install g\+\+`", r"a C compiler, .*`apt-get install gcc`"]),
    "CXX not a program": dict(
        env={"CXX": "/nonexistent/g++ -O1"},
        says=[r"a C\+\+20 compiler.*looked for /nonexistent/g\+\+ \(CXX\)"]),
    "compiler argument not a program": dict(
        env={"VALLEY_CMAKE_ARGS": "-DCMAKE_C_COMPILER=/nonexistent/cc"},
        says=[r"a C compiler.*looked for /nonexistent/cc \(CMAKE_C_COMPILER\)"]),
    "no make": dict(
        path=("cmake", "c++", "cc"),
        says=[r"make, which CMake's default generator runs, is not on PATH",
              r"`apt-get install make`"]),
    "no numpy": dict(
        hide=("numpy",),
        says=[r"numpy, which the package needs, is not importable",
              r"`apt-get install python3-numpy`", r"/usr/bin/python3 -m venv --system-site-packages",
              r"-m pip install numpy"]),
    "no wheel": dict(
        hide=("wheel", "wheel.bdist_wheel"),
        says=[r"wheel, which pip needs to build the package, is not importable",
              r"`apt-get install python3-wheel`", r"-m pip install wheel"]),
}


@pytest.fixture(scope="module")
def package_copy(tmp_path_factory):
    """One copy of the checkout for the build steps that stop before building."""
    return _copy_checkout(str(tmp_path_factory.mktemp("missing") / "checkout"))


def _setup_py(package_copy, tmp_path, hide=(), env_changes=None, path=None, command="dist_info"):
    """setup.py COMMAND (dist_info: what pip runs first) in a child of this
    interpreter, with modules hidden and the environment changed."""
    env = _clean_env()
    for name in ("CC", "CXX", "CMAKE_GENERATOR", "CMAKE_TOOLCHAIN_FILE", "VALLEY_CMAKE",
                 "VALLEY_CMAKE_ARGS"):
        env.pop(name, None)
    env.update(env_changes or {})
    if path is not None:
        env["PATH"] = path
    (tmp_path / "out").mkdir(exist_ok=True)
    driver = ("import runpy, sys\n"
              "for name in %r: sys.modules[name] = None\n"
              "sys.argv = ['setup.py', %r, '--output-dir', %r]\n"
              "runpy.run_path('setup.py', run_name='__main__')\n"
              % (tuple(hide), command, str(tmp_path / "out")))
    return subprocess.run([sys.executable, "-c", driver], cwd=os.path.join(package_copy, "python"),
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=300)


@pytest.mark.parametrize("case", sorted(MISSING_CASES))
def test_a_missing_piece_is_named_with_its_fix_before_anything_is_built(case, package_copy,
                                                                         tmp_path):
    spec = MISSING_CASES[case]
    env = dict(spec.get("env", {}))
    if "fake_cmake" in spec:
        env["VALLEY_CMAKE"] = _fake_program(str(tmp_path), "cmake", spec["fake_cmake"] + "\n")
    path = None
    if "path" in spec:
        path = _linked_tools(str(tmp_path / "bin"), spec["path"] + ("sh",))
    done = _setup_py(package_copy, tmp_path, spec.get("hide", ()), env, path)
    assert done.returncode != 0, done.stdout
    assert "valley: cannot build the package:" in done.stdout, done.stdout
    for pattern in spec["says"]:
        assert re.search(pattern, done.stdout), (pattern, done.stdout)
    # The one piece taken away is the only one named.
    named = [line for line in done.stdout.splitlines() if line.startswith("  - ")]
    assert len(named) == (2 if case == "no compilers" else 1), named
    # Stopped before the build: nothing was configured.
    assert "-- Configuring" not in done.stdout and not os.listdir(tmp_path / "out")


def test_with_every_piece_there_the_checks_stay_silent(package_copy, tmp_path):
    """The control of the table above: the same step with nothing taken
    away writes the metadata (and names nothing); with every tool on a PATH
    of those programs alone as well."""
    for path in (None, _linked_tools(str(tmp_path / "bin"), _TOOLS)):
        shutil.rmtree(tmp_path / "out", ignore_errors=True)
        done = _setup_py(package_copy, tmp_path, path=path)
        assert done.returncode == 0, done.stdout
        assert "cannot build" not in done.stdout
        assert (tmp_path / "out" / ("valley-%s.dist-info" % valley.__version__) / "METADATA") \
            .exists(), os.listdir(tmp_path / "out")


@pytest.mark.skipif(not os.path.exists(DEBIAN_PYTHON), reason="needs Debian's /usr/bin/python3")
def test_pip_in_a_venv_without_numpy_or_wheel_names_both(tmp_path):
    """A venv made without --system-site-packages has pip and setuptools but
    neither numpy nor wheel, as one made from a python3 other than Debian's
    does: pip stops at the metadata with both named, and the package, put on
    the path by hand, refuses to import with the same advice."""
    source = _copy_checkout(str(tmp_path / "checkout"))
    env = _clean_env()
    venv = str(tmp_path / "bare")
    _run([DEBIAN_PYTHON, "-m", "venv", venv], str(tmp_path), env)
    python = os.path.join(venv, "bin", "python")
    done = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "./python"],
                          cwd=source, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=600)
    assert done.returncode != 0, done.stdout
    for pattern in (r"numpy, which the package needs, is not importable by %s" % re.escape(venv),
                    r"wheel, which pip needs to build the package, is not importable",
                    r"`apt-get install python3-numpy`", r"`apt-get install python3-wheel`"):
        assert re.search(pattern, done.stdout), (pattern, done.stdout)
    assert "invalid command" not in done.stdout
    env["PYTHONPATH"] = os.path.join(source, "python")
    done = subprocess.run([python, "-c", "import valley"], cwd=str(tmp_path), env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    assert done.returncode != 0
    assert "ModuleNotFoundError: valley needs numpy, which this Python (%s" % python in done.stdout
    assert "`apt-get install python3-numpy`" in done.stdout, done.stdout
    assert "-m pip install numpy" in done.stdout


_WHEELS = "/usr/share/python-wheels"  # Debian's python3-setuptools-whl, python3-wheel-whl


@pytest.mark.skipif(not (glob.glob(os.path.join(_WHEELS, "setuptools-*.whl")) and
                         glob.glob(os.path.join(_WHEELS, "wheel-*.whl"))),
                    reason="needs Debian's python3-setuptools-whl and python3-wheel-whl")
def test_pip_builds_in_an_isolated_environment_of_its_own(tmp_path):
    """Without --no-build-isolation pip builds in an environment that has the
    build's requirements only (setuptools and wheel, here from Debian's
    wheels instead of an index) and no numpy: the build goes ahead, and the
    numpy the venv sees is the dependency installed afterwards."""
    source = _copy_checkout(str(tmp_path / "checkout"))
    env = _clean_env()
    venv = str(tmp_path / "venv")
    _run([sys.executable, "-m", "venv", "--system-site-packages", venv], str(tmp_path), env)
    python = os.path.join(venv, "bin", "python")
    output = _run([python, "-m", "pip", "install", "--find-links", _WHEELS, "./python"],
                  source, env)
    assert "cannot build" not in output
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    _check_probe(_run([python, "-c", PROBE], str(elsewhere), env), venv)


# The pages whose install commands a user copies: each ```sh block that
# makes or uses ~/valley-env is run as written (the apt-get line aside), in
# the page's order, from a copy of the checkout with HOME in a scratch
# directory, and with PATH as it is: where its first python3 is not
# Debian's, the commands must still work.
INSTALL_PAGES = ["README.md", "docs/getting-started.md", "docs/python.md"]
_NEEDED_PACKAGES = ("cmake", "g++", "python3-numpy", "python3-setuptools", "python3-pip",
                    "python3-wheel", "python3-venv")


def _install_blocks(page):
    with open(os.path.join(ROOT, page)) as text:
        blocks = re.findall(r"^```sh\n(.*?)^```$", text.read(), re.M | re.S)
    return [block for block in blocks if "valley-env" in block]


def _page_program(page, name):
    """A page's ```python file=NAME block and its ```text output=NAME block."""
    with open(os.path.join(ROOT, page)) as text:
        content = text.read()
    program = re.search(r"^```python file=%s\n(.*?)^```$" % re.escape(name), content, re.M | re.S)
    output = re.search(r"^```text output=%s\n(.*?)^```$" % re.escape(name), content, re.M | re.S)
    return (program.group(1), output.group(1)) if program and output else None


@pytest.mark.parametrize("page", INSTALL_PAGES)
def test_the_pages_install_commands_work_as_written(page, tmp_path):
    blocks = _install_blocks(page)
    assert blocks, "%s has no install commands" % page
    source = _copy_checkout(str(tmp_path / "checkout"))
    env = _clean_env()
    env["HOME"] = str(tmp_path / "home")
    os.mkdir(env["HOME"])
    apt_lines = [line for block in blocks for line in block.splitlines()
                 if line.startswith("sudo apt-get install")]
    named = set(" ".join(apt_lines).split())
    # What the build step's messages ask for is what the page installs
    # (getting-started's earlier block brings cmake and g++).
    wanted = _NEEDED_PACKAGES if page != "docs/getting-started.md" else _NEEDED_PACKAGES[2:]
    assert set(wanted) <= named, (page, sorted(set(wanted) - named))
    for block in blocks:
        commands = "\n".join(line for line in block.splitlines()
                             if not line.startswith("sudo apt-get"))
        _run(["sh", "-e", "-c", commands], source, env)
    venv = os.path.join(env["HOME"], "valley-env")
    python = os.path.join(venv, "bin", "python")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    _check_probe(_run([python, "-c", PROBE], str(elsewhere), env), venv)
    # The page's own program, run with the venv's python as the page says.
    example = _page_program(page, "first.py")
    if example is not None:
        (elsewhere / "first.py").write_text(example[0])
        assert _run([python, "first.py"], str(elsewhere), env) == example[1]
