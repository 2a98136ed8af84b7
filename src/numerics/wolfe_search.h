// A line search for the strong Wolfe conditions, after J. J. Moré and
// D. J. Thuente, "Line search algorithms with guaranteed sufficient
// decrease", ACM Transactions on Mathematical Software 20(3), 286-307, 1994.
//
// Along a descent direction d from x, with phi(a) = f(x + a d), the search
// looks for a step a > 0 with
//   phi(a) <= phi(0) + c1 a phi'(0)      (sufficient decrease) and
//   |phi'(a)| <= c2 |phi'(0)|             (curvature),
// 0 < c1 < c2 < 1. It works on the paper's auxiliary function
// psi(a) = phi(a) - phi(0) - c1 a phi'(0) throughout: with c1 < c2, a point
// where psi <= 0 and psi' = 0 satisfies both conditions, and the paper's
// interval updates keep such a point inside the interval [a_l, a_u] once it
// is bracketed. Trial steps come from the paper's safeguarded cubic,
// quadratic and secant steps, extrapolation by 1.1 to 4 times the last
// growth while nothing is bracketed, and a bisection whenever the interval
// fails to shrink by a third over two trials.
//
// One departure, for gradients that cost n or 2n evaluations of f (finite
// differences): a trial where sufficient decrease fails is given no
// gradient. Such a trial can only become the upper end of the interval (the
// paper's first case, psi_t > 0 >= psi_l), and its next trial comes from the
// quadratic through psi_l, psi_l' and psi_t alone, the paper's quadratic
// step of that case, which lies in the lower half of the interval. Only
// trials that decrease f enough pay for a gradient, and the accepted step
// (whose gradient the next iteration needs anyway) is one of them.
//
// Every accepted step lowers f strictly to a finite value: a trial whose
// value is not below phi(0), whatever the rounding of the test, or is not
// finite (-inf beyond an overflow included) never counts as a decrease. The
// search ends after max_trials values, or at a trial that does not lower f
// although the decrease its slope promises, a |phi'(0)|, is already within
// the rounding of f (Settings::rounding): every later trial would be
// shorter still, and values that differ by their rounding alone tell
// nothing. Where it ends without meeting the curvature condition it hands
// back the lowest trial that met sufficient decrease, if there was one.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace valley::wolfe {

struct Settings {
  double c1 = 1e-4;        // sufficient decrease
  double c2 = 0.9;         // curvature (0.9: the usual choice for quasi-Newton directions)
  double xtol = 1e-15;     // relative width below which the interval is too small to split
  int max_trials = 20;     // values of f per search
  // No trial beyond this step: the edge of a box along d for a bounded
  // method. A search that reaches it while f still falls steeply ends there.
  double max_step = INFINITY;
  // Where set, max_step is only a lower bound of the largest step, which
  // max_step_of(max_step_data) gives: called once, the first time the search
  // weighs a step beyond max_step (a bounded method's edge of the box costs
  // a pass over the vectors, which a search ended at its first trial does
  // not need).
  double (*max_step_of)(void *) = nullptr;
  void *max_step_data = nullptr;
  double extrapolate_low = 1.1, extrapolate_high = 4.0;
  // The rounding of f at the start, |phi(0)| times this factor of the
  // machine epsilon: a trial that does not lower f where the decrease the
  // slope promises, a |phi'(0)|, is within it ends the search (0: never).
  double rounding = 0.0;
};

enum class SearchOutcome {
  kAccepted,   // both conditions hold at the step
  kDecreased,  // only sufficient decrease: the search could not do better
  kFailed,     // no trial decreased f enough; the point is unchanged
};

struct SearchResult {
  SearchOutcome outcome;
  double step;   // the step handed back (0 for kFailed)
  int trials;    // values of f taken
};

