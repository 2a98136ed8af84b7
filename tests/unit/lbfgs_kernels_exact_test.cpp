// The vector kernels of L-BFGS, L-BFGS-B and of the quasi-Newton driver
// (numerics/dense.h: PairDot ... RankTwoRow) against the plain loops they
// replace, bit for bit (a NaN matches any NaN; the sign of every zero must
// match), in each instruction-set variant (generic, AVX2, AVX-512), on every
// length from 0 to 40 (every remainder of the blocks of eight, with none,
// one and several blocks) and on 100 and 1001, with plain random values and
// with zeros of both signs, infinities and NaN mixed in. Then whole runs of
// BFGS and L-BFGS at lengths where the driver takes the kernels (and one
// below them, n = 16): every point evaluated, and the result, the same in
// every variant, and of L-BFGS-B with and without bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "numerics/measure.h"
#include "numerics/dense.h"
#include "support/isa_cases.h"
#include "valley_api.h"
#include "methods/bfgs/bfgs.h"
#include "methods/bfgs/bounded.h"

namespace {

using valley::KernelIsa;
using Vec = std::vector<double>;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

bool SameValue(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  std::uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

::testing::AssertionResult SameVector(const char *what, const Vec &expected, const Vec &actual) {
  if (expected.size() != actual.size())
    return ::testing::AssertionFailure() << what << ": lengths differ";
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (!SameValue(expected[i], actual[i]))
      return ::testing::AssertionFailure()
             << what << "[" << i << "]: expected " << expected[i] << ", got " << actual[i];
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SameScalar(const char *what, double expected, double actual) {
  if (SameValue(expected, actual)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << ": expected " << expected << ", got " << actual;
}

// Random values in [-2, 2); with `specials`, about one value in six is a
// zero of either sign and one in fifty an infinity or NaN.
class Values {
 public:
  Values(unsigned seed, bool specials) : rng_(seed), specials_(specials) {}
  double Next() {
    const double v = uniform_(rng_);
    if (!specials_) return v;
    const int pick = pick_(rng_);
    if (pick < 8) return 0.0;
    if (pick < 16) return -0.0;
    if (pick == 16) return kInf;
    if (pick == 17) return -kInf;
    if (pick == 18) return kNaN;
    return v;
  }
  Vec Make(int n) {
    Vec v(static_cast<std::size_t>(n));
    for (double &e : v) e = Next();
    return v;
  }

 private:
  std::mt19937_64 rng_;
  bool specials_;
  std::uniform_real_distribution<double> uniform_{-2.0, 2.0};
  std::uniform_int_distribution<int> pick_{0, 99};
};

// The plain loops: the update of element i, and the sum of the terms in
// eight interleaved partial sums added pairwise.
template <class Term>
double PlainSum(int n, Term &&term) {
  double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) s[k] += term(i + k);
  for (int k = 0; i < n; ++i, ++k) s[k] += term(i);
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

using Case = std::tuple<KernelIsa, int, bool>;  // variant, n, special values

class LbfgsKernelsExact : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    VALLEY_SKIP_UNLESS_ISA(isa());
    valley::SetKernelIsa(isa());
  }
  void TearDown() override { valley::SetKernelIsa(KernelIsa::kAuto); }
  KernelIsa isa() const { return std::get<0>(GetParam()); }
  int n() const { return std::get<1>(GetParam()); }
  bool specials() const { return std::get<2>(GetParam()); }
  unsigned seed() const { return 7919u * static_cast<unsigned>(n()) + (specials() ? 3u : 0u); }
};

TEST_P(LbfgsKernelsExact, PairDotMatchesThePlainSum) {
  Values values(seed(), specials());
  const Vec a = values.Make(n()), b = values.Make(n());
  const double plain = PlainSum(n(), [&](int i) { return a[i] * b[i]; });
  EXPECT_TRUE(SameScalar("a'b", plain, valley::PairDot(a.data(), b.data(), n())));
}

TEST_P(LbfgsKernelsExact, SubtractDotMatchesThePlainLoops) {
  Values values(seed() + 1, specials());
  const Vec p = values.Make(n()), y = values.Make(n()), w = values.Make(n());
  const double a = values.Next();
  Vec plain(p.size()), fast = values.Make(n());  // stale contents must not matter
  for (int i = 0; i < n(); ++i) plain[i] = p[i] - a * y[i];
  const double expected = PlainSum(n(), [&](int i) { return w[i] * plain[i]; });
  const double got = valley::SubtractDot(fast.data(), p.data(), a, y.data(), w.data(), n());
  EXPECT_TRUE(SameVector("d", plain, fast));
  EXPECT_TRUE(SameScalar("w'd", expected, got));
  // In place: d is p.
  Vec in_place = p;
  EXPECT_TRUE(SameScalar(
      "w'd in place", expected,
      valley::SubtractDot(in_place.data(), in_place.data(), a, y.data(), w.data(), n())));
  EXPECT_TRUE(SameVector("d in place", plain, in_place));
}

TEST_P(LbfgsKernelsExact, SubtractScaleDotMatchesThePlainLoops) {
  Values values(seed() + 2, specials());
  Vec d = values.Make(n());
  const Vec y = values.Make(n());
  const double a = values.Next(), gamma = values.Next();
  Vec plain = d;
  for (int i = 0; i < n(); ++i) plain[i] = (plain[i] - a * y[i]) * gamma;
  const double expected = PlainSum(n(), [&](int i) { return y[i] * plain[i]; });
  // w is y itself, as in the recursion's middle step.
  const double got =
      valley::SubtractScaleDot(d.data(), d.data(), a, y.data(), gamma, y.data(), n());
  EXPECT_TRUE(SameVector("d", plain, d));
  EXPECT_TRUE(SameScalar("y'd", expected, got));
}

TEST_P(LbfgsKernelsExact, AddDotAndAddNegateDotMatchThePlainLoops) {
  Values values(seed() + 3, specials());
  const Vec start = values.Make(n()), s = values.Make(n()), w = values.Make(n());
  const double c = values.Next();
  Vec plain = start, fast = start;
  for (int i = 0; i < n(); ++i) plain[i] = plain[i] + c * s[i];
  double expected = PlainSum(n(), [&](int i) { return w[i] * plain[i]; });
  EXPECT_TRUE(SameScalar("w'd", expected, valley::AddDot(fast.data(), c, s.data(), w.data(), n())));
  EXPECT_TRUE(SameVector("d", plain, fast));
  plain = fast = start;
  for (int i = 0; i < n(); ++i) plain[i] = -(plain[i] + c * s[i]);
  expected = PlainSum(n(), [&](int i) { return w[i] * plain[i]; });
  EXPECT_TRUE(SameScalar("w'(-d)", expected,
                         valley::AddNegateDot(fast.data(), c, s.data(), w.data(), n())));
  EXPECT_TRUE(SameVector("-d", plain, fast));
}

TEST_P(LbfgsKernelsExact, NegateDotMatchesThePlainLoops) {
  Values values(seed() + 4, specials());
  const Vec g = values.Make(n());
  Vec plain(g.size()), fast = values.Make(n());
  for (int i = 0; i < n(); ++i) plain[i] = -g[i];
  const double expected = PlainSum(n(), [&](int i) { return g[i] * plain[i]; });
  EXPECT_TRUE(SameScalar("g'd", expected, valley::NegateDot(fast.data(), g.data(), g.data(), n())));
  EXPECT_TRUE(SameVector("d", plain, fast));
}

TEST_P(LbfgsKernelsExact, AlongMatchesThePlainLoop) {
  Values values(seed() + 5, specials());
  const Vec x = values.Make(n()), d = values.Make(n());
  const double a = values.Next();
  Vec plain(x.size()), fast = values.Make(n());
  for (int i = 0; i < n(); ++i) plain[i] = x[i] + a * d[i];
  valley::Along(fast.data(), x.data(), a, d.data(), n());
  EXPECT_TRUE(SameVector("x + a d", plain, fast));
}

TEST_P(LbfgsKernelsExact, StepPairMatchesThePlainLoops) {
  Values values(seed() + 6, specials());
  const Vec x0 = values.Make(n()), bx = values.Make(n()), g = values.Make(n()),
            bg = values.Make(n());
  Vec s(x0.size()), y(x0.size()), plain_s(x0.size()), plain_y(x0.size());
  for (int i = 0; i < n(); ++i) {
    plain_s[i] = bx[i] - x0[i];
    plain_y[i] = bg[i] - g[i];
  }
  Vec x = x0;
  double sums[4];
  valley::StepPair(s.data(), y.data(), x.data(), bx.data(), g.data(), bg.data(), n(), sums);
  EXPECT_TRUE(SameVector("s", plain_s, s));
  EXPECT_TRUE(SameVector("y", plain_y, y));
  EXPECT_TRUE(SameVector("x", bx, x));
  EXPECT_TRUE(
      SameScalar("s's", PlainSum(n(), [&](int i) { return plain_s[i] * plain_s[i]; }), sums[0]));
  EXPECT_TRUE(
      SameScalar("y'y", PlainSum(n(), [&](int i) { return plain_y[i] * plain_y[i]; }), sums[1]));
  EXPECT_TRUE(
      SameScalar("s'y", PlainSum(n(), [&](int i) { return plain_s[i] * plain_y[i]; }), sums[2]));
  EXPECT_TRUE(SameScalar("g'g", PlainSum(n(), [&](int i) { return bg[i] * bg[i]; }), sums[3]));
  // The same pass with the old gradient's slope along the step.
  Vec s5(x0.size()), y5(x0.size()), x5 = x0;
  double five[5];
  valley::StepPairSlope(s5.data(), y5.data(), x5.data(), bx.data(), g.data(), bg.data(), n(), five);
  EXPECT_TRUE(SameVector("s", plain_s, s5));
  EXPECT_TRUE(SameVector("y", plain_y, y5));
  EXPECT_TRUE(SameVector("x", bx, x5));
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(SameScalar("the four sums", sums[k], five[k])) << k;
  EXPECT_TRUE(
      SameScalar("g's", PlainSum(n(), [&](int i) { return g[i] * plain_s[i]; }), five[4]));
}

// A box for x: lower <= upper, neither NaN, lower never +inf and upper never
// -inf, some variables fixed, some on a bound, some bounds infinite.
void MakeBox(Values &values, const Vec &x, Vec &lower, Vec &upper) {
  lower.resize(x.size());
  upper.resize(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    double a = values.Next(), b = values.Next();
    if (std::isnan(a) || a == kInf) a = -kInf;
    if (std::isnan(b) || b == -kInf) b = kInf;
    switch (i % 7) {
      case 0: a = b = std::isfinite(x[i]) ? x[i] : 0.5; break;  // fixed
      case 1: a = std::isfinite(x[i]) ? x[i] : a; break;        // on its lower bound
      case 2: b = std::isfinite(x[i]) ? x[i] : b; break;        // on its upper bound
      case 3: a = -kInf; b = kInf; break;
      default: break;
    }
    lower[i] = std::min(a, b);
    upper[i] = std::max(a, b);
  }
}

TEST_P(LbfgsKernelsExact, TheBoundedPassesMatchThePlainLoops) {
  Values values(seed() + 9, specials());
  const Vec x = values.Make(n()), g = values.Make(n()), d0 = values.Make(n());
  Vec lower, upper;
  MakeBox(values, x, lower, upper);
  // x + d and its step, free and within the box.
  {
    Vec plain_p(x.size()), plain_d = d0, p(x.size()), d = d0;
    for (int i = 0; i < n(); ++i) {
      plain_p[i] = x[i] + plain_d[i];
      plain_d[i] = plain_p[i] - x[i];
    }
    const double slope = valley::PointStepDot(p.data(), d.data(), x.data(), g.data(), n());
    EXPECT_TRUE(SameVector("x + d", plain_p, p));
    EXPECT_TRUE(SameVector("(x + d) - x", plain_d, d));
    EXPECT_TRUE(SameScalar("g'd", PlainSum(n(), [&](int i) { return g[i] * plain_d[i]; }), slope));
  }
  {
    Vec plain_p(x.size()), plain_d = d0, p(x.size()), d = d0;
    for (int i = 0; i < n(); ++i) {
      plain_p[i] = std::min(std::max(x[i] + plain_d[i], lower[i]), upper[i]);
      plain_d[i] = plain_p[i] - x[i];
    }
    const double slope = valley::BoxPointStepDot(p.data(), d.data(), x.data(), lower.data(),
                                                 upper.data(), g.data(), n());
    EXPECT_TRUE(SameVector("P(x + d)", plain_p, p));
    EXPECT_TRUE(SameVector("P(x + d) - x", plain_d, d));
    EXPECT_TRUE(SameScalar("g'd", PlainSum(n(), [&](int i) { return g[i] * plain_d[i]; }), slope));
  }
  const double a = values.Next();
  Vec plain_t(x.size()), t(x.size());
  for (int i = 0; i < n(); ++i) plain_t[i] = std::min(std::max(x[i] + a * d0[i], lower[i]), upper[i]);
  valley::BoxAlong(t.data(), x.data(), a, d0.data(), lower.data(), upper.data(), n());
  EXPECT_TRUE(SameVector("P(x + a d)", plain_t, t));
  // The measure and whether a variable is held, against the plain loops;
  // from the kernels' length on they are the kernels.
  bool plain_held = false, nan = false;
  double largest_g = 0.0, nearest = kInf;
  for (int i = 0; i < n(); ++i) {
    nan = nan || std::isnan(g[i]);
    plain_held = plain_held || std::isnan(g[i]) || !(lower[i] < upper[i]) ||
                 (x[i] <= lower[i] && !(g[i] < 0)) || (x[i] >= upper[i] && !(g[i] > 0));
    largest_g = std::max(largest_g, std::fabs(g[i]));
    if (!std::isnan(x[i] - lower[i])) nearest = std::min(nearest, x[i] - lower[i]);
    if (!std::isnan(upper[i] - x[i])) nearest = std::min(nearest, upper[i] - x[i]);
  }
  valley::bounded::AtPoint at;
  EXPECT_TRUE(SameScalar(
      "|P(x - g) - x|",
      valley::ProjectedGradientNorm(x.data(), g.data(), lower.data(), upper.data(), n()),
      valley::bounded::MeasureHeld(x.data(), g.data(), lower.data(), upper.data(), n(), &at)));
  EXPECT_EQ(plain_held, at.held);
  if (!nan) {
    EXPECT_TRUE(SameScalar("max |g|", largest_g, at.largest_g));
    EXPECT_TRUE(SameScalar("nearest bound", nearest, at.nearest));
  }
  // The breakpoint test against t < min_i t_i, at steps on either side of
  // the first breakpoint and on it, on this box and on one where nothing
  // is held.
  Vec free_lower(x.size()), free_upper(x.size()), free_x = x;
  for (int i = 0; i < n(); ++i) {
    if (!std::isfinite(free_x[i])) free_x[i] = 0.25;
    const double room = std::fabs(d0[i]) + 1e-3 * (i % 5);
    free_lower[i] = i % 3 == 0 ? -kInf : free_x[i] - room;
    free_upper[i] = i % 3 == 1 ? kInf : free_x[i] + room;
  }
  const struct {
    const Vec &x, &lower, &upper;
  } boxes[] = {{x, lower, upper}, {free_x, free_lower, free_upper}};
  for (const auto &box : boxes) {
    double first = kInf;
    for (int i = 0; i < n(); ++i) {
      if (g[i] < 0 && std::isfinite(box.upper[i])) {
        first = std::min(first, (box.x[i] - box.upper[i]) / g[i]);
      } else if (g[i] > 0 && std::isfinite(box.lower[i])) {
        first = std::min(first, (box.x[i] - box.lower[i]) / g[i]);
      }
    }
    const double finite = std::isfinite(first) ? first : 1.0;
    for (double t : {finite, std::nextafter(finite, 0.0), std::nextafter(finite, kInf),
                     finite * (1 - 1e-12), finite * 0.5, finite * 2, 1e-300, kInf, kNaN}) {
      const bool plain = !(first < kInf) || t < first;
      EXPECT_EQ(plain, valley::bounded::BeforeFirstBreak(box.x.data(), g.data(), box.lower.data(),
                                                         box.upper.data(), n(), t))
          << "t = " << t << ", first breakpoint " << first;
      // And with what the measure's pass learnt, where nothing is held.
      valley::bounded::AtPoint here;
      valley::bounded::MeasureHeld(box.x.data(), g.data(), box.lower.data(), box.upper.data(), n(),
                                   &here);
      if (!here.held) {
        EXPECT_EQ(plain, valley::bounded::BeforeFirstBreak(box.x.data(), g.data(),
                                                           box.lower.data(), box.upper.data(), n(),
                                                           t, &here))
            << "t = " << t << ", first breakpoint " << first << ", with the measure's facts";
      }
    }
  }
}

TEST_P(LbfgsKernelsExact, LargestScaledMatchesThePlainMaximum) {
  Values values(seed() + 7, specials());
  const Vec g = values.Make(n()), x = values.Make(n());
  double plain = 0.0;
  for (int i = 0; i < n(); ++i) {
    const double v = std::fabs(g[i]) * std::max(1.0, std::fabs(x[i]));
    plain = std::isnan(v) || std::isnan(plain) ? kNaN : std::max(plain, v);
  }
  EXPECT_TRUE(
      SameScalar("max |g| max(1, |x|)", plain, valley::LargestScaled(g.data(), x.data(), n())));
  // The measure built on it, with the value's scale.
  EXPECT_TRUE(
      SameScalar("measure", plain / 3.0, valley::FirstOrderMeasure(g.data(), x.data(), -3.0, n())));
}

TEST_P(LbfgsKernelsExact, RankTwoRowMatchesThePlainLoop) {
  Values values(seed() + 8, specials());
  const Vec row0 = values.Make(n()), s = values.Make(n()), Hy = values.Make(n());
  const double si = values.Next(), hyi = values.Next(), factor = values.Next(), rho = values.Next();
  Vec plain = row0, fast = row0;
  for (int j = 0; j < n(); ++j) plain[j] += factor * (si * s[j]) - rho * (hyi * s[j] + si * Hy[j]);
  valley::RankTwoRow(fast.data(), s.data(), Hy.data(), si, hyi, factor, rho, n());
  EXPECT_TRUE(SameVector("row", plain, fast));
}

// The driver's own passes (methods/bfgs/bfgs.h), which take the loops
// inline below kVectorKernelLength (where the sum of fewer than eight terms
// is written as the tree of the terms alone) and the kernels from there on:
// the same sums and updates as the plain loops at every length.
TEST_P(LbfgsKernelsExact, TheDriversPassesMatchThePlainLoops) {
  namespace w = valley::bfgs;
  Values values(seed() + 9, specials());
  const Vec p = values.Make(n()), y = values.Make(n()), s = values.Make(n()), g = values.Make(n()),
            x0 = values.Make(n());
  const double a = values.Next(), c = values.Next(), gamma = values.Next();
  EXPECT_TRUE(SameScalar("Dot", PlainSum(n(), [&](int i) { return p[i] * y[i]; }),
                         w::Dot(p.data(), y.data(), n())));
  Vec plain(p.size()), fast(p.size());
  for (int i = 0; i < n(); ++i) plain[i] = p[i] - a * y[i];
  EXPECT_TRUE(SameScalar("SubtractAndDot", PlainSum(n(), [&](int i) { return s[i] * plain[i]; }),
                         w::SubtractAndDot(fast.data(), p.data(), a, y.data(), s.data(), n())));
  EXPECT_TRUE(SameVector("SubtractAndDot's d", plain, fast));
  for (int i = 0; i < n(); ++i) plain[i] = (p[i] - a * y[i]) * gamma;
  EXPECT_TRUE(
      SameScalar("SubtractScaleAndDot", PlainSum(n(), [&](int i) { return y[i] * plain[i]; }),
                 w::SubtractScaleAndDot(fast.data(), p.data(), a, y.data(), gamma, y.data(), n())));
  EXPECT_TRUE(SameVector("SubtractScaleAndDot's d", plain, fast));
  Vec before = fast;
  for (int i = 0; i < n(); ++i) plain[i] = before[i] + c * s[i];
  EXPECT_TRUE(SameScalar("AddAndDot", PlainSum(n(), [&](int i) { return g[i] * plain[i]; }),
                         w::AddAndDot(fast.data(), c, s.data(), g.data(), n())));
  EXPECT_TRUE(SameVector("AddAndDot's d", plain, fast));
  before = fast;
  for (int i = 0; i < n(); ++i) plain[i] = -(before[i] + c * s[i]);
  EXPECT_TRUE(SameScalar("AddNegateAndDot", PlainSum(n(), [&](int i) { return g[i] * plain[i]; }),
                         w::AddNegateAndDot(fast.data(), c, s.data(), g.data(), n())));
  EXPECT_TRUE(SameVector("AddNegateAndDot's d", plain, fast));
  for (int i = 0; i < n(); ++i) plain[i] = -g[i];
  EXPECT_TRUE(SameScalar("NegateAndDot", PlainSum(n(), [&](int i) { return g[i] * plain[i]; }),
                         w::NegateAndDot(fast.data(), g.data(), g.data(), n())));
  EXPECT_TRUE(SameVector("NegateAndDot's d", plain, fast));
  Vec step(p.size()), change(p.size()), x = x0;
  double sums[4];
  w::StepAndChange(step.data(), change.data(), x.data(), p.data(), g.data(), y.data(), n(), sums);
  Vec plain_s(p.size()), plain_y(p.size());
  for (int i = 0; i < n(); ++i) {
    plain_s[i] = p[i] - x0[i];
    plain_y[i] = y[i] - g[i];
  }
  EXPECT_TRUE(SameVector("step", plain_s, step));
  EXPECT_TRUE(SameVector("change", plain_y, change));
  EXPECT_TRUE(SameVector("x", p, x));
  EXPECT_TRUE(
      SameScalar("s's", PlainSum(n(), [&](int i) { return plain_s[i] * plain_s[i]; }), sums[0]));
  EXPECT_TRUE(
      SameScalar("y'y", PlainSum(n(), [&](int i) { return plain_y[i] * plain_y[i]; }), sums[1]));
  EXPECT_TRUE(
      SameScalar("s'y", PlainSum(n(), [&](int i) { return plain_s[i] * plain_y[i]; }), sums[2]));
  EXPECT_TRUE(SameScalar("g'g", PlainSum(n(), [&](int i) { return y[i] * y[i]; }), sums[3]));
}

// The two-loop recursion (LimitedInverse::Direction, which below 17
// coordinates keeps its vectors in registers in an order of its own) against
// the plain recursion over the same pairs: every element of the direction
// and the slope g'd bit for bit, with 0 to 6 pairs given to a memory of 4
// (the ring wrapped round), the gradient with zeros of both signs,
// infinities and NaN mixed in, and the pairs with signed zeros (a pair
// whose curvature is not positive is left out, as the memory leaves it).
TEST_P(LbfgsKernelsExact, TheRecursionMatchesThePlainLoops) {
  // No direction of no coordinates: the drivers never ask for one. (Not a
  // skip: a skipped case of an instruction set reads as the set missing.)
  if (n() == 0) return;
  constexpr int m = 4;
  for (int given : {0, 1, 3, 6}) {
    SCOPED_TRACE("pairs given: " + std::to_string(given));
    Values values(seed() + 11 + static_cast<unsigned>(given), specials());
    valley::bfgs::LimitedInverse inverse(n(), m);
    std::vector<Vec> kept_s, kept_y;
    for (int k = 0; k < given; ++k) {
      Vec s(static_cast<std::size_t>(n())), y(s.size());
      for (int i = 0; i < n(); ++i) {
        double v = values.Next();
        if (!std::isfinite(v)) v = 1.5;
        s[i] = v;
        y[i] = (0.5 + std::fabs(values.Next() / 4)) * v;
        if (!std::isfinite(y[i])) y[i] = v;
      }
      const double sy = PlainSum(n(), [&](int i) { return s[i] * y[i]; }),
                   yy = PlainSum(n(), [&](int i) { return y[i] * y[i]; });
      if (sy > 0 && yy > 0 && std::isfinite(sy) && std::isfinite(yy)) {
        kept_s.push_back(s);
        kept_y.push_back(y);
        if (kept_s.size() > static_cast<std::size_t>(m)) {
          kept_s.erase(kept_s.begin());
          kept_y.erase(kept_y.begin());
        }
      }
      inverse.Update(s.data(), y.data());
    }
    // A gradient of zeros of one sign makes every term of g'd -0 without
    // pairs (g_i (-g_i)): only the sum's one +0 makes the slope +0.
    const Vec random = values.Make(n());
    for (const Vec &g : {random, Vec(random.size(), 0.0), Vec(random.size(), -0.0)}) {
      Vec d(g.size());
      const double slope = inverse.Direction(g.data(), d.data());
      // The plain recursion: q = g; a_k = rho_k s_k'q, q -= a_k y_k, newest
      // first; q *= gamma; b = rho_k y_k'q, q += (a_k - b) s_k, oldest first;
      // d = -q.
      const int kept = static_cast<int>(kept_s.size());
      Vec q = g;
      std::vector<double> rho(static_cast<std::size_t>(kept)), alpha(rho.size());
      for (int k = 0; k < kept; ++k)
        rho[k] = 1.0 / PlainSum(n(), [&](int i) { return kept_s[k][i] * kept_y[k][i]; });
      for (int k = kept - 1; k >= 0; --k) {
        alpha[k] = rho[k] * PlainSum(n(), [&](int i) { return kept_s[k][i] * q[i]; });
        for (int i = 0; i < n(); ++i) q[i] = q[i] - alpha[k] * kept_y[k][i];
      }
      if (kept > 0) {
        const Vec &s = kept_s.back(), &y = kept_y.back();
        const double gamma = PlainSum(n(), [&](int i) { return s[i] * y[i]; }) /
                             PlainSum(n(), [&](int i) { return y[i] * y[i]; });
        for (double &v : q) v = v * gamma;
      }
      for (int k = 0; k < kept; ++k) {
        const double b = rho[k] * PlainSum(n(), [&](int i) { return kept_y[k][i] * q[i]; });
        const double c = alpha[k] - b;
        for (int i = 0; i < n(); ++i) q[i] = q[i] + c * kept_s[k][i];
      }
      Vec plain(q.size());
      for (int i = 0; i < n(); ++i) plain[i] = -q[i];
      EXPECT_TRUE(SameVector("d", plain, d));
      EXPECT_TRUE(
          SameScalar("g'd", PlainSum(n(), [&](int i) { return g[i] * plain[i]; }), slope));
    }
  }
}

// Sums of few terms whose every term is a zero of either sign, where only
// the sign of the result tells the trees apart.
TEST(LbfgsKernelsZeros, SumsOfSignedZerosKeepThePlainSign) {
  for (int n = 0; n <= 17; ++n)
    for (unsigned mask = 0; mask < (1u << std::min(n, 10)); ++mask) {
      Vec a(static_cast<std::size_t>(n)), b(static_cast<std::size_t>(n), 1.0);
      for (int i = 0; i < n; ++i) a[i] = (mask >> (i % 10)) & 1u ? -0.0 : 0.0;
      const double plain = PlainSum(n, [&](int i) { return a[i] * b[i]; });
      EXPECT_TRUE(SameScalar("sum", plain, valley::bfgs::Dot(a.data(), b.data(), n)))
          << "n = " << n << ", mask " << mask;
    }
}

std::string IsaName(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::kAvx512:
      return "Avx512";
    case KernelIsa::kAvx2:
      return "Avx2";
    default:
      return "Generic";
  }
}

std::string CaseName(const ::testing::TestParamInfo<Case> &info) {
  return IsaName(std::get<0>(info.param)) + "_n" + std::to_string(std::get<1>(info.param)) +
         (std::get<2>(info.param) ? "_special" : "_plain");
}

std::vector<int> Lengths() {
  std::vector<int> n;
  for (int i = 0; i <= 40; ++i) n.push_back(i);
  n.push_back(100);
  n.push_back(1001);
  return n;
}

INSTANTIATE_TEST_SUITE_P(Lengths, LbfgsKernelsExact,
                         ::testing::Combine(::testing::Values(KernelIsa::kGeneric, KernelIsa::kAvx2,
                                                              KernelIsa::kAvx512),
                                            ::testing::ValuesIn(Lengths()), ::testing::Bool()),
                         CaseName);

// ---- Whole runs ----------------------------------------------------------

// Extended Rosenbrock with a coupling term, so that no coordinate pair is
// separable; every point it is called at is recorded.
struct Trace {
  std::vector<Vec> points;
};

double Objective(const double *x, int n, void *data) {
  auto *t = static_cast<Trace *>(data);
  t->points.emplace_back(x, x + n);
  double f = 0;
  for (int i = 0; i + 1 < n; i += 2) {
    const double a = x[i + 1] - x[i] * x[i], b = 1 - x[i];
    f += 100 * a * a + b * b;
  }
  for (int i = 0; i + 1 < n; ++i) f += 0.01 * (x[i] - x[i + 1]) * (x[i] - x[i + 1]);
  return f;
}

void ObjectiveGradient(const double *x, double *g, int n, void *) {
  for (int i = 0; i < n; ++i) g[i] = 0;
  for (int i = 0; i + 1 < n; i += 2) {
    const double a = x[i + 1] - x[i] * x[i];
    g[i] = -400 * x[i] * a - 2 * (1 - x[i]);
    g[i + 1] = 200 * a;
  }
  for (int i = 0; i + 1 < n; ++i) {
    const double d = 0.02 * (x[i] - x[i + 1]);
    g[i] += d;
    g[i + 1] -= d;
  }
}

struct RunResult {
  Trace trace;
  Vec x;
  valley_result result;
};

// box: lbfgsb's bounds, none (0), far from the path (1), or in its way (2).
RunResult RunMethod(valley_method method, int n, bool host_gradient, KernelIsa isa, int box = 0) {
  valley::SetKernelIsa(isa);
  RunResult r;
  r.x.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) r.x[i] = i % 2 ? 1.0 + 0.01 * i : -1.2 + 0.003 * i;
  valley_options o;
  valley_options_init(&o);
  if (host_gradient) o.gradient = ObjectiveGradient;
  o.memory = 5;
  o.max_iterations = 60;
  const std::size_t size = static_cast<std::size_t>(n);
  const Vec far_lower(size, -100.0), far_upper(size, 100.0), near_lower(size, -1.0),
      near_upper(size, 0.8);
  if (box > 0) {
    o.lower = (box == 1 ? far_lower : near_lower).data();
    o.upper = (box == 1 ? far_upper : near_upper).data();
  }
  valley_minimize(method, Objective, &r.trace, r.x.data(), n, &o, &r.result);
  valley::SetKernelIsa(KernelIsa::kAuto);
  return r;
}

