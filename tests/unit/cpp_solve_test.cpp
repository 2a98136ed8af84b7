// valley::solve, the composed strategy of the C++ front end: that it is
// exactly its documented steps (a probe of the gradient, the Rosen start
// where the first trial step would be long, Davidon, a second probe, the
// polish where the gradient is not small, the point put back after a
// non-finite Davidon end), replayed through minimize and explicit probes;
// that each decision goes the documented way on either side of its
// threshold; that the stage that ends the call gives the status; that the
// budget spans the probes and the stages; that the legacy run state is left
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
// Parabolas that are undefined (NaN) around their minimiser 0, where the
// first line search of a gradient method lands exactly, while its trial
// points and a direction-set method's steps stay outside.
double HoledParabola(valley::point x) { return std::fabs(x[0]) < 0.05 ? kNaN : x[0] * x[0]; }
double SteepHoledParabola(valley::point x) {
  return std::fabs(x[0]) < 0.05 ? kNaN : 1000.0 * x[0] * x[0];
}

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

// The probe as the documentation describes it: the default gradient,
// valley::scaled_forward_gradient, called directly on a counting objective.
double (*g_probed)(valley::point) = nullptr;
std::size_t g_probed_n = 0;
long long g_probe_evaluations = 0;
double ProbedObjective(double *x) {
  ++g_probe_evaluations;
  return g_probed(valley::point(x, g_probed_n));
}
Point ProbeGradient(double (*f)(valley::point), Point x, long long &evaluations) {
  g_probed = f;
  g_probed_n = x.size();
  g_probe_evaluations = 0;
  Point g(x.size(), kNaN);
  valley::scaled_forward_gradient(ProbedObjective, x.data(), g.data(), static_cast<int>(x.size()));
  evaluations = g_probe_evaluations;
  return g;
}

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
  bool rosen_start = false, davidon_non_finite = false, polish = false;
};

void AddStage(valley::result &total, const valley::result &r) {
  total.value = r.value;
  total.status = r.status;
  total.iterations += r.iterations;
  total.runs += r.runs;
  total.evaluations += r.evaluations;
  total.gradient_calls += r.gradient_calls;
  total.hessian_calls += r.hessian_calls;
}

// Whether the library made its final check after a run: where the method
// ended by its own test at a finite point.
bool Checked(valley::status s) { return s == valley::status::converged || s == valley::status::stalled; }

// The steps of valley::solve without limits, one minimize call per stage.
// Every minimize call ends with the final check where its method ended by
// its own test, 2n evaluations and a gradient; solve makes that check once,
// after its last stage, so the replay counts each stage without it and adds
// the last one's.
Replay ReplaySolve(double (*f)(valley::point), Point x) {
  Replay out;
  const std::size_t n = x.size();
  const long long check = 2 * static_cast<long long>(n);
  auto probe = [&] {
    long long evaluations = 0;
    Point g = ProbeGradient(f, x, evaluations);
    EXPECT_EQ(evaluations, static_cast<long long>(n + 1));
    out.total.evaluations += evaluations;
    out.total.gradient_calls += 1;
    return g;
  };
  valley::result last;
  auto stage = [&](valley::method m, int max_iterations) {
    valley::options o;
    o.gradient = valley::scaled_forward_gradient;
    o.max_iterations = max_iterations;
    const long long spent = out.total.evaluations;
    o.progress = [&out, spent](const valley::progress_info &info) {
      out.trace.Record(spent, info);
      return valley::control::proceed;
    };
    valley::result r = valley::minimize(m, f, x, o);
    last = r;
    if (Checked(r.status)) {
      r.evaluations -= check;
      r.gradient_calls -= 1;
    }
    AddStage(out.total, r);
    return r;
  };

  Point g = probe();
  double squares = 0, size = 1;
  for (std::size_t i = 0; i < n; ++i) {
    squares += g[i] * g[i];
    size = std::max(size, std::fabs(x[i]));
  }
  out.rosen_start = 0.1 * std::sqrt(squares) > 5 * size;
  if (out.rosen_start) {
    const valley::result r = stage(valley::method::rosen, 2);
    EXPECT_TRUE(r.status == valley::status::iteration_limit || Checked(r.status));
  }
  const Point before = x;
  const valley::result davidon = stage(valley::method::davidon, 0);
  if (davidon.status == valley::status::non_finite) {
    out.davidon_non_finite = true;
    x = before;
    out.polish = true;
  } else {
    EXPECT_TRUE(Checked(davidon.status)) << valley::to_string(davidon.status);
    g = probe();
    bool small = true;
    for (std::size_t i = 0; i < n; ++i)
      small = small && std::fabs(g[i]) * std::max(1.0, std::fabs(x[i])) <=
                           0.1 * std::max(1.0, std::fabs(davidon.value));
    out.polish = !small;
  }
  if (out.polish) stage(valley::method::rosen, 0);
  // solve's own final check, at the last stage's point and value: the
  // same check as that stage's.
  if (Checked(last.status)) {
    out.total.evaluations += check;
    out.total.gradient_calls += 1;
  }
  out.total.status = last.status;
  out.total.gradient_measure = last.gradient_measure;
  out.x = x;
  return out;
}

