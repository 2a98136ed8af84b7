// Conjugate gradients with the Fletcher-Reeves ratio (R. Fletcher and
// C. M. Reeves, "Function minimization by conjugate gradients", The Computer
// Journal 7(2), 1964) or the Pshenichny ratio (B. N. Pshenichny and
// Yu. M. Danilin, "Numerical methods in extremal problems", 1978), and
// steepest descent, in cycles that restart from the negative gradient.
#pragma once

#include <cmath>

#include "methods/repeat_watch.h"
#include "methods/run.h"
#include "numerics/line_search.h"
#include "numerics/stopping.h"
#include "numerics/work_storage.h"

namespace valley {

// The selector values of CGrad; any other value gives steepest-descent
// directions in cycles of up to n + 2 line searches.
enum CGradVariant : int {
  kFletcherReeves = 1,
  kPshenichny = 2,
  kSteepestDescent = 3,
};

namespace cgrad_detail {

struct CGradWork {
  explicit CGradWork(int n) : g(n), d(n), p(n), g_old(n), s(n) {}
  ~CGradWork() {
    g.Release();
    d.Release();
    p.Release();
    g_old.Release();
    s.Release();
  }
  Vector g;      // gradient at the current point
  Vector d;      // search direction
  Vector p;      // saved point for the failure handling
  Vector g_old;  // gradient at the start of the last step (Pshenichny)
  Vector s;      // trial buffer of the line search, then the accepted step
};

// The conjugate-gradient driver's own value and coordinate tests. Each is
// passed when its measure is below the tolerance, or when the measure is not
// a number. So a tolerance that is not a number passes nothing here, where
// the variable-metric and Newton tests ("ends unless the measure is at least
// the tolerance") pass everything; the two forms agree for every other
// tolerance, and each driver keeps its own.
inline bool Below(double measure, double tol) { return measure < tol || std::isnan(measure); }

inline bool ValuePassed(double f_prev, double fx, double tolB) {
  return Below(std::fabs(f_prev) > 1.0 ? std::fabs((f_prev - fx) / f_prev)
                                       : std::fabs(f_prev - fx),
               tolB);
}

inline bool CoordinatesPassed(const double *s, const double *x, int n, double tolA) {
  for (int i = 0; i < n; ++i)
    if (!Below(std::fabs(x[i]) > 1.0 ? std::fabs(s[i] / x[i]) : std::fabs(s[i]), tolA))
      return false;
  return true;
}

}  // namespace cgrad_detail

// The conjugate-gradient driver over a run (see methods/run.h).
template <class Run>
double ConjugateGradients(Run &run, double *x, int n, int variant, double tolA, double tolB) {
  using namespace cgrad_detail;
  CGradWork work(n);
  RepeatWatch watch(n);
  run.Begin();
  double *g = work.g, *d = work.d, *p = work.p, *g_old = work.g_old, *s = work.s;
  for (int i = 0; i < n; ++i) p[i] = x[i];
  double fx = run.Evaluate(x);

  // Each pass of the outer loop is one cycle, opened by the gate. A cycle
  // that starts where an earlier one started would only repeat it: the run
  // ends there instead (see RepeatWatch).
  for (;;) {
    if (watch.Repeating(run, x, fx, p)) {
      run.Ended(End::kRepeated);
      return fx;
    }
    if (!run.Gate(fx, x, n) || !run.MayStep()) return fx;
    double t = 0.1;
    int k = 0;
    double beta = 0.0;
    run.Gradient(x, g, n);
    // Only Fletcher-Reeves keeps G current after every step; the other
    // variants test the gradient length of the cycle start throughout.
    double G = SumSquares(g, n);

    for (;;) {
      if (G == 0.0 || std::isnan(G)) {
        run.Ended(End::kZeroGradient);
        return fx;
      }
      // With beta 0 the direction is exactly -g: the old direction plays no
      // part, not even through 0 * NaN or the sign of a zero.
      if (beta == 0.0) {
        for (int i = 0; i < n; ++i) d[i] = -g[i];
      } else {
        for (int i = 0; i < n; ++i) d[i] = beta * d[i] - g[i];
      }
      int fail = 0;
      LineSearch(x, s, n, fx, d, &t, &fail, [&run](double *y) { return run.Evaluate(y); });
      if (fail) {
        // No movement since the point was last saved: nothing more to gain.
        if (!PointsDiffer(x, p, n)) {
          run.Ended(End::kLineSearch);
          return fx;
        }
        for (int i = 0; i < n; ++i) p[i] = x[i];
        break;  // new cycle from the steepest-descent direction and step 0.1
      }
      for (int i = 0; i < n; ++i) {
        s[i] = t * d[i];
        x[i] = x[i] + s[i];
      }
      const double f_prev = fx;
      fx = run.Evaluate(x);
      ++k;
      if (!run.Stepped(x, fx, n)) return fx;
      if (ValuePassed(f_prev, fx, tolB)) {
        run.Ended(End::kValueTest);
        return fx;
      }
      if (CoordinatesPassed(s, x, n, tolA)) {
        run.Ended(End::kStepTest);
        return fx;
      }
      if (!run.MayStep()) return fx;
      if (variant == kSteepestDescent || k > n + 1) break;

      double dot = 0.0;
      if (variant == kPshenichny) {
        for (int i = 0; i < n; ++i) g_old[i] = g[i];
        for (int i = 0; i < n; ++i) dot = dot + g_old[i] * d[i];
        // The Pshenichny ratio divides by g_old . d. At a cycle start it is
        // -G, non-zero by the test above, but later it can vanish or stop
        // being finite, and the ratio would then make the direction
        // infinite or NaN. Such a step begins a new cycle instead: the next
        // gradient is then computed by the cycle start, so nothing is spent
        // on a gradient that could not be used.
        if (dot == 0.0 || !std::isfinite(dot)) break;
      }
      run.Gradient(x, g, n);
      if (variant == kFletcherReeves) {
        const double G_new = SumSquares(g, n);
        beta = G_new / G;
        G = G_new;
      } else if (variant == kPshenichny) {
        double num = 0.0;
        for (int i = 0; i < n; ++i) num = num + (g[i] - g_old[i]) * g[i];
        beta = -num / dot;
        // A non-finite numerator (a gradient with infinities) gives the same
        // outcome as a bad divisor; the gradient just taken is then spent,
        // and the cycle start takes it again.
        if (!std::isfinite(beta)) break;
      }
    }
  }
}

}  // namespace valley
