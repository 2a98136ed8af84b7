// Newton's method with a line search.
//
// Most cases install exact derivative providers (through the recording
// providers) on quadratics whose numbers are exact in binary, so that the
// Newton direction, every trial point of the line search and the point
// reached are known bit for bit in advance, and the sequence of evaluations,
// provider calls and callbacks is compared with the one the method must
// produce. The last case runs the default finite-difference providers and
// checks the evaluations of one iteration by kind and count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "support/recorder.h"

namespace {

using vt::Point;
using vt::SameBits;
using vt::SamePoint;

constexpr double kH = 1e-8;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

class NewtonTest : public vt::RunStateTest {
 protected:
  // Installs the recording providers with the given exact derivatives and
  // the recording callback.
  void Exact(std::function<void(const double *, double **)> hessian,
             std::function<void(const double *, double *)> gradient) {
    rec().hessian = std::move(hessian);
    rec().gradient = std::move(gradient);
    SetHesse(vt::RecordingHesse);
    SetGrad(vt::RecordingGrad);
    SetMinimizeCallBack(vt::RecordingCallback);
  }

  // Leftovers of an earlier run, which the run start must reset.
  void DirtyRunState() {
    iteration = 7;
    minerror = 1;
  }

  std::vector<Point> CallbackPoints() const {
    std::vector<Point> points;
    for (const vt::CallbackRecord &c : vt::recorder().callbacks) points.push_back(c.x);
    return points;
  }
  static std::vector<Point> PointsOf(const std::vector<vt::ProviderRecord> &calls) {
    std::vector<Point> points;
    for (const vt::ProviderRecord &c : calls) points.push_back(c.x);
    return points;
  }
};

::testing::AssertionResult SamePoints(const std::vector<Point> &expected,
                                      const std::vector<Point> &actual) {
  if (expected.size() != actual.size())
    return ::testing::AssertionFailure()
           << actual.size() << " points, expected " << expected.size();
  for (std::size_t k = 0; k < expected.size(); ++k) {
    ::testing::AssertionResult r = SamePoint(expected[k], actual[k]);
    if (!r) return ::testing::AssertionFailure() << "point " << k << ": " << r.message();
  }
  return ::testing::AssertionSuccess();
}

// q(x) = (x0 - 0.5)^2 + 2 (x1 - 0.25)^2, Hessian diag(2, 4), minimiser c.
const Point kCentre{0.5, 0.25};
double Quadratic(const double *p) {
  return (p[0] - 0.5) * (p[0] - 0.5) + 2 * ((p[1] - 0.25) * (p[1] - 0.25));
}
void QuadraticGradient(const double *p, double *g) {
  g[0] = 2 * (p[0] - 0.5);
  g[1] = 4 * (p[1] - 0.25);
}
void Diagonal(double **H, double a, double b) {
  H[0][0] = a;
  H[0][1] = 0;
  H[1][0] = 0;
  H[1][1] = b;
}

TEST_F(NewtonTest, NoVariablesEvaluateOnceAndEndAtTheGradientTest) {
  ASSERT_EQ(grad, &Grad);
  ASSERT_EQ(hesse, &Hesse);
  ObjectiveFunc f = Use(0, [](const double *) { return 3.25; });
  SetMinimizeCallBack(vt::RecordingCallback);
  DirtyRunState();
  double sentinel = -1.5;
  EXPECT_TRUE(SameBits(3.25, Newton(f, &sentinel, 0, 1e-6, 1e-6)));
  EXPECT_EQ(rec().evaluations.size(), 1u);
  ASSERT_EQ(rec().callbacks.size(), 1u);
  EXPECT_TRUE(SameBits(3.25, rec().callbacks[0].value));
  EXPECT_EQ(GetIteration(), 1);
  EXPECT_EQ(GetError(), 0);
  EXPECT_TRUE(SameBits(-1.5, sentinel));
}

// The Hessian is estimated and inverted before the gradient is looked at:
// the gradient provider finds the inverse already in the matrix.
TEST_F(NewtonTest, AZeroGradientAtTheStartEndsAfterTheHessianIsInverted) {
  ObjectiveFunc f = Use(2, Quadratic);
  double **matrix = nullptr;
  std::vector<double> seen_by_gradient;
  Exact([&](const double *, double **H) { matrix = H, Diagonal(H, 2, 4); },
        [&](const double *, double *g) {
          for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) seen_by_gradient.push_back(matrix[i][j]);
          g[0] = 0.0;
          g[1] = -0.0;
        });
  DirtyRunState();
  const Point start{1.5, -1.75};
  Point x = start;
  EXPECT_TRUE(SameBits(9.0, Newton(f, x.data(), 2, 1e-6, 1e-6)));
  EXPECT_TRUE(SamePoint(start, x));
  EXPECT_EQ(GetIteration(), 1);
  EXPECT_EQ(GetError(), 0);
  EXPECT_EQ(rec().evaluations.size(), 1u);
  EXPECT_EQ(rec().hessian_calls.size(), 1u);
  EXPECT_EQ(rec().gradient_calls.size(), 1u);
  EXPECT_EQ(seen_by_gradient, (std::vector<double>{0.5, 0.0, 0.0, 0.25}));
}