struct Case {
  const char *name;
  double (*f)(valley::point);
  Point x0;
  // The branches the case is there to take.
  bool rosen_start, davidon_non_finite, polish;
  valley::status status;
};
constexpr auto kConverged = valley::status::converged;
// The holed parabolas end at the rim of the hole, where a probe of the final
// check evaluates NaN: not a point the check can call a minimum.
constexpr auto kStalled = valley::status::stalled;
const Case kCases[] = {
    {"Rosenbrock: steep start, small final gradient", Rosenbrock, {-1.2, 1}, true, false, false,
     kConverged},
    {"Powell badly scaled: steep start, polish", PowellBadlyScaled, {0, 1}, true, false, true,
     kConverged},
    {"Beale: gentle start, small final gradient", Beale, {1, 1}, false, false, false, kConverged},
    {"Powell badly scaled near its valley: gentle start, polish", PowellBadlyScaled, {1e-4, 1},
     false, false, true, kConverged},
    {"holed parabola: gentle start, non-finite Davidon", HoledParabola, {1}, false, true, true,
     kStalled},
    {"steep holed parabola: steep start, non-finite Davidon", SteepHoledParabola, {1}, true, true,
     true, kStalled},
};

TEST_F(Solve, IsItsDocumentedStepsReplayedThroughMinimize) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const Replay replay = ReplaySolve(c.f, c.x0);
    ASSERT_EQ(replay.rosen_start, c.rosen_start);
    ASSERT_EQ(replay.davidon_non_finite, c.davidon_non_finite);
    ASSERT_EQ(replay.polish, c.polish);

    Point x = c.x0;
    Trace trace;
    valley::options o;
    o.progress = [&](const valley::progress_info &info) {
      trace.Record(0, info);
      return valley::control::proceed;
    };
    const valley::result r = valley::solve(c.f, x, o);
    EXPECT_TRUE(SamePoint(x, replay.x));
    EXPECT_TRUE(SameBits(r.value, replay.total.value));
    EXPECT_EQ(r.status, replay.total.status);
    EXPECT_EQ(r.status, c.status) << valley::to_string(r.status);
    EXPECT_TRUE(SameBits(r.gradient_measure, replay.total.gradient_measure));
    EXPECT_TRUE(std::isfinite(r.value));
    EXPECT_EQ(r.evaluations, replay.total.evaluations);
    EXPECT_EQ(r.gradient_calls, replay.total.gradient_calls);
    EXPECT_EQ(r.hessian_calls, 0);
    EXPECT_EQ(r.iterations, replay.total.iterations);
    EXPECT_EQ(r.runs, replay.total.runs);
    EXPECT_EQ(r.runs, 1 + int(c.rosen_start) + int(c.polish));
    // Stage by stage: where each began, and the evaluations of the whole
    // call (the probes included) at its first gate.
    EXPECT_EQ(trace.evaluations, replay.trace.evaluations);
    ASSERT_EQ(trace.points.size(), replay.trace.points.size());
    for (std::size_t k = 0; k < trace.points.size(); ++k)
      EXPECT_TRUE(SamePoint(trace.points[k], replay.trace.points[k])) << "run " << k;
    // The first run begins after the first probe's n + 1 evaluations and
    // its own first one.
    ASSERT_FALSE(trace.evaluations.empty());
    EXPECT_EQ(trace.evaluations[0], static_cast<long long>(c.x0.size() + 2));
  }
}

