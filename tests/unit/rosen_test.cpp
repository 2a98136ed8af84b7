// Rosenbrock's rotating-directions search, observed through every
// evaluation it makes: the probe, expansion, contraction and parabola points
// of each search, the steps carried between stages, the stopping tests and
// the handling of values that are not numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "support/recorder.h"
#include "valley.h"

namespace {

using vt::Point;
using vt::SameBits;
using vt::SamePoint;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Component-wise within tol; a NaN matches only a NaN.
::testing::AssertionResult Near(const Point &expected, const Point &actual, double tol) {
  if (expected.size() != actual.size())
    return ::testing::AssertionFailure() << "size " << actual.size();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const bool ok = std::isnan(expected[i]) ? std::isnan(actual[i])
                                            : std::fabs(expected[i] - actual[i]) <= tol;
    if (!ok)
      return ::testing::AssertionFailure() << "component " << i << " is " << actual[i]
                                           << ", expected " << expected[i];
  }
  return ::testing::AssertionSuccess();
}

// The probe pairs of a search that fails: x + s d, x - s d for the 15 step
// sizes s, s/2, ..., s/2^14.
std::vector<Point> FailedSearch(const Point &x, const Point &d, double s) {
  std::vector<Point> points;
  for (int k = 0; k < 15; ++k, s = s / 2)
    for (double sign : {1.0, -1.0}) {
      Point y(x.size());
      for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] + sign * s * d[i];
      points.push_back(y);
    }
  return points;
}

void ExpectPoints(const std::vector<Point> &expected, const std::vector<Point> &actual,
                  std::size_t from, double tol) {
  ASSERT_GE(actual.size(), from + expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k)
    EXPECT_TRUE(Near(expected[k], actual[from + k], tol)) << "evaluation " << from + k;
}

class RosenTest : public vt::RunStateTest {
 protected:
  void SetUp() override {
    RunStateTest::SetUp();
    SetMinimizeCallBack(vt::RecordingCallback);
    // A run that the library fails to end must fail the test, not hang it.
    SetMaxIteration(1000);
    rec().evaluation_limit = 1000000;
  }
  double Value(const Point &x) { return rec().objective(x.data()); }
};

double Valley(const double *x) {
  return (x[0] - 1) * (x[0] - 1) + 10 * (x[1] - 2) * (x[1] - 2);
}

// First stage of the valley from (0, 0): along axis 0 the probe 0.1 and the
// expansion 0.2, 0.4, 0.8, 1.6 (not lower), the parabola at 1; along axis 1
// from there 0.1 ... 3.2 and the parabola at 2.
void ExpectValleyFirstStage(const std::vector<Point> &ev) {
  ASSERT_GE(ev.size(), 14u);
  EXPECT_TRUE(SamePoint({0, 0}, ev[0]));
  const double axis0[] = {0.1, 0.2, 0.4, 0.8, 1.6};
  for (int k = 0; k < 5; ++k) EXPECT_TRUE(SamePoint({axis0[k], 0}, ev[1 + k])) << 1 + k;
  EXPECT_TRUE(Near({1, 0}, ev[6], 1e-12));
  const double t0 = ev[6][0];  // the accepted parabola point is the new x
  const double axis1[] = {0.1, 0.2, 0.4, 0.8, 1.6, 3.2};
  for (int k = 0; k < 6; ++k) EXPECT_TRUE(SamePoint({t0, axis1[k]}, ev[7 + k])) << 7 + k;
  EXPECT_TRUE(Near({1, 2}, ev[13], 1e-12));
  EXPECT_TRUE(SameBits(t0, ev[13][0]));
}