// From c + (1, -2) the Newton direction is d = (-1, 2) exactly, and the
// values along the ray are 9 (1 - t)^2: 8.1... at 0.1 falling to 0.36 at
// 0.8 and rising to 3.24 at 1.6, so the search doubles 0.1 to 0.8 and the
// parabola through 0, 0.8 and 1.6 has its vertex at t = 1, the minimiser.
// The second iteration finds the gradient zero there.
TEST_F(NewtonTest, ExactDerivativesOfAQuadraticReachTheMinimiserInOneStep) {
  ObjectiveFunc f = Use(2, Quadratic);
  Exact([](const double *, double **H) { Diagonal(H, 2, 4); }, QuadraticGradient);
  DirtyRunState();
  const Point start{1.5, -1.75};
  const Point d{-1, 2};
  Point x = start;
  const double result = Newton(f, x.data(), 2, 1e-6, 1e-6);

  // Trial points as the search forms them: the first from x, each later
  // one by one more step of the current length from the previous one.
  std::vector<Point> want{start};
  Point y(2);
  for (int i = 0; i < 2; ++i) y[i] = 0.1 * d[i] + start[i];
  want.push_back(y);
  for (double step : {0.1, 0.2, 0.4, 0.8}) {
    for (int i = 0; i < 2; ++i) y[i] = step * d[i] + y[i];
    want.push_back(y);
  }
  want.push_back(kCentre);  // the accepted point, start + 1 * d
  EXPECT_TRUE(SamePoints(want, rec().evaluations));
  EXPECT_TRUE(SamePoint(kCentre, x));
  EXPECT_TRUE(SameBits(0.0, result));
  EXPECT_TRUE(SamePoints({start, kCentre}, PointsOf(rec().hessian_calls)));
  EXPECT_TRUE(SamePoints({start, kCentre}, PointsOf(rec().gradient_calls)));
  EXPECT_TRUE(SamePoints({start, kCentre}, CallbackPoints()));
  ASSERT_EQ(rec().callbacks.size(), 2u);
  EXPECT_TRUE(SameBits(9.0, rec().callbacks[0].value));
  EXPECT_TRUE(SameBits(0.0, rec().callbacks[1].value));
  EXPECT_EQ(GetIteration(), 2);
  EXPECT_EQ(GetError(), 0);
}

// A gradient of the wrong sign makes -H^-1 g an ascent direction: the
// search halves 0.1 twenty-one times without reaching f(x) and fails. The
// point still equals the saved start point, so the run ends.
TEST_F(NewtonTest, AFailedSearchInTheFirstIterationEndsTheRun) {
  ObjectiveFunc f = Use(1, [](const double *p) { return p[0] * p[0]; });
  Exact([](const double *, double **H) { H[0][0] = 2; },
        [](const double *p, double *g) { g[0] = -2 * p[0]; });
  Point x{1.0};
  EXPECT_TRUE(SameBits(1.0, Newton(f, x.data(), 1, 1e-6, 1e-6)));
  std::vector<Point> want{{1.0}};
  double t = 0.1;
  want.push_back({t * 1.0 + 1.0});
  for (int k = 1; k <= 21; ++k) {
    t = 0.5 * t;
    want.push_back({t * 1.0 + 1.0});
  }
  EXPECT_TRUE(SamePoints(want, rec().evaluations));
  EXPECT_TRUE(SamePoint({1.0}, x));
  EXPECT_EQ(GetIteration(), 1);
  EXPECT_EQ(GetError(), 0);
  EXPECT_EQ(rec().callbacks.size(), 1u);
}

