#!/bin/sh
# Runs the programs of a Markdown page exactly as the page says: every fenced
# block whose info string carries a marker is taken out of the page,
#
#   ```c file=first.c        a file, written under that name
#   ```sh run=first.c        commands, run with sh -e from the top of the
#                            checkout (here: a scratch directory that has the
#                            checkout's include/ and python/ and a
#                            build/demo that is the build tree under test)
#   ```text output=first.c   what the commands of run=first.c print, exactly
#
# and the run blocks are executed in the page's order. The test fails when a
# run fails, writes to standard error, or prints other than its output block;
# when a file block is named by no run block (by its name or its
# directory); and when the page's run blocks
# are not exactly the names given after the page (so that a block whose
# marker is lost cannot drop out unnoticed). Names given as NAME? are run
# only where VALLEY_SNIPPETS_PYTHON=1 (python3 with numpy), and skipped
# otherwise.
#
# Usage: run_snippets.sh PAGE SOURCE_DIR BUILD_DIR WORK_DIR NAME...
set -eu
page=$1 source=$2 build=$3 work=$4
shift 4

rm -rf "$work"
mkdir -p "$work/.blocks" "$work/build"
ln -s "$source/include" "$work/include"
ln -s "$source/python" "$work/python"
ln -s "$build" "$work/build/demo"

# Every marked block into .blocks/<kind>.<name>; the run names, in order,
# into .blocks/runs.
awk -v dir="$work/.blocks" '
  !inside && !fence && /^```[A-Za-z0-9+_-]* +(file|run|output)=[^ ]+ *$/ {
    split($2, kv, "=")
    key = kv[2]
    gsub("/", "%", key)
    out = dir "/" kv[1] "." key
    if (kv[1] == "run") print kv[2] >> (dir "/runs")
    if (seen[out]++) { print "two blocks marked " $2 > "/dev/stderr"; exit 1 }
    printf "" > out
    inside = 1
    next
  }
  inside && /^```$/ { close(out); inside = 0; next }
  inside { print >> out }
  !inside && /^```/ { fence = !fence }
' "$page"
touch "$work/.blocks/runs"

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# The page's run blocks are the ones expected, in this order.
expected=""
for name in "$@"; do expected="$expected${name%\?} "; done
found=$(tr '\n' ' ' < "$work/.blocks/runs")
[ "$found" = "$expected" ] || fail "$page has the run blocks [$found], expected [$expected]"

for block in "$work"/.blocks/file.*; do
  [ -e "$block" ] || continue
  name=$(printf '%s' "${block##*/file.}" | tr % /)
  mkdir -p "$(dirname "$work/$name")"
  cp "$block" "$work/$name"
  # Used: named by a run block, itself or its directory.
  used=$name
  case $name in */*) used=${name%/*} ;; esac
  grep -q -F -- "$used" "$work"/.blocks/run.* 2>/dev/null || fail "no run block uses $name"
done

for name in "$@"; do
  optional=no
  case $name in *\?) optional=yes; name=${name%\?} ;; esac
  if [ $optional = yes ] && [ "${VALLEY_SNIPPETS_PYTHON:-0}" != 1 ]; then
    echo "skipped: $name (no python3 with numpy)"
    continue
  fi
  key=$(printf '%s' "$name" | tr / %)
  run="$work/.blocks/run.$key"
  [ -e "$run" ] || continue
  echo "==== $name"
  cat "$run"
  if ! (cd "$work" && sh -e "$run") > "$work/.stdout.$key" 2> "$work/.stderr.$key"; then
    fail "$name: the commands failed"
  fi
  cat "$work/.stdout.$key"
  if [ -s "$work/.stderr.$key" ]; then
    fail "$name: the commands wrote to standard error:"
    cat "$work/.stderr.$key"
  fi
  if [ -e "$work/.blocks/output.$key" ] &&
     ! cmp -s "$work/.blocks/output.$key" "$work/.stdout.$key"; then
    fail "$name: the output differs from the page's:"
    diff "$work/.blocks/output.$key" "$work/.stdout.$key" || true
  fi
done
for block in "$work"/.blocks/output.*; do
  [ -e "$block" ] || continue
  key=${block##*/output.}
  [ -e "$work/.blocks/run.$key" ] || fail "an output block ($key) has no run block"
done

if [ $failures -ne 0 ]; then
  echo "$failures failure(s) in $page"
  exit 1
fi
echo "every program of $page runs as written"
