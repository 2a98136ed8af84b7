/*
 * Points the shared work_slots at one run's buffers, then resets them before those buffers are
 * released.
 */
#include "newton.h"

namespace valley {

NewtonWork::NewtonWork(int n) : s_(n), w_(n), d_(n), g_(n), p_(n), H_(n), pivots_(n) {
  // Called in the body, after pivots_ is constructed, so the rows come last.
  H_.AllocateRows();
  work_slots.s = s_;
  work_slots.w = w_;
  work_slots.d = d_;
  work_slots.g = g_;
  work_slots.p = p_;
  work_slots.H = H_;
  work_slots.pivots = pivots_.get();
}

NewtonWork::~NewtonWork() {
  work_slots = WorkSlots{};
  s_.Release();
  w_.Release();
  d_.Release();
  g_.Release();
  p_.Release();
  pivots_.Release();
  H_.ReleaseRows();
  H_.ReleasePointers();
}

}  // namespace valley
