// The default Hessian provider.
//
// Every evaluation point is compared bit for bit with the point formed
// afresh from the caller's x (x[k] + 1e-8 or x[k] - 1e-8, rounded once), in
// the order the estimate must take them. The elements are compared bit for
// bit with a transcription that evaluates each corner at its own freshly
// built point and groups the differences as each triangle must; the two
// triangles of a non-quadratic objective are shown to differ by rounding, so
// a provider that symmetrises or copies one triangle into the other fails.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/recorder.h"

namespace {

using vt::Point;
using vt::SameBits;
using vt::SamePoint;

constexpr double kH = 1e-8;

// An n-by-n matrix in the library's layout (n row pointers), every cell
// preset to a sentinel so that unwritten cells show.
class Matrix {
 public:
  explicit Matrix(int n, double fill = -777.0)
      : n_(n), cells_(std::size_t(n) * n, fill), rows_(n) {
    for (int i = 0; i < n; ++i) rows_[i] = &cells_[std::size_t(i) * n];
  }
  double **rows() { return rows_.data(); }
  double operator()(int i, int j) const { return cells_[std::size_t(i) * n_ + j]; }

 private:
  int n_;
  std::vector<double> cells_;
  std::vector<double *> rows_;
};

// The point whose coordinate k is x[k] + s[k] * 1e-8 (s in {-1, 0, +1}).
Point Corner(const Point &x, const std::vector<int> &s) {
  Point p = x;
  for (std::size_t k = 0; k < x.size(); ++k) {
    if (s[k] > 0) p[k] = x[k] + kH;
    if (s[k] < 0) p[k] = x[k] - kH;
  }
  return p;
}

// The evaluation points of one estimate, element by element, row by row:
// three along the axis for a diagonal element, the four corners
// (+i,+j), (-i,+j), (-i,-j), (+i,-j) for a mixed one.
std::vector<Point> ExpectedPoints(const Point &x) {
  const int n = int(x.size());
  std::vector<Point> points;
  auto at = [&](int i, int si, int j, int sj) {
    std::vector<int> s(n, 0);
    s[i] = si;
    s[j] = sj;
    points.push_back(Corner(x, s));
  };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      if (i == j) {
        at(i, +1, i, +1);
        at(i, 0, i, 0);
        at(i, -1, i, -1);
      } else {
        at(i, +1, j, +1);
        at(i, -1, j, +1);
        at(i, -1, j, -1);
        at(i, +1, j, -1);
      }
    }
  return points;
}

// Element (i, j) from its own evaluations of g, following the formulas as
// written: ((a - 2b) + c) / h / h on the diagonal, and
// ((a - b) / 2h + (c - d) / 2h) / 2h with a..d the corners in the order of
// the element's own row and column.
double ReferenceElement(double (*g)(const double *), const Point &x, int i, int j) {
  const int n = int(x.size());
  auto value = [&](int si, int sj) {
    std::vector<int> s(n, 0);
    s[i] = si;
    if (j != i) s[j] = sj;
    const Point p = Corner(x, s);
    return g(p.data());
  };
  if (i == j) {
    const double a = value(+1, 0), b = value(0, 0), c = value(-1, 0);
    return ((a - 2 * b) + c) / kH / kH;
  }
  const double two_h = 2e-8;
  const double a = value(+1, +1), b = value(-1, +1), c = value(-1, -1), d = value(+1, -1);
  return ((a - b) / two_h + (c - d) / two_h) / two_h;
}

// A smooth objective with curvature and rounding in every evaluation.
double Wavy(const double *p) {
  return std::exp(0.3 * p[0]) * std::cos(p[1]) + p[0] * p[0] * p[1] + 0.125 * p[1] * p[1] * p[1];
}

double Wavy3(const double *p) { return Wavy(p) + std::sin(p[0] * p[2]) + p[2] * p[2] * p[1]; }

class HesseTest : public vt::RunStateTest {};

TEST_F(HesseTest, NoVariablesEvaluateNothingAndWriteNothing) {
  ObjectiveFunc f = Use(0, [](const double *) { return 1.0; });
  double sentinel = -777.0;
  double *row = &sentinel;
  double x = 3.0;
  Hesse(f, &x, &row, 0);
  EXPECT_TRUE(rec().evaluations.empty());
  EXPECT_TRUE(SameBits(-777.0, sentinel));
  EXPECT_TRUE(SameBits(3.0, x));
}

TEST_F(HesseTest, OneVariableIsTheSecondDifferenceOfThreeEvaluations) {
  auto g = [](const double *p) { return std::exp(p[0]) + p[0] * p[0] * p[0]; };
  ObjectiveFunc f = Use(1, g);
  for (double x0 : {0.3, -2.75, 1e-9, 1e5}) {
    SCOPED_TRACE(x0);
    rec().ClearRecords();
    Point x{x0};
    Matrix H(1);
    Hesse(f, x.data(), H.rows(), 1);
    const double up = x0 + kH, down = x0 - kH;
    ASSERT_EQ(rec().evaluations.size(), 3u);
    EXPECT_TRUE(SamePoint({up}, rec().evaluations[0]));
    EXPECT_TRUE(SamePoint({x0}, rec().evaluations[1]));
    EXPECT_TRUE(SamePoint({down}, rec().evaluations[2]));
    const double want = ((g(&up) - 2 * g(&x0)) + g(&down)) / kH / kH;
    EXPECT_TRUE(SameBits(want, H(0, 0))) << H(0, 0) << " vs " << want;
    EXPECT_TRUE(SamePoint({x0}, x));
  }
}

