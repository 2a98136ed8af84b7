/* A host of the library's own C API: the objective gets its parameters
 * through the data pointer (no globals), the result says why the run ended,
 * and two problems are minimised independently of each other. */
#include <stdio.h>

#include "valley_api.h"

/* Rosenbrock's function with its two parameters: (a - x0)^2 + b (x1 - x0^2)^2. */
struct rosenbrock {
  double a, b;
};

static double VALLEY_CALL rosenbrock(const double *x, int n, void *data) {
  const struct rosenbrock *p = data;
  const double u = p->a - x[0], v = x[1] - x[0] * x[0];
  (void)n;
  return u * u + p->b * v * v;
}

int main(void) {
  const struct rosenbrock problems[2] = {{1.0, 100.0}, {2.0, 10.0}};
  int k;
  for (k = 0; k < 2; ++k) {
    double x[2] = {-1.2, 1.0};
    valley_result r;
    valley_options options;
    valley_options_init(&options);
    options.tol_x = 1e-10;
    options.tol_f = 1e-14;
    valley_minimize(VALLEY_FLETCHER, rosenbrock, (void *)&problems[k], x, 2, &options, &r);
    printf("a = %g, b = %g: %s (%s) at (%.6f, %.6f), f = %.3g, %d iterations, %lld evaluations\n",
           problems[k].a, problems[k].b, valley_status_name(r.status), valley_end_name(r.end),
           x[0], x[1], r.value, r.iterations, r.evaluations);
    if (r.status != VALLEY_CONVERGED) return 1;
  }
  return 0;
}
