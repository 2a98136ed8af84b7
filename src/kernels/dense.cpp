// Dense kernels, written once over 4-lane vectors of doubles (GCC vector
// extensions) and compiled twice: for plain x86-64 (SSE2, two 2-lane halves
// per vector) and for AVX2 (one 256-bit register), chosen at run time. The
// AVX2 variant enables no FMA, and the build forbids contraction anyway, so
// both variants perform the very same IEEE operations per element.
//
// Why the loop orders are exact:
// - Matrix products run i-k-j: a tile of 4 rows by 8 columns of C sits in
//   registers while k runs ascending, each lane adding one product L_ik R_kj
//   at a time, starting from 0.0 (so 0 + -0 = +0 as in the plain loop).
//   Blocks over k keep the partial sums in C between blocks and continue
//   them in ascending k, which changes no rounding; blocks over rows and
//   columns only reorder independent elements.
// - Matrix-vector products are dot products along a row, which cannot be
//   split across lanes without reassociating. Instead four rows are handled
//   at once, one row per lane, each lane adding its terms for j ascending;
//   a 4-by-4 transpose in registers feeds the lanes.
// - Element-wise updates keep the expression of the plain loop per lane.
#include "kernels/dense.h"

#include <algorithm>
#include <atomic>

// The vector helpers below pass 256-bit vectors by value; they are internal
// and always inlined, so the ABI note GCC gives for the SSE2 variant has no
// call to apply to.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace valley {
namespace {

typedef double v4d __attribute__((vector_size(32)));

#define VALLEY_INLINE inline __attribute__((always_inline))

VALLEY_INLINE v4d Load(const double *p) {
  v4d v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
VALLEY_INLINE void Store(double *p, v4d v) { __builtin_memcpy(p, &v, sizeof v); }
VALLEY_INLINE v4d Splat(double x) {
  v4d v = {x, x, x, x};
  return v;
}

// ---------------------------------------------------------------------------
// Matrix products.

// Blocking: kKc rows of R times kNc columns (at most 256 KiB of R) are swept
// by every tile of rows before the next block, so R stays in the L2 cache.
constexpr int kKc = 64;
constexpr int kNc = 512;

// The left factor's element (i, k): L[i][k] for L R, L[k][i] for L' R.
template <bool kTransposed>
VALLEY_INLINE double LeftAt(double *const *L, const double *const *rows, int q, int i0, int k) {
  if constexpr (kTransposed)
    return L[k][i0 + q];
  else
    return rows[q][k];
}

// C[i0 .. i0+MR)[j0 .. j0+4NV) over k in [k0, k1); the tile starts from 0.0
// when k0 is 0 and continues the partial sums in C otherwise.
template <bool kTransposed, int MR, int NV>
VALLEY_INLINE void Tile(double *const *C, double *const *L, double *const *R, int i0, int j0,
                        int k0, int k1) {
  v4d acc[MR][NV];
  const double *rows[MR];
#pragma GCC unroll 8
  for (int q = 0; q < MR; ++q) {
    rows[q] = kTransposed ? nullptr : L[i0 + q];
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) acc[q][v] = k0 == 0 ? Splat(0.0) : Load(C[i0 + q] + j0 + 4 * v);
  }
  for (int k = k0; k < k1; ++k) {
    const double *rk = R[k] + j0;
    v4d r[NV];
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) r[v] = Load(rk + 4 * v);
#pragma GCC unroll 8
    for (int q = 0; q < MR; ++q) {
      const v4d l = Splat(LeftAt<kTransposed>(L, rows, q, i0, k));
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) acc[q][v] = acc[q][v] + l * r[v];
    }
  }
#pragma GCC unroll 8
  for (int q = 0; q < MR; ++q)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) Store(C[i0 + q] + j0 + 4 * v, acc[q][v]);
}

