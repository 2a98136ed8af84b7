// A run type for the drivers' own tests (the shape of methods/run.h, as
// api/api_run.h has it), which records every call a driver makes: each
// point evaluated, each gradient (where, and whether its value was handed
// over), each Hessian-vector product, each gate and accepted step, and the
// end. Gradients come from the test's exact function or, where it gives
// none, from the library's scaled forward differences; Hessian-vector
// products from the test's hessp, or its Hessian, or differences of
// gradients taken by the driver.
#pragma once

#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "methods/run.h"
#include "methods/truncated_newton/truncated_newton.h"
#include "numerics/differences.h"

namespace vt {

struct MethodRun {
  using Point = std::vector<double>;
  using Func = std::function<double(const double *)>;
  using Grad = std::function<void(const double *, double *)>;
  using Hess = std::function<void(const double *, double **)>;
  using HessP = std::function<void(const double *, const double *, double *)>;

  MethodRun(int dimension, Func f) : n(dimension), objective(std::move(f)), probe(dimension) {}

  int n;
  Func objective;
  Grad gradient;  // unset: forward differences
  Hess hessian;   // unset: none
  HessP hessp;    // unset: none
  int max_iterations = 0;         // gates passed at most; 0: none
  long long max_evaluations = 0;  // 0: none

  // What the driver did.
  std::vector<Point> evaluated;      // every point the objective saw
  std::vector<Point> gradient_at;    // every point a gradient was taken at
  std::vector<Point> hessian_at;     // every point the host Hessian was taken at
  struct Product {
    Point x, v, hv;
  };
  std::vector<Product> products;     // every host hessp call
  std::vector<Point> steps;          // every accepted point, in order
  std::vector<double> step_values;
  int gates = 0;
  std::vector<std::size_t> gate_evaluations;  // evaluations made before each gate passed
  std::vector<std::size_t> gate_steps;        // accepted steps made before each gate passed
  bool began = false;
  std::optional<valley::End> end;    // the driver's own end, if any
  bool gate_ended = false;           // a limit of the gate ended the run
  double measure = std::numeric_limits<double>::quiet_NaN();

  double Evaluate(double *x) {
    evaluated.emplace_back(x, x + n);
    return objective(x);
  }
  void Gradient(double *x, double *g, int) {
    gradient_at.emplace_back(x, x + n);
    if (gradient) {
      gradient(x, g);
      return;
    }
    valley::ScaledForwardGradient([this](const double *p) { return Record(p); }, x,
                                       probe.data(), g, n);
  }
  void Gradient(double *x, double fx, double *g, int) {
    gradient_at.emplace_back(x, x + n);
    if (gradient) {
      gradient(x, g);
      return;
    }
    valley::ScaledForwardGradient([this](const double *p) { return Record(p); }, x, fx,
                                       probe.data(), g, n);
  }
  void Hessian(double *x, double **H, int) {
    hessian_at.emplace_back(x, x + n);
    hessian(x, H);
  }
  valley::methods::Curvature CurvatureSource() const {
    if (hessp) return valley::methods::Curvature::kProducts;
    if (hessian) return valley::methods::Curvature::kHessian;
    return valley::methods::Curvature::kDifferences;
  }
  void HessianTimes(double *x, const double *v, double *hv, int) {
    hessp(x, v, hv);
    products.push_back({Point(x, x + n), Point(v, v + n), Point(hv, hv + n)});
  }

  void Begin() { began = true; }
  bool Gate(double, double *, int) {
    if ((max_iterations > 0 && gates >= max_iterations) ||
        (max_evaluations > 0 && static_cast<long long>(evaluated.size()) >= max_evaluations)) {
      gate_ended = true;
      return false;
    }
    ++gates;
    gate_evaluations.push_back(evaluated.size());
    gate_steps.push_back(steps.size());
    return true;
  }
  bool MayStep() { return true; }
  bool Stepped(const double *x, double value, int) {
    steps.emplace_back(x, x + n);
    step_values.push_back(value);
    return true;
  }
  void Ended(valley::End why) { end = why; }
  void Measured(double m, const double *, const double *, int) { measure = m; }

 private:
  double Record(const double *p) {
    evaluated.emplace_back(p, p + n);
    return objective(p);
  }
  std::vector<double> probe;
};

}  // namespace vt
