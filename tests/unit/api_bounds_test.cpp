// VALLEY_LBFGSB through the C API: the rules of options.lower and
// options.upper and their messages, and runs whose every evaluation (the
// method's, its differences', the final check's and the final gradient's)
// is recorded and must lie in the box, with the status, the end, the
// projected-gradient measure and the counts they must have.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "valley_api.h"

namespace {

using Point = std::vector<double>;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- The rules ------------------------------------------------------------

struct RuleCase {
  const char *name;
  int method;
  Point lower, upper;  // empty: NULL
  Point x;
  const char *check;     // valley_check's message
  const char *minimize;  // valley_minimize's (the same unless it sees x)
};

double VALLEY_CALL Counting(const double *, int, void *data) {
  ++*static_cast<long *>(data);
  return 0.0;
}

TEST(ApiBounds, EveryRuleOfTheBoundsIsCheckedBeforeAnyEvaluation) {
  const char *valid = "the arguments are valid";
  const RuleCase cases[] = {
      {"lower for lbfgs", VALLEY_LBFGS, {0, 0}, {}, {1, 1}, "lower and upper apply only to lbfgsb and solve",
       nullptr},
      {"upper for bfgs", VALLEY_BFGS, {}, {1, 1}, {0, 0}, "lower and upper apply only to lbfgsb and solve",
       nullptr},
      {"upper for newton", VALLEY_NEWTON, {}, {1, 1}, {0, 0},
       "lower and upper apply only to lbfgsb and solve", nullptr},
      {"NaN lower", VALLEY_LBFGSB, {0, kNaN, 0}, {}, {1, 1, 1}, "lower[1] must not be NaN",
       nullptr},
      {"NaN upper", VALLEY_LBFGSB, {}, {kNaN, 1}, {0, 0}, "upper[0] must not be NaN", nullptr},
      {"lower at +inf", VALLEY_LBFGSB, {0, 0, kInf}, {5, 5, kInf}, {1, 1, 1},
       "lower[2] must not be +inf", nullptr},
      {"upper at -inf", VALLEY_LBFGSB, {-kInf, -kInf}, {1, -kInf}, {0, 0},
       "upper[1] must not be -inf", nullptr},
      {"crossed bounds", VALLEY_LBFGSB, {0, 2}, {1, 1}, {0, 0},
       "lower[1] (2) must not exceed upper[1] (1): no point lies within these bounds",
       nullptr},
      {"the first broken coordinate", VALLEY_LBFGSB, {0, 3, kNaN}, {1, 1, 1}, {0, 0, 0},
       "lower[1] (3) must not exceed upper[1] (1): no point lies within these bounds",
       nullptr},
      {"NaN start", VALLEY_LBFGSB, {0, 0}, {1, 1}, {0.5, kNaN}, valid,
       "x[1] must not be NaN: a start within bounds is projected into them"},
      {"NaN start, lower only", VALLEY_LBFGSB, {0, 0}, {}, {kNaN, 1}, valid,
       "x[0] must not be NaN: a start within bounds is projected into them"},
      {"fixed, infinite and one-sided bounds", VALLEY_LBFGSB, {1, -kInf, 0}, {1, kInf, kInf},
       {0, 0, 0}, valid, nullptr},
      {"no bounds at all", VALLEY_LBFGSB, {}, {}, {0, 0}, valid, nullptr},
  };
  for (const RuleCase &c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.x.size());
    valley_options o;
    valley_options_init(&o);
    o.lower = c.lower.empty() ? nullptr : c.lower.data();
    o.upper = c.upper.empty() ? nullptr : c.upper.data();
    valley_result r;
    const valley_status checked = valley_check(static_cast<valley_method>(c.method), n, &o, &r);
    EXPECT_STREQ(r.message, c.check);
    EXPECT_EQ(checked, std::string(c.check) == valid ? VALLEY_CONVERGED : VALLEY_INVALID_ARGUMENT);
    const char *expected = c.minimize ? c.minimize : c.check;
    if (std::string(expected) == valid) continue;
    long calls = 0;
    Point x = c.x;
    const valley_status status =
        valley_minimize(static_cast<valley_method>(c.method), Counting, &calls, x.data(), n, &o, &r);
    EXPECT_EQ(status, VALLEY_INVALID_ARGUMENT);
    EXPECT_STREQ(r.message, expected);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(r.evaluations, 0);
    for (std::size_t i = 0; i < x.size(); ++i)
      EXPECT_TRUE(x[i] == c.x[i] || (std::isnan(x[i]) && std::isnan(c.x[i])));
  }
}

