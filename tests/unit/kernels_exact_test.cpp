// The dense kernels against the straightforward loops they replace, bit for
// bit (a NaN matches any NaN, since the payload of a NaN depends on operand
// order; the sign of every zero must match). Each kernel runs in each of its
// instruction-set variants (generic, AVX2, AVX-512), on sizes around and
// between the vector widths and tile sizes (1 to 9, 12, 13, 15, 16, 17, 23,
// 31, 64, 100: every remainder of the unpacked 8-row, 16-column AVX-512
// tiles, which run below order 48, and of the 4-by-8 ones), around the
// bounds of the packed AVX-512 products' tiles and blocks (11 to 257) and
// across the blocking bounds of the unpacked ones,
// with plain random values and with zeros of both signs, infinities and NaN
// mixed in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "methods/newton/invert_matrix.h"
#include "methods/newton/newton_work.h"
#include "methods/variable_metric/metric_updates.h"
#include "methods/variable_metric/metric_work.h"
#include "numerics/dense.h"
#include "support/isa_cases.h"
#include "support/plain_kernels.h"

namespace {

using valley::KernelIsa;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

bool SameValue(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  std::uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

// An n-by-n matrix with every row its own heap block, as the library keeps
// them (so that rows are not contiguous and not 32-byte aligned).
class Rows {
 public:
  explicit Rows(int n) : n_(n), rows_(n), pointers_(n) {
    for (int i = 0; i < n; ++i) {
      rows_[i].assign(n, 0.0);
      pointers_[i] = rows_[i].data();
    }
  }
  Rows(const Rows &o) : Rows(o.n_) { CopyFrom(o.pointers_.data()); }
  void CopyFrom(double *const *M) {
    for (int i = 0; i < n_; ++i)
      for (int j = 0; j < n_; ++j) rows_[i][j] = M[i][j];
  }
  void CopyTo(double *const *M) const {
    for (int i = 0; i < n_; ++i)
      for (int j = 0; j < n_; ++j) M[i][j] = rows_[i][j];
  }
  double **get() { return pointers_.data(); }
  double &at(int i, int j) { return rows_[i][j]; }

 private:
  int n_;
  std::vector<std::vector<double>> rows_;
  std::vector<double *> pointers_;
};

// Work storage of the matrix products, filled with NaN (the products must
// overwrite whatever part of it they read), exactly ProductWorkSize(n)
// doubles from a start that is `offset` doubles past a heap block's, so that
// the packing meets starts of every alignment and AddressSanitizer sees any
// access past the end.
class Work {
 public:
  explicit Work(int n, int offset = 0)
      : data_(static_cast<std::size_t>(valley::ProductWorkSize(n) + offset), kNaN),
        offset_(offset) {}
  double *get() { return data_.data() + offset_; }

 private:
  std::vector<double> data_;
  int offset_;
};

::testing::AssertionResult SameMatrix(const char *what, double *const *expected,
                                      double *const *actual, int n) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (!SameValue(expected[i][j], actual[i][j]))
        return ::testing::AssertionFailure()
               << what << "[" << i << "][" << j << "]: expected " << expected[i][j] << ", got "
               << actual[i][j];
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SameVector(const char *what, const double *expected,
                                      const double *actual, int n) {
  for (int i = 0; i < n; ++i)
    if (!SameValue(expected[i], actual[i]))
      return ::testing::AssertionFailure()
             << what << "[" << i << "]: expected " << expected[i] << ", got " << actual[i];
  return ::testing::AssertionSuccess();
}

// Random values in [-1, 1); with `specials`, about one value in six is a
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
  void Fill(double *v, int n) {
    for (int i = 0; i < n; ++i) v[i] = Next();
  }
  void Fill(double *const *M, int n) {
    for (int i = 0; i < n; ++i) Fill(M[i], n);
  }

 private:
  std::mt19937_64 rng_;
  bool specials_;
  std::uniform_real_distribution<double> uniform_{-1.0, 1.0};
  std::uniform_int_distribution<int> pick_{0, 99};
};

using Case = std::tuple<KernelIsa, int, bool>;  // variant, n, special values

class KernelsExact : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    VALLEY_SKIP_UNLESS_ISA(isa());
    valley::SetKernelIsa(isa());
  }
  void TearDown() override { valley::SetKernelIsa(KernelIsa::kAuto); }
  KernelIsa isa() const { return std::get<0>(GetParam()); }
  int n() const { return std::get<1>(GetParam()); }
  bool specials() const { return std::get<2>(GetParam()); }
  unsigned seed() const { return 1000u * n() + (specials() ? 7u : 0u); }
};