// One column j of the same rows, in scalars.
template <bool kTransposed, int MR>
VALLEY_INLINE void ColumnTile(double *const *C, double *const *L, double *const *R, int i0, int j,
                              int k0, int k1) {
  double acc[MR];
  const double *rows[MR];
#pragma GCC unroll 8
  for (int q = 0; q < MR; ++q) {
    rows[q] = kTransposed ? nullptr : L[i0 + q];
    acc[q] = k0 == 0 ? 0.0 : C[i0 + q][j];
  }
  for (int k = k0; k < k1; ++k) {
    const double rkj = R[k][j];
#pragma GCC unroll 8
    for (int q = 0; q < MR; ++q) acc[q] = acc[q] + LeftAt<kTransposed>(L, rows, q, i0, k) * rkj;
  }
#pragma GCC unroll 8
  for (int q = 0; q < MR; ++q) C[i0 + q][j] = acc[q];
}

template <bool kTransposed, int MR>
VALLEY_INLINE void TileRow(double *const *C, double *const *L, double *const *R, int i0, int jb,
                           int je, int k0, int k1) {
  int j = jb;
  for (; j + 8 <= je; j += 8) Tile<kTransposed, MR, 2>(C, L, R, i0, j, k0, k1);
  if (j + 4 <= je) {
    Tile<kTransposed, MR, 1>(C, L, R, i0, j, k0, k1);
    j += 4;
  }
  for (; j < je; ++j) ColumnTile<kTransposed, MR>(C, L, R, i0, j, k0, k1);
}

template <bool kTransposed>
VALLEY_INLINE void ProductBody(double *const *C, double *const *L, double *const *R, int n) {
  for (int jb = 0; jb < n; jb += kNc) {
    const int je = std::min(n, jb + kNc);
    for (int kb = 0; kb < n; kb += kKc) {
      const int ke = std::min(n, kb + kKc);
      int i = 0;
      for (; i + 4 <= n; i += 4) TileRow<kTransposed, 4>(C, L, R, i, jb, je, kb, ke);
      for (; i < n; ++i) TileRow<kTransposed, 1>(C, L, R, i, jb, je, kb, ke);
    }
  }
}

// ---------------------------------------------------------------------------
// Matrix-vector products, four rows per vector, one row per lane.

VALLEY_INLINE void Transpose(v4d a, v4d b, v4d c, v4d d, v4d out[4]) {
  // __builtin_shufflevector is understood by both GCC (12 and later) and
  // clang, so the same source serves the library and the fuzzing build.
  const v4d t0 = __builtin_shufflevector(a, b, 0, 4, 2, 6);  // a0 b0 a2 b2
  const v4d t1 = __builtin_shufflevector(a, b, 1, 5, 3, 7);  // a1 b1 a3 b3
  const v4d t2 = __builtin_shufflevector(c, d, 0, 4, 2, 6);  // c0 d0 c2 d2
  const v4d t3 = __builtin_shufflevector(c, d, 1, 5, 3, 7);  // c1 d1 c3 d3
  out[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);      // a0 b0 c0 d0
  out[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);      // a1 b1 c1 d1
  out[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);      // a2 b2 c2 d2
  out[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);      // a3 b3 c3 d3
}

template <bool kNegated>
VALLEY_INLINE v4d Accumulate(v4d acc, v4d h, double v) {
  if constexpr (kNegated)
    return acc - h * Splat(v);
  else
    return acc + h * Splat(v);
}

// Rows i0 .. i0 + 4G - 1, G groups of four interleaved to hide the latency
// of the one dependent chain per lane.
template <bool kNegated, int G>
VALLEY_INLINE void RowGroups(double *out, double *const *H, const double *v, int n, int i0) {
  v4d acc[G];
  const double *rows[4 * G];
#pragma GCC unroll 8
  for (int q = 0; q < 4 * G; ++q) rows[q] = H[i0 + q];
#pragma GCC unroll 2
  for (int g = 0; g < G; ++g) acc[g] = Splat(0.0);
  int j = 0;
  for (; j + 4 <= n; j += 4) {
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) {
      v4d col[4];
      Transpose(Load(rows[4 * g] + j), Load(rows[4 * g + 1] + j), Load(rows[4 * g + 2] + j),
                Load(rows[4 * g + 3] + j), col);
      acc[g] = Accumulate<kNegated>(acc[g], col[0], v[j]);
      acc[g] = Accumulate<kNegated>(acc[g], col[1], v[j + 1]);
      acc[g] = Accumulate<kNegated>(acc[g], col[2], v[j + 2]);
      acc[g] = Accumulate<kNegated>(acc[g], col[3], v[j + 3]);
    }
  }
  for (; j < n; ++j) {
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) {
      const v4d col = {rows[4 * g][j], rows[4 * g + 1][j], rows[4 * g + 2][j],
                       rows[4 * g + 3][j]};
      acc[g] = Accumulate<kNegated>(acc[g], col, v[j]);
    }
  }