TEST(ApiBounds, TheTablesKnowTheMethod) {
  EXPECT_STREQ(valley_method_name(VALLEY_LBFGSB), "lbfgsb");
  const valley_method_info *info = valley_method_describe(VALLEY_LBFGSB);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->gradient, 1);
  EXPECT_EQ(info->hessian, 0);
  EXPECT_EQ(info->metric, 0);
  EXPECT_EQ(info->restart, 1);
  EXPECT_EQ(info->steps, 1);
  int count = 0;
  const valley_field *fields = valley_options_fields(&count);
  // lower and upper were appended after hessp; later fields follow them.
  int hessp = -1;
  for (int i = 0; i < count; ++i)
    if (std::strcmp(fields[i].name, "hessp") == 0) hessp = i;
  ASSERT_GE(hessp, 0);
  ASSERT_LT(hessp + 2, count);
  EXPECT_STREQ(fields[hessp + 1].name, "lower");
  EXPECT_STREQ(fields[hessp + 2].name, "upper");
  EXPECT_EQ(fields[hessp + 1].type, VALLEY_FIELD_POINTER);
  EXPECT_EQ(fields[hessp + 2].type, VALLEY_FIELD_POINTER);
}

// ---- Runs -----------------------------------------------------------------

// The host of a run: the box it checks every point against, the points.
struct Host {
  Point lower, upper;
  std::vector<Point> points;
  long gradients = 0;
  double (*f)(const double *) = nullptr;
  void (*g)(const double *, double *) = nullptr;
  void *user = nullptr;  // whatever else a test's callbacks need
};

double VALLEY_CALL Objective(const double *x, int n, void *data) {
  auto *h = static_cast<Host *>(data);
  for (int i = 0; i < n; ++i)
    if (!(x[i] >= h->lower[i] && x[i] <= h->upper[i])) {
      std::fprintf(stderr, "evaluated outside the box: x[%d] = %.17g\n", i, x[i]);
      std::abort();
    }
  h->points.emplace_back(x, x + n);
  return h->f(x);
}

void VALLEY_CALL Gradient(const double *x, double *g, int, void *data) {
  auto *h = static_cast<Host *>(data);
  ++h->gradients;
  h->g(x, g);
}

// Rosenbrock's function, its minimiser (1, 1) cut off by x0 <= 0.5: the
// minimiser in the box is (0.5, 0.25), with the gradient (-1, 0) there.
double Rosenbrock(const double *x) {
  const double a = x[1] - x[0] * x[0], b = 1 - x[0];
  return 100 * a * a + b * b;
}
void RosenbrockGradient(const double *x, double *g) {
  const double a = x[1] - x[0] * x[0];
  g[0] = -400 * x[0] * a - 2 * (1 - x[0]);
  g[1] = 200 * a;
}

struct RunCase {
  const char *name;
  Point lower, upper;  // as the host passes them; empty: NULL
  bool host_gradient;
  valley_differences differences;
};

std::vector<RunCase> RunCases() {
  std::vector<RunCase> cases;
  for (bool host : {false, true})
    for (valley_differences d :
         {VALLEY_DIFFERENCES_FIXED, VALLEY_DIFFERENCES_SCALED, VALLEY_DIFFERENCES_FORWARD}) {
      if (host && d != VALLEY_DIFFERENCES_FIXED) continue;
      cases.push_back({"both", {-2, -2}, {0.5, 2}, host, d});
      cases.push_back({"upper only", {}, {0.5, kInf}, host, d});
      cases.push_back({"infinite lower", {-kInf, -kInf}, {0.5, 3}, host, d});
    }
  return cases;
}

