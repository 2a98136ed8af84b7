// The names by which the C API's dispatch (src/api/minimize.cpp) still calls
// the BFGS and L-BFGS driver, from before the driver had a namespace of its
// own (bfgs.h). Nothing else uses them; they go once the dispatch calls
// bfgs::Minimize, bfgs::DenseInverse and bfgs::LimitedInverse itself.
#pragma once

#include "methods/bfgs/bfgs.h"

namespace valley::wolfe {

using bfgs::DenseInverse;
using bfgs::LimitedInverse;

template <class Run, class Inverse>
double QuasiNewton(Run &run, double *x, int n, Inverse &inverse, bfgs::Tolerances tol) {
  return bfgs::Minimize(run, x, n, inverse, tol);
}

}  // namespace valley::wolfe
