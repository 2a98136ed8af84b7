// The exported Rosenbrock method, run on the process-wide run state.
#include "legacy/legacy_run.h"
#include "methods/rosenbrock/rosenbrock.h"
#include "valley.h"

extern "C" double Rosen(ObjectiveFunc f, double *x, int n, double tolA, double tolB) {
  valley::LegacyRun run{f};
  return valley::Rosenbrock(run, x, n, tolA, tolB);
}