// ---- The two decisions, on either side of their thresholds --------------------

// k (x0 - 3)^2 + (x1 - s)^2 from (0, s) with its exact gradient: the first
// trial step, 0.1 |g| = 0.6 k, is long when it exceeds 5 max(1, |s|).
struct Steepness {
  double k, s;
  bool long_step;
};
const Steepness kSteepness[] = {
    {8, 0, false},      // 4.8 <= 5
    {9, 0, true},       // 5.4 > 5
    {9, 0.5, true},     // max(1, |x_i|) is at least 1
    {800, 100, false},  // 480 <= 500: the largest coordinate sets the scale
    {900, 100, true},   // 540 > 500
    {900, -100, true},  // its magnitude
    {900, -1000, false},
};

TEST_F(Solve, RunsTheRosenStartWhereTheFirstTrialStepWouldBeLong) {
  for (const Steepness &c : kSteepness) {
    SCOPED_TRACE("k = " + std::to_string(c.k) + ", s = " + std::to_string(c.s));
    auto f = [&](valley::point x) {
      const double a = x[0] - 3, b = x[1] - c.s;
      return c.k * a * a + b * b;
    };
    // Gradient calls by the run in which they were made (0: before any).
    std::vector<int> calls_in_run(1, 0);
    valley::options o;
    o.gradient = [&](valley::point x, valley::span<double> g) {
      ++calls_in_run.back();
      g[0] = 2 * c.k * (x[0] - 3);
      g[1] = 2 * (x[1] - c.s);
    };
    o.progress = [&](const valley::progress_info &info) {
      if (info.iteration == 0) calls_in_run.push_back(0);
      return valley::control::proceed;
    };
    Point x{0, c.s};
    const valley::result r = valley::solve(f, x, o);
    EXPECT_EQ(r.status, valley::status::converged);
    EXPECT_NEAR(x[0], 3, 1e-6);
    EXPECT_EQ(calls_in_run[0], 1);  // the probe at the start
    ASSERT_GE(calls_in_run.size(), 2u);
    if (c.long_step) {
      // A first run without gradients (Rosen), then Davidon with them.
      EXPECT_EQ(calls_in_run[1], 0);
      ASSERT_GE(calls_in_run.size(), 3u);
      EXPECT_GT(calls_in_run[2], 0);
    } else {
      EXPECT_GT(calls_in_run[1], 0);  // Davidon first
    }
    EXPECT_EQ(r.runs, static_cast<int>(calls_in_run.size()) - 1);
  }
}

// (x - x0 - 3)^2 + c from x0 with the negated gradient: Davidon's first line
// search goes uphill and fails, so the stage ends where it began and the
// second probe sees |g| = 6 there. The polish runs when
// 6 max(1, |x0|) > 0.1 max(1, |9 + c|).
struct Smallness {
  double x0, c;
  bool polish;
};
const Smallness kSmallness[] = {
    {0, 50, true},     // 6 > 5.9
    {0, 52, false},    // 6 <= 6.1
    {0, -69, false},   // |f| = 60 counts: 6 <= 6
    {0, -68, true},    // 6 > 5.9
    {0, -8.5, true},   // max(1, |f|) is at least 1
    {10, 580, true},   // 60 > 58.9: the point's size scales the gradient
    {10, 600, false},  // 60 <= 60.9
    {-10, 600, false},
};

