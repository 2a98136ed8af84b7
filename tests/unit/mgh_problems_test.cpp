// The Moré-Garbow-Hillstrom problems used by the benchmarks: every published
// value of f at a standard start point, f at the minimisers known in closed
// form, and, where the minimiser is known only numerically, the published
// optimal value reached by minimising from near it. A slip in a formula, a
// data table or a start point shows up in one of these.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "mgh.h"
#include "mgh_solved.h"
#include "valley.h"

namespace {

struct StartValue {
  int number;
  int n;
  double f0;  // published value of f at the standard start point
};

// Values listed with the paper's problems (6 significant digits).
const StartValue kStartValues[] = {
    {1, 0, 24.2},         {7, 0, 2500.0},      {5, 0, 14.2031},    {14, 0, 19192.0},
    {21, 4, 48.4},        {22, 4, 215.0},      {3, 0, 1.13526},    {9, 0, 3.88811e-6},
    {23, 4, 885.063},     {24, 4, 2.34001},    {4, 0, 9.99998e11}, {26, 4, 0.0130531},
    {25, 4, 3222.19},     {18, 0, 0.779070},   {20, 4, 30.0},      {35, 4, 0.0711839},
    {16, 0, 7.92669e6},   {2, 0, 400.5},       {13, 0, 215.0},
};

TEST(MghProblems, ValueAtStandardStartMatchesPublished) {
  for (const StartValue &c : kStartValues) {
    const mgh::Problem p = mgh::make_problem(c.number, c.n);
    ASSERT_EQ(static_cast<int>(p.x0.size()), p.n) << p.label();
    // Half a unit in the sixth significant digit.
    EXPECT_NEAR(p.value(p.x0), c.f0, 5e-6 * std::fabs(c.f0)) << p.label();
  }
}

TEST(MghProblems, StartPointsHaveThePublishedSlipFreeCoordinates) {
  // Circulating transcriptions get these wrong; the values of f above would
  // not notice every one of them.
  EXPECT_EQ(mgh::make_problem(16).x0, (std::vector<double>{25.0, 5.0, -5.0, -1.0}));
  EXPECT_EQ(mgh::make_problem(2).x0, (std::vector<double>{0.5, -2.0}));
  EXPECT_EQ(mgh::make_problem(10).x0, (std::vector<double>{0.02, 4000.0, 250.0}));
}

struct KnownMinimiser {
  int number;
  int n;
  std::vector<double> x;  // empty: filled by the test from n
  double f;               // f at x
};

void ExpectValueAt(const mgh::Problem &p, const std::vector<double> &x, double expected) {
  ASSERT_EQ(static_cast<int>(x.size()), p.n) << p.label();
  EXPECT_NEAR(p.value(x), expected, 1e-12 * std::max(1.0, std::fabs(expected))) << p.label();
}

TEST(MghProblems, ValueAtClosedFormMinimisers) {
  const std::vector<KnownMinimiser> cases = {
      {1, 0, {1.0, 1.0}, 0.0},
      {2, 0, {5.0, 4.0}, 0.0},
      {4, 0, {1e6, 2e-6}, 0.0},
      {5, 0, {3.0, 0.5}, 0.0},
      {7, 0, {1.0, 0.0, 0.0}, 0.0},
      {11, 0, {50.0, 25.0, 1.5}, 0.0},
      {12, 0, {1.0, 10.0, 1.0}, 0.0},
      {12, 0, {10.0, 1.0, -1.0}, 0.0},
      {12, 0, {2.5, 2.5, 0.0}, 0.0},
      {13, 0, {0.0, 0.0, 0.0, 0.0}, 0.0},
      {14, 0, {1.0, 1.0, 1.0, 1.0}, 0.0},
      {18, 0, {1.0, 10.0, 1.0, 5.0, 4.0, 3.0}, 0.0},
      // Equal-weight quadrature exact to degree 2 on [0, 1]: the two
      // Gauss-Legendre nodes.
      {35, 2, {0.5 - 0.5 / std::sqrt(3.0), 0.5 + 0.5 / std::sqrt(3.0)}, 0.0},
  };
  for (const KnownMinimiser &c : cases) {
    const mgh::Problem p = mgh::make_problem(c.number, c.n);
    ExpectValueAt(p, c.x, c.f);
    EXPECT_EQ(p.fstar, c.f) << p.label();
  }
  // Gulf: the same minimiser for every admissible m.
  for (int m : {3, 10, 50, 100}) {
    ExpectValueAt(mgh::make_problem(11, 3, m), {50.0, 25.0, 1.5}, 0.0);
  }
}

TEST(MghProblems, ValueAtMinimisersOfTheVariableDimensionProblems) {
  for (int n : {4, 12, 100}) {
    ExpectValueAt(mgh::make_problem(21, n), std::vector<double>(n, 1.0), 0.0);
    ExpectValueAt(mgh::make_problem(22, n), std::vector<double>(n, 0.0), 0.0);
    ExpectValueAt(mgh::make_problem(25, n), std::vector<double>(n, 1.0), 0.0);
    ExpectValueAt(mgh::make_problem(27, n), std::vector<double>(n, 1.0), 0.0);
    // Brown almost-linear's other minimum, of value 1.
    std::vector<double> corner(n, 0.0);
    corner[n - 1] = n + 1;
    ExpectValueAt(mgh::make_problem(27, n), corner, 1.0);

    for (int m : {n, 2 * n, 3 * n}) {
      const double mm = m;
      // Linear, full rank: minimiser -1, value m - n.
      const mgh::Problem full = mgh::make_problem(32, n, m);
      EXPECT_EQ(full.fstar, mm - n);
      ExpectValueAt(full, std::vector<double>(n, -1.0), mm - n);
      // Rank 1: minimised wherever sum_j j x_j = 3 / (2m + 1).
      const mgh::Problem rank1 = mgh::make_problem(33, n, m);
      std::vector<double> x1(n, 0.0);
      x1[0] = 3.0 / (2.0 * mm + 1.0);
      EXPECT_NEAR(rank1.fstar, mm * (mm - 1.0) / (2.0 * (2.0 * mm + 1.0)), 0.0);
      ExpectValueAt(rank1, x1, rank1.fstar);
      // Rank 1 with zero columns and rows: sum_{j=2..n-1} j x_j = 3 / (2m - 3);
      // the first and last coordinates play no part.
      const mgh::Problem rank1z = mgh::make_problem(34, n, m);
      std::vector<double> x2(n, 0.0);
      x2[1] = 3.0 / (2.0 * (2.0 * mm - 3.0));
      x2[0] = 7.0;
      x2[n - 1] = -3.0;
      ExpectValueAt(rank1z, x2, (mm * mm + 3.0 * mm - 6.0) / (2.0 * (2.0 * mm - 3.0)));
      EXPECT_NEAR(rank1z.fstar, rank1z.value(x2), 1e-12 * rank1z.fstar);
    }
  }
}

TEST(MghProblems, PowellBadlyScaledHasAZeroNearThePublishedMinimiser) {
  // f_1 = 0 gives x1 = 1e-4 / x2; f_2 = 0 is then one equation in x2, whose
  // root near 9.106 bisection finds.
  const mgh::Problem p = mgh::make_problem(3);
  auto g = [](double x2) { return std::exp(-1e-4 / x2) + std::exp(-x2) - 1.0001; };
  double lo = 5.0, hi = 15.0;
  ASSERT_LT(g(lo) * g(hi), 0.0);
  for (int k = 0; k < 200; ++k) {
    const double mid = 0.5 * (lo + hi);
    (g(lo) * g(mid) <= 0.0 ? hi : lo) = mid;
  }
  const std::vector<double> x = {1e-4 / lo, lo};
  EXPECT_NEAR(x[0], 1.098e-5, 0.001e-5);
  EXPECT_NEAR(x[1], 9.106, 0.001);
  EXPECT_LT(p.value(x), 1e-24);
  EXPECT_EQ(p.fstar, 0.0);
}

// The objective handed to the library: it is never told n, so it reaches the
// problem through a global, as any host must.
const mgh::Problem *g_problem = nullptr;
double Objective(double *x) { return g_problem->value(x); }

struct NumericMinimum {
  int number;
  int n;
  std::vector<double> start;  // empty: the standard start point
  MinimizeMethod method;
};

TEST(MghProblems, PublishedOptimalValuesAreReachedByMinimising) {
  // Starts near the published minimisers where the standard start point
  // leads the method elsewhere or slowly; otherwise the standard start.
  const std::vector<NumericMinimum> cases = {
      {6, 0, {0.2578, 0.2578}, Fletcher},
      {8, 0, {}, Fletcher},
      {9, 0, {}, Fletcher},
      // The gradient methods stall in Meyer's badly scaled valley; the
      // rotating-directions search does not need a gradient.
      {10, 0, {0.0056096, 6181.35, 345.224}, Rosen},
      {15, 0, {0.19281, 0.19128, 0.12306, 0.13606}, Fletcher},
      {16, 0, {-11.594, 13.204, -0.4034, 0.2367}, Fletcher},
      {17, 0, {0.3754, 1.9358, -1.4647, 0.01287, 0.02212}, Fletcher},
      {19, 0, {1.3100, 0.4315, 0.6336, 0.5994, 0.7542, 0.9043, 1.3658, 4.8237, 2.3987,
               4.5689, 5.6753},
       Fletcher},
      {20, 6, {}, Fletcher},
      {20, 9, {}, Fletcher},
      {23, 4, {}, Fletcher},
      {23, 10, {}, Fletcher},
      {24, 4, {}, Fletcher},
      {24, 10, {}, Fletcher},
      {35, 8, {}, Fletcher},
      {35, 10, {}, Fletcher},
  };
  SetGrad(Grad);
  SetMaxIteration(5000);
  AllowMinimize();
  for (const NumericMinimum &c : cases) {
    const mgh::Problem p = mgh::make_problem(c.number, c.n);
    std::vector<double> x = c.start.empty() ? p.x0 : c.start;
    ASSERT_EQ(static_cast<int>(x.size()), p.n);
    g_problem = &p;
    const double f = Restart(c.method, Objective, x.data(), p.n, 1e-12, 1e-16);
    g_problem = nullptr;
    // The published value is rounded to six digits; a point found with
    // finite-difference gradients is within a few units of the seventh.
    EXPECT_NEAR(f, p.fstar, 5e-6 * p.fstar) << p.label();
    EXPECT_EQ(f, p.value(x)) << p.label();
  }
  SetMaxIteration(0);
}

// Watson at n = 12 (f* = 4.72238e-10) is not minimised here: with central
// differences of step 1e-8 the gradient noise stops every method of the
// library above 1e-9, so the published value cannot be confirmed this way.
// The Trigonometric function's published f* = 0 is its global minimum; from
// the standard start the methods settle in the local minimum near 2.8e-5.

TEST(MghProblems, ZeroResidualSystemsAreSolvedFromTheStandardStart) {
  SetGrad(Grad);
  SetMaxIteration(5000);
  AllowMinimize();
  for (int number : {28, 29, 30, 31}) {
    const mgh::Problem p = mgh::make_problem(number, 10);
    std::vector<double> x = p.x0;
    g_problem = &p;
    const double f = Restart(Rosen, Objective, x.data(), p.n, 1e-12, 1e-20);
    g_problem = nullptr;
    EXPECT_EQ(p.fstar, 0.0);
    EXPECT_LT(f, 1e-14) << p.label();
  }
  SetMaxIteration(0);
}

TEST(MghProblems, BenchmarkSetIsCompleteAndConsistent) {
  const std::vector<mgh::Problem> set = mgh::benchmark_set();
  std::vector<int> seen(36, 0);
  for (const mgh::Problem &p : set) {
    ASSERT_GE(p.number, 1);
    ASSERT_LE(p.number, 35);
    ++seen[p.number];
    EXPECT_EQ(static_cast<int>(p.x0.size()), p.n) << p.label();
    EXPECT_GE(p.m, p.n) << p.label();
    EXPECT_TRUE(std::isfinite(p.value(p.x0))) << p.label();
  }
  for (int number = 1; number <= 35; ++number) EXPECT_GE(seen[number], 1) << number;
  // Variable-dimension problems appear at n = 10 (12 for Extended Powell) and 100.
  for (int number = 21; number <= 34; ++number) EXPECT_EQ(seen[number], 2) << number;
  EXPECT_EQ(seen[20], 3);
}

TEST(MghProblems, DimensionsTheProblemsDoNotAdmitAreRejected) {
  EXPECT_THROW(mgh::make_problem(0), std::invalid_argument);
  EXPECT_THROW(mgh::make_problem(36), std::invalid_argument);
  EXPECT_THROW(mgh::make_problem(1, 3), std::invalid_argument);
  EXPECT_THROW(mgh::make_problem(21, 5), std::invalid_argument);
  EXPECT_THROW(mgh::make_problem(22, 10), std::invalid_argument);
  EXPECT_THROW(mgh::make_problem(32, 10, 9), std::invalid_argument);
  EXPECT_THROW(mgh::make_problem(11, 3, 101), std::invalid_argument);
}

TEST(MghProblems, FixedDimensionsWithAChoiceOfResidualCountsKeepThePapersBounds) {
  struct Case {
    int number, n, default_m, least_m, most_m;
  };
  const Case cases[] = {
      {11, 3, 99, 3, 100},  // Gulf research and development
      {12, 3, 10, 3, 0},    // Box three-dimensional; 0: no upper bound
      {16, 4, 20, 4, 0},    // Brown and Dennis
      {18, 6, 13, 6, 0},    // Biggs EXP6
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.number);
    const mgh::Problem standard = mgh::make_problem(c.number);
    EXPECT_EQ(standard.n, c.n);
    EXPECT_EQ(standard.m, c.default_m);
    EXPECT_EQ(mgh::make_problem(c.number, c.n).m, c.default_m);
    const mgh::Problem fewest = mgh::make_problem(c.number, 0, c.least_m);
    EXPECT_EQ(fewest.n, c.n);
    EXPECT_EQ(fewest.m, c.least_m);
    EXPECT_EQ(fewest.x0, standard.x0);
    EXPECT_TRUE(std::isfinite(fewest.value(fewest.x0)));
    EXPECT_THROW(mgh::make_problem(c.number, 0, c.least_m - 1), std::invalid_argument);
    EXPECT_THROW(mgh::make_problem(c.number, c.n + 1), std::invalid_argument);
    if (c.most_m != 0) {
      EXPECT_EQ(mgh::make_problem(c.number, 0, c.most_m).m, c.most_m);
      EXPECT_THROW(mgh::make_problem(c.number, 0, c.most_m + 1), std::invalid_argument);
    } else {
      EXPECT_EQ(mgh::make_problem(c.number, 0, 5 * c.default_m).m, 5 * c.default_m);
    }
  }
  // Brown and Dennis has a published optimum at the paper's m = 20 only.
  EXPECT_DOUBLE_EQ(mgh::make_problem(16).fstar, 85822.2);
  EXPECT_TRUE(std::isnan(mgh::make_problem(16, 4, 21).fstar));
}

