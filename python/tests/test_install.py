"""The package as pip installs it from a checkout: the library built by the
package's own build step and bundled with it, so that it imports and runs
with nothing set. Each test copies the checkout (the build writes into the
package directory) and builds the library once; CTest runs them as their own
entry, python_install, with a longer timeout."""

import os
import shutil
import subprocess
import sys
import sysconfig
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
    return env


def _run(command, cwd, env):
    done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=600)
    assert done.returncode == 0, "%s failed:\n%s" % (" ".join(command), done.stdout)
    return done.stdout


def _reference():
    r = valley.minimize(lambda x: (x[0] - 1) ** 2 + 10 * (x[1] - 2) ** 2, [0.0, 0.0])
    return r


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
