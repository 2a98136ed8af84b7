// The in-place inversion by exchange steps with diagonal pivots, directly
// and through Newton's method.
//
// The exchange step is compared bit for bit with its element table, applied
// to a copy of the matrix taken before the step. The pivot order is made
// visible by matrices whose inverses round: a different order of exchanges
// gives different bits, so the inversion is compared bit for bit with the
// exchange steps applied in the order the pivot rule must take, and that
// order is checked to differ in its result from the order a scan that does
// not restart at the front would take.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

#include "methods/newton/invert_matrix.h"
#include "support/recorder.h"

namespace {

using vt::Point;
using vt::SameBits;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

class Matrix {
 public:
  explicit Matrix(int n) : n_(n), cells_(std::size_t(n) * n, 0.0), rows_(n) { Bind(); }
  Matrix(std::initializer_list<std::initializer_list<double>> rows) : Matrix(int(rows.size())) {
    int i = 0;
    for (const auto &row : rows) {
      int j = 0;
      for (double v : row) at(i, j++) = v;
      ++i;
    }
  }
  Matrix(const Matrix &o) : n_(o.n_), cells_(o.cells_), rows_(o.n_) { Bind(); }
  Matrix &operator=(const Matrix &o) {
    n_ = o.n_;
    cells_ = o.cells_;
    rows_.resize(n_);
    Bind();
    return *this;
  }

  int n() const { return n_; }
  double **rows() { return rows_.data(); }
  double &at(int i, int j) { return cells_[std::size_t(i) * n_ + j]; }
  double at(int i, int j) const { return cells_[std::size_t(i) * n_ + j]; }
  bool SameBitsAs(const Matrix &o) const {
    if (o.n_ != n_) return false;
    for (std::size_t k = 0; k < cells_.size(); ++k)
      if (!SameBits(cells_[k], o.cells_[k])) return false;
    return true;
  }

 private:
  void Bind() {
    for (int i = 0; i < n_; ++i) rows_[i] = &cells_[std::size_t(i) * n_];
  }
  int n_;
  std::vector<double> cells_;
  std::vector<double *> rows_;
};

std::ostream &operator<<(std::ostream &out, const Matrix &m) {
  out.precision(17);
  for (int i = 0; i < m.n(); ++i) {
    out << "\n  ";
    for (int j = 0; j < m.n(); ++j) out << m.at(i, j) << " ";
  }
  return out;
}

// The exchange on A[r][c] from its element table, every new element from
// the matrix as it was before the step.
Matrix ExchangeByTable(const Matrix &old, int r, int c) {
  const int n = old.n();
  const double p = old.at(r, c);
  Matrix m(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      if (i == r && j == c)
        m.at(i, j) = 1 / p;
      else if (i == r)
        m.at(i, j) = -old.at(r, j) / p;
      else if (j == c)
        m.at(i, j) = old.at(i, c) / p;
      else
        m.at(i, j) = old.at(i, j) - old.at(r, j) * old.at(i, c) / p;
    }
  return m;
}

Matrix ExchangeSequence(Matrix m, const std::vector<int> &pivots) {
  for (int k : pivots) m = ExchangeByTable(m, k, k);
  return m;
}

// The pivot rule: the smallest unused index whose current diagonal element
// is non-zero (NaN counting as zero), the scan starting at the front again
// after every exchange. Returns the pivots taken; *ok as the inversion's.
std::vector<int> ReferenceInvert(Matrix &m, int *ok) {
  std::vector<int> unused;
  for (int i = 0; i < m.n(); ++i) unused.push_back(i);
  std::vector<int> taken;
  *ok = 1;
  while (!unused.empty()) {
    std::size_t pos = 0;
    while (pos < unused.size() && !(m.at(unused[pos], unused[pos]) < 0 ||
                                    m.at(unused[pos], unused[pos]) > 0))
      ++pos;
    if (pos == unused.size()) {
      *ok = 0;
      return taken;
    }
    const int k = unused[pos];
    m = ExchangeByTable(m, k, k);
    taken.push_back(k);
    unused.erase(unused.begin() + pos);
  }
  return taken;
}

double IdentityError(const Matrix &a, const Matrix &inverse) {
  double worst = 0;
  for (int i = 0; i < a.n(); ++i)
    for (int j = 0; j < a.n(); ++j) {
      long double s = 0;
      for (int k = 0; k < a.n(); ++k) s += (long double)a.at(i, k) * inverse.at(k, j);
      worst = std::fmax(worst, std::fabs(double(s) - (i == j ? 1.0 : 0.0)));
    }
  return worst;
}

// Hands the inversion a pivot list of its own, filled with garbage before
// every inversion: the inversion must set it up itself.
class InvertMatrixTest : public ::testing::Test {
 protected:
  int Invert(Matrix &m) {
    pivots_.assign(pivots_.size(), -99);
    int ok = -5;
    valley::InvertMatrix(m.rows(), m.n(), &ok, pivots_.data());
    return ok;
  }

