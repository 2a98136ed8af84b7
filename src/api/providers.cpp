// The scaled finite differences as providers of the legacy shape, for hosts
// that install them with SetGrad and SetHesse (and for the C++ front end,
// whose providers of that shape they are). The same code as the
// differences a valley_minimize run takes with VALLEY_DIFFERENCES_SCALED or
// FORWARD, compiled once here.
#include <vector>

#include "numerics/differences.h"
#include "valley_api.h"

namespace {

std::vector<double> Scratch(int n) { return std::vector<double>(n > 0 ? static_cast<std::size_t>(n) : 0); }

}  // namespace

extern "C" {

void valley_scaled_gradient(ObjectiveFunc f, double *x, double *g, int n) {
  std::vector<double> p = Scratch(n);
  valley::ScaledCentralGradient(f, x, p.data(), g, n);
}

void valley_scaled_forward_gradient(ObjectiveFunc f, double *x, double *g, int n) {
  std::vector<double> p = Scratch(n);
  valley::ScaledForwardGradient(f, x, p.data(), g, n);
}

void valley_scaled_hessian(ObjectiveFunc f, double *x, double **H, int n) {
  std::vector<double> p = Scratch(n), below = Scratch(n), above = Scratch(n);
  valley::ScaledHessian(f, x, p.data(), below.data(), above.data(), H, n);
}

}  // extern "C"
