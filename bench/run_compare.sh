#!/usr/bin/env bash
# Regenerates docs/benchmarks/compare.csv, compare.md and profile.png: builds
# valley_compare (with GSL, NLopt and gnuplot when installed:
#   apt-get install -y libgsl-dev libnlopt-dev gnuplot-nox pkgconf)
# and runs it on the whole problem set, one worker process per core.
#
#   bench/run_compare.sh             the full run, into docs/benchmarks
#   bench/run_compare.sh --smoke     a few small problems (CI), into build/
#
# BUILD_DIR chooses another build tree than the bench preset's build/bench;
# extra arguments go to valley_compare.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -n "${BUILD_DIR:-}" ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVALLEY_BUILD_BENCH=ON \
    -DVALLEY_BUILD_TESTS=OFF -DVALLEY_BUILD_EXAMPLES=OFF ${CMAKE_ARGS:-} >/dev/null
  cmake --build "$BUILD_DIR" --target valley_compare -j "$(nproc)"
else
  BUILD_DIR=build/bench
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target valley_compare
fi

out=docs/benchmarks
for arg in "$@"; do
  if [ "$arg" = --smoke ]; then out="$BUILD_DIR/compare-smoke"; fi
done
exec "$BUILD_DIR/bench/compare/valley_compare" --out "$out" --jobs "$(nproc)" "$@"