  std::vector<int> pivots_ = std::vector<int>(16, -99);
};

TEST_F(InvertMatrixTest, NoVariablesSucceedAndTouchNothing) {
  double sentinel = 4.0;
  double *row = &sentinel;
  int ok = -5;
  valley::InvertMatrix(&row, 0, &ok, pivots_.data());
  EXPECT_EQ(ok, 1);
  EXPECT_TRUE(SameBits(4.0, sentinel));
  for (int v : pivots_) EXPECT_EQ(v, -99);
}

TEST_F(InvertMatrixTest, OneByOne) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    double a;
    int ok;
    double result;
  } cases[] = {
      {4.0, 1, 0.25},
      {3.0, 1, 1.0 / 3.0},
      {-0.1, 1, 1 / -0.1},
      {0x1p-1000, 1, 0x1p1000},  // no size threshold
      {1e-300, 1, 1 / 1e-300},
      {tiny, 1, std::numeric_limits<double>::infinity()},
      {0.0, 0, 0.0},
      {-0.0, 0, -0.0},  // unchanged, sign included
      {kNaN, 0, kNaN},  // NaN counts as zero
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.a);
    Matrix m{{c.a}};
    EXPECT_EQ(Invert(m), c.ok);
    EXPECT_TRUE(SameBits(c.result, m.at(0, 0))) << m.at(0, 0);
  }
}

TEST_F(InvertMatrixTest, ExchangeStepFollowsItsElementTable) {
  const Matrix a{{0.3, -1.7, 2.9, 0.11}, {4.1, 0.7, -0.13, 5.5}, {-2.2, 3.3, 0.9, 1.25},
                 {0.6, -0.35, 7.1, -3.9}};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      SCOPED_TRACE(::testing::Message() << "pivot " << r << "," << c);
      Matrix m = a;
      valley::ExchangeStep(m.rows(), 4, r, c);
      EXPECT_TRUE(ExchangeByTable(a, r, c).SameBitsAs(m)) << m;
    }
}

// Rows (0,2,1), (2,1,0), (1,0,3): element (0,0) is zero at first and
// 0 - 2*2/1 = -4 after the exchange on index 1, so the pivots are 1, 0, 2.
TEST_F(InvertMatrixTest, AZeroDiagonalElementIsRetriedAfterTheNextExchange) {
  struct Case {
    const char *name;
    Matrix a;
    std::vector<int> order;      // the pivot rule's order, derived by hand
    std::vector<int> no_restart;  // the order of a scan that goes on from pos
  };
  std::vector<Case> cases = {
      {"3x3", Matrix{{0, 2, 1}, {2, 1, 0}, {1, 0, 3}}, {1, 0, 2}, {1, 2, 0}},
      // (0,0) and (1,1) are zero; the exchange on 2 leaves (0,0) at zero
      // (its row and column meet index 2 in zeros) and makes (1,1)
      // -1.3*1.1/0.9; the exchange on 1 then makes (0,0) non-zero.
      {"4x4", Matrix{{0, 0.3, 0, 0}, {0.7, 0, 1.1, 0}, {0, 1.3, 0.9, 0.2}, {0.4, 0, 0.6, 1.7}},
       {2, 1, 0, 3}, {2, 3, 1, 0}},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    Matrix reference = c.a;
    int reference_ok = -1;
    ASSERT_EQ(ReferenceInvert(reference, &reference_ok), c.order);
    ASSERT_EQ(reference_ok, 1);
    const Matrix expected = ExchangeSequence(c.a, c.order);
    // The orders must be told apart by their bits for this case to show
    // the order at all.
    ASSERT_FALSE(expected.SameBitsAs(ExchangeSequence(c.a, c.no_restart)));

    Matrix m = c.a;
    EXPECT_EQ(Invert(m), 1);
    EXPECT_TRUE(expected.SameBitsAs(m)) << m;
    EXPECT_LT(IdentityError(c.a, m), 1e-15);

    // The same result from the library's own exchange step in that order.
    Matrix stepped = c.a;
    for (int k : c.order) valley::ExchangeStep(stepped.rows(), stepped.n(), k, k);
    EXPECT_TRUE(stepped.SameBitsAs(m));
  }
}

