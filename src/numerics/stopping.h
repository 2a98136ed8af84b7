// The stopping tests that the gradient-based drivers share, and the sum of
// squares with which they measure a gradient.
#pragma once

#include <cmath>

namespace valley {

// Sum of v[i]^2 for ascending i; 0 for n <= 0.
inline double SumSquares(const double *v, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s = v[i] * v[i] + s;
  return s;
}

// The value test of the variable-metric and Newton drivers (the
// conjugate-gradient driver has its own, which differs for a tolerance that
// is not a number): the change from `before` to `after`, relative when
// |before| > 1, absolute otherwise, is below tol. A not-a-number change
// counts as below any tolerance.
inline bool ValueSettled(double before, double after, double tol) {
  const double change = std::fabs(before) > 1.0 ? std::fabs((before - after) / before)
                                                : std::fabs(before - after);
  return !(change >= tol);
}

// The step test of the same two drivers: every step s[i] is below tol,
// relative to the new coordinate x[i] when |x[i]| > 1, absolute otherwise;
// a not-a-number measure counts as below. True for n = 0.
inline bool StepSettled(const double *s, const double *x, int n, double tol) {
  for (int i = 0; i < n; ++i) {
    const double measure = std::fabs(x[i]) > 1.0 ? std::fabs(s[i] / x[i]) : std::fabs(s[i]);
    if (measure >= tol) return false;
  }
  return true;
}

// True when a and b differ in some coordinate: a pair that involves
// not-a-number counts as equal, so that two line-search failures in a row
// always end a run.
inline bool PointsDiffer(const double *a, const double *b, int n) {
  for (int i = 0; i < n; ++i)
    if (a[i] < b[i] || a[i] > b[i]) return true;
  return false;
}

// True when the trial point a is the known point b by PointsDiffer; then b's
// bits are copied into a, so that the value held for b is the objective's at
// a bit for bit. Forming x + t*d turns a coordinate -0 of x into +0 where
// t*d_i is +0, and a host's objective may tell the two apart.
inline bool TakeKnownPoint(double *a, const double *b, int n) {
  if (PointsDiffer(a, b, n)) return false;
  for (int i = 0; i < n; ++i) a[i] = b[i];
  return true;
}

}  // namespace valley
