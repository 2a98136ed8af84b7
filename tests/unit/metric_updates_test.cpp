// The three metric updates, called directly on storage published in the work
// slots: what they compute (bit for bit against a plain transcription of each
// formula), the properties every update must keep (H maps y to s, symmetry),
// and what happens when a denominator is zero.
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "methods/variable_metric/metric_updates.h"
#include "methods/variable_metric/metric_work.h"
#include "support/recorder.h"

namespace {

using Matrix = std::vector<std::vector<double>>;

struct Update {
  const char *name;
  valley::MetricUpdate update;
};

const Update kUpdates[] = {{"Davidon", valley::DavidonUpdate},
                           {"Fletcher", valley::FletcherUpdate},
                           {"Broyden", valley::BroydenUpdate}};

// Storage of one run, reached through its slots, with the inputs of an update
// filled in and every slot that no update may read or write set to a
// sentinel, so that a stray write shows.
class Slots {
 public:
  static constexpr double kSentinel = -12345.678;

  Slots(const vt::Point &s, const vt::Point &y, const Matrix &H)
      : n_(static_cast<int>(s.size())), work_(n_), work_slots(work_.slots()) {
    for (int i = 0; i < n_; ++i) {
      work_slots.s[i] = s[i];
      work_slots.y[i] = y[i];
      work_slots.w[i] = kSentinel;
      work_slots.d[i] = kSentinel;
      work_slots.g[i] = kSentinel;
      work_slots.p[i] = kSentinel;
      for (int j = 0; j < n_; ++j) {
        work_slots.H[i][j] = H[i][j];
        work_slots.A[i][j] = kSentinel;
        work_slots.B[i][j] = kSentinel;
      }
    }
  }

  int n() const { return n_; }
  Matrix H() const { return Read(work_slots.H); }
  Matrix A() const { return Read(work_slots.A); }
  Matrix B() const { return Read(work_slots.B); }
  vt::Point w() const { return vt::Point(work_slots.w, work_slots.w + n_); }

  // The update read s and y and left the direction, the gradient and the
  // saved point alone.
  ::testing::AssertionResult UntouchedBesides(const vt::Point &s, const vt::Point &y) const {
    for (int i = 0; i < n_; ++i) {
      if (!vt::SameBits(work_slots.s[i], s[i]) || !vt::SameBits(work_slots.y[i], y[i]))
        return ::testing::AssertionFailure() << "s or y changed at " << i;
      if (work_slots.d[i] != kSentinel || work_slots.g[i] != kSentinel ||
          work_slots.p[i] != kSentinel)
        return ::testing::AssertionFailure() << "d, g or p written at " << i;
    }
    return ::testing::AssertionSuccess();
  }

 private:
  Matrix Read(double **M) const {
    Matrix out(n_, std::vector<double>(n_));
    for (int i = 0; i < n_; ++i)
      for (int j = 0; j < n_; ++j) out[i][j] = M[i][j];
    return out;
  }

  int n_;
  valley::MetricWork work_;

 public:
  const valley::WorkSlots &work_slots;
};

Matrix Identity(int n) {
  Matrix I(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; ++i) I[i][i] = 1.0;
  return I;
}

::testing::AssertionResult SameMatrix(const Matrix &expected, const Matrix &actual) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ::testing::AssertionResult row = vt::SamePoint(expected[i], actual[i]);
    if (!row) return ::testing::AssertionFailure() << "row " << i << ": " << row.message();
  }
  return ::testing::AssertionSuccess();
}

double MaxAbs(const Matrix &M) {
  double m = 0.0;
  for (const auto &row : M)
    for (double v : row) m = std::fmax(m, std::fabs(v));
  return m;
}

// ---- Plain transcriptions of the formulas, element by element, in the order
// the formulas are written: sums over ascending indices, quotients as the
// product of two components divided by the scalar.

struct Expected {
  Matrix H;
  vt::Point w;  // Davidon: H y; Broyden: s - H y
  Matrix A, B;  // Fletcher only
};

