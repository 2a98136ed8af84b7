// valley::solve, the composed strategy of the C++ front end: that it is
// exactly its documented steps (L-BFGS with forward differences, the polish
// with central ones, Rosen where the verdict does not accept it, Rosen from
// the start where it does not accept that either), replayed through
// minimize; that
// the stage that ends the call gives the status; that the budget spans the
// stages; that the legacy run state is left
// alone, that runs started from inside the call or from another thread
// meanwhile are runs of their own; and that it solves badly scaled and
// curved problems on which a plain Fletcher run stops far from the minimum.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cpp/pristine_run_state.h"
#include "valley.h"
#include "valley.hpp"

namespace {

using Point = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

::testing::AssertionResult SamePoint(const Point &a, const Point &b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!SameBits(a[i], b[i]))
      return ::testing::AssertionFailure() << "component " << i << ": " << a[i] << " vs " << b[i];
  return ::testing::AssertionSuccess();
}

// Four problems of Moré, Garbow and Hillstrom with their standard starts.
double PowellBadlyScaled(valley::point x) {
  const double a = 1e4 * x[0] * x[1] - 1.0;
  const double b = std::exp(-x[0]) + std::exp(-x[1]) - 1.0001;
  return a * a + b * b;
}
double BrownBadlyScaled(valley::point x) {
  const double a = x[0] - 1e6, b = x[1] - 2e-6, c = x[0] * x[1] - 2.0;
  return a * a + b * b + c * c;
}
double Rosenbrock(valley::point x) {
  const double a = 10.0 * (x[1] - x[0] * x[0]), b = 1.0 - x[0];
  return a * a + b * b;
}
double HelicalValley(valley::point x) {
  const double pi = 3.14159265358979323846;
  double theta = std::atan(x[1] / x[0]) / (2 * pi);
  if (x[0] < 0) theta += 0.5;
  const double a = 10.0 * (x[2] - 10.0 * theta);
  const double b = 10.0 * (std::sqrt(x[0] * x[0] + x[1] * x[1]) - 1.0);
  return a * a + b * b + x[2] * x[2];
}
double Beale(valley::point x) {
  const double u = x[0], v = x[1];
  const double a = 1.5 - u + u * v, b = 2.25 - u + u * v * v, c = 2.625 - u + u * v * v * v;
  return a * a + b * b + c * c;
}
// A bowl of curvature 2e10 along x0, whose forward differences are too
// coarse for L-BFGS near its minimiser (1, 2).
double SteepBowl(valley::point x) {
  return 1e10 * (x[0] - 1) * (x[0] - 1) + (x[1] - 2) * (x[1] - 2);
}

// A parabola that is undefined (NaN) around its minimiser 0, where the
// first line search of a gradient method lands exactly.
double HoledParabola(valley::point x) { return std::fabs(x[0]) < 0.05 ? kNaN : x[0] * x[0]; }

struct Hard {
  const char *name;
  double (*f)(valley::point);
  Point x0, xmin;
  double xtol;  // relative distance to xmin accepted (Powell's valley is flat along x2)
  valley::status status;
};
// Brown badly scaled ends at f = 5e-23, 7e-18 from the minimiser's x1; the
// curvature along x1 is 2 x0^2 = 2e12, so the gradient there is still
// 1.4e-5 on the unit scale of x1 and f, above the final check's default
// tol_g of 1e-5; but a Newton step along x1 would gain only
// g^2 / (2 c) = 5e-23, far below tol_g^2, so the check passes: converged.
const Hard kHard[] = {
    {"Powell badly scaled", PowellBadlyScaled, {0, 1}, {1.098159329699759e-05, 9.106146739866478}, 1e-3,
     valley::status::converged},
    {"Brown badly scaled", BrownBadlyScaled, {1, 1}, {1e6, 2e-6}, 1e-5, valley::status::converged},
    {"Rosenbrock", Rosenbrock, {-1.2, 1}, {1, 1}, 1e-5, valley::status::converged},
    {"Helical valley", HelicalValley, {-1, 0, 0}, {1, 0, 0}, 1e-5, valley::status::converged},
};

using Solve = PristineRunStateTest;

// ---- The documented steps, replayed -------------------------------------------

// What the first gate of every run shows: the point, and the evaluations of
// the whole call so far.
struct Trace {
  std::vector<long long> evaluations;
  std::vector<Point> points;
  void Record(long long spent, const valley::progress_info &info) {
    if (info.iteration != 0) return;
    evaluations.push_back(spent + info.evaluations);
    points.emplace_back(info.x.begin(), info.x.end());
  }
};

