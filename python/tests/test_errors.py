"""Exceptions from the host's callables, the run lock and the nested-run
error. The autouse fixture checks after each test that the settings and the
stop latch are as before."""

import threading
import time
import traceback

import numpy as np
import pytest

import valley
from conftest import BY_NAME

ROSENBROCK = BY_NAME["rosenbrock"]


class Boom(Exception):
    pass


class Host:
    """The four callables of a run; the one named by `where` raises at its
    `at`-th call. Every call is counted, so calls after the raise show."""

    def __init__(self, where, at, error):
        self.where, self.at, self.error = where, at, error
        self.calls = {"fun": 0, "jac": 0, "hess": 0, "callback": 0}
        self.after_raise = 0
        self.raised = False

    def _enter(self, name):
        if self.raised:
            self.after_raise += 1
        self.calls[name] += 1
        if name == self.where and self.calls[name] == self.at:
            self.raised = True
            raise self.error

    def fun(self, x):
        self._enter("fun")
        return ROSENBROCK.f(x)

    def jac(self, x):
        self._enter("jac")
        return ROSENBROCK.grad(x)

    def hess(self, x):
        self._enter("hess")
        return ROSENBROCK.hess(x)

    def callback(self, x):
        self._enter("callback")


CASES = [
    # where, at which call, method, restart
    ("fun", 1, "rosen", False),
    ("fun", 7, "rosen", True),
    ("fun", 1, "fletcher", False),
    ("fun", 9, "fletcher", True),
    ("fun", 9, "newton", False),
    ("fun", 9, "solve", False),
    ("jac", 1, "reeves", False),
    ("jac", 3, "broyden", True),
    ("jac", 2, "newton", False),
    ("jac", 1, "solve", False),   # the probe at the start, outside any run
    ("jac", 2, "solve", False),
    ("hess", 1, "newton", False),
    ("hess", 2, "newton", True),
    ("callback", 1, "pshenichny", False),
    ("callback", 3, "sdescent", True),
    ("callback", 2, "rosen", False),
    ("callback", 3, "solve", False),
]
# With the stop latch already set a run ends at its first gate, so only the
# start evaluation can raise; the latch must stay set afterwards.
CASES = [case + (False,) for case in CASES] + [
    ("fun", 1, method, restart, True)
    for method, restart in (("rosen", True), ("fletcher", False), ("solve", False))]


@pytest.mark.parametrize("error_type", [Boom, KeyboardInterrupt])
@pytest.mark.parametrize("where,at,method,restart,caller_stop", CASES)
def test_exception_is_raised_unchanged_after_the_run(lib, where, at, method, restart,
                                                     caller_stop, error_type):
    error = error_type("raised by " + where)
    host = Host(where, at, error)
    if caller_stop:
        lib.StopMinimize()
    try:
        with pytest.raises(error_type) as raised:
            valley.minimize(host.fun, ROSENBROCK.x0, method=method, restart=restart,
                            jac=host.jac if where == "jac" else None,
                            hess=host.hess if method == "newton" else None,
                            callback=host.callback)
        assert raised.value is error
        # The traceback still reaches the frame that raised it.
        frames = [frame.name for frame in traceback.extract_tb(raised.value.__traceback__)]
        assert frames[-1] == "_enter" and where in frames
        assert host.raised and host.after_raise == 0
        assert lib.minimize_stop.value == int(caller_stop)
    finally:
        lib.AllowMinimize()
    # The next run is unaffected.
    again = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0, method="fletcher")
    # The legacy Fletcher run's 142 evaluations, the final check's 2n and the
    # verdict's Hessian, 2n^2 + 1.
    assert again.valley_status is valley.Status.CONVERGED and again.nfev == 142 + 4 + 9


def test_settings_of_the_host_are_restored_after_an_exception(lib):
    # A host that drives the library itself has its own settings installed.
    own_callback = valley._lib.CALLBACK(lambda value, x, n: None)
    own_grad = valley._lib.GRADIENT(lambda f, x, g, n: None)
    address = lambda c: valley._core._Run.address(c)  # noqa: E731
    lib.SetMaxIteration(17)
    lib.SetMinimizeCallBack(address(own_callback))
    lib.SetGrad(address(own_grad))
    lib.SetHesse(lib.grad_address)  # any pointer will do; it is not called
    expected = (17, address(own_callback), address(own_grad), lib.grad_address)
    try:
        for fails in (False, True):
            def f(x):
                if fails:
                    raise Boom()
                return ROSENBROCK.f(x)
            try:
                valley.minimize(f, ROSENBROCK.x0, method="newton", options={"maxiter": 2})
            except Boom:
                assert fails
            assert (lib.maxiteration.value, lib.Minimize_callback.value, lib.grad.value,
                    lib.hesse.value) == expected
    finally:
        lib.SetMaxIteration(0)
        lib.SetMinimizeCallBack(None)
        lib.SetGrad(lib.grad_address)
        lib.SetHesse(lib.hesse_address)


