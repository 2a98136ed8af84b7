// The three corrections of the inverse-Hessian estimate H from the step s and
// the gradient change y. Every sum runs over ascending indices, matrices are
// traversed row by row, and every quotient is formed as the product of two
// components divided by the scalar, so that each element has one fixed
// sequence of roundings.
//
// A zero denominator skips the update and leaves H as it is. It happens
// routinely once a run has converged and the gradient stops changing
// (y = 0), and also when H already maps y to s (the symmetric rank-one
// denominator). Dividing by it would fill H with infinities and NaNs; an
// unchanged H keeps the cycle going with the metric it has, and the next
// cycle start resets it to the identity in any case.
#include "methods/variable_metric/metric_updates.h"
#include "numerics/dense.h"

namespace valley {

void DavidonUpdate(const WorkSlots &work, int n) {
  const double *s = work.s, *y = work.y;
  double *w = work.w;
  double **H = work.H;
  double rho = 0.0;
  for (int i = 0; i < n; ++i) {
    rho = rho + s[i] * y[i];
    w[i] = 0.0;
  }
  if (rho == 0.0) return;
  // w = H y, each w_i accumulated from 0 over ascending j.
  MatrixVector(w, H, y, n);
  double gamma = 0.0;
  for (int i = 0; i < n; ++i) gamma = gamma + y[i] * w[i];
  if (gamma == 0.0) return;
  // H_ij = (s_i s_j / rho - w_i w_j / gamma) + H_ij.
  AddOuterDifference(H, s, rho, w, gamma, n);
}

void FletcherUpdate(const WorkSlots &work, int n) {
  const double *s = work.s, *y = work.y;
  double **H = work.H, **A = work.A, **B = work.B;
  double rho = 0.0;
  for (int i = 0; i < n; ++i) rho = rho + s[i] * y[i];
  if (rho == 0.0) return;
  // A = I - y s'/rho: A_ij = -(y_i s_j)/rho, A_ii = 1 - y_i s_i/rho.
  FormProductFactor(A, y, s, rho, n);
  // B = H A, every B_ij accumulated from 0 over ascending k; the old H is
  // read only here.
  MultiplyInto(B, H, A, n, work.pack);
  // H = A' B, likewise from 0 over ascending k, and then every element
  // H_ij = s_i s_j/rho + H_ij.
  MultiplyTransposedInto(H, A, B, n, work.pack);
  AddOuterQuotient(H, s, rho, n);
}

void BroydenUpdate(const WorkSlots &work, int n) {
  const double *s = work.s, *y = work.y;
  double *w = work.w;
  double **H = work.H;
  // w = s - H y, the sum in each w_i accumulated from 0 over ascending j.
  MatrixVector(w, H, y, n);
  for (int i = 0; i < n; ++i) w[i] = s[i] - w[i];
  double gamma = 0.0;
  for (int i = 0; i < n; ++i) gamma = gamma + w[i] * y[i];
  if (gamma == 0.0) return;
  // H_ij = w_i w_j / gamma + H_ij.
  AddOuterQuotient(H, w, gamma, n);
}

}  // namespace valley
