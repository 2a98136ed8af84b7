/* The legacy interface of valley.h: minimises the Rosenbrock function from
 * the classical start (-1.2, 1) with every method of the five-argument
 * shape, once plain and once repeated by Restart, and prints one table: the
 * final point and value, the runs made, the iterations of all runs and of
 * the last one (GetIteration), the error code, and the objective
 * evaluations counted inside the objective, those of the finite-difference
 * derivatives included. The runs and the iterations of all runs are
 * counted by the progress callback, which every run calls at the top of
 * each of its iterations. */
#include <stdio.h>

#include "valley.h"

static long evaluations;
static long runs, iterations;

static void VALLEY_CALL count_iterations(double value, double *x, int n) {
  (void)value;
  (void)x;
  (void)n;
  if (GetIteration() == 0) ++runs; /* the first gate of a run */
  ++iterations;
}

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
  SetMinimizeCallBack(count_iterations);
  printf("Rosenbrock function from (-1.2, 1); tolA = %g, tolB = %g, iteration limit %d\n\n",
         tolA, tolB, GetMaxIteration());
  printf("%-12s %-8s %14s %14s %12s %5s %6s %5s %5s %8s\n", "method", "run", "x1", "x2", "f",
         "runs", "iter", "last", "error", "evals");
  for (i = 0; i < sizeof methods / sizeof methods[0]; ++i) {
    for (repeated = 0; repeated <= 1; ++repeated) {
      double x[2] = {-1.2, 1.0};
      double value;
      evaluations = runs = iterations = 0;
      value = repeated ? Restart(methods[i].run, rosenbrock, x, 2, tolA, tolB)
                       : methods[i].run(rosenbrock, x, 2, tolA, tolB);
      printf("%-12s %-8s %14.10f %14.10f %12.4e %5ld %6ld %5d %5d %8ld\n", methods[i].name,
             repeated ? "Restart" : "plain", x[0], x[1], value, runs, iterations, GetIteration(),
             GetError(), evaluations);
      /* The demo fails only if a method leaves the valley floor entirely. */
      if (!(value < 1e-2)) ++failures;
    }
  }
  SetMinimizeCallBack(NULL);
  SetMaxIteration(0);
  return failures ? 1 : 0;
}
