// The default gradient provider: central differences with one fixed step.
#include "kernels/work_storage.h"
#include "valley.h"

extern "C" void Grad(ObjectiveFunc f, double *x, double *g, int n) {
  // The same absolute step for every coordinate, not scaled by x or f.
  const double h = 1e-8;
  const double twice_h = 2 * h;
  valley::Vector p(n);
  for (int i = 0; i < n; ++i) p[i] = x[i];
  for (int i = 0; i < n; ++i) {
    // Each perturbed coordinate is formed afresh from the unchanged x[i].
    p[i] = x[i] - h;
    const double below = f(p);
    p[i] = x[i] + h;
    const double above = f(p);
    p[i] = x[i];
    g[i] = (above - below) / twice_h;
  }
}
