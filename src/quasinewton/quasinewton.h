// Internal interface of the quasi-Newton family: the variable-metric driver,
// the metric updates it applies after each step, and the run's storage.
#pragma once

#include "kernels/work_slots.h"
#include "kernels/work_storage.h"
#include "valley.h"

namespace valley {

// A correction of the metric H from the step s and the gradient change y of
// the run in progress; reads and writes the work slots, takes only n.
using MetricUpdate = void (*)(int n);

// Davidon-Fletcher-Powell: H += s s'/(s'y) - (Hy)(Hy)'/(y'Hy).
void DavidonUpdate(int n);
// Broyden-Fletcher-Goldfarb-Shanno in product form:
// H = (I - s y'/rho) H (I - y s'/rho) + s s'/rho with rho = s'y.
void FletcherUpdate(int n);
// Symmetric rank one: H += (s - Hy)(s - Hy)'/((s - Hy)'y).
void BroydenUpdate(int n);

// Runs the variable-metric method with the given update.
double VariableMetric(ObjectiveFunc f, double *x, int n, MetricUpdate update, double tolA,
                      double tolB);

// The storage of one variable-metric run: six vectors and three matrices,
// allocated in the documented order (y, w, s, d, g, p; the three row-pointer
// arrays; then row i of H, A and B for ascending i) and published in the
// work slots while it lives. Released in the documented order, also when a
// run is left by an exception.
class MetricWork {
 public:
  explicit MetricWork(int n);
  MetricWork(const MetricWork &) = delete;
  MetricWork &operator=(const MetricWork &) = delete;
  ~MetricWork();

 private:
  int n_;
  Vector y_, w_, s_, d_, g_, p_;
  RowMatrix H_, A_, B_;
};

}  // namespace valley
