// The variable-metric (quasi-Newton) method: steps along -H g with a metric
// H that starts as the identity at every cycle and is corrected after each
// step (W. C. Davidon, "Variable metric method for minimization", 1959;
// R. Fletcher and M. J. D. Powell, The Computer Journal 6(2), 1963).
#include <cmath>

#include "control/control.h"
#include "control/repeat_watch.h"
#include "kernels/dense.h"
#include "kernels/kernels.h"
#include "quasinewton.h"

namespace valley {

double VariableMetric(ObjectiveFunc f, double *x, int n, MetricUpdate update, double tolA,
                      double tolB) {
  MetricWork storage(n);
  RepeatWatch watch(n);
  BeginRun();
  double *y = work_slots.y, *w = work_slots.w, *s = work_slots.s, *d = work_slots.d,
         *g = work_slots.g, *p = work_slots.p;
  double **H = work_slots.H;
  for (int i = 0; i < n; ++i) p[i] = x[i];
  double fx = f(x);
  // A zero coordinate tolerance selects the defaults for both tolerances;
  // otherwise both are used as given, a zero value tolerance included.
  if (tolA == 0.0) {
    tolA = 1e-4;
    tolB = 1e-4;
  }

  // A cycle that starts where an earlier one started would only repeat it:
  // the run ends there instead (see RepeatWatch).
  while (!watch.Repeating(x, fx, p) && IterationGate(fx, x, n)) {
    double t = 0.1;
    int k = 0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) H[i][j] = i == j ? 1.0 : 0.0;
    ProvideGradient(f, x, g, n);

    for (;;) {
      if (std::sqrt(SumSquares(g, n)) == 0.0) return fx;
      // d = -H g: each d_i = 0 - H_i0 g_0 - H_i1 g_1 - ... in that order.
      NegatedMatrixVector(d, H, g, n);
      int fail = 0;
      LineSearch(x, w, n, fx, d, &t, &fail, f);
      if (fail) {
        if (!PointsDiffer(p, x, n)) return fx;
        for (int i = 0; i < n; ++i) p[i] = x[i];
        break;  // a new cycle at the same point
      }
      for (int i = 0; i < n; ++i) {
        s[i] = t * d[i];
        y[i] = -g[i];
        x[i] = x[i] + s[i];
      }
      // The step is accepted whatever the value there.
      const double fold = fx;
      fx = f(x);
      ++k;
      if (ValueSettled(fold, fx, tolB)) return fx;
      if (StepSettled(s, x, n, tolA)) return fx;
      // After 2n + 2 steps the cycle ends: no gradient and no update here,
      // the next cycle start takes the gradient afresh.
      if (k > 2 * n + 1) break;
      ProvideGradient(f, x, g, n);
      for (int i = 0; i < n; ++i) y[i] = y[i] + g[i];
      update(n);
    }
  }
  return fx;
}

}  // namespace valley

extern "C" double QuasiNewton(ObjectiveFunc f, double *x, int n, int variant, double tolA,
                              double tolB) {
  using namespace valley;
  const MetricUpdate update = variant == 2   ? FletcherUpdate
                              : variant == 3 ? BroydenUpdate
                                             : DavidonUpdate;
  return VariableMetric(f, x, n, update, tolA, tolB);
}

extern "C" double Davidon(ObjectiveFunc f, double *x, int n, double tolA, double tolB) {
  return valley::VariableMetric(f, x, n, valley::DavidonUpdate, tolA, tolB);
}

extern "C" double Fletcher(ObjectiveFunc f, double *x, int n, double tolA, double tolB) {
  return valley::VariableMetric(f, x, n, valley::FletcherUpdate, tolA, tolB);
}

extern "C" double Broyden(ObjectiveFunc f, double *x, int n, double tolA, double tolB) {
  return valley::VariableMetric(f, x, n, valley::BroydenUpdate, tolA, tolB);
}
