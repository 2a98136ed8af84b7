// Internal interface of the shared numerical kernels: the step-length search
// along a direction, the sum of squares, and the stopping tests that the
// gradient-based drivers share.
#pragma once

#include <cmath>

#include "valley.h"

namespace valley {

// Chooses a step length t along d from the base point x (value f0): doubles
// or halves the entry step *t until a minimum is bracketed, then returns the
// vertex of the parabola through the values at 0, t and 2t. Trial points are
// written to y. *fail is 1 when there is no step to offer: a direction
// without a non-zero component, 21 halvings without a value at or below f0,
// or an expansion that cannot double any further (see the definition).
// Neither moves x nor evaluates the returned step. f is anything that can be
// called with a point and returns its value.
template <class F>
void LineSearch(const double *x, double *y, int n, double f0, const double *d, double *t,
                int *fail, F &&f);

// Sum of v[i]^2 for ascending i; 0 for n <= 0.
inline double SumSquares(const double *v, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s = v[i] * v[i] + s;
  return s;
}

// Every gradient and Hessian a driver needs goes through the installed
// provider, read afresh at each call. A null provider, which the setters
// accept like any other value, stands for the library's own estimate: a run
// with a cleared provider computes what it would have computed by default
// instead of calling through a null pointer.
inline void ProvideGradient(ObjectiveFunc f, double *x, double *g, int n) {
  const GradFunc provider = grad;
  (provider ? provider : Grad)(f, x, g, n);
}
inline void ProvideHessian(ObjectiveFunc f, double *x, double **H, int n) {
  const HesseFunc provider = hesse;
  (provider ? provider : Hesse)(f, x, H, n);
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

}  // namespace valley

#include "kernels/line_search.h"
