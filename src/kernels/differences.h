// The library's finite-difference estimates, as templates over the
// objective (anything callable with a point that returns its value): the
// exported Grad and Hesse call them with the host's plain objective, runs of
// the library's own API with theirs.
#pragma once

#include "kernels/work_storage.h"

namespace valley {

// Central differences with one fixed absolute step, 2n evaluations, the
// lower point before the upper one for each coordinate.
template <class F>
void CentralGradient(F &&f, const double *x, double *g, int n) {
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

// Central second differences with one fixed step, every element from
// evaluations of its own: 4n^2 - n evaluations.
template <class F>
void CentralHessian(F &&f, const double *x, double **H, int n) {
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

}  // namespace valley
