// Conjugate-gradient and steepest-descent driver. The tests log every
// objective evaluation, every provider call and every gate in the order they
// happen, and compare that log with what each variant must do.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/recorder.h"

namespace {

using vt::Point;
using vt::SameBits;
using vt::SamePoint;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class Kind { kEval, kGrad, kGate };
struct Event {
  Kind kind;
  Point x;
};

using Gradient = std::function<void(const double *, double *)>;

class CGradTest : public vt::RunStateTest {
 protected:
  // Installs f as the objective, logging each evaluation made outside a
  // provider call.
  ObjectiveFunc Objective(int n, std::function<double(const double *)> f) {
    n_ = n;
    return Use(n, [this, n, f](const double *p) {
      if (!inside_provider_) log_.push_back({Kind::kEval, Point(p, p + n)});
      return f(p);
    });
  }

  // Installs a recording provider; with no exact gradient it estimates by
  // Grad, whose own evaluations are kept out of the log.
  void Provider(Gradient exact = nullptr) {
    rec().gradient = [this, exact](const double *x, double *g) {
      log_.push_back({Kind::kGrad, Point(x, x + n_)});
      if (exact) {
        exact(x, g);
      } else {
        inside_provider_ = true;
        Grad(vt::RecordingObjective, const_cast<double *>(x), g, n_);
        inside_provider_ = false;
      }
    };
    SetGrad(vt::RecordingGrad);
  }

  // Provider whose k-th call returns the k-th entry (the last one repeats).
  void ScriptedProvider(std::vector<Point> answers) {
    Provider([this, answers](const double *, double *g) {
      const std::size_t k = std::min(calls_++, answers.size() - 1);
      for (int i = 0; i < n_; ++i) g[i] = answers[k][i];
    });
  }

  void WatchGates() {
    rec().on_callback = [this](double, const double *x, int n) {
      log_.push_back({Kind::kGate, Point(x, x + n)});
    };
    SetMinimizeCallBack(vt::RecordingCallback);
  }

  std::vector<Point> Points(Kind kind) const {
    std::vector<Point> out;
    for (const Event &e : log_)
      if (e.kind == kind) out.push_back(e.x);
    return out;
  }

  // One cycle of the log: the gate, then for every provider call the
  // searches' evaluations up to the next provider call or gate.
  struct Cycle {
    Point gate;
    std::vector<Point> gradient_points;
    std::vector<std::vector<Point>> segments;  // evaluations after each call
  };
  std::vector<Cycle> Cycles() const {
    std::vector<Cycle> out;
    for (const Event &e : log_) {
      if (e.kind == Kind::kGate) {
        out.push_back({e.x, {}, {}});
      } else if (e.kind == Kind::kGrad) {
        out.back().gradient_points.push_back(e.x);
        out.back().segments.emplace_back();
      } else if (!out.empty() && !out.back().segments.empty()) {
        out.back().segments.back().push_back(e.x);
      }
    }
    return out;
  }

