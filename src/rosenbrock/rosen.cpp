// The exported Rosenbrock method, run on the process-wide run state.
#include "rosen.h"
#include "valley.h"

extern "C" double Rosen(ObjectiveFunc f, double *x, int n, double tolA, double tolB) {
  valley::LegacyRun run{f};
  return valley::Rosenbrock(run, x, n, tolA, tolB);
}
