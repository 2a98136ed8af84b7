// The bounded method's own cost per iteration at large n: the chained
// Rosenbrock function of the L-BFGS-B distribution's driver1 (odd
// coordinates in [1, 100], even ones in [-100, 100], from x = 3) at
// n = 1e4 and 1e5 with its exact gradient, m = 5 and 10, 200 iterations at
// most. The time inside the objective and the gradient is measured apart
// and taken out, so that what remains is the method's; scipy_bounded.py
// --large-n prints the same for scipy's L-BFGS-B.
#include <chrono>
#include <cstdio>
#include <vector>

#include "methods/bfgs/bounded.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TimedRun {
  int n;
  int iterations = 0, max_iterations = 200;
  long long evaluations = 0;
  double inside = 0;  // seconds in the objective and the gradient

  double Value(const double *x) const {
    double s = 0;
    for (int i = 1; i < n; ++i) {
      const double t = x[i] - x[i - 1] * x[i - 1];
      s += t * t;
    }
    return 0.25 * (x[0] - 1) * (x[0] - 1) + 4 * s;
  }
  double Evaluate(double *x) {
    const auto begin = Clock::now();
    ++evaluations;
    const double f = Value(x);
    inside += std::chrono::duration<double>(Clock::now() - begin).count();
    return f;
  }
  void Gradient(double *x, double, double *g, int) {
    const auto begin = Clock::now();
    double t1 = x[1] - x[0] * x[0];
    g[0] = 2 * (x[0] - 1) - 16 * x[0] * t1;
    for (int i = 1; i < n - 1; ++i) {
      const double t2 = t1;
      t1 = x[i + 1] - x[i] * x[i];
      g[i] = 8 * t2 - 16 * x[i] * t1;
    }
    g[n - 1] = 8 * t1;
    inside += std::chrono::duration<double>(Clock::now() - begin).count();
  }
  void Box(const double *, const double *, int) {}
  void Begin() {}
  bool Gate(double, double *, int) { return iterations++ < max_iterations; }
  bool MayStep() { return true; }
  bool Stepped(const double *, double, int) { return true; }
  void Ended(valley::End) {}
  void Measured(double, const double *, const double *, int) {}
  void Metric(double *const *, int) {}
};

}  // namespace

int main() {
  std::printf("%-8s %3s %6s %6s %12s %14s %16s\n", "n", "m", "iters", "evals", "f", "total s",
              "method ms/iter");
  for (int n : {10000, 100000})
    for (int m : {5, 10}) {
      std::vector<double> lower(static_cast<std::size_t>(n), -100), upper(lower.size(), 100),
          x(lower.size(), 3.0);
      for (int i = 0; i < n; i += 2) lower[static_cast<std::size_t>(i)] = 1;
      TimedRun run{n};
      const auto begin = Clock::now();
      const double f = valley::bounded::BoundedQuasiNewton(run, x.data(), n, lower.data(),
                                                           upper.data(), m,
                                                           {1e-5, 2.220446049250313e-9, -1});
      const double total = std::chrono::duration<double>(Clock::now() - begin).count();
      const int iterations = run.iterations - (run.iterations > run.max_iterations ? 1 : 0);
      std::printf("%-8d %3d %6d %6lld %12.6e %14.3f %16.3f\n", n, m, iterations, run.evaluations,
                  f, total, 1e3 * (total - run.inside) / iterations);
    }
  return 0;
}
