// Internal interface of the legacy run control (run_control.cpp): the
// per-iteration gate that every legacy run passes, the run start, and the
// stop latch as the library reads it.
#pragma once

#include "valley.h"

namespace valley {

// True while the host's stop request is set. The latch may be written by
// another thread while a run is in progress, so the library reads it
// atomically (the exported object itself stays a plain 32-bit int).
bool StopRequested() noexcept;

// Resets the counters at the start of a run. Called after the method has
// allocated its work storage, so a failed allocation leaves them untouched.
void BeginRun() noexcept;

// The gate at the top of every iteration: reports progress, applies the
// iteration limit and the stop latch, and counts the iteration. Returns true
// when the iteration may proceed, false when the run must end (minerror is
// then 1). Every variable is read afresh at the step that uses it, so what
// the callback changes already counts at the same gate.
bool IterationGate(double value, double *x, int n);

}  // namespace valley
