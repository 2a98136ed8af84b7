// The variable-metric (quasi-Newton) method: steps along -H g with a metric
// H that starts as the identity at every cycle and is corrected after each
// step (W. C. Davidon, "Variable metric method for minimization", 1959;
// R. Fletcher and M. J. D. Powell, The Computer Journal 6(2), 1963).
#pragma once

#include <cmath>

#include "methods/repeat_watch.h"
#include "methods/run.h"
#include "methods/variable_metric/metric_updates.h"
#include "methods/variable_metric/metric_work.h"
#include "numerics/dense.h"
#include "numerics/line_search.h"
#include "numerics/stopping.h"

namespace valley {

// The variable-metric driver over a run (see methods/run.h), with the update
// given.
template <class Run>
double VariableMetric(Run &run, double *x, int n, MetricUpdate update, double tolA,
                      double tolB) {
  MetricWork owner(n);
  RepeatWatch watch(n);
  run.Begin();
  const WorkSlots &work = owner.slots();
  double *y = work.y, *w = work.w, *s = work.s, *d = work.d, *g = work.g, *p = work.p;
  double **H = work.H;
  // However the run ends, the run is shown the metric it ended with (null
  // if no cycle began), before the storage goes.
  struct MetricReport {
    Run &run;
    double **H;
    int n;
    bool set = false;
    ~MetricReport() { run.Metric(set ? H : nullptr, n); }
  } report{run, H, n};
  for (int i = 0; i < n; ++i) p[i] = x[i];
  double fx = run.Evaluate(x);
  // A zero coordinate tolerance selects the defaults for both tolerances;
  // otherwise both are used as given, a zero value tolerance included.
  if (tolA == 0.0) {
    tolA = 1e-4;
    tolB = 1e-4;
  }

  // A cycle that starts where an earlier one started would only repeat it:
  // the run ends there instead (see RepeatWatch).
  for (;;) {
    if (watch.Repeating(run, x, fx, p)) {
      run.Ended(End::kRepeated);
      return fx;
    }
    if (!run.Gate(fx, x, n) || !run.MayStep()) return fx;
    double t = 0.1;
    int k = 0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) H[i][j] = i == j ? 1.0 : 0.0;
    report.set = true;
    run.Gradient(x, g, n);

    for (;;) {
      if (std::sqrt(SumSquares(g, n)) == 0.0) {
        run.Ended(End::kZeroGradient);
        return fx;
      }
      // d = -H g: each d_i = 0 - H_i0 g_0 - H_i1 g_1 - ... in that order.
      NegatedMatrixVector(d, H, g, n);
      int fail = 0;
      LineSearch(x, w, n, fx, d, &t, &fail, [&run](double *z) { return run.Evaluate(z); });
      if (fail) {
        if (!PointsDiffer(p, x, n)) {
          run.Ended(End::kLineSearch);
          return fx;
        }
        for (int i = 0; i < n; ++i) p[i] = x[i];
        break;  // a new cycle at the same point
      }
      for (int i = 0; i < n; ++i) {
        s[i] = t * d[i];
        y[i] = -g[i];
        x[i] = x[i] + s[i];
      }
      // The step is accepted whatever the value there.
      const double f_prev = fx;
      fx = run.Evaluate(x);
      ++k;
      if (!run.Stepped(x, fx, n)) return fx;
      if (ValueSettled(f_prev, fx, tolB)) {
        run.Ended(End::kValueTest);
        return fx;
      }
      if (StepSettled(s, x, n, tolA)) {
        run.Ended(End::kStepTest);
        return fx;
      }
      if (!run.MayStep()) return fx;
      // After 2n + 2 steps the cycle ends: no gradient and no update here,
      // the next cycle start takes the gradient afresh.
      if (k > 2 * n + 1) break;
      run.Gradient(x, g, n);
      for (int i = 0; i < n; ++i) y[i] = y[i] + g[i];
      update(work, n);
    }
  }
}

}  // namespace valley
