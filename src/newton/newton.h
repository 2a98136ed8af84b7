// Internal interface of Newton's method: the in-place matrix inversion by
// exchange steps with diagonal pivots, and the run's storage.
#pragma once

#include "kernels/work_slots.h"
#include "kernels/work_storage.h"

namespace valley {

// One Gauss-Jordan exchange on the non-zero pivot A[r][c] (not checked).
void ExchangeStep(double **A, int n, int r, int c);

// Inverts A in place, pivoting on the diagonal only: each exchange takes the
// smallest unused index whose current diagonal element is non-zero (NaN
// counts as zero). Sets *ok to 1 on success, 0 when every remaining index has
// a zero diagonal element; A is then unusable. Works in the pivot list of n
// ints given.
void InvertMatrix(double **A, int n, int *ok, int *pivots);

// The storage of one Newton run, allocated in the documented order (s, w, d,
// g, p, the row-pointer array, the pivot list, rows 0 .. n-1) and reached
// through slots of the same shape as the variable-metric driver's; released
// in the order s, w, d, g, p, pivot list, rows, row-pointer array.
class NewtonWork {
 public:
  explicit NewtonWork(int n);
  NewtonWork(const NewtonWork &) = delete;
  NewtonWork &operator=(const NewtonWork &) = delete;
  ~NewtonWork();

  const WorkSlots &slots() const { return slots_; }

 private:
  WorkSlots slots_;
  Vector s_, w_, d_, g_, p_;
  RowMatrix H_;
  IntVector pivots_;
};

}  // namespace valley