// solve with bounds runs the bounded method's stages and keeps to the box
// as it does.
TEST(ApiBounds, RunsEvaluateInsideTheBoxOnlyAndConvergeOnTheProjectedGradient) {
  for (const valley_method method : {VALLEY_LBFGSB, VALLEY_SOLVE})
  for (const RunCase &c : RunCases()) {
    SCOPED_TRACE(std::string(valley_method_name(method)) + " " + c.name +
                 (c.host_gradient ? ", host gradient" : ", differences ") +
                 std::to_string(c.differences));
    Host host;
    host.lower = c.lower.empty() ? Point(2, -kInf) : c.lower;
    host.upper = c.upper.empty() ? Point(2, kInf) : c.upper;
    host.f = Rosenbrock;
    host.g = RosenbrockGradient;
    valley_options o;
    valley_options_init(&o);
    o.lower = c.lower.empty() ? nullptr : c.lower.data();
    o.upper = c.upper.empty() ? nullptr : c.upper.data();
    o.differences = c.differences;
    if (c.host_gradient) o.gradient = Gradient;
    Point final_gradient(2, 0.0);
    o.final_gradient = final_gradient.data();
    // A start outside the box: (0.9, 1) goes to (0.5, 1).
    Point x = {0.9, 1};
    valley_result r;
    const valley_status status = valley_minimize(method, Objective, &host, x.data(), 2, &o, &r);
    EXPECT_EQ(status, VALLEY_CONVERGED) << r.message;
    EXPECT_EQ(r.end, VALLEY_END_GRADIENT_TEST);
    ASSERT_FALSE(host.points.empty());
    EXPECT_EQ(host.points[0], (Point{0.5, 1}));
    EXPECT_EQ(x[0], 0.5);
    EXPECT_NEAR(x[1], 0.25, 1e-5);
    EXPECT_EQ(r.value, Rosenbrock(x.data()));
    EXPECT_EQ(r.evaluations, static_cast<long long>(host.points.size()));
    // The measure is the projected gradient's largest component, at most
    // tol_g; the final gradient is the method's own at the point (no
    // evaluation more): its first component pushes against the bound.
    EXPECT_LE(r.gradient_measure, 1e-5);
    EXPECT_NEAR(final_gradient[0], -1.0, 1e-4);
    EXPECT_NEAR(final_gradient[1], 0.0, 1e-4);
    const double projected = std::fabs(final_gradient[1]);
    EXPECT_EQ(r.gradient_measure, projected);
    if (c.host_gradient) {
      EXPECT_EQ(r.gradient_calls, host.gradients);
    } else {
      EXPECT_EQ(host.gradients, 0);
    }
    // The differences at the final point step inwards from x0's bound: the
    // last points evaluated (the method's gradient there, one-sided in x0)
    // include x0 below 0.5 and none above it (the host aborts there).
    if (!c.host_gradient) {
      bool inwards = false;
      for (const Point &p : host.points) inwards = inwards || (p[1] == x[1] && p[0] < 0.5);
      EXPECT_TRUE(inwards);
    }
  }
}

