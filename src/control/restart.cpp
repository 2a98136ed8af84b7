// Repeats a method from the point its previous run reached until two runs in
// a row return the same value or the host asks to stop.
#include "control.h"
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
