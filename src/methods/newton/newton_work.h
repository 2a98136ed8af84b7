// The work storage of one Newton run (newton_work.cpp).
#pragma once

#include "numerics/work_slots.h"
#include "numerics/work_storage.h"

namespace valley {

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
