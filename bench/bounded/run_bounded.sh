#!/usr/bin/env bash
# Regenerates docs/benchmarks/bounded.md: builds bounded_compare (with
# LBFGSpp's LBFGSBSolver when Debian's liblbfgspp-dev is installed) and
# bounded_large_n, runs scipy's L-BFGS-B on the same C++ problems and boxes
# (bench/bounded/scipy_bounded.py, Debian's python3-scipy), and writes the
# table of the three side by side and the time per iteration at n = 1e4 and
# 1e5 of valley's and scipy's. scipy runs with OPENBLAS_CORETYPE and
# OPENBLAS_L2_SIZE unset, as a current numpy wants them.
#
#   bench/bounded/run_bounded.sh
#
# PYTHON chooses another interpreter than /usr/bin/python3.
set -euo pipefail
cd "$(dirname "$0")/../.."
PYTHON="${PYTHON:-/usr/bin/python3}"
BUILD_DIR=build/bench
cmake --preset bench >/dev/null
CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
  cmake --build --preset bench --target bounded_compare bounded_large_n valley_mgh_c >/dev/null
lib="$BUILD_DIR/tests/problems/libvalley_mgh_c.so"
rows="$BUILD_DIR/bounded"
mkdir -p "$rows"
"$BUILD_DIR/bench/bounded/bounded_compare" bench/bounded/mgh_bounds.tsv >"$rows/valley.tsv"
env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$PYTHON" bench/bounded/scipy_bounded.py \
  --lib "$lib" --bounds bench/bounded/mgh_bounds.tsv --out "$rows/scipy.tsv" 2>/dev/null
out=docs/benchmarks/bounded.md
{
  echo "# The bounded method against scipy's L-BFGS-B and LBFGSpp's LBFGSBSolver"
  echo
  echo "Written by bench/bounded/run_bounded.sh; the boxes are bench/bounded/mgh_bounds.tsv"
  echo "(scipy_bounded.py says how they were chosen), every method with forward differences"
  echo "kept inside the box and scipy's defaults (bench/bounded/bounded_compare.cpp says how)."
  echo "f and evaluations per problem; * where a run ended more than 1e-5 max(1, |f|) above"
  echo "the lowest f of the three."
  echo
  echo '```'
  "$PYTHON" bench/bounded/compare_bounded.py "$rows/valley.tsv" "$rows/scipy.tsv" --lib "$lib"
  echo '```'
  echo
  echo "The method's own time per iteration (the objective's and the gradient's taken out),"
  echo "driver1's chained Rosenbrock function with its exact gradient, one process at a time:"
  echo
  echo '```'
  echo "valley L-BFGS-B"
  "$BUILD_DIR/bench/bounded/bounded_large_n"
  echo
  echo "scipy L-BFGS-B"
  env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$PYTHON" bench/bounded/scipy_bounded.py --large-n
  echo '```'
} >"$out"
echo "wrote $out"
