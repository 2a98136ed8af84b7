"""The package's annotations as a type checker reads them (mypy, Debian's
python3-mypy; skipped without it): the package itself checks clean, a
caller's mistakes against the public functions are reported, and the
types a caller gets back are the documented ones."""

import os
import subprocess
import sys

import pytest

PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

try:
    import mypy  # noqa: F401
except ImportError:  # pragma: no cover - exercised only without mypy
    pytestmark = pytest.mark.skip(reason="needs mypy (Debian: python3-mypy)")


def _mypy(*arguments, cwd=PACKAGE):
    done = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental",
                           "--cache-dir", os.devnull,
                           "--config-file", os.path.join(PACKAGE, "pyproject.toml"),
                           *arguments], cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=600,
                          env=dict(os.environ, MYPYPATH=PACKAGE))
    return done.returncode, done.stdout


def test_the_package_checks_clean():
    code, output = _mypy("valley")
    assert code == 0, output
    assert "Success: no issues found" in output


# A caller's line and what mypy must say of it: an error (the words it must
# contain) or, through reveal_type, the type the caller gets.
CALLER_CASES = {
    "restart is a bool": ('valley.minimize(f, [0.0], restart="yes")',
                          'Argument "restart" to "minimize" has incompatible type "str"'),
    "tol is a float": ('valley.minimize(f, [0.0], tol="small")',
                       'Argument "tol" to "minimize" has incompatible type "str"'),
    "no such keyword": ('valley.minimize(f, [0.0], maxiter=5)',
                        'Unexpected keyword argument "maxiter" for "minimize"'),
    "the gradient is an array": ('reveal_type(valley.scaled_gradient(f, [1.0, 2.0]))',
                                 'Revealed type is "numpy.ndarray'),
    "library_path is a str": ('reveal_type(valley.library_path())',
                              'Revealed type is "builtins.str"'),
    "stop_minimize returns nothing": ('x: int = valley.stop_minimize()',
                                      '"stop_minimize" does not return a value'),
    "many results are a list": ('reveal_type(valley.minimize_many(f, [[0.0], [1.0]]))',
                                'Revealed type is "builtins.list['),
}


@pytest.mark.parametrize("case", sorted(CALLER_CASES))
def test_a_callers_use_is_checked_against_the_annotations(case, tmp_path):
    line, expected = CALLER_CASES[case]
    caller = tmp_path / "caller.py"
    caller.write_text("import valley\n\n\ndef f(x):\n    return float(x[0] ** 2)\n\n\n"
                      + line + "\n")
    code, output = _mypy(str(caller), cwd=str(tmp_path))
    assert expected in output, output
    if expected.startswith("Revealed"):
        assert code == 0, output
    else:
        assert code == 1 and "error:" in output, output