// A value test that ends the run early leaves the verdict to the final
// check, whose differences stay inside the box too and whose measure is the
// projected gradient's; restart repeats the method from the point reached,
// in the box.
TEST(ApiBounds, TheFinalCheckAndRestartStayInsideTheBox) {
  const Point lower = {-2, -2}, upper = {0.5, 2};
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "one run");
    Host host{lower, upper, {}, 0, Rosenbrock, RosenbrockGradient};
    valley_options o;
    valley_options_init(&o);
    o.lower = lower.data();
    o.upper = upper.data();
    o.tol_f = 0.5;  // a step that gains less than half of f ends the run
    o.restart = restart;
    Point x = {-1.2, 1};
    valley_result r;
    const valley_status status = valley_minimize(VALLEY_LBFGSB, Objective, &host, x.data(), 2, &o, &r);
    EXPECT_EQ(r.evaluations, static_cast<long long>(host.points.size()));
    if (!restart) {
      EXPECT_EQ(r.end, VALLEY_END_VALUE_TEST);
      EXPECT_EQ(status, VALLEY_STALLED) << r.message;
      // The check's gradient at the point: central differences, 2n
      // evaluations, the last ones of the call, about x.
      ASSERT_GE(host.points.size(), 4u);
      Point g(2);
      RosenbrockGradient(x.data(), g.data());
      const double pg = std::max(std::fabs(std::min(g[0], x[0] - lower[0])),
                                 std::fabs(g[1] > 0 ? std::min(g[1], x[1] - lower[1])
                                                    : std::max(g[1], x[1] - upper[1])));
      EXPECT_NEAR(r.gradient_measure, pg, 1e-5 * std::max(1.0, pg));
    } else {
      EXPECT_GT(r.runs, 1);
      EXPECT_EQ(x[0], 0.5);
    }
  }
}

// The progress and step reports carry the projected gradient's measure,
// the one the method's test reads: at the last report, the final one.
struct Reports {
  std::vector<double> gate_measures, step_measures;
};
int VALLEY_CALL AtGate(const valley_progress *p, void *data) {
  static_cast<Reports *>(static_cast<Host *>(data)->user)->gate_measures.push_back(p->gradient_measure);
  return 0;
}
int VALLEY_CALL AtStep(const valley_progress *p, void *data) {
  static_cast<Reports *>(static_cast<Host *>(data)->user)->step_measures.push_back(p->gradient_measure);
  return 0;
}

TEST(ApiBounds, ReportsMeasureTheProjectedGradient) {
  const Point lower = {-2, -2}, upper = {0.5, 2};
  Reports reports;
  Host host{lower, upper, {}, 0, Rosenbrock, RosenbrockGradient, &reports};
  valley_options o;
  valley_options_init(&o);
  o.lower = lower.data();
  o.upper = upper.data();
  o.gradient = Gradient;
  o.progress = AtGate;
  o.step = AtStep;
  Point x = {-1.2, 1};
  valley_result r;
  ASSERT_EQ(valley_minimize(VALLEY_LBFGSB, Objective, &host, x.data(), 2, &o, &r),
            VALLEY_CONVERGED);
  ASSERT_FALSE(reports.step_measures.empty());
  ASSERT_FALSE(reports.gate_measures.empty());
  // The last step's point is the final point, whose gradient pushes x0
  // against its bound: only x1's component counts.
  Point g(2);
  RosenbrockGradient(x.data(), g.data());
  EXPECT_EQ(reports.step_measures.back(), std::fabs(g[1]));
  EXPECT_EQ(reports.step_measures.back(), r.gradient_measure);
  EXPECT_GT(std::fabs(g[0]), 0.5);  // the plain gradient would not pass
  for (double m : reports.gate_measures) EXPECT_FALSE(std::isnan(m));
}

// Equal bounds fix a variable: no point moves it, no difference is taken
// along it, and the rest is minimised as if it were a constant.
TEST(ApiBounds, EqualBoundsFixAVariable) {
  const Point lower = {-2, 0.7}, upper = {2, 0.7};
  Host host{lower, upper, {}, 0, Rosenbrock, RosenbrockGradient};
  valley_options o;
  valley_options_init(&o);
  o.lower = lower.data();
  o.upper = upper.data();
  o.differences = VALLEY_DIFFERENCES_SCALED;
  Point x = {-1.2, 1};
  valley_result r;
  EXPECT_EQ(valley_minimize(VALLEY_LBFGSB, Objective, &host, x.data(), 2, &o, &r),
            VALLEY_CONVERGED)
      << r.message;
  for (const Point &p : host.points) ASSERT_EQ(p[1], 0.7);
  // A minimiser of 100 (0.7 - x0^2)^2 + (1 - x0)^2: from -1.2 the one near
  // -0.83, where the derivative vanishes and the second derivative is
  // positive.
  Point g(2);
  RosenbrockGradient(x.data(), g.data());
  EXPECT_NEAR(x[0], -0.83, 0.01);
  EXPECT_LE(std::fabs(g[0]), 1e-5);
  EXPECT_GT(-400 * (0.7 - 3 * x[0] * x[0]) + 2, 0.0);
  EXPECT_EQ(x[1], 0.7);
  EXPECT_LE(r.gradient_measure, 1e-5);
}

}  // namespace

