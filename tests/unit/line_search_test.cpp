// Step-length search along a direction, and the sum of squares. The search
// is checked by the exact sequence of trial points it evaluates, the flag
// and the step it hands back.
#include <cmath>
#include <limits>
#include <vector>

#include "numerics/line_search.h"
#include "numerics/stopping.h"
#include "support/recorder.h"

namespace {

using vt::Point;
using vt::SameBits;
using vt::SamePoint;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSentinel = -777.25;

struct Outcome {
  double t;
  int fail;
  Point y;
};

class LineSearchTest : public vt::RunStateTest {
 protected:
  // Runs one search; the flag starts at a value the search must overwrite.
  Outcome Search(ObjectiveFunc f, const Point &x, double f0, const Point &d, double t,
                 int fail_in = 7) {
    const int n = static_cast<int>(x.size());
    Point y(n, kSentinel);
    int fail = fail_in;
    valley::LineSearch(x.data(), y.data(), n, f0, d.data(), &t, &fail, f);
    return {t, fail, y};
  }

  static std::vector<Point> Points1(std::initializer_list<double> values) {
    std::vector<Point> out;
    for (double v : values) out.push_back({v});
    return out;
  }

  ::testing::AssertionResult SameSequence(const std::vector<Point> &expected) {
    const auto &actual = vt::recorder().evaluations;
    if (expected.size() != actual.size())
      return ::testing::AssertionFailure()
             << actual.size() << " evaluations, expected " << expected.size();
    for (std::size_t k = 0; k < expected.size(); ++k) {
      auto same = SamePoint(expected[k], actual[k]);
      if (!same) return same << " at evaluation " << k;
    }
    return ::testing::AssertionSuccess();
  }
};

double Square(const double *p) { return p[0] * p[0]; }

TEST_F(LineSearchTest, WorkedExampleExpandsTwiceAndLandsOnTheMinimiser) {
  ObjectiveFunc f = Use(1, Square);
  const Outcome out = Search(f, {1.0}, 1.0, {-2.0}, 0.1, /*fail_in=*/1);
  // The expansion adds each step to the previous trial point rather than
  // recomputing from x, which is visible in the last bits: 0.6 and 0.2 come
  // out as 0.6000000000000001 and 0.20000000000000007 (1 - 0.8 would give
  // 0.19999999999999996).
  const double y1 = 0.1 * -2.0 + 1.0;  // 0.8
  const double y2 = 0.1 * -2.0 + y1;   // 0.6
  const double y3 = 0.2 * -2.0 + y2;   // 0.2
  const double y4 = 0.4 * -2.0 + y3;   // -0.6
  EXPECT_TRUE(SameSequence(Points1({y1, y2, y3, y4})));
  EXPECT_NEAR(0.8, y1, 1e-15);
  EXPECT_NEAR(0.6, y2, 1e-15);
  EXPECT_NEAR(0.2, y3, 1e-15);
  EXPECT_NEAR(-0.6, y4, 1e-15);
  EXPECT_EQ(0, out.fail);
  // Parabola through (0, 1), (0.4, f(y3)), (0.8, f(y4)).
  const double f1 = y3 * y3, f2 = y4 * y4, D = (1.0 + f2) - 2 * f1;
  EXPECT_TRUE(SameBits(((3 * 1.0 + f2) - 4 * f1) * 0.4 / (2 * D), out.t));
  EXPECT_DOUBLE_EQ(0.5, out.t);
  EXPECT_TRUE(SamePoint({y4}, out.y));
}

TEST_F(LineSearchTest, LargeEntryStepContractsOnceToTheSameStep) {
  ObjectiveFunc f = Use(1, Square);
  const Outcome out = Search(f, {1.0}, 1.0, {-2.0}, 2.0);
  // -3 has value 9 > 1; the halved step gives -1, value 1 = f0, which ends
  // the contraction. Parabola through (0, 1), (1, 1), (2, 9): vertex 0.5.
  EXPECT_TRUE(SameSequence(Points1({-3.0, -1.0})));
  EXPECT_EQ(0, out.fail);
  EXPECT_TRUE(SameBits(0.5, out.t));
  EXPECT_TRUE(SamePoint({-1.0}, out.y));
}

TEST_F(LineSearchTest, QuadraticAlongAnyDirectionGivesTheExactMinimiser) {
  // f = (p0 - 1)^2 + 4 (p1 + 2)^2 from (3, 1) along a descent direction that
  // is not the gradient; the exact minimiser along the ray is t* below.
  ObjectiveFunc f = Use(2, [](const double *p) {
    return (p[0] - 1) * (p[0] - 1) + 4 * (p[1] + 2) * (p[1] + 2);
  });
  const Point x = {3.0, 1.0}, d = {-1.0, -2.0};
  // Along d: (2 - t)^2 + 4 (3 - 2t)^2, minimum at t* = (2 + 24) / (1 + 16).
  const double t_star = 26.0 / 17.0;
  for (double entry : {0.1, 1e-3, 50.0}) {
    SCOPED_TRACE(entry);
    const Outcome out = Search(f, x, f(const_cast<double *>(x.data())), d, entry);
    EXPECT_EQ(0, out.fail);
    EXPECT_NEAR(t_star, out.t, 1e-12);
  }
}

TEST_F(LineSearchTest, DirectionWithoutNonZeroComponentFailsWithoutEvaluating) {
  struct Case {
    const char *name;
    Point d;
  };
  const Case cases[] = {
      {"zeros of both signs", {0.0, -0.0}},
      {"no variables", {}},
      {"only NaN", {kNaN, kNaN}},
      {"NaN and zero", {kNaN, 0.0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rec().ClearRecords();
    const int n = static_cast<int>(c.d.size());
    ObjectiveFunc f = Use(n, [](const double *) { return 0.0; });
    const Outcome out = Search(f, Point(n, 1.0), 5.0, c.d, 0.1, /*fail_in=*/0);
    EXPECT_EQ(1, out.fail);
    EXPECT_TRUE(SameBits(0.1, out.t));
    EXPECT_TRUE(SamePoint(Point(n, kSentinel), out.y));
    EXPECT_TRUE(rec().evaluations.empty());
  }
}

TEST_F(LineSearchTest, AscentDirectionFailsAfterTwentyOneHalvings) {
  ObjectiveFunc f = Use(1, Square);
  const Outcome out = Search(f, {1.0}, 1.0, {2.0}, 0.1, /*fail_in=*/0);
  // One trial at the entry step, then one per halving, each recomputed from
  // x: 22 evaluations in all.
  std::vector<Point> expected;
  double t = 0.1;
  expected.push_back({t * 2.0 + 1.0});
  for (int k = 1; k <= 21; ++k) {
    t = 0.5 * t;
    expected.push_back({t * 2.0 + 1.0});
  }
  EXPECT_TRUE(SameSequence(expected));
  EXPECT_EQ(1, out.fail);
  EXPECT_TRUE(SameBits(std::ldexp(0.1, -21), out.t));
  EXPECT_TRUE(SamePoint(expected.back(), out.y));
}

TEST_F(LineSearchTest, FirstTrialEqualToTheBaseValueExpands) {
  // x = 1, d = -2, entry step 1: the first trial -1 has value 1 = f0. The
  // expansion goes on to -3; a contraction would have tried 0 instead.
  ObjectiveFunc f = Use(1, Square);
  const Outcome out = Search(f, {1.0}, 1.0, {-2.0}, 1.0);
  EXPECT_TRUE(SameSequence(Points1({-1.0, -3.0})));
  EXPECT_EQ(0, out.fail);
  EXPECT_TRUE(SameBits(0.5, out.t));  // parabola through (0,1), (1,1), (2,9)
}

TEST_F(LineSearchTest, NotANumberValuesSendTheSearchThroughTheContraction) {
  // A NaN at the first trial counts as no improvement and halves; a NaN
  // (or an improvement) at the first halving ends the contraction, and the
  // parabola, whose second difference is then NaN, keeps the halved step.
  struct Case {
    const char *name;
    std::function<double(double)> f;
    double f0;
  };
  const Case cases[] = {
      {"NaN everywhere", [](double) { return kNaN; }, 1.0},
      {"NaN at the first trial only", [](double p) { return p == 0.8 ? kNaN : p * p; }, 1.0},
      {"NaN base value", [](double p) { return p * p; }, kNaN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rec().ClearRecords();
    ObjectiveFunc f = Use(1, [&](const double *p) { return c.f(p[0]); });
    const Outcome out = Search(f, {1.0}, c.f0, {-2.0}, 0.1);
    EXPECT_TRUE(SameSequence(Points1({0.1 * -2.0 + 1.0, 0.05 * -2.0 + 1.0})));
    EXPECT_EQ(0, out.fail);
    EXPECT_TRUE(SameBits(0.05, out.t));
  }
}

TEST_F(LineSearchTest, InfiniteOuterValueGivesANotANumberStep) {
  // The expansion stops at an outer value of +inf; the second difference is
  // then +inf (not zero, not NaN), and the vertex formula gives inf / inf:
  // the search succeeds with a NaN step. The drivers take it as it is.
  ObjectiveFunc f = Use(1, [](const double *p) { return p[0] >= 2 ? kInf : 1 - p[0] / 10; });
  const Outcome out = Search(f, {0.0}, 1.0, {1.0}, 0.1);
  EXPECT_EQ(0, out.fail);
  EXPECT_TRUE(std::isnan(out.t));
  EXPECT_EQ(6u, rec().evaluations.size());  // 0.1, 0.2, 0.4, 0.8, 1.6, 3.2
}

// The expansion has no end of its own along a ray on which the objective
// never rises. The bound stops the doubling when the doubled step would not
// be a finite non-zero double: the last finite step is offered (flag 0) when
// its value improves on f0, and nothing is (flag 1) when no value along the
// ray was lower or the step was never a finite non-zero number.
TEST_F(LineSearchTest, ExpansionThatNeverRisesEndsAtTheLargestFiniteStep) {
  // From x = 0 along d = 1 with entry step 0.1, the step is 0.1 * 2^k; the
  // doubling stops at k = 1027, the last k for which it is finite, after
  // k + 2 = 1029 evaluations. The last trial point has overflowed to +inf.
  const double last_step = std::ldexp(0.1, 1027);
  ASSERT_TRUE(std::isfinite(last_step));
  ASSERT_FALSE(std::isfinite(2 * last_step));
  struct Case {
    const char *name;
    std::function<double(double)> f;
    double f0;
    int fail;
  };
  const Case cases[] = {
      {"unbounded below", [](double p) { return -p; }, 0.0, 0},
      {"reaching -inf", [](double p) { return p > 10 ? -kInf : -p; }, 0.0, 0},
      // Nothing gained anywhere along the ray: no step is worth the edge of
      // the doubles.
      {"constant", [](double) { return 5.0; }, 5.0, 1},
      {"+inf from the base point on", [](double) { return kInf; }, kInf, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rec().ClearRecords();
    ObjectiveFunc f = Use(1, [&](const double *p) { return c.f(p[0]); });
    const Outcome out = Search(f, {0.0}, c.f0, {1.0}, 0.1);
    EXPECT_EQ(c.fail, out.fail);
    if (c.fail == 0) {
      EXPECT_TRUE(SameBits(last_step, out.t));
    }
    ASSERT_EQ(1029u, rec().evaluations.size());
    EXPECT_TRUE(SamePoint({kInf}, rec().evaluations.back()));
    EXPECT_TRUE(std::isfinite(rec().evaluations[1027][0]));
  }
}

TEST_F(LineSearchTest, ExpansionWithoutAFiniteNonZeroStepFails) {
  // An entry step of 0 never moves off x: two evaluations at x, then the
  // flag. An infinite or NaN entry step on a ray where the values do not
  // rise cannot be doubled into anything usable either.
  struct Case {
    const char *name;
    double entry;
    double x;
    std::function<double(double)> f;
    double f0;
    Point first_trial;
  };
  const Case cases[] = {
      {"zero step", 0.0, 1.0, [](double p) { return p * p; }, 1.0, {1.0}},
      {"infinite step", kInf, 0.0, [](double p) { return -p; }, 0.0, {kInf}},
      {"NaN step", kNaN, 0.0, [](double) { return 5.0; }, 5.0, {kNaN}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rec().ClearRecords();
    ObjectiveFunc f = Use(1, [&](const double *p) { return c.f(p[0]); });
    const Outcome out = Search(f, {c.x}, c.f0, {1.0}, c.entry, /*fail_in=*/0);
    EXPECT_EQ(1, out.fail);
    ASSERT_EQ(2u, rec().evaluations.size());
    EXPECT_TRUE(SamePoint(c.first_trial, rec().evaluations[0]));
    EXPECT_TRUE(SamePoint(c.first_trial, rec().evaluations[1]));
  }
}

TEST_F(LineSearchTest, LongExpansionFromATinyStepIsNotCutShort) {
  // f = (p - 2.5)^2 from 0 along d = 1 with a power-of-two entry step: every
  // trial point is an exact power of two, 2^e, e = log2(entry) .. 2. The
  // values fall up to 2 (f = 0.25) and rise at 4 (f = 2.25), so the middle
  // step is 2 and the parabola through (0, 6.25), (2, 0.25), (4, 2.25) has
  // its vertex exactly at 2.5. From 2^-40 that takes 41 doublings; from the
  // least subnormal, 1075.
  ObjectiveFunc f = Use(1, [](const double *p) { return (p[0] - 2.5) * (p[0] - 2.5); });
  for (int e0 : {-40, -1074}) {
    SCOPED_TRACE(e0);
    rec().ClearRecords();
    const double entry = std::ldexp(1.0, e0);
    ASSERT_GT(entry, 0.0);
    const Outcome out = Search(f, {0.0}, 6.25, {1.0}, entry);
    std::vector<Point> expected;
    for (int e = e0; e <= 2; ++e) expected.push_back({std::ldexp(1.0, e)});
    EXPECT_TRUE(SameSequence(expected));
    EXPECT_EQ(0, out.fail);
    EXPECT_TRUE(SameBits(2.5, out.t));
    EXPECT_TRUE(SamePoint({4.0}, out.y));
  }
}

TEST(SumSquares, AddsSquaresInAscendingOrder) {
  // {1, 1, 1, 2^27}: ascending, 3 + 2^54 rounds up to 2^54 + 4; summing from
  // the other end loses every 1 against 2^54.
  struct Case {
    Point v;
    int n;
    double expected;
  };
  const Case cases[] = {
      {{3.0, 4.0}, 2, 25.0},
      {{}, 0, 0.0},
      {{5.0}, -1, 0.0},
      {{1.0, 1.0, 1.0, std::ldexp(1.0, 27)}, 4, std::ldexp(1.0, 54) + 4},
      {{-0.0}, 1, 0.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_TRUE(SameBits(c.expected, valley::SumSquares(c.v.data(), c.n)));
  }
}

}  // namespace
