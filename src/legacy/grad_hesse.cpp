// The exported Grad and Hesse, the legacy interface's default derivative
// providers: central differences with one fixed step, for the gradient and,
// every element from evaluations of its own, for the Hessian.
#include "numerics/differences.h"
#include "valley.h"

extern "C" void Grad(ObjectiveFunc f, double *x, double *g, int n) {
  valley::CentralGradient(f, x, g, n);
}

extern "C" void Hesse(ObjectiveFunc f, double *x, double **H, int n) {
  valley::CentralHessian(f, x, H, n);
}