namespace {

// ---- What the differences and the final check evaluate --------------------

// Rosenbrock's function in x0, x1 and a bowl in x2, which the tests below
// fix with equal bounds.
double RosenbrockAndBowl(const double *x) {
  return Rosenbrock(x) + (x[2] - 3) * (x[2] - 3);
}

// The probes a central difference inside the box must take along each
// coordinate, in order, from the rule written out: a fixed coordinate none;
// x_i - h, x_i + h where the box has room for both; otherwise x_i + h,
// x_i + 2h towards the upper side where it has room for two steps, else
// x_i - h, x_i - 2h. h is the caller's step, or cbrt(eps) max(1, |x_i|).
std::vector<Point> CentralProbes(const Point &x, const Point &lower, const Point &upper,
                                 double step) {
  std::vector<Point> probes;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!(lower[i] < upper[i])) continue;
    const double h = step > 0 ? step
                              : std::cbrt(std::numeric_limits<double>::epsilon()) *
                                    std::max(1.0, std::fabs(x[i]));
    const double down = x[i] - lower[i], up = upper[i] - x[i];
    std::vector<double> at;
    if (down >= h && up >= h) {
      at = {x[i] - h, x[i] + h};
    } else if (up >= 2 * h) {
      at = {x[i] + h, x[i] + 2 * h};
    } else {
      EXPECT_GE(down, 2 * h) << "the cases below keep room on one side";
      at = {x[i] - h, x[i] - 2 * h};
    }
    for (double v : at) {
      Point p = x;
      p[i] = v;
      probes.push_back(p);
    }
  }
  return probes;
}

// Forward differences: x_i + h where there is room for it, else x_i - h.
std::vector<Point> ForwardProbes(const Point &x, const Point &lower, const Point &upper,
                                 double step) {
  std::vector<Point> probes;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!(lower[i] < upper[i])) continue;
    const double h = step > 0 ? step
                              : std::sqrt(std::numeric_limits<double>::epsilon()) *
                                    std::max(1.0, std::fabs(x[i]));
    Point p = x;
    EXPECT_TRUE(upper[i] - x[i] >= h || x[i] - lower[i] >= h);
    p[i] = upper[i] - x[i] >= h ? x[i] + h : x[i] - h;
    probes.push_back(p);
  }
  return probes;
}

struct ProbeCase {
  const char *name;
  valley_differences differences;
  double step;  // options.difference_step
};
void PrintTo(const ProbeCase &c, std::ostream *out) { *out << c.name; }

class BoxProbes : public testing::TestWithParam<ProbeCase> {};

