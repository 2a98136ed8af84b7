// The work storage of one variable-metric run (metric_work.cpp).
#pragma once

#include "numerics/work_slots.h"
#include "numerics/work_storage.h"

namespace valley {

// The storage of one variable-metric run: six vectors and three matrices,
// allocated in the documented order (y, w, s, d, g, p; the three row-pointer
// arrays; the packing buffer of the product-form update's matrix products;
// then row i of H, A and B for ascending i) and reached through its
// slots. Released in the documented order, also when a run is left by an
// exception.
class MetricWork {
 public:
  explicit MetricWork(int n);
  MetricWork(const MetricWork &) = delete;
  MetricWork &operator=(const MetricWork &) = delete;
  ~MetricWork();

  const WorkSlots &slots() const { return slots_; }

 private:
  WorkSlots slots_;
  int n_;
  Vector y_, w_, s_, d_, g_, p_;
  RowMatrix H_, A_, B_;
  Vector pack_;
};

}  // namespace valley