  std::vector<Event> log_;
  int n_ = 0;
  bool inside_provider_ = false;
  std::size_t calls_ = 0;
};

struct Method {
  const char *name;
  int variant;  // as CGrad receives it
  double (*run)(ObjectiveFunc, double *, int, int, double, double);
};

double ViaCGrad(ObjectiveFunc f, double *x, int n, int v, double a, double b) {
  return CGrad(f, x, n, v, a, b);
}
double ViaExport(ObjectiveFunc f, double *x, int n, int v, double a, double b) {
  switch (v) {
    case 1: return Reeves(f, x, n, a, b);
    case 2: return Pshenichny(f, x, n, a, b);
    default: return SDescent(f, x, n, a, b);
  }
}

const Method kMethods[] = {
    {"Reeves", 1, ViaExport},         {"Pshenichny", 2, ViaExport},
    {"SDescent", 3, ViaExport},       {"CGrad variant 0", 0, ViaCGrad},
    {"CGrad variant 7", 7, ViaCGrad}, {"CGrad variant 1", 1, ViaCGrad},
};

double Bowl(const double *p) { return (p[0] + 1) * (p[0] + 1) + (p[1] + 1) * (p[1] + 1); }

// ---------------------------------------------------------------------------
// Ends that leave the start point.

TEST_F(CGradTest, NoVariablesEndAtTheFirstGradient) {
  for (const Method &m : kMethods) {
    SCOPED_TRACE(m.name);
    log_.clear();
    rec().ClearRecords();
    iteration = 9;
    minerror = 1;
    ObjectiveFunc f = Objective(0, [](const double *) { return 4.5; });
    Provider();
    WatchGates();
    double x_dummy = 0.0;
    EXPECT_EQ(4.5, m.run(f, &x_dummy, 0, m.variant, 1e-6, 1e-6));
    EXPECT_EQ(1, GetIteration());
    EXPECT_EQ(0, GetError());
    ASSERT_EQ(3u, log_.size());  // the start value, the gate, one gradient
    EXPECT_EQ(Kind::kEval, log_[0].kind);
    EXPECT_EQ(Kind::kGate, log_[1].kind);
    EXPECT_EQ(Kind::kGrad, log_[2].kind);
  }
}

TEST_F(CGradTest, ExactlyZeroGradientEstimateEndsTheFirstCycle) {
  // The central differences of an even function at its centre cancel
  // exactly, so Grad itself returns 0 there.
  for (const Method &m : kMethods) {
    SCOPED_TRACE(m.name);
    log_.clear();
    rec().ClearRecords();
    ObjectiveFunc f = Objective(2, [](const double *p) { return p[0] * p[0] + p[1] * p[1] + 3; });
    Provider();
    Point x = {0.0, -0.0};
    EXPECT_EQ(3.0, m.run(f, x.data(), 2, m.variant, 1e-6, 1e-6));
    EXPECT_EQ(1, GetIteration());
    EXPECT_EQ(0, GetError());
    EXPECT_TRUE(SamePoint({0.0, -0.0}, x));
    EXPECT_EQ(1u, Points(Kind::kGrad).size());
    EXPECT_EQ(1u, Points(Kind::kEval).size());
  }
}

TEST_F(CGradTest, NegatedGradientFailsTheFirstSearchAndEndsWhereItStarted) {
  // Along +grad the values rise: 21 halvings from 0.1 find nothing at or
  // below the start value; the point has not moved since it was saved.
  for (const Method &m : kMethods) {
    SCOPED_TRACE(m.name);
    log_.clear();
    rec().ClearRecords();
    ObjectiveFunc f = Objective(2, Bowl);
    Provider([](const double *p, double *g) {
      g[0] = -2 * (p[0] + 1);
      g[1] = -2 * (p[1] + 1);
    });
    WatchGates();
    const Point start = {0.5, -0.25};
    Point x = start;
    const double f_start = Bowl(start.data());
    EXPECT_TRUE(SameBits(f_start, m.run(f, x.data(), 2, m.variant, 1e-6, 1e-6)));
    EXPECT_EQ(1, GetIteration());
    EXPECT_EQ(0, GetError());
    EXPECT_TRUE(SamePoint(start, x));
    const std::vector<Point> evals = Points(Kind::kEval);
    ASSERT_EQ(23u, evals.size());  // the start value and 22 trials
    // The first trial is at the step 0.1 along d = -g = +grad f.
    EXPECT_TRUE(SamePoint({0.1 * 3.0 + 0.5, 0.1 * 1.5 + -0.25}, evals[1]));
    EXPECT_TRUE(
        SamePoint({std::ldexp(0.1, -21) * 3.0 + 0.5, std::ldexp(0.1, -21) * 1.5 + -0.25},
                  evals[22]));
    EXPECT_EQ(1u, Points(Kind::kGrad).size());
    EXPECT_EQ(1u, Points(Kind::kGate).size());
  }
}

// ---------------------------------------------------------------------------
// The worked search, seen through the driver.

TEST_F(CGradTest, SteepestDescentTakesTheWorkedSearchStep) {
  // f = x^2 from 1 with the exact gradient: d = -2, the search tries 0.8,
  // 0.6, 0.2, -0.6 and returns about 0.5; the driver then evaluates
  // 1 + t * d, close to 0. tolB = 2 lets the first step end the run.
  ObjectiveFunc f = Objective(1, [](const double *p) { return p[0] * p[0]; });
  Provider([](const double *p, double *g) { g[0] = 2 * p[0]; });
  Point x = {1.0};
  const double y1 = 0.1 * -2.0 + 1.0, y2 = 0.1 * -2.0 + y1, y3 = 0.2 * -2.0 + y2,
               y4 = 0.4 * -2.0 + y3;
  const double D = (1.0 + y4 * y4) - 2 * (y3 * y3);
  const double t = ((3 * 1.0 + y4 * y4) - 4 * (y3 * y3)) * 0.4 / (2 * D);
  const double x1 = 1.0 + t * -2.0;
  const double result = SDescent(f, x.data(), 1, 0.0, 2.0);
  const std::vector<Point> expected = {{1.0}, {y1}, {y2}, {y3}, {y4}, {x1}};
  const std::vector<Point> evals = Points(Kind::kEval);
  ASSERT_EQ(expected.size(), evals.size());
  for (std::size_t k = 0; k < expected.size(); ++k)
    EXPECT_TRUE(SamePoint(expected[k], evals[k])) << k;
  EXPECT_TRUE(SameBits(x1 * x1, result));
  EXPECT_TRUE(SamePoint({x1}, x));
  EXPECT_NEAR(0.0, x1, 1e-15);
  EXPECT_EQ(1, GetIteration());
  EXPECT_EQ(0, GetError());
  EXPECT_EQ(1u, Points(Kind::kGrad).size());
}

// ---------------------------------------------------------------------------
// Directions, cycles and iteration counts.

TEST_F(CGradTest, SecondDirectionFollowsEachVariantsRatio) {
  // The objective is 0 at one point x1 and 1 elsewhere, which makes the
  // first search from 0 along d0 = -(1, 0) expand once (the first trial
  // equals f0) and return exactly the middle step 0.2, landing on x1. The
  // second provider call returns g1 = (0.5, 1), so the second search's first
  // trial shows its direction and entry step:
  //   Fletcher-Reeves beta = |g1|^2 / |g0|^2 = 1.25      -> d1 = (-1.75, -1)
  //   Pshenichny beta = -(g1.(g1 - g0)) / (g0.d0) = 0.75 -> d1 = (-1.25, -1)
  //   other variants: beta 0                             -> d1 = (-0.5, -1)
  // all from the carried step 0.2, while steepest descent opens a new cycle
  // and starts again from 0.1. That search fails (every value is 1 > 0),
  // and the third gradient, zero, ends the run.
  const Point x1 = {0.2 * -1.0 + 0.0, 0.2 * -0.0 + 0.0};
  struct Case {
    const char *name;
    int variant;
    double step;
    Point d1;
    int iterations;
  };
  const Case cases[] = {
      {"Fletcher-Reeves", 1, 0.2, {-1.75, -1.0}, 2}, {"Pshenichny", 2, 0.2, {-1.25, -1.0}, 2},
      {"variant 0", 0, 0.2, {-0.5, -1.0}, 2},        {"variant 7", 7, 0.2, {-0.5, -1.0}, 2},
      {"steepest descent", 3, 0.1, {-0.5, -1.0}, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    rec().ClearRecords();
    calls_ = 0;
    ObjectiveFunc f = Objective(2, [&](const double *p) {
      return p[0] == x1[0] && p[1] == x1[1] ? 0.0 : 1.0;
    });
    ScriptedProvider({{1.0, 0.0}, {0.5, 1.0}, {0.0, 0.0}});
    WatchGates();
    Point x = {0.0, 0.0};
    EXPECT_EQ(0.0, CGrad(f, x.data(), 2, c.variant, 0.0, 0.0));
    const std::vector<Point> evals = Points(Kind::kEval);
    ASSERT_EQ(27u, evals.size());  // start, 3 trials, x1, 22 failing trials
    EXPECT_TRUE(SamePoint({-0.1, 0.0}, evals[1]));
    EXPECT_TRUE(SamePoint({-0.2, 0.0}, evals[2]));
    EXPECT_TRUE(SamePoint({-0.4, 0.0}, evals[3]));
    EXPECT_TRUE(SamePoint(x1, evals[4]));
    EXPECT_TRUE(SamePoint({c.step * c.d1[0] + x1[0], c.step * c.d1[1] + x1[1]}, evals[5]));
    EXPECT_TRUE(SamePoint(x1, x));
    EXPECT_EQ(c.iterations, GetIteration());
    EXPECT_EQ(0, GetError());
    const std::vector<Point> grads = Points(Kind::kGrad);
    ASSERT_EQ(3u, grads.size());
    EXPECT_TRUE(SamePoint({0.0, 0.0}, grads[0]));
    EXPECT_TRUE(SamePoint(x1, grads[1]));
    EXPECT_TRUE(SamePoint(x1, grads[2]));
  }
}

// Rosenbrock's valley: no variant settles in a few cycles, so with both
// tolerances off the iteration limit ends the run.
double Valley(const double *p) {
  return (1 - p[0]) * (1 - p[0]) + 100 * (p[1] - p[0] * p[0]) * (p[1] - p[0] * p[0]);
}
void ValleyGradient(const double *p, double *g) {
  g[0] = -2 * (1 - p[0]) - 400 * p[0] * (p[1] - p[0] * p[0]);
  g[1] = 200 * (p[1] - p[0] * p[0]);
}

TEST_F(CGradTest, CyclesHoldNPlusTwoSearchesExceptForSteepestDescent) {
  // With maxiteration = 3 the gates that find iteration 0..3 pass and the
  // fifth ends the run, so four whole cycles are logged. A full cycle of two
  // variables is four accepted searches with four gradients (one at the
  // start, one after each step but the last); steepest descent takes one.
  // Each logged search must be accepted: its last evaluation is the point
  // at which the next gradient or gate is taken.
  struct Case {
    int variant;
    std::size_t searches;
    bool steepest;  // every step along the negative gradient at its start
  };
  const Case cases[] = {{1, 4, false}, {2, 4, false}, {0, 4, true}, {7, 4, true}, {3, 1, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.variant);
    log_.clear();
    rec().ClearRecords();
    SetMaxIteration(3);
    ObjectiveFunc f = Objective(2, Valley);
    Provider(ValleyGradient);
    WatchGates();
    Point x = {-1.2, 1.0};
    CGrad(f, x.data(), 2, c.variant, 0.0, 0.0);
    EXPECT_EQ(4, GetIteration());
    EXPECT_EQ(1, GetError());
    const std::vector<Cycle> cycles = Cycles();
    ASSERT_EQ(5u, cycles.size());
    EXPECT_TRUE(cycles.back().gradient_points.empty());
    for (std::size_t k = 0; k + 1 < cycles.size(); ++k) {
      SCOPED_TRACE(k);
      const Cycle &cycle = cycles[k];
      ASSERT_EQ(c.searches, cycle.gradient_points.size());
      EXPECT_TRUE(SamePoint(cycle.gate, cycle.gradient_points[0]));
      for (std::size_t j = 0; j < c.searches; ++j) {
        const Point &from = cycle.gradient_points[j];
        const Point &next =
            j + 1 < c.searches ? cycle.gradient_points[j + 1] : cycles[k + 1].gate;
        ASSERT_FALSE(cycle.segments[j].empty());
        EXPECT_TRUE(SamePoint(next, cycle.segments[j].back())) << "search " << j;
        EXPECT_FALSE(SamePoint(from, next)) << "search " << j << " did not move";
        if (c.steepest) {
          double g[2];
          ValleyGradient(from.data(), g);
          const double s0 = next[0] - from[0], s1 = next[1] - from[1];
          EXPECT_NEAR(0.0, s0 * g[1] - s1 * g[0],
                      1e-9 * std::hypot(s0, s1) * std::hypot(g[0], g[1]));
          EXPECT_LT(s0 * g[0] + s1 * g[1], 0.0);
        }
      }
    }
    // The last gate reports the last accepted point, which the run keeps.
    EXPECT_TRUE(SamePoint(cycles.back().gate, x));
  }
}

TEST_F(CGradTest, ConjugateVariantsSettleAQuadraticWithinTheFirstCycle) {
  // A positive definite quadratic, minimiser A^-1 b = (1, 7) / 11, with the
  // finite-difference gradient.
  auto quadratic = [](const double *p) {
    return 2 * p[0] * p[0] + p[0] * p[1] + 1.5 * p[1] * p[1] - p[0] - 2 * p[1];
  };
  for (int variant : {1, 2}) {
    SCOPED_TRACE(variant);
    log_.clear();
    rec().ClearRecords();
    ObjectiveFunc f = Objective(2, quadratic);
    Provider();
    Point x = {2.0, 1.0};
    const double result = CGrad(f, x.data(), 2, variant, 1e-6, 1e-10);
    EXPECT_EQ(1, GetIteration());
    EXPECT_EQ(0, GetError());
    EXPECT_NEAR(1.0 / 11, x[0], 1e-6);
    EXPECT_NEAR(7.0 / 11, x[1], 1e-6);
    EXPECT_TRUE(SameBits(quadratic(x.data()), result));
  }
  // Steepest descent zigzags on the same bowl: one iteration per accepted
  // step for variant 3, one per four steps for the others.
  for (int variant : {3, 0, 7}) {
    SCOPED_TRACE(variant);
    log_.clear();
    rec().ClearRecords();
    ObjectiveFunc f = Objective(2, quadratic);
    Provider([](const double *p, double *g) {
      g[0] = 4 * p[0] + p[1] - 1;
      g[1] = p[0] + 3 * p[1] - 2;
    });
    WatchGates();
    Point x = {2.0, 1.0};
    CGrad(f, x.data(), 2, variant, 1e-6, 1e-10);
    EXPECT_EQ(0, GetError());
    const std::vector<Cycle> cycles = Cycles();
    std::size_t steps = 0;
    for (const Cycle &cycle : cycles) steps += cycle.gradient_points.size();
    ASSERT_EQ(static_cast<std::size_t>(GetIteration()), cycles.size());
    if (variant == 3) {
      EXPECT_EQ(steps, cycles.size());
    } else {
      EXPECT_EQ((steps + 3) / 4, cycles.size());
    }
    EXPECT_GT(cycles.size(), 1u);
  }
}

TEST_F(CGradTest, IterationLimitBoundsSteepestDescentToLimitPlusOneSteps) {
  for (int limit : {1, 5}) {
    SCOPED_TRACE(limit);
    log_.clear();
    rec().ClearRecords();
    SetMaxIteration(limit);
    ObjectiveFunc f = Objective(2, Valley);
    Provider(ValleyGradient);
    WatchGates();
    Point x = {-1.2, 1.0};
    const double result = SDescent(f, x.data(), 2, 0.0, 0.0);
    EXPECT_EQ(limit + 1, GetIteration());
    EXPECT_EQ(1, GetError());
    const std::vector<Point> gates = Points(Kind::kGate);
    ASSERT_EQ(static_cast<std::size_t>(limit + 2), gates.size());
    // Every gate after the first reports a point that a step moved to.
    for (int k = 1; k <= limit + 1; ++k) EXPECT_FALSE(SamePoint(gates[k - 1], gates[k])) << k;
    EXPECT_TRUE(SameBits(Valley(x.data()), result));
  }
}

TEST_F(CGradTest, FailedSearchCountsNotANumberCoordinatesAsUnmoved) {
  // A NaN coordinate compares equal to the saved NaN, so a failed first
  // search ends the run at once; counted as moved, every later cycle would
  // fail the same way and only the iteration limit (here a safety net)
  // would end it.
  ObjectiveFunc f = Objective(2, [](const double *p) { return (p[1] + 1) * (p[1] + 1); });
  Provider([](const double *p, double *g) {
    g[0] = 0.0;
    g[1] = -2 * (p[1] + 1);  // the negated gradient: every search rises
  });
  SetMaxIteration(5);
  Point x = {kNaN, 0.5};
  SDescent(f, x.data(), 2, 0.0, 0.0);
  EXPECT_EQ(1, GetIteration());
  EXPECT_EQ(0, GetError());
  EXPECT_EQ(23u, Points(Kind::kEval).size());
  EXPECT_TRUE(std::isnan(x[0]));
  EXPECT_TRUE(SameBits(0.5, x[1]));
}

// ---------------------------------------------------------------------------
// The two convergence tests after every accepted step.

TEST_F(CGradTest, ValueTestIsRelativeOnlyAboveOne) {
  // One variable from 0 with the provider's gradient -10: the first search
  // lands on a plateau of value Fm after starting at F. Passing the value
  // test ends the run after one gradient; failing it (the coordinate test
  // is off) leads to a second gate, where a zero gradient ends it.
  const double eps = std::ldexp(1.0, -52), q = std::ldexp(1.0, -10);
  struct Case {
    const char *name;
    double F, Fm, tolB;
    bool passes;
  };
  const Case cases[] = {
      // Just above 1 the change is divided by F: 2^-10 / (1 + 2^-52) < 2^-10.
      {"1 + 2^-52, relative", 1 + eps, (1 + eps) - q, q, true},
      {"-(1 + 2^-52), relative", -(1 + eps), -(1 + eps) - q, q, true},
      {"exactly 1, change equal to tol", 1.0, 1.0 - q, q, false},
      {"3, relative below tol", 3.0, 3.0 - 2.4e-3, 1e-3, true},
      {"3, relative above tol", 3.0, 3.0 - 3.6e-3, 1e-3, false},
      {"0.5, absolute below tol", 0.5, 0.5 - 0.8e-3, 1e-3, true},
      {"0.5, absolute above tol", 0.5, 0.5 - 1.2e-3, 1e-3, false},
      {"NaN after the step, tolerance off", 1.0, kNaN, 0.0, true},
      // A tolerance that is not a number passes no measure but a NaN one.
      {"NaN tolerance, relative change", 3.0, 3.0 - 2.4e-3, kNaN, false},
      {"NaN tolerance, absolute change", 0.5, 0.5 - 0.8e-3, kNaN, false},
      {"NaN tolerance, no change", 0.5, 0.5, kNaN, false},
      {"NaN tolerance, NaN change", 1.0, kNaN, kNaN, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    rec().ClearRecords();
    ObjectiveFunc f = Objective(1, [&](const double *p) {
      return p[0] <= 0 ? c.F : p[0] <= 1.5 ? c.Fm : c.F + 1;
    });
    Provider([](const double *p, double *g) { g[0] = p[0] == 0 ? -10.0 : 0.0; });
    Point x = {0.0};
    const double result = SDescent(f, x.data(), 1, 0.0, c.tolB);
    EXPECT_TRUE(SameBits(c.Fm, result));
    EXPECT_EQ(c.passes ? 1 : 2, GetIteration());
    EXPECT_EQ(c.passes ? 1u : 2u, Points(Kind::kGrad).size());
    EXPECT_EQ(0, GetError());
  }
}

TEST_F(CGradTest, CoordinateTestIsRelativeOnlyAboveOne) {
  // One variable: the objective is 0 at x1 and 1 elsewhere, so the search
  // returns exactly its entry step 0.1 and the step is s = 0.1 d = +-2^-10
  // (d = +-10 * 2^-10). The value test is off and always fails here.
  const double eps = std::ldexp(1.0, -52), q = std::ldexp(1.0, -10);
  struct Case {
    const char *name;
    double x1, s, tolA;
    bool passes;
  };
  const Case cases[] = {
      // The new coordinate decides: x0 = x1 - s lies below 1 here.
      {"1 + 2^-52, relative", 1 + eps, q, q, true},
      {"-(1 + 2^-52), relative", -(1 + eps), -q, q, true},
      {"exactly 1, step equal to tol", 1.0, q, q, false},
      {"2, relative below tol", 2.0, q, 0.75 * q, true},
      {"2, relative above tol", 2.0, q, 0.25 * q, false},
      {"0.5, absolute below tol", 0.5, q, 1.5 * q, true},
      {"0.5, absolute equal to tol", 0.5, q, q, false},
      {"NaN tolerance, relative", 2.0, q, kNaN, false},
      {"NaN tolerance, absolute", 0.5, q, kNaN, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    rec().ClearRecords();
    const double d = 10 * c.s;
    const double x0 = c.x1 - c.s;
    ASSERT_EQ(c.s, 0.1 * d);
    ASSERT_EQ(c.x1, 0.1 * d + x0);
    ObjectiveFunc f = Objective(1, [&](const double *p) { return p[0] == c.x1 ? 0.0 : 1.0; });
    Provider([x0, d](const double *p, double *g) { g[0] = p[0] == x0 ? -d : 0.0; });
    Point x = {x0};
    EXPECT_EQ(0.0, SDescent(f, x.data(), 1, c.tolA, 0.0));
    EXPECT_TRUE(SamePoint({c.x1}, x));
    EXPECT_EQ(c.passes ? 1 : 2, GetIteration());
    EXPECT_EQ(0, GetError());
  }
}

TEST_F(CGradTest, NotANumberStepPassesTheCoordinateTest) {
  // The outer trial value +inf makes the search return a NaN step; the new
  // point and the step are NaN, the value after it (0.5) fails the value
  // test, and the NaN measure passes the coordinate test with tolA = 0.
  ObjectiveFunc f = Objective(1, [](const double *p) {
    return std::isnan(p[0]) ? 0.5 : p[0] >= 2 ? kInf : 1 - p[0] / 10;
  });
  Provider([](const double *p, double *g) { g[0] = p[0] == 0 ? -1.0 : 0.0; });
  Point x = {0.0};
  EXPECT_EQ(0.5, SDescent(f, x.data(), 1, 0.0, 0.0));
  EXPECT_TRUE(std::isnan(x[0]));
  EXPECT_EQ(1, GetIteration());
  EXPECT_EQ(1u, Points(Kind::kGrad).size());
}

// ---------------------------------------------------------------------------
// Where the gradients come from, and what G each variant tests.

TEST_F(CGradTest, EveryGradientComesFromTheInstalledProvider) {
  // With an exact provider installed, no evaluation lies on the central
  // difference stencil of any point at which a gradient was needed.
  for (const Method &m : kMethods) {
    SCOPED_TRACE(m.name);
    log_.clear();
    rec().ClearRecords();
    ObjectiveFunc f = Objective(2, Valley);
    Provider(ValleyGradient);
    SetMaxIteration(2);
    Point x = {-1.2, 1.0};
    m.run(f, x.data(), 2, m.variant, 0.0, 0.0);
    const std::vector<Point> grads = Points(Kind::kGrad);
    ASSERT_GT(grads.size(), 2u);
    EXPECT_EQ(grads.size(), rec().gradient_calls.size());
    for (const Point &at : grads) {
      for (int i = 0; i < 2; ++i) {
        for (double h : {-1e-8, 1e-8}) {
          Point probe = at;
          probe[i] = at[i] + h;
          for (const Point &e : Points(Kind::kEval)) EXPECT_FALSE(SamePoint(probe, e));
        }
      }
    }
  }
  // Grad stays callable by name while another provider is installed.
  log_.clear();
  rec().ClearRecords();
  ObjectiveFunc f = Objective(2, Valley);
  Point x = {0.5, 0.5};
  double g[2];
  Grad(f, x.data(), g, 2);
  EXPECT_EQ(4u, Points(Kind::kEval).size());
  EXPECT_TRUE(rec().gradient_calls.empty());
  double exact[2];
  ValleyGradient(x.data(), exact);
  EXPECT_NEAR(exact[0], g[0], 1e-6);
  EXPECT_NEAR(exact[1], g[1], 1e-6);
}

TEST_F(CGradTest, OnlyFletcherReevesTestsTheGradientAfterEveryStep) {
  // f = x^2 from 1 with the provider g = 40 x: the search tries -3 and -1
  // and returns 0.025, so the step lands exactly on 0, where g = 0. Variant
  // 1 updates G and ends at once; variants 2, 0 and 7 still test the G of
  // the cycle start, search along -0 (a failure without evaluations) and
  // end at the next cycle's zero gradient; variant 3 opens a new cycle.
  struct Case {
    int variant;
    int iterations;
    std::vector<Point> gradients;
  };
  const Case cases[] = {
      {1, 1, {{1.0}, {0.0}}},
      {2, 2, {{1.0}, {0.0}, {0.0}}},
      {0, 2, {{1.0}, {0.0}, {0.0}}},
      {7, 2, {{1.0}, {0.0}, {0.0}}},
      {3, 2, {{1.0}, {0.0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.variant);
    log_.clear();
    rec().ClearRecords();
    ObjectiveFunc f = Objective(1, [](const double *p) { return p[0] * p[0]; });
    Provider([](const double *p, double *g) { g[0] = 40 * p[0]; });
    WatchGates();
    Point x = {1.0};
    EXPECT_EQ(0.0, CGrad(f, x.data(), 1, c.variant, 0.0, 0.0));
    const std::vector<Point> evals = Points(Kind::kEval);
    ASSERT_EQ(4u, evals.size());
    EXPECT_TRUE(SamePoint({-3.0}, evals[1]));
    EXPECT_TRUE(SamePoint({-1.0}, evals[2]));
    EXPECT_TRUE(SamePoint({0.0}, evals[3]));
    const std::vector<Point> grads = Points(Kind::kGrad);
    ASSERT_EQ(c.gradients.size(), grads.size());
    for (std::size_t k = 0; k < grads.size(); ++k) EXPECT_TRUE(SamePoint(c.gradients[k], grads[k]));
    EXPECT_EQ(c.iterations, GetIteration());
    EXPECT_EQ(static_cast<std::size_t>(c.iterations), Points(Kind::kGate).size());
    EXPECT_EQ(0, GetError());
  }
}

// ---------------------------------------------------------------------------
// The guard on the Pshenichny ratio.

bool AllFinite(const std::vector<Point> &points) {
  for (const Point &p : points)
    for (double v : p)
      if (!std::isfinite(v)) return false;
  return true;
}

TEST_F(CGradTest, PshenichnyZeroDivisorStartsANewCycleWithoutAGradient) {
  // Provider answers g0 = (1, 0), g1 = (-0.5, 0.5): beta = 1 and
  // d1 = (-0.5, -0.5), so g1.d1 is exactly 0 after the second step. The
  // next event must be the gate; its gradient is then taken once, at the
  // same point, and the new cycle starts from -g2 and the step 0.1. The
  // search along -g2 = (-0.5, -0.25) rises, fails, and the zero gradient
  // of the third cycle ends the run.
  ObjectiveFunc f = Objective(2, Bowl);
  ScriptedProvider({{1.0, 0.0}, {-0.5, 0.5}, {0.5, 0.25}, {0.0, 0.0}});
  WatchGates();
  Point x = {0.0, 0.0};
  Pshenichny(f, x.data(), 2, 0.0, 0.0);
  EXPECT_EQ(3, GetIteration());
  EXPECT_EQ(0, GetError());
  const std::vector<Point> grads = Points(Kind::kGrad);
  ASSERT_EQ(4u, grads.size());
  const Point x2 = grads[2];
  EXPECT_FALSE(SamePoint(grads[1], x2));
  EXPECT_TRUE(SamePoint(x2, grads[3]));
  // The second gate: right after the evaluation at x2 that ended the second
  // step, with only two gradients before it; then the gradient at x2 and
  // the first trial of the new cycle.
  std::size_t k = 0, gates = 0, gradients = 0;
  for (; k < log_.size(); ++k) {
    if (log_[k].kind == Kind::kGrad) ++gradients;
    if (log_[k].kind == Kind::kGate && ++gates == 2) break;
  }
  ASSERT_TRUE(k >= 1 && k + 2 < log_.size());
  EXPECT_EQ(2u, gradients);
  EXPECT_TRUE(SamePoint(x2, log_[k].x));
  EXPECT_EQ(Kind::kEval, log_[k - 1].kind);
  EXPECT_TRUE(SamePoint(x2, log_[k - 1].x));
  EXPECT_EQ(Kind::kGrad, log_[k + 1].kind);
  EXPECT_EQ(Kind::kEval, log_[k + 2].kind);
  EXPECT_TRUE(SamePoint({0.1 * -0.5 + x2[0], 0.1 * -0.25 + x2[1]}, log_[k + 2].x));
  EXPECT_TRUE(AllFinite(Points(Kind::kEval)));
  EXPECT_TRUE(SamePoint(x2, x));
}

TEST_F(CGradTest, PshenichnyNonFiniteRatioStartsANewCycle) {
  // g1 = (1e200, 1e200) overflows the numerator: beta would be +inf and the
  // direction infinite (and NaN through inf * -0). The new cycle takes the
  // gradient again at the same point, where it is zero.
  ObjectiveFunc f = Objective(2, Bowl);
  ScriptedProvider({{1.0, 0.0}, {1e200, 1e200}, {0.0, 0.0}});
  WatchGates();
  Point x = {0.0, 0.0};
  Pshenichny(f, x.data(), 2, 0.0, 0.0);
  EXPECT_EQ(2, GetIteration());
  EXPECT_EQ(0, GetError());
  const std::vector<Point> grads = Points(Kind::kGrad);
  ASSERT_EQ(3u, grads.size());
  EXPECT_TRUE(SamePoint(grads[1], grads[2]));
  EXPECT_TRUE(SamePoint(grads[1], Points(Kind::kGate).back()));
  EXPECT_TRUE(AllFinite(Points(Kind::kEval)));
  EXPECT_TRUE(SamePoint(grads[1], x));
}

}  // namespace

namespace {

// A tolerance that is not a number passes nothing in this driver, so it
// turns its test off exactly as a negative one does: every run with it is
// the run with -1 in its place, evaluation for evaluation. (The
// variable-metric driver reads it the other way; see its own test.) So on
// the valley the runs go on past the first step, where they used to end,
// and with both tolerances NaN they come to rest at the minimiser.
TEST_F(CGradTest, NotANumberToleranceTurnsItsTestOff) {
  struct Pair {
    const char *name;
    double tolA, tolB, offA, offB;
  };
  const Pair pairs[] = {
      {"NaN coordinate tolerance", kNaN, 1e-4, -1, 1e-4},
      {"NaN value tolerance", 1e-6, kNaN, 1e-6, -1},
      {"both NaN", kNaN, kNaN, -1, -1},
  };
  auto trace = [this](const Method &m, double tolA, double tolB, Point &x) {
    rec().ClearRecords();
    ObjectiveFunc f = Use(2, Valley);
    x = {-1.2, 1};
    const double result = m.run(f, x.data(), 2, m.variant, tolA, tolB);
    std::vector<Point> evaluations = rec().evaluations;
    evaluations.push_back({result, double(GetIteration()), double(GetError())});
    return evaluations;
  };
  for (const Method &m : kMethods) {
    for (const Pair &p : pairs) {
      SCOPED_TRACE(std::string(m.name) + ", " + p.name);
      Point x_nan, x_off;
      const std::vector<Point> with_nan = trace(m, p.tolA, p.tolB, x_nan);
      const std::vector<Point> with_off = trace(m, p.offA, p.offB, x_off);
      ASSERT_EQ(with_nan.size(), with_off.size());
      for (std::size_t k = 0; k < with_nan.size(); ++k)
        ASSERT_TRUE(SamePoint(with_off[k], with_nan[k])) << k;
      EXPECT_TRUE(SamePoint(x_off, x_nan));
      EXPECT_EQ(GetError(), 0);
      if (std::isnan(p.tolA) && std::isnan(p.tolB)) {
        // Neither test can end it: the run comes to rest at the minimiser.
        EXPECT_NEAR(x_nan[0], 1, 1e-6);
        EXPECT_NEAR(x_nan[1], 1, 1e-6);
      }
    }
  }
}

}  // namespace
