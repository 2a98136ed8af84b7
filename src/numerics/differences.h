// The library's finite-difference estimates of gradients and Hessians, as
// templates over the objective (anything callable with a point that returns
// its value). The exported Grad and Hesse (src/legacy) call the fixed-step
// ones with the host's plain objective; runs of the library's own API call
// either kind with theirs, and the exported valley_scaled_* providers
// (src/api/providers.cpp) the scaled ones.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "numerics/work_storage.h"

namespace valley {

// ---- Fixed step -------------------------------------------------------------

// Central differences with one fixed absolute step, 2n evaluations, the
// lower point before the upper one for each coordinate.
template <class F>
void CentralGradient(F &&f, const double *x, double *g, int n) {
  // The same absolute step for every coordinate, not scaled by x or f.
  const double h = 1e-8;
  const double twice_h = 2 * h;
  valley::Vector p(n);
  for (int i = 0; i < n; ++i) p[i] = x[i];
  for (int i = 0; i < n; ++i) {
    // Each perturbed coordinate is formed afresh from the unchanged x[i].
    p[i] = x[i] - h;
    const double below = f(p);
    p[i] = x[i] + h;
    const double above = f(p);
    p[i] = x[i];
    g[i] = (above - below) / twice_h;
  }
}

// Central second differences with one fixed step, every element from
// evaluations of its own: 4n^2 - n evaluations.
template <class F>
void CentralHessian(F &&f, const double *x, double **H, int n) {
  // The same absolute step for every coordinate and every element.
  const double h = 1e-8;
  const double twice_h = 2 * h;
  valley::Vector p(n);
  for (int i = 0; i < n; ++i) p[i] = x[i];
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (j == i) {
        // The unperturbed point is evaluated anew for every diagonal element.
        p[i] = x[i] + h;
        const double a = f(p);
        p[i] = x[i];
        const double b = f(p);
        p[i] = x[i] - h;
        const double c = f(p);
        H[i][i] = ((a - 2 * b) + c) / h / h;
      } else {
        // The four corners, the changes applied cumulatively:
        // (+i, +j), (-i, +j), (-i, -j), (+i, -j).
        p[i] = x[i] + h;
        p[j] = x[j] + h;
        const double a = f(p);
        p[i] = x[i] - h;
        const double b = f(p);
        p[j] = x[j] - h;
        const double c = f(p);
        p[i] = x[i] + h;
        const double d = f(p);
        H[i][j] = ((a - b) / twice_h + (c - d) / twice_h) / twice_h;
      }
      p[i] = x[i];
      p[j] = x[j];
    }
  }
}

// ---- Scaled step ------------------------------------------------------------
//
// Scaled differences: a step per coordinate that grows with |x_i| and
// sits near the size that balances truncation against rounding: cbrt(eps)
// for central first differences, sqrt(eps) for forward ones, eps^(1/4) for
// second differences, times max(1, |x_i|). Each difference is divided by the
// distance between the points actually evaluated, as represented in double,
// not by the nominal step. Templates over the objective (anything callable
// with a point); p is a scratch copy of x of n doubles, which is where every
// evaluation is made, and which holds x again on return.

inline double ScaledStep(double factor, double xi) { return factor * std::max(1.0, std::fabs(xi)); }

// The step along coordinate i: the host's absolute step where it gives one
// (step > 0, options.difference_step), the scaled step otherwise.
inline double StepAt(double factor, double xi, double step) {
  return step > 0 ? step : ScaledStep(factor, xi);
}

// 2n evaluations: f(x - h e_i) then f(x + h e_i) for each i. The values and
// the represented steps are handed to probe(i, f_below, f_above, b, a) as
// well, for the final check (b = x_i - below, a = above - x_i).
template <class F, class Probe>
void ScaledCentralGradient(F &&f, const double *x, double *p, double *g, int n, Probe &&probe,
                           double step = 0) {
  static const double factor = std::cbrt(std::numeric_limits<double>::epsilon());
  for (int i = 0; i < n; ++i) p[i] = x[i];
  for (int i = 0; i < n; ++i) {
    const double h = StepAt(factor, x[i], step);
    const double below = x[i] - h;
    const double above = x[i] + h;
    p[i] = below;
    const double f_below = f(p);
    p[i] = above;
    const double f_above = f(p);
    p[i] = x[i];
    g[i] = (f_above - f_below) / (above - below);
    probe(i, f_below, f_above, x[i] - below, above - x[i]);
  }
}

template <class F>
void ScaledCentralGradient(F &&f, const double *x, double *p, double *g, int n, double step = 0) {
  ScaledCentralGradient(f, x, p, g, n, [](int, double, double, double, double) {}, step);
}

// n evaluations where f(x) = f_here is known: f(x + h e_i) for each i.
template <class F>
void ScaledForwardGradient(F &&f, const double *x, double f_here, double *p, double *g, int n,
                           double step = 0) {
  static const double factor = std::sqrt(std::numeric_limits<double>::epsilon());
  for (int i = 0; i < n; ++i) p[i] = x[i];
  for (int i = 0; i < n; ++i) {
    const double h = StepAt(factor, x[i], step);
    const double above = x[i] + h;
    p[i] = above;
    const double f_above = f(p);
    p[i] = x[i];
    g[i] = (f_above - f_here) / (above - x[i]);
  }
}

// n + 1 evaluations (none for n = 0): f(x), then f(x + h e_i) for each i.
template <class F>
void ScaledForwardGradient(F &&f, const double *x, double *p, double *g, int n, double step = 0) {
  if (n <= 0) return;
  for (int i = 0; i < n; ++i) p[i] = x[i];
  const double f_here = f(p);
  ScaledForwardGradient(f, x, f_here, p, g, n, step);
}

// 2n^2 + 1 evaluations (none for n = 0): f(x) once, two per diagonal element
// and four per pair i > j; the matrix is filled symmetrically. The diagonal
// uses the three-point formula for the two represented steps
// a = (x_i + h) - x_i and b = x_i - (x_i - h). below and above are scratch
// vectors of n doubles.
template <class F>
void ScaledHessian(F &&f, const double *x, double *p, double *below, double *above, double **H,
                   int n) {
  if (n <= 0) return;
  static const double factor = std::sqrt(std::sqrt(std::numeric_limits<double>::epsilon()));
  for (int i = 0; i < n; ++i) {
    p[i] = x[i];
    const double h = ScaledStep(factor, x[i]);
    below[i] = x[i] - h;
    above[i] = x[i] + h;
  }
  const double f0 = f(p);
  for (int i = 0; i < n; ++i) {
    p[i] = above[i];
    const double f_above = f(p);
    p[i] = below[i];
    const double f_below = f(p);
    p[i] = x[i];
    const double a = above[i] - x[i];
    const double b = x[i] - below[i];
    H[i][i] = 2 * ((f_above - f0) / a - (f0 - f_below) / b) / (a + b);
    for (int j = 0; j < i; ++j) {
      p[i] = above[i];
      p[j] = above[j];
      const double pp = f(p);
      p[j] = below[j];
      const double pm = f(p);
      p[i] = below[i];
      const double mm = f(p);
      p[j] = above[j];
      const double mp = f(p);
      p[i] = x[i];
      p[j] = x[j];
      const double value =
          ((pp - pm) - (mp - mm)) / ((above[i] - below[i]) * (above[j] - below[j]));
      H[i][j] = value;
      H[j][i] = value;
    }
  }
}

}  // namespace valley
