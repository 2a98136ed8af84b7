// The unconstrained test problems of Moré, Garbow and Hillstrom, "Testing
// unconstrained optimization software", ACM TOMS 7(1):17-41, 1981, written
// from the paper's formulas.
//
// Every problem is a sum of squares f(x) = sum_{i=1..m} f_i(x)^2, without a
// factor 1/2, evaluated from its residuals f_i. Indices in the comments follow
// the paper (1-based); the code is 0-based.
#pragma once

#include <string>
#include <vector>

namespace mgh {

// The residuals of one problem: r[0..m-1] at the point x[0..n-1].
using ResidualFunc = void (*)(int n, int m, const double *x, double *r);
// The same residuals over a value with its derivative along one direction
// (mgh.cpp), from which the exact gradient is summed.
struct Dual;
using DualResidualFunc = void (*)(int n, int m, const Dual *x, Dual *r);

struct Problem {
  int number = 0;    // the paper's problem number, 1 to 35
  std::string name;  // the paper's name, e.g. "Extended Rosenbrock"
  int n = 0;         // variables
  int m = 0;         // residuals
  std::vector<double> x0;  // the paper's standard start point
  // The optimal value the paper reports at this n (the global one where it
  // lists several), or NaN where the paper gives none at this n.
  double fstar = 0.0;
  ResidualFunc residuals = nullptr;
  DualResidualFunc dual_residuals = nullptr;

  // f(x) = sum of the squared residuals at x[0..n-1].
  double value(const double *x) const;
  double value(const std::vector<double> &x) const { return value(x.data()); }
  // The exact gradient of f at x into g[0..n-1], differentiated from the
  // residuals' formulas (not differences); costs about n values.
  void gradient(const double *x, double *g) const;
  // "Name (n=..)" for tables and messages.
  std::string label() const;

 private:
  mutable std::vector<double> scratch_;
};

// Problem `number` at dimension n and with m residuals. n = 0 (or m = 0)
// selects the paper's standard dimension (or residual count); for problems of
// variable dimension the default n is the one of the paper's first table
// entry. Throws std::invalid_argument for a number outside 1..35 or a
// dimension the problem does not admit (odd n for Extended Rosenbrock, n not a
// multiple of 4 for Extended Powell, m < n, ...).
Problem make_problem(int number, int n = 0, int m = 0);

// The benchmark set: problems 1 to 35 at their fixed dimensions, Watson at
// n = 6, 9 and 12, and the extended and variably dimensioned problems at
// n = 10 and n = 100 where the problem is defined there (Extended Powell at
// n = 12 instead of 10, the nearest multiple of 4; Chebyquad at n = 10 only).
std::vector<Problem> benchmark_set();

// A few cheap problems at small n, for a quick pass in continuous integration.
std::vector<Problem> smoke_set();

}  // namespace mgh