// Every variant the processor has takes the same path as the generic one:
// the same points evaluated, the same end, bit for bit.
TEST(LbfgsKernelsRuns, EveryInstructionSetMakesTheSameRun) {
  std::vector<KernelIsa> variants;
  for (KernelIsa isa : {KernelIsa::kAvx2, KernelIsa::kAvx512})
    if (valley_test::IsaAvailable(isa)) variants.push_back(isa);
  if (variants.empty()) GTEST_SKIP() << "AVX2 not available on this CPU: one variant only";
  // L-BFGS-B without bounds, with bounds far from the path and with bounds
  // in its way.
  const std::pair<valley_method, int> runs[] = {
      {VALLEY_LBFGS, 0}, {VALLEY_BFGS, 0}, {VALLEY_LBFGSB, 0}, {VALLEY_LBFGSB, 1}, {VALLEY_LBFGSB, 2}};
  for (const auto &[method, box] : runs) {
    for (int n : {16, 37, 100, 300}) {
      for (bool host_gradient : {true, false}) {
        SCOPED_TRACE(std::to_string(method) + ", box " + std::to_string(box) + ", n = " +
                     std::to_string(n) + (host_gradient ? ", host gradient" : ", differences"));
        const RunResult generic = RunMethod(method, n, host_gradient, KernelIsa::kGeneric, box);
        ASSERT_GT(generic.result.steps, 5) << "the run made too few steps to compare";
        for (KernelIsa isa : variants) {
          SCOPED_TRACE(IsaName(isa));
          const RunResult other = RunMethod(method, n, host_gradient, isa, box);
          ASSERT_EQ(generic.trace.points.size(), other.trace.points.size());
          for (std::size_t k = 0; k < generic.trace.points.size(); ++k)
            ASSERT_TRUE(SameVector("point", generic.trace.points[k], other.trace.points[k])) << k;
          EXPECT_TRUE(SameVector("x", generic.x, other.x));
          EXPECT_TRUE(SameScalar("value", generic.result.value, other.result.value));
          EXPECT_EQ(generic.result.steps, other.result.steps);
          EXPECT_EQ(generic.result.end, other.result.end);
        }
      }
    }
  }
}

}  // namespace
