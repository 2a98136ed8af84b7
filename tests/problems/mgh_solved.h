// When a run on a Moré-Garbow-Hillstrom problem counts as solved, the
// problems' published local minima, and the second-order test of a local
// minimum: the one rule of bench/compare and bench/verdict, tested in
// tests/unit/mgh_problems_test.cpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <vector>

#include "mgh.h"

namespace mgh {

// Solved: f - f* <= kSolvedTol * max(1, |f*|), with an allowance for the
// rounding of the published f* (solved_tolerance).
constexpr double kSolvedTol = 1e-6;

// The tolerance of "solved" on problem p against the reference value fstar
// (published: the paper's value; otherwise the lowest value any run
// reached). The paper's optimal values are rounded to six significant
// digits, which for |f*| above about 0.2 is coarser than the tolerance
// itself (Jennrich and Sampson: 124.362 for 124.36218...); the tolerance
// then also allows half a unit of that sixth digit. The linear functions'
// f* (32-34) is exact.
inline double solved_tolerance(const Problem &p, double fstar, bool published) {
  const double base = kSolvedTol * std::max(1.0, std::fabs(fstar));
  const bool rounded = published && (p.number < 32 || p.number > 34);
  return base + (rounded ? 5e-6 * std::fabs(fstar) : 0.0);
}

inline bool is_solved(const Problem &p, double f, double fstar, bool published) {
  return std::isfinite(f) && f - fstar <= solved_tolerance(p, fstar, published);
}

// A local minimum other than the global one, with its value as published.
struct LocalMinimum {
  int number;  // the paper's problem number
  int n;       // 0: every n of the benchmark set
  double f;    // the value there, six significant digits unless exact
  const char *where;   // the point, in words
  const char *source;  // where the value is published
};

// The known local minima of the benchmark set's problems: a run that ends
// at one has found a true minimum, not the global one. Bard's and Kowalik
// and Osborne's are limits at infinity, where a run can only approach them.
inline constexpr LocalMinimum kLocalMinima[] = {
    {2, 0, 48.9842, "(11.41..., -0.8968...)", "Moré, Garbow and Hillstrom 1981"},
    {8, 0, 17.4286, "(0.8406..., -inf, -inf)", "Moré, Garbow and Hillstrom 1981"},
    {15, 0, 1.02734e-3, "(+inf, -14.07..., -inf, -inf)", "Moré, Garbow and Hillstrom 1981"},
    {18, 0, 5.65565e-3, "(1.711416, 17.6831975, 1.16314365, 5.18656, 1.711416, 1.16314365)",
     "Moré, Garbow and Hillstrom 1981"},
    {26, 10, 2.79506e-5, "near the standard start",
     "later studies of the MGH set (the local minimum most methods reach from the standard start "
     "at n = 10; its end points pass the second-order test)"},
    {27, 0, 1.0, "(0, ..., 0, n + 1)", "Moré, Garbow and Hillstrom 1981 (exact)"},
};

// The known local minimum of p that f lies at (within the solved tolerance
// of its published value, on either side), or nullptr.
inline const LocalMinimum *local_minimum_at(const Problem &p, double f) {
  if (!std::isfinite(f)) return nullptr;
  for (const LocalMinimum &m : kLocalMinima) {
    if (m.number != p.number || (m.n != 0 && m.n != p.n)) continue;
    if (std::fabs(f - m.f) <= solved_tolerance(p, m.f, true)) return &m;
  }
  return nullptr;
}


// The second-order test of a local minimum at x, where f = p.value(x): the
// Hessian there, central differences of the exact gradient (steps
// cbrt(eps)·max(1, |x_j|)) made symmetric, is positive definite, which a
// Cholesky factorisation H = L L' tells; the Newton step -H^-1 g is short,
// at most kNewtonStepTrusted·max(1, max_i |x_i|) along every coordinate,
// so that the model's minimiser lies where the model holds; and neither
// that step nor the steepest descent, -g/|g|, lowers f by more than
// kSolvedTol·max(1, |f|) at any step 2^k, k = 10 down to -40: the value is
// then as close to that of the local minimum as "solved" asks of the global
// one. A saddle (Penalty I's at x_i = -0.158...) fails the first part; a
// point in a flat, curved valley short of its floor (Penalty I at n = 10,
// where BFGS stops 3.6e-6 above f* with a gradient of 1.7e-5), whose
// Newton step is long, the second; a point on a slope whose gradient is
// small only beside a large f (Brown badly scaled at its start, f = 1e12,
// |g| = 2e6) the second and the third.
enum class SecondOrder {
  minimum,
  not_positive_definite,
  newton_step_long,    // the model's minimiser is too far for the model to be trusted
  newton_step_lowers,  // a step along the Newton step or the gradient lowers f
  not_finite
};
// The longest Newton step, relative to max(1, max_i |x_i|), at which the
// quadratic model is trusted to place a local minimum.
inline constexpr double kNewtonStepTrusted = 1e-3;

inline SecondOrder second_order_test(const Problem &p, const std::vector<double> &x) {
  const int n = p.n;
  const double f = p.value(x);
  bool finite = std::isfinite(f);
  for (double v : x) finite = finite && std::isfinite(v);
  if (!finite) return SecondOrder::not_finite;
  const auto at = [n](std::vector<double> &m, int i, int j) -> double & {
    return m[static_cast<std::size_t>(i) * n + j];
  };
  std::vector<double> h(static_cast<std::size_t>(n) * n), gp(n), gm(n), y = x;
  for (int j = 0; j < n; ++j) {
    const double step =
        std::cbrt(std::numeric_limits<double>::epsilon()) * std::max(1.0, std::fabs(x[j]));
    y[j] = x[j] + step;
    const double up = y[j] - x[j];
    p.gradient(y.data(), gp.data());
    y[j] = x[j] - step;
    const double down = x[j] - y[j];
    p.gradient(y.data(), gm.data());
    y[j] = x[j];
    for (int i = 0; i < n; ++i) at(h, i, j) = (gp[i] - gm[i]) / (up + down);
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j) at(h, i, j) = at(h, j, i) = 0.5 * (at(h, i, j) + at(h, j, i));
  // Cholesky, the lower triangle in place; a pivot that is not positive (or
  // not a number) ends it.
  for (int j = 0; j < n; ++j) {
    double d = at(h, j, j);
    for (int k = 0; k < j; ++k) d -= at(h, j, k) * at(h, j, k);
    if (!(d > 0.0)) return SecondOrder::not_positive_definite;
    d = std::sqrt(d);
    at(h, j, j) = d;
    for (int i = j + 1; i < n; ++i) {
      double v = at(h, i, j);
      for (int k = 0; k < j; ++k) v -= at(h, i, k) * at(h, j, k);
      at(h, i, j) = v / d;
    }
  }
  // The Newton step d = -H^-1 g (L z = g, L' w = z, d = -w), and the lowest
  // value along it: the decrease actually found, which unlike the model's
  // g' H^-1 g / 2 stays right where the Hessian is nearly singular.
  std::vector<double> w(n);
  p.gradient(x.data(), w.data());
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < i; ++k) w[i] -= at(h, i, k) * w[k];
    w[i] /= at(h, i, i);
  }
  for (int i = n - 1; i >= 0; --i) {
    for (int k = i + 1; k < n; ++k) w[i] -= at(h, k, i) * w[k];
    w[i] /= at(h, i, i);
  }
  double longest = 0.0, scale = 1.0;
  for (int i = 0; i < n; ++i) {
    longest = std::max(longest, std::fabs(w[i]));
    scale = std::max(scale, std::fabs(x[i]));
  }
  if (!(longest <= kNewtonStepTrusted * scale)) return SecondOrder::newton_step_long;
  // Along the Newton step and along the gradient, at every step 2^k,
  // k = 10 down to -40: a nearly singular Hessian makes the Newton step
  // much too long (or the gradient's much too short), and one of the steps
  // of the grid then comes within a factor 2 of the best.
  std::vector<double> g(n);
  p.gradient(x.data(), g.data());
  const double gnorm = std::sqrt(std::inner_product(g.begin(), g.end(), g.begin(), 0.0));
  double lowest = f;
  for (const std::vector<double> *d : {&w, &g}) {
    const double unit = d == &g ? (gnorm > 0 ? 1.0 / gnorm : 0.0) : 1.0;
    for (int k = 10; k >= -40; --k) {
      const double t = std::ldexp(unit, k);
      for (int i = 0; i < n; ++i) y[i] = x[i] - t * (*d)[i];
      lowest = std::min(lowest, p.value(y));
    }
  }
  return f - lowest <= kSolvedTol * std::max(1.0, std::fabs(f)) ? SecondOrder::minimum
                                                                 : SecondOrder::newton_step_lowers;
}

}  // namespace mgh
