// The first-order measure of the final check and of the gradient test of
// BFGS, L-BFGS, nonlinear CG and Newton-CG: the gradient on the scale of the
// point and the value, or (options.gradient_norm) a norm of the gradient
// itself; and the bounded method's, the projected gradient.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "numerics/dense.h"

namespace valley {

// max_i |g_i| max(1, |x_i|) / max(1, |f|); NaN if any part of it is, so
// that a NaN passes no test.
// From 16 elements on the largest term comes from the vector kernel, which
// finds the same maximum (the maximum of numbers does not depend on the
// order in which they are compared).
inline double FirstOrderMeasure(const double *g, const double *x, double f, int n) {
  double largest = 0.0;
  if (n >= 16) {
    largest = LargestScaled(g, x, n);
    n = 0;
  }
  for (int i = 0; i < n; ++i) {
    const double v = std::fabs(g[i]) * std::max(1.0, std::fabs(x[i]));
    if (std::isnan(v) || std::isnan(largest)) {
      largest = std::numeric_limits<double>::quiet_NaN();
    } else {
      largest = std::max(largest, v);
    }
  }
  return std::isnan(f) ? std::numeric_limits<double>::quiet_NaN()
                       : largest / std::max(1.0, std::fabs(f));
}

// The p-norm of g (p >= 1; infinity: the largest |g_i|), scaled by the
// largest element so that it overflows only where the norm itself does; NaN
// if any element is.
inline double GradientNorm(const double *g, int n, double p) {
  double largest = 0.0;
  for (int i = 0; i < n; ++i) {
    const double v = std::fabs(g[i]);
    if (std::isnan(v)) return std::numeric_limits<double>::quiet_NaN();
    largest = std::max(largest, v);
  }
  if (std::isinf(p) || largest == 0.0 || std::isinf(largest)) return largest;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += std::pow(std::fabs(g[i]) / largest, p);
  return largest * std::pow(sum, 1.0 / p);
}

// The gradient test as the options ask for it: tol is tol_g, norm is
// gradient_norm.
//  - norm 0: the scaled measure (FirstOrderMeasure) at most tol, and the
//    decrease -slope / 2 that the method's model promises along its
//    direction at most tol^2 max(1, |f|), with a nonzero slope (a zero
//    gradient is left to the final check, which tells a minimum from a
//    saddle);
//  - otherwise the caller's own test: the norm of g at most tol, nothing
//    else, so that a point that meets it always passes and no other does.
struct GradientTest {
  double tol;
  double norm = 0.0;

  bool Absolute() const { return norm != 0.0; }

  double Measure(const double *g, const double *x, double f, int n) const {
    return Absolute() ? GradientNorm(g, n, norm) : FirstOrderMeasure(g, x, f, n);
  }

  bool Holds(double measure, double slope, double f) const {
    if (Absolute()) return measure <= tol;
    return slope != 0 && measure <= tol && -slope / 2 <= tol * tol * std::max(1.0, std::fabs(f));
  }
};
// The component of P(x - g) - x along one coordinate within [lower, upper]
// (the box of the bounded method), written as the distance the coordinate
// may move against its gradient component: min(g, x - lower) for g > 0,
// max(g, x - upper) for g < 0, so that x - g is never formed and rounded.
inline double ProjectedComponent(double x, double g, double lower, double upper) {
  if (g > 0) return std::min(g, x - lower);
  if (g < 0) return std::max(g, x - upper);
  return g;
}

// |P(x - g) - x|_inf; NaN where any g_i is.
inline double ProjectedGradientNorm(const double *x, const double *g, const double *lower,
                                    const double *upper, int n) {
  double largest = 0.0;
  for (int i = 0; i < n; ++i) {
    if (std::isnan(g[i])) return std::numeric_limits<double>::quiet_NaN();
    largest = std::max(largest, std::fabs(ProjectedComponent(x[i], g[i], lower[i], upper[i])));
  }
  return largest;
}

}  // namespace valley
