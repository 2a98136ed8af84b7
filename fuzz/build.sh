#!/usr/bin/env bash
# Builds the libFuzzer target: the library's sources compiled directly into
# it with clang (the main build uses g++, and libFuzzer's instrumentation
# needs clang), under AddressSanitizer with LeakSanitizer and
# UndefinedBehaviorSanitizer, every UB report fatal.
#
#   fuzz/build.sh [output]     default output: build/fuzz/valley_fuzz
#
# VALLEY_SOURCE_ROOT=dir takes include/ and src/ from another tree (for
# example a `git archive` of a commit), the target itself from this one.
#
# Needs Debian's clang and libclang-rt-14-dev (the fuzzer runtime).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/fuzz/valley_fuzz}"
mkdir -p "$(dirname "$out")"
CXX="${CXX_FUZZ:-clang++}"

lib="${VALLEY_SOURCE_ROOT:-$root}"
mapfile -t sources < <(find "$lib/src" -name '*.cpp' | sort)
# Same arithmetic as the shipped library: no contraction into fused
# multiply-adds, no value-changing optimisation. Warnings are errors, as in
# the main build; -Wno-psabi because clang notes that the kernels' internal
# 4-double vector helpers would pass vectors differently with and without
# AVX, and they never cross a function boundary that another build sees.
# The calls with the method as a plain int are C (fuzz/any_method.c).
"${CC_FUZZ:-clang}" -std=c99 -O1 -g -fno-omit-frame-pointer -ffp-contract=off \
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all \
  -Wall -Wextra -Werror -I "$lib/include" -c "$root/fuzz/any_method.c" -o "$out.any_method.o"
"$CXX" -std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -fno-fast-math \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -Wall -Wextra -Werror -Wno-psabi \
  -I "$lib/include" -I "$lib/src" \
  "${sources[@]}" "$root/fuzz/valley_fuzz.cpp" "$out.any_method.o" -o "$out"
echo "built $out"