TEST_F(RosenTest, ValleyConvergesInOneStageOfFourteenEvaluations) {
  // Record which array each evaluation reads: the caller's x once, then
  // always the same trial array.
  std::vector<const double *> arrays;
  Use(2, [&](const double *x) {
    arrays.push_back(x);
    return Valley(x);
  });
  double x[2] = {0, 0};
  const double F = Rosen(vt::RecordingObjective, x, 2, 1e-6, 1e-6);

  const auto &ev = rec().evaluations;
  ASSERT_EQ(ev.size(), 14u);
  ExpectValleyFirstStage(ev);
  EXPECT_TRUE(SamePoint(ev[13], {x[0], x[1]}));
  EXPECT_TRUE(SameBits(F, Valley(x)));
  EXPECT_LT(F, 1e-6);
  EXPECT_EQ(GetIteration(), 1);
  EXPECT_EQ(GetError(), 0);
  ASSERT_EQ(rec().callbacks.size(), 1u);
  EXPECT_EQ(rec().callbacks[0].value, 41.0);
  EXPECT_TRUE(SamePoint({0, 0}, rec().callbacks[0].x));
  EXPECT_EQ(rec().callbacks[0].n, 2);
  EXPECT_EQ(rec().callbacks[0].iteration, 0);

  EXPECT_EQ(arrays[0], x);
  for (std::size_t k = 2; k < arrays.size(); ++k) EXPECT_EQ(arrays[k], arrays[1]) << k;
  EXPECT_NE(arrays[1], x);
}

// With the minimum at 0.5 the value test cannot stop the run (|F| < 1 but
// not below 1e-6). Stage 2 searches along the rotated set, d0 = (1, 2)/sqrt5
// with the carried step 1 and d1 = (2, -1)/sqrt5 with the carried step 2;
// nothing is lower, both searches fail and the coordinate test stops.
TEST_F(RosenTest, RaisedValleyFailsTwoRotatedSearchesInStageTwo) {
  Use(2, [](const double *x) { return Valley(x) + 0.5; });
  double x[2] = {0, 0};
  const double F = Rosen(vt::RecordingObjective, x, 2, 1e-6, 1e-6);

  const auto &ev = rec().evaluations;
  ASSERT_EQ(ev.size(), 74u);
  ExpectValleyFirstStage(ev);
  const Point x1 = ev[13];
  const double r5 = std::sqrt(5.0);
  ExpectPoints(FailedSearch(x1, {1 / r5, 2 / r5}, 1.0), ev, 14, 1e-12);
  ExpectPoints(FailedSearch(x1, {2 / r5, -1 / r5}, 2.0), ev, 44, 1e-12);
  EXPECT_TRUE(SamePoint(x1, {x[0], x[1]}));
  EXPECT_TRUE(SameBits(F, Value(x1)));
  EXPECT_EQ(GetIteration(), 2);
  EXPECT_EQ(GetError(), 0);
  ASSERT_EQ(rec().callbacks.size(), 2u);
  EXPECT_TRUE(SamePoint(x1, rec().callbacks[1].x));
  EXPECT_TRUE(SameBits(F, rec().callbacks[1].value));
  EXPECT_EQ(rec().callbacks[1].iteration, 1);
}

// A search that finds nothing lower probes 15 step sizes both ways: 30
// evaluations per direction, so 1 + 30n for a stage in which nothing moves.
// Whichever test ends the run (value change, value, coordinates, or the
// rotation finding no step at all), it ends after that stage with minerror
// 0. A NaN everywhere is never lower, so it behaves the same.
TEST_F(RosenTest, ConstantObjectiveFailsEverySearchAndEndsAfterOneStage) {
  struct Case {
    const char *why;
    double value, tolA, tolB;
  } cases[] = {
      {"value change below tolB", 5, 1e-6, 1e-6},
      {"coordinates, both tolerances 0", 5, 0, 0},
      {"value below tolB", 0.25, -1, 0.5},
      {"rotation finds no step", 5, -1, 0},
      {"rotation finds no step, |F| < 1", -0.25, -1, 0},
      {"NaN, coordinates", kNaN, 1e-6, 1e-6},
      {"NaN, rotation", kNaN, -1, 0},
  };
  const Point start{0.5, -1.25, 2};
  for (int n : {1, 3}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << c.why << ", n = " << n);
      SetUp();
      const double value = c.value;
      Use(n, [value](const double *) { return value; });
      Point x(start.begin(), start.begin() + n);
      const double F = Rosen(vt::RecordingObjective, x.data(), n, c.tolA, c.tolB);
      EXPECT_TRUE(SameBits(F, c.value));
      EXPECT_TRUE(SamePoint(Point(start.begin(), start.begin() + n), x));
      EXPECT_EQ(GetIteration(), 1);
      EXPECT_EQ(GetError(), 0);
      EXPECT_EQ(rec().callbacks.size(), 1u);
      const auto &ev = rec().evaluations;
      ASSERT_EQ(ev.size(), std::size_t(1 + 30 * n));
      for (int j = 0; j < n; ++j) {
        Point axis(n, 0.0);
        axis[j] = 1;
        ExpectPoints(FailedSearch(x, axis, 0.1), ev, 1 + 30 * j, 0);
      }
      TearDown();
    }
  }
}

