// A C++ host that installs its own gradient with SetGrad: the extended
// Rosenbrock function in n = 10 variables minimised with Fletcher's update,
// once with the library's finite differences and once with the analytic
// gradient, counting the objective evaluations of each run.
#include <cstdio>
#include <vector>

#include "valley.h"

namespace {

constexpr int kN = 10;
long evaluations = 0;

extern "C" double ExtendedRosenbrock(double *x) {
  ++evaluations;
  double f = 0.0;
  for (int i = 0; i < kN; i += 2) {
    const double a = x[i + 1] - x[i] * x[i];
    const double b = 1.0 - x[i];
    f += 100.0 * a * a + b * b;
  }
  return f;
}

extern "C" void ExtendedRosenbrockGradient(ObjectiveFunc, double *x, double *g, int n) {
  for (int i = 0; i < n; i += 2) {
    const double a = x[i + 1] - x[i] * x[i];
    g[i] = -400.0 * a * x[i] - 2.0 * (1.0 - x[i]);
    g[i + 1] = 200.0 * a;
  }
}

double Run(const char *label) {
  std::vector<double> x(kN);
  for (int i = 0; i < kN; i += 2) {
    x[i] = -1.2;
    x[i + 1] = 1.0;
  }
  evaluations = 0;
  const double f = Fletcher(ExtendedRosenbrock, x.data(), kN, 1e-10, 1e-14);
  std::printf("%-22s f = %.3e  x0 = %.8f  iterations = %d  error = %d  evaluations = %ld\n",
              label, f, x[0], GetIteration(), GetError(), evaluations);
  return f;
}

}  // namespace

int main() {
  SetMaxIteration(500);
  const double by_differences = Run("finite differences");
  const long difference_evaluations = evaluations;
  SetGrad(ExtendedRosenbrockGradient);
  const double analytic = Run("analytic gradient");
  SetGrad(Grad);  // the default provider stays available by name
  // Both runs reach the minimum; the analytic gradient spends no
  // evaluations on differences.
  return by_differences < 1e-8 && analytic < 1e-8 && evaluations < difference_evaluations ? 0
                                                                                          : 1;
}
