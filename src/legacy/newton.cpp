// The exported Newton method, run on the process-wide run state.
#include "legacy/legacy_run.h"
#include "methods/newton/newton.h"
#include "valley.h"

extern "C" double Newton(ObjectiveFunc f, double *x, int n, double tolA, double tolB) {
  valley::LegacyRun run{f};
  return valley::NewtonMethod(run, x, n, tolA, tolB);
}
