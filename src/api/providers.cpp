// The scaled finite differences as providers of the legacy shape, for hosts
// that install them with SetGrad and SetHesse (and for the C++ front end,
// whose providers of that shape they are). The same code as the
// differences a valley_minimize run takes with VALLEY_DIFFERENCES_SCALED or
// FORWARD, compiled once here; and all three kinds of a run's differences
// for hosts and front ends that want them with a data pointer.
#include <new>
#include <vector>

#include "api/tables.h"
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

namespace {

// The objective of the estimates below, counting its calls.
struct Counted {
  valley_objective f;
  void *data;
  int n;
  long long calls = 0;
  double operator()(const double *x) {
    ++calls;
    return f(x, n, data);
  }
};

bool KnownKind(valley_differences kind) {
  const int raw = valley::api::RawValue(kind);
  return raw == VALLEY_DIFFERENCES_FIXED || raw == VALLEY_DIFFERENCES_SCALED ||
         raw == VALLEY_DIFFERENCES_FORWARD;
}

}  // namespace

extern "C" {

long long valley_estimate_gradient(valley_differences kind, valley_objective f, void *data,
                                   const double *x, double *g, int n) {
  if (!KnownKind(kind) || !f || n < 0 || (n > 0 && (!x || !g))) return -1;
  try {
    Counted counted{f, data, n};
    std::vector<double> p(x, x + n);
    switch (valley::api::RawValue(kind)) {
      case VALLEY_DIFFERENCES_SCALED: valley::ScaledCentralGradient(counted, x, p.data(), g, n); break;
      case VALLEY_DIFFERENCES_FORWARD: valley::ScaledForwardGradient(counted, x, p.data(), g, n); break;
      default: valley::CentralGradient(counted, x, g, n);
    }
    return counted.calls;
  } catch (const std::bad_alloc &) {
    return -2;
  }
}

long long valley_estimate_hessian(valley_differences kind, valley_objective f, void *data,
                                  const double *x, double *h, int n) {
  if (!KnownKind(kind) || !f || n < 0 || (n > 0 && (!x || !h))) return -1;
  try {
    Counted counted{f, data, n};
    const std::size_t size = static_cast<std::size_t>(n);
    std::vector<double> p(x, x + n), below(size), above(size);
    std::vector<double *> rows(size);
    for (std::size_t i = 0; i < size; ++i) rows[i] = h + i * size;
    if (valley::api::RawValue(kind) == VALLEY_DIFFERENCES_FIXED)
      valley::CentralHessian(counted, x, rows.data(), n);
    else
      valley::ScaledHessian(counted, x, p.data(), below.data(), above.data(), rows.data(), n);
    return counted.calls;
  } catch (const std::bad_alloc &) {
    return -2;
  }
}

}  // extern "C"
