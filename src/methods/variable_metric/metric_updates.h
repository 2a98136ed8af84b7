// The corrections of the variable-metric driver's metric after each step
// (metric_updates.cpp), and the selectors of the exported QuasiNewton that
// choose among them.
#pragma once

#include "numerics/work_slots.h"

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

}  // namespace valley
