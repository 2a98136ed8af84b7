// Dense kernels, written once over vectors of doubles (GCC vector
// extensions) and compiled three times, chosen at run time: for plain x86-64
// (SSE2, 4-lane vectors split into two 2-lane halves), for AVX2 (4-lane
// vectors in 256-bit registers) and for AVX-512 (8-lane vectors in 512-bit
// registers where the kernel gains from them). The AVX2 variant enables no
// FMA; AVX-512F does include FMA instructions, but the build forbids
// contraction, so every variant performs the very same IEEE operations per
// element.
//
// Why the loop orders are exact:
// - Matrix products run i-k-j: a tile of C sits in registers (4 rows by 8
//   columns with 4-lane vectors; with 8-lane ones 8 rows by 24 columns over
//   packed copies of the factors, or by 16 columns over the rows themselves
//   below order 48) while k runs ascending, each lane adding
//   one product L_ik R_kj at a time, starting from 0.0 (so 0 + -0 = +0 as in
//   the plain loop). Blocks over k keep the partial sums in C between blocks
//   and continue them in ascending k, which changes no rounding; blocks over
//   rows and columns only reorder independent elements.
// - Matrix-vector products are dot products along a row, which cannot be
//   split across lanes without reassociating. Instead four rows are handled
//   at once, one row per lane, each lane adding its terms for j ascending;
//   a 4-by-4 transpose in registers feeds the lanes.
// - Element-wise updates keep the expression of the plain loop per lane.
#include "numerics/dense.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace valley {
namespace {

typedef double v4d __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));

#define VALLEY_INLINE inline __attribute__((always_inline))

template <class V>
constexpr int kLanes = static_cast<int>(sizeof(V) / sizeof(double));

template <class V = v4d>
VALLEY_INLINE V Load(const double *p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
VALLEY_INLINE void Store(double *p, V v) {
  __builtin_memcpy(p, &v, sizeof v);
}
// Every lane x itself. For 8 lanes, the 4-lane splat widened by a shuffle,
// which GCC turns into one broadcast, where an initializer list of eight
// copies of x became eight masked broadcasts per splat.
template <class V = v4d>
VALLEY_INLINE V Splat(double x) {
  if constexpr (kLanes<V> == 8) {
    const v4d h = {x, x, x, x};
    return __builtin_shufflevector(h, h, 0, 1, 2, 3, 4, 5, 6, 7);
  } else {
    V v = {x, x, x, x};
    return v;
  }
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

// C[i0 .. i0+MR)[j0 .. j0+W NV) over k in [k0, k1), W the lanes of V; the
// tile starts from 0.0 when k0 is 0 and continues the partial sums in C
// otherwise.
template <bool kTransposed, int MR, int NV, class V = v4d>
VALLEY_INLINE void Tile(double *const *C, double *const *L, double *const *R, int i0, int j0,
                        int k0, int k1) {
  constexpr int W = kLanes<V>;
  V acc[MR][NV];
  const double *rows[MR];
#pragma GCC unroll 8
  for (int q = 0; q < MR; ++q) {
    rows[q] = kTransposed ? nullptr : L[i0 + q];
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v)
      acc[q][v] = k0 == 0 ? Splat<V>(0.0) : Load<V>(C[i0 + q] + j0 + W * v);
  }
  for (int k = k0; k < k1; ++k) {
    const double *rk = R[k] + j0;
    V r[NV];
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) r[v] = Load<V>(rk + W * v);
#pragma GCC unroll 8
    for (int q = 0; q < MR; ++q) {
      const V l = Splat<V>(LeftAt<kTransposed>(L, rows, q, i0, k));
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) acc[q][v] = acc[q][v] + l * r[v];
    }
  }
#pragma GCC unroll 8
  for (int q = 0; q < MR; ++q)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) Store(C[i0 + q] + j0 + W * v, acc[q][v]);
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

// Columns [jb, je) of rows i0 .. i0+MR-1: tiles of two vectors of V, then
// one, then (for 8-lane V) one 4-lane vector, then single columns.
template <bool kTransposed, int MR, class V>
VALLEY_INLINE void TileRow(double *const *C, double *const *L, double *const *R, int i0, int jb,
                           int je, int k0, int k1) {
  constexpr int W = kLanes<V>;
  int j = jb;
  for (; j + 2 * W <= je; j += 2 * W) Tile<kTransposed, MR, 2, V>(C, L, R, i0, j, k0, k1);
  if (j + W <= je) {
    Tile<kTransposed, MR, 1, V>(C, L, R, i0, j, k0, k1);
    j += W;
  }
  if constexpr (W > 4) {
    if (j + 4 <= je) {
      Tile<kTransposed, MR, 1, v4d>(C, L, R, i0, j, k0, k1);
      j += 4;
    }
  }
  for (; j < je; ++j) ColumnTile<kTransposed, MR>(C, L, R, i0, j, k0, k1);
}

// The unpacked products. MR rows per tile: 4 with 4-lane vectors (8
// accumulators of the 16 AVX2 registers), 8 with 8-lane ones (16 of the 32
// AVX-512 registers), so that each loaded row of R and each broadcast
// serves more products. The 8-lane variant runs these only below
// kPackedOrder, where copying the factors costs more than it saves.
template <bool kTransposed, class V>
VALLEY_INLINE void ProductBody(double *const *C, double *const *L, double *const *R, int n) {
  constexpr int MR = kLanes<V> > 4 ? 8 : 4;
  for (int jb = 0; jb < n; jb += kNc) {
    const int je = std::min(n, jb + kNc);
    for (int kb = 0; kb < n; kb += kKc) {
      const int ke = std::min(n, kb + kKc);
      int i = 0;
      for (; i + MR <= n; i += MR) TileRow<kTransposed, MR, V>(C, L, R, i, jb, je, kb, ke);
      if constexpr (MR > 4) {
        if (i + 4 <= n) {
          TileRow<kTransposed, 4, V>(C, L, R, i, jb, je, kb, ke);
          i += 4;
        }
      }
      for (; i < n; ++i) TileRow<kTransposed, 1, V>(C, L, R, i, jb, je, kb, ke);
    }
  }
}