TEST_F(InvertMatrixTest, UnusableDiagonalsFail) {
  struct Case {
    const char *name;
    Matrix a;
    std::vector<int> exchanged;  // the exchanges made before the failure
  };
  std::vector<Case> cases = {
      // Not singular, but both diagonal elements are zero: nothing changes.
      {"swap", Matrix{{0, 1}, {1, 0}}, {}},
      // Singular: after the exchange on 0, element (1,1) is 1 - 1*1/1 = 0.
      {"ones", Matrix{{1, 1}, {1, 1}}, {0}},
      // NaN counts as zero and stays NaN through the exchange on 1.
      {"NaN diagonal", Matrix{{kNaN, 2}, {3, 4}}, {1}},
      {"zero diagonal 3x3", Matrix{{0, 1, 2}, {3, 0, 4}, {5, 6, 0}}, {}},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    Matrix m = c.a;
    EXPECT_EQ(Invert(m), 0);
    EXPECT_TRUE(ExchangeSequence(c.a, c.exchanged).SameBitsAs(m)) << m;
  }
  Matrix ones{{1, 1}, {1, 1}};
  Invert(ones);
  EXPECT_TRUE(SameBits(0.0, ones.at(1, 1)));
}

// A dominant diagonal keeps every diagonal element non-zero through the
// exchanges, so the pivots come in index order.
TEST_F(InvertMatrixTest, DiagonallyDominantMatricesAreInverted) {
  std::mt19937 rng(20240605);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int n = 1; n <= 9; ++n) {
    SCOPED_TRACE(n);
    Matrix a(n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) a.at(i, j) = u(rng);
    for (int i = 0; i < n; ++i) a.at(i, i) += (a.at(i, i) < 0 ? -1.0 : 1.0) * n;
    Matrix m = a;
    EXPECT_EQ(Invert(m), 1);
    EXPECT_LT(IdentityError(a, m), 1e-14);
    std::vector<int> order;
    for (int i = 0; i < n; ++i) order.push_back(i);
    EXPECT_TRUE(ExchangeSequence(a, order).SameBitsAs(m));
  }
}

// Through Newton's method: a Hessian that diagonal pivoting cannot invert
// ends the run in its first iteration, before any gradient is asked for.
class NewtonInversionTest : public vt::RunStateTest {};

TEST_F(NewtonInversionTest, AnUninvertibleHessianEndsTheFirstIterationWithoutAGradient) {
  struct Case {
    const char *name;
    std::vector<std::vector<double>> hessian;
  } cases[] = {
      {"zero diagonal", {{0, 1}, {1, 0}}},
      {"singular", {{1, 1}, {1, 1}}},
      {"NaN diagonal", {{kNaN, 2}, {3, 4}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rec().ClearRecords();
    ObjectiveFunc f = Use(2, [](const double *p) { return p[0] * p[0] + p[1] * p[1] + 1.5; });
    rec().hessian = [&](const double *, double **H) {
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) H[i][j] = c.hessian[i][j];
    };
    rec().gradient = [](const double *p, double *g) {
      g[0] = 2 * p[0];
      g[1] = 2 * p[1];
    };
    SetHesse(vt::RecordingHesse);
    SetGrad(vt::RecordingGrad);
    SetMinimizeCallBack(vt::RecordingCallback);
    iteration = 7;  // left from an earlier run
    minerror = 1;
    const Point start{0.5, -2.0};
    Point x = start;
    const double result = Newton(f, x.data(), 2, 1e-6, 1e-6);
    EXPECT_TRUE(SameBits(0.25 + 4.0 + 1.5, result));
    EXPECT_TRUE(vt::SamePoint(start, x));
    EXPECT_EQ(GetIteration(), 1);
    EXPECT_EQ(GetError(), 0);
    ASSERT_EQ(rec().evaluations.size(), 1u);  // the start point only
    EXPECT_EQ(rec().hessian_calls.size(), 1u);
    EXPECT_TRUE(rec().gradient_calls.empty());
    EXPECT_EQ(rec().callbacks.size(), 1u);
  }
}

}  // namespace
