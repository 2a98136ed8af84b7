"""scipy's own tests of scipy.optimize.minimize (scipy/optimize/tests/
test_optimize.py as Debian's python3-scipy ships it), run with their calls of
BFGS, CG, L-BFGS-B and Newton-CG answered by valley.minimize: conftest.py
puts valley in scipy.optimize.minimize's place for these tests and keeps the
ones that exercise those four methods (SCIPY_SUITE there lists them, with
the tests left out and why).

The tests that assert scipy's exact evaluation or iteration counts, or the
very iterates of scipy's own line search, are expected to fail
(conftest.py, SCIPY_COUNTS); every other kept test must pass."""

import pytest

pytest.importorskip("scipy.optimize")
suite = pytest.importorskip("scipy.optimize.tests.test_optimize")

# The classes and functions conftest.py selects from; pytest collects them
# from this module's namespace.
TestOptimizeWrapperDisp = suite.TestOptimizeWrapperDisp
TestOptimizeWrapperNoDisp = suite.TestOptimizeWrapperNoDisp
TestOptimizeSimple = suite.TestOptimizeSimple
TestNewtonCg = suite.TestNewtonCg
TestOptimizeResultAttributes = suite.TestOptimizeResultAttributes
TestLBFGSBBounds = suite.TestLBFGSBBounds
test_obj_func_returns_scalar = suite.test_obj_func_returns_scalar
test_result_x_shape_when_len_x_is_one = suite.test_result_x_shape_when_len_x_is_one
test_x_overwritten_user_function = suite.test_x_overwritten_user_function
test_equal_bounds = suite.test_equal_bounds
test_all_bounds_equal = suite.test_all_bounds_equal
