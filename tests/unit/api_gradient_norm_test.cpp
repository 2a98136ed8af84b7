// options.gradient_norm: the caller's own gradient test, ||g||_p <= tol_g.
// The verdict's first half must be that test exactly: every run that ends
// converged is at a point whose gradient (the host's, where it gives one)
// meets it, and a run that ends at such a point by one of the method's own
// tests converges unless the curvature there promises a meaningful decrease
// (a saddle, a point high on a valley's wall), which the message then says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "valley_api.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// 1e6 times Rosenbrock's chained function: f = scale * sum 100 (x_{i+1} -
// x_i^2)^2 + (1 - x_i)^2, and its gradient. A point with a gradient of 1e6
// can sit at a value of 1e12, where the scaled measure calls it small.
struct Problem {
  double scale = 1.0;
  double centre = 0.0;  // bowl: the minimiser's coordinates
};

double VALLEY_CALL Chain(const double *x, int n, void *data) {
  const Problem &p = *static_cast<const Problem *>(data);
  double s = 0;
  for (int i = 0; i + 1 < n; ++i) {
    const double a = x[i + 1] - x[i] * x[i], b = 1 - x[i];
    s += 100 * a * a + b * b;
  }
  return p.scale * s;
}

void VALLEY_CALL ChainGradient(const double *x, double *g, int n, void *data) {
  const Problem &p = *static_cast<const Problem *>(data);
  for (int i = 0; i < n; ++i) g[i] = 0;
  for (int i = 0; i + 1 < n; ++i) {
    const double a = x[i + 1] - x[i] * x[i];
    g[i] += p.scale * (-400 * x[i] * a - 2 * (1 - x[i]));
    g[i + 1] += p.scale * 200 * a;
  }
}

// (x_i - centre)^2 summed: at a large centre the scaled measure multiplies
// the gradient by |x_i|.
double VALLEY_CALL Bowl(const double *x, int n, void *data) {
  const Problem &p = *static_cast<const Problem *>(data);
  double s = 0;
  for (int i = 0; i < n; ++i) s += (x[i] - p.centre) * (x[i] - p.centre);
  return s;
}

void VALLEY_CALL BowlGradient(const double *x, double *g, int n, void *data) {
  const Problem &p = *static_cast<const Problem *>(data);
  for (int i = 0; i < n; ++i) g[i] = 2 * (x[i] - p.centre);
}

// x0^2 - x1^2: a saddle at the origin, where the gradient is zero.
double VALLEY_CALL Saddle(const double *x, int, void *) { return x[0] * x[0] - x[1] * x[1]; }

double Norm(const std::vector<double> &g, double p) {
  double largest = 0, sum = 0;
  for (double v : g) largest = std::max(largest, std::fabs(v));
  if (std::isinf(p)) return largest;
  for (double v : g) sum += std::pow(std::fabs(v), p);
  return std::pow(sum, 1 / p);
}

struct Case {
  const char *name;
  valley_method method;
  valley_objective f;
  valley_gradient gradient;  // NULL: the library's differences
  Problem problem;
  std::vector<double> x0;
  double tol_g;
  double norm;
  valley_status status;  // what the run must end with
  bool at_start;         // it ends at x0 without a step
};
// gtest would print the struct's bytes, its padding included.
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

const std::vector<double> kFour = {-1.2, 1.0, -1.2, 1.0};

const Case kCases[] = {
    // The scaled measure divides by max(1, |f|): at f = 1e6 a gradient of
    // 2e6 passes tol_g = 1, a unit away from the minimiser, where the
    // curvature promises the whole of f: stalled. The caller's test goes on
    // to the minimum.
    {"ScaledChainScaledMeasure", VALLEY_BFGS, Chain, ChainGradient, {1e6, 0}, kFour, 1, 0,
     VALLEY_STALLED, false},
    {"ScaledChainInfNorm", VALLEY_BFGS, Chain, ChainGradient, {1e6, 0}, kFour, 1, kInf,
     VALLEY_CONVERGED, false},
    {"ScaledChainTwoNormLbfgs", VALLEY_LBFGS, Chain, ChainGradient, {1e6, 0}, kFour, 1, 2,
     VALLEY_CONVERGED, false},
    {"ScaledChainInfNormCg", VALLEY_NONLINEAR_CG, Chain, ChainGradient, {1e6, 0}, {0, 0, 0, 0}, 1,
     kInf, VALLEY_CONVERGED, false},
    // Where the method's step test ends the run short of the caller's test,
    // that is no success.
    {"ScaledChainStepTestCgStalls", VALLEY_NONLINEAR_CG, Chain, ChainGradient, {1e6, 0}, kFour, 1,
     kInf, VALLEY_STALLED, false},
    {"ScaledChainInfNormNewtonCg", VALLEY_NEWTON_CG, Chain, ChainGradient, {1e6, 0}, kFour, 1,
     kInf, VALLEY_CONVERGED, false},
    // A start that meets the caller's test, where the scaled measure (the
    // gradient times |x| = 1e6) does not: it ends there, converged.
    {"FarBowlStartMeetsInfNorm", VALLEY_BFGS, Bowl, BowlGradient, {1, 1e6}, {1e6 + 2e-6, 1e6}, 1e-5,
     kInf, VALLEY_CONVERGED, true},
    {"FarBowlStartMeetsOneNormCg", VALLEY_NONLINEAR_CG, Bowl, BowlGradient, {1, 1e6},
     {1e6 + 2e-6, 1e6 - 2e-6}, 1e-5, 1, VALLEY_CONVERGED, true},
    // The legacy methods end by their own tests; the final check is then the
    // caller's test, from the host's gradient or from differences.
    {"FletcherChainInfNorm", VALLEY_FLETCHER, Chain, ChainGradient, {1, 0}, {-1.2, 1}, 1e-4, kInf,
     VALLEY_CONVERGED, false},
    {"FletcherChainDifferencesTwoNorm", VALLEY_FLETCHER, Chain, nullptr, {1, 0}, {-1.2, 1}, 1e-3, 2,
     VALLEY_CONVERGED, false},
    // A test no point can meet: never converged.
    {"ImpossibleToleranceStalls", VALLEY_BFGS, Chain, ChainGradient, {1, 0}, {-1.2, 1}, -1, kInf,
     VALLEY_STALLED, false},
    // A zero gradient at a saddle meets the caller's test, but the value
    // falls along x1: stalled, whichever the test.
    {"SaddleScaledMeasureStalls", VALLEY_BFGS, Saddle, nullptr, {}, {0, 0}, 1e-5, 0,
     VALLEY_STALLED, true},
    {"SaddleInfNormStalls", VALLEY_BFGS, Saddle, nullptr, {}, {0, 0}, 1e-5, kInf,
     VALLEY_STALLED, true},
};