// The reported Hessian diag(2, 2) is wrong, so the first step, along
// (-1, 4), stops at the minimum along that ray and not at the minimiser;
// from there on the gradient provider reverses its sign. The second
// iteration's search fails after progress, so a third runs at the same
// point, from the same step, and fails the same way; that ends the run.
TEST_F(NewtonTest, AFailedSearchAfterProgressAllowsOneMoreIterationAtTheSamePoint) {
  const Point start{1.5, -1.75};
  ObjectiveFunc f = Use(2, Quadratic);
  Exact([](const double *, double **H) { Diagonal(H, 2, 2); },
        [&](const double *p, double *g) {
          QuadraticGradient(p, g);
          if (!SamePoint(start, Point(p, p + 2)))
            for (int i = 0; i < 2; ++i) g[i] = -g[i];
        });
  Point x = start;
  const double result = Newton(f, x.data(), 2, 1e-6, 1e-6);

  ASSERT_EQ(rec().callbacks.size(), 3u);
  const Point reached = rec().callbacks[1].x;
  EXPECT_FALSE(SamePoint(start, reached));
  // The minimum along (-1, 4) from the start is at t = 34/66.
  EXPECT_NEAR(1.5 - 34.0 / 66, reached[0], 1e-12);
  EXPECT_NEAR(-1.75 + 4 * 34.0 / 66, reached[1], 1e-12);
  EXPECT_TRUE(SamePoints({start, reached, reached}, CallbackPoints()));
  EXPECT_TRUE(SameBits(rec().callbacks[1].value, rec().callbacks[2].value));
  EXPECT_TRUE(SameBits(Quadratic(reached.data()), result));
  EXPECT_TRUE(SamePoint(reached, x));
  EXPECT_EQ(GetIteration(), 3);
  EXPECT_EQ(GetError(), 0);
  EXPECT_TRUE(SamePoints({start, reached, reached}, PointsOf(rec().hessian_calls)));

  // The start, the first search (two doublings: 0.1, 0.2, 0.4, 0.8), the
  // accepted point, then two identical failed searches of 22 trials each.
  const std::vector<Point> &e = rec().evaluations;
  ASSERT_EQ(e.size(), 1u + 4 + 1 + 22 + 22);
  EXPECT_TRUE(SamePoint(reached, e[5]));
  const std::vector<Point> second(e.begin() + 6, e.begin() + 28);
  const std::vector<Point> third(e.begin() + 28, e.end());
  EXPECT_TRUE(SamePoints(second, third));
  // Both start from the step 0.1 along the reversed direction.
  Point first_trial(2);
  for (int i = 0; i < 2; ++i) {
    const double d = 0.5 * (2.0 * (i == 0 ? 1 : 2) * (reached[i] - kCentre[i]));
    first_trial[i] = 0.1 * d + reached[i];
  }
  EXPECT_TRUE(SamePoint(first_trial, second[0]));
}

TEST_F(NewtonTest, TheStopFlagAtEntryEndsTheRunAtTheFirstGate) {
  ObjectiveFunc f = Use(2, Quadratic);
  Exact([](const double *, double **H) { Diagonal(H, 2, 4); }, QuadraticGradient);
  StopMinimize();
  const Point start{1.5, -1.75};
  Point x = start;
  EXPECT_TRUE(SameBits(9.0, Newton(f, x.data(), 2, 1e-6, 1e-6)));
  EXPECT_TRUE(SamePoints({start}, rec().evaluations));
  EXPECT_TRUE(SamePoints({start}, CallbackPoints()));
  EXPECT_TRUE(rec().hessian_calls.empty());
  EXPECT_TRUE(rec().gradient_calls.empty());
  EXPECT_TRUE(SamePoint(start, x));
  EXPECT_EQ(GetIteration(), 0);
  EXPECT_EQ(GetError(), 1);
  EXPECT_EQ(minimize_stop, 1);
}

