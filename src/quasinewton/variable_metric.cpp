// The storage of a variable-metric run, and the exported quasi-Newton
// methods, run on the process-wide run state.
#include "kernels/dense.h"
#include "quasinewton.h"
#include "variable_metric.h"
#include "valley.h"

namespace valley {

MetricWork::MetricWork(int n)
    : n_(n), y_(n), w_(n), s_(n), d_(n), g_(n), p_(n), H_(n), A_(n), B_(n),
      pack_(ProductWorkSize(n)) {
  // When an allocation throws here, ~MetricWork does not run; the members' destructors free the
  // blocks instead, and rows not yet reached are null, which delete[] accepts.
  for (int i = 0; i < n; ++i) {
    H_.AllocateRow(i);
    A_.AllocateRow(i);
    B_.AllocateRow(i);
  }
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
  // The rows are already null, so these calls free only the pointer arrays.
  H_.ReleasePointers();
  A_.ReleasePointers();
  B_.ReleasePointers();
  pack_.Release();
}

}  // namespace valley

namespace {

// Shared path of the exported methods, which differ only in the update passed. x is the start and
// is moved in place; the result is the value last evaluated there. With tolA = 0 and tolB = 1e-9,
// the driver uses 1e-4 for both.
double Run(ObjectiveFunc f, double *x, int n, valley::MetricUpdate update, double tolA,
           double tolB) {
  valley::LegacyRun run{f};
  return valley::VariableMetric(run, x, n, update, tolA, tolB);
}

}  // namespace

// No selector is rejected: 2 gives Fletcher's update, 3 Broyden's, and 0, 1 or 7 Davidon's.
extern "C" double QuasiNewton(ObjectiveFunc f, double *x, int n, int variant, double tolA,
                              double tolB) {
  return Run(f, x, n, valley::SelectedUpdate(variant), tolA, tolB);
}

extern "C" double Davidon(ObjectiveFunc f, double *x, int n, double tolA, double tolB) {
  return Run(f, x, n, valley::DavidonUpdate, tolA, tolB);
}

extern "C" double Fletcher(ObjectiveFunc f, double *x, int n, double tolA, double tolB) {
  return Run(f, x, n, valley::FletcherUpdate, tolA, tolB);
}

extern "C" double Broyden(ObjectiveFunc f, double *x, int n, double tolA, double tolB) {
  return Run(f, x, n, valley::BroydenUpdate, tolA, tolB);
}