#pragma GCC unroll 2
  for (int g = 0; g < G; ++g) Store(out + i0 + 4 * g, acc[g]);
}

template <bool kNegated>
VALLEY_INLINE void MatVecBody(double *out, double *const *H, const double *v, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) RowGroups<kNegated, 2>(out, H, v, n, i);
  if (i + 4 <= n) {
    RowGroups<kNegated, 1>(out, H, v, n, i);
    i += 4;
  }
  for (; i < n; ++i) {
    const double *row = H[i];
    double acc = 0.0;
    for (int j = 0; j < n; ++j) {
      if constexpr (kNegated)
        acc = acc - row[j] * v[j];
      else
        acc = acc + row[j] * v[j];
    }
    out[i] = acc;
  }
}

// ---------------------------------------------------------------------------
// Element-wise updates, four columns per vector.

VALLEY_INLINE void AddOuterQuotientBody(double *const *H, const double *u, double den, int n) {
  const v4d vden = Splat(den);
  for (int i = 0; i < n; ++i) {
    double *h = H[i];
    const double ui = u[i];
    const v4d vui = Splat(ui);
    int j = 0;
    for (; j + 4 <= n; j += 4) Store(h + j, vui * Load(u + j) / vden + Load(h + j));
    for (; j < n; ++j) h[j] = ui * u[j] / den + h[j];
  }
}

VALLEY_INLINE void AddOuterDifferenceBody(double *const *H, const double *s, double rho,
                                          const double *w, double gamma, int n) {
  const v4d vrho = Splat(rho), vgamma = Splat(gamma);
  for (int i = 0; i < n; ++i) {
    double *h = H[i];
    const double si = s[i], wi = w[i];
    const v4d vsi = Splat(si), vwi = Splat(wi);
    int j = 0;
    for (; j + 4 <= n; j += 4)
      Store(h + j, (vsi * Load(s + j) / vrho - vwi * Load(w + j) / vgamma) + Load(h + j));
    for (; j < n; ++j) h[j] = (si * s[j] / rho - wi * w[j] / gamma) + h[j];
  }
}

VALLEY_INLINE void FormProductFactorBody(double *const *A, const double *y, const double *s,
                                         double rho, int n) {
  const v4d vrho = Splat(rho);
  for (int i = 0; i < n; ++i) {
    double *a = A[i];
    const double yi = y[i];
    const v4d vyi = Splat(yi);
    int j = 0;
    for (; j + 4 <= n; j += 4) Store(a + j, -(vyi * Load(s + j)) / vrho);
    for (; j < n; ++j) a[j] = -(yi * s[j]) / rho;
    a[i] = 1.0 - yi * s[i] / rho;
  }
}

// Columns [j0, j1) of one row: row_j - (pivot_row_j f) / p.
VALLEY_INLINE void EliminateRange(double *row, const double *pivot_row, double f, double p,
                                  int j0, int j1) {
  const v4d vf = Splat(f), vp = Splat(p);
  int j = j0;
  for (; j + 4 <= j1; j += 4) Store(row + j, Load(row + j) - (Load(pivot_row + j) * vf) / vp);
  for (; j < j1; ++j) row[j] = row[j] - (pivot_row[j] * f) / p;
}

VALLEY_INLINE void EliminateOutsidePivotBody(double *const *A, int n, int r, int c) {
  // Neither row r nor column c changes in this pass, so the pivot, the pivot
  // row and each row's column-c factor can be read once.
  const double *pivot_row = A[r];
  const double p = pivot_row[c];
  for (int i = 0; i < n; ++i) {
    if (i == r) continue;
    double *row = A[i];
    const double f = row[c];
    EliminateRange(row, pivot_row, f, p, 0, c);
    EliminateRange(row, pivot_row, f, p, c + 1, n);
  }
}