TEST_F(Solve, PolishesWhereTheGradientAtDavidonsPointIsNotSmall) {
  for (const Smallness &c : kSmallness) {
    SCOPED_TRACE("x0 = " + std::to_string(c.x0) + ", c = " + std::to_string(c.c));
    const double target = c.x0 + 3;
    auto f = [&](valley::point x) {
      const double a = x[0] - target;
      return a * a + c.c;
    };
    valley::options o;
    o.gradient = [&](valley::point x, valley::span<double> g) { g[0] = -2 * (x[0] - target); };
    Point x{c.x0};
    const valley::result r = valley::solve(f, x, o);
    if (c.polish) {
      EXPECT_EQ(r.status, valley::status::converged);
      EXPECT_EQ(r.runs, 2);
      EXPECT_NEAR(x[0], target, 1e-4);
      EXPECT_LT(r.value, 9 + c.c);
    } else {
      // The final check sees the host's gradient of magnitude 6 at x0, the
      // measure 6 max(1, |x0|) / max(1, |f|): far from a minimum, whatever
      // the polish decision's threshold made of it.
      EXPECT_EQ(r.status, valley::status::stalled);
      EXPECT_EQ(r.runs, 1);
      EXPECT_TRUE(SameBits(x[0], c.x0));
      EXPECT_TRUE(SameBits(r.value, 9 + c.c));
      EXPECT_TRUE(SameBits(r.gradient_measure,
                           6 * std::max(1.0, std::fabs(c.x0)) / std::max(1.0, std::fabs(9 + c.c))));
    }
    // The probes at the start and at Davidon's point, Davidon's one, and
    // the final check's.
    EXPECT_EQ(r.gradient_calls, 4);
  }
}

// A Davidon stage that ends on a NaN hands the polish the point where it
// began, not its own; the polish's end is the call's.
TEST_F(Solve, ANonFiniteDavidonEndGoesBackToWhereItBeganAndPolishes) {
  for (double (*f)(valley::point) : {HoledParabola, SteepHoledParabola}) {
    Point alone{1};
    valley::options d;
    d.gradient = valley::scaled_forward_gradient;
    ASSERT_EQ(valley::minimize(valley::method::davidon, f, alone, d).status,
              valley::status::non_finite);

    Point x{1};
    Trace trace;
    valley::options o;
    o.progress = [&](const valley::progress_info &info) {
      trace.Record(0, info);
      return valley::control::proceed;
    };
    const valley::result r = valley::solve(f, x, o);
    // The polish ends at the rim of the hole, where the final check's probe
    // below the point evaluates NaN.
    EXPECT_EQ(r.status, valley::status::stalled);
    EXPECT_TRUE(std::isfinite(r.value));
    EXPECT_GE(std::fabs(x[0]), 0.05);
    EXPECT_LT(std::fabs(x[0]), 0.1);
    ASSERT_GE(trace.points.size(), 2u);
    const std::size_t polish = trace.points.size() - 1, davidon = polish - 1;
    EXPECT_TRUE(SamePoint(trace.points[polish], trace.points[davidon]));
    EXPECT_TRUE(std::isfinite(trace.points[polish][0]));
  }
}

