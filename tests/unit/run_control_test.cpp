// The process-wide run state, its accessors and the gate that opens every
// iteration: the iteration limit, the stop latch, the progress callback and
// what the callback may change inside its own gate. The gate is driven both
// by a bare loop (a method that never ends by itself) and through Rosen.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <future>
#include <thread>
#include <vector>

#include "legacy/run_state.h"
#include "support/recorder.h"
#include "valley.h"

namespace {

using vt::Point;
using vt::SameBits;
using vt::SamePoint;

// What the library holds before any code of this process has touched it,
// captured during static initialisation (the run state is constant
// initialised, so it is in place before any dynamic initialiser runs).
struct InitialState {
  int maxiteration, iteration, minerror, minimize_stop;
  MinimizeCallBack callback;
  GradFunc grad;
  HesseFunc hesse;
};
const InitialState initial{::maxiteration, ::iteration, ::minerror, ::minimize_stop,
                           ::Minimize_callback, ::grad, ::hesse};

TEST(RunState, IsStaticallyInitialised) {
  EXPECT_EQ(initial.maxiteration, 0);
  EXPECT_EQ(initial.iteration, 0);
  EXPECT_EQ(initial.minerror, 0);
  EXPECT_EQ(initial.minimize_stop, 0);
  EXPECT_EQ(initial.callback, nullptr);
  EXPECT_NE(initial.grad, nullptr);
  EXPECT_NE(initial.hesse, nullptr);
}

using RunControl = vt::RunStateTest;

// The getters report the variables as they stand, also values that no run
// would produce; the setters store their argument unchanged.
TEST_F(RunControl, AccessorsReadAndWriteTheExportedVariables) {
  for (int v : {0, 1, 3, -1, 2, 123456, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(v);
    ::maxiteration = v;
    EXPECT_EQ(GetMaxIteration(), v);
    ::iteration = v;
    EXPECT_EQ(GetIteration(), v);
    ::minerror = v;
    EXPECT_EQ(GetError(), v);
    SetMaxIteration(~v);
    EXPECT_EQ(::maxiteration, ~v);
    EXPECT_EQ(GetMaxIteration(), ~v);
  }
  ::minimize_stop = 7;
  AllowMinimize();
  EXPECT_EQ(::minimize_stop, 0);
  StopMinimize();
  EXPECT_EQ(::minimize_stop, 1);
  StopMinimize();
  EXPECT_EQ(::minimize_stop, 1);

  SetMinimizeCallBack(vt::RecordingCallback);
  EXPECT_EQ(::Minimize_callback, vt::RecordingCallback);
  SetMinimizeCallBack(nullptr);
  EXPECT_EQ(::Minimize_callback, nullptr);
  SetGrad(vt::RecordingGrad);
  EXPECT_EQ(::grad, vt::RecordingGrad);
  SetGrad(nullptr);
  EXPECT_EQ(::grad, nullptr);
  SetHesse(vt::RecordingHesse);
  EXPECT_EQ(::hesse, vt::RecordingHesse);
}

// Run start resets the two counters and nothing else.
TEST_F(RunControl, RunStartResetsOnlyTheCounters) {
  ::iteration = 9;
  ::minerror = 1;
  SetMaxIteration(4);
  StopMinimize();
  SetMinimizeCallBack(vt::RecordingCallback);
  valley::BeginRun();
  EXPECT_EQ(GetIteration(), 0);
  EXPECT_EQ(GetError(), 0);
  EXPECT_EQ(GetMaxIteration(), 4);
  EXPECT_EQ(::minimize_stop, 1);
  EXPECT_EQ(::Minimize_callback, vt::RecordingCallback);
}

// A method that no test of its own ends: gate, iteration, gate, ... The cap
// stands in for "runs on"; the gate must not end such a run by itself.
constexpr int kCap = 40;
struct GateRun {
  int passed;  // gates that let an iteration begin
  bool ended;  // the gate ended the run before the cap
};
GateRun RunGates(double *x, int n) {
  valley::BeginRun();
  GateRun run{0, false};
  while (run.passed < kCap) {
    if (!valley::IterationGate(2.5, x, n)) {
      run.ended = true;
      break;
    }
    ++run.passed;
  }
  return run;
}

// Limit M > 0 lets M + 1 iterations begin and the (M + 2)-th gate ends the
// run; 0 and below mean no limit. The callback sees the iterations begun
// before its gate: 0, 1, 2, ...
TEST_F(RunControl, IterationLimit) {
  struct Case {
    int limit;
    int iterations, error, callbacks;
  } cases[] = {
      {3, 4, 1, 5},           {1, 2, 1, 3},          {kCap - 2, kCap - 1, 1, kCap},
      {0, kCap, 0, kCap},     {-1, kCap, 0, kCap},   {INT_MIN, kCap, 0, kCap},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "maxiteration " << c.limit);
    SetUp();
    SetMaxIteration(c.limit);
    SetMinimizeCallBack(vt::RecordingCallback);
    double x[2] = {1.5, -2};
    const GateRun run = RunGates(x, 2);
    EXPECT_EQ(run.ended, c.error == 1);
    EXPECT_EQ(run.passed, c.iterations);
    EXPECT_EQ(GetIteration(), c.iterations);
    EXPECT_EQ(GetError(), c.error);
    EXPECT_EQ(GetMaxIteration(), c.limit);
    const auto &cb = rec().callbacks;
    ASSERT_EQ(cb.size(), std::size_t(c.callbacks));
    for (std::size_t k = 0; k < cb.size(); ++k) {
      EXPECT_EQ(cb[k].iteration, int(k));
      EXPECT_EQ(cb[k].value, 2.5);
      EXPECT_EQ(cb[k].n, 2);
      EXPECT_TRUE(SamePoint({1.5, -2}, cb[k].x));
    }
    TearDown();
  }
}

// What the callback changes counts at its own gate, since the gate reads
// every variable after calling it. Each case acts at one callback (1-based).
TEST_F(RunControl, CallbackChangesCountAtTheSameGate) {
  struct Case {
    const char *why;
    int limit;
    int at;
    void (*action)();
    int iterations, error, callbacks;
  } cases[] = {
      {"StopMinimize ends this gate", 0, 3, [] { StopMinimize(); }, 2, 1, 3},
      {"a lower limit ends this gate", 0, 3, [] { SetMaxIteration(1); }, 2, 1, 3},
      {"a limit equal to the count lets it pass", 0, 3, [] { SetMaxIteration(2); }, 3, 1, 4},
      {"a higher limit lets it pass", 1, 3, [] { SetMaxIteration(5); }, 6, 1, 7},
      {"removing the limit lets it run on", 1, 3, [] { SetMaxIteration(-4); }, kCap, 0, kCap},
      {"removing the callback: called this once", 3, 2, [] { SetMinimizeCallBack(nullptr); }, 4, 1, 2},
      {"a write to iteration counts", 3, 1, [] { ::iteration = 3; }, 4, 1, 2},
      {"a write to minimize_stop counts", 0, 2, [] { ::minimize_stop = -1; }, 1, 1, 2},
      // The counter cannot count past INT_MAX: the gate that finds it there
      // ends the run as a limit would, instead of overflowing it.
      {"a write of INT_MAX ends this gate", 0, 1, [] { ::iteration = INT_MAX; }, INT_MAX, 1, 1},
      {"a write of INT_MAX - 1 lets one more pass", 0, 1, [] { ::iteration = INT_MAX - 1; },
       INT_MAX, 1, 2},
      {"likewise under the limit INT_MAX", INT_MAX, 2, [] { ::iteration = INT_MAX - 1; },
       INT_MAX, 1, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    SetMaxIteration(c.limit);
    SetMinimizeCallBack(vt::RecordingCallback);
    const int at = c.at;
    void (*action)() = c.action;
    rec().on_callback = [at, action](double, const double *, int) {
      if (int(vt::recorder().callbacks.size()) == at) action();
    };
    double x[1] = {0.5};
    const GateRun run = RunGates(x, 1);
    EXPECT_EQ(run.ended, c.error == 1);
    EXPECT_EQ(GetIteration(), c.iterations);
    EXPECT_EQ(GetError(), c.error);
    EXPECT_EQ(rec().callbacks.size(), std::size_t(c.callbacks));
    TearDown();
  }
}

// The stop latch outlives the run that it stopped: a later run ends at its
// first gate, after its one evaluation and one callback, until
// AllowMinimize. A run that then converges reports minerror 0 again.
TEST_F(RunControl, StopLatchEndsEveryRunAtItsFirstGateUntilAllowed) {
  auto valley = [](const double *x) {
    return (x[0] - 1) * (x[0] - 1) + 10 * (x[1] - 2) * (x[1] - 2);
  };
  const ObjectiveFunc f = Use(2, valley);
  SetMinimizeCallBack(vt::RecordingCallback);
  StopMinimize();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    rec().ClearRecords();
    ::iteration = 5;  // left from an earlier run
    double x[2] = {0, double(run)};
    const double F = Rosen(f, x, 2, 1e-6, 1e-6);
    EXPECT_TRUE(SamePoint({0, double(run)}, {x[0], x[1]}));
    EXPECT_EQ(F, valley(x));
    ASSERT_EQ(rec().evaluations.size(), 1u);
    ASSERT_EQ(rec().callbacks.size(), 1u);
    EXPECT_EQ(rec().callbacks[0].value, F);
    EXPECT_EQ(rec().callbacks[0].iteration, 0);
    EXPECT_EQ(GetIteration(), 0);
    EXPECT_EQ(GetError(), 1);
    EXPECT_EQ(::minimize_stop, 1);  // no method clears it
  }
  AllowMinimize();
  rec().ClearRecords();
  double x[2] = {0, 0};
  Rosen(f, x, 2, 1e-6, 1e-6);
  EXPECT_EQ(rec().evaluations.size(), 14u);
  EXPECT_EQ(GetIteration(), 1);
  EXPECT_EQ(GetError(), 0);
}

// Rosenbrock's curved valley, which takes many stages; with both tolerances
// 0 only the gate ends these runs early.
double Banana(const double *x) {
  return 100 * (x[1] - x[0] * x[0]) * (x[1] - x[0] * x[0]) + (1 - x[0]) * (1 - x[0]);
}

class RosenControl : public vt::RunStateTest {
 protected:
  void SetUp() override {
    RunStateTest::SetUp();
    f_ = Use(2, Banana);
    SetMinimizeCallBack(vt::RecordingCallback);
    // Number of evaluations made before each callback.
    rec().on_callback = [this](double, const double *, int) {
      evaluations_at_callback_.push_back(rec().evaluations.size());
    };
  }
  // The run ended at the gate that made the last callback: the final point
  // and value are the ones reported there, and nothing was evaluated after.
  void ExpectEndedAtLastGate(const double *x, double F) {
    const auto &cb = rec().callbacks;
    ASSERT_FALSE(cb.empty());
    EXPECT_TRUE(SamePoint(cb.back().x, {x[0], x[1]}));
    EXPECT_TRUE(SameBits(F, cb.back().value));
    EXPECT_EQ(evaluations_at_callback_.back(), rec().evaluations.size());
    EXPECT_EQ(GetError(), 1);
  }
  ObjectiveFunc f_ = nullptr;
  std::vector<std::size_t> evaluations_at_callback_;
};

// Four stages for a limit of 3; one callback per gate, the first with the
// start point and its value, then the point and value each stage reached.
TEST_F(RosenControl, LimitOfThreeRunsFourStages) {
  SetMaxIteration(3);
  double x[2] = {-1.2, 1};
  const double F = Rosen(f_, x, 2, 0, 0);
  EXPECT_EQ(GetIteration(), 4);
  ExpectEndedAtLastGate(x, F);
  const auto &cb = rec().callbacks;
  ASSERT_EQ(cb.size(), 5u);
  EXPECT_TRUE(SamePoint({-1.2, 1}, cb[0].x));
  for (std::size_t k = 0; k < cb.size(); ++k) {
    EXPECT_EQ(cb[k].iteration, int(k));
    EXPECT_TRUE(SameBits(cb[k].value, Banana(cb[k].x.data()))) << k;
    if (k > 0) {
      EXPECT_LT(cb[k].value, cb[k - 1].value) << k;
    }
  }

  // Unlimited, the same run goes past that point and ends by its own test.
  for (int limit : {0, -3}) {
    SCOPED_TRACE(::testing::Message() << "maxiteration " << limit);
    SetMaxIteration(limit);
    rec().ClearRecords();
    double y[2] = {-1.2, 1};
    Rosen(f_, y, 2, 1e-6, 1e-6);
    EXPECT_GT(GetIteration(), 5);
    EXPECT_EQ(GetError(), 0);
    EXPECT_EQ(rec().callbacks.size(), std::size_t(GetIteration()));
  }
}

// StopMinimize from the callback ends the run at that very gate, with the
// point the previous stage reached.
TEST_F(RosenControl, StopFromTheCallbackEndsThatGate) {
  rec().on_callback = [this](double, const double *, int) {
    evaluations_at_callback_.push_back(rec().evaluations.size());
    if (rec().callbacks.size() == 3) StopMinimize();
  };
  double x[2] = {-1.2, 1};
  const double F = Rosen(f_, x, 2, 0, 0);
  EXPECT_EQ(GetIteration(), 2);
  EXPECT_EQ(rec().callbacks.size(), 3u);
  ExpectEndedAtLastGate(x, F);
}

// A callback that removes itself is called once more, at the gate where it
// does so, and the run goes on to its limit without it.
TEST_F(RosenControl, CallbackRemovedInsideTheGate) {
  SetMaxIteration(3);
  rec().on_callback = [](double, const double *, int) {
    if (vt::recorder().callbacks.size() == 2) SetMinimizeCallBack(nullptr);
  };
  double x[2] = {-1.2, 1};
  Rosen(f_, x, 2, 0, 0);
  EXPECT_EQ(rec().callbacks.size(), 2u);
  EXPECT_EQ(GetIteration(), 4);
  EXPECT_EQ(GetError(), 1);
}

// A stop requested from another thread while a stage is being searched
// takes effect at the next gate: the stage in progress completes and no
// further stage begins. The objective hands over to the other thread in the
// middle of a stage and waits until it has called StopMinimize, so the
// outcome does not depend on timing.
TEST_F(RosenControl, StopFromAnotherThreadEndsTheRunAtTheNextGate) {
  constexpr std::size_t kStopAt = 57;  // an evaluation inside some stage
  std::promise<void> requested, stopped;
  std::future<void> stop_done = stopped.get_future();
  int stage_at_stop = -1;
  Use(2, [&](const double *x) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));  // a slow objective
    if (rec().evaluations.size() == kStopAt) {
      stage_at_stop = GetIteration();
      requested.set_value();
      stop_done.wait();
    }
    return Banana(x);
  });
  std::thread host([&] {
    requested.get_future().wait();
    StopMinimize();
    stopped.set_value();
  });
  double x[2] = {-1.2, 1};
  const double F = Rosen(vt::RecordingObjective, x, 2, 0, 0);
  host.join();

  ASSERT_GE(stage_at_stop, 1);
  EXPECT_EQ(GetIteration(), stage_at_stop);
  ASSERT_EQ(rec().callbacks.size(), std::size_t(stage_at_stop + 1));
  // The stop came during the last stage that ran, and that stage finished.
  EXPECT_LT(evaluations_at_callback_[stage_at_stop - 1], kStopAt);
  EXPECT_GE(evaluations_at_callback_[stage_at_stop], kStopAt);
  ExpectEndedAtLastGate(x, F);
  EXPECT_EQ(::minimize_stop, 1);
}

}  // namespace
