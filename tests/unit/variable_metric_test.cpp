// The variable-metric driver, observed from outside: every point at which the
// objective is evaluated, every progress callback and every gradient request,
// each stamped with how many evaluations had happened before it, compared
// with the sequence the method must produce.
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "methods/variable_metric/metric_updates.h"
#include "support/recorder.h"

namespace {

using vt::Point;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

using Objective = std::function<double(const double *)>;
using Gradient = std::function<void(const double *, double *)>;

struct Problem {
  int n;
  Objective f;
  Gradient g;  // exact derivative, installed as the provider; empty: default Grad
};

// Everything a run did, in order.
struct Trace {
  std::vector<Point> evaluations;
  std::vector<vt::CallbackRecord> callbacks;
  std::vector<vt::ProviderRecord> gradient_calls;
  std::vector<std::size_t> callback_at;  // evaluations made before each callback
  std::vector<std::size_t> gradient_at;  // evaluations made before each gradient call
  double result = 0.0;
  Point x;
  int iteration = -1;
  int minerror = -1;
};

::testing::AssertionResult SameTrace(const Trace &a, const Trace &b) {
  auto fail = [] { return ::testing::AssertionFailure(); };
  if (a.evaluations.size() != b.evaluations.size())
    return fail() << "evaluations: " << a.evaluations.size() << " vs " << b.evaluations.size();
  for (std::size_t i = 0; i < a.evaluations.size(); ++i)
    if (auto r = vt::SamePoint(a.evaluations[i], b.evaluations[i]); !r)
      return fail() << "evaluation " << i << ": " << r.message();
  if (a.callbacks.size() != b.callbacks.size() || a.callback_at != b.callback_at)
    return fail() << "callbacks differ in number or position";
  for (std::size_t i = 0; i < a.callbacks.size(); ++i)
    if (!vt::SameBits(a.callbacks[i].value, b.callbacks[i].value) ||
        !vt::SamePoint(a.callbacks[i].x, b.callbacks[i].x) ||
        a.callbacks[i].iteration != b.callbacks[i].iteration)
      return fail() << "callback " << i << " differs";
  if (a.gradient_calls.size() != b.gradient_calls.size() || a.gradient_at != b.gradient_at)
    return fail() << "gradient calls differ in number or position";
  for (std::size_t i = 0; i < a.gradient_calls.size(); ++i)
    if (!vt::SamePoint(a.gradient_calls[i].x, b.gradient_calls[i].x))
      return fail() << "gradient call " << i << " differs";
  if (!vt::SameBits(a.result, b.result)) return fail() << "results differ";
  if (auto r = vt::SamePoint(a.x, b.x); !r) return fail() << "final x: " << r.message();
  if (a.iteration != b.iteration || a.minerror != b.minerror)
    return fail() << "run state differs";
  return ::testing::AssertionSuccess();
}

using Method = std::function<double(ObjectiveFunc, double *, int)>;

Method WithTolerances(double (*method)(ObjectiveFunc, double *, int, double, double),
                      double tolA, double tolB) {
  return [=](ObjectiveFunc f, double *x, int n) { return method(f, x, n, tolA, tolB); };
}

Method Selected(int variant, double tolA, double tolB) {
  return [=](ObjectiveFunc f, double *x, int n) {
    return QuasiNewton(f, x, n, variant, tolA, tolB);
  };
}

double Rosenbrock(const double *x) {
  const double a = x[1] - x[0] * x[0], b = 1.0 - x[0];
  return 100.0 * a * a + b * b;
}
void RosenbrockGradient(const double *x, double *g) {
  const double a = x[1] - x[0] * x[0];
  g[0] = -400.0 * x[0] * a - 2.0 * (1.0 - x[0]);
  g[1] = 200.0 * a;
}
const Problem kRosenbrock = {2, Rosenbrock, RosenbrockGradient};
const Point kRosenbrockStart = {-1.2, 1.0};
// Far enough up the valley that the first few cycles all run their full
// 2n + 2 steps: no test ends them and no line search fails.
const Point kFarStart = {-1.5, 3.0};

class VariableMetricTest : public vt::RunStateTest {
 protected:
  Trace Run(const Problem &problem, Point x, const Method &method) {
    rec().ClearRecords();
    Trace trace;
    ObjectiveFunc f = Use(problem.n, problem.f);
    SetMinimizeCallBack(vt::RecordingCallback);
    rec().on_callback = [&trace](double, const double *, int) {
      trace.callback_at.push_back(vt::recorder().evaluations.size());
    };
    if (problem.g) {
      SetGrad(vt::RecordingGrad);
      rec().gradient = [&trace, g = problem.g](const double *at, double *out) {
        trace.gradient_at.push_back(vt::recorder().evaluations.size());
        g(at, out);
      };
    } else {
      SetGrad(Grad);
      rec().gradient = nullptr;
    }
    trace.result = method(f, x.data(), problem.n);
    trace.evaluations = rec().evaluations;
    trace.callbacks = rec().callbacks;
    trace.gradient_calls = rec().gradient_calls;
    trace.x = x;
    trace.iteration = GetIteration();
    trace.minerror = GetError();
    rec().on_callback = nullptr;
    rec().gradient = nullptr;
    return trace;
  }
};

TEST_F(VariableMetricTest, NoVariables) {
  // Nothing to move: one evaluation, one gate, one gradient request (of
  // nothing), whose norm is 0, so the run ends in its first cycle.
  const Problem empty = {0, [](const double *) { return 3.5; },
                         [](const double *, double *) {}};
  const std::pair<const char *, Method> methods[] = {
      {"Davidon", WithTolerances(Davidon, 0, 0)},
      {"Fletcher", WithTolerances(Fletcher, 0, 0)},
      {"Broyden", WithTolerances(Broyden, 0, 0)},
      {"QuasiNewton 3", Selected(3, 1e-3, 1e-3)}};
  for (const auto &[name, method] : methods) {
    SCOPED_TRACE(name);
    const Trace t = Run(empty, {}, method);
    EXPECT_EQ(t.result, 3.5);
    ASSERT_EQ(t.evaluations.size(), 1u);
    ASSERT_EQ(t.callbacks.size(), 1u);
    EXPECT_EQ(t.callbacks[0].value, 3.5);
    EXPECT_EQ(t.callbacks[0].n, 0);
    EXPECT_EQ(t.callbacks[0].iteration, 0);
    ASSERT_EQ(t.gradient_calls.size(), 1u);
    EXPECT_EQ(t.gradient_calls[0].n, 0);
    EXPECT_EQ(t.iteration, 1);
    EXPECT_EQ(t.minerror, 0);
  }
}

TEST_F(VariableMetricTest, ZeroGradientAtTheStartEndsTheRun) {
  // A constant objective: the default provider's central differences are
  // exactly 0. The evaluations are the start point and the four probes of
  // that one gradient; nothing else.
  const Problem flat = {2, [](const double *) { return 7.0; }, nullptr};
  const Trace t = Run(flat, {1.5, -2.0}, WithTolerances(Davidon, 0, 0));
  const double h = 1e-8;
  const std::vector<Point> expected = {
      {1.5, -2.0}, {1.5 - h, -2.0}, {1.5 + h, -2.0}, {1.5, -2.0 - h}, {1.5, -2.0 + h}};
  ASSERT_EQ(t.evaluations.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(vt::SamePoint(expected[i], t.evaluations[i])) << i;
  EXPECT_TRUE(vt::SamePoint({1.5, -2.0}, t.x));
  EXPECT_EQ(t.result, 7.0);
  EXPECT_EQ(t.callbacks.size(), 1u);
  EXPECT_EQ(t.iteration, 1);
  EXPECT_EQ(t.minerror, 0);
}

TEST_F(VariableMetricTest, StopRequestedBeforeTheRun) {
  StopMinimize();
  const Trace t = Run(kRosenbrock, kRosenbrockStart, WithTolerances(Fletcher, 1e-6, 1e-6));
  ASSERT_EQ(t.evaluations.size(), 1u);
  EXPECT_TRUE(vt::SamePoint(kRosenbrockStart, t.evaluations[0]));
  ASSERT_EQ(t.callbacks.size(), 1u);
  EXPECT_EQ(t.callbacks[0].value, Rosenbrock(kRosenbrockStart.data()));
  EXPECT_TRUE(vt::SamePoint(kRosenbrockStart, t.callbacks[0].x));
  EXPECT_TRUE(t.gradient_calls.empty());
  EXPECT_EQ(t.minerror, 1);
  EXPECT_EQ(t.iteration, 0);
  EXPECT_TRUE(vt::SamePoint(kRosenbrockStart, t.x));
  EXPECT_EQ(t.result, Rosenbrock(kRosenbrockStart.data()));
}

TEST_F(VariableMetricTest, AscentDirectionFailsAtTheStartPoint) {
  // The provider hands out the negated gradient, so -H g with H = I points
  // uphill on a convex quadratic: the first search halves 21 times from the
  // step 0.1 without getting down to f(x), 22 evaluations in all, and as the
  // point has not moved since the start the run ends there.
  auto f = [](const double *x) {
    return (x[0] - 1.0) * (x[0] - 1.0) + 2.0 * (x[1] + 1.0) * (x[1] + 1.0);
  };
  auto true_gradient = [](const double *x, double *g) {
    g[0] = 2.0 * (x[0] - 1.0);
    g[1] = 4.0 * (x[1] + 1.0);
  };
  const Problem uphill = {2, f, [=](const double *x, double *g) {
                            true_gradient(x, g);
                            g[0] = -g[0];
                            g[1] = -g[1];
                          }};
  const Point x0 = {0.5, 0.5};
  const Trace t = Run(uphill, x0, WithTolerances(Davidon, 0, 0));

  double d[2];
  true_gradient(x0.data(), d);  // d = -(negated gradient)
  std::vector<Point> expected = {x0};
  double step = 0.1;
  expected.push_back({step * d[0] + x0[0], step * d[1] + x0[1]});
  for (int halving = 1; halving <= 21; ++halving) {
    step = 0.5 * step;
    expected.push_back({step * d[0] + x0[0], step * d[1] + x0[1]});
  }
  ASSERT_EQ(t.evaluations.size(), 23u);
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(vt::SamePoint(expected[i], t.evaluations[i])) << i;
  EXPECT_EQ(t.gradient_calls.size(), 1u);
  EXPECT_EQ(t.callbacks.size(), 1u);
  EXPECT_TRUE(vt::SamePoint(x0, t.x));
  EXPECT_EQ(t.result, f(x0.data()));
  EXPECT_EQ(t.iteration, 1);
  EXPECT_EQ(t.minerror, 0);
}

TEST_F(VariableMetricTest, ZeroStepToleranceSelectsTheDefaults) {
  SetMaxIteration(60);  // a bound only; the runs end by their own tests
  const Trace reference = Run(kRosenbrock, kRosenbrockStart, WithTolerances(Davidon, 1e-4, 1e-4));
  EXPECT_EQ(reference.minerror, 0);
  // The value tolerance given with a zero step tolerance is ignored, whatever
  // it is; a negative zero is zero.
  const std::pair<double, double> defaulted[] = {
      {0.0, 0.5}, {0.0, 0.0}, {-0.0, 0.5}, {0.0, kNaN}, {0.0, -3.0}};
  for (const auto &[tolA, tolB] : defaulted) {
    SCOPED_TRACE("tolA=" + std::to_string(tolA) + " tolB=" + std::to_string(tolB));
    EXPECT_TRUE(SameTrace(reference, Run(kRosenbrock, kRosenbrockStart,
                                         WithTolerances(Davidon, tolA, tolB))));
  }
  // The problem does tell the value tolerances apart: with a non-zero step
  // tolerance, 0.5 is used as given and ends the run sooner.
  const Trace loose = Run(kRosenbrock, kRosenbrockStart, WithTolerances(Davidon, 1e-4, 0.5));
  EXPECT_LT(loose.evaluations.size(), reference.evaluations.size());
}

// This driver ends a run unless a measure is at least its tolerance, so a
// tolerance that is not a number ends every run at its first test, exactly
// as +inf does (the conjugate-gradient driver reads NaN the other way).
TEST_F(VariableMetricTest, NotANumberToleranceEndsAtTheFirstTest) {
  for (auto method : {Davidon, Fletcher, Broyden}) {
    for (const auto &[nan_pair, inf_pair] :
         {std::pair{std::pair{1e-6, kNaN}, std::pair{1e-6, kInf}},
          std::pair{std::pair{kNaN, -1.0}, std::pair{kInf, -1.0}},
          std::pair{std::pair{kNaN, kNaN}, std::pair{kInf, kInf}}}) {
      const Trace with_nan = Run(kRosenbrock, kRosenbrockStart,
                                 WithTolerances(method, nan_pair.first, nan_pair.second));
      const Trace with_inf = Run(kRosenbrock, kRosenbrockStart,
                                 WithTolerances(method, inf_pair.first, inf_pair.second));
      EXPECT_TRUE(SameTrace(with_inf, with_nan));
      EXPECT_EQ(with_nan.iteration, 1);
      EXPECT_EQ(with_nan.gradient_calls.size(), 1u);
    }
  }
}

TEST_F(VariableMetricTest, SelectorPicksTheUpdate) {
  SetMaxIteration(30);
  const Trace davidon = Run(kRosenbrock, kRosenbrockStart, WithTolerances(Davidon, 1e-6, 1e-8));
  const Trace fletcher = Run(kRosenbrock, kRosenbrockStart, WithTolerances(Fletcher, 1e-6, 1e-8));
  const Trace broyden = Run(kRosenbrock, kRosenbrockStart, WithTolerances(Broyden, 1e-6, 1e-8));
  // The three updates take different paths here, so the comparisons below
  // identify the update.
  EXPECT_FALSE(SameTrace(davidon, fletcher));
  EXPECT_FALSE(SameTrace(davidon, broyden));
  EXPECT_FALSE(SameTrace(fletcher, broyden));
  const std::pair<int, const Trace *> rows[] = {
      {0, &davidon}, {1, &davidon},  {4, &davidon},       {-1, &davidon},
      {INT_MAX, &davidon}, {2, &fletcher}, {3, &broyden}};
  for (const auto &[variant, expected] : rows) {
    SCOPED_TRACE("variant " + std::to_string(variant));
    EXPECT_TRUE(SameTrace(*expected, Run(kRosenbrock, kRosenbrockStart,
                                         Selected(variant, 1e-6, 1e-8))));
  }
}

// The cycle structure of a run that no test ends: Rosenbrock's valley from
// far up, limited to two cycles.
TEST_F(VariableMetricTest, CyclesOfTwoNPlusTwoStepsRestartFromTheGradient) {
  const int n = 2, steps_per_cycle = 2 * n + 2;
  SetMaxIteration(1);  // the gates finding iteration 0 and 1 pass: two cycles
  const Trace t = Run(kRosenbrock, kFarStart, WithTolerances(Davidon, 1e-12, 1e-14));

  EXPECT_EQ(t.minerror, 1);
  EXPECT_EQ(t.iteration, 2);
  ASSERT_EQ(t.callbacks.size(), 3u);
  // Per cycle: one gradient at its start, one after each of its first
  // 2n + 1 steps, none after its last.
  ASSERT_EQ(t.gradient_calls.size(), 2u * steps_per_cycle);

  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const std::size_t first = cycle * steps_per_cycle;
    // The cycle starts at the point the callback sees, with no evaluation in
    // between, and the callback reports the value held for that point.
    const vt::CallbackRecord &gate = t.callbacks[cycle];
    EXPECT_EQ(gate.iteration, cycle);
    EXPECT_EQ(t.callback_at[cycle], t.gradient_at[first]);
    EXPECT_TRUE(vt::SamePoint(gate.x, t.gradient_calls[first].x));
    EXPECT_TRUE(vt::SameBits(gate.value, Rosenbrock(gate.x.data())));
    if (cycle > 0) {
      // The point where the previous cycle stopped is its last evaluation.
      EXPECT_TRUE(vt::SamePoint(t.evaluations[t.callback_at[cycle] - 1], gate.x));
    }
    // First trial of the cycle: the identity metric and the step 0.1,
    // x + 0.1 * (-g).
    double g[2];
    RosenbrockGradient(gate.x.data(), g);
    const Point trial = {0.1 * -g[0] + gate.x[0], 0.1 * -g[1] + gate.x[1]};
    EXPECT_TRUE(vt::SamePoint(trial, t.evaluations[t.gradient_at[first]]));
    // Each later gradient is taken at the point accepted just before it,
    // after at least one trial of the line search.
    for (std::size_t k = first + 1; k < first + steps_per_cycle; ++k) {
      EXPECT_GE(t.gradient_at[k], t.gradient_at[k - 1] + 2);
      EXPECT_TRUE(vt::SamePoint(t.evaluations[t.gradient_at[k] - 1], t.gradient_calls[k].x))
          << "gradient " << k;
    }
    // The next gate follows the last step's evaluation: the line search and
    // the accepted point, no gradient.
    EXPECT_GE(t.callback_at[cycle + 1], t.gradient_at[first + steps_per_cycle - 1] + 2);
  }
  // The gate that ends the run sees the last accepted point, which stays in
  // x with its value.
  EXPECT_EQ(t.callback_at[2], t.evaluations.size());
  EXPECT_TRUE(vt::SamePoint(t.evaluations.back(), t.x));
  EXPECT_TRUE(vt::SamePoint(t.x, t.callbacks[2].x));
  EXPECT_TRUE(vt::SameBits(t.result, Rosenbrock(t.x.data())));
  EXPECT_TRUE(vt::SameBits(t.result, t.callbacks[2].value));

  // Every gradient came from the installed provider: no evaluation is a
  // central-difference probe around a point where a gradient was needed.
  for (const auto &call : t.gradient_calls)
    for (const Point &e : t.evaluations)
      for (int i = 0; i < n; ++i) {
        Point probe = call.x;
        probe[i] = call.x[i] - 1e-8;
        EXPECT_FALSE(vt::SamePoint(probe, e));
      }
}

TEST_F(VariableMetricTest, GradientsComeFromTheInstalledProvider) {
  // Installing the library's own Grad behind a recording provider changes
  // nothing in the evaluations, and the recorded requests are exactly one
  // per cycle start and one per step that neither ends the run nor the cycle.
  SetMaxIteration(3);
  const Problem numeric = {2, Rosenbrock, nullptr};
  const Trace direct = Run(numeric, kFarStart, WithTolerances(Fletcher, 1e-6, 1e-8));
  const Problem wrapped = {2, Rosenbrock, [](const double *x, double *g) {
                             Grad(vt::RecordingObjective, const_cast<double *>(x), g, 2);
                           }};
  const Trace through = Run(wrapped, kFarStart, WithTolerances(Fletcher, 1e-6, 1e-8));
  ASSERT_EQ(direct.evaluations.size(), through.evaluations.size());
  for (std::size_t i = 0; i < direct.evaluations.size(); ++i)
    ASSERT_TRUE(vt::SamePoint(direct.evaluations[i], through.evaluations[i])) << i;
  EXPECT_TRUE(vt::SameBits(direct.result, through.result));
  EXPECT_EQ(through.minerror, 1);
  // Four cycles of six steps, none ended by a failure: 4 * 6 gradients.
  EXPECT_EQ(through.gradient_calls.size(), 24u);
  // Each request is followed by exactly its four probes.
  for (std::size_t k = 0; k < through.gradient_calls.size(); ++k) {
    const Point &x = through.gradient_calls[k].x;
    const std::size_t at = through.gradient_at[k];
    ASSERT_LE(at + 4, through.evaluations.size());
    EXPECT_TRUE(vt::SamePoint({x[0] - 1e-8, x[1]}, through.evaluations[at]));
    EXPECT_TRUE(vt::SamePoint({x[0], x[1] + 1e-8}, through.evaluations[at + 3]));
  }
}

// One step on a bowl Σ (x_i - c_i)² + offset from c - 1, with a plateau of
// value `bump` (where the provider gives `plateau_gradient` in every
// coordinate) within 0.01 of c. The first search sees
// only the bowl: trials at c - 0.8, c - 0.6, c - 0.2 and c + 0.6 (two
// doublings), whose parabola puts the accepted point at c up to rounding, on
// the plateau. So the first step takes the value from fold = n + offset to
// bump, with s close to 1 in every coordinate. With a zero plateau gradient
// the tests after that step decide whether the run ends there (one gradient)
// or goes on (a second gradient, zero, which ends it).
Problem Plateau(const Point &c, double fold, double bump, double plateau_gradient) {
  const int n = static_cast<int>(c.size());
  const double offset = fold - n;
  auto on_plateau = [c, n](const double *x) {
    for (int i = 0; i < n; ++i)
      if (!(std::fabs(x[i] - c[i]) < 0.01)) return false;
    return true;
  };
  return {n,
          [=](const double *x) {
            if (on_plateau(x)) return bump;
            double sum = 0.0;
            for (int i = 0; i < n; ++i) sum += (x[i] - c[i]) * (x[i] - c[i]);
            return sum + offset;
          },
          [=](const double *x, double *g) {
            for (int i = 0; i < n; ++i)
              g[i] = on_plateau(x) ? plateau_gradient : 2.0 * (x[i] - c[i]);
          }};
}

struct FirstStep {
  const char *what;
  Point c;
  double fold, bump;
  double tolA, tolB;
  bool ends_after_first_step;
};

TEST_F(VariableMetricTest, TestsAfterTheFirstStep) {
  const double tiny = std::ldexp(1.0, -51);
  const FirstStep rows[] = {
      // The value test.
      {"NaN at the accepted point ends the run, also with tolB 0", {1.0}, 1.0, kNaN, 1e-4, 0.0,
       true},
      {"equal value with tolB 0 goes on", {1.0}, 1.0, 1.0, 1e-4, 0.0, false},
      {"equal value with tolB 1e-4 ends", {1.0}, 1.0, 1.0, 1e-4, 1e-4, true},
      {"a change equal to tolB goes on, |fold| = 1", {1.0}, 1.0, 0.5, 1e-4, 0.5, false},
      {"a change equal to tolB goes on, fold = -1", {1.0}, -1.0, -0.5, 1e-4, 0.5, false},
      {"absolute change for |fold| < 1", {1.0}, 0.5, 0.2, 1e-4, 0.5, true},
      {"relative change for |fold| > 1, by the old value", {1.0}, 4.0, 2.0, 1e-4, 1.0, true},
      {"relative change for a negative fold", {1.0}, -4.0, -6.0, 1e-4, 1.0, true},
      {"relative change just above 1", {1.0}, 1.0 + tiny, 0.5 + tiny, 1e-4, 0.5, true},
      // An uphill step is accepted; then either test may end the run.
      {"uphill step, step test ends", {1.0}, 1.0, 5.0, 10.0, 1e-4, true},
      {"uphill step, run goes on", {1.0}, 1.0, 5.0, 1e-4, 1e-4, false},
      // The step test, on the new coordinate.
      {"relative step for x > 1", {4.0}, 1.0, 10.0, 0.3, 1e-4, true},
      {"relative step for x < -1", {-4.0}, 1.0, 10.0, 0.3, 1e-4, true},
      {"absolute step for |x| <= 1", {0.5}, 1.0, 10.0, 1.5, 1e-4, true},
      {"every coordinate must settle", {4.0, 0.5}, 2.0, 10.0, 0.3, 1e-4, false},
      {"every coordinate settled", {4.0, -4.0}, 2.0, 10.0, 0.3, 1e-4, true},
      // A NaN step tolerance is not zero, so it is not defaulted; no measure
      // compares >= NaN, so the step test ends the run at once.
      {"NaN step tolerance", {1.0}, 1.0, 0.0, kNaN, 0.0, true},
  };
  for (const FirstStep &r : rows) {
    SCOPED_TRACE(r.what);
    const Problem problem = Plateau(r.c, r.fold, r.bump, 0.0);
    const int n = problem.n;
    const Point c = r.c;
    Point x0 = c;
    for (double &v : x0) v -= 1.0;
    ASSERT_EQ(problem.f(x0.data()), r.fold);

    const Trace t = Run(problem, x0, WithTolerances(Davidon, r.tolA, r.tolB));
    // Start, four trials, the accepted point.
    ASSERT_EQ(t.evaluations.size(), 6u);
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(vt::SameBits(t.evaluations[1][i], 0.1 * 2.0 + x0[i]));
      EXPECT_TRUE(vt::SameBits(t.evaluations[2][i], 0.1 * 2.0 + t.evaluations[1][i]));
    }
    for (int i = 0; i < n; ++i) EXPECT_LT(std::fabs(t.x[i] - c[i]), 0.01);
    EXPECT_TRUE(vt::SamePoint(t.evaluations.back(), t.x));
    EXPECT_TRUE(vt::SameBits(t.result, r.bump));
    EXPECT_EQ(t.gradient_calls.size(), r.ends_after_first_step ? 1u : 2u);
    if (!r.ends_after_first_step) {
      EXPECT_TRUE(vt::SamePoint(t.x, t.gradient_calls[1].x));
    }
    EXPECT_EQ(t.callbacks.size(), 1u);
    EXPECT_EQ(t.iteration, 1);
    EXPECT_EQ(t.minerror, 0);
  }
}

