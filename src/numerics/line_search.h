// Step-length search along a direction: bracket by doubling or halving the
// entry step, then take the vertex of the parabola through the values at the
// steps 0, t and 2t. A template over the objective, so that a run calls its
// objective directly, whatever form the objective has.
#pragma once

#include <cmath>

namespace valley {
namespace line_search_detail {

// A component counts as non-zero only if it compares less or greater than 0,
// so a not-a-number component counts as zero.
inline bool HasNonZero(const double *d, int n) {
  for (int i = 0; i < n; ++i)
    if (d[i] < 0.0 || d[i] > 0.0) return true;
  return false;
}

constexpr int kMaxHalvings = 21;

}  // namespace line_search_detail

// Chooses a step length t along d from the base point x (value f0): doubles
// or halves the entry step *t until a minimum is bracketed, then returns the
// vertex of the parabola through the values at 0, t and 2t. Trial points are
// written to y. *fail is 1 when there is no step to offer: a direction
// without a non-zero component, 21 halvings without a value at or below f0,
// or an expansion that cannot double any further (see the expansion below).
// Neither moves x nor evaluates the returned step. f is anything that can be
// called with a point and returns its value.
template <class F>
void LineSearch(const double *x, double *y, int n, double f0, const double *d, double *t,
                int *fail, F &&f) {
  *fail = 0;
  if (!line_search_detail::HasNonZero(d, n)) {
    *fail = 1;
    return;
  }
  double step = *t;
  for (int i = 0; i < n; ++i) y[i] = step * d[i] + x[i];
  double f1 = f(y);
  double f2;

  if (f1 <= f0) {
    // Expansion: each trial adds one more step of the current length to the
    // previous trial point, so after k doublings f1 is the value at the step
    // t and the trial point lies at 2t.
    //
    // Bound: the doubling stops when the doubled step would no longer be a
    // finite non-zero double. From a non-zero finite entry step that takes at
    // most 2098 doublings (the least subnormal doubled up to overflow). An
    // unbounded search would from then on only produce an infinite or
    // not-a-number step, so no search that it finishes with a finite step
    // is changed:
    //  - the doubled step overflows and the value at the middle step t is
    //    below f0: t, the largest finite step known to improve on the base
    //    point, is returned with the flag 0 and no parabola (the trial point
    //    at 2t lies beyond any step a double can hold); an objective that
    //    falls without bound along d thus moves the point as far as a double
    //    step reaches, and its value shows the host what happened;
    //  - the doubled step overflows but nothing along the ray was lower than
    //    f0 (an objective that is constant along d, or +inf at the base point
    //    and beyond): there is no step worth taking, since every step would
    //    carry the point to the edge of the doubles for no gain, so the flag
    //    is 1;
    //  - the step is 0 (an entry step of 0, as a parabola can return when
    //    its numerator rounds to 0) or already infinite or NaN: there is no
    //    step to offer, and the flag 1 hands the point to the driver's
    //    failure handling, which starts afresh from the step 0.1.
    for (;;) {
      for (int i = 0; i < n; ++i) y[i] = step * d[i] + y[i];
      f2 = f(y);
      if (!(f2 <= f1)) break;  // f2 > f1, or either is not a number
      const double doubled = 2 * step;
      if (doubled == 0.0 || !std::isfinite(doubled)) {
        if (doubled != 0.0 && std::isfinite(step) && f1 < f0) {
          *t = step;
        } else {
          *fail = 1;
        }
        return;
      }
      step = doubled;
      f1 = f2;
    }
  } else {
    // Contraction: f1 > f0, or either is not a number. Each trial is
    // recomputed from x; at most 21 halvings are made.
    for (int halvings = 1;; ++halvings) {
      step = 0.5 * step;
      f2 = f1;  // the value at the previous step, now 2t
      for (int i = 0; i < n; ++i) y[i] = step * d[i] + x[i];
      f1 = f(y);
      if (!(f1 > f0)) break;  // f1 <= f0, or either is not a number
      if (halvings == line_search_detail::kMaxHalvings) {
        *t = step;
        *fail = 1;
        return;
      }
    }
  }

  // Parabola through (0, f0), (t, f1), (2t, f2).
  const double D = (f0 + f2) - 2 * f1;
  if (D == 0.0 || std::isnan(D)) {
    *t = step;
    return;
  }
  *t = ((3 * f0 + f2) - 4 * f1) * step / (2 * D);
}

}  // namespace valley
