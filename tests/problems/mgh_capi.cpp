// A C interface to the benchmark problems, built as a small shared library
// (valley_mgh_c) so that bench/compare/scipy_rows.py evaluates exactly the
// functions valley_compare does, through ctypes, instead of a second
// implementation of the 35 problems that could drift from this one. Set 0 is
// mgh::benchmark_set(), set 1 mgh::smoke_set(); k is the index in the set, as
// in the problem column of valley_compare's runs.
#include <cstring>
#include <string>
#include <vector>

#include "mgh.h"

namespace {

const std::vector<mgh::Problem> &problem_set(int set) {
  static const std::vector<mgh::Problem> benchmark = mgh::benchmark_set();
  static const std::vector<mgh::Problem> smoke = mgh::smoke_set();
  return set == 1 ? smoke : benchmark;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int mgh_count(int set) {
  return static_cast<int>(problem_set(set).size());
}

__attribute__((visibility("default"))) int mgh_n(int set, int k) { return problem_set(set)[k].n; }

__attribute__((visibility("default"))) int mgh_number(int set, int k) {
  return problem_set(set)[k].number;
}

// Copies the standard start point into x[0..n-1].
__attribute__((visibility("default"))) void mgh_start(int set, int k, double *x) {
  const mgh::Problem &p = problem_set(set)[k];
  std::memcpy(x, p.x0.data(), p.x0.size() * sizeof(double));
}

__attribute__((visibility("default"))) double mgh_value(int set, int k, const double *x) {
  return problem_set(set)[k].value(x);
}

// "Name (n=..)", valid until the next call.
__attribute__((visibility("default"))) const char *mgh_label(int set, int k) {
  static thread_local std::string label;
  label = problem_set(set)[k].label();
  return label.c_str();
}

}  // extern "C"
