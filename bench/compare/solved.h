// When a run on a Moré-Garbow-Hillstrom problem counts as solved, and the
// problems' known local minima: the one rule of bench/compare and
// bench/verdict.
#pragma once

#include <algorithm>
#include <cmath>

#include "mgh.h"

namespace bench {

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
inline double solved_tolerance(const mgh::Problem &p, double fstar, bool published) {
  const double base = kSolvedTol * std::max(1.0, std::fabs(fstar));
  const bool rounded = published && (p.number < 32 || p.number > 34);
  return base + (rounded ? 5e-6 * std::fabs(fstar) : 0.0);
}

inline bool is_solved(const mgh::Problem &p, double f, double fstar, bool published) {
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
     "reported in later benchmark studies of the MGH set (the local minimum reached from the "
     "standard start at n = 10)"},
    {27, 0, 1.0, "(0, ..., 0, n + 1)", "Moré, Garbow and Hillstrom 1981 (exact)"},
};

// The known local minimum of p that f lies at (within the solved tolerance
// of its published value, on either side), or nullptr.
inline const LocalMinimum *local_minimum_at(const mgh::Problem &p, double f) {
  if (!std::isfinite(f)) return nullptr;
  for (const LocalMinimum &m : kLocalMinima) {
    if (m.number != p.number || (m.n != 0 && m.n != p.n)) continue;
    if (std::fabs(f - m.f) <= solved_tolerance(p, m.f, true)) return &m;
  }
  return nullptr;
}

}  // namespace bench
