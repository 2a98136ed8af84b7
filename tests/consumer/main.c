/* A user's program: includes the installed header, links the installed
 * library, and minimises a small quadratic. */
#include <stdio.h>

#include <valley.h>

#if VALLEY_VERSION_MAJOR != 0 || VALLEY_VERSION_MINOR < 3
#error "unexpected valley version"
#endif

static double bowl(double *x) {
  return (x[0] - 1) * (x[0] - 1) + 10 * (x[1] - 2) * (x[1] - 2);
}

int main(void) {
  double x[2] = {0, 0};
  double f = Fletcher(bowl, x, 2, 1e-8, 1e-12);
  printf("valley %d.%d.%d: f = %.3g at (%.6f, %.6f), %d iterations, error %d\n",
         VALLEY_VERSION_MAJOR, VALLEY_VERSION_MINOR, VALLEY_VERSION_PATCH, f, x[0], x[1],
         GetIteration(), GetError());
  return f < 1e-8 && GetError() == 0 ? 0 : 1;
}
