// options.difference_step: the absolute step of the gradient differences,
// seen in the points a run evaluates.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "valley_api.h"

namespace {

struct Record {
  std::vector<std::vector<double>> points;
};

double VALLEY_CALL Bowl(const double *x, int n, void *data) {
  static_cast<Record *>(data)->points.emplace_back(x, x + n);
  double s = 0;
  for (int i = 0; i < n; ++i) s += (i + 1) * (x[i] - 1) * (x[i] - 1);
  return s;
}

struct Case {
  const char *name;
  valley_differences kind;
  double step;
  // The offsets of the first gradient's probes from x0 along each
  // coordinate, in the order evaluated (forward: +h; central: -h, +h).
  std::vector<double> offsets;
};
// gtest would print the struct's bytes, its padding included.
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

const double kScaledForward = std::sqrt(std::numeric_limits<double>::epsilon()) * 300;
const double kScaledCentral = std::cbrt(std::numeric_limits<double>::epsilon()) * 300;

const Case kCases[] = {
    {"ForwardAbsolute", VALLEY_DIFFERENCES_FORWARD, 1e-4, {1e-4}},
    {"CentralAbsolute", VALLEY_DIFFERENCES_SCALED, 1e-3, {-1e-3, 1e-3}},
    // 0: the scaled steps, h max(1, |x_i|) with |x_i| = 300.
    {"ForwardScaled", VALLEY_DIFFERENCES_FORWARD, 0, {kScaledForward}},
    {"CentralScaled", VALLEY_DIFFERENCES_SCALED, 0, {-kScaledCentral, kScaledCentral}},
};

class DifferenceStep : public testing::TestWithParam<Case> {};

TEST_P(DifferenceStep, TheFirstGradientProbesAtTheStep) {
  const Case &c = GetParam();
  const int n = 3;
  std::vector<double> x(n, 300.0);
  const std::vector<double> x0 = x;
  Record record;
  valley_options o;
  valley_options_init(&o);
  o.differences = c.kind;
  o.difference_step = c.step;
  o.max_steps = 1;
  valley_result r;
  valley_minimize(VALLEY_BFGS, Bowl, &record, x.data(), n, &o, &r);
  const std::size_t per = c.offsets.size();
  ASSERT_GE(record.points.size(), 1 + n * per);
  EXPECT_EQ(record.points[0], x0);
  for (int i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < per; ++k) {
      const std::vector<double> &p = record.points[1 + i * per + k];
      for (int j = 0; j < n; ++j) {
        const double want = j == i ? x0[j] + c.offsets[k] : x0[j];
        EXPECT_NEAR(p[j], want, 1e-12 * 300) << "coordinate " << i << " probe " << k;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DifferenceStep, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name);
                         });

// A run with the caller's step reaches the minimiser, with steps small and
// large.
TEST(DifferenceStepRun, AStepOfTheCallersReachesTheMinimum) {
  for (const double step : {1e-9, 1e-6, 1e-3}) {
    std::vector<double> x = {3.0, -2.0};
    Record record;
    valley_options o;
    valley_options_init(&o);
    o.differences = VALLEY_DIFFERENCES_FORWARD;
    o.difference_step = step;
    valley_result r;
    valley_minimize(VALLEY_LBFGS, Bowl, &record, x.data(), 2, &o, &r);
    EXPECT_NEAR(x[0], 1.0, 1e-3) << step;
    EXPECT_NEAR(x[1], 1.0, 1e-3) << step;
  }
}

}  // namespace
