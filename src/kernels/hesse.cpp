// The default Hessian provider: central second differences with one fixed
// step, every element from evaluations of its own.
#include "kernels/work_storage.h"
#include "valley.h"

extern "C" void Hesse(ObjectiveFunc f, double *x, double **H, int n) {
  // The same absolute step for every coordinate and every element.
  const double h = 1e-8;
  const double twice_h = 2 * h;
  valley::Vector p(n);
  for (int i = 0; i < n; ++i) p[i] = x[i];
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (j == i) {
        // The unperturbed point is evaluated anew for every diagonal element.
        p[i] = x[i] + h;
        const double a = f(p);
        p[i] = x[i];
        const double b = f(p);
        p[i] = x[i] - h;
        const double c = f(p);
        H[i][i] = ((a - 2 * b) + c) / h / h;
      } else {
        // The four corners, the changes applied cumulatively:
        // (+i, +j), (-i, +j), (-i, -j), (+i, -j).
        p[i] = x[i] + h;
        p[j] = x[j] + h;
        const double a = f(p);
        p[i] = x[i] - h;
        const double b = f(p);
        p[j] = x[j] - h;
        const double c = f(p);
        p[i] = x[i] + h;
        const double d = f(p);
        H[i][j] = ((a - b) / twice_h + (c - d) / twice_h) / twice_h;
      }
      p[i] = x[i];
      p[j] = x[j];
    }
  }
}