// The exact gradients (differentiated from the residuals' formulas) against
// central differences extrapolated to fourth order, on every problem of the
// benchmark set, at the standard start and at points moved off it: a wrong
// derivative rule (a sign, a missing chain factor, a residual left out of
// the sum) is off by far more than the differences' error.
TEST(MghProblems, ExactGradientsAgreeWithExtrapolatedDifferences) {
  const double shifts[][3] = {{0.0, 0.0, 0.0}, {0.1, -0.07, 0.03}, {-0.2, 0.05, 0.11}};
  for (const mgh::Problem &p : mgh::benchmark_set()) {
    for (const auto &shift : shifts) {
      std::vector<double> x = p.x0;
      for (int i = 0; i < p.n; ++i) x[i] += shift[i % 3] * std::max(1.0, std::fabs(x[i]));
      std::vector<double> g(p.n);
      p.gradient(x.data(), g.data());
      double scale = 1.0;
      for (double v : g) scale = std::max(scale, std::fabs(v));
      for (int i = 0; i < p.n; ++i) {
        const double h = 1e-5 * std::max(1.0, std::fabs(x[i]));
        auto along = [&](double t) {
          std::vector<double> y = x;
          y[i] += t;
          return p.value(y);
        };
        const double d1 = (along(h) - along(-h)) / (2 * h);
        const double d2 = (along(h / 2) - along(-h / 2)) / h;
        const double fd = (4 * d2 - d1) / 3;
        // Besides the truncation, the differences carry the rounding of f
        // over the step (Brown badly scaled: f near 1e12).
        const double rounding = 100 * std::numeric_limits<double>::epsilon() *
                                std::max(1.0, std::fabs(p.value(x))) / h;
        EXPECT_NEAR(g[i], fd, 1e-5 * scale + rounding) << p.label() << " coordinate " << i << " shift "
                                            << shift[0];
      }
    }
  }
}

