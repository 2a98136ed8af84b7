#!/usr/bin/env bash
# The benchmarks that judge the verdict of a run and solve, in one command
# (a few minutes in all), each page from one run:
#  - verdict: docs/benchmarks/verdict.md and verdict.csv, every method of
#    the C API on the Moré-Garbow-Hillstrom problems with exact gradients
#    and with differences, the status against where the run ended
#    (bench/verdict, JOBS threads at a time, default 4);
#  - compare: docs/benchmarks/compare.md, compare.csv and profile.png,
#    bench/run_compare.sh with COMPARE_ONLY=1 (no large-n.md or
#    per-iteration.md, which that script also writes when run alone), JOBS
#    worker processes;
#  - large: docs/benchmarks/large-solve.md and large-solve.csv, solve
#    against L-BFGS at n = 1e3 and 1e5, each run in a process of its own
#    with a time cap and an address-space limit (bench/large_solve, one run
#    at a time).
#
#   bench/run_verdict.sh                   all three, into docs/benchmarks
#   bench/run_verdict.sh verdict large     the parts named
#   bench/run_verdict.sh --smoke           verdict and large on small problems (CI), into build/bench
#   bench/run_verdict.sh --check ...       also exit 1 where a target of the verdict or
#                                          large-solve page is missed
set -euo pipefail
cd "$(dirname "$0")/.."

parts=() smoke=() check=()
for arg in "$@"; do
  case "$arg" in
    --smoke) smoke=(--smoke) ;;
    --check) check=(--check) ;;
    verdict | compare | large) parts+=("$arg") ;;
    *) echo "usage: $0 [--smoke] [--check] [verdict] [compare] [large]" >&2; exit 2 ;;
  esac
done
if ((${#parts[@]} == 0)); then
  if ((${#smoke[@]})); then parts=(verdict large); else parts=(verdict compare large); fi
fi
want() { [[ " ${parts[*]} " == *" $1 "* ]]; }

out=docs/benchmarks
if ((${#smoke[@]})); then out=build/bench/verdict-smoke; fi
jobs=${JOBS:-4}

cmake --preset bench >/dev/null
CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}" \
  cmake --build --preset bench --target valley_verdict large_solve
status=0
if want verdict; then
  SECONDS=0
  build/bench/bench/verdict/valley_verdict --out "$out" --jobs "$jobs" "${smoke[@]}" "${check[@]}" || status=1
  echo "verdict: ${SECONDS} s"
fi
if want compare; then
  SECONDS=0
  COMPARE_ONLY=1 JOBS="$jobs" bench/run_compare.sh "${smoke[@]}" || status=1
  echo "compare: ${SECONDS} s"
fi
if want large; then
  SECONDS=0
  build/bench/bench/large_solve/large_solve --out "$out" "${smoke[@]}" "${check[@]}" || status=1
  echo "large: ${SECONDS} s"
fi
exit "$status"
