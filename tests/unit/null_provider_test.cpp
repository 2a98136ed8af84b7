// A provider pointer cleared with SetGrad(nullptr) or SetHesse(nullptr)
// stands for the library's own finite differences: the run is the very run
// the defaults give, evaluation for evaluation.
#include <gtest/gtest.h>

#include <vector>

#include "support/methods.h"
#include "support/recorder.h"
#include "valley.h"

namespace {

using vt::Point;

double Banana(const double *p) {
  const double a = p[1] - p[0] * p[0], b = 1 - p[0];
  return 100 * a * a + b * b;
}

struct Trace {
  std::vector<Point> evaluations;
  Point x;
  double value;
  int iteration;
};

class NullProviderTest : public vt::RunStateTest {
 protected:
  Trace Run(MinimizeMethod method) {
    rec().ClearRecords();
    ObjectiveFunc f = Use(2, Banana);
    Point x{-1.2, 1.0};
    SetMaxIteration(3);
    const double value = method(f, x.data(), 2, 1e-10, 1e-12);
    return {rec().evaluations, x, value, GetIteration()};
  }

  void ExpectSameRun(const Trace &expected, const Trace &actual) {
    ASSERT_EQ(expected.evaluations.size(), actual.evaluations.size());
    for (std::size_t i = 0; i < expected.evaluations.size(); ++i)
      ASSERT_TRUE(vt::SamePoint(expected.evaluations[i], actual.evaluations[i])) << "evaluation " << i;
    EXPECT_TRUE(vt::SamePoint(expected.x, actual.x));
    EXPECT_TRUE(vt::SameBits(expected.value, actual.value));
    EXPECT_EQ(expected.iteration, actual.iteration);
  }
};

TEST_F(NullProviderTest, NullGradientProviderRunsWithTheDefaultEstimate) {
  // Every gradient-based entry of the method table (support/methods.h).
  for (const vt::LegacyMethod &m : vt::kLegacyMethods) {
    if (m.kind == vt::kRosen || m.restart) continue;
    SCOPED_TRACE(m.name);
    const MinimizeMethod method = m.run;
    SetGrad(Grad);
    const Trace by_default = Run(method);
    // The default estimate costs evaluations, so the comparison is not empty.
    ASSERT_GT(by_default.evaluations.size(), 10u);
    SetGrad(nullptr);
    ExpectSameRun(by_default, Run(method));
    EXPECT_EQ(nullptr, grad) << "the run must not install anything";
  }
}

TEST_F(NullProviderTest, NullHessianProviderRunsWithTheDefaultEstimate) {
  SetHesse(Hesse);
  const Trace by_default = Run(Newton);
  SetHesse(nullptr);
  ExpectSameRun(by_default, Run(Newton));
  EXPECT_EQ(nullptr, hesse);
}

}  // namespace