// Gradients known in closed form: Rosenbrock's at the start, and zero at the
// minimisers of problems whose residuals all vanish there.
TEST(MghProblems, ExactGradientsMatchClosedForms) {
  const mgh::Problem rosenbrock = mgh::make_problem(1);
  double g[2];
  rosenbrock.gradient(rosenbrock.x0.data(), g);
  // -400 x1 (x2 - x1^2) - 2 (1 - x1) and 200 (x2 - x1^2) at (-1.2, 1).
  EXPECT_NEAR(g[0], -215.6, 1e-12);
  EXPECT_NEAR(g[1], -88.0, 1e-12);
  struct Zero {
    int number, n;
    double coordinate;  // every coordinate of the minimiser
  };
  const Zero zeros[] = {{1, 0, 1.0}, {21, 10, 1.0}, {22, 12, 0.0}, {25, 10, 1.0}, {27, 10, 1.0},
                        {14, 0, 1.0}, {13, 0, 0.0}};
  for (const Zero &z : zeros) {
    const mgh::Problem p = mgh::make_problem(z.number, z.n);
    const std::vector<double> x(p.n, z.coordinate);
    std::vector<double> grad(p.n, 1.0);
    p.gradient(x.data(), grad.data());
    for (int i = 0; i < p.n; ++i) EXPECT_EQ(grad[i], 0.0) << p.label() << " coordinate " << i;
  }
}

