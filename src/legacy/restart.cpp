// The exported Restart: repeats a legacy method from the point it reached
// until its result stops changing or the host asks to stop.
#include "legacy/run_state.h"
#include "valley.h"

extern "C" double Restart(MinimizeMethod method, ObjectiveFunc f, double *x, int n,
                          double tolA, double tolB) {
  double result = method(f, x, n, tolA, tolB);
  // The stop latch is read before every repetition, never before the first
  // run. The results are compared exactly: they differ only if one is less
  // than the other, so equal results or a NaN end the repetition.
  while (!valley::StopRequested()) {
    const double previous = result;
    result = method(f, x, n, tolA, tolB);
    if (!(previous < result || result < previous)) break;
  }
  return result;
}
