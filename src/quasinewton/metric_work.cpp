/*
 * Allocates one variable-metric run's vectors and matrices, publishes them through the shared
 * work_slots, and clears those slots before freeing.
 */
#include "quasinewton.h"

namespace valley {

MetricWork::MetricWork(int n)
    : n_(n), y_(n), w_(n), s_(n), d_(n), g_(n), p_(n), H_(n), A_(n), B_(n) {
  for (int i = 0; i < n; ++i) {
    H_.AllocateRow(i);
    A_.AllocateRow(i);
    B_.AllocateRow(i);
  }
  // Set after the last allocation: a constructor that throws never runs ~MetricWork, so nothing
  // would clear the slots.
  work_slots.y = y_;
  work_slots.w = w_;
  work_slots.s = s_;
  work_slots.d = d_;
  work_slots.g = g_;
  work_slots.p = p_;
  work_slots.H = H_;
  work_slots.A = A_;
  work_slots.B = B_;
}

MetricWork::~MetricWork() {
  work_slots = WorkSlots{};
  y_.Release();
  w_.Release();
  s_.Release();
  d_.Release();
  g_.Release();
  p_.Release();
  for (int i = 0; i < n_; ++i) {
    H_.ReleaseRow(i);
    A_.ReleaseRow(i);
    B_.ReleaseRow(i);
  }
  // The rows are already null here, so this frees just the pointer arrays.
  H_.ReleasePointers();
  A_.ReleasePointers();
  B_.ReleasePointers();
}

}  // namespace valley