TEST_F(RosenTest, NoVariablesMeansOneEvaluationOneCallbackOneStage) {
  struct Case {
    double value, tolA, tolB;
  } cases[] = {{3, 0, 0}, {3, -1, 0}, {3, 1e-6, 1}, {0.5, -1, 1}, {kNaN, -1, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "F = " << c.value << ", tolA " << c.tolA << ", tolB "
                                      << c.tolB);
    SetUp();
    const double value = c.value;
    Use(0, [value](const double *) { return value; });
    double x[1] = {7.25};  // beyond n: must stay untouched
    const double F = Rosen(vt::RecordingObjective, x, 0, c.tolA, c.tolB);
    EXPECT_TRUE(SameBits(F, c.value));
    EXPECT_EQ(x[0], 7.25);
    EXPECT_EQ(rec().evaluations.size(), 1u);
    ASSERT_EQ(rec().callbacks.size(), 1u);
    EXPECT_TRUE(SameBits(rec().callbacks[0].value, c.value));
    EXPECT_EQ(rec().callbacks[0].n, 0);
    EXPECT_EQ(GetIteration(), 1);
    EXPECT_EQ(GetError(), 0);
    TearDown();
  }
}

// The next stage starts each direction with its carried step, sign
// included, and a direction whose search failed with 0.01. Here stage 1
// moves backwards along axis 0 to -1 and fails along axis 1; the rotation
// turns d0 to -e0 with the step -1, so stage 2 probes first at x + (-1)(-e0),
// the origin, and then searches e1 from 0.01.
TEST_F(RosenTest, CarriedStepsAndTheDefaultStepAfterAFailure) {
  Use(2, [](const double *x) { return (x[0] + 1) * (x[0] + 1); });
  double x[2] = {0, 0};
  Rosen(vt::RecordingObjective, x, 2, 1e-6, 0);

  const auto &ev = rec().evaluations;
  ASSERT_EQ(ev.size(), 98u);
  const double stage1[] = {0, 0.1, -0.1, -0.2, -0.4, -0.8, -1.6};
  for (int k = 0; k < 7; ++k) EXPECT_TRUE(SamePoint({stage1[k], 0}, ev[k])) << k;
  EXPECT_TRUE(Near({-1, 0}, ev[7], 1e-12));
  const Point x1 = ev[7];
  ExpectPoints(FailedSearch(x1, {0, 1}, 0.1), ev, 8, 0);
  EXPECT_TRUE(SamePoint({0, 0}, ev[38]));
  ExpectPoints(FailedSearch(x1, {-1, 0}, x1[0]), ev, 38, 1e-15);
  ExpectPoints(FailedSearch(x1, {0, 1}, 0.01), ev, 68, 0);
  EXPECT_TRUE(SamePoint(x1, {x[0], x[1]}));
  EXPECT_EQ(GetIteration(), 2);
  EXPECT_EQ(GetError(), 0);
}

