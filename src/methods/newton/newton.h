// Newton's method with a line search: the Newton direction -H^-1 g from an
// estimated Hessian inverted in place, and a step length from the line
// search starting at 0.1 every iteration.
#pragma once

#include <cmath>

#include "methods/newton/invert_matrix.h"
#include "methods/newton/newton_work.h"
#include "methods/repeat_watch.h"
#include "methods/run.h"
#include "numerics/dense.h"
#include "numerics/line_search.h"
#include "numerics/stopping.h"

namespace valley {

// Newton's method over a run (see methods/run.h).
template <class Run>
double NewtonMethod(Run &run, double *x, int n, double tolA, double tolB) {
  NewtonWork owner(n);
  RepeatWatch watch(n);
  run.Begin();
  const WorkSlots &work = owner.slots();
  double *s = work.s, *w = work.w, *d = work.d, *g = work.g, *p = work.p;
  double **H = work.H;
  for (int i = 0; i < n; ++i) p[i] = x[i];
  double fx = run.Evaluate(x);
  // A zero coordinate tolerance, or one that is not a number, selects the
  // defaults for both tolerances.
  if (tolA == 0.0 || std::isnan(tolA)) {
    tolA = 1e-4;
    tolB = 1e-4;
  }

  // An iteration that starts where an earlier one started would only repeat
  // it: the run ends there instead (see RepeatWatch).
  for (;;) {
    if (watch.Repeating(run, x, fx, p)) {
      run.Ended(End::kRepeated);
      break;
    }
    if (!run.Gate(fx, x, n) || !run.MayStep()) break;
    double t = 0.1;
    run.Hessian(x, H, n);
    int ok = 0;
    InvertMatrix(H, n, &ok, work.pivots);
    if (!ok) {
      run.Ended(End::kSingularHessian);
      break;
    }
    run.Gradient(x, g, n);
    const double norm = std::sqrt(SumSquares(g, n));
    if (norm == 0.0 || std::isnan(norm)) {
      run.Ended(End::kZeroGradient);
      break;
    }
    // d = -H g: each d_i = 0 - H_i0 g_0 - H_i1 g_1 - ... in that order.
    NegatedMatrixVector(d, H, g, n);
    int fail = 0;
    LineSearch(x, w, n, fx, d, &t, &fail, [&run](double *z) { return run.Evaluate(z); });
    if (fail) {
      // No progress since the saved point: end. Otherwise one more iteration
      // at the same point, from the same step.
      if (!PointsDiffer(x, p, n)) {
        run.Ended(End::kLineSearch);
        break;
      }
      for (int i = 0; i < n; ++i) p[i] = x[i];
      continue;
    }
    for (int i = 0; i < n; ++i) {
      s[i] = t * d[i];
      x[i] = x[i] + s[i];
    }
    const double f_prev = fx;
    fx = run.Evaluate(x);
    if (!run.Stepped(x, fx, n)) break;
    if (ValueSettled(f_prev, fx, tolB)) {
      run.Ended(End::kValueTest);
      break;
    }
    if (StepSettled(s, x, n, tolA)) {
      run.Ended(End::kStepTest);
      break;
    }
  }
  return fx;
}

}  // namespace valley