struct Replay {
  Point x;
  valley::result total;  // the value and status of the last stage, the counters summed
  Trace trace;
  int stages = 0;
};

void AddStage(valley::result &total, const valley::result &r) {
  total.value = r.value;
  total.status = r.status;
  total.end = r.end;
  total.iterations += r.iterations;
  total.runs += r.runs;
  total.evaluations += r.evaluations;
  total.gradient_calls += r.gradient_calls;
  total.hessian_calls += r.hessian_calls;
}

// The steps of valley::solve without limits, one minimize call per stage,
// as many as the case takes (which of them the verdict accepts is the
// verdict's tests' business): L-BFGS with forward differences and the
// caller's tolerances; the polish, L-BFGS from there with central
// differences, the value and step tests off, tol_g / 1000 and at most twice
// the first stage's iterations (at least 100); Rosen from there; Rosen from
// the start, the lower finite end of the two standing. Each stage's call
// makes its own final check and verdict, where solve makes them once per
// stage for the whole call, so the counts are not replayed, only the
// points, the values and the runs.
Replay ReplaySolve(double (*f)(valley::point), Point x, int stages) {
  Replay out;
  const Point start = x;
  auto stage = [&](valley::method m, valley::differences differences, valley::options o) {
    o.differences = differences;
    o.progress = [&out](const valley::progress_info &info) {
      out.trace.Record(0, info);
      return valley::control::proceed;
    };
    valley::result r = valley::minimize(m, f, x, o);
    AddStage(out.total, r);
    ++out.stages;
    return r;
  };
  using D = valley::differences;
  valley::result last = stage(valley::method::lbfgs, D::forward, {});
  if (stages >= 2) {
    valley::options polish;
    polish.tol_x = 0;
    polish.tol_f = 0;
    polish.tol_g = valley::options{}.tol_g / 1000;
    polish.max_iterations = std::max(100, 2 * last.iterations);
    last = stage(valley::method::lbfgs, D::scaled, polish);
  }
  if (stages >= 3) last = stage(valley::method::rosen, D::fixed, {});
  if (stages >= 4) {
    const Point reached = x;
    x = start;
    const valley::result again = stage(valley::method::rosen, D::fixed, {});
    bool finite = std::isfinite(again.value);
    for (double v : x) finite = finite && std::isfinite(v);
    if (again.value < last.value && finite) {
      last = again;
    } else {
      x = reached;
    }
  }
  out.total.value = last.value;
  out.total.end = last.end;
  out.total.status = last.status;
  out.x = x;
  return out;
}

struct Case {
  const char *name;
  double (*f)(valley::point);
  Point x0;
  int stages;  // the stages the case is there to take
  valley::status status;
};
constexpr auto kConverged = valley::status::converged;
// The holed parabolas end at the rim of the hole, where a probe of the final
// check evaluates NaN: not a point the check can call a minimum.
constexpr auto kStalled = valley::status::stalled;
const Case kCases[] = {
    {"Rosenbrock: the first stage's value test, accepted", Rosenbrock, {-1.2, 1}, 1, kConverged},
    {"Beale: the first stage's gradient test", Beale, {1, 1}, 1, kConverged},
    {"a steep bowl: the polish", SteepBowl, {0, 0}, 2, kConverged},
    {"Brown badly scaled: the polish", BrownBadlyScaled, {1, 1}, 2, kConverged},
    // At f = 8.8e-9 after the polish, 7 % from the minimiser along the flat
    // x2, the curvature still promises the whole of f: Rosen, then Rosen
    // from the start, lower.
    {"Powell badly scaled: all four stages", PowellBadlyScaled, {0, 1}, 4, kConverged},
    // The polish's differences at the rim are NaN: it ends before its
    // first gate; Rosen stalls at the rim, and again from the start.
    {"holed parabola: all four stages", HoledParabola, {1}, 4, kStalled},
};

