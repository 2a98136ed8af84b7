// The straightforward loops behind the library's dense kernels: every sum
// accumulated into its element from 0 for ascending indices, every matrix
// traversed row by row, each element's expression exactly as the formulas
// write it. The fast kernels must reproduce these bit for bit; the tests
// compare them and the benchmarks time them side by side.
#pragma once

#include <cmath>

namespace plain {

// B = H A (i-j-k).
inline void Multiply(double *const *B, double *const *H, double *const *A, int n) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      B[i][j] = 0.0;
      for (int k = 0; k < n; ++k) B[i][j] = B[i][j] + H[i][k] * A[k][j];
    }
}

// H = A' B (i-j-k).
inline void MultiplyTransposed(double *const *H, double *const *A, double *const *B, int n) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      H[i][j] = 0.0;
      for (int k = 0; k < n; ++k) H[i][j] = H[i][j] + A[k][i] * B[k][j];
    }
}

inline void MatrixVector(double *w, double *const *H, const double *y, int n) {
  for (int i = 0; i < n; ++i) {
    w[i] = 0.0;
    for (int j = 0; j < n; ++j) w[i] = w[i] + H[i][j] * y[j];
  }
}

inline void NegatedMatrixVector(double *d, double *const *H, const double *g, int n) {
  for (int i = 0; i < n; ++i) {
    d[i] = 0.0;
    for (int j = 0; j < n; ++j) d[i] = d[i] - H[i][j] * g[j];
  }
}

// The three metric updates over explicit storage, with the library's
// choice for zero denominators (the update is skipped).
inline void DavidonUpdate(int n, const double *s, const double *y, double *w, double *const *H) {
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

inline void FletcherUpdate(int n, const double *s, const double *y, double *const *H,
                           double *const *A, double *const *B) {
  double rho = 0.0;
  for (int i = 0; i < n; ++i) rho = rho + s[i] * y[i];
  if (rho == 0.0) return;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      B[i][j] = 0.0;
      A[i][j] = i == j ? 1.0 - y[i] * s[j] / rho : -(y[i] * s[j]) / rho;
    }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) B[i][j] = B[i][j] + H[i][k] * A[k][j];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) H[i][j] = 0.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      for (int k = 0; k < n; ++k) H[i][j] = H[i][j] + A[k][i] * B[k][j];
      H[i][j] = s[i] * s[j] / rho + H[i][j];
    }
}

inline void BroydenUpdate(int n, const double *s, const double *y, double *w, double *const *H) {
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

inline void ExchangeStep(double *const *A, int n, int r, int c) {
  for (int i = 0; i < n; ++i) {
    if (i == r) continue;
    for (int j = 0; j < n; ++j) {
      if (j == c) continue;
      A[i][j] = A[i][j] - (A[r][j] * A[i][c]) / A[r][c];
    }
  }
  const double p = A[r][c];
  for (int j = 0; j < n; ++j) A[r][j] = -A[r][j] / p;
  for (int i = 0; i < n; ++i) A[i][c] = A[i][c] / p;
  A[r][c] = 1 / p;
}

// Diagonal pivoting as the library does it; list holds n ints of scratch.
inline void InvertMatrix(double *const *A, int n, int *ok, int *list) {
  *ok = 1;
  for (int i = 0; i < n; ++i) list[i] = i;
  int m = n, pos = 0;
  while (m > 0) {
    const int k = list[pos];
    const double diagonal = A[k][k];
    if (diagonal == 0.0 || std::isnan(diagonal)) {
      if (++pos == m) {
        *ok = 0;
        return;
      }
      continue;
    }
    ExchangeStep(A, n, k, k);
    for (int q = pos; q + 1 < m; ++q) list[q] = list[q + 1];
    --m;
    pos = 0;
  }
}

}  // namespace plain
