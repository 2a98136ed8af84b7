// The direction-set rotation between stages of Rosenbrock's method.
//
// The worked cases use identity or signed-permutation matrices, whose
// results are exact, so they are compared bit for bit. Where the rebuilt
// directions are irrational they are compared with an independent
// Gram-Schmidt reference built from inner products (the closed form under
// test uses none), including the sign convention of the closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "methods/rosenbrock/rotate_directions.h"
#include "support/recorder.h"

namespace {

using vt::Point;
using vt::SamePoint;

// An n-by-n matrix in the library's layout: n row pointers, column j is
// direction d_j.
class Directions {
 public:
  explicit Directions(int n) : n_(n), cells_(std::size_t(n) * n, 0.0), rows_(n) {
    for (int i = 0; i < n; ++i) rows_[i] = &cells_[std::size_t(i) * n];
  }
  static Directions Identity(int n) {
    Directions d(n);
    for (int i = 0; i < n; ++i) d.rows_[i][i] = 1.0;
    return d;
  }
  // Column j is sign[j] times axis perm[j].
  static Directions SignedPermutation(const std::vector<int> &perm,
                                      const std::vector<double> &sign) {
    Directions d(int(perm.size()));
    for (std::size_t j = 0; j < perm.size(); ++j) d.rows_[perm[j]][j] = sign[j];
    return d;
  }
  Directions(const Directions &other) : Directions(other.n_) { cells_ = other.cells_; }

  double **rows() { return rows_.data(); }
  Point Column(int j) const {
    Point c(n_);
    for (int i = 0; i < n_; ++i) c[i] = rows_[i][j];
    return c;
  }
  const std::vector<double> &cells() const { return cells_; }

 private:
  int n_;
  std::vector<double> cells_;
  std::vector<double *> rows_;
};

struct Rotation {
  int flag = -1;
};

Rotation Rotate(Point &lambda, Directions &d) {
  std::vector<double> scratch(lambda.size());
  Rotation r;
  valley::RotateDirections(lambda.data(), d.rows(), int(lambda.size()), &r.flag, scratch.data());
  return r;
}

double Dot(const Point &a, const Point &b) {
  long double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += (long double)a[i] * b[i];
  return double(s);
}

// The directions the rotation must build for steps[0..J] (all non-zero, in
// their order after the reordering) taken along the old columns
// old[order[0..J]]: Gram-Schmidt on the partial sums A_j = sum_{i>=j}
// steps[i] * old[order[i]]. The closed form yields, for j >= 1, the unit
// residual times -sign(steps[j-1]).
std::vector<Point> GramSchmidtReference(const Directions &old, const std::vector<int> &order,
                                        const Point &steps) {
  const std::size_t J = order.size();
  const std::size_t n = old.Column(0).size();
  std::vector<Point> partial(J, Point(n, 0.0));
  for (std::size_t j = 0; j < J; ++j)
    for (std::size_t i = j; i < J; ++i) {
      const Point c = old.Column(order[i]);
      for (std::size_t r = 0; r < n; ++r) partial[j][r] += steps[i] * c[r];
    }
  std::vector<Point> e;
  for (std::size_t j = 0; j < J; ++j) {
    Point v = partial[j];
    for (const Point &prev : e) {
      const double p = Dot(v, prev);
      for (std::size_t r = 0; r < n; ++r) v[r] -= p * prev[r];
    }
    const double len = std::sqrt(Dot(v, v));
    const double sign = j == 0 ? 1.0 : (steps[j - 1] > 0 ? -1.0 : 1.0);
    for (double &c : v) c = sign * c / len;
    e.push_back(v);
  }
  return e;
}

::testing::AssertionResult NearPoint(const Point &expected, const Point &actual, double tol) {
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (!(std::fabs(expected[i] - actual[i]) <= tol))
      return ::testing::AssertionFailure()
             << "component " << i << " is " << actual[i] << ", expected " << expected[i];
  return ::testing::AssertionSuccess();
}

double OrthonormalityError(const Directions &d, int n) {
  double worst = 0;
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b)
      worst = std::fmax(worst, std::fabs(Dot(d.Column(a), d.Column(b)) - (a == b ? 1.0 : 0.0)));
  return worst;
}

