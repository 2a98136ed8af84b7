// The large-n benchmark problems (tests/problems/large_problems.h): every
// analytic gradient against extrapolated central differences, the value at
// the start worked out by hand from each formula, and the optimal value and
// a zero gradient at each known minimiser. A slip in a formula, a missing
// term of a gradient or a wrong start shows up in one of these.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "large_problems.h"

namespace {

using large::Kind;

const Kind kKinds[] = {Kind::rosenbrock, Kind::quadratic,           Kind::engval1,
                       Kind::arwhead,    Kind::tridia,              Kind::perturbed_quadratic,
                       Kind::dixmaana,   Kind::dixmaane};

TEST(LargeProblems, GradientsAgreeWithExtrapolatedDifferences) {
  const double shifts[][3] = {{0.0, 0.0, 0.0}, {0.13, -0.21, 0.05}, {-0.4, 0.3, 0.17}};
  for (Kind kind : kKinds) {
    const large::Problem p = large::make_problem(kind, 12);
    for (const auto &shift : shifts) {
      std::vector<double> x = p.x0;
      for (int i = 0; i < p.n; ++i) x[i] += shift[i % 3] * std::max(1.0, std::fabs(x[i]));
      std::vector<double> g(p.n);
      large::gradient_of(p, x.data(), g.data());
      double scale = 1.0;
      for (double v : g) scale = std::max(scale, std::fabs(v));
      for (int i = 0; i < p.n; ++i) {
        const double h = 1e-4 * std::max(1.0, std::fabs(x[i]));
        auto along = [&](double t) {
          std::vector<double> y = x;
          y[i] += t;
          return large::value_of(p, y.data());
        };
        const double d1 = (along(h) - along(-h)) / (2 * h);
        const double d2 = (along(h / 2) - along(-h / 2)) / h;
        EXPECT_NEAR(g[i], (4 * d2 - d1) / 3, 1e-7 * scale)
            << p.name << " coordinate " << i << " shift " << shift[0];
      }
    }
  }
}

TEST(LargeProblems, ValuesAtTheStartFollowTheFormulas) {
  const int n = 12, m = n / 3;
  struct Case {
    Kind kind;
    double f0;
  };
  const Case cases[] = {
      // (-1.2, 1) pairs: 100 (1 - 1.44)^2 + (2.2)^2 = 24.2 each.
      {Kind::rosenbrock, 24.2 * n / 2},
      // x_i = 2: (4 + 4)^2 - 8 + 3 = 59 per term.
      {Kind::engval1, 59.0 * (n - 1)},
      // x_i = 1: (1 + 1)^2 - 4 + 3 = 3 per term.
      {Kind::arwhead, 3.0 * (n - 1)},
      // x_i = 1: (1 - 1)^2 + sum_{i=2..n} i (2 - 1)^2.
      {Kind::tridia, n * (n + 1) / 2.0 - 1},
      // x_i = 1/2: sum_i i / 4 + (n/2)^2 / 100.
      {Kind::perturbed_quadratic, n * (n + 1) / 8.0 + n * n / 400.0},
      // x_i = 2, every weight 1: 1 + 4n + 2m (0.125 * 4 * 16) + m (0.125 * 4).
      {Kind::dixmaana, 1 + 4.0 * n + 2 * m * 8.0 + m * 0.5},
  };
  for (const Case &c : cases) {
    const large::Problem p = large::make_problem(c.kind, n);
    ASSERT_EQ(static_cast<int>(p.x0.size()), p.n) << p.name;
    EXPECT_NEAR(large::value_of(p, p.x0.data()), c.f0, 1e-12 * c.f0) << p.name;
  }
  // DIXMAANE at the start: the weights (i/n) on the first and the last sums.
  const large::Problem e = large::make_problem(Kind::dixmaane, n);
  double expected = 1 + 2 * m * 8.0;
  for (int i = 1; i <= n; ++i) expected += 4.0 * i / n;
  for (int i = 1; i <= m; ++i) expected += 0.5 * i / n;
  EXPECT_NEAR(large::value_of(e, e.x0.data()), expected, 1e-12 * expected);
}

TEST(LargeProblems, KnownMinimisersHaveTheOptimalValueAndNoGradient) {
  for (int n : {12, 999}) {
    for (Kind kind : kKinds) {
      const large::Problem p = large::make_problem(kind, n);
      if (std::isnan(p.fstar)) continue;  // ENGVAL1: no closed form
      std::vector<double> x(p.n, 0.0);
      if (kind == Kind::rosenbrock) x.assign(p.n, 1.0);
      if (kind == Kind::arwhead) {
        x.assign(p.n, 1.0);
        x[p.n - 1] = 0.0;
      }
      if (kind == Kind::tridia)
        for (int i = 0; i < p.n; ++i) x[i] = std::ldexp(1.0, -i);
      EXPECT_EQ(large::value_of(p, x.data()), p.fstar) << p.name << " n = " << p.n;
      std::vector<double> g(p.n, 1.0);
      large::gradient_of(p, x.data(), g.data());
      for (int i = 0; i < p.n; ++i) EXPECT_EQ(g[i], 0.0) << p.name << " coordinate " << i;
    }
  }
  // The dimensions the problems round to.
  EXPECT_EQ(large::make_problem(Kind::dixmaana, 1000).n, 999);
  EXPECT_EQ(large::make_problem(Kind::rosenbrock, 1001).n, 1000);
  EXPECT_EQ(large::make_problem(Kind::tridia, 1000).n, 1000);
}

}  // namespace