// A probe only succeeds when strictly lower: the forward probe equal to F
// fails and the backward one is taken.
TEST_F(RosenTest, ProbeEqualToTheCurrentValueFails) {
  Use(1, [](const double *x) { return x[0] < 0 ? (x[0] + 1) * (x[0] + 1) : 1.0; });
  double x[1] = {0};
  Rosen(vt::RecordingObjective, x, 1, 1e-6, 1e-6);
  const auto &ev = rec().evaluations;
  ASSERT_EQ(ev.size(), 8u);
  const double points[] = {0, 0.1, -0.1, -0.2, -0.4, -0.8, -1.6};
  for (int k = 0; k < 7; ++k) EXPECT_TRUE(SamePoint({points[k]}, ev[k])) << k;
  EXPECT_TRUE(Near({-1}, ev[7], 1e-12));
  EXPECT_TRUE(SamePoint(ev[7], {x[0]}));
}

// After a contraction the parabola reuses the value remembered from the
// previous pass at twice the halved step, on the side that succeeded: here
// the first pass fails (one probe equal to F), the halved step succeeds and
// the parabola, through F, f1 and that remembered value, lands on the
// minimum at +-0.05. Taking the other side's value would put it at +-0.027.
TEST_F(RosenTest, ContractionReusesTheProbeValueOfTheSuccessfulSide) {
  struct Case {
    const char *why;
    double (*f)(const double *);
    Point evaluations;
  } cases[] = {
      {"forward", [](const double *x) { return (x[0] - 0.05) * (x[0] - 0.05); },
       {0, 0.1, -0.1, 0.05, 0.05}},
      {"backward", [](const double *x) { return (x[0] + 0.05) * (x[0] + 0.05); },
       {0, 0.1, -0.1, 0.05, -0.05, -0.05}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    Use(1, c.f);
    double x[1] = {0};
    const double F = Rosen(vt::RecordingObjective, x, 1, 1e-6, 1e-6);
    const auto &ev = rec().evaluations;
    ASSERT_EQ(ev.size(), c.evaluations.size());
    for (std::size_t k = 0; k < ev.size(); ++k)
      EXPECT_TRUE(Near({c.evaluations[k]}, ev[k], k + 1 == ev.size() ? 1e-15 : 0)) << k;
    EXPECT_NEAR(x[0], c.evaluations.back(), 1e-15);
    EXPECT_EQ(F, c.f(x));
    EXPECT_EQ(GetIteration(), 1);
    TearDown();
  }
}

// A step down then flat: the expansion point equal to f1 ends the expansion
// (an expansion that went on would never end here), the parabola lands at
// t = 1.5 s (its farthest, as f2 = f1) and its value, equal to f1, wins over
// the probe.
TEST_F(RosenTest, ExpansionEqualEndsAndParabolaEqualIsAccepted) {
  rec().evaluation_limit = 100;
  Use(1, [](const double *x) { return x[0] < 0.05 ? 1.0 : 0.5; });
  double x[1] = {0};
  const double F = Rosen(vt::RecordingObjective, x, 1, 1e-6, 1);
  const auto &ev = rec().evaluations;
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_TRUE(SamePoint({0}, ev[0]));
  EXPECT_TRUE(SamePoint({0.1}, ev[1]));
  EXPECT_TRUE(SamePoint({0.2}, ev[2]));
  EXPECT_TRUE(Near({0.15}, ev[3], 1e-15));
  EXPECT_TRUE(SamePoint(ev[3], {x[0]}));
  EXPECT_EQ(F, 0.5);
  EXPECT_EQ(GetIteration(), 1);
}

// Stopping tests at their boundaries. The objective is Fs at the start and
// Fin on a band around start + 0.1, so stage 1 always moves exactly to
// start + 0.1 (probe, flat expansion, parabola at the probe) and stage 2, if
// it runs, moves nothing and stops. One stage costs 4 evaluations, two 34.
struct StageCase {
  const char *why;
  double start, end;  // end = start + 0.1, checked
  double Fs, Fin, tolA, tolB;
  int stages;
};

void PrintTo(const StageCase &c, std::ostream *out) { *out << c.why; }

class StoppingTest : public RosenTest, public ::testing::WithParamInterface<StageCase> {};

TEST_P(StoppingTest, StopsAfterTheExpectedStage) {
  const StageCase c = GetParam();
  ASSERT_EQ(c.start + 0.1, c.end);
  const double start = c.start, Fs = c.Fs, Fin = c.Fin;
  Use(1, [=](const double *x) {
    return x[0] > start + 0.05 && x[0] < start + 0.15 ? Fin : Fs;
  });
  double x[1] = {c.start};
  const double F = Rosen(vt::RecordingObjective, x, 1, c.tolA, c.tolB);
  EXPECT_EQ(x[0], c.end);
  EXPECT_EQ(F, c.Fin);
  EXPECT_EQ(GetIteration(), c.stages);
  EXPECT_EQ(GetError(), 0);
  EXPECT_EQ(rec().evaluations.size(), c.stages == 1 ? 4u : 34u);
}

// The coordinate change of a stage that moved from start to end.
double Change(double start, double end) {
  const double delta = end - start;
  return std::fabs(end) >= 1 ? std::fabs(delta / end) : std::fabs(delta);
}

INSTANTIATE_TEST_SUITE_P(
    ValueTest, StoppingTest,
    ::testing::Values(
        StageCase{"change equal to tolB goes on", 0.3, 0.4, 5, 4, 0, 1, 2},
        StageCase{"change below tolB stops", 0.3, 0.4, 5, 4, 0, std::nextafter(1.0, 2.0), 1},
        StageCase{"F = 1 uses the change, not the value", 0.3, 0.4, 5, 1, 0, 3, 2},
        StageCase{"F = -1 uses the change, not the value", 0.3, 0.4, 3, -1, 0, 3, 2},
        StageCase{"F = 1 stops on a small change", 0.3, 0.4, 1.5, 1, 0, 0.75, 1},
        StageCase{"|F| < 1 uses the value, equal goes on", 0.3, 0.4, 0.75, 0.5, 0, 0.5, 2},
        StageCase{"|F| < 1, value below tolB stops", 0.3, 0.4, 0.75, 0.5, 0, 0.6, 1},
        StageCase{"|F| < 1 uses the magnitude", 0.3, 0.4, 0.75, -0.5, 0, 0.25, 2}));

INSTANTIATE_TEST_SUITE_P(
    CoordinateTest, StoppingTest,
    ::testing::Values(
        StageCase{"x = 1, change equal to tolA stops", 0.9, 1.0, 5, 4, Change(0.9, 1.0), 0, 1},
        StageCase{"x = 1, change above tolA goes on", 0.9, 1.0, 5, 4,
                  std::nextafter(Change(0.9, 1.0), 0.0), 0, 2},
        StageCase{"x = -1, change equal to tolA stops", -1.1, -1.0, 5, 4, Change(-1.1, -1.0), 0,
                  1},
        StageCase{"x = -1, change above tolA goes on", -1.1, -1.0, 5, 4,
                  std::nextafter(Change(-1.1, -1.0), 0.0), 0, 2},
        StageCase{"|x| >= 1 is relative", 1.9, 2.0, 5, 4, 0.07, 0, 1},
        StageCase{"|x| < 1 is absolute", 0.3, 0.4, 5, 4, 0.15, 0, 1},
        StageCase{"|x| < 1, absolute change above tolA", 0.3, 0.4, 5, 4, 0.05, 0, 2}));

// Values that are not numbers are never an improvement. At the parabola
// point (whether the point itself is in a NaN region, or the step is NaN
// because a remembered probe value was) the best probe wins.
TEST_F(RosenTest, NaNAtTheParabolaPointLetsTheBestProbeWin) {
  struct Case {
    const char *why;
    double (*f)(const double *);
    Point evaluations;
    double end;
  } cases[] = {
      {"parabola point in a NaN region",
       [](const double *x) { return std::fabs(x[0] - 1) < 0.05 ? kNaN : (x[0] - 1) * (x[0] - 1); },
       {0, 0.1, 0.2, 0.4, 0.8, 1.6, 1.0},
       0.8},
      {"remembered probe value NaN after a contraction",
       [](const double *x) { return x[0] >= 0.075 ? kNaN : (x[0] - 0.05) * (x[0] - 0.05); },
       {0, 0.1, -0.1, 0.05, kNaN},
       0.05},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    Use(1, c.f);
    double x[1] = {0};
    const double F = Rosen(vt::RecordingObjective, x, 1, 1e-6, 0.5);
    const auto &ev = rec().evaluations;
    ASSERT_EQ(ev.size(), c.evaluations.size());
    for (std::size_t k = 0; k < ev.size(); ++k)
      EXPECT_TRUE(Near({c.evaluations[k]}, ev[k], k + 1 == ev.size() ? 1e-12 : 0)) << k;
    EXPECT_TRUE(std::isnan(c.f(ev.back().data())));
    EXPECT_EQ(x[0], c.end);
    EXPECT_EQ(F, c.f(x));
    EXPECT_EQ(GetIteration(), 1);
    EXPECT_EQ(GetError(), 0);
    TearDown();
  }
}

// A NaN wall across the valley at x0 = 0.5: the expansion along axis 0 stops
// at the wall, the NaN parabola step gives way to the probe at 0.4, and the
// run then works up to the wall (where it may stall short of the constrained
// minimum, as a direct search does) and still ends by its own tests, never
// accepting a NaN and never raising F.
TEST_F(RosenTest, NaNRegionStopsTheExpansionAndTheRunStillEnds) {
  Use(2, [](const double *x) { return x[0] > 0.5 ? kNaN : Valley(x); });
  double x[2] = {0, 0};
  const double F = Rosen(vt::RecordingObjective, x, 2, 1e-6, 1e-6);
  const auto &ev = rec().evaluations;
  ASSERT_GE(ev.size(), 6u);
  const double axis0[] = {0, 0.1, 0.2, 0.4, 0.8};
  for (int k = 0; k < 5; ++k) EXPECT_TRUE(SamePoint({axis0[k], 0}, ev[k])) << k;
  EXPECT_TRUE(Near({kNaN, kNaN}, ev[5], 0));
  EXPECT_TRUE(SamePoint({0.4, 0.1}, ev[6]));  // axis 1 from the probe at 0.4

  EXPECT_EQ(GetError(), 0);
  EXPECT_FALSE(std::isnan(F));
  EXPECT_LE(x[0], 0.5);
  EXPECT_TRUE(SameBits(F, Valley(x)));
  EXPECT_NEAR(x[0], 0.5, 1e-6);
  EXPECT_LT(F, 0.26);  // near the constrained minimum 0.25 at (0.5, 2)
  const auto &cb = rec().callbacks;
  ASSERT_EQ(cb.size(), std::size_t(GetIteration()));
  for (std::size_t k = 1; k < cb.size(); ++k) EXPECT_LE(cb[k].value, cb[k - 1].value) << k;
  EXPECT_LE(F, cb.back().value);
}

// Along a direction in which the objective falls without bound, the
// expansion ends before its trial point would overflow, at the last finite
// trial point, which becomes x with its own value: for -x0 from 0 the probe
// 0.1 and the expansion 0.2, 0.4, ... are exact doublings up to 0.1 * 2^1027,
// the next one would be beyond the largest double, so that point is taken
// without a parabola. Nothing of the point is ever infinite or NaN, and the
// value returned is the objective's value at the point returned.
TEST_F(RosenTest, OverflowingExpansionEndsAtTheLastFiniteTrialPoint) {
  Use(1, [](const double *x) { return -x[0]; });
  double x[1] = {0};
  const double F = Rosen(vt::RecordingObjective, x, 1, 1e-6, 1e-6);
  const auto &ev = rec().evaluations;
  const double last = std::ldexp(0.1, 1027);
  ASSERT_GE(ev.size(), 1u + 1028u);
  for (int k = 0; k <= 1027; ++k)
    ASSERT_TRUE(SamePoint({std::ldexp(0.1, k)}, ev[1 + k])) << "trial " << k;
  // Stage 2 starts from that point: the callback of its gate reports it.
  const auto &cb = rec().callbacks;
  ASSERT_GE(cb.size(), 2u);
  EXPECT_TRUE(SamePoint({last}, cb[1].x));
  EXPECT_TRUE(SameBits(-last, cb[1].value));
  EXPECT_TRUE(std::isfinite(x[0]));
  EXPECT_GE(x[0], last);
  EXPECT_TRUE(SameBits(F, -x[0]));
  EXPECT_EQ(GetError(), 0);
}

// The same in several variables and under Restart, where the old expansion
// left x = (inf, NaN): every coordinate stays finite and F is f(x).
TEST_F(RosenTest, UnboundedObjectivesLeaveAFinitePointAndItsValue) {
  struct Case {
    const char *name;
    double (*f)(const double *);
  } cases[] = {
      {"linear", [](const double *x) { return 3 * x[0] - 2 * x[1] + 1; }},
      {"saddle", [](const double *x) { return x[0] - 100 * x[1] * x[1]; }},
      {"falling along x0", [](const double *x) { return -x[0]; }},
  };
  for (const Case &c : cases) {
    for (bool restart : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (restart ? ", Restart" : ""));
      rec().ClearRecords();
      Use(2, c.f);
      double x[2] = {0.25, 0.25};
      const double F = restart ? Restart(Rosen, vt::RecordingObjective, x, 2, 0, 0)
                               : Rosen(vt::RecordingObjective, x, 2, 0, 0);
      EXPECT_TRUE(std::isfinite(x[0]) && std::isfinite(x[1])) << x[0] << ", " << x[1];
      EXPECT_TRUE(SameBits(F, c.f(x)));
      EXPECT_LT(F, -1e300);
      EXPECT_EQ(GetError(), 0);
    }
  }
}

