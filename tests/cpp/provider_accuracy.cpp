// Prints the relative errors of the library's default finite-difference
// providers (Grad, Hesse) and of the front end's scaled ones (the central and
// the forward gradient, the Hessian) against the exact derivatives of a few
// smooth functions: the table in docs/cpp.md.
// Run: build/<dir>/tests/cpp_provider_accuracy
#include <cstdio>
#include <vector>

#include "smooth_functions.h"
#include "valley.hpp"

namespace {

const smooth::Function *active = nullptr;
double Objective(double *x) { return active->value(x); }

std::vector<double> Gradient(GradFunc provider, std::vector<double> x) {
  std::vector<double> g(x.size());
  provider(Objective, x.data(), g.data(), static_cast<int>(x.size()));
  return g;
}

std::vector<double> Hessian(HesseFunc provider, std::vector<double> x) {
  const std::size_t n = x.size();
  std::vector<double> h(n * n);
  std::vector<double *> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = h.data() + i * n;
  provider(Objective, x.data(), rows.data(), static_cast<int>(n));
  return h;
}

std::vector<double> ExactHessian(const smooth::Function &f, const std::vector<double> &x) {
  const std::size_t n = x.size();
  std::vector<double> h(n * n);
  std::vector<double *> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = h.data() + i * n;
  f.hessian(x.data(), rows.data());
  return h;
}

}  // namespace

int main() {
  std::printf(
      "| function | point | Grad | scaled_gradient | scaled_forward_gradient | Hesse | "
      "scaled_hessian |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const smooth::Sample &s : smooth::Samples()) {
    active = s.function;
    std::vector<double> exact_g(s.x.size());
    s.function->gradient(s.x.data(), exact_g.data());
    const std::vector<double> exact_h = ExactHessian(*s.function, s.x);
    std::printf("| %s | (", s.function->name.c_str());
    for (std::size_t i = 0; i < s.x.size(); ++i) std::printf(i ? ", %g" : "%g", s.x[i]);
    std::printf(") | %.1e | %.1e | %.1e | %.1e | %.1e |\n",
                smooth::RelativeError(Gradient(Grad, s.x), exact_g),
                smooth::RelativeError(Gradient(valley::scaled_gradient, s.x), exact_g),
                smooth::RelativeError(Gradient(valley::scaled_forward_gradient, s.x), exact_g),
                smooth::RelativeError(Hessian(Hesse, s.x), exact_h),
                smooth::RelativeError(Hessian(valley::scaled_hessian, s.x), exact_h));
  }
  return 0;
}
