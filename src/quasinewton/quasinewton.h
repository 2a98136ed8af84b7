// Internal interface of the quasi-Newton family: the variable-metric driver,
// the metric updates it applies after each step, and the run's storage.
#pragma once

#include "kernels/work_slots.h"
#include "kernels/work_storage.h"
#include "valley.h"

namespace valley {

// A correction of the metric H from the step s and the gradient change y of
// the run in progress; reads s, y and H of the run's work slots and writes H
// and its own temporaries there (w, or A and B).
using MetricUpdate = void (*)(const WorkSlots &work, int n);

// Davidon-Fletcher-Powell: H += s s'/(s'y) - (Hy)(Hy)'/(y'Hy).
void DavidonUpdate(const WorkSlots &work, int n);
// Broyden-Fletcher-Goldfarb-Shanno in product form:
// H = (I - s y'/rho) H (I - y s'/rho) + s s'/rho with rho = s'y.
void FletcherUpdate(const WorkSlots &work, int n);
// Symmetric rank one: H += (s - Hy)(s - Hy)'/((s - Hy)'y).
void BroydenUpdate(const WorkSlots &work, int n);

// The selector values of QuasiNewton; any other value selects Davidon's
// update as well.
enum QuasiNewtonVariant : int {
  kDavidon = 1,
  kFletcher = 2,
  kBroyden = 3,
};

// The update a selector picks: Fletcher's or Broyden's for their values,
// Davidon's for any other.
inline MetricUpdate SelectedUpdate(int variant) {
  return variant == kFletcher  ? FletcherUpdate
         : variant == kBroyden ? BroydenUpdate
                               : DavidonUpdate;
}

// The storage of one variable-metric run: six vectors and three matrices,
// allocated in the documented order (y, w, s, d, g, p; the three row-pointer
// arrays; the packing buffer of the product-form update's matrix products;
// then row i of H, A and B for ascending i) and reached through its
// slots. Released in the documented order, also when a run is left by an
// exception.
class MetricWork {
 public:
  explicit MetricWork(int n);
  MetricWork(const MetricWork &) = delete;
  MetricWork &operator=(const MetricWork &) = delete;
  ~MetricWork();

  const WorkSlots &slots() const { return slots_; }

 private:
  WorkSlots slots_;
  int n_;
  Vector y_, w_, s_, d_, g_, p_;
  RowMatrix H_, A_, B_;
  Vector pack_;
};

}  // namespace valley