// An objective that drifts down a little from call to call (a measurement,
// say) keeps improving once the step has overflowed, so the old expansion
// never returned and no stop could reach it, a stop being read only at the
// gates. Now every expansion ends within its finite steps, the stages reach
// their gates, and a stop from the callback ends the run there.
TEST_F(RosenTest, DriftingObjectiveReachesTheGatesAndStops) {
  long calls = 0;
  SetMaxIteration(0);
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped at the second gate" : "left alone");
    rec().ClearRecords();
    calls = 0;
    Use(2, [&calls](const double *x) {
      return 1 / (1 + x[0] * x[0] + x[1] * x[1]) - 1e-12 * static_cast<double>(++calls);
    });
    rec().on_callback = [stop](double, const double *, int) {
      if (stop && vt::recorder().callbacks.size() == 2) StopMinimize();
    };
    double x[2] = {0, 0};
    try {
      // Tests off: only the rotation or the stop can end the run.
      Rosen(vt::RecordingObjective, x, 2, -1, -1);
    } catch (const vt::EvaluationLimitExceeded &) {
      FAIL() << "the run did not reach its gates";
    }
    // Left alone, the stages push x out to the edge of the doubles, where
    // every probe overflows; the stage after that moves nothing and the
    // rotation ends the run. Each stage is two searches, each at most two
    // probes, 2098 doublings and a parabola point.
    EXPECT_EQ(GetError(), stop ? 1 : 0);
    EXPECT_EQ(GetIteration(), stop ? 1 : 3);
    EXPECT_EQ(rec().callbacks.size(), stop ? 2u : 3u);
    EXPECT_LE(rec().evaluations.size(), 1u + 3 * 2 * (2 + 2098 + 1));
    EXPECT_TRUE(std::isfinite(x[0]) && std::isfinite(x[1]));
    AllowMinimize();
  }
}

}  // namespace
