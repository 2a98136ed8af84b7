// Prints what valley::solve does on two problems, for the Python package's
// test that its method="solve" runs the same stages with the same settings:
// one line per problem with the counters and the final point and value as
// hexadecimal floats, which the Python test compares bit for bit. The
// objectives are written with the same operations in the same order as
// python/tests/test_solve.py's.
#include <cmath>
#include <cstdio>
#include <vector>

#include "valley.hpp"

namespace {

double Rosenbrock(valley::point x) {
  const double a = x[1] - x[0] * x[0];
  const double b = 1.0 - x[0];
  return 100.0 * a * a + b * b;
}

double PowellBadlyScaled(valley::point x) {
  const double a = 10000.0 * x[0] * x[1] - 1.0;
  const double b = std::exp(-x[0]) + std::exp(-x[1]) - 1.0001;
  return a * a + b * b;
}

void Report(const char *name, double (*f)(valley::point), std::vector<double> x) {
  const valley::result r = valley::solve(f, x);
  std::printf("%s %s %lld %lld %d %d %a", name, valley::to_string(r.status), r.evaluations,
              r.gradient_calls, r.runs, r.iterations, r.value);
  for (double v : x) std::printf(" %a", v);
  std::printf("\n");
}

}  // namespace

int main() {
  Report("rosenbrock", Rosenbrock, {-1.2, 1.0});
  Report("powell_badly_scaled", PowellBadlyScaled, {0.0, 1.0});
  return 0;
}