TEST(RotateDirections, TwoStepsFromTheAxesTurnTheFirstDirectionTowardsTheDisplacement) {
  struct Case {
    Point lambda;
    Point d0, d1;
  } cases[] = {
      {{3, 4}, {0.6, 0.8}, {0.8, -0.6}},
      {{-3, 4}, {-0.6, 0.8}, {0.8, 0.6}},
      {{3, -4}, {0.6, -0.8}, {0.8, 0.6}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "lambda = (" << c.lambda[0] << ", " << c.lambda[1] << ")");
    Point lambda = c.lambda;
    Directions d = Directions::Identity(2);
    EXPECT_EQ(Rotate(lambda, d).flag, 1);
    EXPECT_TRUE(SamePoint(c.lambda, lambda));
    EXPECT_TRUE(SamePoint(c.d0, d.Column(0)));
    EXPECT_TRUE(SamePoint(c.d1, d.Column(1)));
  }
}

// Directions without a step move to the end by a scan from the back, each
// column travelling with its step; the steps keep their values and signs.
TEST(RotateDirections, ZeroStepsMoveToTheEndInScanOrder) {
  {
    SCOPED_TRACE("identity, lambda = (0, 2, 0)");
    Point lambda{0, 2, 0};
    Directions d = Directions::Identity(3);
    EXPECT_EQ(Rotate(lambda, d).flag, 1);
    EXPECT_TRUE(SamePoint({2, 0, 0}, lambda));
    EXPECT_TRUE(SamePoint({0, 1, 0}, d.Column(0)));  // the old d_1
    EXPECT_TRUE(SamePoint({1, 0, 0}, d.Column(1)));  // the old d_0
    EXPECT_TRUE(SamePoint({0, 0, 1}, d.Column(2)));
  }
  {
    SCOPED_TRACE("lambda = (a, 0, b, 0, c)");
    const double a = 1.5, b = -0.25, c = 3.0;
    const Directions old = Directions::SignedPermutation({2, 0, 4, 1, 3}, {1, -1, 1, 1, -1});
    Directions d = old;
    Point lambda{a, 0, b, 0, c};
    EXPECT_EQ(Rotate(lambda, d).flag, 1);
    EXPECT_TRUE(SamePoint({a, c, b, 0, 0}, lambda));
    // Columns 0, 4, 2 carry the steps a, c, b and are rebuilt; 1 and 3 are
    // the old directions, untouched.
    const std::vector<Point> want = GramSchmidtReference(old, {0, 4, 2}, {a, c, b});
    for (int j = 0; j < 3; ++j) EXPECT_TRUE(NearPoint(want[j], d.Column(j), 1e-15)) << "column " << j;
    EXPECT_TRUE(SamePoint(old.Column(1), d.Column(3)));
    EXPECT_TRUE(SamePoint(old.Column(3), d.Column(4)));
  }
}