TEST_F(Solve, IsItsDocumentedStepsReplayedThroughMinimize) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const Replay replay = ReplaySolve(c.f, c.x0, c.stages);

    Point x = c.x0;
    Trace trace;
    long long evaluations = 0;
    valley::options o;
    o.progress = [&](const valley::progress_info &info) {
      trace.Record(0, info);
      return valley::control::proceed;
    };
    const valley::result r = valley::solve(
        [&](valley::point p) {
          ++evaluations;
          return c.f(p);
        },
        x, o);
    EXPECT_TRUE(SamePoint(x, replay.x));
    EXPECT_TRUE(SameBits(r.value, replay.total.value));
    EXPECT_EQ(r.status, c.status) << valley::to_string(r.status) << ": " << r.message;
    EXPECT_TRUE(std::isfinite(r.value));
    EXPECT_EQ(r.evaluations, evaluations);
    EXPECT_EQ(r.hessian_calls, 0);
    EXPECT_EQ(r.iterations, replay.total.iterations);
    EXPECT_EQ(r.runs, c.stages);
    // Stage by stage: where each began.
    ASSERT_EQ(trace.points.size(), replay.trace.points.size());
    for (std::size_t k = 0; k < trace.points.size(); ++k)
      EXPECT_TRUE(SamePoint(trace.points[k], replay.trace.points[k])) << "run " << k;
    // The first run's first gate comes after its value and its forward
    // differences at the start: n + 1 evaluations.
    ASSERT_FALSE(trace.evaluations.empty());
    EXPECT_EQ(trace.evaluations[0], static_cast<long long>(c.x0.size() + 1));
  }
}

// A run that the caller's stop ends on a NaN value ends the call there.
TEST_F(Solve, AStoppedRunWithANonFiniteValueEndsTheCall) {
  auto f = [](valley::point x) { return x[0] == 0.5 ? kNaN : x[0] * x[0]; };
  valley::options o;
  o.gradient = [](valley::point x, valley::span<double> g) { g[0] = 2.0 * x[0]; };
  int gates = 0;
  o.progress = [&](const valley::progress_info &) {
    ++gates;
    return valley::control::stop;
  };
  Point x{0.5};
  const valley::result r = valley::solve(f, x, o);
  EXPECT_EQ(r.status, valley::status::non_finite);
  EXPECT_TRUE(std::isnan(r.value));
  EXPECT_EQ(r.runs, 1);
  EXPECT_EQ(gates, 1);
  EXPECT_EQ(r.gradient_calls, 1);  // the first stage's at the start
  EXPECT_TRUE(SameBits(x[0], 0.5));
}

// ---- How the call ends ----------------------------------------------------------

struct Ending {
  const char *name;
  double (*f)(valley::point);
  Point x0;
  int max_iterations;  // the caller's (0: none)
  int stop_at_run;     // the progress callable stops at this run's first gate (0: never)
  valley::status status;
  int runs;            // including the one that ended the call
};
constexpr auto kStop = valley::status::stopped;
constexpr auto kLimit = valley::status::iteration_limit;
const Ending kEndings[] = {
    // Powell badly scaled takes all four stages, Beale the first only.
    {"a stop in the first stage", Beale, {1, 1}, 0, 1, kStop, 1},
    {"a stop in the polish", PowellBadlyScaled, {0, 1}, 0, 2, kStop, 2},
    {"a stop in the Rosen stage", PowellBadlyScaled, {0, 1}, 0, 3, kStop, 3},
    {"a stop in the second Rosen stage", PowellBadlyScaled, {0, 1}, 0, 4, kStop, 4},
    // The caller's limit holds for each stage.
    {"a limit of three in the first stage", Beale, {1, 1}, 3, 0, kLimit, 1},
};

TEST_F(Solve, TheStageThatEndsTheCallGivesTheStatusAndSkipsTheRest) {
  for (const Ending &c : kEndings) {
    SCOPED_TRACE(c.name);
    Point x = c.x0;
    Trace trace;
    Point last_gate;
    valley::options o;
    o.max_iterations = c.max_iterations;
    o.progress = [&](const valley::progress_info &info) {
      trace.Record(0, info);
      last_gate.assign(info.x.begin(), info.x.end());
      return static_cast<int>(trace.points.size()) == c.stop_at_run && info.iteration == 0
                 ? valley::control::stop
                 : valley::control::proceed;
    };
    const valley::result r = valley::solve(c.f, x, o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.runs, c.runs);
    EXPECT_EQ(static_cast<int>(trace.points.size()), c.runs);
    if (c.max_iterations > 0) {
      EXPECT_EQ(r.iterations, c.max_iterations);
    }
    if (c.stop_at_run > 0) {
      EXPECT_TRUE(SamePoint(x, last_gate));  // stopped where it stood
    }
    EXPECT_TRUE(SameBits(r.value, c.f(x)));
  }
}

