// The default gradient provider: central differences with one fixed step.
#include "kernels/differences.h"
#include "valley.h"

extern "C" void Grad(ObjectiveFunc f, double *x, double *g, int n) {
  valley::CentralGradient(f, x, g, n);
}
