"""Minimises with the valley Python package and checks what it ran on.

Usage: python3 minimize.py LIBRARY PACKAGE_DIR VERSION [--metadata] [--record FILE]

The runs must reach the known minimisers, the bounded one with every
evaluated point inside its box; the process must have mapped exactly one
libvalley, the file LIBRARY; valley must have been imported from
PACKAGE_DIR; the package, the library and (with --metadata) the installed
distribution's metadata must all say VERSION. --record writes every point
each run evaluated and its result, the numbers in hexadecimal, so that two
builds of the library can be compared bit for bit.
"""

import os
import sys

import numpy as np

import valley

library_file, package_dir, version = sys.argv[1:4]
options = sys.argv[4:]
check_metadata = "--metadata" in options
record_file = options[options.index("--record") + 1] if "--record" in options else None
failures = []
record = []


def hexes(values):
    return " ".join(float(v).hex() for v in np.atleast_1d(values))


def rosenbrock(x):
    return (1 - x[0]) ** 2 + 100 * (x[1] - x[0] ** 2) ** 2


def rosenbrock_gradient(x):
    return np.array([-2 * (1 - x[0]) - 400 * x[0] * (x[1] - x[0] ** 2),
                     200 * (x[1] - x[0] ** 2)])


# name, arguments of valley.minimize, the minimiser, the tolerance on it,
# the box every evaluated point must lie in (or None).
CASES = [
    ("BFGS, analytic gradient", dict(method="BFGS", jac=rosenbrock_gradient),
     [1.0, 1.0], 1e-5, None),
    ("L-BFGS-B, x0 <= 0.5, differences", dict(method="L-BFGS-B", bounds=[(None, 0.5), (-2, 2)]),
     [0.5, 0.25], 1e-5, ([-np.inf, -2.0], [0.5, 2.0])),
    ("Fletcher (legacy BFGS), differences", dict(method="fletcher"), [1.0, 1.0], 1e-4, None),
]

for name, arguments, minimiser, tolerance, box in CASES:
    evaluated = []

    def objective(x):
        evaluated.append(np.array(x, copy=True))
        return rosenbrock(x)

    result = valley.minimize(objective, [-1.2, 1.0], **arguments)
    record += ["%s: %s" % (name, hexes(x)) for x in evaluated]
    record.append("%s: x %s, fun %s, %s, %d iterations, %d evaluations"
                  % (name, hexes(result.x), hexes(result.fun), result.valley_status.name,
                     result.nit, result.nfev))
    error = np.max(np.abs(result.x - minimiser))
    print("%-38s %s, x = %s, %d evaluations" % (name, result.valley_status.name, result.x,
                                                len(evaluated)))
    if result.valley_status != valley.Status.CONVERGED or not result.success:
        failures.append("%s: %s (%s)" % (name, result.valley_status.name, result.message))
    if not error <= tolerance:
        failures.append("%s: x = %s, %g from %s" % (name, result.x, error, minimiser))
    if result.nfev != len(evaluated):
        failures.append("%s: nfev %d, the objective saw %d points"
                        % (name, result.nfev, len(evaluated)))
    if box is not None:
        lower, upper = np.array(box[0]), np.array(box[1])
        outside = [x for x in evaluated if np.any(x < lower) or np.any(x > upper)]
        if outside:
            failures.append("%s: %d points outside the box, the first %s"
                            % (name, len(outside), outside[0]))

# The library this process loaded, from the kernel's list of its mappings.
with open("/proc/self/maps") as maps:
    mapped = {os.path.realpath(line.split(None, 5)[5].strip()) for line in maps
              if len(line.split(None, 5)) == 6
              and os.path.basename(line.split(None, 5)[5]).startswith("libvalley")}
if mapped != {os.path.realpath(library_file)}:
    failures.append("the process mapped %s, expected only %s (valley.library_path(): %s)"
                    % (sorted(mapped), os.path.realpath(library_file), valley.library_path()))

imported_from = os.path.dirname(os.path.realpath(valley.__file__))
if imported_from != os.path.realpath(package_dir):
    failures.append("valley was imported from %s, expected %s" % (imported_from, package_dir))

versions = {"valley.__version__": valley.__version__,
            "valley_version()": valley.library().valley_version().decode()}
if check_metadata:
    from importlib import metadata
    versions["the installed metadata"] = metadata.version("valley")
for where, said in versions.items():
    if said != version:
        failures.append("%s is %s, expected %s" % (where, said, version))

if record_file:
    with open(record_file, "w") as out:
        out.write("\n".join(record) + "\n")

if failures:
    sys.exit("\n".join(["valley:"] + failures))
print("valley %s from %s, library %s" % (version, imported_from, sorted(mapped)[0]))
