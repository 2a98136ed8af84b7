// Prints what valley::solve does on a few problems, for the Python package's
// test that its method="solve" takes the same steps with the same settings:
// one line per problem with the counters and the final point and value as
// hexadecimal floats, which the Python test compares bit for bit. The
// problems take every branch of the strategy between them (with and without
// the Rosen start, with and without the polish, a Davidon stage that ends on
// a NaN). The objectives are written with the same operations in the same
// order as python/tests/test_solve.py's.
#include <cmath>
#include <cstdio>
#include <limits>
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

double Beale(valley::point x) {
  const double u = x[0], v = x[1];
  const double a = 1.5 - u + u * v;
  const double b = 2.25 - u + u * v * v;
  const double c = 2.625 - u + u * v * v * v;
  return a * a + b * b + c * c;
}

// Undefined (NaN) around the minimiser, where Davidon's first step lands.
double HoledParabola(valley::point x) {
  if (std::fabs(x[0]) < 0.05) return std::numeric_limits<double>::quiet_NaN();
  return x[0] * x[0];
}

double SteepHoledParabola(valley::point x) {
  if (std::fabs(x[0]) < 0.05) return std::numeric_limits<double>::quiet_NaN();
  return 1000.0 * x[0] * x[0];
}

void Report(const char *name, double (*f)(valley::point), std::vector<double> x) {
  const valley::result r = valley::solve(f, x);
  const bool checked = r.status == valley::status::converged || r.status == valley::status::stalled;
  const long long check = checked ? 2 * static_cast<long long>(x.size()) : 0;
  std::printf("%s %s %lld %lld %d %d %a", name,
              checked ? "converged" : valley::to_string(r.status), r.evaluations - check,
              r.gradient_calls - (checked ? 1 : 0), r.runs, r.iterations, r.value);
  for (double v : x) std::printf(" %a", v);
  std::printf("\n");
}

}  // namespace

int main() {
  Report("rosenbrock", Rosenbrock, {-1.2, 1.0});
  Report("powell_badly_scaled", PowellBadlyScaled, {0.0, 1.0});
  Report("powell_near_its_valley", PowellBadlyScaled, {1e-4, 1.0});
  Report("beale", Beale, {1.0, 1.0});
  Report("holed_parabola", HoledParabola, {1.0});
  Report("steep_holed_parabola", SteepHoledParabola, {1.0});
  return 0;
}
