#!/usr/bin/env bash
# Regenerates docs/benchmarks/verdict.md and verdict.csv: builds
# valley_verdict (the bench preset's build/bench) and runs every method of
# the C API on the Moré-Garbow-Hillstrom problems, with exact gradients and
# with differences, JOBS threads at a time (default 4).
#
#   bench/run_verdict.sh            the full run, into docs/benchmarks
#   bench/run_verdict.sh --smoke    a few small problems (CI), into build/bench/verdict-smoke
#   bench/run_verdict.sh --check    also exit 1 where a target of the page is missed
#
# Extra arguments go to valley_verdict (--time-limit SECONDS,
# --differences fixed|scaled|forward, --out DIR).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset bench >/dev/null
CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}" \
  cmake --build --preset bench --target valley_verdict
out=docs/benchmarks
for arg in "$@"; do
  if [ "$arg" = --smoke ]; then out=build/bench/verdict-smoke; fi
done
build/bench/bench/verdict/valley_verdict --out "$out" --jobs "${JOBS:-4}" "$@"