// One step, then the value test (tol_f huge) leaves the verdict to the final
// check. Every evaluation is recorded: the start, the first gradient's
// probes along the free coordinates only (x0 at its upper bound one-sided
// inwards, x2 fixed not at all), the search's trials, and last the final
// check's central probes, again along the free coordinates only and inside
// the box, at the caller's step where one is given. The final gradient is
// the check's, NaN for the fixed variable.
TEST_P(BoxProbes, TheDifferencesAndTheFinalCheckProbeOnlyFreeCoordinatesInsideTheBox) {
  const ProbeCase &c = GetParam();
  const Point lower = {-2, -2, 0.3}, upper = {0.5, 2, 0.3};
  Host host{lower, upper, {}, 0, RosenbrockAndBowl, nullptr};
  valley_options o;
  valley_options_init(&o);
  o.lower = lower.data();
  o.upper = upper.data();
  o.differences = c.differences;
  o.difference_step = c.step;
  o.tol_f = 1e300;
  Point final_gradient(3, 0.0);
  o.final_gradient = final_gradient.data();
  Point x = {0.9, 1, 7};
  valley_result r;
  const valley_status status =
      valley_minimize(VALLEY_LBFGSB, Objective, &host, x.data(), 3, &o, &r);
  ASSERT_EQ(r.end, VALLEY_END_VALUE_TEST) << r.message;
  EXPECT_TRUE(status == VALLEY_CONVERGED || status == VALLEY_STALLED);
  EXPECT_EQ(r.evaluations, static_cast<long long>(host.points.size()));
  const Point start = {0.5, 1, 0.3};
  ASSERT_GE(host.points.size(), 1u);
  EXPECT_EQ(host.points[0], start);
  // The first gradient, right after the start value.
  const std::vector<Point> first = c.differences == VALLEY_DIFFERENCES_FORWARD
                                       ? ForwardProbes(start, lower, upper, c.step)
                                       : CentralProbes(start, lower, upper, c.step);
  ASSERT_GE(host.points.size(), 1 + first.size());
  for (std::size_t k = 0; k < first.size(); ++k)
    EXPECT_EQ(host.points[1 + k], first[k]) << "probe " << k << " of the first gradient";
  // The final check: the last evaluations of the call.
  ASSERT_EQ(x[0], 0.5) << "the step kept x0 at its bound";
  ASSERT_EQ(x[2], 0.3);
  const std::vector<Point> check = CentralProbes(x, lower, upper, c.step);
  ASSERT_EQ(check.size(), 4u);
  ASSERT_GE(host.points.size(), 1 + first.size() + check.size());
  const std::size_t from = host.points.size() - check.size();
  for (std::size_t k = 0; k < check.size(); ++k)
    EXPECT_EQ(host.points[from + k], check[k]) << "probe " << k << " of the final check";
  // Its gradient, handed out: x0 by the three-point formula through x and
  // its two probes, x1 by the central difference, x2 not estimated.
  const double f0 = RosenbrockAndBowl(x.data());
  const double fa = RosenbrockAndBowl(check[0].data()), fb = RosenbrockAndBowl(check[1].data());
  const double a1 = check[0][0] - x[0], a2 = check[1][0] - x[0];
  EXPECT_EQ(final_gradient[0], ((fa - f0) * (a2 / a1) - (fb - f0) * (a1 / a2)) / (a2 - a1));
  EXPECT_EQ(final_gradient[1],
            (RosenbrockAndBowl(check[3].data()) - RosenbrockAndBowl(check[2].data())) /
                (check[3][1] - check[2][1]));
  EXPECT_TRUE(std::isnan(final_gradient[2]));
}

