/* Minimises the Rosenbrock function from the classical start (-1.2, 1) and
 * prints the final point, the value, the iterations, the error code and the
 * number of objective evaluations. */
#include <stdio.h>

#include "valley.h"

static long evaluations;

static double rosenbrock(double *x) {
  double a = x[1] - x[0] * x[0];
  double b = 1.0 - x[0];
  ++evaluations;
  return 100.0 * a * a + b * b;
}

int main(void) {
  double x[2] = {-1.2, 1.0};
  double value;
  SetMaxIteration(1000);
  value = Rosen(rosenbrock, x, 2, 1e-8, 1e-12);
  printf("Rosen on the Rosenbrock function from (-1.2, 1)\n");
  printf("x = (%.10f, %.10f)\n", x[0], x[1]);
  printf("f = %.6e\n", value);
  printf("iterations = %d, error = %d, evaluations = %ld\n", GetIteration(), GetError(),
         evaluations);
  return value < 1e-6 ? 0 : 1;
}
