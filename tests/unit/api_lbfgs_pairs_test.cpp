// options.lbfgs_pairs: the pairs L-BFGS holds at the end, as they are.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "valley_api.h"

namespace {

constexpr int kN = 5;

// 0.5 x'Ax - b'x with A tridiagonal (4 on the diagonal, 1 beside): the
// gradient is Ax - b, so every pair of the exact gradient has y = A s.
double Ax(const double *x, int i) {
  double v = 4 * x[i];
  if (i > 0) v += x[i - 1];
  if (i + 1 < kN) v += x[i + 1];
  return v;
}

double VALLEY_CALL Quadratic(const double *x, int n, void *) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += 0.5 * x[i] * Ax(x, i) - (i + 1) * x[i];
  return s;
}

void VALLEY_CALL QuadraticGradient(const double *x, double *g, int n, void *) {
  for (int i = 0; i < n; ++i) g[i] = Ax(x, i) - (i + 1);
}

struct Case {
  const char *name;
  valley_method method;
  int memory;
  bool written;
};
// gtest would print the struct's bytes, its padding included.
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class LbfgsPairs : public testing::TestWithParam<Case> {};

TEST_P(LbfgsPairs, ThePairsHeldAreTheSteps) {
  const Case &c = GetParam();
  const int m = c.memory > 0 ? c.memory : 8;
  std::vector<double> x(kN, 3.0);
  std::vector<double> pairs(2 * static_cast<std::size_t>(m) * kN, -7.0);
  valley_options o;
  valley_options_init(&o);
  o.gradient = QuadraticGradient;
  o.memory = c.memory;
  o.tol_g = 1e-8;
  o.tol_f = -1;  // no value test: every run ends by its gradient test
  o.lbfgs_pairs = pairs.data();
  valley_result r;
  ASSERT_EQ(valley_minimize(c.method, Quadratic, nullptr, x.data(), kN, &o, &r), VALLEY_CONVERGED)
      << r.message;
  if (!c.written) {
    EXPECT_EQ(r.pairs, 0);
    for (double v : pairs) EXPECT_EQ(v, -7.0);
    return;
  }
  // As many pairs as steps, at most m; each one a step and its gradient
  // change, y = A s.
  EXPECT_EQ(r.pairs, std::min<long long>(r.steps, m));
  EXPECT_GT(r.pairs, 0);
  for (long long k = 0; k < r.pairs; ++k) {
    const double *s = pairs.data() + k * kN;
    const double *y = pairs.data() + static_cast<std::size_t>(m) * kN + k * kN;
    double size = 0;
    for (int i = 0; i < kN; ++i) size = std::max(size, std::fabs(s[i]));
    EXPECT_GT(size, 0) << k;
    for (int i = 0; i < kN; ++i) EXPECT_NEAR(y[i], Ax(s, i), 1e-12 * (1 + size)) << k;
  }
  // The rest is untouched.
  for (std::size_t i = static_cast<std::size_t>(r.pairs) * kN; i < static_cast<std::size_t>(m) * kN;
       ++i)
    EXPECT_EQ(pairs[i], -7.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LbfgsPairs,
    testing::Values(Case{"LbfgsDefaultMemory", VALLEY_LBFGS, 0, true},
                    Case{"LbfgsTwoPairs", VALLEY_LBFGS, 2, true},
                    Case{"BfgsLeavesThemAlone", VALLEY_BFGS, 0, false},
                    Case{"SolveLeavesThemAlone", VALLEY_SOLVE, 0, false}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
