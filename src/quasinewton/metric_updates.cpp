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
#include "quasinewton.h"

namespace valley {

void DavidonUpdate(int n) {
  const double *s = work_slots.s, *y = work_slots.y;
  double *w = work_slots.w;
  double **H = work_slots.H;
  double rho = 0.0;
  for (int i = 0; i < n; ++i) {
    rho = rho + s[i] * y[i];
    w[i] = 0.0;
  }
  if (rho == 0.0) return;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) w[i] = w[i] + H[i][j] * y[j];
  double gamma = 0.0;
  for (int i = 0; i < n; ++i) gamma = gamma + y[i] * w[i];
  if (gamma == 0.0) return;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) H[i][j] = (s[i] * s[j] / rho - w[i] * w[j] / gamma) + H[i][j];
}

void FletcherUpdate(int n) {
  const double *s = work_slots.s, *y = work_slots.y;
  double **H = work_slots.H, **A = work_slots.A, **B = work_slots.B;
  double rho = 0.0;
  for (int i = 0; i < n; ++i) rho = rho + s[i] * y[i];
  if (rho == 0.0) return;
  // A = I - y s'/rho.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      B[i][j] = 0.0;
      A[i][j] = i == j ? 1.0 - y[i] * s[j] / rho : -(y[i] * s[j]) / rho;
    }
  // B = H A; the old H is read only here.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) B[i][j] = B[i][j] + H[i][k] * A[k][j];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) H[i][j] = 0.0;
  // H = A' B + s s'/rho.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      for (int k = 0; k < n; ++k) H[i][j] = H[i][j] + A[k][i] * B[k][j];
      H[i][j] = s[i] * s[j] / rho + H[i][j];
    }
}

void BroydenUpdate(int n) {
  const double *s = work_slots.s, *y = work_slots.y;
  double *w = work_slots.w;
  double **H = work_slots.H;
  for (int i = 0; i < n; ++i) w[i] = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) w[i] = w[i] + H[i][j] * y[j];
    w[i] = s[i] - w[i];
  }
  double gamma = 0.0;
  for (int i = 0; i < n; ++i) gamma = gamma + w[i] * y[i];
  if (gamma == 0.0) return;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) H[i][j] = w[i] * w[j] / gamma + H[i][j];
}

}  // namespace valley