TEST_F(Solve, UsesTheCallersGradientInsteadOfTheScaledOne) {
  long long calls = 0;
  valley::options o;
  o.gradient = [&](valley::point x, valley::span<double> g) {
    ++calls;
    const double a = x[1] - x[0] * x[0];
    g[0] = -400.0 * x[0] * a - 2.0 * (1.0 - x[0]);
    g[1] = 200.0 * a;
  };
  Point x{-1.2, 1};
  long long evaluations = 0;
  const valley::result r = valley::solve(
      [&](valley::point p) {
        ++evaluations;
        return Rosenbrock(p);
      },
      x, o);
  EXPECT_EQ(r.status, valley::status::converged);
  EXPECT_EQ(r.gradient_calls, calls);
  EXPECT_GT(calls, 2);
  EXPECT_EQ(r.evaluations, evaluations);
  // No differences: one evaluation per trial, each decreasing trial a
  // gradient call.
  EXPECT_LE(r.gradient_calls, r.evaluations);
  // A gradient below 1e-5 on Rosenbrock's valley floor, whose curvature
  // along it is about 0.4: within some 1e-5 of the minimiser.
  EXPECT_NEAR(x[0], 1.0, 1e-5);
  EXPECT_NEAR(x[1], 1.0, 1e-5);
}

// ---- The budget -------------------------------------------------------------------

TEST_F(Solve, TheBudgetCoversTheWholeCall) {
  // A budget of one: the first stage's value and forward differences at the
  // start are made, and its first gate stops it.
  for (const Case &c : {kCases[0], kCases[1]}) {
    SCOPED_TRACE(c.name);
    Point x = c.x0;
    valley::options o;
    o.max_evaluations = 1;
    const valley::result r = valley::solve(c.f, x, o);
    EXPECT_EQ(r.status, valley::status::budget_exhausted);
    EXPECT_EQ(r.evaluations, static_cast<long long>(c.x0.size() + 1));
    EXPECT_EQ(r.gradient_calls, 1);
    EXPECT_EQ(r.runs, 1);
    EXPECT_EQ(r.iterations, 0);
    EXPECT_TRUE(SamePoint(x, c.x0));
  }

  // Powell badly scaled: a budget that runs out with the Rosen stage's
  // first evaluation, or before it in the central stage: the call ends at
  // the next gate, and the counts run on across the stages.
  // Where each stage begins in an unlimited call.
  Trace powell;
  {
    Point x{0, 1};
    valley::options o;
    o.progress = [&](const valley::progress_info &info) {
      powell.Record(0, info);
      return valley::control::proceed;
    };
    valley::solve(PowellBadlyScaled, x, o);
  }
  ASSERT_EQ(powell.evaluations.size(), 4u);
  const long long rosen_begins = powell.evaluations[2] - 1;
  {
    Point x{0, 1};
    valley::options o;
    o.max_evaluations = rosen_begins + 1;
    const valley::result r = valley::solve(PowellBadlyScaled, x, o);
    EXPECT_EQ(r.status, valley::status::budget_exhausted);
    EXPECT_EQ(r.runs, 3);
    EXPECT_EQ(r.evaluations, rosen_begins + 1);
    EXPECT_TRUE(SamePoint(x, powell.points[2]));
  }
  {
    Point x{0, 1};
    long long last_seen = -1;
    bool monotone = true;
    valley::options o;
    // Spent by the time of the central stage's first gate.
    o.max_evaluations = powell.evaluations[1];
    o.progress = [&](const valley::progress_info &info) {
      monotone = monotone && info.evaluations >= last_seen;
      last_seen = info.evaluations;
      return valley::control::proceed;
    };
    const valley::result r = valley::solve(PowellBadlyScaled, x, o);
    EXPECT_EQ(r.status, valley::status::budget_exhausted);
    EXPECT_EQ(r.runs, 2);
    EXPECT_EQ(r.evaluations, o.max_evaluations);
    EXPECT_TRUE(SamePoint(x, powell.points[1]));
    EXPECT_TRUE(monotone);
    EXPECT_EQ(last_seen, r.evaluations);
  }
}

// ---- The legacy run state, runs inside runs, threads ------------------------------

