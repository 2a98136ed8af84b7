/* Behaves like a host that loads the library at run time: resolves every
 * exported name with dlsym, runs a method through the resolved pointers,
 * writes a run-state variable through its resolved address and reads it back
 * through the resolved getter, unloads, and loads again. */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "valley.h"

static const char *const function_names[] = {
    "AllowMinimize", "Broyden",      "CGrad",           "Davidon",     "Fletcher",
    "GetError",      "GetIteration", "GetMaxIteration", "Grad",        "Hesse",
    "Newton",        "Pshenichny",   "QuasiNewton",     "Reeves",      "Restart",
    "Rosen",         "SDescent",     "SetGrad",         "SetHesse",    "SetMaxIteration",
    "SetMinimizeCallBack", "StopMinimize"};
static const char *const data_names[] = {"Minimize_callback", "grad",     "hesse",
                                         "iteration",         "maxiteration", "minerror",
                                         "minimize_stop"};

static long evaluations;
static double bowl(double *x) {
  ++evaluations;
  return (x[0] - 1) * (x[0] - 1) + 10 * (x[1] - 2) * (x[1] - 2);
}

static int failures;
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

static void *resolve(void *lib, const char *name) {
  void *p = dlsym(lib, name);
  if (!p) {
    fprintf(stderr, "dlsym(%s): %s\n", name, dlerror());
    ++failures;
  }
  return p;
}

static void session(int round) {
  void *lib = dlopen("libvalley.so.0", RTLD_NOW | RTLD_LOCAL);
  size_t i;
  MinimizeMethod rosen;
  int (*get_max)(void);
  int (*get_iteration)(void);
  int (*get_error)(void);
  int *max_p;
  GradFunc *grad_p;
  void *grad_fn;
  double x[2] = {0, 0};
  double value;

  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    ++failures;
    return;
  }
  for (i = 0; i < sizeof function_names / sizeof function_names[0]; ++i)
    resolve(lib, function_names[i]);
  for (i = 0; i < sizeof data_names / sizeof data_names[0]; ++i) resolve(lib, data_names[i]);
  /* Internal routines stay hidden. */
  CHECK(dlsym(lib, "IterationGate") == NULL);
  CHECK(dlsym(lib, "_ZN6valley13IterationGateEdPdi") == NULL);

  /* Function and data pointers come back from dlsym as void *; POSIX
   * guarantees the conversion. */
  *(void **)(&rosen) = resolve(lib, "Rosen");
  *(void **)(&get_max) = resolve(lib, "GetMaxIteration");
  *(void **)(&get_iteration) = resolve(lib, "GetIteration");
  *(void **)(&get_error) = resolve(lib, "GetError");
  max_p = (int *)resolve(lib, "maxiteration");
  grad_p = (GradFunc *)resolve(lib, "grad");
  grad_fn = resolve(lib, "Grad");
  if (failures) {
    dlclose(lib);
    return;
  }

  /* The run state starts as the library initialises it. */
  CHECK(*max_p == 0);
  CHECK(memcmp(grad_p, &grad_fn, sizeof grad_fn) == 0);

  evaluations = 0;
  value = rosen(bowl, x, 2, 1e-6, 1e-6);
  CHECK(value < 1e-10);
  CHECK(get_iteration() == 1);
  CHECK(get_error() == 0);
  CHECK(evaluations == 14);

  *max_p = 17 + round;
  CHECK(get_max() == 17 + round);
  *max_p = 0;
  printf("round %d: Rosen f = %.3g after %ld evaluations\n", round, value, evaluations);
  CHECK(dlclose(lib) == 0);
}

int main(void) {
  session(1);
  session(2);
  if (failures) {
    fprintf(stderr, "%d failures\n", failures);
    return 1;
  }
  return 0;
}
