// The first-order measure of the final check and of BFGS's and L-BFGS's
// gradient test: the gradient on the scale of the point and the value; and
// the bounded method's, the projected gradient.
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
