// The bounded limited-memory method (L-BFGS-B) and its differences in a box.
//
// A run type of the test's own records every point the driver evaluates,
// every gradient it asks for and every accepted step, and aborts the test
// the moment a point lies outside the box: the box is the test's, not the
// one the driver tells the run. The Cauchy point and the subspace step are
// checked against the same model built independently (the dense BFGS
// matrix, the path's pieces walked one by one); the differences by the exact
// points they evaluate; the driver on problems with bounds active at the
// solution and at the start, fixed and absent bounds, a start outside the
// box and steps along a face, and on the published bounded problems with
// the figures scipy's L-BFGS-B reaches on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "methods/bfgs/bounded.h"
#include "numerics/box_differences.h"

namespace {

using Point = std::vector<double>;
using valley::End;
using valley::bounded::CompactMemory;
using valley::bounded::Where;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Ends the test program at once: a point outside the box must never be
// evaluated, so nothing after it is worth reporting.
[[noreturn]] void Outside(const char *what, const double *x, int n, int i) {
  std::fprintf(stderr, "%s outside the box at coordinate %d (of %d): %.17g\n", what, i, n, x[i]);
  std::abort();
}

void RequireInside(const char *what, const double *x, const Point &lower, const Point &upper) {
  const int n = static_cast<int>(lower.size());
  for (int i = 0; i < n; ++i)
    if (!(x[i] >= lower[i] && x[i] <= upper[i])) Outside(what, x, n, i);
}

enum class Gradients { kExact, kCentral, kForward };

struct Problem {
  std::function<double(const double *)> f;
  std::function<void(const double *, double *)> gradient;  // exact
};

// The run of the test: the shape the driver needs, recording everything.
struct BoxRun {
  BoxRun(Problem p, Point lo, Point hi, Gradients how)
      : problem(std::move(p)), lower(std::move(lo)), upper(std::move(hi)), gradients(how) {}

  Problem problem;
  Point lower, upper;  // the test's own box
  Gradients gradients;
  int max_gates = 0;  // 0: no limit

  const double *told_lower = nullptr, *told_upper = nullptr;
  int boxes = 0, begins = 0, gates = 0;
  bool told_before_evaluation = true;
  std::vector<Point> evaluated, gradient_points, steps;
  std::vector<double> step_values;
  bool ended = false;
  End end = End::kValueTest;
  double measure = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> scratch;

  int n() const { return static_cast<int>(lower.size()); }

  double Evaluate(double *x) {
    RequireInside("objective", x, lower, upper);
    if (boxes == 0) told_before_evaluation = false;
    evaluated.emplace_back(x, x + n());
    return problem.f(x);
  }
  void Gradient(double *x, double fx, double *g, int dim) {
    RequireInside("gradient", x, lower, upper);
    gradient_points.emplace_back(x, x + dim);
    scratch.resize(static_cast<std::size_t>(dim));
    auto f = [this](const double *p) { return Evaluate(const_cast<double *>(p)); };
    switch (gradients) {
      case Gradients::kExact:
        problem.gradient(x, g);
        break;
      case Gradients::kCentral:
        valley::BoxCentralGradient(f, x, fx, told_lower, told_upper, scratch.data(), g, dim);
        break;
      case Gradients::kForward:
        valley::BoxForwardGradient(f, x, fx, told_lower, told_upper, scratch.data(), g, dim);
        break;
    }
  }
  void Begin() { ++begins; }
  void Box(const double *lo, const double *hi, int) {
    told_lower = lo;
    told_upper = hi;
    ++boxes;
  }
  bool Gate(double, double *, int) { return max_gates == 0 || ++gates <= max_gates; }
  bool MayStep() { return true; }
  bool Stepped(const double *x, double value, int dim) {
    steps.emplace_back(x, x + dim);
    step_values.push_back(value);
    return true;
  }
  void Ended(End why) {
    ended = true;
    end = why;
  }
  void Measured(double m, const double *, const double *, int) { measure = m; }
  void Metric(double *const *, int) {}
};

valley::bounded::Tolerances Defaults() { return {1e-5, 1e7 * 2.220446049250313e-16, -1}; }

double Minimise(BoxRun &run, Point &x, int m = 10,
                valley::bounded::Tolerances tol = Defaults()) {
  return valley::bounded::BoundedQuasiNewton(run, x.data(), static_cast<int>(x.size()),
                                             run.lower.data(), run.upper.data(), m, tol);
}

// ---- Problems -------------------------------------------------------------

// f = sum_i w_i (x_i - c_i)^2 / 2.
Problem Bowl(Point c, Point w) {
  Problem p;
  p.f = [c, w](const double *x) {
    double s = 0;
    for (std::size_t i = 0; i < c.size(); ++i) s += w[i] * (x[i] - c[i]) * (x[i] - c[i]) / 2;
    return s;
  };
  p.gradient = [c, w](const double *x, double *g) {
    for (std::size_t i = 0; i < c.size(); ++i) g[i] = w[i] * (x[i] - c[i]);
  };
  return p;
}

// f = a'x: falls without end, but for the box.
Problem Plane(Point a) {
  Problem p;
  p.f = [a](const double *x) {
    double s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * x[i];
    return s;
  };
  p.gradient = [a](const double *x, double *g) {
    (void)x;
    for (std::size_t i = 0; i < a.size(); ++i) g[i] = a[i];
  };
  return p;
}

Problem Rosenbrock() {
  Problem p;
  p.f = [](const double *x) {
    const double a = x[1] - x[0] * x[0], b = 1 - x[0];
    return 100 * a * a + b * b;
  };
  p.gradient = [](const double *x, double *g) {
    const double a = x[1] - x[0] * x[0];
    g[0] = -400 * x[0] * a - 2 * (1 - x[0]);
    g[1] = 200 * a;
  };
  return p;
}

// The example of the L-BFGS-B distribution (driver1), a chained Rosenbrock
// function: f = (x_1 - 1)^2 / 4 + 4 sum_{i>1} (x_i - x_{i-1}^2)^2.
Problem Chained(int n) {
  Problem p;
  p.f = [n](const double *x) {
    double s = 0;
    for (int i = 1; i < n; ++i) s += (x[i] - x[i - 1] * x[i - 1]) * (x[i] - x[i - 1] * x[i - 1]);
    return 0.25 * (x[0] - 1) * (x[0] - 1) + 4 * s;
  };
  p.gradient = [n](const double *x, double *g) {
    double t1 = x[1] - x[0] * x[0];
    g[0] = 2 * (x[0] - 1) - 16 * x[0] * t1;
    for (int i = 1; i < n - 1; ++i) {
      const double t2 = t1;
      t1 = x[i + 1] - x[i] * x[i];
      g[i] = 8 * t2 - 16 * x[i] * t1;
    }
    g[n - 1] = 8 * t1;
  };
  return p;
}

double Projected(const Problem &p, const Point &x, const Point &lo, const Point &hi) {
  Point g(x.size());
  p.gradient(x.data(), g.data());
  return valley::ProjectedGradientNorm(x.data(), g.data(), lo.data(), hi.data(),
                                                static_cast<int>(x.size()));
}

// ---- Differences in a box ------------------------------------------------

// A separable cubic: f = sum a_i x_i^3 + b_i x_i^2 + c_i x_i.
struct Cubic {
  Point a, b, c;
  double operator()(const double *x) const {
    double s = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
      s += (a[i] * x[i] + b[i]) * x[i] * x[i] + c[i] * x[i];
    return s;
  }
  double Derivative(std::size_t i, double x) const { return (3 * a[i] * x + 2 * b[i]) * x + c[i]; }
};

TEST(BoxDifferences, CentralPointsStayInsideAndFollowTheRoomLeft) {
  const double h = std::cbrt(std::numeric_limits<double>::epsilon());
  // One coordinate per case: room on both sides; at the lower bound; just
  // above it; at the upper bound; a box narrower than two steps, wider
  // below; fixed; no bounds at all.
  const Point x = {0.5, 0.0, 0.5 * h, 2.0, 1.0, 3.0, -7.0};
  const Point lower = {0.0, 0.0, 0.0, -kInf, 1.0 - 1e-6, 3.0, -kInf};
  const Point upper = {1.0, 1.0, 1.0, 2.0, 1.0 + 1e-7, 3.0, kInf};
  const int n = static_cast<int>(x.size());
  const double h3 = 2.0 * h, h6 = 7.0 * h;  // steps at |x| = 2 and 7
  // The evaluated coordinate of each point, in order.
  const std::vector<std::pair<int, double>> expected = {
      {0, 0.5 - h},        {0, 0.5 + h},         // central
      {1, 0.0 + h},        {1, 0.0 + 2 * h},     // forward, three points
      {2, 0.5 * h + h},    {2, 0.5 * h + 2 * h}, // no room below for h
      {3, 2.0 - h3},       {3, 2.0 - 2 * h3},    // backward
      {4, 1.0 - (1.0 - lower[4]) / 2}, {4, 1.0 - 2 * ((1.0 - lower[4]) / 2)},  // the wider room
      {6, -7.0 - h6},      {6, -7.0 + h6},       // central, unbounded
  };
  std::vector<Point> points;
  Cubic cubic{{1, -2, 0.5, 0.25, 1, 3, 0.1}, {2, 1, -1, 0, 4, 1, -1}, {-1, 3, 2, -5, 1, 0, 2}};
  auto f = [&](const double *p) {
    RequireInside("difference", p, lower, upper);
    points.emplace_back(p, p + n);
    return cubic(p);
  };
  Point scratch(x.size()), g(x.size());
  valley::BoxCentralGradient(f, x.data(), cubic(x.data()), lower.data(), upper.data(),
                             scratch.data(), g.data(), n);
  ASSERT_EQ(points.size(), expected.size());
  for (std::size_t k = 0; k < points.size(); ++k) {
    for (int i = 0; i < n; ++i) {
      const double want = i == expected[k].first ? expected[k].second : x[static_cast<std::size_t>(i)];
      EXPECT_TRUE(SameBits(points[k][static_cast<std::size_t>(i)], want))
          << "point " << k << " coordinate " << i << ": " << points[k][static_cast<std::size_t>(i)]
          << " instead of " << want;
    }
  }
  EXPECT_EQ(scratch, x);  // the scratch holds x again
  EXPECT_EQ(g[5], 0.0);   // fixed: no component, no point
  // Second-order estimates: the cubic's third derivative alone is left,
  // of size h^2 (of h'^2 for the narrow box).
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (i == 5) continue;
    EXPECT_NEAR(g[i], cubic.Derivative(i, x[i]), 1e-8 * std::max(1.0, std::fabs(g[i])))
        << "coordinate " << i;
  }
}