int g_callback_calls = 0;
void HostCallback(double, double *, int) { ++g_callback_calls; }
void HostGrad(ObjectiveFunc f, double *x, double *g, int n) { Grad(f, x, g, n); }
void HostHesse(ObjectiveFunc f, double *x, double **H, int n) { Hesse(f, x, H, n); }

TEST_F(Solve, LeavesTheLegacyRunStateAloneHoweverItEnds) {
  SetMaxIteration(7);
  SetMinimizeCallBack(HostCallback);
  SetGrad(HostGrad);
  SetHesse(HostHesse);
  g_callback_calls = 0;
  auto expect_host_state = [] {
    EXPECT_EQ(maxiteration, 7);
    EXPECT_EQ(Minimize_callback, &HostCallback);
    EXPECT_EQ(grad, &HostGrad);
    EXPECT_EQ(hesse, &HostHesse);
    EXPECT_EQ(minimize_stop, 0);
  };
  Point x{-1.2, 1};
  const valley::result r = valley::solve(Rosenbrock, x);
  EXPECT_EQ(r.status, valley::status::converged);  // the host's limit of 7 was not used
  expect_host_state();
  EXPECT_EQ(g_callback_calls, 0);

  // An exception from the objective inside the first stage.
  x = {-1.2, 1};
  int evaluations = 0;
  EXPECT_THROW(valley::solve(
                   [&](valley::point p) {
                     if (++evaluations == 20) throw std::runtime_error("objective failed");
                     return Rosenbrock(p);
                   },
                   x),
               std::runtime_error);
  EXPECT_EQ(evaluations, 20);
  expect_host_state();

  // An exception from the host's gradient at its first call, or later in
  // the stages. No gradient is asked for after the one that threw.
  for (long long failing : {1LL, 3LL, 10LL}) {
    SCOPED_TRACE(failing);
    long long calls = 0;
    valley::options p;
    p.gradient = [&](valley::point at, valley::span<double> g) {
      if (++calls == failing) throw std::domain_error("gradient failed");
      valley::scaled_gradient(
          [](double *q) { return PowellBadlyScaled(valley::point(q, 2)); },
          const_cast<double *>(at.data()), g.data(), 2);
    };
    x = {0, 1};
    EXPECT_THROW(valley::solve(PowellBadlyScaled, x, p), std::domain_error);
    EXPECT_EQ(calls, failing);
    expect_host_state();
    x = {-1.2, 1};
    EXPECT_EQ(valley::minimize(valley::method::rosen, Rosenbrock, x).status,
              valley::status::converged);
  }

  // A budget stop, which the front end requests and clears again.
  x = {-1.2, 1};
  valley::options b;
  b.max_evaluations = 50;
  EXPECT_EQ(valley::solve(Rosenbrock, x, b).status, valley::status::budget_exhausted);
  expect_host_state();
  EXPECT_EQ(g_callback_calls, 0);

  SetMaxIteration(0);
  SetMinimizeCallBack(nullptr);
  SetGrad(Grad);
  SetHesse(Hesse);
}

void RosenbrockGradient(valley::point x, valley::span<double> g) {
  const double a = x[1] - x[0] * x[0];
  g[0] = -400.0 * x[0] * a - 2.0 * (1.0 - x[0]);
  g[1] = 200.0 * a;
}

TEST_F(Solve, RunsStartedFromEveryStageAndGradientCallWork) {
  // A minimize and a solve started from the first gate of every stage and
  // from every gradient call: each gives what
  // it gives alone, and the outer call what it gives without them.
  Point alone_min{1.5, 1.5}, alone_solve{1.5, 1.5};
  const valley::result min_alone = valley::minimize(valley::method::rosen, Rosenbrock, alone_min);
  const valley::result solve_alone = valley::solve(Rosenbrock, alone_solve);
  int nested = 0, matching = 0, runs = 0, gradient_calls = 0;
  auto nest = [&] {
    Point a{1.5, 1.5}, b{1.5, 1.5};
    const valley::result m = valley::minimize(valley::method::rosen, Rosenbrock, a);
    const valley::result s = valley::solve(Rosenbrock, b);
    nested += 2;
    matching += SamePoint(a, alone_min) && m.evaluations == min_alone.evaluations;
    matching += SamePoint(b, alone_solve) && s.evaluations == solve_alone.evaluations &&
                s.status == solve_alone.status;
  };
  auto outer = [&](bool with_nesting) {
    valley::options o;
    o.progress = [&](const valley::progress_info &info) {
      if (info.iteration == 0) {
        ++runs;
        if (with_nesting) nest();
      }
      return valley::control::proceed;
    };
    o.gradient = [&](valley::point x, valley::span<double> g) {
      ++gradient_calls;
      if (with_nesting) nest();
      RosenbrockGradient(x, g);
    };
    Point x{-1.2, 1};
    const valley::result r = valley::solve(Rosenbrock, x, o);
    EXPECT_EQ(r.status, valley::status::converged);
    return std::make_pair(r, x);
  };
  const auto reference = outer(false);
  runs = gradient_calls = 0;
  const auto attempted = outer(true);
  EXPECT_EQ(runs, attempted.first.runs);
  EXPECT_EQ(gradient_calls, attempted.first.gradient_calls);
  EXPECT_EQ(nested, 2 * (runs + gradient_calls));
  EXPECT_EQ(matching, nested);
  EXPECT_TRUE(SamePoint(attempted.second, reference.second));
  EXPECT_TRUE(SameBits(attempted.first.value, reference.first.value));
  EXPECT_EQ(attempted.first.evaluations, reference.first.evaluations);
  EXPECT_EQ(attempted.first.iterations, reference.first.iterations);
}

