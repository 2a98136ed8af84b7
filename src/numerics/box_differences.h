// Finite-difference gradients that never leave a box l <= x <= u, for the
// bounded quasi-Newton method (methods/bfgs/bounded.h). The steps are those of
// numerics/differences.h: cbrt(eps) max(1, |x_i|) for the central
// estimate, sqrt(eps) max(1, |x_i|) for the forward one, or the host's
// absolute step where it gives one (step > 0, options.difference_step). Where the box
// leaves no room for the usual points on both sides (a coordinate at or
// near a bound), the estimate is one-sided, towards the inside: the
// three-point formula through x, x + a1 e_i and x + a2 e_i (a1, a2 of one
// sign) for the central estimate, which keeps its second order, and the
// two-point difference for the forward one. Every point is clamped into the
// box after it is formed, so that no rounding of x_i + h can carry it past a
// bound, and every difference is divided by the distances actually
// represented. A coordinate whose bounds are equal is fixed: its component is
// 0 and no point is evaluated for it; an infinite coordinate (a start on an
// infinite bound) gets NaN, with no point either.
//
// x must lie in the box; the value fx = f(x) is known and not taken again.
// p is a scratch copy of x of n doubles, where every evaluation is made, and
// holds x again on return. lower and upper hold -inf and +inf where a bound
// is absent.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "numerics/differences.h"

namespace valley {

namespace box_detail {

inline double Clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// The derivative at 0 of the quadratic through (0, f0), (a1, f1), (a2, f2),
// with a1 and a2 distinct and nonzero.
inline double ThreePoint(double f0, double a1, double f1, double a2, double f2) {
  return ((f1 - f0) * (a2 / a1) - (f2 - f0) * (a1 / a2)) / (a2 - a1);
}

}  // namespace box_detail

// 2n evaluations where the box leaves room for x_i - h and x_i + h (the
// lower point first, as in ScaledCentralGradient); otherwise two on the side
// with room for x_i + h and x_i + 2h (the nearer first), or, where neither
// side has that room, at half and all of the room on the wider side; none
// for a fixed coordinate.
template <class F>
void BoxCentralGradient(F &&f, const double *x, double fx, const double *lower,
                        const double *upper, double *p, double *g, int n, double step_size = 0) {
  using box_detail::Clamp;
  static const double factor = std::cbrt(std::numeric_limits<double>::epsilon());
  for (int i = 0; i < n; ++i) p[i] = x[i];
  for (int i = 0; i < n; ++i) {
    const double lo = lower[i], hi = upper[i];
    if (!(lo < hi)) {
      g[i] = 0.0;
      continue;
    }
    if (!std::isfinite(x[i])) {
      // An infinite coordinate (on an infinite bound): no other point
      // along it lies in the box, and nothing is known of the slope.
      g[i] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    const double h = StepAt(factor, x[i], step_size);
    const double down = x[i] - lo, up = hi - x[i];
    if (down >= h && up >= h) {
      const double below = Clamp(x[i] - h, lo, hi), above = Clamp(x[i] + h, lo, hi);
      p[i] = below;
      const double f_below = f(p);
      p[i] = above;
      const double f_above = f(p);
      p[i] = x[i];
      g[i] = (f_above - f_below) / (above - below);
      continue;
    }
    // One side: the one with room for two steps, the upper one first, else
    // the wider one with its room split in two.
    double sign, step;
    if (up >= 2 * h) {
      sign = 1, step = h;
    } else if (down >= 2 * h) {
      sign = -1, step = h;
    } else if (up >= down) {
      sign = 1, step = up / 2;
    } else {
      sign = -1, step = down / 2;
    }
    const double near = Clamp(x[i] + sign * step, lo, hi);
    const double far = Clamp(x[i] + sign * (2 * step), lo, hi);
    p[i] = near;
    const double f_near = f(p);
    p[i] = far;
    const double f_far = f(p);
    p[i] = x[i];
    const double a1 = near - x[i], a2 = far - x[i];
    if (a1 != 0 && a2 != a1) {
      g[i] = box_detail::ThreePoint(fx, a1, f_near, a2, f_far);
    } else {
      // A room too narrow to hold two distinct points: the two-point
      // difference to the far one.
      g[i] = (f_far - fx) / a2;
    }
  }
}

// n evaluations at most: x_i + h where the box has room for it, else
// x_i - h, else the bound of the wider side; none for a fixed coordinate.
template <class F>
void BoxForwardGradient(F &&f, const double *x, double fx, const double *lower,
                        const double *upper, double *p, double *g, int n, double step_size = 0) {
  using box_detail::Clamp;
  static const double factor = std::sqrt(std::numeric_limits<double>::epsilon());
  for (int i = 0; i < n; ++i) p[i] = x[i];
  for (int i = 0; i < n; ++i) {
    const double lo = lower[i], hi = upper[i];
    if (!(lo < hi)) {
      g[i] = 0.0;
      continue;
    }
    if (!std::isfinite(x[i])) {
      // An infinite coordinate (on an infinite bound): no other point
      // along it lies in the box, and nothing is known of the slope.
      g[i] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    const double h = StepAt(factor, x[i], step_size);
    const double down = x[i] - lo, up = hi - x[i];
    double point;
    if (up >= h) {
      point = x[i] + h;
    } else if (down >= h) {
      point = x[i] - h;
    } else {
      point = up >= down ? hi : lo;
    }
    point = Clamp(point, lo, hi);
    p[i] = point;
    const double f_point = f(p);
    p[i] = x[i];
    g[i] = (f_point - fx) / (point - x[i]);
  }
}

}  // namespace valley
