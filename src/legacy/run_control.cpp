// The legacy interface's run control: the process-wide run state (the
// exported variables), the exported functions that read and set it, and the
// gate that opens every iteration of every legacy run.
#include <atomic>
#include <climits>

#include "legacy/run_state.h"
#include "valley.h"

extern "C" {
int maxiteration = 0;
MinimizeCallBack Minimize_callback = nullptr;
GradFunc grad = Grad;
HesseFunc hesse = Hesse;
int iteration = 0;
int minerror = 0;
int minimize_stop = 0;

static_assert(std::atomic_ref<int>::required_alignment <= alignof(int),
              "the stop latch must be usable through atomic_ref as a plain int");

void SetMaxIteration(int limit) { maxiteration = limit; }
int GetMaxIteration(void) { return maxiteration; }
int GetIteration(void) { return iteration; }
int GetError(void) { return minerror; }
void StopMinimize(void) { std::atomic_ref<int>(minimize_stop).store(1); }
void AllowMinimize(void) { std::atomic_ref<int>(minimize_stop).store(0); }
void SetMinimizeCallBack(MinimizeCallBack cb) { Minimize_callback = cb; }
void SetGrad(GradFunc provider) { grad = provider; }
void SetHesse(HesseFunc provider) { hesse = provider; }
}

namespace valley {

bool StopRequested() noexcept {
  return std::atomic_ref<int>(minimize_stop).load() != 0;
}

void BeginRun() noexcept {
  iteration = 0;
  minerror = 0;
}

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