// The checks of the two products and of the update built on them, shared by
// the size table of every kernel and the one around the packing bounds.
void CheckMatrixProduct(int n, unsigned seed, bool specials) {
  Values values(seed, specials);
  Rows L(n), R(n), fast(n), plain(n);
  values.Fill(L.get(), n);
  values.Fill(R.get(), n);
  values.Fill(fast.get(), n);  // stale contents must not matter
  Work work(n, n % 8);
  valley::MultiplyInto(fast.get(), L.get(), R.get(), n, work.get());
  plain::Multiply(plain.get(), L.get(), R.get(), n);
  EXPECT_TRUE(SameMatrix("L R", plain.get(), fast.get(), n));
}

void CheckTransposedProduct(int n, unsigned seed, bool specials) {
  Values values(seed, specials);
  Rows L(n), R(n), fast(n), plain(n);
  values.Fill(L.get(), n);
  values.Fill(R.get(), n);
  values.Fill(fast.get(), n);
  Work work(n, (n + 3) % 8);
  valley::MultiplyTransposedInto(fast.get(), L.get(), R.get(), n, work.get());
  plain::MultiplyTransposed(plain.get(), L.get(), R.get(), n);
  EXPECT_TRUE(SameMatrix("L' R", plain.get(), fast.get(), n));
}

TEST_P(KernelsExact, MatrixProductMatchesIjkLoops) {
  CheckMatrixProduct(n(), seed(), specials());
}

TEST_P(KernelsExact, TransposedProductMatchesIjkLoops) {
  CheckTransposedProduct(n(), seed() + 1, specials());
}

TEST_P(KernelsExact, MatrixVectorProductsMatchRowLoops) {
  Values values(seed() + 2, specials());
  Rows H(n());
  std::vector<double> v(n()), fast(n()), plain(n());
  values.Fill(H.get(), n());
  values.Fill(v.data(), n());
  values.Fill(fast.data(), n());
  valley::MatrixVector(fast.data(), H.get(), v.data(), n());
  plain::MatrixVector(plain.data(), H.get(), v.data(), n());
  EXPECT_TRUE(SameVector("H v", plain.data(), fast.data(), n()));
  values.Fill(fast.data(), n());
  valley::NegatedMatrixVector(fast.data(), H.get(), v.data(), n());
  plain::NegatedMatrixVector(plain.data(), H.get(), v.data(), n());
  EXPECT_TRUE(SameVector("-H v", plain.data(), fast.data(), n()));
}

// The three updates on the run's work slots, against the plain loops on
// copies of the same inputs. With special values mixed into s and y as well
// as H; for the denominators to be non-zero in most cases, y is near s.
class MetricCase {
 public:
  MetricCase(int n, Values &values) : n_(n), work_(n), s_(n), y_(n), H_(n), work_slots(work_.slots()) {
    values.Fill(s_.data(), n);
    for (int i = 0; i < n; ++i) y_[i] = s_[i] + 0.25 * values.Next();
    values.Fill(H_.get(), n);
    for (int i = 0; i < n; ++i) {
      work_slots.s[i] = s_[i];
      work_slots.y[i] = y_[i];
      work_slots.w[i] = values.Next();
    }
    H_.CopyTo(work_slots.H);
    Rows junk(n);
    values.Fill(junk.get(), n);
    junk.CopyTo(work_slots.A);
    junk.CopyTo(work_slots.B);
  }
  const double *s() const { return s_.data(); }
  const double *y() const { return y_.data(); }
  Rows &H() { return H_; }

 private:
  int n_;
  valley::MetricWork work_;
  std::vector<double> s_, y_;
  Rows H_;

 public:
  const valley::WorkSlots &work_slots;
};