@pytest.mark.parametrize("method", ["fletcher", "solve"])
@pytest.mark.parametrize("where", ["fun", "jac", "callback"])
def test_nested_run_goes_ahead(where, method):
    # Every run has its own state, so a callable may start a run of its own.
    inner = []

    def nested(*unused):
        if not inner:
            inner.append(valley.minimize(ROSENBROCK.f, ROSENBROCK.x0))

    kwargs = {"fun": ROSENBROCK.f, "jac": None, "callback": None}
    kwargs[where] = (lambda x: nested() or ROSENBROCK.f(x)) if where == "fun" else (
        (lambda x: nested() or ROSENBROCK.grad(x)) if where == "jac" else nested)
    outer = valley.minimize(kwargs["fun"], ROSENBROCK.x0, method=method, jac=kwargs["jac"],
                            callback=kwargs["callback"])
    alone = valley.minimize(ROSENBROCK.f, ROSENBROCK.x0)
    assert len(inner) == 1 and inner[0].x.tobytes() == alone.x.tobytes()
    assert inner[0].nfev == alone.nfev and outer.success


def test_runs_from_several_threads_are_independent():
    problems = [BY_NAME["rosenbrock"], BY_NAME["beale"], BY_NAME["quadratic4"]]
    serial = [valley.minimize(p.f, p.x0, method=m) for p in problems
              for m in ("rosen", "fletcher")]
    inside = [0]
    overlaps = [0]
    guard = threading.Lock()

    def watched(f):
        def objective(x):
            with guard:
                inside[0] += 1
                if inside[0] > 1:
                    overlaps[0] += 1
            time.sleep(0)  # give other threads every chance to run
            try:
                return f(x)
            finally:
                with guard:
                    inside[0] -= 1
        return objective

    results = {}
    errors = []

    def worker(k):
        try:
            results[k] = [valley.minimize(watched(p.f), p.x0, method=m) for p in problems
                          for m in ("rosen", "fletcher")]
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # The runs may overlap (no lock is held); each gives what it gives alone.
    assert errors == []
    for k in range(4):
        for mine, reference in zip(results[k], serial):
            assert mine.x.tobytes() == reference.x.tobytes()
            assert (mine.nfev, mine.nit, mine.valley_status) == (reference.nfev, reference.nit,
                                                          reference.valley_status)


def test_a_second_thread_does_not_wait_for_a_running_one():
    started = threading.Event()
    release = threading.Event()
    outcome = []

    def slow(x):
        started.set()
        release.wait(10)
        return ROSENBROCK.f(x)

    def other():
        outcome.append(valley.minimize(ROSENBROCK.f, ROSENBROCK.x0).valley_status)

    first = threading.Thread(target=lambda: valley.minimize(slow, ROSENBROCK.x0,
                                                            options={"maxiter": 1}))
    first.start()
    assert started.wait(10)
    second = threading.Thread(target=other)
    second.start()
    # No lock: the second run ends while the first is still inside its own.
    second.join(10)
    assert outcome == [valley.Status.CONVERGED] and first.is_alive()
    release.set()
    first.join()


@pytest.mark.parametrize("bad,text,method", [
    ("jac", "jac returned shape (3,), expected (2,)", "newton"),
    ("jac", "jac returned shape (3,), expected (2,)", "solve"),  # in the first probe
    ("hess", "hess returned shape (2,), expected (2, 2)", "newton"),
    ("fun", "The user-provided objective function must return a scalar value.", "newton"),
    ("fun", "The user-provided objective function must return a scalar value.", "solve"),
])
def test_malformed_provider_output_is_an_exception(bad, text, method):
    fun = (lambda x: [1.0, 2.0]) if bad == "fun" else ROSENBROCK.f
    with pytest.raises((ValueError, TypeError)) as raised:
        valley.minimize(fun, ROSENBROCK.x0, method=method,
                        jac=(lambda x: np.zeros(3)) if bad == "jac" else None,
                        hess=(lambda x: np.zeros(2)) if bad == "hess" else None)
    assert text in str(raised.value)
