// The PR+ conjugate-gradient driver (methods/nonlinear_cg/nonlinear_cg.h),
// through a run that records every call: its steps free of the objective's
// scale (bit for bit under scales that are powers of two, and scipy's
// initial-step-scaling case from 1e-50 to 1e50), every trial on the line of
// the direction the PR+ rule gives, starting at the step the quadratic
// through the last two values gives; plateaus and objectives unbounded below
// without a non-finite point evaluated; the chained Rosenbrock function from
// zero; and outcomes on the Moré-Garbow-Hillstrom problems beside scipy's
// CG, whose figures are scipy 1.10.1's (bench/compare/scipy_cg_newton.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "methods/nonlinear_cg/nonlinear_cg.h"
#include "mgh.h"
#include "support/method_run.h"
#include "support/smooth_cases.h"

namespace {

using Point = std::vector<double>;
using valley::End;
using valley::methods::CgTolerances;
using valley::methods::NonlinearCg;

constexpr CgTolerances kDefaults{1e-8, 1e-12, 1e-5};
constexpr CgTolerances kOff{-1, -1, -1};

bool Finite(const Point &p) {
  return std::all_of(p.begin(), p.end(), [](double v) { return std::isfinite(v); });
}

double Dot(const Point &a, const Point &b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

bool OwnEnd(const vt::MethodRun &run) { return run.end.has_value() && !run.gate_ended; }

// ---- Scale ----------------------------------------------------------------

// The extended Rosenbrock function times a power of two is the same problem
// in every bit but the exponent of its values: every trial point must be
// the same double. Nothing in the driver may mix the value's scale with the
// point's.
TEST(NonlinearCg, ScalingTheObjectiveByPowersOfTwoLeavesEveryPointBitForBit) {
  const int n = 4;
  auto run_at = [&](int exponent) {
    const double scale = std::ldexp(1.0, exponent);
    vt::MethodRun run(n, [scale](const double *x) { return scale * vt::Rosen(x, 4); });
    run.gradient = [scale](const double *x, double *g) {
      vt::RosenGradient(x, g, 4);
      for (int i = 0; i < 4; ++i) g[i] *= scale;
    };
    run.max_iterations = 40;
    Point x = {-1.2, 1, -1.2, 1};
    NonlinearCg(run, x.data(), n, kOff);
    return run;
  };
  const vt::MethodRun reference = run_at(0);
  ASSERT_GT(reference.steps.size(), 30u);
  for (int exponent : {-150, -60, -1, 1, 60, 150}) {
    SCOPED_TRACE("scale 2^" + std::to_string(exponent));
    const vt::MethodRun run = run_at(exponent);
    ASSERT_EQ(run.evaluated.size(), reference.evaluated.size());
    for (std::size_t k = 0; k < run.evaluated.size(); ++k)
      ASSERT_EQ(0, std::memcmp(run.evaluated[k].data(), reference.evaluated[k].data(),
                               n * sizeof(double)))
          << "evaluation " << k;
  }
}

// scipy's test_initial_step_scaling: f = s (x - 1)^2 from x = -1 for s from
// 1e-50 to 1e50, the gradient tolerance scaled with s where s < 1 (as scipy's
// test scales gtol). The first trial is one unit from the start whatever s,
// no trial leaves |x| <= 1e4, and the minimiser is reached in at most three
// iterations.
TEST(NonlinearCg, ScipysInitialStepScalingCaseFrom1em50To1e50) {
  for (double scale : {1e-50, 1e-12, 1e-1, 1.0, 1e1, 1e12, 1e50}) {
    SCOPED_TRACE("scale " + std::to_string(std::log10(scale)));
    vt::MethodRun run(1, [scale](const double *x) { return scale * (x[0] - 1) * (x[0] - 1); });
    run.gradient = [scale](const double *x, double *g) { g[0] = 2 * scale * (x[0] - 1); };
    Point x = {-1};
    NonlinearCg(run, x.data(), 1, {-1, -1, std::min(1.0, scale) * 1e-8});
    ASSERT_GE(run.evaluated.size(), 2u);
    EXPECT_NEAR(std::fabs(run.evaluated[1][0] + 1), 1.0, 1e-15);
    for (const Point &p : run.evaluated) EXPECT_LE(std::fabs(p[0]), 1e4);
    EXPECT_NEAR(x[0], 1.0, 1e-8);
    EXPECT_LE(run.gates, 3);
    ASSERT_TRUE(OwnEnd(run));
    EXPECT_TRUE(*run.end == End::kGradientTest || *run.end == End::kZeroGradient);
  }
}

// ---- The directions and the first trials ------------------------------------

// From the recorded steps and the exact gradients there, the direction each
// search must follow: -g at the start, after a failed search and after a
// restart (beta not positive, consecutive gradients far from orthogonal),
// else -g + beta d with beta the PR ratio.
// Every trial of a search lies on that line from the search's start; the
// first trial of the first search is one unit long, that of every later one
// the minimiser along the direction of the quadratic with the last step's
// curvature y's / s's (where that is positive); every step decreases enough.
TEST(NonlinearCg, EveryTrialLiesOnThePolakRibiereDirectionFromTheLastStepsCurvature) {
  const int n = 6;
  vt::MethodRun run(n, [](const double *x) { return vt::Rosen(x, 6); });
  run.gradient = [](const double *x, double *g) { vt::RosenGradient(x, g, 6); };
  run.max_iterations = 60;
  Point x(n, 0.0);
  x[0] = -1.2;
  const Point start = x;
  NonlinearCg(run, x.data(), n, kOff);
  ASSERT_EQ(run.gates, 60);

  auto gradient = [&](const Point &p) {
    Point g(n);
    vt::RosenGradient(p.data(), g.data(), n);
    return g;
  };
  Point at = start, g = gradient(start), d(n);
  for (int i = 0; i < n; ++i) d[i] = -g[i];
  double f_before = 0, f_at = vt::Rosen(start.data(), n), kappa = 0;
  bool stepped = false;
  int first_trials_checked = 0;
  for (int k = 0; k < run.gates; ++k) {
    SCOPED_TRACE("search " + std::to_string(k));
    const std::size_t steps_before = run.gate_steps[static_cast<std::size_t>(k)];
    if (k > 0 && steps_before == run.gate_steps[static_cast<std::size_t>(k - 1)]) {
      // The last search failed: the driver goes along -g from the same point.
      for (int i = 0; i < n; ++i) d[i] = -g[i];
    }
    if (Dot(g, d) >= 0) for (int i = 0; i < n; ++i) d[i] = -g[i];
    const double slope = Dot(g, d);
    const std::size_t from = run.gate_evaluations[static_cast<std::size_t>(k)];
    const std::size_t to = k + 1 < run.gates ? run.gate_evaluations[static_cast<std::size_t>(k + 1)]
                                             : run.evaluated.size();
    ASSERT_LT(from, to);
    const double dd = Dot(d, d);
    for (std::size_t e = from; e < to; ++e) {
      const Point &p = run.evaluated[e];
      Point delta(n);
      for (int i = 0; i < n; ++i) delta[i] = p[i] - at[i];
      const double a = Dot(delta, d) / dd;
      EXPECT_GT(a, 0);
      for (int i = 0; i < n; ++i)
        EXPECT_NEAR(p[i], at[i] + a * d[i], 1e-13 * (1 + std::fabs(at[i]))) << "trial " << e;
      if (e == from) {
        double expected = 1.0 / std::sqrt(dd);
        if (stepped) {
          expected = -slope / (kappa * dd);
          if (!(expected > 0)) expected = 1.01 * 2 * (f_at - f_before) / slope;
        }
        if (expected > 0 && std::isfinite(expected)) {
          EXPECT_NEAR(a, expected, 1e-9 * expected);
          ++first_trials_checked;
        }
      }
    }
    // The step this search made, if any, and the next direction.
    const std::size_t steps_after =
        k + 1 < run.gates ? run.gate_steps[static_cast<std::size_t>(k + 1)] : run.steps.size();
    if (steps_after == steps_before) continue;
    ASSERT_EQ(steps_after, steps_before + 1);
    const Point &next = run.steps[steps_before];
    const Point gn = gradient(next);
    const double f_next = run.step_values[steps_before];
    {
      Point delta(n);
      for (int i = 0; i < n; ++i) delta[i] = next[i] - at[i];
      const double a = Dot(delta, d) / dd;
      EXPECT_LE(f_next, f_at + 1e-4 * a * slope + 1e-12 * std::fabs(f_at)) << "sufficient decrease";
    }
    const double old_gg = Dot(g, g), new_old = Dot(gn, g), new_new = Dot(gn, gn);
    {
      Point step(n), change(n);
      for (int i = 0; i < n; ++i) {
        step[i] = next[i] - at[i];
        change[i] = gn[i] - g[i];
      }
      kappa = Dot(step, change) / Dot(step, step);
    }
    double beta = (new_new - new_old) / old_gg;
    if (!(beta > 0)) beta = 0;
    if (std::fabs(new_old) >= 0.2 * new_new) beta = 0;
    for (int i = 0; i < n; ++i) d[i] = -gn[i] + beta * d[i];
    f_before = f_at;
    f_at = f_next;
    at = next;
    g = gn;
    stepped = true;
  }
  EXPECT_GT(first_trials_checked, 50);
}

// ---- Plateaus and falls without end ----------------------------------------

// scipy's test_cg_cornercase: f = 2.5 (1 - exp(-1.5 (r - 0.5)))^2 from 71
// starts on [-0.75, 3], the farther ones on the flat shelf of the
// exponential, with the forward differences the run takes without a
// gradient: every run reaches 0.5, no point evaluated is infinite.
TEST(NonlinearCg, ScipysCornerCaseReachesTheMinimiserFromTheShelf) {
  for (int k = 0; k < 71; ++k) {
    const double x0 = -0.75 + 3.75 * k / 70;
    SCOPED_TRACE("start " + std::to_string(x0));
    vt::MethodRun run(1, [](const double *r) {
      const double e = 1 - std::exp(-1.5 * (r[0] - 0.5));
      return 2.5 * e * e;
    });
    Point x = {x0};
    NonlinearCg(run, x.data(), 1, kDefaults);
    ASSERT_TRUE(OwnEnd(run));
    EXPECT_NEAR(x[0], 0.5, 0.5e-5);
    for (const Point &p : run.evaluated) ASSERT_TRUE(Finite(p));
  }
}

// A plateau whose gradient says "down": f is 1 everywhere, the host's
// gradient (-1, 0). No trial value falls below 1, so none counts as a
// decrease: the trials stay within the first one's unit length on the ray,
// the search gives up within its 20 values, and the run ends there, never
// doubling its way to infinity.
TEST(NonlinearCg, EqualValuesOnAPlateauNeverGrowTheStep) {
  vt::MethodRun run(2, [](const double *) { return 1.0; });
  run.gradient = [](const double *, double *g) {
    g[0] = -1;
    g[1] = 0;
  };
  Point x = {3, 4};
  NonlinearCg(run, x.data(), 2, kDefaults);
  ASSERT_TRUE(OwnEnd(run));
  EXPECT_EQ(*run.end, End::kLineSearch);
  EXPECT_TRUE(run.steps.empty());
  EXPECT_EQ(x, (Point{3, 4}));
  ASSERT_GE(run.evaluated.size(), 2u);
  EXPECT_LE(run.evaluated.size(), 1u + 20u);
  for (std::size_t e = 1; e < run.evaluated.size(); ++e) {
    EXPECT_GT(run.evaluated[e][0], 3);
    EXPECT_LE(run.evaluated[e][0], 4);
    EXPECT_EQ(run.evaluated[e][1], 4);
  }
}

// Objectives that fall without end: a plane, and scipy's test_bfgs_infinite
// function -exp(-x), whose values overflow to -inf. The steps grow until the
// doubles run out; no point with an infinite coordinate is ever evaluated,
// every accepted value is finite, and the run ends by its own test.
TEST(NonlinearCg, FallingWithoutEndNeverEvaluatesANonFinitePoint) {
  struct Case {
    const char *name;
    double (*f)(const double *);
    void (*g)(const double *, double *);
  };
  const Case cases[] = {
      {"plane", [](const double *x) { return -x[0] + 0.5 * x[1]; },
       [](const double *, double *g) {
         g[0] = -1;
         g[1] = 0.5;
       }},
      {"-exp(-x)", [](const double *x) { return -std::exp(-x[0]) + x[1] * x[1]; },
       [](const double *x, double *g) {
         g[0] = std::exp(-x[0]);
         g[1] = 2 * x[1];
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vt::MethodRun run(2, c.f);
    run.gradient = c.g;
    run.max_iterations = 100000;
    Point x = {0, 1};
    const double f = NonlinearCg(run, x.data(), 2, kDefaults);
    ASSERT_TRUE(OwnEnd(run));
    for (const Point &p : run.evaluated) ASSERT_TRUE(Finite(p));
    for (double v : run.step_values) ASSERT_TRUE(std::isfinite(v));
    EXPECT_TRUE(Finite(x));
    EXPECT_TRUE(std::isfinite(f));
    EXPECT_LT(f, -1e300);
  }
}

// ---- Published problems ---------------------------------------------------

// scipy's rosen at n = 10 from zero with its exact gradient: scipy 1.10.1's
// CG takes 400 values and 400 gradients there (minimize(rosen, zeros(10),
// jac=rosen_der, method="CG")).
TEST(NonlinearCg, ChainedRosenbrockTenFromZeroWithinScipysCounts) {
  const int n = 10;
  vt::MethodRun run(n, [](const double *x) { return vt::Rosen(x, 10); });
  run.gradient = [](const double *x, double *g) { vt::RosenGradient(x, g, 10); };
  Point x(n, 0.0);
  const double f = NonlinearCg(run, x.data(), n, kDefaults);
  ASSERT_TRUE(OwnEnd(run));
  EXPECT_EQ(*run.end, End::kGradientTest);
  EXPECT_LT(f, 1e-10);
  for (double v : x) EXPECT_NEAR(v, 1.0, 1e-5);
  const std::size_t kScipyValues = 400, kScipyGradients = 400;
  EXPECT_LE(run.evaluated.size(), kScipyValues);
  EXPECT_LE(run.gradient_at.size(), kScipyGradients);
}

// The peer's figure on one problem: scipy 1.10.1's minimize(method="CG"),
// its own forward-difference gradient, every call of f counted.
struct PeerFigure {
  int index;           // in mgh::benchmark_set()
  double f;            // f at scipy's final point
  long long evaluations;
};

const PeerFigure kScipyCg[] = {
    {0, 4.361194935468577e-12, 193},  // 1 Rosenbrock (n=2)
    {1, 48.984253679286795, 102},  // 2 Freudenstein and Roth (n=2)
    {2, 0.0008257932813629368, 231},  // 3 Powell badly scaled (n=2)
    {3, 13034836.655051291, 282},  // 4 Brown badly scaled (n=2)
    {4, 8.322436978865244e-14, 123},  // 5 Beale (n=2)
    {5, 124.36218235561529, 280},  // 6 Jennrich and Sampson (n=2)
    {6, 9.104931567216195e-12, 300},  // 7 Helical valley (n=3)
    {7, 0.00821487730855895, 130},  // 8 Bard (n=3)
    {8, 1.1325473663417837e-08, 20},  // 9 Gaussian (n=3)
    {9, 112123.13467854678, 328},  // 10 Meyer (n=3)
    {10, 4.981844937299568e-07, 1564},  // 11 Gulf research and development (n=3)
    {11, 9.076767043310314e-09, 144},  // 12 Box three-dimensional (n=3)
    {12, 9.924697790641021e-09, 755},  // 13 Powell singular (n=4)
    {13, 1.914209568228536e-11, 505},  // 14 Wood (n=4)
    {14, 0.0003075071280627254, 745},  // 15 Kowalik and Osborne (n=4)
    {15, 85822.20162635649, 360},  // 16 Brown and Dennis (n=4)
    {16, 7.696910971259838e-05, 1581},  // 17 Osborne 1 (n=5)
    {17, 2.682518160853794e-07, 18480},  // 18 Biggs EXP6 (n=6)
    {18, 0.04013773727292985, 13344},  // 19 Osborne 2 (n=11)
    {19, 0.002287676231259283, 6279},  // 20 Watson (n=6)
    {20, 6.825880884497537e-06, 76880},  // 20 Watson (n=9)
    {21, 3.1538622825808257e-07, 55679},  // 20 Watson (n=12)
    {22, 1.916236128222821e-11, 1122},  // 21 Extended Rosenbrock (n=10)
    {23, 1.3461632915256577e-09, 1508},  // 22 Extended Powell singular (n=12)
    {24, 7.132206203496345e-05, 3004},  // 23 Penalty I (n=10)
    {25, 0.00029551397299697603, 1617},  // 24 Penalty II (n=10)
    {26, 31.71740416195732, 153},  // 25 Variably dimensioned (n=10)
    {27, 2.795132445621634e-05, 528},  // 26 Trigonometric (n=10)
    {28, 1.6249693660026237e-10, 330},  // 27 Brown almost-linear (n=10)
    {29, 3.9666178824820746e-10, 3201},  // 28 Discrete boundary value (n=10)
    {30, 1.7436351244320557e-11, 99},  // 29 Discrete integral equation (n=10)
    {31, 7.499112568970008e-13, 506},  // 30 Broyden tridiagonal (n=10)
    {32, 4.707736616772408e-13, 539},  // 31 Broyden banded (n=10)
    {33, 10.000000000000071, 77},  // 32 Linear function, full rank (n=10)
    {34, 4.634146341473331, 595},  // 33 Linear function, rank 1 (n=10)
    {35, 6.135135135141115, 495},  // 34 Linear function, rank 1 with zero columns and rows (n=10)
};

bool Solved(double f, double fstar) {
  return std::isfinite(f) && f - fstar <= 1e-6 * std::max(1.0, std::fabs(fstar));
}

// The problems of up to 12 variables, each from the paper's start, with the
// forward differences a run without a gradient takes and the budget of the
// benchmark comparison (10000 max(10, n) evaluations): every problem scipy's
// CG solves is solved, and over the problems both solve the median of the
// evaluations is no higher than scipy's.
TEST(NonlinearCg, SolvesWhatScipysCgSolvesOnTheMghProblemsWithNoMoreEvaluations) {
  const std::vector<mgh::Problem> set = mgh::benchmark_set();
  std::vector<long long> ours, theirs;
  int solved = 0, peer_solved = 0;
  for (const PeerFigure &peer : kScipyCg) {
    const mgh::Problem &p = set[static_cast<std::size_t>(peer.index)];
    SCOPED_TRACE(p.label());
    vt::MethodRun run(p.n, [&p](const double *x) { return p.value(x); });
    run.max_evaluations = 10000LL * std::max(10, p.n);
    Point x = p.x0;
    NonlinearCg(run, x.data(), p.n, kDefaults);
    const double f = p.value(x);
    const bool we = Solved(f, p.fstar), they = Solved(peer.f, p.fstar);
    solved += we;
    peer_solved += they;
    if (they) {
      EXPECT_TRUE(we) << "f = " << f << ", f* = " << p.fstar;
    }
    if (we && they) {
      ours.push_back(static_cast<long long>(run.evaluated.size()));
      theirs.push_back(peer.evaluations);
    }
    std::printf("%-50s f %-12.6g evaluations %6zu | scipy CG f %-12.6g evaluations %6lld\n",
                p.label().c_str(), f, run.evaluated.size(), peer.f, peer.evaluations);
  }
  ASSERT_FALSE(ours.empty());
  auto median = [](std::vector<long long> v) {
    std::sort(v.begin(), v.end());
    const std::size_t h = v.size() / 2;
    return v.size() % 2 ? double(v[h]) : (double(v[h - 1]) + double(v[h])) / 2;
  };
  std::printf("solved %d, scipy CG %d; median evaluations on the %zu common: %g, scipy CG %g\n",
              solved, peer_solved, ours.size(), median(ours), median(theirs));
  EXPECT_GE(solved, peer_solved);
  EXPECT_LE(median(ours), median(theirs));
}

}  // namespace
