// The process-wide run state and its exported accessors.
#include <atomic>

#include "control.h"
#include "valley.h"

extern "C" {
// Zero or a negative value means no limit, which is also the condition under which RepeatWatch may
// end a run.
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
// Stays set across runs: a later run still evaluates the objective once, then fails at its first
// gate with minerror 1 until AllowMinimize clears it.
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
  // minimize_stop is deliberately not reset here, so a stop requested before the run starts still
  // counts.
  iteration = 0;
  minerror = 0;
}

}  // namespace valley