TEST(BoxDifferences, ForwardPointsStayInside) {
  const double h = std::sqrt(std::numeric_limits<double>::epsilon());
  const Point x = {0.5, 1.0, 1.0, 2.0, -3.0};
  const Point lower = {0.0, 0.0, 1.0 - 1e-9, 2.0, -kInf};
  const Point upper = {1.0, 1.0, 1.0 + 1e-10, 2.0, kInf};
  const int n = static_cast<int>(x.size());
  // Upward where there is room, downward at the upper bound, the wider
  // bound itself in a narrow box, nothing for the fixed coordinate.
  const std::vector<std::pair<int, double>> expected = {
      {0, 0.5 + h}, {1, 1.0 - h}, {2, 1.0 - 1e-9}, {4, -3.0 + 3 * h}};
  std::vector<Point> points;
  Cubic cubic{{0, 0, 0, 0, 0}, {1, 2, 3, 4, 5}, {1, 1, 1, 1, 1}};
  auto f = [&](const double *p) {
    RequireInside("difference", p, lower, upper);
    points.emplace_back(p, p + n);
    return cubic(p);
  };
  Point scratch(x.size()), g(x.size());
  valley::BoxForwardGradient(f, x.data(), cubic(x.data()), lower.data(), upper.data(),
                             scratch.data(), g.data(), n);
  ASSERT_EQ(points.size(), expected.size());
  for (std::size_t k = 0; k < points.size(); ++k)
    for (int i = 0; i < n; ++i) {
      const double want = i == expected[k].first ? expected[k].second : x[static_cast<std::size_t>(i)];
      EXPECT_TRUE(SameBits(points[k][static_cast<std::size_t>(i)], want)) << k << " " << i;
    }
  EXPECT_EQ(g[3], 0.0);
  for (std::size_t i : {0u, 1u, 4u})
    EXPECT_NEAR(g[i], cubic.Derivative(i, x[i]), 1e-6 * std::max(1.0, std::fabs(x[i]))) << i;
}

// A coordinate at an infinite bound (a start of -inf or +inf there): no
// other point along it lies in the box, so neither estimate takes one, and
// its component is NaN; the finite coordinates are estimated as ever.
TEST(BoxDifferences, AnInfiniteCoordinateTakesNoPointAndIsNotANumber) {
  const Point x = {-kInf, 0.5, kInf};
  const Point lower = {-kInf, 0.0, 0.0}, upper = {1.0, 1.0, kInf};
  const int n = 3;
  for (const bool central : {true, false}) {
    SCOPED_TRACE(central ? "central" : "forward");
    std::vector<Point> points;
    auto f = [&](const double *p) {
      points.emplace_back(p, p + n);
      return p[1] * p[1];
    };
    Point scratch(3), g(3, 0.0);
    if (central)
      valley::BoxCentralGradient(f, x.data(), 0.25, lower.data(), upper.data(), scratch.data(),
                                 g.data(), n);
    else
      valley::BoxForwardGradient(f, x.data(), 0.25, lower.data(), upper.data(), scratch.data(),
                                 g.data(), n);
    ASSERT_EQ(points.size(), central ? 2u : 1u);
    for (const Point &p : points) {
      EXPECT_EQ(p[0], -kInf);
      EXPECT_EQ(p[2], kInf);
      EXPECT_NE(p[1], 0.5);
    }
    EXPECT_TRUE(std::isnan(g[0]) && std::isnan(g[2]));
    EXPECT_NEAR(g[1], 1.0, 1e-6);
  }
}

// ---- The line search's largest step -----------------------------------------

struct Traced {
  valley::wolfe::SearchResult result;
  std::vector<double> trials;
};

