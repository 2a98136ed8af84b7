// The control check that opens every iteration of every method.
#include <climits>

#include "control.h"

namespace valley {

bool IterationGate(double value, double *x, int n) {
  // 1. Progress report. The pointer is read here and only here, so a
  //    callback that removes itself is still called this once.
  if (MinimizeCallBack report = Minimize_callback) report(value, x, n);
  // 2. Iteration limit, read after the callback had its chance to change it.
  //    A limit M lets the gates that find iteration = 0 .. M pass.
  if (maxiteration > 0 && iteration > maxiteration) {
    minerror = 1;
    return false;
  }
  // 3. Stop latch; left set for the host to clear.
  if (StopRequested()) {
    minerror = 1;
    return false;
  }
  // 4. Count the iteration that is about to begin. A host may write the
  //    counter (this gate reads it afresh), and an unlimited run may begin
  //    2^31 iterations; once the counter holds INT_MAX it cannot count
  //    another, so the gate ends the run there as it does at a limit,
  //    instead of overflowing. Below INT_MAX nothing changes.
  if (iteration == INT_MAX) {
    minerror = 1;
    return false;
  }
  ++iteration;
  return true;
}

}  // namespace valley
