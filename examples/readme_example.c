/* The example of the README, kept here so that a test keeps it and the
 * output the README shows true. */
#include <stdio.h>
#include "valley.h"

static double bowl(double *x) {            /* the objective knows n itself */
  return (x[0] - 1) * (x[0] - 1) + 10 * (x[1] - 2) * (x[1] - 2);
}

int main(void) {
  double x[2] = {0, 0};
  double f = Rosen(bowl, x, 2, 1e-6, 1e-6);  /* x is updated in place */
  printf("f = %g at (%g, %g) after %d iterations, error %d\n",
         f, x[0], x[1], GetIteration(), GetError());
  return 0;
}
