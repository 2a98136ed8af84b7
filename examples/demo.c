/* Minimises the Rosenbrock function from the classical start (-1.2, 1) with
 * every method of the five-argument shape, once plain and once repeated by
 * Restart, and prints one table: the final value, the iterations and error
 * code of the (last) run, and the objective evaluations counted inside the
 * objective, those of the finite-difference derivatives included. */
#include <stdio.h>

#include "valley.h"

static long evaluations;

static double rosenbrock(double *x) {
  double a = x[1] - x[0] * x[0];
  double b = 1.0 - x[0];
  ++evaluations;
  return 100.0 * a * a + b * b;
}

struct method {
  const char *name;
  MinimizeMethod run;
};

int main(void) {
  static const struct method methods[] = {
      {"Rosen", Rosen},     {"Reeves", Reeves},     {"Pshenichny", Pshenichny},
      {"SDescent", SDescent}, {"Davidon", Davidon}, {"Fletcher", Fletcher},
      {"Broyden", Broyden}, {"Newton", Newton},
  };
  const double tolA = 1e-8, tolB = 1e-12;
  size_t i;
  int repeated, failures = 0;

  SetMaxIteration(20000);
  printf("Rosenbrock function from (-1.2, 1); tolA = %g, tolB = %g, iteration limit %d\n\n",
         tolA, tolB, GetMaxIteration());
  printf("%-12s %-8s %14s %14s %12s %6s %5s %8s\n", "method", "run", "x1", "x2", "f", "iter",
         "error", "evals");
  for (i = 0; i < sizeof methods / sizeof methods[0]; ++i) {
    for (repeated = 0; repeated <= 1; ++repeated) {
      double x[2] = {-1.2, 1.0};
      double value;
      evaluations = 0;
      value = repeated ? Restart(methods[i].run, rosenbrock, x, 2, tolA, tolB)
                       : methods[i].run(rosenbrock, x, 2, tolA, tolB);
      printf("%-12s %-8s %14.10f %14.10f %12.4e %6d %5d %8ld\n", methods[i].name,
             repeated ? "Restart" : "plain", x[0], x[1], value, GetIteration(), GetError(),
             evaluations);
      /* The demo fails only if a method leaves the valley floor entirely. */
      if (!(value < 1e-2)) ++failures;
    }
  }
  return failures ? 1 : 0;
}
