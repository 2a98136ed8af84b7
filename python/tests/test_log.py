"""The iteration log: what disp and iprint print is the library's own log
of the same run (valley_log through its ready-made callback, with nothing
of the package's in between), as much of it as scipy's L-BFGS-B would
print for those keys."""

import ctypes
import io
import sys

import numpy as np
import pytest

import valley
from conftest import BY_NAME

ROSENBROCK = BY_NAME["rosenbrock"]


def c_log(lib, method, every):
    """The lines the library's log writes for a run of method on Rosenbrock
    from its start, the log given to valley_log_callback as the run's
    data."""
    n = 2
    lines = []
    write = valley._lib.LOG_WRITE(lambda line, data: lines.append(line.decode()))
    log = valley._lib.Log()
    lib.valley_log_init(ctypes.byref(log), None, every)
    log.write = ctypes.cast(write, ctypes.c_void_p).value
    objective = valley._lib.API_OBJECTIVE(
        lambda p, n_, data: ROSENBROCK.f(np.ctypeslib.as_array(
            ctypes.cast(p, ctypes.POINTER(ctypes.c_double)), shape=(n,)).copy()))
    options = lib.options()
    info = next(m for m in lib.methods if m.name == method)
    callback = ctypes.cast(lib.cdll.valley_log_callback, ctypes.c_void_p).value
    if info.steps:
        options.step = callback
    else:
        options.progress = callback
    out = lib.Result()
    x = np.array(ROSENBROCK.x0, dtype=float)
    lib.valley_minimize_size(info.value, ctypes.cast(objective, ctypes.c_void_p).value,
                             ctypes.addressof(log), x.ctypes.data, n, ctypes.byref(options),
                             ctypes.byref(out), ctypes.sizeof(out))
    lib.valley_log_end(ctypes.byref(log), ctypes.byref(out))
    return "".join(lines).splitlines()


# (options, valley_log's every they stand for, scipy's summary after the log)
CASES = [
    ({}, -1, False),
    ({"iprint": -1}, -1, False),
    ({"iprint": -5}, -1, False),
    ({"iprint": 0}, 0, False),
    ({"iprint": 1}, 1, False),
    ({"iprint": 3}, 3, False),
    ({"iprint": 98}, 98, False),
    ({"iprint": 99}, 1, False),
    ({"iprint": 101}, 1, False),
    ({"iprint": np.int32(4)}, 4, False),
    ({"disp": True}, 1, True),
    ({"disp": 2, "iprint": 5}, 2, True),
    ({"disp": 0, "iprint": 5}, -1, False),
    ({"disp": False, "iprint": 1}, -1, False),
    ({"disp": None, "iprint": 0}, 0, False),
]


@pytest.mark.parametrize("method", ["bfgs", "lbfgs", "rosen", "fletcher"])
@pytest.mark.parametrize("options, every, summary", CASES)
def test_printed_lines_are_the_librarys_log(lib, capsys, method, options, every, summary):
    result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method=method, options=options)
    printed = capsys.readouterr().out.splitlines()
    if summary:
        assert printed[-5] == result.message
        printed = printed[:-5]
    assert printed == c_log(lib, method, every)


def test_the_log_has_a_row_per_step_and_the_final_line(capsys):
    result = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="bfgs", jac=ROSENBROCK.grad,
                             options={"iprint": 1})
    printed = capsys.readouterr().out.splitlines()
    assert printed[0].split() == ["iter", "evals", "f", "gradient", "step"]
    rows = [line.split() for line in printed[1:-1]]
    assert [int(r[0]) for r in rows] == list(range(1, result.nit + 1))
    assert all(len(r) == 5 for r in rows)
    assert int(rows[-1][1]) <= result.nfev
    assert float(rows[-1][2]) == result.fun
    assert printed[-1] == "status converged: " + result.message


def test_the_callback_sees_every_step_beside_the_log(capsys):
    seen = []
    logged = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="bfgs",
                             callback=lambda xk: seen.append(xk.copy()), options={"iprint": 2})
    quiet = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="bfgs")
    assert len(seen) == logged.nit == quiet.nit
    assert np.array_equal(logged.x, quiet.x)
    rows = capsys.readouterr().out.splitlines()[1:-1]
    assert [int(r.split()[0]) for r in rows] == list(range(2, logged.nit + 1, 2))


@pytest.mark.parametrize("key, value", [("iprint", 1.5), ("iprint", "1"), ("disp", "yes")])
def test_a_detail_level_must_be_an_integer(key, value):
    with pytest.raises(ValueError, match=key):
        valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, options={key: value})


class _Broken(io.StringIO):
    def write(self, text):
        raise OSError("the terminal is gone")


def test_an_output_that_fails_ends_the_run_with_its_error(monkeypatch):
    calls = [0]

    def f(x):
        calls[0] += 1
        return ROSENBROCK.f(x)

    monkeypatch.setattr(sys, "stdout", _Broken())
    with pytest.raises(OSError, match="the terminal is gone"):
        valley.minimize(f, ROSENBROCK.x0, method="bfgs", options={"iprint": 1})
    quiet = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="bfgs")
    assert calls[0] < quiet.nfev