Expected TranscribedDavidon(const vt::Point &s, const vt::Point &y, Matrix H) {
  const std::size_t n = s.size();
  double rho = 0.0;
  for (std::size_t i = 0; i < n; ++i) rho = rho + s[i] * y[i];
  vt::Point w(n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) w[i] = w[i] + H[i][j] * y[j];
  double gamma = 0.0;
  for (std::size_t i = 0; i < n; ++i) gamma = gamma + y[i] * w[i];
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      H[i][j] = ((s[i] * s[j]) / rho - (w[i] * w[j]) / gamma) + H[i][j];
  return {H, w, {}, {}};
}

Expected TranscribedFletcher(const vt::Point &s, const vt::Point &y, const Matrix &H0) {
  const std::size_t n = s.size();
  double rho = 0.0;
  for (std::size_t i = 0; i < n; ++i) rho = rho + s[i] * y[i];
  Matrix A(n, std::vector<double>(n)), B(n, std::vector<double>(n, 0.0)),
      H(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      A[i][j] = i == j ? 1.0 - (y[i] * s[j]) / rho : -(y[i] * s[j]) / rho;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t k = 0; k < n; ++k) B[i][j] = B[i][j] + H0[i][k] * A[k][j];
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = 0; k < n; ++k) H[i][j] = H[i][j] + A[k][i] * B[k][j];
      H[i][j] = (s[i] * s[j]) / rho + H[i][j];
    }
  return {H, {}, A, B};
}

Expected TranscribedBroyden(const vt::Point &s, const vt::Point &y, Matrix H) {
  const std::size_t n = s.size();
  vt::Point w(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) w[i] = w[i] + H[i][j] * y[j];
    w[i] = s[i] - w[i];
  }
  double gamma = 0.0;
  for (std::size_t i = 0; i < n; ++i) gamma = gamma + w[i] * y[i];
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) H[i][j] = (w[i] * w[j]) / gamma + H[i][j];
  return {H, w, {}, {}};
}

// A random well-conditioned case: H symmetric positive definite, y = Q s
// with Q symmetric positive definite, so that s'y > 0 and every denominator
// is well away from zero.
struct Case {
  vt::Point s, y;
  Matrix H;
};

Matrix RandomSpd(int n, std::mt19937 &rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Matrix M(n, std::vector<double>(n)), S(n, std::vector<double>(n, 0.0));
  for (auto &row : M)
    for (double &v : row) v = u(rng);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      for (int k = 0; k < n; ++k) S[i][j] += M[i][k] * M[j][k];
      if (i == j) S[i][j] += n;
    }
  return S;
}

std::vector<Case> RandomCases() {
  std::mt19937 rng(20240611u);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  std::vector<Case> cases;
  for (int n = 2; n <= 6; ++n)
    for (int repeat = 0; repeat < 4; ++repeat) {
      Case c;
      c.H = RandomSpd(n, rng);
      const Matrix Q = RandomSpd(n, rng);
      c.s.resize(n);
      for (double &v : c.s) v = u(rng);
      c.y.assign(n, 0.0);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) c.y[i] += Q[i][j] * c.s[j];
      cases.push_back(c);
    }
  return cases;
}