// The benchmarks' rule of "solved": within 1e-6·max(1, |f*|) of f*, plus
// half a unit of the sixth digit where the published f* is rounded, never
// for a value that is not a number.
TEST(MghSolved, SolvedKeepsTheToleranceAndTheRoundingAllowance) {
  struct Case {
    int number, n;
    double f;
    bool solved;
  };
  const Case cases[] = {
      {1, 0, 1e-6, true},            // f* = 0: the absolute tolerance, inclusive
      {1, 0, 1.1e-6, false},
      {1, 0, -1.0, true},            // below f*
      {6, 0, 124.3627, true},        // 124.362 rounded: 7.46e-4 allowed
      {6, 0, 124.3628, false},
      {32, 10, 10.000009, true},     // f* = m - n = 10 exact: 1e-5, no allowance
      {32, 10, 10.000011, false},
      {1, 0, std::numeric_limits<double>::quiet_NaN(), false},
      {1, 0, std::numeric_limits<double>::infinity(), false},
  };
  for (const Case &c : cases) {
    const mgh::Problem p = mgh::make_problem(c.number, c.n);
    EXPECT_EQ(mgh::is_solved(p, c.f, p.fstar, true), c.solved) << p.label() << " f = " << c.f;
  }
  // A reference value that is a best run, not a published one, has no
  // allowance for rounding.
  const mgh::Problem jennrich = mgh::make_problem(6);
  EXPECT_TRUE(mgh::is_solved(jennrich, 124.3627, 124.362, true));
  EXPECT_FALSE(mgh::is_solved(jennrich, 124.3627, 124.362, false));
}