// ---------------------------------------------------------------------------
// Packed matrix products (the AVX-512 variant).
//
// Both factors are copied, block by block, into the caller's work storage in
// the order the register tile reads them, so that the tile streams two
// contiguous, 64-byte aligned buffers instead of following eight rows of L
// and one row of R per k:
// - a panel of kPackKc rows of R and all columns, in micro-panels of
//   kPackNr columns (k-major inside each: the kPackNr values of row k lie
//   side by side), padded with zeros to a whole micro-panel;
// - a block of kPackMc rows of the left factor and the same kPackKc values
//   of k, in micro-panels of kPackMr rows (the kPackMr values of column k
//   side by side), likewise padded.
// The tile of kPackMr rows by kPackNr columns keeps 24 accumulators in the
// 32 ZMM registers (three for the row of R, one broadcast, the rest for the
// products in flight), which is enough independent sums to keep both
// multiply and both add pipes busy. Each element of C still receives its
// products for k ascending, one rounded multiply then one rounded add at a
// time, starting from 0.0 in the first k-block and continuing the partial
// sum kept in C in the later ones; padding only feeds lanes that are never
// stored.
//
// Blocking for a 48 KiB L1 and a 1 MiB L2 (Zen 5): a micro-panel of R
// (kPackKc by kPackNr, 24 KiB) stays in L1 while the tile sweeps the rows
// of the left block (at most kPackMc by kPackKc, 192 KiB, in L2), and the
// next tile's rows of C are prefetched while the current one computes, since
// each k-block reads and writes all of C once. Measured at n = 1000, k-blocks
// of 64, 96, 144, 160, 192 or 256 were slower than 128 (from 192 on, the
// micro-panel of R and the left micro-panel streaming past it no longer fit
// in L1 together), as were 16-column tiles with 256-deep k-blocks, and
// prefetching the next micro-panel of R or the source of the next packing
// while the tiles compute.
constexpr int kPackMr = 8;
constexpr int kPackNr = 24;
constexpr int kPackKc = 128;
constexpr int kPackMc = 192;
constexpr int kPackAlign = 8;  // doubles: 64 bytes
// The smallest order at which the packed products run: below it, packing,
// ragged tiles and padding cost more than the contiguous panels save.
constexpr int kPackedOrder = 48;

VALLEY_INLINE int RoundUp(int x, int m) { return (x + m - 1) / m * m; }

// Columns of eight rows: out[t] = {r[0][t], ..., r[7][t]}.
VALLEY_INLINE void Transpose8(const v8d r[8], v8d out[8]) {
  v8d t[8], u[8];
#pragma GCC unroll 4
  for (int p = 0; p < 4; ++p) {
    // r_a0 r_b0 r_a2 r_b2 ... and r_a1 r_b1 r_a3 r_b3 ... for rows a, b.
    t[2 * p] = __builtin_shufflevector(r[2 * p], r[2 * p + 1], 0, 8, 2, 10, 4, 12, 6, 14);
    t[2 * p + 1] = __builtin_shufflevector(r[2 * p], r[2 * p + 1], 1, 9, 3, 11, 5, 13, 7, 15);
  }
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    // Four rows of columns t, t + 4 for t = 0 .. 3.
    const v8d *th = t + 4 * h;
    u[4 * h] = __builtin_shufflevector(th[0], th[2], 0, 1, 8, 9, 4, 5, 12, 13);
    u[4 * h + 1] = __builtin_shufflevector(th[1], th[3], 0, 1, 8, 9, 4, 5, 12, 13);
    u[4 * h + 2] = __builtin_shufflevector(th[0], th[2], 2, 3, 10, 11, 6, 7, 14, 15);
    u[4 * h + 3] = __builtin_shufflevector(th[1], th[3], 2, 3, 10, 11, 6, 7, 14, 15);
  }
