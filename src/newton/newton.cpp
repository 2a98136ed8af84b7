// Newton's method with a line search: the Newton direction -H^-1 g from an
// estimated Hessian inverted in place, and a step length from the line
// search starting at 0.1 every iteration.
#include <cmath>

#include "control/control.h"
#include "control/repeat_watch.h"
#include "kernels/dense.h"
#include "kernels/kernels.h"
#include "newton.h"
#include "valley.h"

extern "C" double Newton(ObjectiveFunc f, double *x, int n, double tolA, double tolB) {
  using namespace valley;
  NewtonWork storage(n);
  RepeatWatch watch(n);
  BeginRun();
  double *s = work_slots.s, *w = work_slots.w, *d = work_slots.d, *g = work_slots.g,
         *p = work_slots.p;
  double **H = work_slots.H;
  for (int i = 0; i < n; ++i) p[i] = x[i];
  double fx = f(x);
  // A zero coordinate tolerance, or one that is not a number, selects the
  // defaults for both tolerances.
  if (tolA == 0.0 || std::isnan(tolA)) {
    tolA = 1e-4;
    tolB = 1e-4;
  }

  // An iteration that starts where an earlier one started would only repeat
  // it: the run ends there instead (see RepeatWatch).
  while (!watch.Repeating(x, fx, p) && IterationGate(fx, x, n)) {
    double t = 0.1;
    ProvideHessian(f, x, H, n);
    int ok = 0;
    InvertMatrix(H, n, &ok);
    if (!ok) break;
    ProvideGradient(f, x, g, n);
    const double norm = std::sqrt(SumSquares(g, n));
    if (norm == 0.0 || std::isnan(norm)) break;
    // d = -H g: each d_i = 0 - H_i0 g_0 - H_i1 g_1 - ... in that order.
    NegatedMatrixVector(d, H, g, n);
    int fail = 0;
    LineSearch(x, w, n, fx, d, &t, &fail, f);
    if (fail) {
      // No progress since the saved point: end. Otherwise one more iteration
      // at the same point, from the same step.
      if (!PointsDiffer(x, p, n)) break;
      for (int i = 0; i < n; ++i) p[i] = x[i];
      continue;
    }
    for (int i = 0; i < n; ++i) {
      s[i] = t * d[i];
      x[i] = x[i] + s[i];
    }
    const double fold = fx;
    fx = f(x);
    if (ValueSettled(fold, fx, tolB)) break;
    if (StepSettled(s, x, n, tolA)) break;
  }
  return fx;
}
