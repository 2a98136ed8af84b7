// The wrapper that repeats a method until two runs in a row agree.
//
// A host-defined method records every call (the arguments, the point it was
// handed) and returns scripted results, so that the number of runs and what
// each run received are compared exactly. Newton's method, with exact
// derivative providers on a quadratic, shows the same with a real method.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "support/recorder.h"

namespace {

using vt::Point;
using vt::SameBits;
using vt::SamePoint;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct MethodCall {
  ObjectiveFunc f;
  double *x;
  Point point;  // the contents of x at entry
  int n;
  double tolA, tolB;
  int stop_flag;  // minimize_stop at entry
};

// The scripted method: run k (from 0) returns results[k], or the last
// result once the script is exhausted; `during` runs inside each call.
struct ScriptedMethod {
  std::vector<double> results;
  std::function<void(int run, double *x, int n)> during;
  std::vector<MethodCall> calls;
};

ScriptedMethod &script() {
  static ScriptedMethod instance;
  return instance;
}

double Scripted(ObjectiveFunc f, double *x, int n, double tolA, double tolB) {
  ScriptedMethod &s = script();
  const int run = int(s.calls.size());
  s.calls.push_back({f, x, Point(x, x + n), n, tolA, tolB, minimize_stop});
  if (s.during) s.during(run, x, n);
  return s.results[std::min<std::size_t>(run, s.results.size() - 1)];
}

double Unused(double *) { return 0.0; }

class RestartTest : public vt::RunStateTest {
 protected:
  void SetUp() override {
    vt::RunStateTest::SetUp();
    script() = ScriptedMethod{};
  }
  void TearDown() override {
    script() = ScriptedMethod{};
    vt::RunStateTest::TearDown();
  }
  double RunScripted(std::vector<double> results) {
    script().results = std::move(results);
    Point x{1.0, 2.0};
    return Restart(Scripted, Unused, x.data(), 2, 1e-3, 1e-5);
  }
};

// The repetition ends when a run returns exactly what the run before it
// returned, or when either of the two is not a number; no tolerance.
TEST_F(RestartTest, RunsUntilTwoResultsInARowCompareEqual) {
  const double next_to_one = std::nextafter(1.0, 2.0);
  struct Case {
    const char *name;
    std::vector<double> results;
    int runs;
  } cases[] = {
      {"second equals first", {5, 5, 7}, 2},
      {"third equals second", {5, 4, 4, 3}, 3},
      {"one unit in the last place apart", {1, next_to_one, next_to_one, 0}, 3},
      {"signed zeros compare equal", {0.0, -0.0, 1}, 2},
      {"infinities", {kInf, kInf, 1}, 2},
      {"NaN second", {3, kNaN, 1, 1}, 2},
      {"NaN first", {kNaN, 1, 2, 2}, 2},
      {"NaN after progress", {4, 3, kNaN, 2, 2}, 3},
      {"equal after a rise", {1, 2, 2}, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    script() = ScriptedMethod{};
    const double result = RunScripted(c.results);
    EXPECT_EQ(int(script().calls.size()), c.runs);
    EXPECT_TRUE(SameBits(c.results[c.runs - 1], result)) << result;
    EXPECT_EQ(minimize_stop, 0);
  }
}

// Every run gets the same five arguments, the caller's own array included,
// so each run starts where the previous one left the point.
TEST_F(RestartTest, EveryRunGetsTheSameArgumentsAndThePreviousRunsPoint) {
  script().results = {3, 2, 1, 1};
  script().during = [](int, double *x, int) {
    x[0] = x[0] + 1;
    x[1] = x[1] * 2;
  };
  Point x{0.5, -0.75};
  const double tolA = -0.0;
  const double tolB = std::bit_cast<double>(std::uint64_t{0x7ff800000000beefULL});
  EXPECT_TRUE(SameBits(1.0, Restart(Scripted, Unused, x.data(), 2, tolA, tolB)));
  ASSERT_EQ(script().calls.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const MethodCall &call = script().calls[k];
    EXPECT_EQ(call.f, &Unused);
    EXPECT_EQ(call.x, x.data());
    EXPECT_EQ(call.n, 2);
    EXPECT_TRUE(SameBits(tolA, call.tolA));
    EXPECT_TRUE(SameBits(tolB, call.tolB));
  }
  EXPECT_TRUE(SamePoint({0.5, -0.75}, script().calls[0].point));
  EXPECT_TRUE(SamePoint({1.5, -1.5}, script().calls[1].point));
  EXPECT_TRUE(SamePoint({2.5, -3.0}, script().calls[2].point));
  EXPECT_TRUE(SamePoint({3.5, -6.0}, script().calls[3].point));
  EXPECT_TRUE(SamePoint({4.5, -12.0}, x));
}

// The stop flag is read after every run, never before the first, and left
// as it is.
TEST_F(RestartTest, TheStopFlagEndsTheRepetitionAfterTheCurrentRun) {
  {
    SCOPED_TRACE("set at entry: one run");
    StopMinimize();
    EXPECT_TRUE(SameBits(7.0, RunScripted({7, 6, 5})));
    ASSERT_EQ(script().calls.size(), 1u);
    EXPECT_EQ(script().calls[0].stop_flag, 1);
    EXPECT_EQ(minimize_stop, 1);
  }
  AllowMinimize();
  script() = ScriptedMethod{};
  {
    // Results that keep changing: only the stop flag ends the repetition.
    SCOPED_TRACE("set during the fifth run");
    script().during = [](int run, double *, int) {
      if (run == 4) StopMinimize();
    };
    std::vector<double> falling;
    for (int k = 0; k < 50; ++k) falling.push_back(100.0 - k);
    EXPECT_TRUE(SameBits(96.0, RunScripted(falling)));
    EXPECT_EQ(script().calls.size(), 5u);
    EXPECT_EQ(minimize_stop, 1);
  }
  AllowMinimize();
  script() = ScriptedMethod{};
  {
    SCOPED_TRACE("set during the first run");
    script().during = [](int, double *, int) { StopMinimize(); };
    EXPECT_TRUE(SameBits(9.0, RunScripted({9, 8})));
    EXPECT_EQ(script().calls.size(), 1u);
  }
}

// A real method: Newton with exact derivatives on a quadratic. From c +
// (1, -2) the first run lands exactly on the minimiser c and ends there
// when the gradient is zero; the second starts at c, finds the gradient
// zero at once and returns the same value, 0.
class RestartNewtonTest : public vt::RunStateTest {
 protected:
  void SetUp() override {
    vt::RunStateTest::SetUp();
    rec().hessian = [](const double *, double **H) {
      H[0][0] = 2;
      H[0][1] = 0;
      H[1][0] = 0;
      H[1][1] = 4;
    };
    rec().gradient = [](const double *p, double *g) {
      g[0] = 2 * (p[0] - 0.5);
      g[1] = 4 * (p[1] - 0.25);
    };
    SetHesse(vt::RecordingHesse);
    SetGrad(vt::RecordingGrad);
    SetMinimizeCallBack(vt::RecordingCallback);
  }
  ObjectiveFunc Quadratic() {
    return Use(2, [](const double *p) {
      return (p[0] - 0.5) * (p[0] - 0.5) + 2 * ((p[1] - 0.25) * (p[1] - 0.25));
    });
  }
  // GetIteration() at each callback: every run starts its count at 0.
  std::vector<int> IterationsSeen() const {
    std::vector<int> seen;
    for (const vt::CallbackRecord &c : vt::recorder().callbacks) seen.push_back(c.iteration);
    return seen;
  }
};

TEST_F(RestartNewtonTest, ASecondRunWithTheSameResultEndsTheRepetition) {
  ObjectiveFunc f = Quadratic();
  Point x{1.5, -1.75};
  EXPECT_TRUE(SameBits(0.0, Restart(Newton, f, x.data(), 2, 1e-6, 1e-6)));
  EXPECT_TRUE(SamePoint({0.5, 0.25}, x));
  // Run 1: gates at the start and at c; run 2: one gate at c.
  EXPECT_EQ(IterationsSeen(), (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(GetIteration(), 1);  // the last run only
  EXPECT_EQ(GetError(), 0);
  EXPECT_EQ(minimize_stop, 0);
}

TEST_F(RestartNewtonTest, TheStopFlagAtEntryRunsTheMethodOnce) {
  ObjectiveFunc f = Quadratic();
  StopMinimize();
  Point x{1.5, -1.75};
  EXPECT_TRUE(SameBits(9.0, Restart(Newton, f, x.data(), 2, 1e-6, 1e-6)));
  EXPECT_TRUE(SamePoint({1.5, -1.75}, x));
  EXPECT_EQ(rec().evaluations.size(), 1u);
  EXPECT_EQ(IterationsSeen(), (std::vector<int>{0}));
  EXPECT_EQ(GetIteration(), 0);
  EXPECT_EQ(GetError(), 1);
  EXPECT_EQ(minimize_stop, 1);
}

// With the identity reported as Hessian on x0^2 + 10 x1^2 each step is a
// steepest-descent step, so every run makes progress and returns a new
// value; the limit of 1 gives each run two iterations. A stop requested
// from the callback at the second gate of the third run ends that run at
// that gate, and there is no fourth run.
TEST_F(RestartNewtonTest, AStopFromTheCallbackDuringTheThirdRunEndsAfterIt) {
  ObjectiveFunc f = Use(2, [](const double *p) { return p[0] * p[0] + 10 * (p[1] * p[1]); });
  rec().hessian = [](const double *, double **H) {
    H[0][0] = 1;
    H[0][1] = 0;
    H[1][0] = 0;
    H[1][1] = 1;
  };
  rec().gradient = [](const double *p, double *g) {
    g[0] = 2 * p[0];
    g[1] = 20 * p[1];
  };
  int runs_begun = 0;
  rec().on_callback = [&](double, const double *, int) {
    if (GetIteration() == 0) ++runs_begun;
    if (runs_begun == 3 && GetIteration() == 1) StopMinimize();
  };
  SetMaxIteration(1);
  Point x{1.0, 1.0};
  const double result = Restart(Newton, f, x.data(), 2, -1.0, -1.0);
  EXPECT_EQ(IterationsSeen(), (std::vector<int>{0, 1, 2, 0, 1, 2, 0, 1}));
  const std::vector<vt::CallbackRecord> &cb = rec().callbacks;
  // Each run starts where the last one stopped, and the results differ.
  EXPECT_TRUE(SamePoint(cb[2].x, cb[3].x));
  EXPECT_TRUE(SamePoint(cb[5].x, cb[6].x));
  EXPECT_FALSE(SameBits(cb[2].value, cb[5].value));
  EXPECT_TRUE(SameBits(cb[7].value, result));
  EXPECT_TRUE(SamePoint(cb[7].x, x));
  EXPECT_EQ(GetIteration(), 1);
  EXPECT_EQ(GetError(), 1);
  EXPECT_EQ(minimize_stop, 1);
}

}  // namespace