namespace detail {

// The minimiser of the cubic through (a, fa, da) and (b, fb, db), for the
// paper's first and second cases (the discriminant is then positive).
inline double CubicStep(double a, double fa, double da, double b, double fb, double db) {
  const double theta = 3 * (fa - fb) / (b - a) + da + db;
  const double s = std::max({std::fabs(theta), std::fabs(da), std::fabs(db)});
  double gamma = s * std::sqrt((theta / s) * (theta / s) - (da / s) * (db / s));
  if (b < a) gamma = -gamma;
  const double p = (gamma - da) + theta;
  const double q = ((gamma - da) + gamma) + db;
  return a + (p / q) * (b - a);
}

// The minimiser of the quadratic with value fa and slope da at a and value
// fb at b.
inline double QuadraticStep(double a, double fa, double da, double b, double fb) {
  return a + ((da / ((fa - fb) / (b - a) + da)) / 2) * (b - a);
}

// The zero of the secant of the slopes da at a and db at b, seen from b.
inline double SecantStep(double a, double da, double b, double db) {
  return b + (db / (db - da)) * (a - b);
}

}  // namespace detail

// trial(a) evaluates f at x + a d and returns the value; slope() then takes
// the gradient at that same point and returns phi'(a); keep() marks the
// last trial as the lowest so far (its point and gradient must be kept: it
// is what a successful search hands back). f0 = phi(0), d0 = phi'(0) < 0,
// first: the first trial step, > 0.
template <class Trial, class Slope, class Keep>
SearchResult Search(double f0, double d0, double first, const Settings &settings, Trial &&trial,
                    Slope &&slope, Keep &&keep) {
  const double c1 = settings.c1, c2 = settings.c2;
  // The interval's ends in psi terms: l is always a point whose gradient is
  // known (0, or a trial that decreased f enough), u has a slope only if
  // has_du.
  double al = 0, fl = 0, dl = (1 - c1) * d0;
  double au = 0, fu = 0, du = dl;
  bool has_du = true;
  bool bracketed = false;
  double width = INFINITY, width_before = INFINITY;
  // The largest step, asked for where the bound known does not settle the
  // question: a clamp of a step beyond it, or whether a step at or beyond
  // it is the largest.
  double max_step = settings.max_step;
  bool max_known = !settings.max_step_of;
  auto largest = [&](double step, bool at) {
    if (!max_known && (step > max_step || (at && step >= max_step))) {
      max_step = settings.max_step_of(settings.max_step_data);
      max_known = true;
    }
    return max_step;
  };
  double a = std::min(first, largest(first, false));
  for (int trials = 1;; ++trials) {
    const double fa = trial(a);
    const double psi = (fa - f0) - c1 * a * d0;
    // While nothing is bracketed, the next trial lies between 1.1 and 4
    // times the last growth beyond a; once it is, within the interval.
    const double grow_lo = a + settings.extrapolate_low * (a - al);
    const double grow_hi = a + settings.extrapolate_high * (a - al);
    const double far_lo = bracketed ? std::min(al, au) : grow_lo;
    const double far_hi = bracketed ? std::max(al, au) : grow_hi;
    const bool decrease = std::isfinite(fa) && fa < f0 && psi <= 0;
    double next;
    if (!decrease) {
      // The upper end, without a gradient. A non-finite value gives no
      // quadratic: bisect.
      au = a;
      fu = psi;
      has_du = false;
      bracketed = true;
      next = std::isfinite(psi) ? detail::QuadraticStep(al, fl, dl, a, psi) : al + (a - al) / 2;
      // Not closer to a_l than a tenth of the interval: a quadratic fooled
      // by a far, steep value would otherwise creep towards a_l.
      const double floor = al + (a - al) / 10;
      next = a > al ? std::max(next, floor) : std::min(next, floor);
      if (a * std::fabs(d0) <= settings.rounding * std::numeric_limits<double>::epsilon() *
                                   std::fabs(f0)) {
        if (al > 0) return {SearchOutcome::kDecreased, al, trials};
        return {SearchOutcome::kFailed, 0.0, trials};
      }
    } else {
      const double da = slope();
      if (std::fabs(da) <= c2 * std::fabs(d0)) {
        keep();
        return {SearchOutcome::kAccepted, a, trials};
      }
      const double dpsi = da - c1 * d0;
      if (!std::isfinite(dpsi)) {
        // A value that decreased but a slope that is not a number: treat the
        // trial as an upper end, as above.
        au = a;
        fu = psi;
        has_du = false;
        bracketed = true;
        next = al + (a - al) / 2;
      } else if (psi > fl) {
        // First case: the minimiser lies between a_l and a.
        const double cubic = detail::CubicStep(al, fl, dl, a, psi, dpsi);
        const double quadratic = detail::QuadraticStep(al, fl, dl, a, psi);
        next = std::fabs(cubic - al) < std::fabs(quadratic - al)
                   ? cubic
                   : cubic + (quadratic - cubic) / 2;
        au = a;
        fu = psi;
        du = dpsi;
        has_du = true;
        bracketed = true;
      } else {
        keep();
        const double sign = dpsi * (dl / std::fabs(dl));
        if (sign < 0) {
          // Second case: the slopes differ in sign; a_l becomes the upper end.
          const double cubic = detail::CubicStep(al, fl, dl, a, psi, dpsi);
          const double secant = detail::SecantStep(al, dl, a, dpsi);
          next = std::fabs(cubic - a) > std::fabs(secant - a) ? cubic : secant;
          au = al;
          fu = fl;
          du = dl;
          has_du = true;
          bracketed = true;
        } else if (std::fabs(dpsi) < std::fabs(dl)) {
          // Third case: the slope falls in size; the cubic may not have a
          // minimiser beyond a, then the far end of the allowed range.
          const double theta = 3 * (fl - psi) / (a - al) + dl + dpsi;
          const double s = std::max({std::fabs(theta), std::fabs(dl), std::fabs(dpsi)});
          double gamma =
              s * std::sqrt(std::max(0.0, (theta / s) * (theta / s) - (dl / s) * (dpsi / s)));
          if (a > al) gamma = -gamma;
          const double p = (gamma - dpsi) + theta;
          const double q = (gamma + (dl - dpsi)) + gamma;
          const double r = p / q;
          double cubic;
          if (r < 0 && gamma != 0) {
            cubic = a + r * (al - a);
          } else {
            cubic = a > al ? far_hi : far_lo;
          }
          const double secant = detail::SecantStep(al, dl, a, dpsi);
          if (bracketed) {
            next = std::fabs(cubic - a) < std::fabs(secant - a) ? cubic : secant;
            const double limit = a + 0.66 * (au - a);
            next = a > al ? std::min(limit, next) : std::max(limit, next);
          } else {
            next = std::fabs(cubic - a) > std::fabs(secant - a) ? cubic : secant;
          }
        } else if (bracketed) {
          // Fourth case, bracketed: towards the minimiser between a and a_u.
          next = has_du ? detail::CubicStep(a, psi, dpsi, au, fu, du)
                        : detail::QuadraticStep(a, psi, dpsi, au, fu);
        } else {
          next = a > al ? grow_hi : grow_lo;
        }
        al = a;
        fl = psi;
        dl = dpsi;
      }
    }

    bool cramped = false;
    if (bracketed) {
      const double span = std::fabs(au - al);
      if (span >= 0.66 * width_before) next = al + (au - al) / 2;
      width_before = width;
      width = span;
      const double lo = std::min(al, au), hi = std::max(al, au);
      // A trial outside the open interval (rounding, or a NaN): bisect.
      if (!(next > lo && next < hi)) next = al + (au - al) / 2;
      cramped = !(next > lo && next < hi) || hi - lo <= settings.xtol * hi;
    } else {
      if (!(next >= grow_lo)) next = grow_lo;
      if (!(next <= grow_hi)) next = grow_hi;
      next = std::min(next, largest(next, false));
    }
    // Unbracketed at the largest step allowed: that trial decreased f enough
    // and was kept, and no longer step may be tried.
    if (!bracketed && al >= largest(al, true)) return {SearchOutcome::kDecreased, al, trials};
    if (trials >= settings.max_trials || cramped || !std::isfinite(next)) {
      if (al > 0) return {SearchOutcome::kDecreased, al, trials};
      return {SearchOutcome::kFailed, 0.0, trials};
    }
    a = next;
  }
}

}  // namespace valley::wolfe