TEST(MetricUpdates, OneVariableGivesTheSecant) {
  // For n = 1 each formula collapses to H = s/y. These inputs keep every
  // intermediate exact, so the result is exactly s/y, for either sign of
  // s'y and whatever H was.
  struct Row {
    double s, y, h;
  };
  const Row rows[] = {{3.0, 2.0, 1.0}, {-1.0, 4.0, 0.25}, {0.5, 0.125, 8.0}, {-2.0, -8.0, 2.0}};
  for (const Update &u : kUpdates)
    for (const Row &r : rows) {
      SCOPED_TRACE(std::string(u.name) + " s=" + std::to_string(r.s) +
                   " y=" + std::to_string(r.y) + " h=" + std::to_string(r.h));
      Slots slots({r.s}, {r.y}, {{r.h}});
      u.update(slots.work_slots, 1);
      EXPECT_EQ(slots.H()[0][0], r.s / r.y);
    }
  // Inputs with rounding: s/y to within a few units in the last place.
  std::mt19937 rng(7u);
  std::uniform_real_distribution<double> u01(0.1, 3.0);
  for (const Update &u : kUpdates)
    for (int repeat = 0; repeat < 20; ++repeat) {
      const double s = u01(rng), y = u01(rng) * (repeat % 2 ? -1.0 : 1.0), h = u01(rng);
      Slots slots({s}, {y}, {{h}});
      u.update(slots.work_slots, 1);
      EXPECT_NEAR(slots.H()[0][0], s / y, 1e-14 * std::fabs(s / y) * (1.0 + h * std::fabs(y / s)))
          << u.name << " s=" << s << " y=" << y << " h=" << h;
    }
}

TEST(MetricUpdates, MatchTheFormulasBitForBit) {
  for (const Case &c : RandomCases()) {
    const int n = static_cast<int>(c.s.size());
    SCOPED_TRACE("n=" + std::to_string(n));
    {
      Slots slots(c.s, c.y, c.H);
      valley::DavidonUpdate(slots.work_slots, n);
      const Expected e = TranscribedDavidon(c.s, c.y, c.H);
      EXPECT_TRUE(SameMatrix(e.H, slots.H())) << "Davidon H";
      EXPECT_TRUE(vt::SamePoint(e.w, slots.w())) << "Davidon w = H y";
      EXPECT_TRUE(slots.UntouchedBesides(c.s, c.y));
    }
    {
      Slots slots(c.s, c.y, c.H);
      valley::FletcherUpdate(slots.work_slots, n);
      const Expected e = TranscribedFletcher(c.s, c.y, c.H);
      EXPECT_TRUE(SameMatrix(e.H, slots.H())) << "Fletcher H";
      EXPECT_TRUE(SameMatrix(e.A, slots.A())) << "Fletcher A";
      EXPECT_TRUE(SameMatrix(e.B, slots.B())) << "Fletcher B";
      EXPECT_TRUE(slots.UntouchedBesides(c.s, c.y));
    }
    {
      Slots slots(c.s, c.y, c.H);
      valley::BroydenUpdate(slots.work_slots, n);
      const Expected e = TranscribedBroyden(c.s, c.y, c.H);
      EXPECT_TRUE(SameMatrix(e.H, slots.H())) << "Broyden H";
      EXPECT_TRUE(vt::SamePoint(e.w, slots.w())) << "Broyden w = s - H y";
      EXPECT_TRUE(slots.UntouchedBesides(c.s, c.y));
    }
  }
}

TEST(MetricUpdates, NewMetricMapsYToSAndStaysSymmetric) {
  for (const Update &u : kUpdates)
    for (const Case &c : RandomCases()) {
      const int n = static_cast<int>(c.s.size());
      SCOPED_TRACE(std::string(u.name) + " n=" + std::to_string(n));
      Slots slots(c.s, c.y, c.H);
      u.update(slots.work_slots, n);
      const Matrix H = slots.H();
      const double scale = MaxAbs(H);
      double ymax = 0.0;
      for (double v : c.y) ymax = std::fmax(ymax, std::fabs(v));
      for (int i = 0; i < n; ++i) {
        double Hy = 0.0;
        for (int j = 0; j < n; ++j) Hy += H[i][j] * c.y[j];
        EXPECT_NEAR(Hy, c.s[i], 64 * n * std::numeric_limits<double>::epsilon() * scale * ymax)
            << "(H y)_" << i;
        for (int j = 0; j < i; ++j) {
          // Davidon and Broyden form H_ij and H_ji from the same products in
          // the same order, so they stay exactly symmetric; Fletcher's two
          // matrix products reach the mirror elements by different sums.
          if (u.update == valley::FletcherUpdate)
            EXPECT_NEAR(H[i][j], H[j][i], 16 * n * std::numeric_limits<double>::epsilon() * scale);
          else
            EXPECT_TRUE(vt::SameBits(H[i][j], H[j][i])) << i << "," << j;
        }
      }
    }
}

