// A stop request from another thread, many times in a row: long runs of
// SDescent, Rosen and Fletcher, each stopped by a second thread at a moment
// drawn from a seeded generator. Every run must end at the gate that follows
// the stop with minerror 1, leave the latch set, and the next run, after
// AllowMinimize, must get going again.
//
// The moment is tied to the run's progress rather than to the clock, so the
// outcome does not depend on scheduling: at a drawn evaluation the objective
// asks the stopper thread for a stop, goes on evaluating for a drawn number
// of further evaluations (the stop arrives somewhere in between, as the
// stopper sleeps a drawn time first), and then waits until the stop has been
// made, so that it is certainly in place before the run could end by itself.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "support/methods.h"
#include "valley.h"

namespace {


// Entries of the method table (support/methods.h), each with the settings
// of its runs here.
struct Method : vt::LegacyMethod {
  double tol;  // Fletcher would replace a zero tolA by 1e-4; -1 turns it off
  // Last evaluation at which the stop may be requested, so that the stop
  // (made at the latest 50 evaluations later) still has a gate ahead of it:
  // with these tolerances steepest descent comes to rest after 25 cycles and
  // 979 evaluations (its last gate at the 916th), Fletcher after 18 cycles
  // and 1531 (last gate at the 1428th), Rosen after 22 stages and 411
  // evaluations, every stop made by its 300th evaluation still has a gate
  // ahead of it.
  long latest_request;
};
const Method kMethods[] = {{vt::Find(vt::kLegacyMethods, "SDescent"), 0.0, 800},
                           {vt::Find(vt::kLegacyMethods, "Rosen"), 0.0, 250},
                           {vt::Find(vt::kLegacyMethods, "Fletcher"), -1.0, 1300}};

// The handshake between the run (in the objective) and the stopper thread.
struct Handshake {
  std::mutex m;
  std::condition_variable cv;
  bool requested = false;
  bool stopped = false;
  bool quit = false;
  long delay_us = 0;
};
Handshake hs;

// Per-run settings and observations; touched only by the running thread.
long evaluations = 0, request_at = 0, wait_after = 0;
int iteration_at_wait = -1;  // GetIteration() once the stop is certainly made
int gates = 0, gates_seeing_stop = 0;
bool last_gate_saw_stop = false;

bool StopDone() {
  std::lock_guard<std::mutex> lock(hs.m);
  return hs.stopped;
}

// A quartic bowl seen from far away, on which the gradient methods descend
// slowly.
double Quartic(double *x) {
  ++evaluations;
  if (evaluations == request_at) {
    std::lock_guard<std::mutex> lock(hs.m);
    hs.requested = true;
    hs.cv.notify_all();
  }
  if (evaluations == request_at + wait_after) {
    std::unique_lock<std::mutex> lock(hs.m);
    hs.cv.wait(lock, [] { return hs.stopped; });
    iteration_at_wait = GetIteration();
  }
  const double a = x[0] - 1, b = x[1] + 2;
  return a * a * a * a + b * b * b * b;
}

// Each gate's callback sees the latch as the gate will (it is only ever set
// during a run), except when the stop lands between the callback and the
// gate's own reading: then the gate ends the run without its callback having
// seen the stop.
void CountGates(double, double *, int) {
  ++gates;
  last_gate_saw_stop = GetError() == 0 && [] {
    std::lock_guard<std::mutex> lock(hs.m);
    return hs.stopped;
  }();
  gates_seeing_stop += last_gate_saw_stop;
}

void Stopper() {
  for (;;) {
    long delay;
    {
      std::unique_lock<std::mutex> lock(hs.m);
      hs.cv.wait(lock, [] { return hs.requested || hs.quit; });
      if (hs.quit) return;
      hs.requested = false;
      delay = hs.delay_us;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    StopMinimize();
    std::lock_guard<std::mutex> lock(hs.m);
    hs.stopped = true;
    hs.cv.notify_all();
  }
}

TEST(ThreadStress, EveryRunEndsAtTheGateAfterAStopFromAnotherThread) {
  constexpr int kRuns = 200;
  std::mt19937 random(20261222);
  std::uniform_int_distribution<long> after(0, 50), delay(0, 100);
  SetMaxIteration(0);
  SetMinimizeCallBack(CountGates);
  AllowMinimize();
  // Joined however the test leaves, so that a failed assertion cannot leave
  // the thread running.
  struct Joined {
    std::thread thread{Stopper};
    ~Joined() {
      {
        std::lock_guard<std::mutex> lock(hs.m);
        hs.quit = true;
        hs.cv.notify_all();
      }
      thread.join();
    }
  } stopper;

  for (int run = 0; run < kRuns; ++run) {
    const Method &m = kMethods[run % 3];
    SCOPED_TRACE(::testing::Message() << "run " << run << " " << m.name);
    evaluations = 0;
    request_at = std::uniform_int_distribution<long>(2, m.latest_request)(random);
    wait_after = after(random);
    iteration_at_wait = -1;
    gates = gates_seeing_stop = 0;
    last_gate_saw_stop = false;
    {
      std::lock_guard<std::mutex> lock(hs.m);
      hs.stopped = false;
      hs.delay_us = delay(random);
    }
    double x[2] = {40.0, -30.0};
    const double result = m.run(Quartic, x, 2, m.tol, m.tol);

    // Only the stop can have ended the run (no iteration limit, and no
    // method reaches its own tests this early), at the first gate that
    // began after it was made: no gate's callback saw it before the last.
    ASSERT_TRUE(StopDone()) << "the run ended before the stop was made";
    EXPECT_EQ(GetError(), 1);
    EXPECT_GE(GetIteration(), 1) << "the run did not get past its first gate";
    EXPECT_LE(gates_seeing_stop, 1);
    if (gates_seeing_stop == 1) {
      EXPECT_TRUE(last_gate_saw_stop);
    }
    // Where the run reached the evaluation at which the objective waited for
    // the stop, the very next gate ended it: no further iteration counted.
    if (iteration_at_wait >= 0) {
      EXPECT_EQ(GetIteration(), iteration_at_wait);
    }
    const double a = x[0] - 1, b = x[1] + 2;
    EXPECT_EQ(result, a * a * a * a + b * b * b * b);
    // The latch stays set until the host clears it.
    EXPECT_NE(minimize_stop, 0);
    AllowMinimize();
  }

  SetMinimizeCallBack(nullptr);
}

}  // namespace