TEST_P(KernelsExact, DavidonUpdateMatchesPlainLoops) {
  Values values(seed() + 3, specials());
  MetricCase c(n(), values);
  Rows H = c.H();
  std::vector<double> w(n());
  plain::DavidonUpdate(n(), c.s(), c.y(), w.data(), H.get());
  valley::DavidonUpdate(c.work_slots, n());
  EXPECT_TRUE(SameMatrix("H", H.get(), c.work_slots.H, n()));
  EXPECT_TRUE(SameVector("w", w.data(), c.work_slots.w, n()));
}

void CheckFletcherUpdate(int n, unsigned seed, bool specials) {
  Values values(seed, specials);
  MetricCase c(n, values);
  Rows H = c.H(), A(n), B(n);
  A.CopyFrom(c.work_slots.A);
  B.CopyFrom(c.work_slots.B);
  plain::FletcherUpdate(n, c.s(), c.y(), H.get(), A.get(), B.get());
  valley::FletcherUpdate(c.work_slots, n);
  EXPECT_TRUE(SameMatrix("A", A.get(), c.work_slots.A, n));
  EXPECT_TRUE(SameMatrix("B", B.get(), c.work_slots.B, n));
  EXPECT_TRUE(SameMatrix("H", H.get(), c.work_slots.H, n));
}

TEST_P(KernelsExact, FletcherUpdateMatchesPlainLoops) {
  CheckFletcherUpdate(n(), seed() + 4, specials());
}

TEST_P(KernelsExact, BroydenUpdateMatchesPlainLoops) {
  Values values(seed() + 5, specials());
  MetricCase c(n(), values);
  Rows H = c.H();
  std::vector<double> w(n());
  plain::BroydenUpdate(n(), c.s(), c.y(), w.data(), H.get());
  valley::BroydenUpdate(c.work_slots, n());
  EXPECT_TRUE(SameMatrix("H", H.get(), c.work_slots.H, n()));
  EXPECT_TRUE(SameVector("w", w.data(), c.work_slots.w, n()));
}

TEST_P(KernelsExact, ExchangeStepMatchesPlainLoops) {
  Values values(seed() + 6, specials());
  Rows M(n());
  values.Fill(M.get(), n());
  // Pivots in the corners, in the middle and off the diagonal.
  const int picks[][2] = {{0, 0}, {n() - 1, n() - 1}, {n() / 2, n() / 3}, {0, n() - 1},
                          {n() - 1, 0}};
  for (const auto &pick : picks) {
    const int r = pick[0], c = pick[1];
    if (M.at(r, c) == 0.0) M.at(r, c) = 0.5;
    Rows fast = M, plain = M;
    valley::ExchangeStep(fast.get(), n(), r, c);
    plain::ExchangeStep(plain.get(), n(), r, c);
    EXPECT_TRUE(SameMatrix("exchanged", plain.get(), fast.get(), n())) << "pivot " << r << ", " << c;
  }
}

TEST_P(KernelsExact, InvertMatrixMatchesPlainExchanges) {
  Values values(seed() + 7, specials());
  valley::NewtonWork work(n());
  Rows M(n());
  values.Fill(M.get(), n());
  // A dominant diagonal, except that some diagonal elements start at zero,
  // so that the pivot scan passes them over at first.
  for (int i = 0; i < n(); ++i) M.at(i, i) = i % 3 == 1 ? 0.0 : n() + values.Next();
  Rows fast = M, plain = M;
  std::vector<int> list(n());
  int ok_fast = -1, ok_plain = -1;
  std::vector<int> pivots(static_cast<std::size_t>(n()));
  valley::InvertMatrix(fast.get(), n(), &ok_fast, pivots.data());
  plain::InvertMatrix(plain.get(), n(), &ok_plain, list.data());
  EXPECT_EQ(ok_plain, ok_fast);
  EXPECT_TRUE(SameMatrix("inverse", plain.get(), fast.get(), n()));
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
  return IsaName(std::get<0>(info.param)) + "_n" +
         std::to_string(std::get<1>(info.param)) +
         (std::get<2>(info.param) ? "_special" : "_plain");
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, KernelsExact,
    ::testing::Combine(::testing::Values(KernelIsa::kGeneric, KernelIsa::kAvx2,
                                         KernelIsa::kAvx512),
                       ::testing::Values(1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 15, 16, 17, 23, 31,
                                         64, 100),
                       ::testing::Bool()),
    CaseName);

