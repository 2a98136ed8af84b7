// valley::solve, the composed strategy of the C++ front end: that it is
// exactly its stages run one after another (same points, summed counters),
// that the stage that ends the call gives the status, that the budget spans
// the stages, that the run state is restored and the run lock held for the
// whole call, and that it solves badly scaled and curved problems on which
// a plain Fletcher run stops far from the minimum.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "valley.h"
#include "valley.hpp"

namespace {

using Point = std::vector<double>;

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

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

struct Hard {
  const char *name;
  double (*f)(valley::point);
  Point x0, xmin;
  double xtol;  // relative distance to xmin accepted (Powell's valley is flat along x2)
};
const Hard kHard[] = {
    {"Powell badly scaled", PowellBadlyScaled, {0, 1}, {1.098159329699759e-05, 9.106146739866478}, 1e-3},
    {"Brown badly scaled", BrownBadlyScaled, {1, 1}, {1e6, 2e-6}, 1e-5},
    {"Rosenbrock", Rosenbrock, {-1.2, 1}, {1, 1}, 1e-5},
    {"Helical valley", HelicalValley, {-1, 0, 0}, {1, 0, 0}, 1e-5},
};

class Solve : public ::testing::Test {
 protected:
  void SetUp() override { ExpectPristine(); }
  void TearDown() override {
    ExpectPristine();
    SetMaxIteration(0);
    SetMinimizeCallBack(nullptr);
    SetGrad(Grad);
    SetHesse(Hesse);
    AllowMinimize();
  }
  static void ExpectPristine() {
    EXPECT_EQ(maxiteration, 0);
    EXPECT_EQ(Minimize_callback, nullptr);
    EXPECT_EQ(grad, &Grad);
    EXPECT_EQ(hesse, &Hesse);
    EXPECT_EQ(minimize_stop, 0);
  }
};

// The documented composition replayed stage by stage through minimize.
struct Replay {
  Point x;
  valley::result stages[3];
};
Replay ReplayStages(double (*f)(valley::point), Point x, const valley::options &base) {
  Replay out;
  valley::options o = base;
  o.max_iterations = 2;
  out.stages[0] = valley::minimize(valley::method::rosen, f, x, o);
  o = base;
  o.gradient = valley::scaled_gradient;
  out.stages[1] = valley::minimize(valley::method::davidon, f, x, o);
  out.stages[2] = valley::minimize(valley::method::rosen, f, x, base);
  out.x = x;
  return out;
}

TEST_F(Solve, IsItsStagesInOrderWithSummedCounters) {
  for (const Hard &h : {kHard[0], kHard[2], kHard[3]}) {
    SCOPED_TRACE(h.name);
    const Replay replay = ReplayStages(h.f, h.x0, {});
    // The first stage ends by its own limit of two iterations.
    ASSERT_EQ(replay.stages[0].status, valley::status::iteration_limit);
    ASSERT_EQ(replay.stages[1].status, valley::status::converged);
    ASSERT_EQ(replay.stages[2].status, valley::status::converged);

    Point x = h.x0;
    const valley::result r = valley::solve(h.f, x);
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_TRUE(SameBits(x[i], replay.x[i])) << i;
    EXPECT_TRUE(SameBits(r.value, replay.stages[2].value));
    EXPECT_EQ(r.status, valley::status::converged);
    long long evaluations = 0, gradient_calls = 0, hessian_calls = 0;
    int iterations = 0, runs = 0;
    for (const valley::result &s : replay.stages) {
      evaluations += s.evaluations;
      gradient_calls += s.gradient_calls;
      hessian_calls += s.hessian_calls;
      iterations += s.iterations;
      runs += s.runs;
    }
    EXPECT_EQ(r.evaluations, evaluations);
    EXPECT_EQ(r.gradient_calls, gradient_calls);
    EXPECT_GT(r.gradient_calls, 0);
    EXPECT_EQ(r.hessian_calls, 0);
    EXPECT_EQ(hessian_calls, 0);
    EXPECT_EQ(r.iterations, iterations);
    EXPECT_EQ(r.runs, 3);
    EXPECT_EQ(runs, 3);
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
  EXPECT_GT(calls, 0);
  EXPECT_EQ(r.evaluations, evaluations);
  EXPECT_NEAR(x[0], 1.0, 1e-6);
  EXPECT_NEAR(x[1], 1.0, 1e-6);
}

TEST_F(Solve, TheStageThatEndsTheCallGivesTheStatusAndSkipsTheRest) {
  // A stop from the progress callable at the first gate of the second run.
  {
    Point x{-1.2, 1};
    int first_gates = 0;
    valley::options o;
    o.progress = [&](const valley::progress_info &info) {
      if (info.iteration == 0) ++first_gates;
      return first_gates == 2 ? valley::control::stop : valley::control::proceed;
    };
    const valley::result r = valley::solve(Rosenbrock, x, o);
    EXPECT_EQ(r.status, valley::status::stopped_by_callback);
    EXPECT_EQ(r.runs, 2);
    EXPECT_EQ(r.gradient_calls, 0);  // the gradient stage ended at its first gate
    EXPECT_EQ(first_gates, 2);
  }
  // The caller's iteration limit ends the gradient stage; the polish is
  // skipped. A limit of three still lets the first stage end by its own two.
  {
    Point x{-1.2, 1};
    int first_gates = 0;
    valley::options o;
    o.max_iterations = 3;
    o.progress = [&](const valley::progress_info &info) {
      if (info.iteration == 0) ++first_gates;
      return valley::control::proceed;
    };
    const valley::result r = valley::solve(Rosenbrock, x, o);
    EXPECT_EQ(r.status, valley::status::iteration_limit);
    EXPECT_EQ(r.runs, 2);
    EXPECT_EQ(first_gates, 2);
    EXPECT_EQ(r.iterations, 2 + 3);
    EXPECT_GT(r.gradient_calls, 0);
  }
  // A caller's limit of one is below the first stage's own: the first stage
  // ends by the caller's limit, and that ends the call.
  {
    Point x{-1.2, 1};
    valley::options o;
    o.max_iterations = 1;
    const valley::result r = valley::solve(Rosenbrock, x, o);
    EXPECT_EQ(r.status, valley::status::iteration_limit);
    EXPECT_EQ(r.runs, 1);
    EXPECT_EQ(r.iterations, 1);
  }
  // A non-finite value in the gradient stage.
  {
    Point x{-1.2, 1};
    bool in_gradient_stage = false;
    valley::options o;
    o.gradient = [&](valley::point p, valley::span<double> g) {
      in_gradient_stage = true;
      valley::scaled_gradient([](double *q) { return Rosenbrock(valley::point(q, 2)); },
                              const_cast<double *>(p.data()), g.data(), 2);
    };
    const valley::result r = valley::solve(
        [&](valley::point p) {
          return in_gradient_stage ? std::numeric_limits<double>::quiet_NaN() : Rosenbrock(p);
        },
        x, o);
    EXPECT_EQ(r.status, valley::status::non_finite);
    EXPECT_EQ(r.runs, 2);
  }
}

TEST_F(Solve, TheBudgetCoversTheWholeCall) {
  Point x0{-1.2, 1};
  Point x = x0;
  const valley::result full = valley::solve(Rosenbrock, x);
  const Replay replay = ReplayStages(Rosenbrock, x0, {});
  const long long first = replay.stages[0].evaluations;
  const long long second = first + replay.stages[1].evaluations;
  ASSERT_LT(first + 20, second);
  ASSERT_LT(second + 20, full.evaluations);

  // A budget spent in the second stage: a per-stage budget would let that
  // stage run to its end.
  {
    Point y = x0;
    long long last_seen = -1;
    bool monotone = true;
    valley::options o;
    o.max_evaluations = first + 10;
    o.progress = [&](const valley::progress_info &info) {
      monotone = monotone && info.evaluations >= last_seen;
      last_seen = info.evaluations;
      return valley::control::proceed;
    };
    const valley::result r = valley::solve(Rosenbrock, y, o);
    EXPECT_EQ(r.status, valley::status::budget_exhausted);
    EXPECT_EQ(r.runs, 2);
    EXPECT_GE(r.evaluations, o.max_evaluations);
    EXPECT_LT(r.evaluations, second);
    EXPECT_TRUE(monotone);  // the progress count runs on across the stages
    EXPECT_GE(last_seen, o.max_evaluations);
  }
  // A budget that the polish's first evaluation spends: its first gate
  // stops it.
  {
    Point y = x0;
    valley::options o;
    o.max_evaluations = second + 1;
    const valley::result r = valley::solve(Rosenbrock, y, o);
    EXPECT_EQ(r.status, valley::status::budget_exhausted);
    EXPECT_EQ(r.runs, 3);
    EXPECT_EQ(r.evaluations, second + 1);
    EXPECT_EQ(r.iterations, replay.stages[0].iterations + replay.stages[1].iterations);
  }
  // A budget spent in the first stage ends the call there.
  {
    Point y = x0;
    valley::options o;
    o.max_evaluations = 3;
    const valley::result r = valley::solve(Rosenbrock, y, o);
    EXPECT_EQ(r.status, valley::status::budget_exhausted);
    EXPECT_EQ(r.runs, 1);
    EXPECT_EQ(r.gradient_calls, 0);
  }
}

int g_callback_calls = 0;
void HostCallback(double, double *, int) { ++g_callback_calls; }
void HostGrad(ObjectiveFunc f, double *x, double *g, int n) { Grad(f, x, g, n); }
void HostHesse(ObjectiveFunc f, double *x, double **H, int n) { Hesse(f, x, H, n); }

TEST_F(Solve, RestoresTheRunStateAfterEveryEnd) {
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

TEST_F(Solve, HoldsTheRunLockAcrossAllStages) {
  // A run started from inside any stage is refused.
  int refused = 0, runs = 0;
  valley::options o;
  o.progress = [&](const valley::progress_info &info) {
    if (info.iteration != 0) return valley::control::proceed;
    ++runs;
    Point inner{1, 1};
    try {
      valley::minimize(valley::method::rosen, Rosenbrock, inner);
    } catch (const std::logic_error &) {
      ++refused;
    }
    try {
      valley::solve(Rosenbrock, inner);
    } catch (const std::logic_error &) {
      ++refused;
    }
    return valley::control::proceed;
  };
  Point x{-1.2, 1};
  EXPECT_EQ(valley::solve(Rosenbrock, x, o).status, valley::status::converged);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(refused, 6);

  // A run from another thread, started during the first stage, waits for
  // the whole call: it never runs between two stages.
  std::atomic<bool> other_started{false}, other_ran{false};
  bool other_ran_inside = false;
  std::thread other;
  valley::options t;
  t.progress = [&](const valley::progress_info &) {
    if (!other_started.exchange(true)) {
      other = std::thread([&] {
        Point y{-1.2, 1};
        valley::minimize(valley::method::rosen,
                         [&](valley::point p) {
                           other_ran = true;
                           return Rosenbrock(p);
                         },
                         y);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block on the lock
    }
    other_ran_inside = other_ran_inside || other_ran.load();
    return valley::control::proceed;
  };
  x = {-1.2, 1};
  EXPECT_EQ(valley::solve(Rosenbrock, x, t).status, valley::status::converged);
  other.join();
  EXPECT_TRUE(other_ran.load());
  EXPECT_FALSE(other_ran_inside);
}

TEST_F(Solve, RejectsRestart) {
  Point x{-1.2, 1};
  valley::options o;
  o.restart = true;
  EXPECT_THROW(valley::solve(Rosenbrock, x, o), std::invalid_argument);
  EXPECT_TRUE(SameBits(x[0], -1.2));
}

// Solved: f below 1e-10 and the point near the minimiser.
TEST_F(Solve, SolvesHardProblemsThatFletcherAloneDoesNot) {
  for (const Hard &h : kHard) {
    SCOPED_TRACE(h.name);
    Point x = h.x0;
    const valley::result r = valley::solve(h.f, x);
    EXPECT_EQ(r.status, valley::status::converged);
    EXPECT_LT(r.value, 1e-10);
    for (std::size_t i = 0; i < x.size(); ++i)
      EXPECT_NEAR(x[i], h.xmin[i], h.xtol * std::max(1.0, std::fabs(h.xmin[i])));
  }
  // Plain Fletcher (the library's gradient) ends far from the minimum on the
  // badly scaled two, and with the scaled gradient as well.
  for (const Hard &h : {kHard[0], kHard[1]}) {
    SCOPED_TRACE(h.name);
    for (bool scaled : {false, true}) {
      Point x = h.x0;
      valley::options o;
      if (scaled) o.gradient = valley::scaled_gradient;
      const valley::result r = valley::minimize(valley::method::fletcher, h.f, x, o);
      EXPECT_GT(r.value, 1e-2);
    }
  }
  // On the curved two plain Fletcher converges, but less closely.
  for (const Hard &h : {kHard[2], kHard[3]}) {
    SCOPED_TRACE(h.name);
    Point a = h.x0, b = h.x0;
    const valley::result fletcher = valley::minimize(valley::method::fletcher, h.f, a);
    const valley::result solved = valley::solve(h.f, b);
    EXPECT_LT(solved.value, fletcher.value / 100);
  }
}

}  // namespace