TEST(MghSolved, PublishedLocalMinimaAreFoundByValueAndDimension) {
  struct Case {
    int number, n;
    double f;
    double expected;  // the listed value found, or 0 for none
  };
  const Case cases[] = {
      {2, 0, 48.9842, 48.9842},  {2, 0, 48.98425, 48.9842}, {2, 0, 48.99, 0.0},
      {2, 0, 48.97, 0.0},  // below it by more than the tolerance: not there either
      {18, 0, 5.65565e-3, 5.65565e-3},  {18, 0, 5.66e-3 + 1e-5, 0.0},
      {26, 10, 2.79506e-5, 2.79506e-5}, {26, 100, 2.79506e-5, 0.0},  // at n = 10 only
      {27, 10, 1.0, 1.0},        {27, 100, 1.0, 1.0},        {1, 0, 48.9842, 0.0},
  };
  for (const Case &c : cases) {
    const mgh::Problem p = mgh::make_problem(c.number, c.n);
    const mgh::LocalMinimum *m = mgh::local_minimum_at(p, c.f);
    if (c.expected == 0.0) {
      EXPECT_EQ(m, nullptr) << p.label() << " f = " << c.f;
    } else {
      ASSERT_NE(m, nullptr) << p.label() << " f = " << c.f;
      EXPECT_EQ(m->f, c.expected) << p.label();
    }
  }
  EXPECT_EQ(mgh::local_minimum_at(mgh::make_problem(2), std::nan("")), nullptr);
}