TEST(MetricUpdates, IdentityStaysWhenYEqualsS) {
  // With H = I and y = s the identity already maps y to s. Davidon's and
  // Fletcher's corrections then cancel to rounding; Broyden's denominator
  // (s - Hy)'y is exactly 0 and the update is skipped, leaving I exactly.
  const vt::Point s = {0.3, -1.7, 2.9, 0.01};
  for (const Update &u : kUpdates) {
    SCOPED_TRACE(u.name);
    Slots slots(s, s, Identity(4));
    u.update(slots.work_slots, 4);
    const Matrix H = slots.H();
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        if (u.update == valley::BroydenUpdate)
          EXPECT_TRUE(vt::SameBits(H[i][j], i == j ? 1.0 : 0.0)) << i << "," << j;
        else
          EXPECT_NEAR(H[i][j], i == j ? 1.0 : 0.0, 8 * std::numeric_limits<double>::epsilon())
              << i << "," << j;
      }
  }
}

TEST(MetricUpdates, ZeroDenominatorLeavesTheMetricAsItIs) {
  // Each row makes one denominator of one update exactly zero. The update
  // must return with H bit for bit what it was: no infinities, no NaNs.
  const Matrix general = {{2.0, 0.5, -0.25}, {0.5, 1.5, 0.125}, {-0.25, 0.125, 3.0}};
  const Matrix singular = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 0.0}};
  struct Row {
    const char *what;
    Update update;
    vt::Point s, y;
    Matrix H;
  };
  const Row rows[] = {
      {"Davidon, s'y = 0 (s orthogonal to y)", kUpdates[0], {1.0, 0.0, 2.0}, {0.0, 3.0, 0.0},
       general},
      {"Davidon, s'y = 0 (no gradient change)", kUpdates[0], {1.0, -2.0, 0.5}, {0.0, 0.0, 0.0},
       general},
      {"Davidon, y'Hy = 0 (y in the null space of H, s'y = 1)", kUpdates[0], {0.0, 0.0, 0.5},
       {0.0, 0.0, 2.0}, singular},
      {"Fletcher, s'y = 0 (s orthogonal to y)", kUpdates[1], {1.0, 0.0, 2.0}, {0.0, 3.0, 0.0},
       general},
      {"Fletcher, s'y = 0 (no gradient change)", kUpdates[1], {1.0, -2.0, 0.5}, {0.0, 0.0, 0.0},
       general},
      {"Broyden, (s - Hy)'y = 0 (H = I, y = s)", kUpdates[2], {1.0, -2.0, 0.5}, {1.0, -2.0, 0.5},
       Identity(3)},
      {"Broyden, (s - Hy)'y = 0 (s - Hy orthogonal to y)", kUpdates[2], {1.0, 1.0, 0.0},
       {1.0, 0.0, 0.0}, Identity(3)},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    Slots slots(r.s, r.y, r.H);
    r.update.update(slots.work_slots, 3);
    EXPECT_TRUE(SameMatrix(r.H, slots.H()));
    EXPECT_TRUE(slots.UntouchedBesides(r.s, r.y));
  }
}

TEST(MetricUpdates, DavidonWithZeroSYClearsTheWorkVector) {
  // The pass that forms s'y also clears w, before the early return.
  Slots slots({1.0, 0.0}, {0.0, 5.0}, {{2.0, 1.0}, {1.0, 2.0}});
  valley::DavidonUpdate(slots.work_slots, 2);
  EXPECT_TRUE(vt::SamePoint({0.0, 0.0}, slots.w()));
  EXPECT_TRUE(SameMatrix({{2.0, 1.0}, {1.0, 2.0}}, slots.H()));
}

}  // namespace