TEST_F(Solve, AnotherThreadRunsWhileACallIsInsideAGradientCall) {
  // The first gradient call starts a run on another thread and waits for
  // it to end, which a lock held across the call would never let happen.
  Point alone{-1.2, 1};
  const valley::result other_alone = valley::minimize(valley::method::rosen, Rosenbrock, alone);
  bool started = false;
  valley::result other_result;
  Point y{-1.2, 1};
  valley::options t;
  t.gradient = [&](valley::point p, valley::span<double> g) {
    if (!started) {
      started = true;
      std::thread other([&] { other_result = valley::minimize(valley::method::rosen, Rosenbrock, y); });
      other.join();
    }
    RosenbrockGradient(p, g);
  };
  Point x{-1.2, 1};
  EXPECT_EQ(valley::solve(Rosenbrock, x, t).status, valley::status::converged);
  EXPECT_TRUE(started);
  EXPECT_TRUE(SamePoint(y, alone));
  EXPECT_EQ(other_result.evaluations, other_alone.evaluations);
  EXPECT_EQ(other_result.status, other_alone.status);
}

// The library refuses restart for solve, which repeats its stages itself:
// solve throws its words, before the first evaluation.
TEST_F(Solve, RejectsRestartWithTheLibrarysMessage) {
  valley_options c;
  valley_options_init(&c);
  c.restart = 1;
  valley_result refusal;
  ASSERT_EQ(valley_check(VALLEY_SOLVE, 2, &c, &refusal), VALLEY_INVALID_ARGUMENT);

  Point x{-1.2, 1};
  valley::options o;
  o.restart = true;
  int evaluations = 0;
  try {
    valley::solve(
        [&](valley::point p) {
          ++evaluations;
          return Rosenbrock(p);
        },
        x, o);
    ADD_FAILURE() << "nothing was thrown";
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(e.what(), refusal.message);
  }
  EXPECT_TRUE(SameBits(x[0], -1.2));
  EXPECT_EQ(evaluations, 0);
}

// Solved: f below 1e-10 and the point near the minimiser.
TEST_F(Solve, SolvesHardProblemsThatFletcherAloneDoesNot) {
  for (const Hard &h : kHard) {
    SCOPED_TRACE(h.name);
    Point x = h.x0;
    const valley::result r = valley::solve(h.f, x);
    EXPECT_EQ(r.status, h.status) << valley::to_string(r.status);
    EXPECT_LT(r.value, 1e-10);
    for (std::size_t i = 0; i < x.size(); ++i)
      EXPECT_NEAR(x[i], h.xmin[i], h.xtol * std::max(1.0, std::fabs(h.xmin[i])));
  }
  // Plain Fletcher (the library's gradient) ends far from the minimum on the
  // badly scaled two, and with the scaled gradients as well.
  for (const Hard &h : {kHard[0], kHard[1]}) {
    SCOPED_TRACE(h.name);
    for (valley::differences differences :
         {valley::differences::fixed, valley::differences::scaled, valley::differences::forward}) {
      Point x = h.x0;
      valley::options o;
      o.differences = differences;
      const valley::result r = valley::minimize(valley::method::fletcher, h.f, x, o);
      EXPECT_GT(r.value, 1e-2);
    }
  }
}

}  // namespace