// The second-order test: a minimum passes; a saddle, a slope and a point
// that is not finite each fail in their own way.
TEST(MghSolved, SecondOrderTestTellsMinimaFromSaddlesAndSlopes) {
  const mgh::Problem rosenbrock = mgh::make_problem(1);
  EXPECT_EQ(mgh::second_order_test(rosenbrock, {1.0, 1.0}), mgh::SecondOrder::minimum);
  // The start: the Hessian is positive definite there, but the Newton step
  // is long.
  EXPECT_EQ(mgh::second_order_test(rosenbrock, rosenbrock.x0), mgh::SecondOrder::newton_step_long);
  // Brown badly scaled at its start: f = 1e12, max |g_i| = 2e6, the
  // first-order measure of the final check 2e-6, yet far from the minimum.
  const mgh::Problem brown = mgh::make_problem(4);
  EXPECT_EQ(mgh::second_order_test(brown, brown.x0), mgh::SecondOrder::newton_step_long);
  // Near the minimiser, but not within the tolerance of its value: a short
  // Newton step that lowers f by more than 1e-6. Across the valley at
  // (1, 1 + d), f = 100 d^2: 4e-6 for d = 2e-4, a step of 2e-4.
  EXPECT_EQ(mgh::second_order_test(rosenbrock, {1.0, 1.0 + 2e-4}),
            mgh::SecondOrder::newton_step_lowers);
  // Closer, within the tolerance (f = 2.5e-7): at a minimum.
  EXPECT_EQ(mgh::second_order_test(rosenbrock, {1.0, 1.0 + 5e-5}), mgh::SecondOrder::minimum);
  // Along the valley's floor (1 - e, (1 - e)^2), f = e^2: the Newton step to
  // (1, 1) is 2e long, beyond the model's trusted reach for e = 1e-3.
  const double e = 1e-3;
  EXPECT_EQ(mgh::second_order_test(rosenbrock, {1 - e, (1 - e) * (1 - e)}),
            mgh::SecondOrder::newton_step_long);
  // Penalty I at n = 10 is stationary at x_i = c for the negative root c of
  // 2a (c - 1) + 4 (n c^2 - 1/4) c = 0, a = 1e-5, and a saddle there: the
  // curvature across the diagonal is 2a + 4 (n c^2 - 1/4) < 0.
  const mgh::Problem penalty = mgh::make_problem(23, 10);
  auto h = [](double c) { return 2e-5 * (c - 1) + 4 * (10 * c * c - 0.25) * c; };
  double lo = -0.2, hi = -0.1;  // h(lo) < 0 < h(hi)
  for (int k = 0; k < 200; ++k) (h(0.5 * (lo + hi)) < 0 ? lo : hi) = 0.5 * (lo + hi);
  const std::vector<double> saddle(10, 0.5 * (lo + hi));
  std::vector<double> g(10);
  penalty.gradient(saddle.data(), g.data());
  for (double v : g) ASSERT_LT(std::fabs(v), 1e-12);  // stationary indeed
  EXPECT_EQ(mgh::second_order_test(penalty, saddle), mgh::SecondOrder::not_positive_definite);
  EXPECT_EQ(mgh::second_order_test(rosenbrock, {std::nan(""), 1.0}), mgh::SecondOrder::not_finite);
}

}  // namespace