// With the identity reported as Hessian on x0^2 + 10 x1^2 the method takes
// steepest-descent steps that zig-zag without reaching the minimiser, and
// negative tolerances never end a run, so only the limit does.
TEST_F(NewtonTest, AnIterationLimitOfMAllowsMPlusOneIterations) {
  for (int M : {1, 3}) {
    SCOPED_TRACE(M);
    rec().ClearRecords();
    ObjectiveFunc f = Use(2, [](const double *p) { return p[0] * p[0] + 10 * (p[1] * p[1]); });
    Exact([](const double *, double **H) { Diagonal(H, 1, 1); },
          [](const double *p, double *g) {
            g[0] = 2 * p[0];
            g[1] = 20 * p[1];
          });
    SetMaxIteration(M);
    Point x{1.0, 1.0};
    const double result = Newton(f, x.data(), 2, -1.0, -1.0);
    EXPECT_EQ(GetIteration(), M + 1);
    EXPECT_EQ(GetError(), 1);
    ASSERT_EQ(rec().callbacks.size(), std::size_t(M + 2));
    for (int k = 0; k < M + 2; ++k) EXPECT_EQ(rec().callbacks[k].iteration, k);
    EXPECT_EQ(rec().hessian_calls.size(), std::size_t(M + 1));
    EXPECT_TRUE(SamePoint(rec().callbacks.back().x, x));
    EXPECT_TRUE(SameBits(rec().callbacks.back().value, result));
    EXPECT_TRUE(SameBits(rec().evaluations.back()[0], x[0]));
  }
}

// Runs Newton from x (= c + e) with the ray objective described below;
// `at_c` replaces the value at c when given.
double RunAlongTheRay(Point &x, double B, double fstar, double c, double e, double tolA,
                      double tolB, std::optional<double> at_c = std::nullopt) {
  const double start = x[0];
  vt::Recorder &r = vt::recorder();
  r.n = 1;
  r.objective = [=](const double *p) {
    const double u = 10 - std::nearbyint(10 * ((start - p[0]) / e));
    if (u == 0 && at_c) return *at_c;
    return fstar + B * (u * u);
  };
  r.hessian = [](const double *, double **H) { H[0][0] = 1; };
  r.gradient = [=](const double *p, double *g) { g[0] = p[0] - c; };
  SetHesse(vt::RecordingHesse);
  SetGrad(vt::RecordingGrad);
  SetMinimizeCallBack(vt::RecordingCallback);
  return Newton(vt::RecordingObjective, x.data(), 1, tolA, tolB);
}

