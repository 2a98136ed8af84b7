// In-place inversion by exchange steps (Gauss-Jordan elimination in the form
// that exchanges one variable at a time), with pivots from the diagonal only
// and no size threshold: any non-zero diagonal element serves.
#include <cmath>

#include "methods/newton/invert_matrix.h"
#include "numerics/dense.h"

namespace valley {

void ExchangeStep(double **A, int n, int r, int c) {
  // Every element outside the pivot row and column first, so that the order
  // of the elements does not matter: A_ij - (A_rj A_ic) / A_rc.
  EliminateOutsidePivot(A, n, r, c);
  const double p = A[r][c];
  NegateDivide(A[r], p, n);  // A_rj = -A_rj / p, the pivot included
  for (int i = 0; i < n; ++i) A[i][c] = A[i][c] / p;
  A[r][c] = 1 / p;
}

void InvertMatrix(double **A, int n, int *ok, int *pivots) {
  int *list = pivots;
  *ok = 1;
  for (int i = 0; i < n; ++i) list[i] = i;
  int m = n;  // indices not yet used as pivots, ascending in list[0 .. m-1]
  int pos = 0;
  while (m > 0) {
    const int k = list[pos];
    const double diagonal = A[k][k];
    if (diagonal == 0.0 || std::isnan(diagonal)) {
      // Passed over for now; the next exchange changes the diagonal.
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

}  // namespace valley
