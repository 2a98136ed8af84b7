"""Objectives for the runs on executors. They live in a module of their own,
at its top level, so that worker processes can import them by name when they
unpickle a task (a test module would drag pytest's fixtures along)."""

import numpy as np


def rosenbrock(x):
    a = x[1] - x[0] * x[0]
    b = 1.0 - x[0]
    return 100.0 * a * a + b * b


def rosenbrock_grad(x):
    a = x[1] - x[0] * x[0]
    return np.array([-400.0 * x[0] * a - 2.0 * (1.0 - x[0]), 200.0 * a])


def rosenbrock_hess(x):
    return np.array([[1200.0 * x[0] * x[0] - 400.0 * x[1] + 2.0, -400.0 * x[0]],
                     [-400.0 * x[0], 200.0]])


def shifted_bowl(x, centre, weight):
    d = x - centre
    return float(d @ (weight * d))


def tilted_wells(x, tilt=0.2):
    """sum((x_i^2 - 1)^2 + tilt x_i): two wells per coordinate, the one
    near x_i = -1 the lower, so 2^n local minima and one global one."""
    return float(np.sum((x * x - 1.0) ** 2 + tilt * x))


def tilted_wells_minimiser(n, tilt=0.2):
    # The lowest root of the derivative 4 t^3 - 4 t + tilt in each coordinate.
    roots = np.roots([4.0, 0.0, -4.0, tilt])
    return np.full(n, float(np.min(roots.real)))


class Refuses(ValueError):
    pass


def refuses_right_half(x):
    """Raises for points with x[0] > 0: a run started there fails."""
    if x[0] > 0.0:
        raise Refuses("no value at %r" % (x[0],))
    return float((x[0] + 1.0) ** 2 + x[1] ** 2)
