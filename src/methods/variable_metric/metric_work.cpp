// The storage of a variable-metric run.
#include "methods/variable_metric/metric_work.h"
#include "numerics/dense.h"

namespace valley {

MetricWork::MetricWork(int n)
    : n_(n), y_(n), w_(n), s_(n), d_(n), g_(n), p_(n), H_(n), A_(n), B_(n),
      pack_(ProductWorkSize(n)) {
  for (int i = 0; i < n; ++i) {
    H_.AllocateRow(i);
    A_.AllocateRow(i);
    B_.AllocateRow(i);
  }
  // The slots only borrow these pointers, so they are valid only while this object lives.
  slots_.y = y_;
  slots_.w = w_;
  slots_.s = s_;
  slots_.d = d_;
  slots_.g = g_;
  slots_.p = p_;
  slots_.H = H_;
  slots_.A = A_;
  slots_.B = B_;
  slots_.pack = pack_;
}

MetricWork::~MetricWork() {
  slots_ = WorkSlots{};
  // Released by hand because automatic member destruction would run in reverse declaration order,
  // starting with pack_ instead of y_.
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
  // The pointer arrays go only after the loop, which still needs them to reach each row.
  H_.ReleasePointers();
  A_.ReleasePointers();
  B_.ReleasePointers();
  pack_.Release();
}

}  // namespace valley