const ProbeCase kProbeCases[] = {
    {"ForwardScaledSteps", VALLEY_DIFFERENCES_FORWARD, 0},
    {"CentralScaledSteps", VALLEY_DIFFERENCES_SCALED, 0},
    {"ForwardCallersStep", VALLEY_DIFFERENCES_FORWARD, 1e-3},
    {"CentralCallersStep", VALLEY_DIFFERENCES_SCALED, 1e-3},
    {"FixedIsCentral", VALLEY_DIFFERENCES_FIXED, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, BoxProbes, testing::ValuesIn(kProbeCases),
                         [](const testing::TestParamInfo<ProbeCase> &info) {
                           return std::string(info.param.name);
                         });

// A box that is one point: the projected start is evaluated once, and the
// run ends there converged, with an end of its own and a measure of 0. The
// final gradient is NaN from differences (no point along a fixed variable
// is taken), the host's where it gives one (one call more, counted).
TEST(ApiBounds, EveryVariableFixedEvaluatesTheStartOnce) {
  const Point lower = {1, 2}, upper = {1, 2};
  for (const valley_method method : {VALLEY_LBFGSB, VALLEY_SOLVE})
    for (const bool host_gradient : {false, true}) {
      SCOPED_TRACE(std::string(valley_method_name(method)) +
                   (host_gradient ? ", host gradient" : ", differences"));
      Host host{lower, upper, {}, 0, Rosenbrock, RosenbrockGradient};
      valley_options o;
      valley_options_init(&o);
      o.lower = lower.data();
      o.upper = upper.data();
      if (host_gradient) o.gradient = Gradient;
      Point final_gradient(2, 0.0);
      o.final_gradient = final_gradient.data();
      Point x = {1, 3};
      valley_result r;
      EXPECT_EQ(valley_minimize(method, Objective, &host, x.data(), 2, &o, &r), VALLEY_CONVERGED);
      EXPECT_EQ(r.end, VALLEY_END_ALL_FIXED);
      EXPECT_EQ(host.points, (std::vector<Point>{{1, 2}}));
      EXPECT_EQ(x, (Point{1, 2}));
      EXPECT_EQ(r.value, Rosenbrock(x.data()));
      EXPECT_EQ(r.evaluations, 1);
      EXPECT_EQ(r.iterations, 0);
      EXPECT_EQ(r.steps, 0);
      EXPECT_EQ(r.runs, 1);
      EXPECT_EQ(r.gradient_measure, 0.0);
      EXPECT_NE(std::strstr(r.message, valley_end_describe(VALLEY_END_ALL_FIXED)->message),
                nullptr)
          << r.message;
      if (host_gradient) {
        Point g(2);
        RosenbrockGradient(x.data(), g.data());
        EXPECT_EQ(final_gradient, g);
        EXPECT_EQ(host.gradients, 1);
        EXPECT_EQ(r.gradient_calls, 1);
      } else {
        EXPECT_TRUE(std::isnan(final_gradient[0]) && std::isnan(final_gradient[1]));
      }
    }
  // Some variables free: the end is the method's own, not this one.
  const Point lower1 = {1, -5}, upper1 = {1, 5};
  Host host{lower1, upper1, {}, 0, Rosenbrock, RosenbrockGradient};
  valley_options o;
  valley_options_init(&o);
  o.lower = lower1.data();
  o.upper = upper1.data();
  Point x = {1, 3};
  valley_result r;
  EXPECT_EQ(valley_minimize(VALLEY_LBFGSB, Objective, &host, x.data(), 2, &o, &r),
            VALLEY_CONVERGED);
  EXPECT_NE(r.end, VALLEY_END_ALL_FIXED);
  EXPECT_GT(r.evaluations, 1);
}

}  // namespace

namespace {

double ChainedRosenbrock(const double *x) {
  double f = 0;
  for (int i = 0; i + 1 < 12; ++i) {
    const double a = x[i + 1] - x[i] * x[i], b = 1 - x[i];
    f += 100 * a * a + b * b;
  }
  return f;
}

// memory: the pairs held at most; storage for them is taken as they come,
// so that INT_MAX runs, and evaluates the very points of a memory that the
// run never fills either.
TEST(ApiBounds, AMemoryOfIntMaxPairsCostsThePairsHeld) {
  Point lower(12, -2), upper(12, 0.8);
  std::vector<std::vector<Point>> runs;
  for (const int memory : {INT_MAX, 1000}) {
    Host host{lower, upper, {}, 0, ChainedRosenbrock, nullptr};
    valley_options o;
    valley_options_init(&o);
    o.lower = lower.data();
    o.upper = upper.data();
    o.memory = memory;
    Point x(12, -1.2);
    valley_result r;
    EXPECT_EQ(valley_minimize(VALLEY_LBFGSB, Objective, &host, x.data(), 12, &o, &r),
              VALLEY_CONVERGED)
        << r.message;
    EXPECT_GT(r.steps, 20);  // more pairs than the first storage, twice grown
    EXPECT_LT(r.steps, 1000);
    runs.push_back(host.points);
  }
  EXPECT_EQ(runs[0], runs[1]);
}

}  // namespace