TEST(RotateDirections, ASingleStepMovesToTheFrontAndKeepsItsDirectionUpToItsSign) {
  const Directions old = Directions::SignedPermutation({1, 3, 0, 2}, {-1, 1, 1, -1});
  struct Case {
    Point lambda;
    std::vector<int> order;  // old column now at each position
  } cases[] = {
      {{0, 0, -3, 0}, {2, 0, 1, 3}},
      {{5, 0, 0, 0}, {0, 1, 2, 3}},
      {{0, 0, 0, 2}, {3, 0, 1, 2}},
      {{0, -1, 0, 0}, {1, 0, 2, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "step along old column " << c.order[0]);
    Point lambda = c.lambda;
    Directions d = old;
    EXPECT_EQ(Rotate(lambda, d).flag, 1);
    const double step = c.lambda[c.order[0]];
    EXPECT_TRUE(SamePoint({step, 0, 0, 0}, lambda));
    Point front = old.Column(c.order[0]);
    if (step < 0)
      for (double &v : front) v = v == 0.0 ? 0.0 : -v;  // 0 + (-3)*0 is +0
    EXPECT_TRUE(SamePoint(front, d.Column(0)));
    for (int j = 1; j < 4; ++j) EXPECT_TRUE(SamePoint(old.Column(c.order[j]), d.Column(j))) << j;
  }
}

TEST(RotateDirections, OneVariableTakesTheSignOfItsStep) {
  struct Case {
    double direction, step, rotated;
  } cases[] = {{1, -2.5, -1}, {-1, -2.5, 1}, {-1, 4, -1}, {1, 0.125, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "d = " << c.direction << ", step " << c.step);
    Directions d(1);
    d.rows()[0][0] = c.direction;
    Point lambda{c.step};
    EXPECT_EQ(Rotate(lambda, d).flag, 1);
    EXPECT_TRUE(SamePoint({c.step}, lambda));
    EXPECT_TRUE(SamePoint({c.rotated}, d.Column(0)));
  }
}

// No displacement: the flag ends the search and nothing is touched. Steps
// whose squares underflow give a zero sum of squares and count as none.
TEST(RotateDirections, NoDisplacementClearsTheFlagAndChangesNothing) {
  const Directions old = Directions::SignedPermutation({2, 0, 1}, {-1, 1, -1});
  const Point cases[] = {{0, 0, 0}, {-0.0, 0, -0.0}, {1e-200, 0, 0}, {1e-200, -1e-200, 1e-170}};
  for (const Point &steps : cases) {
    SCOPED_TRACE(::testing::Message() << "lambda = (" << steps[0] << ", " << steps[1] << ", "
                                      << steps[2] << ")");
    Point lambda = steps;
    Directions d = old;
    EXPECT_EQ(Rotate(lambda, d).flag, 0);
    EXPECT_TRUE(SamePoint(steps, lambda));
    for (int j = 0; j < 3; ++j) EXPECT_TRUE(SamePoint(old.Column(j), d.Column(j))) << j;
  }
}

// A step too small to square leaves its rebuilt column as it was, while the
// others are still rebuilt and the flag stays set.
TEST(RotateDirections, AnUnderflowingNormaliserKeepsThatColumn) {
  Point lambda{1, 1e-200};
  Directions d = Directions::Identity(2);
  EXPECT_EQ(Rotate(lambda, d).flag, 1);
  EXPECT_TRUE(SamePoint({1, 1e-200}, d.Column(0)));  // A_0 / sqrt(S_0), S_0 = 1
  EXPECT_TRUE(SamePoint({0, 1}, d.Column(1)));
}

// Many rotations with arbitrary steps, some of them zero: each result is the
// Gram-Schmidt set of the partial sums in the order the reordering leaves,
// and the set stays orthonormal.
TEST(RotateDirections, RepeatedRotationsMatchGramSchmidtAndStayOrthonormal) {
  const int n = 6;
  std::mt19937_64 random(20240611);
  // Steps of at least 0.05 keep the partial sums far enough from parallel
  // for the reference to be accurate to 1e-12.
  std::uniform_real_distribution<double> magnitude(0.05, 2.0);
  std::bernoulli_distribution zero(0.3), negative(0.5);
  Directions d = Directions::Identity(n);
  int rebuilt = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    Point steps(n);
    for (double &s : steps) {
      const double m = magnitude(random);
      s = zero(random) ? 0.0 : negative(random) ? -m : m;
    }
    const Directions old = d;
    Point lambda = steps;
    const int flag = Rotate(lambda, d).flag;

    // The steps are permuted, non-zero ones first; find where each came
    // from (non-zero steps are distinct, zero-step columns are unchanged).
    std::vector<int> order;
    std::vector<bool> used(n, false);
    int J = -1;
    for (int j = 0; j < n && lambda[j] != 0.0; ++j) {
      J = j;
      int from = -1;
      for (int i = 0; i < n; ++i)
        if (steps[i] == lambda[j]) from = i;
      ASSERT_GE(from, 0) << "step " << lambda[j] << " was not in the input";
      used[from] = true;
      order.push_back(from);
    }
    for (int j = J + 1; j < n; ++j) {
      ASSERT_EQ(lambda[j], 0.0);
      int from = -1;
      for (int i = 0; i < n; ++i)
        if (!used[i] && steps[i] == 0.0 && SamePoint(old.Column(i), d.Column(j))) from = i;
      ASSERT_GE(from, 0) << "column " << j << " is not an old zero-step direction";
      used[from] = true;
    }
    if (J < 0) {
      EXPECT_EQ(flag, 0);
      EXPECT_EQ(old.cells(), d.cells());
      continue;
    }
    ++rebuilt;
    EXPECT_EQ(flag, 1);
    const std::vector<Point> want =
        GramSchmidtReference(old, order, Point(lambda.begin(), lambda.begin() + J + 1));
    for (int j = 0; j <= J; ++j) ASSERT_TRUE(NearPoint(want[j], d.Column(j), 1e-12)) << "column " << j;
    ASSERT_LT(OrthonormalityError(d, n), 1e-13);
  }
  EXPECT_GT(rebuilt, 250);
}

}  // namespace