// The products and the update on sizes around the bounds of the packed
// products (the order 48 from which the AVX-512 variant packs, 8-row by
// 24-column register tiles narrowed to 16 or 8 columns in the last
// micro-panel, k-blocks of 128, row blocks of at most 192), where ragged
// tiles, partial sums continued across k-blocks and row blocks shorter than
// the block size meet: just below, at and just above each bound, and sizes
// past two bounds at once.
class PackedProductsExact : public KernelsExact {};

TEST_P(PackedProductsExact, MatrixProductMatchesIjkLoops) {
  CheckMatrixProduct(n(), seed(), specials());
}

TEST_P(PackedProductsExact, TransposedProductMatchesIjkLoops) {
  CheckTransposedProduct(n(), seed() + 1, specials());
}

TEST_P(PackedProductsExact, FletcherUpdateMatchesPlainLoops) {
  CheckFletcherUpdate(n(), seed() + 4, specials());
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, PackedProductsExact,
    ::testing::Combine(::testing::Values(KernelIsa::kGeneric, KernelIsa::kAvx2,
                                         KernelIsa::kAvx512),
                       ::testing::Values(11, 24, 25, 47, 48, 49, 56, 64, 127, 128, 129, 191,
                                         192, 193, 200, 257),
                       ::testing::Bool()),
    CaseName);

class KernelsExactIsa : public ::testing::TestWithParam<KernelIsa> {
 protected:
  void SetUp() override {
    VALLEY_SKIP_UNLESS_ISA(GetParam());
    valley::SetKernelIsa(GetParam());
  }
  void TearDown() override { valley::SetKernelIsa(KernelIsa::kAuto); }
};

// Sums start from +0: where every product is -0, the plain loop's 0 + -0
// gives +0 in every element, and a kernel that started its sums from the
// first product would leave -0.
TEST_P(KernelsExactIsa, SumsOfNegativeZerosArePositiveZero) {
  const int n = 13;
  Rows L(n), R(n), C(n), plain(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      L.at(i, j) = -0.0;
      R.at(i, j) = 1.0 + i + j;
    }
  std::vector<double> v(n, 2.0), out(n), expected(n);
  valley::MultiplyInto(C.get(), L.get(), R.get(), n, Work(n).get());
  plain::Multiply(plain.get(), L.get(), R.get(), n);
  EXPECT_TRUE(SameMatrix("L R", plain.get(), C.get(), n));
  EXPECT_FALSE(std::signbit(C.get()[n - 1][n - 1]));
  valley::MultiplyTransposedInto(C.get(), L.get(), R.get(), n, Work(n).get());
  EXPECT_FALSE(std::signbit(C.get()[0][n - 1]));
  valley::MatrixVector(out.data(), L.get(), v.data(), n);
  plain::MatrixVector(expected.data(), L.get(), v.data(), n);
  EXPECT_TRUE(SameVector("H v", expected.data(), out.data(), n));
  EXPECT_FALSE(std::signbit(out[n - 1]));
}

// Sizes past the column block (512), with a ragged edge, and a k range that
// spans many blocks: partial sums must continue across blocks in order.
TEST_P(KernelsExactIsa, ProductsAcrossColumnBlocksMatchIjkLoops) {
  const int n = 523;
  Values values(99, false);
  Rows L(n), R(n), fast(n), plain(n);
  values.Fill(L.get(), n);
  values.Fill(R.get(), n);
  valley::MultiplyInto(fast.get(), L.get(), R.get(), n, Work(n).get());
  plain::Multiply(plain.get(), L.get(), R.get(), n);
  EXPECT_TRUE(SameMatrix("L R", plain.get(), fast.get(), n));
  valley::MultiplyTransposedInto(fast.get(), L.get(), R.get(), n, Work(n).get());
  plain::MultiplyTransposed(plain.get(), L.get(), R.get(), n);
  EXPECT_TRUE(SameMatrix("L' R", plain.get(), fast.get(), n));
}

INSTANTIATE_TEST_SUITE_P(Variants, KernelsExactIsa,
                         ::testing::Values(KernelIsa::kGeneric, KernelIsa::kAvx2,
                                           KernelIsa::kAvx512),
                         [](const ::testing::TestParamInfo<KernelIsa> &info) {
                           return IsaName(info.param);
                         });

}  // namespace
