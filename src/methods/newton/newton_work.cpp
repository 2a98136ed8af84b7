// The storage of a Newton run.
#include "methods/newton/newton_work.h"

namespace valley {

NewtonWork::NewtonWork(int n) : s_(n), w_(n), d_(n), g_(n), p_(n), H_(n), pivots_(n) {
  H_.AllocateRows();
  // The slots only borrow these addresses; the members keep ownership.
  slots_.s = s_;
  slots_.w = w_;
  slots_.d = d_;
  slots_.g = g_;
  slots_.p = p_;
  slots_.H = H_;
  slots_.pivots = pivots_.get();
}

NewtonWork::~NewtonWork() {
  // Cleared first, so no slot points at released storage.
  slots_ = WorkSlots{};
  s_.Release();
  w_.Release();
  d_.Release();
  g_.Release();
  p_.Release();
  pivots_.Release();
  // Rows go before the pointer array, which holds their addresses.
  H_.ReleaseRows();
  H_.ReleasePointers();
}

}  // namespace valley