VALLEY_INLINE void NegateDivideBody(double *row, double p, int n) {
  const v4d vp = Splat(p);
  int j = 0;
  for (; j + 4 <= n; j += 4) Store(row + j, -Load(row + j) / vp);
  for (; j < n; ++j) row[j] = -row[j] / p;
}

// ---------------------------------------------------------------------------
// Dispatch.

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define VALLEY_HAVE_AVX2_PATH 1
#define VALLEY_AVX2 __attribute__((target("avx2")))
#else
#define VALLEY_HAVE_AVX2_PATH 0
#define VALLEY_AVX2
#endif

// 0: not yet decided, 1: generic, 2: AVX2.
std::atomic<int> isa_choice{0};

bool DetectAvx2() {
#if VALLEY_HAVE_AVX2_PATH
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

VALLEY_INLINE bool UseAvx2() {
  int choice = isa_choice.load(std::memory_order_relaxed);
  if (choice == 0) {
    choice = DetectAvx2() ? 2 : 1;
    isa_choice.store(choice, std::memory_order_relaxed);
  }
  return choice == 2;
}

}  // namespace

bool KernelAvx2Available() { return DetectAvx2(); }

void SetKernelIsa(KernelIsa isa) {
  int choice = 0;
  if (isa == KernelIsa::kGeneric) choice = 1;
  if (isa == KernelIsa::kAvx2) choice = DetectAvx2() ? 2 : 1;
  isa_choice.store(choice, std::memory_order_relaxed);
}

// Each kernel: a generic variant, an AVX2 variant of the same body, and the
// entry that picks one.
#if VALLEY_HAVE_AVX2_PATH
#define VALLEY_DISPATCH(name, params, args)                 \
  namespace {                                               \
  void name##Generic params { name##Body args; }            \
  VALLEY_AVX2 void name##Avx2 params { name##Body args; }   \
  }                                                         \
  void name params {                                        \
    if (UseAvx2())                                          \
      name##Avx2 args;                                      \
    else                                                    \
      name##Generic args;                                   \
  }
#else
#define VALLEY_DISPATCH(name, params, args) \
  void name params { name##Body args; }
#endif

namespace {
VALLEY_INLINE void MultiplyIntoBody(double *const *C, double *const *L, double *const *R, int n) {
  ProductBody<false>(C, L, R, n);
}
VALLEY_INLINE void MultiplyTransposedIntoBody(double *const *C, double *const *L,
                                              double *const *R, int n) {
  ProductBody<true>(C, L, R, n);
}
VALLEY_INLINE void MatrixVectorBody(double *out, double *const *H, const double *v, int n) {
  MatVecBody<false>(out, H, v, n);
}
VALLEY_INLINE void NegatedMatrixVectorBody(double *out, double *const *H, const double *v,
                                           int n) {
  MatVecBody<true>(out, H, v, n);
}
}  // namespace

VALLEY_DISPATCH(MultiplyInto, (double *const *C, double *const *L, double *const *R, int n),
                (C, L, R, n))
VALLEY_DISPATCH(MultiplyTransposedInto,
                (double *const *C, double *const *L, double *const *R, int n), (C, L, R, n))
VALLEY_DISPATCH(MatrixVector, (double *out, double *const *H, const double *v, int n),
                (out, H, v, n))
VALLEY_DISPATCH(NegatedMatrixVector, (double *out, double *const *H, const double *v, int n),
                (out, H, v, n))
VALLEY_DISPATCH(AddOuterQuotient, (double *const *H, const double *u, double den, int n),
                (H, u, den, n))
VALLEY_DISPATCH(AddOuterDifference,
                (double *const *H, const double *s, double rho, const double *w, double gamma,
                 int n),
                (H, s, rho, w, gamma, n))
VALLEY_DISPATCH(FormProductFactor,
                (double *const *A, const double *y, const double *s, double rho, int n),
                (A, y, s, rho, n))
VALLEY_DISPATCH(EliminateOutsidePivot, (double *const *A, int n, int r, int c), (A, n, r, c))
VALLEY_DISPATCH(NegateDivide, (double *row, double p, int n), (row, p, n))

}  // namespace valley