// The search on phi(a) = (a - target)^2 from phi'(0) = -2 target.
Traced SearchParabola(double target, double first, double max_step) {
  valley::wolfe::Settings settings;
  settings.max_step = max_step;
  Traced t{};
  double last = 0;
  t.result = valley::wolfe::Search(
      target * target, -2 * target, first, settings,
      [&](double a) {
        t.trials.push_back(a);
        last = a;
        return (a - target) * (a - target);
      },
      [&] { return 2 * (last - target); }, [] {});
  return t;
}

TEST(BoundedSearch, NoTrialBeyondTheLargestStepAndItsEndThere) {
  // The minimiser at 100 lies beyond the box's edge at 2.5: the search
  // extrapolates from 1 to the edge, where f still falls steeply, and stops.
  const Traced t = SearchParabola(100, 1, 2.5);
  ASSERT_EQ(t.trials.size(), 2u);
  EXPECT_EQ(t.trials[0], 1.0);
  EXPECT_EQ(t.trials[1], 2.5);
  EXPECT_EQ(t.result.outcome, valley::wolfe::SearchOutcome::kDecreased);
  EXPECT_EQ(t.result.step, 2.5);
  // A first trial beyond the edge is made at the edge.
  const Traced beyond = SearchParabola(100, 7, 2.5);
  ASSERT_EQ(beyond.trials.size(), 1u);
  EXPECT_EQ(beyond.trials[0], 2.5);
  EXPECT_EQ(beyond.result.step, 2.5);
}

TEST(BoundedSearch, AnEdgeNotReachedChangesNoTrial) {
  for (double target : {0.3, 1.0, 3.0, 40.0}) {
    const Traced free = SearchParabola(target, 1, INFINITY);
    const Traced edged = SearchParabola(target, 1, 1e3);
    EXPECT_EQ(free.trials, edged.trials) << target;
    EXPECT_EQ(free.result.step, edged.result.step) << target;
    EXPECT_EQ(free.result.outcome, valley::wolfe::SearchOutcome::kAccepted) << target;
    for (double a : free.trials) EXPECT_LT(a, 1e3);
  }
}

// ---- The model: Cauchy point and subspace step ----------------------------

// The dense BFGS matrix of the same pairs, from theta I by the direct
// update B+ = B - B s s'B / s'Bs + y y' / y's: independent of the compact
// form the method keeps.
std::vector<Point> DenseB(const std::vector<Point> &S, const std::vector<Point> &Y, double theta,
                          int n) {
  std::vector<Point> B(static_cast<std::size_t>(n), Point(static_cast<std::size_t>(n), 0.0));
  for (int i = 0; i < n; ++i) B[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] = theta;
  for (std::size_t k = 0; k < S.size(); ++k) {
    Point Bs(static_cast<std::size_t>(n), 0.0);
    double sBs = 0, ys = 0;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) Bs[i] += B[i][j] * S[k][j];
      sBs += S[k][i] * Bs[i];
      ys += Y[k][i] * S[k][i];
    }
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) B[i][j] += -Bs[i] * Bs[j] / sBs + Y[k][i] * Y[k][j] / ys;
  }
  return B;
}

struct Model {
  int n;
  std::vector<Point> B;
  Point g;
  double Value(const Point &x0, const Point &z) const {
    double v = 0;
    for (int i = 0; i < n; ++i) {
      double Bd = 0;
      for (int j = 0; j < n; ++j) Bd += B[i][j] * (z[j] - x0[j]);
      v += g[i] * (z[i] - x0[i]) + 0.5 * (z[i] - x0[i]) * Bd;
    }
    return v;
  }
};

// The first local minimiser of the model along P(x - t g), found piece by
// piece: on each piece between breakpoints the model is a quadratic in t,
// whose coefficients are read from three points of it.
Point BruteCauchy(const Model &model, const Point &x, const Point &lo, const Point &hi) {
  const int n = model.n;
  std::vector<double> ts = {0.0};
  for (int i = 0; i < n; ++i) {
    double t = kInf;
    if (model.g[i] < 0) t = (x[i] - hi[i]) / model.g[i];
    if (model.g[i] > 0) t = (x[i] - lo[i]) / model.g[i];
    if (t > 0 && t < kInf) ts.push_back(t);
  }
  std::sort(ts.begin(), ts.end());
  ts.push_back(ts.back() + 1e6);
  auto path = [&](double t) {
    Point z(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) z[i] = std::clamp(x[i] - t * model.g[i], lo[i], hi[i]);
    return z;
  };
  for (std::size_t k = 0; k + 1 < ts.size(); ++k) {
    const double a = ts[k], b = ts[k + 1];
    if (b <= a) continue;
    const double m0 = model.Value(x, path(a)), mh = model.Value(x, path((a + b) / 2)),
                 m1 = model.Value(x, path(b));
    // q(s) = m0 + p s + r s^2 on s in [0, 1].
    const double r = 2 * (m1 - 2 * mh + m0), p = m1 - m0 - r;
    if (p >= 0) return path(a);
    if (r > 0 && -p / (2 * r) < 1) return path(a + (b - a) * (-p / (2 * r)));
  }
  return path(ts.back());
}

// A random symmetric positive definite matrix R'R + I/2, whose pairs
// y = A s have y's > 0.
std::vector<Point> RandomSpd(int n, std::mt19937 &rng) {
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<Point> A(static_cast<std::size_t>(n), Point(static_cast<std::size_t>(n)));
  std::vector<Point> R(A);
  for (auto &row : R)
    for (auto &v : row) v = u(rng);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = i == j ? 0.5 : 0.0;
      for (int k = 0; k < n; ++k) s += R[k][i] * R[k][j];
      A[i][j] = s;
    }
  return A;
}

// A random step s and its change y = A s, with s'y and y'y summed in order.
struct SpdPair {
  Point s, y;
  double sy = 0, yy = 0;
};
SpdPair NextPair(const std::vector<Point> &A, std::mt19937 &rng) {
  std::uniform_real_distribution<double> u(-1, 1);
  const std::size_t n = A.size();
  SpdPair p{Point(n), Point(n, 0.0)};
  for (auto &v : p.s) v = u(rng);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) p.y[i] += A[i][j] * p.s[j];
  for (std::size_t i = 0; i < n; ++i) {
    p.sy += p.s[i] * p.y[i];
    p.yy += p.y[i] * p.y[i];
  }
  return p;
}

struct ModelCase {
  const char *name;
  int n, pairs;
  unsigned seed;
};

// gtest would print the struct's bytes, its padding included.
void PrintTo(const ModelCase &c, std::ostream *out) { *out << c.name; }

class CompactModel : public testing::TestWithParam<ModelCase> {};