TEST_F(HesseTest, TwoVariablesTakeFourteenPointsInElementOrder) {
  ObjectiveFunc f = Use(2, Wavy);
  const Point x{0.7, -1.3};
  Point work = x;
  Matrix H(2);
  Hesse(f, work.data(), H.rows(), 2);
  // (s0, s1): coordinate k at x[k] + s_k h.
  const std::vector<std::vector<int>> order = {
      {+1, 0},  {0, 0},   {-1, 0},                // H[0][0]
      {+1, +1}, {-1, +1}, {-1, -1}, {+1, -1},    // H[0][1]
      {+1, +1}, {+1, -1}, {-1, -1}, {-1, +1},    // H[1][0]
      {0, +1},  {0, 0},   {0, -1},                // H[1][1]
  };
  ASSERT_EQ(rec().evaluations.size(), order.size());
  for (std::size_t e = 0; e < order.size(); ++e)
    EXPECT_TRUE(SamePoint(Corner(x, order[e]), rec().evaluations[e])) << "evaluation " << e;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      EXPECT_TRUE(SameBits(ReferenceElement(Wavy, x, i, j), H(i, j))) << i << "," << j;
  EXPECT_TRUE(SamePoint(x, work));
}

TEST_F(HesseTest, ThreeVariablesTakeFourNSquaredMinusNPointsAndEveryElement) {
  ObjectiveFunc f = Use(3, Wavy3);
  const Point x{0.4, 1.1, -0.6};
  Point work = x;
  Matrix H(3);
  Hesse(f, work.data(), H.rows(), 3);
  const std::vector<Point> want = ExpectedPoints(x);
  ASSERT_EQ(want.size(), 33u);  // 4 * 3^2 - 3
  ASSERT_EQ(rec().evaluations.size(), want.size());
  for (std::size_t e = 0; e < want.size(); ++e)
    EXPECT_TRUE(SamePoint(want[e], rec().evaluations[e])) << "evaluation " << e;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_TRUE(SameBits(ReferenceElement(Wavy3, x, i, j), H(i, j))) << i << "," << j;
}

// Values small next to the gradient (|grad f| / |f| near 1000), so that the
// difference quotients round rather than come out exact.
double Small(const double *p) {
  return std::sin(p[0]) * p[1] + 0.7 * p[1] * p[2] + std::exp(p[2]) * p[0] * p[2];
}

// The two triangles use the same four points in different orders and
// groupings, so on this objective they differ in the last bits.
TEST_F(HesseTest, TheTrianglesAreNotSymmetrised) {
  const Point x{1e-3, 2e-3, -1.5e-3};
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j)
      ASSERT_FALSE(SameBits(ReferenceElement(Small, x, i, j), ReferenceElement(Small, x, j, i)))
          << "the case must tell the triangles apart at " << i << "," << j;
  ObjectiveFunc f = Use(3, Small);
  Point work = x;
  Matrix H(3);
  Hesse(f, work.data(), H.rows(), 3);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_TRUE(SameBits(ReferenceElement(Small, x, i, j), H(i, j))) << i << "," << j;
}

// The caller's array is only read: every evaluation is made at a scratch
// copy, and x keeps its bits, NaN payloads and signed zeros included, even
// when the perturbations do not round-trip (x[k] + h - h != x[k]).
TEST_F(HesseTest, TheCallersPointIsNeverWritten) {
  const double payload_nan = std::bit_cast<double>(std::uint64_t{0x7ff80000000abcdeULL});
  const Point x{payload_nan, -0.0, 0.1 + 1e-9};
  Point work = x;
  bool saw_callers_array = false;
  bool callers_array_changed = false;
  const double *callers = work.data();
  ObjectiveFunc f = Use(3, [&](const double *p) {
    if (p == callers) saw_callers_array = true;
    if (!SamePoint(x, Point(callers, callers + 3))) callers_array_changed = true;
    return std::numeric_limits<double>::quiet_NaN();
  });
  Matrix H(3);
  Hesse(f, work.data(), H.rows(), 3);
  EXPECT_EQ(rec().evaluations.size(), 33u);
  EXPECT_FALSE(saw_callers_array);
  EXPECT_FALSE(callers_array_changed);
  EXPECT_TRUE(SamePoint(x, work));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_TRUE(std::isnan(H(i, j))) << i << "," << j;
}

// With values far below the curvature the rounding of f is small next to
// h^2, so the estimate carries several correct digits. The quadratic
// 0.5 x'Ax + b'x near the origin has values of order 1e-5; an error of a
// few units in the last place of f (about 2e-21) moves an element by about
// 2e-5, so 1e-3 leaves a wide margin while a wrong divisor or step fails.
TEST_F(HesseTest, AQuadraticWithSmallValuesGivesItsHessian) {
  static const double A[3][3] = {{2.0, 0.5, 0.0}, {0.5, 3.0, -1.0}, {0.0, -1.0, 4.0}};
  static const double b[3] = {1e-3, -2e-3, 5e-4};
  ObjectiveFunc f = Use(3, [](const double *p) {
    double s = 0;
    for (int i = 0; i < 3; ++i) {
      s += b[i] * p[i];
      for (int j = 0; j < 3; ++j) s += 0.5 * p[i] * A[i][j] * p[j];
    }
    return s;
  });
  Point x{1e-3, -2e-3, 5e-4};
  Matrix H(3);
  Hesse(f, x.data(), H.rows(), 3);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(A[i][j], H(i, j), 1e-3) << i << "," << j;
}

}  // namespace