// A Davidon run that the caller's stop ends on a NaN value ends the call
// there: the stop is not overridden by the restore-and-polish of a NaN end.
TEST_F(Solve, AStoppedDavidonRunWithANonFiniteValueEndsTheCall) {
  // NaN at the start point only; the caller's gradient is small there, so
  // no Rosen start runs and Davidon's first gate sees the NaN value.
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
  EXPECT_EQ(r.gradient_calls, 1);  // the start probe only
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
  int iterations;      // summed over the runs; -1: not checked
};
constexpr auto kStop = valley::status::stopped_by_callback;
constexpr auto kLimit = valley::status::iteration_limit;
const Ending kEndings[] = {
    // Stages: Rosenbrock Rosen start, Davidon; Powell badly scaled Rosen
    // start, Davidon, polish; Beale Davidon; Powell near its valley Davidon,
    // polish.
    {"a stop in the Rosen start", Rosenbrock, {-1.2, 1}, 0, 1, kStop, 1, 0},
    {"a stop in Davidon after the start", Rosenbrock, {-1.2, 1}, 0, 2, kStop, 2, 2},
    {"a stop in the polish", PowellBadlyScaled, {0, 1}, 0, 3, kStop, 3, -1},
    {"a stop in Davidon as the first run", Beale, {1, 1}, 0, 1, kStop, 1, 0},
    {"a stop in the polish after a gentle start", PowellBadlyScaled, {1e-4, 1}, 0, 2, kStop, 2, -1},
    // The caller's limit below the start's own two ends the call there; at
    // two it is the caller's that ends it; at three the start ends by its
    // own two and Davidon by the caller's three.
    {"a limit of one in the Rosen start", Rosenbrock, {-1.2, 1}, 1, 0, kLimit, 1, 1},
    {"a limit of two in the Rosen start", Rosenbrock, {-1.2, 1}, 2, 0, kLimit, 1, 2},
    {"a limit of three in Davidon", Rosenbrock, {-1.2, 1}, 3, 0, kLimit, 2, 5},
    {"a limit of one in Davidon as the first run", Beale, {1, 1}, 1, 0, kLimit, 1, 1},
    {"a limit of two in the polish", PowellBadlyScaled, {1e-4, 1}, 2, 0, kLimit, 2, -1},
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
    if (c.iterations >= 0) {
      EXPECT_EQ(r.iterations, c.iterations);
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
  EXPECT_GT(calls, 2);  // the probes use it too
  EXPECT_EQ(r.evaluations, evaluations);
  EXPECT_NEAR(x[0], 1.0, 1e-6);
  EXPECT_NEAR(x[1], 1.0, 1e-6);
}

// ---- The budget -------------------------------------------------------------------

TEST_F(Solve, TheBudgetCoversTheWholeCallWithTheProbes) {
  // A budget of one: the probe's n + 1 evaluations are made, and the first
  // gate of the first stage, after its first evaluation, stops it.
  for (const Case &c : {kCases[0], kCases[2]}) {
    SCOPED_TRACE(c.name);
    Point x = c.x0;
    valley::options o;
    o.max_evaluations = 1;
    const valley::result r = valley::solve(c.f, x, o);
    EXPECT_EQ(r.status, valley::status::budget_exhausted);
    EXPECT_EQ(r.evaluations, static_cast<long long>(c.x0.size() + 2));
    EXPECT_EQ(r.gradient_calls, 1);
    EXPECT_EQ(r.runs, 1);
    EXPECT_EQ(r.iterations, 0);
    EXPECT_TRUE(SamePoint(x, c.x0));
  }

  // Rosenbrock: probe, Rosen start, Davidon over many cycles, probe, and
  // the final check's 2n = 4.
  const Replay rosenbrock = ReplaySolve(Rosenbrock, {-1.2, 1});
  ASSERT_EQ(rosenbrock.trace.evaluations.size(), 2u);
  const long long davidon_begins = rosenbrock.trace.evaluations[1] - 1;
  const long long davidon_ends = rosenbrock.total.evaluations - 3 - 4;
  ASSERT_LT(davidon_begins + 20, davidon_ends);
  // Spent inside Davidon: a per-stage budget would let it run to its end.
  {
    Point x{-1.2, 1};
    long long last_seen = -1;
    bool monotone = true;
    valley::options o;
    o.max_evaluations = davidon_begins + 10;
    o.progress = [&](const valley::progress_info &info) {
      monotone = monotone && info.evaluations >= last_seen;
      last_seen = info.evaluations;
      return valley::control::proceed;
    };
    const valley::result r = valley::solve(Rosenbrock, x, o);
    EXPECT_EQ(r.status, valley::status::budget_exhausted);
    EXPECT_EQ(r.runs, 2);
    EXPECT_GE(r.evaluations, o.max_evaluations);
    EXPECT_LT(r.evaluations, davidon_ends);
    EXPECT_TRUE(monotone);  // the progress count runs on across the stages
    EXPECT_EQ(last_seen, r.evaluations);
  }

  // Powell badly scaled: probe, Rosen start, Davidon, probe, polish. A
  // budget that the second probe spends, or that runs out with the polish's
  // first evaluation: the probe is made in full (it has no gate), and the
  // polish's first gate stops the call.
  const Replay powell = ReplaySolve(PowellBadlyScaled, {0, 1});
  ASSERT_EQ(powell.trace.evaluations.size(), 3u);
  const long long polish_begins = powell.trace.evaluations[2] - 1;
  for (long long budget : {polish_begins - 2, polish_begins, polish_begins + 1}) {
    SCOPED_TRACE(budget);
    Point x{0, 1};
    valley::options o;
    o.max_evaluations = budget;
    const valley::result r = valley::solve(PowellBadlyScaled, x, o);
    EXPECT_EQ(r.status, valley::status::budget_exhausted);
    EXPECT_EQ(r.runs, 3);
    EXPECT_EQ(r.evaluations, polish_begins + 1);
    // Every gradient of the whole call but the final check's, which a
    // budget end does not make.
    EXPECT_EQ(r.gradient_calls, powell.total.gradient_calls - 1);
    EXPECT_TRUE(SamePoint(x, powell.trace.points[2]));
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

  // An exception from the objective in the gradient stage.
  x = {-1.2, 1};
  int runs = 0;
  valley::options o;
  o.progress = [&](const valley::progress_info &info) {
    if (info.iteration == 0) ++runs;
    return valley::control::proceed;
  };
  EXPECT_THROW(valley::solve(
                   [&](valley::point p) {
                     if (runs == 2) throw std::runtime_error("objective failed");
                     return Rosenbrock(p);
                   },
                   x, o),
               std::runtime_error);
  EXPECT_EQ(runs, 2);
  expect_host_state();

  // An exception from the gradient in either probe, the first before any
  // stage and the second between Davidon and the polish, or from the final
  // check's gradient after the polish (the replay says which call is
  // which). No gradient is asked for after the one that threw.
  const long long last_call = ReplaySolve(PowellBadlyScaled, {0, 1}).total.gradient_calls;
  ASSERT_GE(last_call, 4);
  for (long long failing : {1LL, last_call - 1, last_call}) {
    SCOPED_TRACE(failing);
    long long calls = 0;
    valley::options p;
    p.gradient = [&](valley::point at, valley::span<double> g) {
      if (++calls == failing) throw std::domain_error("gradient failed");
      valley::scaled_forward_gradient(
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

TEST_F(Solve, RunsStartedFromEveryStageAndProbeWork) {
  // A minimize and a solve started from the first gate of every stage and
  // from every gradient call, in the probes and in Davidon: each gives what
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

TEST_F(Solve, AnotherThreadRunsWhileACallIsInsideAProbe) {
  // The first probe's gradient starts a run on another thread and waits for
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

TEST_F(Solve, RejectsRestart) {
  Point x{-1.2, 1};
  valley::options o;
  o.restart = true;
  int evaluations = 0;
  EXPECT_THROW(valley::solve(
                   [&](valley::point p) {
                     ++evaluations;
                     return Rosenbrock(p);
                   },
                   x, o),
               std::invalid_argument);
  EXPECT_TRUE(SameBits(x[0], -1.2));
  EXPECT_EQ(evaluations, 0);  // refused before the first probe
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
    for (GradFunc gradient : {static_cast<GradFunc>(nullptr), &valley::scaled_gradient,
                              &valley::scaled_forward_gradient}) {
      Point x = h.x0;
      valley::options o;
      o.gradient = gradient;
      const valley::result r = valley::minimize(valley::method::fletcher, h.f, x, o);
      EXPECT_GT(r.value, 1e-2);
    }
  }
}

}  // namespace