TEST_P(CompactModel, CauchyPointAndSubspaceStepMatchTheDenseModel) {
  const ModelCase mc = GetParam();
  const int n = mc.n;
  std::mt19937 rng(mc.seed);
  std::uniform_real_distribution<double> u(-1, 1);
  const std::vector<Point> A = RandomSpd(n, rng);
  CompactMemory memory(n, mc.pairs);
  std::vector<Point> S, Y;
  for (int k = 0; k < mc.pairs + 2; ++k) {  // two more than held: the ring turns
    const SpdPair pair = NextPair(A, rng);
    ASSERT_TRUE(memory.Add(pair.s.data(), pair.y.data(), pair.sy, pair.yy));
    S.push_back(pair.s);
    Y.push_back(pair.y);
  }
  S.erase(S.begin(), S.end() - mc.pairs);
  Y.erase(Y.begin(), Y.end() - mc.pairs);
  double sy = 0, yy = 0;
  for (int i = 0; i < n; ++i) {
    sy += S.back()[i] * Y.back()[i];
    yy += Y.back()[i] * Y.back()[i];
  }
  EXPECT_EQ(memory.count(), mc.pairs);
  EXPECT_DOUBLE_EQ(memory.theta(), yy / sy);
  Model model{n, DenseB(S, Y, yy / sy, n), Point(static_cast<std::size_t>(n))};
  for (auto &v : model.g) v = 3 * u(rng);
  // A box with every kind of bound: both, lower only, upper only, none;
  // x inside, some coordinates on a bound.
  Point x(static_cast<std::size_t>(n)), lo(x), hi(x);
  for (int i = 0; i < n; ++i) {
    x[i] = u(rng);
    lo[i] = i % 4 == 3 ? -kInf : x[i] - (i % 5 == 0 ? 0.0 : 0.3 * std::fabs(u(rng)));
    hi[i] = i % 4 == 2 ? kInf : x[i] + (i % 7 == 1 ? 0.0 : 0.3 * std::fabs(u(rng)));
    if (i % 4 == 1) lo[i] = -kInf;
  }
  Point xc(x.size()), c(static_cast<std::size_t>(2 * mc.pairs)), d(x.size()), xbar(x.size()),
      r(x.size());
  std::vector<Where> where(x.size());
  valley::bounded::CauchyPoint(x.data(), model.g.data(), lo.data(), hi.data(), n, memory,
                               xc.data(), c.data(), where.data(), d.data());
  const Point brute = BruteCauchy(model, x, lo, hi);
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(xc[i], brute[i], 1e-9) << "coordinate " << i;
    ASSERT_TRUE(xc[i] >= lo[i] && xc[i] <= hi[i]);
    if (where[i] == Where::kAtLower) {
      EXPECT_EQ(xc[i], lo[i]) << i;
    }
    if (where[i] == Where::kAtUpper) {
      EXPECT_EQ(xc[i], hi[i]) << i;
    }
  }
  // c = W'(xc - x), with W = [Y, theta S].
  for (int j = 0; j < mc.pairs; ++j) {
    double cy = 0, cs = 0;
    for (int i = 0; i < n; ++i) {
      cy += Y[j][i] * (xc[i] - x[i]);
      cs += yy / sy * S[j][i] * (xc[i] - x[i]);
    }
    EXPECT_NEAR(c[j], cy, 1e-9);
    EXPECT_NEAR(c[mc.pairs + j], cs, 1e-9);
  }

  // The subspace step with every free variable unbounded: the minimiser of
  // the model over the free variables, the others held at xc, by a dense
  // solve of Z'BZ z = -Z'(g + B (xc - x)).
  Point lo2(lo), hi2(hi);
  std::vector<int> free;
  for (int i = 0; i < n; ++i)
    if (where[i] == Where::kFree) {
      free.push_back(i);
      lo2[i] = -kInf;
      hi2[i] = kInf;
    }
  ASSERT_FALSE(free.empty());
  valley::bounded::SubspacePoint(x.data(), model.g.data(), lo2.data(), hi2.data(), n, memory,
                                 xc.data(), c.data(), where.data(), xbar.data(), r.data());
  const std::size_t nf = free.size();
  std::vector<double> K(nf * nf), rhs(nf);
  for (std::size_t a = 0; a < nf; ++a) {
    double s = model.g[free[a]];
    for (int j = 0; j < n; ++j) s += model.B[free[a]][j] * (xc[j] - x[j]);
    rhs[a] = -s;
    for (std::size_t b = 0; b < nf; ++b) K[a * nf + b] = model.B[free[a]][free[b]];
  }
  ASSERT_TRUE(valley::bounded::SolveDense(K, rhs, static_cast<int>(nf)));
  for (int i = 0; i < n; ++i) {
    if (where[i] != Where::kFree) {
      EXPECT_EQ(xbar[i], xc[i]) << i;
      continue;
    }
    const std::size_t a = static_cast<std::size_t>(std::find(free.begin(), free.end(), i) - free.begin());
    EXPECT_NEAR(xbar[i], xc[i] + rhs[a], 1e-8 * std::max(1.0, std::fabs(rhs[a]))) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, CompactModel,
                         testing::Values(ModelCase{"one_pair", 6, 1, 1u},
                                         ModelCase{"three_pairs", 12, 3, 2u},
                                         ModelCase{"five_pairs", 20, 5, 3u},
                                         // more pairs than the first storage holds: it
                                         // grows (8 to 12; 8, 16, 20) as they come
                                         ModelCase{"twelve_pairs", 30, 12, 4u},
                                         ModelCase{"twenty_pairs", 40, 20, 5u}),
                         [](const auto &info) { return std::string(info.param.name); });

// FreeStep, the two-loop step where no variable is held, against the
// paper's steps 1 and 2 from the same pairs: where it takes the step the
// Cauchy point must hold no variable and the subspace point must be its
// point; where a bound is reached or a variable held it must decline.
struct FreeCase {
  const char *name;
  int n, pairs;
  unsigned seed;
  double room;     // every bound this far from x (inf: none)
  int held;        // -1, or a variable put on its lower bound, the gradient outwards
  bool fixed;      // besides, variable 0 fixed at x
  bool takes;      // FreeStep takes the step
};
void PrintTo(const FreeCase &c, std::ostream *out) { *out << c.name; }

class FreeSteps : public testing::TestWithParam<FreeCase> {};