class GradientNorm : public testing::TestWithParam<Case> {};

TEST_P(GradientNorm, TheVerdictIsTheCallersTest) {
  const Case &c = GetParam();
  Problem problem = c.problem;
  std::vector<double> x = c.x0;
  const int n = static_cast<int>(x.size());
  std::vector<double> g(x.size());
  valley_options o;
  valley_options_init(&o);
  o.tol_g = c.tol_g;
  o.gradient_norm = c.norm;
  o.gradient = c.gradient;
  o.final_gradient = g.data();
  valley_result r;
  const valley_status s = valley_minimize(c.method, c.f, &problem, x.data(), n, &o, &r);
  EXPECT_EQ(s, c.status) << r.message;
  EXPECT_EQ(r.steps == 0, c.at_start) << r.steps;
  if (c.norm != 0) {
    // The measure is the norm of the final gradient, and the verdict is
    // that norm against tol_g.
    EXPECT_DOUBLE_EQ(r.gradient_measure, Norm(g, c.norm));
    if (Norm(g, c.norm) > c.tol_g) {
      EXPECT_NE(s, VALLEY_CONVERGED);
    }
    // Where the caller's test held and the run stalled all the same, the
    // message says what decrease remains.
    if (Norm(g, c.norm) <= c.tol_g && s == VALLEY_STALLED) {
      const std::string m = r.message;
      EXPECT_TRUE(m.find("further decrease") != std::string::npos ||
                  m.find("falls along some direction") != std::string::npos)
          << m;
    }
  }
  if (c.gradient && s == VALLEY_CONVERGED && c.norm != 0) {
    // The host's own gradient at the point meets its test.
    std::vector<double> mine(x.size());
    c.gradient(x.data(), mine.data(), n, &problem);
    EXPECT_LE(Norm(mine, c.norm), c.tol_g);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GradientNorm, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name);
                         });

// The 1e6-scaled Rosenbrock function with tol_g 1, from (-1.2, 1, -1.2, 1):
// the scaled measure calls a point a unit away from the minimiser
// converged; the caller's test ends within reach of it.
TEST(GradientNormOutcome, TheInfNormReachesTheMinimiserTheScaledMeasureDoesNot) {
  Problem problem{1e6, 0};
  for (const double norm : {0.0, kInf}) {
    std::vector<double> x = kFour;
    valley_options o;
    valley_options_init(&o);
    o.tol_g = 1;
    o.gradient_norm = norm;
    o.gradient = ChainGradient;
    valley_result r;
    valley_minimize(VALLEY_BFGS, Chain, &problem, x.data(), 4, &o, &r);
    double off = 0;
    for (double v : x) off = std::max(off, std::fabs(v - 1));
    if (norm == 0) {
      EXPECT_GT(off, 1.0);
    } else {
      EXPECT_LT(off, 1e-4);
    }
  }
}

TEST(GradientNormRule, OnlyZeroOneAndAboveOrInfinityAreAccepted) {
  const struct {
    double norm;
    bool accepted;
  } rows[] = {{0, true},     {1, true},     {2, true},  {kInf, true},
              {0.5, false},  {-1, false},   {-kInf, false},
              {std::numeric_limits<double>::quiet_NaN(), false}};
  for (const auto &row : rows) {
    valley_options o;
    valley_options_init(&o);
    o.gradient_norm = row.norm;
    valley_result r;
    const valley_status s = valley_check(VALLEY_BFGS, 2, &o, &r);
    EXPECT_EQ(s == VALLEY_CONVERGED, row.accepted) << row.norm;
    if (!row.accepted) {
      EXPECT_STREQ(r.message,
                   "gradient_norm must be 0 (the scaled measure), at least 1, or infinity");
    }
  }
}

}  // namespace