#pragma GCC unroll 4
  for (int c = 0; c < 4; ++c) {
    out[c] = __builtin_shufflevector(u[c], u[c + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    out[c + 4] = __builtin_shufflevector(u[c], u[c + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// The left block: rows [i0, i0 + mc) and k in [k0, k0 + kc) of L (or of L'),
// as micro-panels of kPackMr rows, zeros past row n. Every source row is
// read front to back, so that the hardware prefetcher follows it.
template <bool kTransposed>
VALLEY_INLINE void PackLeft(double *dst, double *const *L, int n, int i0, int mc, int k0,
                            int kc) {
  static_assert(kPackMr == 8, "the packing moves 8-lane vectors");
  const long panel = static_cast<long>(kc) * kPackMr;
  if constexpr (kTransposed) {
    // L'(i, k) = L[k][i]: row k of L holds each panel's kPackMr values side
    // by side.
    const int full = std::min(mc, (n - i0) / kPackMr * kPackMr);
    for (int k = 0; k < kc; ++k) {
      const double *src = L[k0 + k] + i0;
      // The same stretch two rows on: each row's stretch is too short for
      // the hardware prefetcher to have caught on before it ends.
      const double *ahead = k + 2 < kc ? L[k0 + k + 2] + i0 : nullptr;
      double *d = dst + k * kPackMr;
      int ip = 0;
      for (; ip < full; ip += kPackMr) {
        if (ahead) __builtin_prefetch(ahead + ip, 0, 3);
        Store(d + ip / kPackMr * panel, Load<v8d>(src + ip));
      }
      for (; ip < mc; ip += kPackMr) {
        double *e = d + ip / kPackMr * panel;
        for (int q = 0; q < kPackMr; ++q) e[q] = i0 + ip + q < n ? src[ip + q] : 0.0;
      }
    }
  } else {
    for (int ip = 0; ip < mc; ip += kPackMr, dst += panel) {
      const int rows = std::min(kPackMr, n - (i0 + ip));
      if (rows == kPackMr) {
        const double *src[kPackMr];
        for (int q = 0; q < kPackMr; ++q) src[q] = L[i0 + ip + q] + k0;
        // The next panel's rows, fetched while this one is transposed.
        const bool ahead = ip + 2 * kPackMr <= mc && i0 + ip + 2 * kPackMr <= n;
        int k = 0;
        for (; k + 8 <= kc; k += 8) {
          v8d r[8], col[8];
          if (ahead)
#pragma GCC unroll 8
            for (int q = 0; q < 8; ++q) __builtin_prefetch(L[i0 + ip + kPackMr + q] + k0 + k, 0, 3);
#pragma GCC unroll 8
          for (int q = 0; q < 8; ++q) r[q] = Load<v8d>(src[q] + k);
          Transpose8(r, col);
#pragma GCC unroll 8
          for (int t = 0; t < 8; ++t) Store(dst + (k + t) * kPackMr, col[t]);
        }
        for (; k < kc; ++k)
          for (int q = 0; q < kPackMr; ++q) dst[k * kPackMr + q] = src[q][k];
      } else {
        for (int q = 0; q < kPackMr; ++q) {
          const double *src = q < rows ? L[i0 + ip + q] + k0 : nullptr;
          for (int k = 0; k < kc; ++k) dst[k * kPackMr + q] = src ? src[k] : 0.0;
        }
      }
    }
  }
}

// The right panel: rows [k0, k0 + kc) of R, all n columns, as micro-panels of
// kPackNr columns, zeros past column n; each row of R read front to back.
VALLEY_INLINE void PackRight(double *dst, double *const *R, int n, int k0, int kc) {
  static_assert(kPackNr % 8 == 0, "the packing moves 8-lane vectors");
  const long panel = static_cast<long>(kc) * kPackNr;
  const int full = n / kPackNr * kPackNr;
  for (int k = 0; k < kc; ++k) {
    const double *src = R[k0 + k];
    // The next row, fetched while this one is copied, so that the start of
    // each row does not wait for the hardware prefetcher to catch on.
    const double *ahead = k + 1 < kc ? R[k0 + k + 1] : nullptr;
    double *d = dst + k * kPackNr;
    int jp = 0;
    for (; jp < full; jp += kPackNr) {
      if (ahead)
#pragma GCC unroll 4
        for (int v = 0; v < kPackNr / 8; ++v) __builtin_prefetch(ahead + jp + 8 * v, 0, 3);
      double *e = d + jp / kPackNr * panel;
#pragma GCC unroll 4
      for (int v = 0; v < kPackNr / 8; ++v) Store(e + 8 * v, Load<v8d>(src + jp + 8 * v));
    }
    if (jp < n) {
      double *e = d + jp / kPackNr * panel;
      for (int c = 0; c < kPackNr; ++c) e[c] = jp + c < n ? src[jp + c] : 0.0;
    }
  }
}

// One register tile: rows c[0 .. kPackMr) (each pointing at the tile's first
// column) by the first NV vectors of a micro-panel's columns, over kc values
// of k from the packed micro-panels a and b; starts from 0.0 when `first`,
// else continues the partial sums in c.
template <class V, int NV>
VALLEY_INLINE void PackedTile(double *const *c, const double *a, const double *b, int kc,
                              bool first) {
  constexpr int W = kLanes<V>;
  static_assert(NV * W <= kPackNr, "a tile within one micro-panel");
  V acc[kPackMr][NV];
#pragma GCC unroll 8
  for (int q = 0; q < kPackMr; ++q)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) acc[q][v] = first ? Splat<V>(0.0) : Load<V>(c[q] + W * v);
  for (int k = 0; k < kc; ++k) {
    V r[NV];
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) r[v] = Load<V>(b + W * v);
#pragma GCC unroll 8
    for (int q = 0; q < kPackMr; ++q) {
      // Eight copies in the initializer: here GCC makes one broadcast from
      // memory of them (the widened 4-lane splat costs a shuffle per k).
      const double x = a[q];
      const V l = {x, x, x, x, x, x, x, x};
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) acc[q][v] = acc[q][v] + l * r[v];
    }
    a += kPackMr;
    b += kPackNr;
  }
#pragma GCC unroll 8
  for (int q = 0; q < kPackMr; ++q)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) Store(c[q] + W * v, acc[q][v]);
}

// The tile of 1, 2 or 3 vectors.
template <class V>
VALLEY_INLINE void PackedTiles(int vectors, double *const *c, const double *a, const double *b,
                               int kc, bool first) {
  static_assert(kPackNr == 3 * kLanes<V>, "tiles of up to three vectors");
  if (vectors == 3)
    PackedTile<V, 3>(c, a, b, kc, first);
  else if (vectors == 2)
    PackedTile<V, 2>(c, a, b, kc, first);
  else
    PackedTile<V, 1>(c, a, b, kc, first);
}

// Rows [i, i + kPackMr) by columns [j, j + kPackNr) of C into the cache,
// for writing.
VALLEY_INLINE void PrefetchTile(double *const *C, int n, int i, int j) {
  const int rows = std::min(kPackMr, n - i);
  const int last = std::min(kPackNr, n - j) - 1;
  for (int q = 0; q < rows; ++q) {
    const double *row = C[i + q] + j;
    __builtin_prefetch(row, 1, 3);
    __builtin_prefetch(row + 8, 1, 3);
    __builtin_prefetch(row + 16, 1, 3);
    __builtin_prefetch(row + last, 1, 3);
  }
}

// Doubles of work storage PackedProductBody needs at order n.
constexpr long PackedWorkSize(int n) {
  const long kc = std::min(n, kPackKc);
  const long panel = kc * ((n + kPackNr - 1) / kPackNr * kPackNr);
  const long block = kc * std::min((n + kPackMr - 1) / kPackMr * kPackMr, kPackMc);
  return panel + block + kPackAlign;
}

template <bool kTransposed, class V>
VALLEY_INLINE void PackedProductBody(double *const *C, double *const *L, double *const *R, int n,
                                     double *work) {
  // The buffers start on a 64-byte boundary; both sizes are whole multiples
  // of 8 doubles, so every micro-panel does too.
  const auto address = reinterpret_cast<std::uintptr_t>(work);
  double *const panel = work + (-(address / sizeof(double))) % kPackAlign;
  double *const block = panel + std::min(n, kPackKc) * RoundUp(n, kPackNr);
  alignas(64) double edge[kPackMr][kPackNr] = {};
  for (int k0 = 0; k0 < n; k0 += kPackKc) {
    const int kc = std::min(kPackKc, n - k0);
    const bool first = k0 == 0;
    PackRight(panel, R, n, k0, kc);
    // Row blocks of equal height (whole tiles, at most kPackMc), rather than
    // full ones and a short remainder: every block then reuses each
    // micro-panel of R about as often.
    const int blocks = (n + kPackMc - 1) / kPackMc;
    const int height = RoundUp((n + blocks - 1) / blocks, kPackMr);
    for (int i0 = 0; i0 < n; i0 += height) {
      const int mc = std::min(height, RoundUp(n - i0, kPackMr));
      PackLeft<kTransposed>(block, L, n, i0, mc, k0, kc);
      for (int j = 0; j < n; j += kPackNr) {
        const double *b = panel + static_cast<long>(j / kPackNr) * kc * kPackNr;
        const int cols = std::min(kPackNr, n - j);
        for (int ip = 0; ip < mc; ip += kPackMr) {
          const double *a = block + static_cast<long>(ip / kPackMr) * kc * kPackMr;
          const int i = i0 + ip;
          const int rows = std::min(kPackMr, n - i);
          // The next tile's rows of C, needed in full at its start, come
          // from L3 or memory while this tile computes.
          {
            const int next_i = ip + kPackMr < mc ? i + kPackMr : i0;
            const int next_j = ip + kPackMr < mc ? j : j + kPackNr;
            if (next_j < n) PrefetchTile(C, n, next_i, next_j);
          }
          // The last micro-panel may be narrower: its tile takes only as
          // many vectors as it has columns.
          const int vectors = (cols + 7) / 8;
          double *c[kPackMr];
          if (rows == kPackMr && cols == 8 * vectors) {
#pragma GCC unroll 8
            for (int q = 0; q < kPackMr; ++q) c[q] = C[i + q] + j;
            PackedTiles<V>(vectors, c, a, b, kc, first);
          } else {
            // A ragged tile runs on a copy, of which only the elements
            // inside C go back.
            for (int q = 0; q < kPackMr; ++q) {
              c[q] = edge[q];
              if (!first && q < rows)
                for (int t = 0; t < cols; ++t) edge[q][t] = C[i + q][j + t];
            }
            PackedTiles<V>(vectors, c, a, b, kc, first);
            for (int q = 0; q < rows; ++q)
              for (int t = 0; t < cols; ++t) C[i + q][j + t] = edge[q][t];
          }
        }
      }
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
// Element-wise updates, W columns per vector of V; with 8-lane V, one 4-lane
// step takes half of what is left before the single columns.

template <class V>
VALLEY_INLINE void AddOuterQuotientBody(double *const *H, const double *u, double den, int n) {
  constexpr int W = kLanes<V>;
  const V vden = Splat<V>(den);
  for (int i = 0; i < n; ++i) {
    double *h = H[i];
    const double ui = u[i];
    const V vui = Splat<V>(ui);
    int j = 0;
    for (; j + W <= n; j += W) Store(h + j, vui * Load<V>(u + j) / vden + Load<V>(h + j));
    if constexpr (W > 4) {
      if (j + 4 <= n) {
        Store(h + j, Splat(ui) * Load(u + j) / Splat(den) + Load(h + j));
        j += 4;
      }
    }
    for (; j < n; ++j) h[j] = ui * u[j] / den + h[j];
  }
}

template <class V>
VALLEY_INLINE void AddOuterDifferenceBody(double *const *H, const double *s, double rho,
                                          const double *w, double gamma, int n) {
  constexpr int W = kLanes<V>;
  const V vrho = Splat<V>(rho), vgamma = Splat<V>(gamma);
  for (int i = 0; i < n; ++i) {
    double *h = H[i];
    const double si = s[i], wi = w[i];
    const V vsi = Splat<V>(si), vwi = Splat<V>(wi);
    int j = 0;
    for (; j + W <= n; j += W)
      Store(h + j,
            (vsi * Load<V>(s + j) / vrho - vwi * Load<V>(w + j) / vgamma) + Load<V>(h + j));
    if constexpr (W > 4) {
      if (j + 4 <= n) {
        Store(h + j, (Splat(si) * Load(s + j) / Splat(rho) -
                      Splat(wi) * Load(w + j) / Splat(gamma)) +
                         Load(h + j));
        j += 4;
      }
    }
    for (; j < n; ++j) h[j] = (si * s[j] / rho - wi * w[j] / gamma) + h[j];
  }
}

template <class V>
VALLEY_INLINE void FormProductFactorBody(double *const *A, const double *y, const double *s,
                                         double rho, int n) {
  constexpr int W = kLanes<V>;
  const V vrho = Splat<V>(rho);
  for (int i = 0; i < n; ++i) {
    double *a = A[i];
    const double yi = y[i];
    const V vyi = Splat<V>(yi);
    int j = 0;
    for (; j + W <= n; j += W) Store(a + j, -(vyi * Load<V>(s + j)) / vrho);
    if constexpr (W > 4) {
      if (j + 4 <= n) {
        Store(a + j, -(Splat(yi) * Load(s + j)) / Splat(rho));
        j += 4;
      }
    }
    for (; j < n; ++j) a[j] = -(yi * s[j]) / rho;
    a[i] = 1.0 - yi * s[i] / rho;
  }
}

// Columns [j0, j1) of one row: row_j - (pivot_row_j f) / p.
template <class V>
VALLEY_INLINE void EliminateRange(double *row, const double *pivot_row, double f, double p,
                                  int j0, int j1) {
  constexpr int W = kLanes<V>;
  const V vf = Splat<V>(f), vp = Splat<V>(p);
  int j = j0;
  for (; j + W <= j1; j += W)
    Store(row + j, Load<V>(row + j) - (Load<V>(pivot_row + j) * vf) / vp);
  if constexpr (W > 4) {
    if (j + 4 <= j1) {
      Store(row + j, Load(row + j) - (Load(pivot_row + j) * Splat(f)) / Splat(p));
      j += 4;
    }
  }
  for (; j < j1; ++j) row[j] = row[j] - (pivot_row[j] * f) / p;
}

template <class V>
VALLEY_INLINE void EliminateOutsidePivotBody(double *const *A, int n, int r, int c) {
  // Neither row r nor column c changes in this pass, so the pivot, the pivot
  // row and each row's column-c factor can be read once.
  const double *pivot_row = A[r];
  const double p = pivot_row[c];
  for (int i = 0; i < n; ++i) {
    if (i == r) continue;
    double *row = A[i];
    const double f = row[c];
    EliminateRange<V>(row, pivot_row, f, p, 0, c);
    EliminateRange<V>(row, pivot_row, f, p, c + 1, n);
  }
}

template <class V>
VALLEY_INLINE void NegateDivideBody(double *row, double p, int n) {
  constexpr int W = kLanes<V>;
  const V vp = Splat<V>(p);
  int j = 0;
  for (; j + W <= n; j += W) Store(row + j, -Load<V>(row + j) / vp);
  if constexpr (W > 4) {
    if (j + 4 <= n) {
      Store(row + j, -Load(row + j) / Splat(p));
      j += 4;
    }
  }
  for (; j < n; ++j) row[j] = -row[j] / p;
}

// ---------------------------------------------------------------------------
// The vector kernels of the limited-memory recursion and its line search.
//
// Every sum is the one of the plain loop over eight interleaved partial sums
// (element i into sum i mod 8 while whole blocks of eight remain, the rest
// into the first sums in turn), started at 0.0 and added pairwise at the
// end; with 4 lanes the sums sit in two vectors, with 8 lanes in one. So
// each partial sum receives the same terms in the same order on every
// variant, and every element-wise update keeps the plain loop's expression.

template <class V>
constexpr int kParts = 8 / kLanes<V>;

// The eight partial sums of one fused pass.
template <class V>
struct EightSums {
  V part[kParts<V>] = {};
  VALLEY_INLINE void Add(int p, V terms) { part[p] += terms; }
  VALLEY_INLINE void Spill(double s[8]) const {
    for (int p = 0; p < kParts<V>; ++p) Store(s + p * kLanes<V>, part[p]);
  }
};

VALLEY_INLINE double Pairwise(const double s[8]) {
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// vector(i): the terms of the kLanes<V> elements from i (after whatever
// update the kernel makes there); scalar(i): the term of element i alone.
template <class V, class Vector, class Scalar>
VALLEY_INLINE double FusedSum(int n, Vector &&vector, Scalar &&scalar) {
  EightSums<V> sums;
  int i = 0;
  for (; i + 8 <= n; i += 8)
    for (int p = 0; p < kParts<V>; ++p) sums.Add(p, vector(i + p * kLanes<V>));
  double s[8];
  sums.Spill(s);
  for (int k = 0; i < n; ++i, ++k) s[k] += scalar(i);
  return Pairwise(s);
}

template <class V>
VALLEY_INLINE double PairDotBody(const double *a, const double *b, int n) {
  return FusedSum<V>(
      n, [&](int i) { return Load<V>(a + i) * Load<V>(b + i); },
      [&](int i) { return a[i] * b[i]; });
}

template <class V>
VALLEY_INLINE double SubtractDotBody(double *d, const double *p, double a, const double *y,
                                     const double *w, int n) {
  const V av = Splat<V>(a);
  return FusedSum<V>(
      n,
      [&](int i) {
        const V v = Load<V>(p + i) - av * Load<V>(y + i);
        Store(d + i, v);
        return Load<V>(w + i) * v;
      },
      [&](int i) {
        d[i] = p[i] - a * y[i];
        return w[i] * d[i];
      });
}

template <class V>
VALLEY_INLINE double SubtractScaleDotBody(double *d, const double *p, double a, const double *y,
                                          double gamma, const double *w, int n) {
  const V av = Splat<V>(a), gv = Splat<V>(gamma);
  return FusedSum<V>(
      n,
      [&](int i) {
        const V v = (Load<V>(p + i) - av * Load<V>(y + i)) * gv;
        Store(d + i, v);
        return Load<V>(w + i) * v;
      },
      [&](int i) {
        d[i] = (p[i] - a * y[i]) * gamma;
        return w[i] * d[i];
      });
}

template <class V>
VALLEY_INLINE double AddDotBody(double *d, double c, const double *s, const double *w, int n) {
  const V cv = Splat<V>(c);
  return FusedSum<V>(
      n,
      [&](int i) {
        const V v = Load<V>(d + i) + cv * Load<V>(s + i);
        Store(d + i, v);
        return Load<V>(w + i) * v;
      },
      [&](int i) {
        d[i] = d[i] + c * s[i];
        return w[i] * d[i];
      });
}

template <class V>
VALLEY_INLINE double AddNegateDotBody(double *d, double c, const double *s, const double *w,
                                      int n) {
  const V cv = Splat<V>(c);
  return FusedSum<V>(
      n,
      [&](int i) {
        const V v = -(Load<V>(d + i) + cv * Load<V>(s + i));
        Store(d + i, v);
        return Load<V>(w + i) * v;
      },
      [&](int i) {
        d[i] = -(d[i] + c * s[i]);
        return w[i] * d[i];
      });
}

template <class V>
VALLEY_INLINE double NegateDotBody(double *d, const double *p, const double *w, int n) {
  return FusedSum<V>(
      n,
      [&](int i) {
        const V v = -Load<V>(p + i);
        Store(d + i, v);
        return Load<V>(w + i) * v;
      },
      [&](int i) {
        d[i] = -p[i];
        return w[i] * d[i];
      });
}

template <class V>
VALLEY_INLINE void AlongBody(double *t, const double *x, double a, const double *d, int n) {
  const V av = Splat<V>(a);
  int i = 0;
  for (; i + kLanes<V> <= n; i += kLanes<V>) Store(t + i, Load<V>(x + i) + av * Load<V>(d + i));
  for (; i < n; ++i) t[i] = x[i] + a * d[i];
}

// StepPair's pass, with g's as a fifth sum where kSlope is set.
template <class V, bool kSlope>
VALLEY_INLINE void StepPairSums(double *s, double *y, double *x, const double *bx,
                                const double *g, const double *bg, int n, double *sums) {
  EightSums<V> ss, yy, sy, gg, gs;
  int i = 0;
  for (; i + 8 <= n; i += 8)
    for (int p = 0; p < kParts<V>; ++p) {
      const int j = i + p * kLanes<V>;
      const V xn = Load<V>(bx + j), gn = Load<V>(bg + j), go = Load<V>(g + j);
      const V sv = xn - Load<V>(x + j), yv = gn - go;
      Store(s + j, sv);
      Store(y + j, yv);
      Store(x + j, xn);
      ss.Add(p, sv * sv);
      yy.Add(p, yv * yv);
      sy.Add(p, sv * yv);
      gg.Add(p, gn * gn);
      if constexpr (kSlope) gs.Add(p, go * sv);
    }
  double a[8], b[8], c[8], e[8], f[8];
  ss.Spill(a);
  yy.Spill(b);
  sy.Spill(c);
  gg.Spill(e);
  gs.Spill(f);
  for (int k = 0; i < n; ++i, ++k) {
    s[i] = bx[i] - x[i];
    y[i] = bg[i] - g[i];
    x[i] = bx[i];
    a[k] += s[i] * s[i];
    b[k] += y[i] * y[i];
    c[k] += s[i] * y[i];
    e[k] += bg[i] * bg[i];
    if constexpr (kSlope) f[k] += g[i] * s[i];
  }
  sums[0] = Pairwise(a);
  sums[1] = Pairwise(b);
  sums[2] = Pairwise(c);
  sums[3] = Pairwise(e);
  if constexpr (kSlope) sums[4] = Pairwise(f);
}

template <class V>
VALLEY_INLINE void StepPairBody(double *s, double *y, double *x, const double *bx,
                                const double *g, const double *bg, int n, double *sums) {
  StepPairSums<V, false>(s, y, x, bx, g, bg, n, sums);
}

template <class V>
VALLEY_INLINE void StepPairSlopeBody(double *s, double *y, double *x, const double *bx,
                                     const double *g, const double *bg, int n, double *sums) {
  StepPairSums<V, true>(s, y, x, bx, g, bg, n, sums);
}

template <class V>
VALLEY_INLINE double PointStepDotBody(double *p, double *d, const double *x, const double *g,
                                      int n) {
  return FusedSum<V>(
      n,
      [&](int i) {
        const V xi = Load<V>(x + i), pi = xi + Load<V>(d + i), di = pi - xi;
        Store(p + i, pi);
        Store(d + i, di);
        return Load<V>(g + i) * di;
      },
      [&](int i) {
        p[i] = x[i] + d[i];
        d[i] = p[i] - x[i];
        return g[i] * d[i];
      });
}

// The clamp is std::min(std::max(v, lower), upper), lane by lane.
template <class V>
VALLEY_INLINE double BoxPointStepDotBody(double *p, double *d, const double *x,
                                         const double *lower, const double *upper,
                                         const double *g, int n) {
  return FusedSum<V>(
      n,
      [&](int i) {
        const V xi = Load<V>(x + i), lo = Load<V>(lower + i), hi = Load<V>(upper + i);
        const V v = xi + Load<V>(d + i), above = v < lo ? lo : v, pi = hi < above ? hi : above;
        const V di = pi - xi;
        Store(p + i, pi);
        Store(d + i, di);
        return Load<V>(g + i) * di;
      },
      [&](int i) {
        p[i] = std::min(std::max(x[i] + d[i], lower[i]), upper[i]);
        d[i] = p[i] - x[i];
        return g[i] * d[i];
      });
}

// The largest |g_i| max(1, |x_i|), NaN where any of them is. The maximum of
// numbers is the same in any order, so the lanes need no fixed one.
typedef long long v4l __attribute__((vector_size(32)));
typedef long long v8l __attribute__((vector_size(64)));
template <class V>
struct BitsOf {
  typedef v4l type;
};
template <>
struct BitsOf<v8d> {
  typedef v8l type;
};

template <class V>
VALLEY_INLINE double LargestScaledBody(const double *g, const double *x, int n) {
  typedef typename BitsOf<V>::type I;
  const I magnitude = I{} + 0x7fffffffffffffffLL;
  const V one = Splat<V>(1.0);
  V largest = Splat<V>(0.0);
  I nan = I{};
  int i = 0;
  for (; i + kLanes<V> <= n; i += kLanes<V>) {
    const V ag = reinterpret_cast<V>(reinterpret_cast<I>(Load<V>(g + i)) & magnitude);
    const V ax = reinterpret_cast<V>(reinterpret_cast<I>(Load<V>(x + i)) & magnitude);
    const V v = ag * (one < ax ? ax : one);
    nan |= v != v;
    largest = largest < v ? v : largest;
  }
  double result = 0.0;
  bool any_nan = false;
  for (int k = 0; k < kLanes<V>; ++k) {
    any_nan = any_nan || nan[k] != 0;
    result = std::max(result, largest[k]);
  }
  for (; i < n; ++i) {
    const double v = std::fabs(g[i]) * std::max(1.0, std::fabs(x[i]));
    any_nan = any_nan || std::isnan(v);
    result = std::max(result, v);
  }
  return any_nan ? std::numeric_limits<double>::quiet_NaN() : result;
}

// A lane's comparisons below are those of std::min and std::max:
// std::min(a, b) is b < a ? b : a, std::max(a, b) is a < b ? b : a.
template <class V>
VALLEY_INLINE double MeasureAndHeldBody(const double *x, const double *g, const double *lower,
                                        const double *upper, int n, bool *held,
                                        double *largest_g, double *nearest) {
  typedef typename BitsOf<V>::type I;
  const I magnitude = I{} + 0x7fffffffffffffffLL;
  const V zero = Splat<V>(0.0);
  V largest = zero, largest_gv = zero, nearest_v = Splat<V>(INFINITY);
  I nan = I{}, hold = I{};
  int i = 0;
  for (; i + kLanes<V> <= n; i += kLanes<V>) {
    const V gv = Load<V>(g + i), xv = Load<V>(x + i), lo = Load<V>(lower + i),
            hi = Load<V>(upper + i);
    const V below = xv - lo, above = xv - hi;
    const V up = below < gv ? below : gv;    // std::min(g, x - lower)
    const V down = gv < above ? above : gv;  // std::max(g, x - upper)
    const V c = zero < gv ? up : gv < zero ? down : gv;
    const V a = reinterpret_cast<V>(reinterpret_cast<I>(c) & magnitude);
    nan |= gv != gv;
    // The comparisons without negation (a negated mask costs the 8-lane
    // variant its speed): no bound is NaN, and a NaN g_i holds anyway.
    hold |= (hi <= lo) | ((xv <= lo) & (gv >= zero)) | ((xv >= hi) & (gv <= zero));
    largest = largest < a ? a : largest;
    const V ag = reinterpret_cast<V>(reinterpret_cast<I>(gv) & magnitude);
    largest_gv = largest_gv < ag ? ag : largest_gv;
    // An infinite bound's distance is +inf, or NaN where x is infinite too,
    // which the comparison passes over.
    const V from_upper = hi - xv;
    nearest_v = below < nearest_v ? below : nearest_v;
    nearest_v = from_upper < nearest_v ? from_upper : nearest_v;
  }
  double result = 0.0, result_g = 0.0, result_near = INFINITY;
  bool any_nan = false, any_held = false;
  for (int k = 0; k < kLanes<V>; ++k) {
    any_nan = any_nan || nan[k] != 0;
    any_held = any_held || hold[k] != 0;
    result = std::max(result, largest[k]);
    result_g = std::max(result_g, largest_gv[k]);
    result_near = std::min(result_near, nearest_v[k]);
  }
  for (; i < n; ++i) {
    const double gi = g[i];
    any_nan = any_nan || std::isnan(gi);
    any_held = any_held || !(lower[i] < upper[i]) || (x[i] <= lower[i] && !(gi < 0)) ||
               (x[i] >= upper[i] && !(gi > 0));
    const double c = gi > 0 ? std::min(gi, x[i] - lower[i])
                     : gi < 0 ? std::max(gi, x[i] - upper[i])
                              : gi;
    result = std::max(result, std::fabs(c));
    result_g = std::max(result_g, std::fabs(gi));
    result_near = std::min(result_near, x[i] - lower[i]);
    result_near = std::min(result_near, upper[i] - x[i]);
  }
  *held = any_held || any_nan;
  if (!any_nan) {
    *largest_g = result_g;
    *nearest = result_near;
  }
  return any_nan ? std::numeric_limits<double>::quiet_NaN() : result;
}

// Whether breakpoint i, where there is one, lies beyond t: its quotient.
VALLEY_INLINE bool BreakBeyond(const double *x, const double *g, const double *lower,
                               const double *upper, int i, double t) {
  const double gi = g[i];
  double ti;
  if (gi < 0 && std::isfinite(upper[i])) {
    ti = (x[i] - upper[i]) / gi;
  } else if (gi > 0 && std::isfinite(lower[i])) {
    ti = (x[i] - lower[i]) / gi;
  } else {
    return true;
  }
  return !(ti < INFINITY) || t < ti;
}

template <class V>
VALLEY_INLINE bool BeforeBreaksBody(const double *x, const double *g, const double *lower,
                                    const double *upper, int n, double t) {
  typedef typename BitsOf<V>::type I;
  const I magnitude = I{} + 0x7fffffffffffffffLL;
  const V zero = Splat<V>(0.0), inf = Splat<V>(INFINITY), ninf = Splat<V>(-INFINITY);
  const V tv = Splat<V>(t), normal = Splat<V>(0x1p-1000), slack = Splat<V>(1 + 0x1p-40);
  // The screen over the whole blocks; where any lane fails it, every
  // breakpoint is divided.
  int i = 0;
  I blocked = I{};
  if (t >= 0x1p-1000 && t < INFINITY) {
    for (; i + kLanes<V> <= n; i += kLanes<V>) {
      const V gv = Load<V>(g + i), xv = Load<V>(x + i), lo = Load<V>(lower + i),
              hi = Load<V>(upper + i);
      const I to_upper = (gv < zero) & (hi < inf), to_lower = (gv > zero) & (lo > ninf);
      const V gap =
          reinterpret_cast<V>(reinterpret_cast<I>(xv - (to_upper ? hi : lo)) & magnitude);
      const V p = tv * reinterpret_cast<V>(reinterpret_cast<I>(gv) & magnitude);
      // A lane passes on the right side of its bound (a quotient above 0)
      // with the product normal and short of the gap; the comparisons are
      // written without negation, as no number here is NaN.
      const I short_of = (p < normal) | (p * slack >= gap);
      blocked |= (to_upper & ((xv >= hi) | short_of)) | (to_lower & ((xv <= lo) | short_of));
    }
  }
  bool any = false;
  for (int k = 0; k < kLanes<V>; ++k) any = any || blocked[k] != 0;
  if (any) i = 0;
  for (; i < n; ++i)
    if (!BreakBeyond(x, g, lower, upper, i, t)) return false;
  return true;
}

// The clamp lane by lane as std::min(std::max(v, l), u) takes it:
// std::max(v, l) is v < l ? l : v, std::min(w, u) is u < w ? u : w.
template <class V>
VALLEY_INLINE void BoxAlongBody(double *t, const double *x, double a, const double *d,
                                const double *lower, const double *upper, int n) {
  const V av = Splat<V>(a);
  int i = 0;
  for (; i + kLanes<V> <= n; i += kLanes<V>) {
    const V v = Load<V>(x + i) + av * Load<V>(d + i), lo = Load<V>(lower + i);
    const V hi = Load<V>(upper + i), above = v < lo ? lo : v;
    Store(t + i, hi < above ? hi : above);
  }
  for (; i < n; ++i) t[i] = std::min(std::max(x[i] + a * d[i], lower[i]), upper[i]);
}

// row_j += factor (s_i s_j) - rho (hy_i s_j + s_i Hy_j), BFGS's rank-two
// correction of one row.
template <class V>
VALLEY_INLINE void RankTwoRowBody(double *row, const double *s, const double *Hy, double si,
                                  double hyi, double factor, double rho, int n) {
  const V siv = Splat<V>(si), hyv = Splat<V>(hyi), fv = Splat<V>(factor), rv = Splat<V>(rho);
  int j = 0;
  for (; j + kLanes<V> <= n; j += kLanes<V>) {
    const V sj = Load<V>(s + j);
    Store(row + j, Load<V>(row + j) + (fv * (siv * sj) - rv * (hyv * sj + siv * Load<V>(Hy + j))));
  }
  for (; j < n; ++j) row[j] += factor * (si * s[j]) - rho * (hyi * s[j] + si * Hy[j]);
}

// ---------------------------------------------------------------------------
// Dispatch.

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define VALLEY_HAVE_AVX2_PATH 1
#define VALLEY_AVX2 __attribute__((target("avx2")))
#define VALLEY_AVX512 __attribute__((target("avx2,avx512f,avx512vl,avx512dq")))
#else
#define VALLEY_HAVE_AVX2_PATH 0
#define VALLEY_AVX2
#define VALLEY_AVX512
#endif

// 0: not yet decided, 1: generic, 2: AVX2, 3: AVX-512.
std::atomic<int> isa_choice{0};

bool DetectAvx2() {
#if VALLEY_HAVE_AVX2_PATH
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

#if VALLEY_HAVE_AVX2_PATH
// The operating system saves and restores the opmask registers and all 32
// ZMM registers (XCR0 bits 1, 2, 5, 6 and 7): without that, a context switch
// would corrupt the upper halves, whatever CPUID says the processor can do.
bool OsSavesZmmState() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  if (!(ecx & (1u << 27))) return false;  // OSXSAVE: XGETBV is usable
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  const unsigned kZmmState = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7);
  return (lo & kZmmState) == kZmmState;
}
#endif

bool DetectAvx512() {
#if VALLEY_HAVE_AVX2_PATH
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
         OsSavesZmmState();
#else
  return false;
#endif
}

VALLEY_INLINE int Choice() {
  int choice = isa_choice.load(std::memory_order_relaxed);
  if (choice == 0) {
    choice = DetectAvx512() ? 3 : DetectAvx2() ? 2 : 1;
    isa_choice.store(choice, std::memory_order_relaxed);
  }
  return choice;
}

}  // namespace

bool KernelAvx2Available() { return DetectAvx2(); }
bool KernelAvx512Available() { return DetectAvx512(); }

void SetKernelIsa(KernelIsa isa) {
  int choice = 0;
  if (isa == KernelIsa::kGeneric) choice = 1;
  if (isa == KernelIsa::kAvx2) choice = DetectAvx2() ? 2 : 1;
  if (isa == KernelIsa::kAvx512) choice = DetectAvx512() ? 3 : DetectAvx2() ? 2 : 1;
  isa_choice.store(choice, std::memory_order_relaxed);
}

// Each kernel: a generic and an AVX2 variant of the body over 4-lane
// vectors, an AVX-512 variant over `wide` ones (8 lanes, or 4 for the box's
// kernels, whose masks of comparisons GCC compiles poorly at 8 lanes: there
// several times slower than the scalar loop, and fast at 4), and the entry
// that picks one; type is what the kernel returns.
#if VALLEY_HAVE_AVX2_PATH
#define VALLEY_DISPATCH_AS(type, wide, name, params, args)                \
  namespace {                                                             \
  type name##Generic params { return name##Body<v4d> args; }              \
  VALLEY_AVX2 type name##Avx2 params { return name##Body<v4d> args; }     \
  VALLEY_AVX512 type name##Avx512 params { return name##Body<wide> args; } \
  }                                                                       \
  type name params {                                                      \
    switch (Choice()) {                                                   \
      case 3:                                                             \
        return name##Avx512 args;                                         \
      case 2:                                                             \
        return name##Avx2 args;                                           \
      default:                                                            \
        return name##Generic args;                                        \
    }                                                                     \
  }
#else
#define VALLEY_DISPATCH_AS(type, wide, name, params, args) \
  type name params { return name##Body<v4d> args; }
#endif
#define VALLEY_DISPATCH(name, params, args) VALLEY_DISPATCH_AS(void, v8d, name, params, args)
#define VALLEY_DISPATCH_VALUE(name, params, args) \
  VALLEY_DISPATCH_AS(double, v8d, name, params, args)
#define VALLEY_DISPATCH_4(type, name, params, args) \
  VALLEY_DISPATCH_AS(type, v4d, name, params, args)

namespace {
// The 8-lane variant runs the packed products from order kPackedOrder on;
// below it, and on the 4-lane variants (tiles sized for 16 registers), the
// unpacked ones, which leave the work storage alone.
template <class V>
VALLEY_INLINE void MultiplyIntoBody(double *const *C, double *const *L, double *const *R, int n,
                                    double *work) {
  if constexpr (kLanes<V> == 8) {
    if (n >= kPackedOrder) {
      PackedProductBody<false, V>(C, L, R, n, work);
      return;
    }
  }
  ProductBody<false, V>(C, L, R, n);
}
template <class V>
VALLEY_INLINE void MultiplyTransposedIntoBody(double *const *C, double *const *L,
                                              double *const *R, int n, double *work) {
  if constexpr (kLanes<V> == 8) {
    if (n >= kPackedOrder) {
      PackedProductBody<true, V>(C, L, R, n, work);
      return;
    }
  }
  ProductBody<true, V>(C, L, R, n);
}
// The matrix-vector products keep four rows per 4-lane vector on every
// variant: they are bound by reading H once, which wider lanes do not speed
// up, and an 8-by-8 transpose would cost more shuffles per element.
template <class V>
VALLEY_INLINE void MatrixVectorBody(double *out, double *const *H, const double *v, int n) {
  MatVecBody<false>(out, H, v, n);
}
template <class V>
VALLEY_INLINE void NegatedMatrixVectorBody(double *out, double *const *H, const double *v,
                                           int n) {
  MatVecBody<true>(out, H, v, n);
}
}  // namespace

long ProductWorkSize(int n) { return n > 0 ? PackedWorkSize(n) : 0; }

VALLEY_DISPATCH(MultiplyInto,
                (double *const *C, double *const *L, double *const *R, int n, double *work),
                (C, L, R, n, work))
VALLEY_DISPATCH(MultiplyTransposedInto,
                (double *const *C, double *const *L, double *const *R, int n, double *work),
                (C, L, R, n, work))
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

VALLEY_DISPATCH_VALUE(PairDot, (const double *a, const double *b, int n), (a, b, n))
VALLEY_DISPATCH_VALUE(SubtractDot,
                      (double *d, const double *p, double a, const double *y, const double *w,
                       int n),
                      (d, p, a, y, w, n))
VALLEY_DISPATCH_VALUE(SubtractScaleDot,
                      (double *d, const double *p, double a, const double *y, double gamma,
                       const double *w, int n),
                      (d, p, a, y, gamma, w, n))
VALLEY_DISPATCH_VALUE(AddDot, (double *d, double c, const double *s, const double *w, int n),
                      (d, c, s, w, n))
VALLEY_DISPATCH_VALUE(AddNegateDot,
                      (double *d, double c, const double *s, const double *w, int n),
                      (d, c, s, w, n))
VALLEY_DISPATCH_VALUE(NegateDot, (double *d, const double *p, const double *w, int n),
                      (d, p, w, n))
VALLEY_DISPATCH(Along, (double *t, const double *x, double a, const double *d, int n),
                (t, x, a, d, n))
VALLEY_DISPATCH(StepPair,
                (double *s, double *y, double *x, const double *bx, const double *g,
                 const double *bg, int n, double *sums),
                (s, y, x, bx, g, bg, n, sums))
VALLEY_DISPATCH(StepPairSlope,
                (double *s, double *y, double *x, const double *bx, const double *g,
                 const double *bg, int n, double *sums),
                (s, y, x, bx, g, bg, n, sums))
VALLEY_DISPATCH_VALUE(PointStepDot,
                      (double *p, double *d, const double *x, const double *g, int n),
                      (p, d, x, g, n))
VALLEY_DISPATCH_VALUE(BoxPointStepDot,
                      (double *p, double *d, const double *x, const double *lower,
                       const double *upper, const double *g, int n),
                      (p, d, x, lower, upper, g, n))
VALLEY_DISPATCH_4(double, MeasureAndHeld,
                  (const double *x, const double *g, const double *lower, const double *upper,
                   int n, bool *held, double *largest_g, double *nearest),
                  (x, g, lower, upper, n, held, largest_g, nearest))
VALLEY_DISPATCH_4(bool, BeforeBreaks,
                  (const double *x, const double *g, const double *lower, const double *upper,
                   int n, double t),
                  (x, g, lower, upper, n, t))
VALLEY_DISPATCH(BoxAlong,
                (double *t, const double *x, double a, const double *d, const double *lower,
                 const double *upper, int n),
                (t, x, a, d, lower, upper, n))
VALLEY_DISPATCH_VALUE(LargestScaled, (const double *g, const double *x, int n), (g, x, n))
VALLEY_DISPATCH(RankTwoRow,
                (double *row, const double *s, const double *Hy, double si, double hyi,
                 double factor, double rho, int n),
                (row, s, Hy, si, hyi, factor, rho, n))

}  // namespace valley
