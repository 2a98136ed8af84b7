/*
 * A C host that links valley.dll through its import library and the public
 * headers, as a Windows program built against the library would. It refers
 * to every exported name, so its import table lists them all, and uses a
 * function and a data object of valley.h and valley_minimize through the
 * imports.
 *
 * Prints one line: "linked <names> maxiteration <written>-><read> grad=Grad <0|1> rosen <x>
 * api <status> <x>".
 */
#include <stdio.h>

#include "valley.h"
#include "valley_api.h"

typedef void (*AnyFunction)(void);

static double VALLEY_CALL parabola(double *x) { return (x[0] - 2.0) * (x[0] - 2.0); }

/* The same parabola, its vertex passed through the data pointer. */
static double VALLEY_CALL shifted(const double *x, int n, void *data) {
  const double d = x[0] - *(const double *)data;
  (void)n;
  return d * d;
}

int main(void) {
  /* The addresses of imported names are known at run time only, hence
   * automatic arrays. */
#define VALLEY_FUNCTION(name) (AnyFunction)name,
#define VALLEY_API_FUNCTION(name) (AnyFunction)name,
#define VALLEY_DATA(name)
  AnyFunction const functions[] = {
#include "valley_names.h"
  };
#undef VALLEY_FUNCTION
#undef VALLEY_API_FUNCTION
#undef VALLEY_DATA
#define VALLEY_FUNCTION(name)
#define VALLEY_API_FUNCTION(name)
#define VALLEY_DATA(name) (const void *)&name,
  const void *const data[] = {
#include "valley_names.h"
  };
#undef VALLEY_FUNCTION
#undef VALLEY_API_FUNCTION
#undef VALLEY_DATA
  unsigned names = 0, i;
  double x[1] = {0.0}, y[1] = {0.0}, vertex = 2.0;
  int read;
  valley_status status;
  for (i = 0; i < sizeof functions / sizeof functions[0]; ++i) names += functions[i] != 0;
  for (i = 0; i < sizeof data / sizeof data[0]; ++i) names += data[i] != 0;

  maxiteration = 5; /* through the imported data object */
  read = GetMaxIteration();
  SetMaxIteration(0);
  Rosen(parabola, x, 1, 1e-10, 1e-14);
  status = valley_minimize(VALLEY_ROSEN, shifted, &vertex, y, 1, NULL, NULL);
  printf("linked %u maxiteration 5->%d grad=Grad %d rosen %.4f api %s %.4f\n", names, read,
         grad == Grad, x[0], valley_status_name(status), y[0]);
  return 0;
}
