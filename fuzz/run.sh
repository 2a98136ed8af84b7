#!/usr/bin/env bash
# Bounded fuzzing run: builds the target, fuzzes a scratch copy of the seed
# corpus (the committed corpus is never grown) for a fixed time, and fails on
# any finding: a sanitizer report, a violated property, a leak or a hang.
#
#   fuzz/run.sh [seconds]      default 60
#
# Environment: FUZZ_JOBS (parallel fuzzing processes, default 1),
# FUZZ_WORK (scratch directory, default build/fuzz/run), FUZZ_BINARY (a
# target already built; skips the build). Crash inputs are left in
# $FUZZ_WORK/artifacts; `VALLEY_FUZZ_VERBOSE=1 <target> <input>` decodes one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
jobs="${FUZZ_JOBS:-1}"
work="${FUZZ_WORK:-$root/build/fuzz/run}"

binary="${FUZZ_BINARY:-}"
if [ -z "$binary" ]; then
  binary="$root/build/fuzz/valley_fuzz"
  "$root/fuzz/build.sh" "$binary"
fi

rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
cp "$root"/fuzz/corpus/* "$work/corpus/"

# -timeout: a single input that runs this long is a hang (an ordinary input
# takes milliseconds; the costliest bounded one well under a second).
# -rss_limit_mb / -malloc_limit_mb: runaway allocation is a finding too.
# -error_exitcode and -timeout_exitcode make every finding fail this script.
status=0
(
  cd "$work"
  if [ "$jobs" -gt 1 ]; then
    "$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -malloc_limit_mb=512 -error_exitcode=77 -timeout_exitcode=78 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" -jobs="$jobs" -workers="$jobs" corpus
  else
    "$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -malloc_limit_mb=512 -error_exitcode=77 -timeout_exitcode=78 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" corpus 2>&1 | tee "$work/fuzz.log"
  fi
) || status=$?

logs=("$work"/fuzz.log "$work"/fuzz-*.log)
execs=0
for log in "${logs[@]}"; do
  [ -f "$log" ] || continue
  n=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
  execs=$((execs + ${n:-0}))
done
echo "fuzz: $execs executions in ${seconds}s with $jobs job(s)"

findings=$(find "$work/artifacts" -type f | wc -l)
if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
  echo "fuzz: FAILED (exit status $status, $findings finding(s) in $work/artifacts)" >&2
  for f in "$work"/artifacts/*; do
    [ -f "$f" ] || continue
    echo "---- $f" >&2
    VALLEY_FUZZ_VERBOSE=1 "$binary" "$f" 2>&1 | grep -v '^INFO' | head -40 >&2 || true
  done
  exit 1
fi
echo "fuzz: no findings"