TEST_P(FreeSteps, AgreeWithTheCauchyPointAndSubspaceStepOrDecline) {
  const FreeCase fc = GetParam();
  const int n = fc.n;
  std::mt19937 rng(fc.seed);
  std::uniform_real_distribution<double> u(-1, 1);
  const std::vector<Point> A = RandomSpd(n, rng);
  CompactMemory memory(n, fc.pairs);
  valley::bfgs::LimitedInverse inverse(n, fc.pairs);
  for (int k = 0; k < fc.pairs + 2; ++k) {  // the rings turn
    const SpdPair pair = NextPair(A, rng);
    ASSERT_TRUE(memory.Add(pair.s.data(), pair.y.data(), pair.sy, pair.yy));
    std::copy(pair.s.begin(), pair.s.end(), inverse.NextStep());
    std::copy(pair.y.begin(), pair.y.end(), inverse.NextChange());
    inverse.Commit(pair.sy, pair.yy);
  }
  Point x(static_cast<std::size_t>(n)), g(x), lo(x), hi(x);
  for (int i = 0; i < n; ++i) {
    x[i] = u(rng);
    g[i] = u(rng);
    lo[i] = x[i] - fc.room;
    hi[i] = x[i] + fc.room;
  }
  if (fc.held >= 0) {
    lo[fc.held] = x[fc.held];
    g[fc.held] = std::fabs(g[fc.held]) + 0.1;
  }
  if (fc.fixed) lo[0] = hi[0] = x[0];
  Point xbar(x.size(), kNaN), d(x.size());
  double slope = kNaN;
  valley::bounded::AtPoint at;
  EXPECT_EQ(valley::bounded::MeasureHeld(x.data(), g.data(), lo.data(), hi.data(), n, &at),
            valley::ProjectedGradientNorm(x.data(), g.data(), lo.data(), hi.data(), n));
  EXPECT_EQ(at.held, fc.held >= 0 || fc.fixed);
  const bool took = valley::bounded::FreeStep(
      x.data(), g.data(), valley::bfgs::Dot(g.data(), g.data(), n), lo.data(), hi.data(), n,
      inverse, xbar.data(), d.data(), true, at, &slope);
  EXPECT_EQ(took, fc.takes);
  if (took) {
    // d is the step to xbar as the driver forms it, and slope its g'd.
    Point step(x.size());
    for (int i = 0; i < n; ++i) step[i] = xbar[i] - x[i];
    EXPECT_EQ(d, step);
    EXPECT_EQ(slope, valley::bfgs::Dot(g.data(), step.data(), n));
  }
  Point xc(x.size()), c(static_cast<std::size_t>(2 * fc.pairs)), full(x.size()), r(x.size());
  std::vector<Where> where(x.size());
  valley::bounded::CauchyPoint(x.data(), g.data(), lo.data(), hi.data(), n, memory, xc.data(),
                               c.data(), where.data(), d.data());
  valley::bounded::SubspacePoint(x.data(), g.data(), lo.data(), hi.data(), n, memory, xc.data(),
                                 c.data(), where.data(), full.data(), r.data());
  const int held = static_cast<int>(std::count_if(
      where.begin(), where.end(), [](Where w) { return w != Where::kFree; }));
  if (!took) {
    // Each declining case is one the full steps handle with a variable held.
    EXPECT_GT(held, 0);
    return;
  }
  EXPECT_EQ(held, 0);
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(xbar[i], full[i], 1e-9 * std::max(1.0, std::fabs(full[i] - x[i]))) << i;
    ASSERT_TRUE(xbar[i] >= lo[i] && xbar[i] <= hi[i]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, FreeSteps,
    testing::Values(FreeCase{"no_bounds", 10, 4, 11u, kInf, -1, false, true},
                    FreeCase{"far_bounds", 10, 4, 12u, 1e3, -1, false, true},
                    // one pair, and past the storage's first slots
                    FreeCase{"far_bounds_one_pair", 6, 1, 13u, 1e3, -1, false, true},
                    FreeCase{"far_bounds_twelve_pairs", 30, 12, 14u, 1e3, -1, false, true},
                    // the lane layouts of the recursion: 8 to 16 coordinates
                    FreeCase{"no_bounds_n16", 16, 5, 15u, kInf, -1, false, true},
                    // the path meets a bound before the model's minimum
                    FreeCase{"near_bounds", 10, 4, 16u, 1e-3, -1, false, false},
                    FreeCase{"held_at_lower", 10, 4, 17u, kInf, 3, false, false},
                    FreeCase{"fixed_variable", 10, 4, 18u, kInf, -1, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

// SteepestPoint, the first step without pairs, against the Cauchy point and
// subspace step it replaces: the same point bit for bit where it takes the
// step, and a decline wherever the path meets a bound first or a variable
// is held.
TEST(SteepestPoints, AgreeWithTheCauchyPointBitForBitOrDecline) {
  struct Case {
    const char *name;
    double room;   // bounds at x -+ room (inf: none)
    int held;      // variable on its lower bound with g pushing into it (-1: none)
    double theta;  // the model's scale
    bool takes;
  } cases[] = {{"no bounds", kInf, -1, 1.0, true},        {"no bounds, scaled", kInf, -1, 3.7, true},
               {"far bounds", 1e3, -1, 1.0, true},        {"near bounds", 1e-3, -1, 1.0, false},
               {"near bounds, scaled", 1e-3, -1, 1e6, true}, {"one held", 1e3, 2, 1.0, false}};
  std::mt19937 rng(31);
  std::uniform_real_distribution<double> u(-1, 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (int n : {3, 10, 40}) {
      Point x(static_cast<std::size_t>(n)), g(x), lo(x), hi(x);
      for (int i = 0; i < n; ++i) {
        x[i] = u(rng);
        g[i] = u(rng);
        lo[i] = x[i] - c.room;
        hi[i] = x[i] + c.room;
      }
      if (c.held >= 0) {
        lo[c.held] = x[c.held];
        g[c.held] = std::fabs(g[c.held]) + 0.1;
      }
      const bool constrained = std::isfinite(c.room);
      valley::bounded::AtPoint at;
      valley::bounded::MeasureHeld(x.data(), g.data(), lo.data(), hi.data(), n, &at);
      CompactMemory memory(n, 4);
      if (c.theta != 1.0) memory.Scale(c.theta);
      Point xbar(x.size(), kNaN);
      const bool took = valley::bounded::SteepestPoint(x.data(), g.data(), lo.data(), hi.data(), n,
                                                       memory.theta(), constrained, at,
                                                       xbar.data());
      EXPECT_EQ(took, c.takes) << "n = " << n;
      Point xc(x.size()), cc(1), full(x.size()), scratch(x.size());
      std::vector<Where> where(x.size());
      valley::bounded::CauchyPoint(x.data(), g.data(), lo.data(), hi.data(), n, memory, xc.data(),
                                   cc.data(), where.data(), scratch.data());
      valley::bounded::SubspacePoint(x.data(), g.data(), lo.data(), hi.data(), n, memory,
                                     xc.data(), cc.data(), where.data(), full.data(),
                                     scratch.data());
      if (took) {
        for (int i = 0; i < n; ++i) EXPECT_EQ(xbar[i], full[i]) << "n = " << n << ", i = " << i;
      } else {
        // A decline is a case the full steps handle with a variable held
        // or a bound reached.
        EXPECT_TRUE(std::any_of(where.begin(), where.end(),
                                [](Where w) { return w != Where::kFree; }))
            << "n = " << n;
      }
    }
  }
}

// ---- The driver -----------------------------------------------------------

struct DriverCase {
  const char *name;
  std::function<Problem()> problem;
  Point lower, upper, start, solution;
  double tolerance;  // on the solution's coordinates
};
// gtest would print the struct's bytes, its padding included.
void PrintTo(const DriverCase &c, std::ostream *out) { *out << c.name; }

std::vector<DriverCase> DriverCases() {
  return {
      // scipy's TestLBFGSBBounds: x0 >= 1, from (0, -1), outside the box.
      {"scipy_half_plane", [] { return Bowl({0, 0}, {1, 1}); }, {1, -kInf}, {kInf, kInf},
       {0, -1}, {1, 0}, 1e-6},
      // Bounds active at the solution on both sides, the rest inside.
      {"active_at_solution", [] { return Bowl({-1, 0.5, 2, 0.25}, {1, 3, 0.5, 10}); },
       {0, 0, 0, 0}, {1, 1, 1, 1}, {0.5, 0.5, 0.5, 0.5}, {0, 0.5, 1, 0.25}, 1e-6},
      // Every bound active at the start (a corner), the minimiser inside.
      {"corner_start", [] { return Bowl({0.3, 0.6, 0.2}, {1, 2, 4}); }, {0, 0, 0}, {1, 1, 1},
       {1, 0, 1}, {0.3, 0.6, 0.2}, 1e-5},
      // Fixed variables amid free ones.
      {"fixed_variables", [] { return Bowl({1, 2, 3, 4}, {1, 1, 1, 1}); }, {0, 0.5, -5, 0.5},
       {5, 0.5, 5, 0.5}, {0, 0, 0, 0}, {1, 0.5, 3, 0.5}, 1e-6},
      // No bounds: the method is L-BFGS on Rosenbrock's function.
      {"no_bounds", Rosenbrock, {-kInf, -kInf}, {kInf, kInf}, {-1.2, 1}, {1, 1}, 1e-4},
      // Rosenbrock's valley cut by x0 <= 0.5: the minimiser on the face.
      {"rosenbrock_cut", Rosenbrock, {-2, -2}, {0.5, 2}, {-1.2, 1}, {0.5, 0.25}, 1e-5},
      // A bound met late, after more iterations than pairs with none held:
      // the compact form of the pairs, left stale meanwhile, is loaded again.
      {"rosenbrock_late_bound", Rosenbrock, {-2, -2}, {0.9, 2}, {-1.2, 1}, {0.9, 0.81}, 1e-5},
      // A plane falling towards a far corner: the line searches grow their
      // steps until the box stops them.
      {"plane_to_a_corner", [] { return Plane({-1, -2, -0.5}); }, {0, 0, -kInf},
       {100, 30, 0}, {0, 0, -5}, {100, 30, 0}, 0},
      // A start outside the box on every side.
      {"start_outside", [] { return Bowl({0.5, -0.5, 3}, {1, 1, 1}); }, {0, -1, 1},
       {1, 0, 2}, {-4, 9, -9}, {0.5, -0.5, 2}, 1e-6},
  };
}

std::string GradientName(Gradients how) {
  switch (how) {
    case Gradients::kExact: return "exact";
    case Gradients::kCentral: return "central";
    case Gradients::kForward: return "forward";
  }
  return "";
}

class Driver : public testing::TestWithParam<std::tuple<DriverCase, Gradients>> {};

TEST_P(Driver, ReachesTheBoundedMinimiserEvaluatingOnlyInsideTheBox) {
  const auto &[dc, how] = GetParam();
  BoxRun run(dc.problem(), dc.lower, dc.upper, how);
  Point x = dc.start;
  const double f = Minimise(run, x);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.boxes, 1);
  EXPECT_EQ(run.begins, 1);
  EXPECT_TRUE(run.told_before_evaluation);
  // The first point evaluated is the start projected into the box.
  ASSERT_FALSE(run.evaluated.empty());
  for (std::size_t i = 0; i < x.size(); ++i)
    EXPECT_EQ(run.evaluated[0][i], std::clamp(dc.start[i], dc.lower[i], dc.upper[i])) << i;
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], dc.solution[i], dc.tolerance) << i;
  EXPECT_EQ(f, run.problem.f(x.data()));
  // Fixed coordinates never move, in any point evaluated.
  for (const Point &p : run.evaluated)
    for (std::size_t i = 0; i < x.size(); ++i)
      if (dc.lower[i] == dc.upper[i]) {
        ASSERT_TRUE(SameBits(p[i], dc.lower[i]));
      }
  // Each accepted step lowers f strictly.
  for (std::size_t k = 1; k < run.step_values.size(); ++k)
    EXPECT_LT(run.step_values[k], run.step_values[k - 1]);
  if (how == Gradients::kExact) {
    EXPECT_EQ(run.end, End::kGradientTest);
    EXPECT_LE(run.measure, 1e-5);
    EXPECT_EQ(run.measure, Projected(run.problem, x, dc.lower, dc.upper));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Driver,
    testing::Combine(testing::ValuesIn(DriverCases()),
                     testing::Values(Gradients::kExact, Gradients::kCentral, Gradients::kForward)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             GradientName(std::get<1>(info.param));
    });

// The start is the minimiser over the box, at a corner where the gradient
// points outwards: one value and one gradient, no step.
TEST(Driver, EndsAtOnceAtACornerThatIsTheMinimiser) {
  BoxRun run(Bowl({-1, 2, -3}, {1, 1, 1}), {0, 0, 0}, {1, 1, 1}, Gradients::kExact);
  Point x = {0, 1, 0};
  Minimise(run, x);
  EXPECT_EQ(run.evaluated.size(), 1u);
  EXPECT_EQ(run.gradient_points.size(), 1u);
  EXPECT_TRUE(run.steps.empty());
  EXPECT_EQ(run.end, End::kGradientTest);
  EXPECT_EQ(run.measure, 0.0);
  EXPECT_EQ(x, (Point{0, 1, 0}));
}

// Where every variable has both bounds and no pair is held yet, the first
// trial is the Cauchy point of the unit model, P(x - g): the held
// coordinates on their bounds exactly, the others to the rounding of the
// path's slope, which the walk updates by cancellation at each breakpoint
// (here from -191 to -0.17: some 1e-13 of the last piece's length).
TEST(Driver, FirstTrialInABoxIsTheProjectedGradientStep) {
  BoxRun run(Bowl({0.1, 5, -3, 0.7}, {1, 2, 3, 0.5}), {-1, -1, -1, -1}, {1, 1, 1, 1},
             Gradients::kExact);
  Point x = {0.5, 0.5, 0.5, 0.5};
  Point g(4);
  run.problem.gradient(x.data(), g.data());
  Minimise(run, x);
  ASSERT_GE(run.evaluated.size(), 2u);
  for (std::size_t i = 0; i < 4; ++i) {
    const double want = std::clamp(0.5 - g[i], -1.0, 1.0);
    if (std::fabs(want) == 1.0) {
      EXPECT_EQ(run.evaluated[1][i], want) << i;
    } else {
      EXPECT_NEAR(run.evaluated[1][i], want, 1e-13) << i;
    }
  }
}

// Once a variable reaches the bound it is held on (the minimiser lies on
// that face), every later point keeps it on the bound bit for bit, trials
// and differences alike; the steps along the face are made by the others.
TEST(Driver, StepsAlongAFaceKeepTheHeldVariableOnItsBound) {
  for (Gradients how : {Gradients::kExact, Gradients::kCentral, Gradients::kForward}) {
    Problem p;
    // f = -x0 + (x1 - x0 / 2)^2 + (x2 - 0.3)^2 + x1 x2 / 10 on [0, 1]^3.
    p.f = [](const double *x) {
      return -x[0] + (x[1] - x[0] / 2) * (x[1] - x[0] / 2) + (x[2] - 0.3) * (x[2] - 0.3) +
             x[1] * x[2] / 10;
    };
    p.gradient = [](const double *x, double *g) {
      g[0] = -1 - (x[1] - x[0] / 2);
      g[1] = 2 * (x[1] - x[0] / 2) + x[2] / 10;
      g[2] = 2 * (x[2] - 0.3) + x[1] / 10;
    };
    BoxRun run(p, {0, 0, 0}, {1, 1, 1}, how);
    Point x = {0.2, 0.9, 0.9};
    Minimise(run, x);
    EXPECT_EQ(x[0], 1.0);
    std::size_t first = run.evaluated.size();
    for (std::size_t k = 0; k < run.evaluated.size() && first == run.evaluated.size(); ++k)
      if (run.evaluated[k][0] == 1.0) first = k;
    ASSERT_LT(first, run.evaluated.size());
    // Off the face only the differences in x0 itself, which step inwards
    // from a point of a gradient: exact gradients leave no point off it.
    for (std::size_t k = first; k < run.evaluated.size(); ++k) {
      const Point &p = run.evaluated[k];
      if (p[0] == 1.0) continue;
      ASSERT_NE(how, Gradients::kExact) << "point " << k;
      bool from_gradient = false;
      for (const Point &at : run.gradient_points)
        from_gradient = from_gradient || (at[0] == 1.0 && at[1] == p[1] && at[2] == p[2]);
      EXPECT_TRUE(from_gradient) << "point " << k;
    }
    // After the step that reached the face, every accepted step stays on it.
    bool reached = false;
    for (const Point &s : run.steps) {
      if (reached) {
        EXPECT_EQ(s[0], 1.0);
      }
      reached = reached || s[0] == 1.0;
    }
    EXPECT_TRUE(reached);
    // The minimiser over the face x0 = 1: 2 (x1 - 1/2) + x2 / 10 = 0,
    // 2 (x2 - 0.3) + x1 / 10 = 0.
    const double x1 = (0.5 - 0.3 / 20) / (1 - 1.0 / 400), x2 = 0.3 - x1 / 20;
    EXPECT_NEAR(x[1], x1, 1e-5);
    EXPECT_NEAR(x[2], x2, 1e-5);
  }
}

// A step that lowers f by less than tol.f ends the run only where it was
// made with no pair held or was the model's full step; one the search cut
// short from a model with pairs clears the memory instead, and the next
// trial is the Cauchy point of the model theta I, P(x - g / theta), with
// theta the projected gradient's length over the last step's. The cases
// are runs that make such a step before they end.
TEST(Driver, ASmallCutStepClearsTheMemoryInsteadOfEndingTheRun) {
  struct Case {
    Problem problem;
    Point lower, upper, start;
    int m;
    double tol_f;
  };
  Point lo25(25, -100), hi25(25, 100);
  for (int i = 0; i < 25; i += 2) lo25[static_cast<std::size_t>(i)] = 1;
  const std::vector<Case> cases = {
      {Rosenbrock(), {-2, -2}, {2, 2}, {-1.2, 1}, 5, 1e-2},
      {Chained(25), lo25, hi25, Point(25, 3.0), 10, 1e-4},
  };
  for (const Case &c : cases) {
    BoxRun run(c.problem, c.lower, c.upper, Gradients::kExact);
    Point x = c.start;
    Minimise(run, x, c.m, {-1, c.tol_f, -1});
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.end, End::kValueTest);
    int cleared = 0;
    for (std::size_t k = 0; k + 2 < run.steps.size(); ++k) {  // not the last: the run went on
      const double before = run.step_values[k], after = run.step_values[k + 1];
      if (!(before - after < c.tol_f * std::max(1.0, std::fabs(after)))) continue;
      // The next point evaluated after step k + 1 is that model's Cauchy
      // point.
      const Point &at = run.steps[k + 1];
      Point g(at.size());
      run.problem.gradient(at.data(), g.data());
      double pg = 0, last = 0;
      for (std::size_t i = 0; i < at.size(); ++i) {
        const double p = std::clamp(at[i] - g[i], c.lower[i], c.upper[i]) - at[i];
        pg += p * p;
        last += (at[i] - run.steps[k][i]) * (at[i] - run.steps[k][i]);
      }
      const double theta = std::sqrt(pg) / std::sqrt(last);
      std::size_t next = 0;
      for (std::size_t j = 0; j < run.evaluated.size(); ++j)
        if (run.evaluated[j] == at) next = j + 1;
      ASSERT_LT(next, run.evaluated.size());
      for (std::size_t i = 0; i < at.size(); ++i)
        EXPECT_NEAR(run.evaluated[next][i],
                    std::clamp(at[i] - g[i] / theta, c.lower[i], c.upper[i]),
                    1e-9 * std::max(1.0, std::fabs(g[i] / theta)));
      ++cleared;
    }
    EXPECT_EQ(cleared, 1) << "the case no longer makes the step it was chosen for";
  }
}

// Any memory from one pair on reaches a minimiser of driver1's problem,
// the ring of pairs turning many times over (scipy: f from 2e-10 to 1.2e-9
// in 26 to 37 evaluations for these m); one variable alone too.
TEST(Driver, EveryMemorySizeReachesTheMinimiser) {
  Point lo25(25, -100), hi25(25, 100);
  for (int i = 0; i < 25; i += 2) lo25[static_cast<std::size_t>(i)] = 1;
  for (int m : {1, 2, 3, 7, 30}) {
    BoxRun run(Chained(25), lo25, hi25, Gradients::kExact);
    Point x(25, 3.0);
    const double f = Minimise(run, x, m);
    // Its minimisers are the points with x_1 = 1 and x_i = x_{i-1}^2, the
    // even coordinates free in sign: f alone says the run reached one.
    EXPECT_TRUE(run.end == End::kGradientTest || run.end == End::kValueTest) << m;
    EXPECT_LT(f, 1e-8) << m;
    EXPECT_LT(run.evaluated.size(), 100u) << m;
  }
  BoxRun run(Bowl({3}, {2}), {-1}, {2}, Gradients::kCentral);
  Point x = {0};
  Minimise(run, x, 1);
  EXPECT_EQ(x[0], 2.0);
}

// The same run twice gives the same points bit for bit.
TEST(Driver, RunsAreReproducible) {
  std::vector<Point> first;
  for (int k = 0; k < 2; ++k) {
    BoxRun run(Chained(25), Point(25, -100), Point(25, 100), Gradients::kCentral);
    for (int i = 0; i < 25; i += 2) run.lower[static_cast<std::size_t>(i)] = 1;
    Point x(25, 3.0);
    Minimise(run, x, 5);
    if (k == 0) {
      first = run.evaluated;
    } else {
      ASSERT_EQ(run.evaluated.size(), first.size());
      for (std::size_t j = 0; j < first.size(); ++j)
        for (std::size_t i = 0; i < 25; ++i) ASSERT_TRUE(SameBits(run.evaluated[j][i], first[j][i]));
    }
  }
}

// The iteration gate is asked once before each step, and its no ends the
// run where it stands.
TEST(Driver, TheGateEndsTheRun) {
  BoxRun run(Rosenbrock(), {-2, -2}, {0.5, 2}, Gradients::kExact);
  run.max_gates = 3;
  Point x = {-1.2, 1};
  const double f = Minimise(run, x);
  EXPECT_EQ(run.gates, 4);
  EXPECT_EQ(run.steps.size(), 3u);
  EXPECT_FALSE(run.ended);
  EXPECT_EQ(x, run.steps.back());
  EXPECT_EQ(f, run.step_values.back());
}

// ---- Random convex quadratics in random boxes -------------------------------

// f = x'Ax / 2 - b'x with A = R'R + I/2, in a box whose coordinates are of
// every kind (both bounds, one, none, fixed), from a start that may lie
// outside it. The minimiser over the box is unique; its value is found
// independently by projected gradient steps of length 1 / |A|_1 run far
// past convergence. The method must end by its gradient or value test at
// a value as low and at the same point, having evaluated only inside the
// box.
struct QuadraticCase {
  int n;
  unsigned seed;
  Gradients how;
};
void PrintTo(const QuadraticCase &c, std::ostream *out) {
  *out << "n " << c.n << " seed " << c.seed << " gradients " << static_cast<int>(c.how);
}

class RandomQuadratic : public testing::TestWithParam<QuadraticCase> {};

TEST_P(RandomQuadratic, ReachesTheMinimumOverTheBox) {
  const QuadraticCase qc = GetParam();
  const int n = qc.n;
  const std::size_t size = static_cast<std::size_t>(n);
  std::mt19937 rng(qc.seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<Point> R(size, Point(size)), A(size, Point(size));
  for (auto &row : R)
    for (auto &v : row) v = u(rng);
  for (std::size_t i = 0; i < size; ++i)
    for (std::size_t j = 0; j < size; ++j) {
      double s = i == j ? 0.5 : 0.0;
      for (std::size_t k = 0; k < size; ++k) s += R[k][i] * R[k][j];
      A[i][j] = s;
    }
  Point b(size), lower(size), upper(size), start(size);
  for (std::size_t i = 0; i < size; ++i) {
    b[i] = 3 * u(rng);
    const double centre = u(rng), half = 0.5 * std::fabs(u(rng));
    switch (i % 5) {
      case 0: lower[i] = centre - half, upper[i] = centre + half; break;
      case 1: lower[i] = centre, upper[i] = kInf; break;
      case 2: lower[i] = -kInf, upper[i] = centre; break;
      case 3: lower[i] = -kInf, upper[i] = kInf; break;
      default: lower[i] = upper[i] = centre;
    }
    start[i] = 2 * u(rng);
  }
  Problem p;
  p.f = [A, b, n](const double *x) {
    double s = 0;
    for (int i = 0; i < n; ++i) {
      double ax = 0;
      for (int j = 0; j < n; ++j) ax += A[i][j] * x[j];
      s += x[i] * (ax / 2 - b[i]);
    }
    return s;
  };
  p.gradient = [A, b, n](const double *x, double *g) {
    for (int i = 0; i < n; ++i) {
      double ax = 0;
      for (int j = 0; j < n; ++j) ax += A[i][j] * x[j];
      g[i] = ax - b[i];
    }
  };
  // The reference: projected gradient steps.
  double norm1 = 0;
  for (std::size_t i = 0; i < size; ++i) {
    double row = 0;
    for (std::size_t j = 0; j < size; ++j) row += std::fabs(A[i][j]);
    norm1 = std::max(norm1, row);
  }
  Point z(size), gz(size);
  for (std::size_t i = 0; i < size; ++i) z[i] = std::clamp(start[i], lower[i], upper[i]);
  for (int k = 0; k < 20000; ++k) {
    p.gradient(z.data(), gz.data());
    for (std::size_t i = 0; i < size; ++i)
      z[i] = std::clamp(z[i] - gz[i] / norm1, lower[i], upper[i]);
  }
  const double reference = p.f(z.data());

  BoxRun run(p, lower, upper, qc.how);
  Point x = start;
  const double f = Minimise(run, x, 5);
  EXPECT_TRUE(run.end == End::kGradientTest || run.end == End::kValueTest);
  EXPECT_LE(f, reference + 1e-7 * std::max(1.0, std::fabs(reference)));
  for (std::size_t i = 0; i < size; ++i) {
    if (lower[i] == upper[i]) {
      EXPECT_EQ(x[i], lower[i]);
    }
    EXPECT_NEAR(x[i], z[i], 1e-3) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, RandomQuadratic,
    testing::Values(QuadraticCase{3, 11u, Gradients::kExact}, QuadraticCase{5, 12u, Gradients::kExact},
                    QuadraticCase{10, 13u, Gradients::kExact},
                    QuadraticCase{10, 14u, Gradients::kCentral},
                    QuadraticCase{25, 15u, Gradients::kExact},
                    QuadraticCase{25, 16u, Gradients::kForward},
                    QuadraticCase{40, 17u, Gradients::kExact},
                    QuadraticCase{40, 18u, Gradients::kCentral}),
    [](const auto &info) {
      return "n" + std::to_string(info.param.n) + "_seed" + std::to_string(info.param.seed) +
             "_" + GradientName(info.param.how);
    });

// ---- Published bounded problems -----------------------------------------

// The figures of scipy 1.10.1's L-BFGS-B (Debian's python3-scipy), run with
// the exact gradient and its defaults (m = 10, pgtol 1e-5, factr 1e7) unless
// noted: the value it ends with and its evaluations. The method here must
// reach a value as low (within the stopping tolerance) with no more
// evaluations than scipy takes plus a margin of a fifth.
struct Published {
  const char *name;
  std::function<Problem()> problem;
  Point lower, upper, start;
  int m;
  double scipy_f;
  int scipy_evaluations;
  Point solution;  // where it is known
};
// gtest would print the struct's bytes, its padding included.
void PrintTo(const Published &c, std::ostream *out) { *out << c.name; }

std::vector<Published> PublishedCases() {
  Point lo25(25, -100), hi25(25, 100);
  for (int i = 0; i < 25; i += 2) lo25[static_cast<std::size_t>(i)] = 1;
  return {
      // The L-BFGS-B distribution's driver1 (n = 25, m = 5, from x = 3);
      // scipy: f = 1.0807703008540477e-09 after 28 evaluations.
      {"driver1_chained_rosenbrock", [] { return Chained(25); }, lo25, hi25, Point(25, 3.0), 5,
       1.0807703008540477e-09, 28, {}},
      // Rosenbrock on [-2, 0.5] x [-2, 2] from (-1.2, 1); scipy: 0.25 after 30.
      {"rosenbrock_box", Rosenbrock, {-2, -2}, {0.5, 2}, {-1.2, 1}, 10, 0.25, 30, {0.5, 0.25}},
      // scipy's own test of bounds: (x0^2 + x1^2) / 2, x0 >= 1; scipy: 0.5 after 2.
      {"scipy_half_plane", [] { return Bowl({0, 0}, {1, 1}); }, {1, -kInf}, {kInf, kInf},
       {0, -1}, 10, 0.5, 2, {1, 0}},
  };
}

class PublishedProblem : public testing::TestWithParam<Published> {};

TEST_P(PublishedProblem, AsGoodAsScipyWithNoMoreEvaluations) {
  const Published &pc = GetParam();
  BoxRun run(pc.problem(), pc.lower, pc.upper, Gradients::kExact);
  Point x = pc.start;
  const double f = Minimise(run, x, pc.m);
  EXPECT_LE(f, pc.scipy_f + 1e-8 * std::max(1.0, std::fabs(pc.scipy_f)));
  EXPECT_LE(static_cast<double>(run.evaluated.size()), 1.2 * pc.scipy_evaluations)
      << "scipy: " << pc.scipy_evaluations;
  for (std::size_t i = 0; i < pc.solution.size(); ++i) EXPECT_NEAR(x[i], pc.solution[i], 1e-5);
  std::printf("%-28s f = %.6e  evaluations %zu (scipy %d)\n", pc.name, f, run.evaluated.size(),
              pc.scipy_evaluations);
}

INSTANTIATE_TEST_SUITE_P(Scipy, PublishedProblem, testing::ValuesIn(PublishedCases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