TEST_F(VariableMetricTest, FailureAfterAMoveStartsANewCycle) {
  // The provider gives NaN on the plateau, so after the first step the
  // direction has no non-zero component and the search fails without an
  // evaluation. The point has moved since the start: a new cycle begins at
  // the same point (its gate, a fresh gradient), whose search fails in the
  // same way, and as the point has not moved since that failure the run ends.
  SetMaxIteration(5);  // a fault that keeps starting cycles shows as minerror 1
  const Problem problem = Plateau({1.0}, 1.0, 0.25, kNaN);
  const Trace t = Run(problem, {0.0}, WithTolerances(Davidon, 1e-4, 1e-4));
  ASSERT_EQ(t.evaluations.size(), 6u);  // start, four trials, accepted point
  const Point moved = t.evaluations.back();
  EXPECT_LT(std::fabs(moved[0] - 1.0), 0.01);
  ASSERT_EQ(t.callbacks.size(), 2u);
  EXPECT_TRUE(vt::SamePoint(moved, t.callbacks[1].x));
  EXPECT_EQ(t.callbacks[1].value, 0.25);
  EXPECT_EQ(t.callbacks[1].iteration, 1);
  // Start; after the step; the second cycle's start.
  ASSERT_EQ(t.gradient_calls.size(), 3u);
  EXPECT_TRUE(vt::SamePoint(moved, t.gradient_calls[1].x));
  EXPECT_TRUE(vt::SamePoint(moved, t.gradient_calls[2].x));
  EXPECT_EQ(t.gradient_at[2], 6u);
  EXPECT_TRUE(vt::SamePoint(moved, t.x));
  EXPECT_EQ(t.result, 0.25);
  EXPECT_EQ(t.iteration, 2);
  EXPECT_EQ(t.minerror, 0);
}

