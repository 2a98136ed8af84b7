// Central-difference gradient: which points the objective sees and in what
// order, what is written, and how the fixed step behaves at large |x|.
#include <cmath>
#include <limits>
#include <vector>

#include "support/recorder.h"

namespace {

using vt::Point;
using vt::SamePoint;
using vt::SameBits;

constexpr double kH = 1e-8;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A value no computation below produces, to see which slots were written.
constexpr double kSentinel = -12345.678;

class GradTest : public vt::RunStateTest {
 protected:
  // Calls Grad with g embedded between two sentinels, so that a write
  // outside g[0..n-1] shows up. Returns the n components written.
  Point Run(ObjectiveFunc f, Point &x, Point *guard = nullptr) {
    const int n = static_cast<int>(x.size());
    std::vector<double> buffer(n + 2, kSentinel);
    Grad(f, x.data(), buffer.data() + 1, n);
    if (guard) *guard = {buffer.front(), buffer.back()};
    return Point(buffer.begin() + 1, buffer.end() - 1);
  }
};

// A smooth objective whose differences are not symmetric, so a swapped
// lower/upper order changes the sign of a component.
double Cubic(const double *p, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += (i + 1) * p[i] * p[i] * p[i] + p[i];
  return s;
}

TEST_F(GradTest, EvaluatesLowerThenUpperPointOfEachCoordinateInTurn) {
  // 0.1, 0.7 and -0.9 are values at which stepping from x - h to the upper
  // point by 2h lands on a different double than x + h, so an
  // implementation that walks the probe instead of forming it from x[i]
  // is caught by the exact points.
  const std::vector<Point> starts = {{}, {0.1}, {0.7, -0.9}, {0.1, 0.7, -0.9}};
  for (const Point &start : starts) {
    const int n = static_cast<int>(start.size());
    SCOPED_TRACE(n);
    ASSERT_TRUE(n == 0 || (start[0] - kH) + 2 * kH != start[0] + kH);
    rec().ClearRecords();
    const double *seen_at = nullptr;
    ObjectiveFunc f = Use(n, [&](const double *p) {
      seen_at = p;
      return Cubic(p, n);
    });
    Point x = start;
    Point guard;
    const Point g = Run(f, x, &guard);

    std::vector<Point> expected_points;
    Point expected_g;
    for (int i = 0; i < n; ++i) {
      Point lower = start, upper = start;
      lower[i] = start[i] - kH;
      upper[i] = start[i] + kH;
      expected_points.push_back(lower);
      expected_points.push_back(upper);
      expected_g.push_back((Cubic(upper.data(), n) - Cubic(lower.data(), n)) / (2 * kH));
    }
    ASSERT_EQ(expected_points.size(), rec().evaluations.size());
    for (std::size_t k = 0; k < expected_points.size(); ++k)
      EXPECT_TRUE(SamePoint(expected_points[k], rec().evaluations[k])) << "evaluation " << k;
    EXPECT_TRUE(SamePoint(expected_g, g));
    EXPECT_TRUE(SamePoint(start, x)) << "x must not be written";
    EXPECT_TRUE(SameBits(kSentinel, guard[0]) && SameBits(kSentinel, guard[1]))
        << "written outside g[0..n-1]";
    // The probes live in a scratch copy, never in the caller's array.
    if (n > 0) {
      EXPECT_NE(seen_at, x.data());
    }
  }
}

TEST_F(GradTest, LeavesPointBitForBitWhenObjectiveReturnsNaN) {
  // Signed zero, a subnormal and NaN in x survive unchanged; every
  // component becomes NaN and nothing beyond g[n-1] is touched.
  ObjectiveFunc f = Use(4, [](const double *) { return kNaN; });
  const Point start = {-0.0, std::numeric_limits<double>::denorm_min(), kNaN, 1e300};
  Point x = start;
  Point guard;
  const Point g = Run(f, x, &guard);
  EXPECT_TRUE(SamePoint(start, x));
  EXPECT_EQ(8u, rec().evaluations.size());
  for (double gi : g) EXPECT_TRUE(std::isnan(gi));
  EXPECT_TRUE(SameBits(kSentinel, guard[0]) && SameBits(kSentinel, guard[1]));
}

TEST_F(GradTest, LinearObjectiveIsMatchedToAboutEightDigits) {
  const Point c = {3.0, -2.0, 0.5, 1e-3};
  ObjectiveFunc f = Use(4, [&](const double *p) {
    double s = 0.0;
    for (int i = 0; i < 4; ++i) s += c[i] * p[i];
    return s;
  });
  Point x = {1.0, -0.97, 1.03, 0.99};
  const Point g = Run(f, x);
  // The difference of two values near |f| ~ 5 carries an error of a few
  // units of 5 * 2^-52, amplified by 1 / 2e-8: a few times 1e-7 absolute.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(c[i], g[i], 3e-7) << i;
}

TEST_F(GradTest, ComponentIsExactlyZeroWhereTheStepVanishesBelowHalfAnUlp) {
  // Above 2^27 half a unit in the last place exceeds 1e-8, so both probes
  // round back to x[i] and a deterministic objective gives equal values.
  const Point start = {std::ldexp(1.25, 27), -std::ldexp(1.0, 40), 1e300};
  ObjectiveFunc f = Use(3, [](const double *p) { return 2 * p[0] - 3 * p[1] + p[2]; });
  Point x = start;
  const Point g = Run(f, x);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(SameBits(0.0, g[i])) << i;
  for (const Point &probe : rec().evaluations) EXPECT_TRUE(SamePoint(start, probe));
}

TEST_F(GradTest, ComponentIsScaledByTheStoredPerturbationNearTwoToThe25) {
  // Near 2^25 the stored probes are whole units in the last place away from
  // x[i], while the divisor stays 2h; for f(p) = p[0] the component is the
  // stored spread over 2e-8. At 2^25 the probes are 3 units of 2^-28 below
  // and one unit of 2^-27 above: 5 * 2^-28 = 1.8626e-8, so g = 0.93132...;
  // a little above 2^25 each probe is one unit of 2^-27 away: 2^-26, g =
  // 0.74506... A divisor formed from the stored spread would give 1.
  struct Case {
    double x;
    double spread;  // (x + h) - (x - h) as stored
  };
  const double two25 = std::ldexp(1.0, 25);
  const Case cases[] = {
      {two25, 5 * std::ldexp(1.0, -28)},
      {-two25, 5 * std::ldexp(1.0, -28)},
      {two25 + 2 * std::ldexp(1.0, -27), 2 * std::ldexp(1.0, -27)},
  };
  ObjectiveFunc f = Use(1, [](const double *p) { return p[0]; });
  for (const Case &c : cases) {
    SCOPED_TRACE(c.x);
    ASSERT_EQ(c.spread, (c.x + kH) - (c.x - kH));
    Point x = {c.x};
    const Point g = Run(f, x);
    EXPECT_TRUE(SameBits(c.spread / 2e-8, g[0]));
    // Far from the true slope 1: the scaling is visible, not rounding noise.
    EXPECT_GT(std::fabs(g[0] - 1.0), 0.05);
  }
}

}  // namespace
