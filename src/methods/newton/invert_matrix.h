// The in-place matrix inversion of Newton's method by exchange steps with
// diagonal pivots (invert_matrix.cpp).
#pragma once

namespace valley {

// One Gauss-Jordan exchange on the non-zero pivot A[r][c] (not checked).
void ExchangeStep(double **A, int n, int r, int c);

// Inverts A in place, pivoting on the diagonal only: each exchange takes the
// smallest unused index whose current diagonal element is non-zero (NaN
// counts as zero). Sets *ok to 1 on success, 0 when every remaining index has
// a zero diagonal element; A is then unusable. Works in the pivot list of n
// ints given.
void InvertMatrix(double **A, int n, int *ok, int *pivots);

}  // namespace valley