TEST_F(VariableMetricTest, ConvexQuadraticConvergesInTheFirstCycle) {
  // f = ½ (x - m)' Q (x - m) with Q positive definite, default tolerances and
  // the default gradient: each update reaches the minimiser m within its
  // first cycle of 2n + 2 = 8 steps.
  static const double Q[3][3] = {{4.0, 1.0, 0.0}, {1.0, 3.0, 1.0}, {0.0, 1.0, 2.0}};
  static const double m[3] = {1.0, -2.0, 0.5};
  const Problem bowl = {3,
                        [](const double *x) {
                          double sum = 0.0;
                          for (int i = 0; i < 3; ++i)
                            for (int j = 0; j < 3; ++j)
                              sum += (x[i] - m[i]) * Q[i][j] * (x[j] - m[j]);
                          return 0.5 * sum;
                        },
                        nullptr};
  const std::pair<const char *, Method> methods[] = {{"Davidon", WithTolerances(Davidon, 0, 0)},
                                                     {"Fletcher", WithTolerances(Fletcher, 0, 0)},
                                                     {"Broyden", WithTolerances(Broyden, 0, 0)}};
  for (const auto &[name, method] : methods) {
    SCOPED_TRACE(name);
    const Trace t = Run(bowl, {-1.0, 2.0, 3.0}, method);
    EXPECT_EQ(t.iteration, 1);
    EXPECT_EQ(t.minerror, 0);
    EXPECT_EQ(t.callbacks.size(), 1u);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(t.x[i], m[i], 1e-4) << i;
    EXPECT_LT(t.result, 1e-8);
  }
}

}  // namespace
