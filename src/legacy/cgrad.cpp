// The exported conjugate-gradient and steepest-descent methods, run on the
// process-wide run state.
#include "legacy/legacy_run.h"
#include "methods/conjugate_gradient/conjugate_gradient.h"
#include "valley.h"

// Binds the objective to the shared run state and hands it to one conjugate-gradient driver; the
// three functions below only fix the variant.
extern "C" double CGrad(ObjectiveFunc f, double *x, int n, int variant, double tolA,
                        double tolB) {
  // Holds just the objective pointer, so constructing it resets no counters; that waits for Begin.
  valley::LegacyRun run{f};
  return valley::ConjugateGradients(run, x, n, variant, tolA, tolB);
}

// Without a variant parameter, this fits the five-argument call Restart makes.
extern "C" double Reeves(ObjectiveFunc f, double *x, int n, double tolA, double tolB) {
  return CGrad(f, x, n, valley::kFletcherReeves, tolA, tolB);
}

extern "C" double Pshenichny(ObjectiveFunc f, double *x, int n, double tolA, double tolB) {
  return CGrad(f, x, n, valley::kPshenichny, tolA, tolB);
}

// Steepest descent is a variant of the same driver, not a separate loop.
extern "C" double SDescent(ObjectiveFunc f, double *x, int n, double tolA, double tolB) {
  return CGrad(f, x, n, valley::kSteepestDescent, tolA, tolB);
}
