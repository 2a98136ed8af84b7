// The default Hessian provider: central second differences with one fixed
// step, every element from evaluations of its own.
#include "kernels/differences.h"
#include "valley.h"

extern "C" void Hesse(ObjectiveFunc f, double *x, double **H, int n) {
  valley::CentralHessian(f, x, H, n);
}