// One variable from x0 = c + e with the Hessian 1 and the gradient x - c,
// so that the direction is -e, and an objective that is quadratic along the
// ray in the step measured to the nearest tenth: f = fstar + B u^2 with
// u = 10 - (tenths of e travelled). Its values at the search's trial points
// (0.1, 0.2, 0.4, 0.8 and 1.6 steps) are fstar + B * (81, 64, 36, 4, 36),
// exact for B a power of two, so the parabola through 0, 0.8 and 1.6 gives
// t = 320B * 0.8 / 256B = 1 exactly and the step lands on c: the value
// changes by exactly 100B and the step is exactly -e. A run that a test
// ends in the first iteration has 1 iteration; one that goes on finds the
// gradient zero at c in the second.
TEST_F(NewtonTest, ToleranceTestsAndDefaults) {
  struct Case {
    const char *name;
    double B, fstar, c, e, tolA, tolB;
    int iterations;
  } cases[] = {
      // The value test. |fold| = 1 (100B = 0.390625): absolute; a change
      // equal to tolB goes on, one below it ends the run.
      {"fold 1, change = tolB", 0x1p-8, 0.609375, 0.25, 1, 1e-12, 0.390625, 2},
      {"fold 1, change < tolB", 0x1p-8, 0.609375, 0.25, 1, 1e-12, std::nextafter(0.390625, 1.0), 1},
      {"fold -1, change = tolB", 0x1p-8, -1.390625, 0.25, 1, 1e-12, 0.390625, 2},
      // |fold| = 2 (100B = 0.78125): relative, the change counts as half.
      {"fold 2, relative = tolB", 0x1p-7, 1.21875, 0.25, 1, 1e-12, 0.390625, 2},
      {"fold 2, relative < tolB = change", 0x1p-7, 1.21875, 0.25, 1, 1e-12, 0.78125, 1},
      // Measured against the new value (0.78125 / 1.21875 = 0.64) or
      // absolutely the change would reach 0.5.
      {"fold 2, relative < tolB = 0.5", 0x1p-7, 1.21875, 0.25, 1, 1e-12, 0.5, 1},
      {"fold -2, relative < tolB = change", 0x1p-7, -2.78125, 0.25, 1, 1e-12, 0.78125, 1},
      // The coordinate test. |x| = 1 after the step: absolute; a step equal
      // to tolA goes on, one below it ends the run.
      {"x 1, step = tolA", 0x1p-10, 0, 1, 1, 1, 1e-12, 2},
      {"x 1, step < tolA", 0x1p-10, 0, 1, 1, std::nextafter(1.0, 2.0), 1e-12, 1},
      {"x -1, step = tolA", 0x1p-10, 0, -1, -1, 1, 1e-12, 2},
      // |x| = 2: relative, the step 1 counts as 0.5.
      {"x 2, relative = tolA", 0x1p-10, 0, 2, 1, 0.5, 1e-12, 2},
      {"x 2, relative < tolA = step", 0x1p-10, 0, 2, 1, 1, 1e-12, 1},
      // tolA 0 or NaN: both tolerances 1e-4, whatever tolB says; tolB
      // 0.78125 kept would end the run as in "fold 2, relative < tolB".
      {"tolA 0 defaults tolB", 0x1p-7, 1.21875, 0.25, 1, 0.0, 0.78125, 2},
      {"tolA -0 defaults tolB", 0x1p-7, 1.21875, 0.25, 1, -0.0, 0.78125, 2},
      {"tolA NaN defaults tolB", 0x1p-7, 1.21875, 0.25, 1, kNaN, 0.78125, 2},
      // ... and tolA: the step 2^-16 (1.5e-5) is below 1e-4, the change
      // 100 * 2^-10 is not.
      {"tolA 0 defaults tolA", 0x1p-10, 0, 0.25, 0x1p-16, 0.0, 0, 1},
      // tolB 0 with tolA given: the value test never ends the run, also on
      // a change of 100 * 2^-30 (9.3e-8) that the default 1e-4 ends on.
      {"tolB 0 kept", 0x1p-30, 0, 0.25, 1, 1e-12, 0, 2},
      {"tolB 1e-4 given", 0x1p-30, 0, 0.25, 1, 1e-12, 1e-4, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rec().ClearRecords();
    Point x{c.c + c.e};
    const double result = RunAlongTheRay(x, c.B, c.fstar, c.c, c.e, c.tolA, c.tolB);
    EXPECT_TRUE(SamePoint({c.c}, x));
    EXPECT_TRUE(SameBits(c.fstar, result));
    EXPECT_EQ(GetIteration(), c.iterations);
    EXPECT_EQ(GetError(), 0);
    EXPECT_EQ(rec().callbacks.size(), std::size_t(c.iterations));
    EXPECT_EQ(rec().gradient_calls.size(), std::size_t(c.iterations));
  }
}

// A comparison with NaN never reaches a tolerance: a NaN value at the
// accepted point ends the run at the value test, and so does a NaN tolB,
// where the coordinate test alone would let the run go on.
TEST_F(NewtonTest, NaNInTheValueTestEndsTheRun) {
  {
    SCOPED_TRACE("NaN at the accepted point");
    Point x{1.25};
    const double result = RunAlongTheRay(x, 0x1p-10, 0, 0.25, 1, 1e-12, 1e-12, kNaN);
    EXPECT_TRUE(std::isnan(result));
    EXPECT_TRUE(SamePoint({0.25}, x));
    EXPECT_EQ(GetIteration(), 1);
    EXPECT_EQ(GetError(), 0);
  }
  rec().ClearRecords();
  {
    SCOPED_TRACE("NaN tolB");
    Point x{1.25};
    EXPECT_TRUE(SameBits(0.0, RunAlongTheRay(x, 0x1p-10, 0, 0.25, 1, 1e-12, kNaN)));
    EXPECT_TRUE(SamePoint({0.25}, x));
    EXPECT_EQ(GetIteration(), 1);
  }
}

// Probe points of the default providers around x: the Hessian's 4n^2 - n
// (element by element, row by row) and the gradient's 2n (lower first).
std::vector<Point> HessePoints(const Point &x) {
  const int n = int(x.size());
  std::vector<Point> points;
  auto at = [&](int i, double si, int j, double sj) {
    Point p = x;
    if (si != 0) p[i] = si > 0 ? x[i] + kH : x[i] - kH;
    if (sj != 0) p[j] = sj > 0 ? x[j] + kH : x[j] - kH;
    points.push_back(p);
  };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (i == j) {
        at(i, +1, i, 0);
        at(i, 0, i, 0);
        at(i, -1, i, 0);
      } else {
        at(i, +1, j, +1);
        at(i, -1, j, +1);
        at(i, -1, j, -1);
        at(i, +1, j, -1);
      }
  return points;
}
std::vector<Point> GradPoints(const Point &x) {
  std::vector<Point> points;
  for (std::size_t i = 0; i < x.size(); ++i) {
    Point p = x;
    p[i] = x[i] - kH;
    points.push_back(p);
    p[i] = x[i] + kH;
    points.push_back(p);
  }
  return points;
}

// With the default providers on the quadratic, its values kept small (the
// start is c + (1e-3, -2e-3)) so that the estimates are accurate, the
// first iteration costs 14 + 4 evaluations for the estimates, 5 for a
// search that doubles 0.1 to 0.8 as with the exact derivatives, and 1 at
// the accepted point.
TEST_F(NewtonTest, DefaultProvidersCostTheirEvaluationsEveryIteration) {
  ASSERT_EQ(grad, &Grad);
  ASSERT_EQ(hesse, &Hesse);
  ObjectiveFunc f = Use(2, Quadratic);
  SetMinimizeCallBack(vt::RecordingCallback);
  std::vector<std::size_t> evaluations_at_callback;
  rec().on_callback = [&](double, const double *, int) {
    evaluations_at_callback.push_back(rec().evaluations.size());
  };
  SetMaxIteration(1);
  const Point start{0.5 + 1e-3, 0.25 - 2e-3};
  Point x = start;
  Newton(f, x.data(), 2, 1e-12, 1e-12);

  ASSERT_GE(evaluations_at_callback.size(), 2u);
  EXPECT_EQ(evaluations_at_callback[0], 1u);
  EXPECT_EQ(evaluations_at_callback[1], 1u + (4 * 4 - 2) + 2 * 2 + 5 + 1);
  const std::vector<Point> &e = rec().evaluations;
  ASSERT_GE(e.size(), 25u + 18u);
  EXPECT_TRUE(SamePoints(HessePoints(start), {e.begin() + 1, e.begin() + 15}));
  EXPECT_TRUE(SamePoints(GradPoints(start), {e.begin() + 15, e.begin() + 19}));
  const Point reached = rec().callbacks[1].x;
  EXPECT_TRUE(SamePoint(reached, e[24]));
  EXPECT_NEAR(0.5, reached[0], 1e-7);
  EXPECT_NEAR(0.25, reached[1], 1e-7);
  // The second iteration estimates afresh at the point reached.
  EXPECT_TRUE(SamePoints(HessePoints(reached), {e.begin() + 25, e.begin() + 39}));
  EXPECT_TRUE(SamePoints(GradPoints(reached), {e.begin() + 39, e.begin() + 43}));
}

}  // namespace
