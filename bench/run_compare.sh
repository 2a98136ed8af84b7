#!/usr/bin/env bash
# Regenerates docs/benchmarks/compare.csv, compare.md and profile.png: builds
# valley_compare (with GSL, NLopt, liblbfgs, Ceres and gnuplot when installed:
#   apt-get install -y libgsl-dev libnlopt-dev liblbfgs-dev libceres-dev gnuplot-nox pkgconf)
# and runs it on the whole problem set, one worker process per core. When
# Debian's python3 has scipy (apt-get install -y python3-scipy), scipy's BFGS
# and L-BFGS-B are run first by bench/compare/scipy_rows.py on the same C++
# problems (loaded through libvalley_mgh_c) and their rows are merged into the
# tables, with a note of the BLAS scipy ran on (python3-threadpoolctl adds its
# report). PYTHON chooses another interpreter than /usr/bin/python3.
#
#   bench/run_compare.sh             the full run, into docs/benchmarks
#   bench/run_compare.sh --smoke     a few small problems (CI), into build/
#
# Then bench/large_n writes large-n.md beside them: limited-memory methods at
# n = 1e4 and 1e5 (n = 100 and 1000 for --smoke), run one after another on
# one core, since they are timed; and bench/per_iteration writes
# per-iteration.md: library time per L-BFGS iteration against liblbfgs and
# LBFGSpp at n = 2 to 1e5 (2 and 100 for --smoke).
#
# BUILD_DIR chooses another build tree than the bench preset's build/bench;
# JOBS the worker processes of the comparison (default: every core);
# COMPARE_ONLY=1 writes compare.csv, compare.md and profile.png alone (no
# large-n.md, no per-iteration.md); extra arguments go to valley_compare.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -n "${BUILD_DIR:-}" ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVALLEY_BUILD_BENCH=ON \
    -DVALLEY_BUILD_TESTS=OFF -DVALLEY_BUILD_EXAMPLES=OFF ${CMAKE_ARGS:-} >/dev/null
  cmake --build "$BUILD_DIR" --target valley_compare valley_mgh_c large_n per_iteration -j "$(nproc)"
else
  BUILD_DIR=build/bench
  cmake --preset bench >/dev/null
  CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
    cmake --build --preset bench --target valley_compare valley_mgh_c large_n per_iteration
fi

out=docs/benchmarks
smoke=()
for arg in "$@"; do
  if [ "$arg" = --smoke ]; then out="$BUILD_DIR/compare-smoke"; smoke=(--smoke); fi
done

extra=()
python=${PYTHON:-/usr/bin/python3}
if [ -x "$python" ] && "$python" -c "import scipy, numpy" 2>/dev/null; then
  rows="$BUILD_DIR/scipy_rows.tsv"
  blas="$BUILD_DIR/scipy_blas.txt"
  "$python" bench/compare/scipy_rows.py --lib "$BUILD_DIR/tests/problems/libvalley_mgh_c.so" \
    --out "$rows" --jobs "${JOBS:-$(nproc)}" --blas-note "$blas" "${smoke[@]}"
  extra=(--extra-rows "$rows" scipy --scipy-blas "$blas")
else
  echo "no scipy for $python: the table has no scipy rows (apt-get install -y python3-scipy)" >&2
fi
"$BUILD_DIR/bench/compare/valley_compare" --out "$out" --jobs "${JOBS:-$(nproc)}" "${extra[@]}" "$@"
if [ "${COMPARE_ONLY:-0}" = 1 ]; then exit 0; fi
# One thread for any OpenMP or BLAS runtime a peer brings along (Ceres
# links libgomp): the table compares the methods, not thread pools.
OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 "$BUILD_DIR/bench/large_n/large_n" --out "$out/large-n.md" "${smoke[@]}"
"$BUILD_DIR/bench/per_iteration/per_iteration" --out "$out/per-iteration.md" "${smoke[@]}"
