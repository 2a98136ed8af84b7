/* A user's program: includes the installed headers, links the installed
 * library, and minimises a small quadratic through the legacy interface and
 * through the C API with the host's data pointer. */
#include <stdio.h>
#include <string.h>

#include <valley.h>
#include <valley_api.h>

#if VALLEY_VERSION_MAJOR != 0 || VALLEY_VERSION_MINOR < 3
#error "unexpected valley version"
#endif

static double bowl(double *x) {
  return (x[0] - 1) * (x[0] - 1) + 10 * (x[1] - 2) * (x[1] - 2);
}

/* The same bowl centred at the host's point. */
static double centred_bowl(const double *x, int n, void *data) {
  const double *c = data;
  (void)n;
  return (x[0] - c[0]) * (x[0] - c[0]) + 10 * (x[1] - c[1]) * (x[1] - c[1]);
}

int main(void) {
  double x[2] = {0, 0};
  double f = Fletcher(bowl, x, 2, 1e-8, 1e-12);
  const int legacy_error = GetError();
  double centre[2] = {-3, 0.5}, y[2] = {0, 0};
  valley_result r;
  char header[32];
  valley_minimize(VALLEY_BFGS, centred_bowl, centre, y, 2, NULL, &r);
  printf("valley %d.%d.%d (library %s): f = %.3g at (%.6f, %.6f), %d iterations, error %d; "
         "%s at (%.6f, %.6f)\n",
         VALLEY_VERSION_MAJOR, VALLEY_VERSION_MINOR, VALLEY_VERSION_PATCH, valley_version(), f,
         x[0], x[1], GetIteration(), legacy_error, valley_status_name(r.status), y[0], y[1]);
  /* The header and the library it is linked with are of one version. */
  snprintf(header, sizeof header, "%d.%d.%d", VALLEY_VERSION_MAJOR, VALLEY_VERSION_MINOR,
           VALLEY_VERSION_PATCH);
  return strcmp(header, valley_version()) == 0 && f < 1e-8 && legacy_error == 0 && r.status == VALLEY_CONVERGED && r.value < 1e-8 ? 0 : 1;
}
