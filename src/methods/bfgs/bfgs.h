// BFGS and limited-memory BFGS with a strong Wolfe line search
// (numerics/wolfe_search.h): the quasi-Newton methods as peer libraries run
// them.
//
// BFGS keeps the inverse-Hessian estimate H, n by n, and corrects it after
// every step s with gradient change y by
//   H+ = (I - rho s y') H (I - rho y s') + rho s s',  rho = 1 / (y's),
// in O(n^2) (C. G. Broyden 1970, R. Fletcher 1970, D. Goldfarb 1970,
// D. F. Shanno 1970). L-BFGS keeps only the last m pairs (s, y) and applies
// the same estimate to the gradient by the two-loop recursion in O(mn)
// (J. Nocedal, "Updating quasi-Newton matrices with limited storage",
// Mathematics of Computation 35, 1980; D. C. Liu and J. Nocedal, "On the
// limited memory BFGS method for large scale optimization", Mathematical
// Programming 45, 1989). Both start from the identity scaled by
// y's / y'y of the first pair (of the newest pair, for L-BFGS): the step
// 1 is then about the right length from the first correction on, and the
// line search rarely needs a second trial. The first step along -g, with no
// pair to scale it, is tried at length 1, later ones along -g (after a
// reset) at the length of the last step.
//
// The run ends, before any further step, when
//  - the first-order measure max_i |g_i| max(1, |x_i|) / max(1, |f|) is at
//    most tol_g, and so is the model's decrease -g'd / 2 beside max(1, |f|)
//    (also at the start point); with tol.norm set, the norm of g is at most
//    tol_g (numerics/measure.h, GradientTest);
//  - a step lowered f by less than tol_f max(1, |f|);
//  - a step moved every coordinate by less than tol_x max(1, |x_i|);
//  - the gradient is zero or not a number;
//  - the line search found no lower point along -g (after a failed search
//    along the quasi-Newton direction, the estimate is set back to the
//    identity and the search tried again along -g).
// Negative or NaN tolerances switch their test off. Every step lowers f
// strictly, so a run whose tests are all off still ends: f cannot fall for
// ever through the finitely many doubles.
//
// The run type (methods/run.h) is the library's own API run; the gradient at
// a point whose value is known is taken by Gradient(x, fx, g, n), which lets
// forward differences use that value instead of evaluating it again, and a
// gradient test's measure goes to Measured(m, x, g, n) with the point and
// the gradient it was taken from.
#pragma once

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "methods/run.h"
#include "numerics/dense.h"
#include "numerics/measure.h"
#include "numerics/stopping.h"
#include "numerics/wolfe_search.h"
#include "numerics/work_storage.h"

namespace valley::bfgs {

// From this length on the passes over vectors go to the vector kernels of
// numerics/dense.h, which sum in the very order of the loops below; shorter
// vectors take the loops, inline, where a call would cost more than it
// saves.
constexpr int kVectorKernelLength = 32;

// a'b, summed in eight interleaved partial sums (element i into sum i mod 8,
// the remainder into the first ones) that are then added pairwise. The
// order is fixed, so the result is the same on every machine; eight
// independent chains of additions keep the adder busy where one chain would
// wait for each addition in turn, which at large n is most of the time the
// methods spend outside the objective.
#if defined(__GNUC__) || defined(__clang__)
#define VALLEY_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define VALLEY_ALWAYS_INLINE inline
#endif
// Loops over the few vectors of a fixed length, unrolled whole, so that the
// vectors stay in registers.
#if defined(__GNUC__) && !defined(__clang__)
#define VALLEY_UNROLL _Pragma("GCC unroll 16")
#else
#define VALLEY_UNROLL
#endif

// The sum of term(0), ..., term(n - 1) in that order of partial sums. The
// remainder after the blocks of eight is written out case by case, so that
// every partial sum has a fixed name and lives in a register: a loop over
// the remainder would index the sums and keep them in memory, which at
// small n costs more than the arithmetic. Each term is computed once, its
// element alone (an update of element i reads and writes element i only),
// so the order in which the remainder's terms are formed does not matter.
//
// Where the sums start from +0 only one +0 is needed, and it may stand
// anywhere in the tree: a sum of several terms is -0 only where every term
// is -0 (in rounding to nearest an exact zero of terms that are not all -0
// is +0, and no sum of doubles rounds a nonzero result to zero), and an
// added +0 changes nothing but that -0 into +0. So the eight partial sums
// start from their first terms, and a single +0 joins the tree at a place
// off its longest chain of additions: the shorter partial sums (the
// remainder goes to the first ones), or the last term of an odd remainder,
// which already sits beside a +0. Each addition of +0 on the longest chain
// would add the latency of an addition to every pass of the recursion,
// which at small n is a chain of such passes.
//
// Below eight terms the sums that receive none are +0, and the sum is then
// the same tree over the terms alone, with the one +0 added to a term or a
// subtree off the deepest branch where the tree has one.
//
// pair(i), where given, is the terms of elements i and i + 1 as a vector of
// two lanes, computed lane by lane exactly as term computes each: the blocks
// of eight are then four such vectors (partial sums 0 and 1, 2 and 3, ...),
// which every x86-64 runs in SSE2 registers.
typedef double Lanes2 __attribute__((vector_size(16)));
VALLEY_ALWAYS_INLINE Lanes2 LoadLanes2(const double *p) {
  Lanes2 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
VALLEY_ALWAYS_INLINE void StoreLanes2(double *p, Lanes2 v) { __builtin_memcpy(p, &v, sizeof v); }
struct NoPairs {};

template <class Term, class Pair = NoPairs>
VALLEY_ALWAYS_INLINE double SumOfTerms(int n, Term &&term, Pair &&pair = NoPairs{}) {
  if (n < 8) {
    switch (n) {
      case 1: return term(0) + 0.0;
      case 2: {
        const double t0 = term(0), t1 = term(1);
        return (t0 + t1) + 0.0;
      }
      case 3: {
        const double t0 = term(0), t1 = term(1), t2 = term(2);
        return (t0 + t1) + (t2 + 0.0);
      }
      case 4: {
        const double t0 = term(0), t1 = term(1), t2 = term(2), t3 = term(3);
        return ((t0 + t1) + (t2 + t3)) + 0.0;
      }
      case 5: {
        const double t0 = term(0), t1 = term(1), t2 = term(2), t3 = term(3), t4 = term(4);
        return ((t0 + t1) + (t2 + t3)) + (t4 + 0.0);
      }
      case 6: {
        const double t0 = term(0), t1 = term(1), t2 = term(2), t3 = term(3), t4 = term(4),
                     t5 = term(5);
        return ((t0 + t1) + (t2 + t3)) + ((t4 + t5) + 0.0);
      }
      case 7: {
        const double t0 = term(0), t1 = term(1), t2 = term(2), t3 = term(3), t4 = term(4),
                     t5 = term(5), t6 = term(6);
        return ((t0 + t1) + (t2 + t3)) + ((t4 + t5) + (t6 + 0.0));
      }
      default: return 0.0;
    }
  }
  const int r = n % 8;
  if constexpr (!std::is_same_v<std::decay_t<Pair>, NoPairs>) {
    // The first block starts the sums; the +0 goes to sums 6 and 7, which
    // receive no term of an even remainder (an odd one brings its own).
    Lanes2 a01 = pair(0), a23 = pair(2), a45 = pair(4), a67 = pair(6);
    if (r % 2 == 0) a67 += Lanes2{0.0, 0.0};
    int i = 8;
    for (; i + 8 <= n; i += 8) {
      a01 += pair(i);
      a23 += pair(i + 2);
      a45 += pair(i + 4);
      a67 += pair(i + 6);
    }
    // The remainder into the first sums, two at a time; an odd last term
    // goes into its lane beside a +0, which leaves the other lane as it is
    // but for the sign of a zero.
    if (r >= 2) a01 += pair(i);
    if (r >= 4) a23 += pair(i + 2);
    if (r >= 6) a45 += pair(i + 4);
    if (r & 1) {
      const Lanes2 last = {term(i + r - 1), 0.0};
      switch (r) {
        case 1: a01 += last; break;
        case 3: a23 += last; break;
        case 5: a45 += last; break;
        default: a67 += last;
      }
    }
    // ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)), the pairs added in
    // two lanes at once.
    const Lanes2 low =
        __builtin_shufflevector(a01, a23, 0, 2) + __builtin_shufflevector(a01, a23, 1, 3);
    const Lanes2 high =
        __builtin_shufflevector(a45, a67, 0, 2) + __builtin_shufflevector(a45, a67, 1, 3);
    const Lanes2 halves =
        __builtin_shufflevector(low, high, 0, 2) + __builtin_shufflevector(low, high, 1, 3);
    return halves[0] + halves[1];
  }
  // The +0 to sum 7, which never receives a term of the remainder.
  double s0 = term(0), s1 = term(1), s2 = term(2), s3 = term(3), s4 = term(4), s5 = term(5),
         s6 = term(6), s7 = term(7) + 0.0;
  int i = 8;
  for (; i + 8 <= n; i += 8) {
    s0 += term(i);
    s1 += term(i + 1);
    s2 += term(i + 2);
    s3 += term(i + 3);
    s4 += term(i + 4);
    s5 += term(i + 5);
    s6 += term(i + 6);
    s7 += term(i + 7);
  }
  switch (r) {
    case 7: s6 += term(i + 6); [[fallthrough]];
    case 6: s5 += term(i + 5); [[fallthrough]];
    case 5: s4 += term(i + 4); [[fallthrough]];
    case 4: s3 += term(i + 3); [[fallthrough]];
    case 3: s2 += term(i + 2); [[fallthrough]];
    case 2: s1 += term(i + 1); [[fallthrough]];
    case 1: s0 += term(i); [[fallthrough]];
    default: break;
  }
  return ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7));
}

VALLEY_ALWAYS_INLINE double Dot(const double *a, const double *b, int n) {
  if (n >= kVectorKernelLength) return PairDot(a, b, n);
  return SumOfTerms(
      n, [a, b](int i) { return a[i] * b[i]; },
      [a, b](int i) { return LoadLanes2(a + i) * LoadLanes2(b + i); });
}

// Where an update reads its vectors: one element, or two lanes.
struct AtElement {
  int i;
  double operator()(const double *p) const { return p[i]; }
  void Put(double *p, double v) const { p[i] = v; }
};
struct AtLanes {
  int i;
  Lanes2 operator()(const double *p) const { return LoadLanes2(p + i); }
  void Put(double *p, Lanes2 v) const { StoreLanes2(p + i, v); }
};

// d_i = update(at, d_i) for every i (at(v): v's element i, or its two lanes
// from i), and in the same pass w'd of the updated d, summed exactly as Dot
// sums it: one pass over memory instead of two, with the same result bit
// for bit.
template <class Update>
VALLEY_ALWAYS_INLINE double UpdateAndDot(double *d, const double *w, int n, Update &&update) {
  return SumOfTerms(
      n,
      [d, w, &update](int i) {
        d[i] = update(AtElement{i}, d[i]);
        return w[i] * d[i];
      },
      [d, w, &update](int i) {
        const Lanes2 v = update(AtLanes{i}, LoadLanes2(d + i));
        StoreLanes2(d + i, v);
        return LoadLanes2(w + i) * v;
      });
}

// The fused passes of the recursion (each the plain loop below, or its
// vector kernel from kVectorKernelLength on, with the same roundings).
// d_i = p_i - a y_i; returns w'd.
VALLEY_ALWAYS_INLINE double SubtractAndDot(double *d, const double *p, double a, const double *y,
                                           const double *w, int n) {
  if (n >= kVectorKernelLength) return SubtractDot(d, p, a, y, w, n);
  return UpdateAndDot(d, w, n, [p, a, y](auto at, auto) { return at(p) - a * at(y); });
}
// d_i = (p_i - a y_i) gamma; returns w'd.
VALLEY_ALWAYS_INLINE double SubtractScaleAndDot(double *d, const double *p, double a,
                                                const double *y, double gamma, const double *w,
                                                int n) {
  if (n >= kVectorKernelLength) return SubtractScaleDot(d, p, a, y, gamma, w, n);
  return UpdateAndDot(d, w, n,
                      [p, a, y, gamma](auto at, auto) { return (at(p) - a * at(y)) * gamma; });
}
// d_i = d_i + c s_i; returns w'd.
VALLEY_ALWAYS_INLINE double AddAndDot(double *d, double c, const double *s, const double *w,
                                      int n) {
  if (n >= kVectorKernelLength) return AddDot(d, c, s, w, n);
  return UpdateAndDot(d, w, n, [c, s](auto at, auto v) { return v + c * at(s); });
}
// d_i = -(d_i + c s_i); returns w'd.
VALLEY_ALWAYS_INLINE double AddNegateAndDot(double *d, double c, const double *s, const double *w,
                                            int n) {
  if (n >= kVectorKernelLength) return AddNegateDot(d, c, s, w, n);
  return UpdateAndDot(d, w, n, [c, s](auto at, auto v) { return -(v + c * at(s)); });
}
// d_i = -p_i; returns w'd.
VALLEY_ALWAYS_INLINE double NegateAndDot(double *d, const double *p, const double *w, int n) {
  if (n >= kVectorKernelLength) return NegateDot(d, p, w, n);
  return UpdateAndDot(d, w, n, [p](auto at, auto) { return -at(p); });
}

// The norm by the largest element, where the sum of squares is not safely
// within range (out of line: NormOf's square root is the path taken).
[[gnu::noinline]] inline double ScaledNorm(const double *v, int n) {
  double scale = 0.0;
  for (int i = 0; i < n; ++i) scale = std::max(scale, std::fabs(v[i]));
  if (!(scale > 0) || !std::isfinite(scale)) return scale;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += (v[i] / scale) * (v[i] / scale);
  return scale * std::sqrt(sum);
}
// The 2-norm of v from its sum of squares Dot(v, v, n), scaled so that it
// overflows only where the norm itself does: the square root where the sum
// is safely within range, a pass for the largest element and a scaled sum
// where it is not.
VALLEY_ALWAYS_INLINE double NormOf(double squares, const double *v, int n) {
  if (squares > 1e-290 && squares < 1e290) return std::sqrt(squares);
  return ScaledNorm(v, n);
}
inline double Norm(const double *v, int n) { return NormOf(Dot(v, v, n), v, n); }

// The step of the line search and its gradient change: s = bx - x,
// y = bg - g, then x = bx, in one pass that also sums s's, y'y, s'y and
// bg'bg (each as Dot sums it) into sums.
VALLEY_ALWAYS_INLINE void StepAndChange(double *s, double *y, double *x, const double *bx,
                                        const double *g, const double *bg, int n, double sums[4]) {
  if (n >= kVectorKernelLength) {
    StepPair(s, y, x, bx, g, bg, n, sums);
    return;
  }
  int i = 0;
  for (; i + 2 <= n; i += 2) {
    const Lanes2 xn = LoadLanes2(bx + i);
    StoreLanes2(s + i, xn - LoadLanes2(x + i));
    StoreLanes2(y + i, LoadLanes2(bg + i) - LoadLanes2(g + i));
    StoreLanes2(x + i, xn);
  }
  if (i < n) {
    s[i] = bx[i] - x[i];
    y[i] = bg[i] - g[i];
    x[i] = bx[i];
  }
  sums[0] = Dot(s, s, n);
  sums[1] = Dot(y, y, n);
  sums[2] = Dot(s, y, n);
  sums[3] = Dot(bg, bg, n);
}

// StepAndChange with the old gradient's slope along the step besides:
// sums = {s's, y'y, s'y, bg'bg, g's}, each as Dot sums it.
VALLEY_ALWAYS_INLINE void StepChangeAndSlope(double *s, double *y, double *x, const double *bx,
                                             const double *g, const double *bg, int n,
                                             double sums[5]) {
  if (n >= kVectorKernelLength) {
    StepPairSlope(s, y, x, bx, g, bg, n, sums);
    return;
  }
  StepAndChange(s, y, x, bx, g, bg, n, sums);
  sums[4] = Dot(g, s, n);
}

// The trial point of the direction d and the step it makes: p = x + d,
// then d = p - x (which may differ from d in its last bits), with g'd of
// the new d as Dot sums it, in one pass.
VALLEY_ALWAYS_INLINE double PointAndStep(double *p, double *d, const double *x, const double *g,
                                         int n) {
  if (n >= kVectorKernelLength) return PointStepDot(p, d, x, g, n);
  return UpdateAndDot(d, g, n, [p, x](auto at, auto v) {
    const auto point = at(x) + v;
    at.Put(p, point);
    return point - at(x);
  });
}
// The same within the box: p = min(max(x + d, lower), upper) element by
// element, as std::min and std::max take them.
VALLEY_ALWAYS_INLINE double BoxPointAndStep(double *p, double *d, const double *x,
                                            const double *lower, const double *upper,
                                            const double *g, int n) {
  if (n >= kVectorKernelLength) return BoxPointStepDot(p, d, x, lower, upper, g, n);
  return UpdateAndDot(d, g, n, [p, x, lower, upper](auto at, auto v) {
    const auto sum = at(x) + v, lo = at(lower), hi = at(upper);
    const auto above = sum < lo ? lo : sum;
    const auto point = hi < above ? hi : above;
    at.Put(p, point);
    return point - at(x);
  });
}

// The dense inverse-Hessian estimate of BFGS.
class DenseInverse {
 public:
  explicit DenseInverse(int n)
      : n_(n), H_(n), Hy_(static_cast<std::size_t>(n)), s_(static_cast<std::size_t>(n)),
        y_(static_cast<std::size_t>(n)) {
    H_.AllocateRows();
    Reset();
  }

  void Reset() {
    H_.SetIdentity();
    identity_ = true;
  }
  bool Identity() const { return identity_; }

  // d = -H g (each row's sum from 0.0 for j ascending, then negated);
  // returns g'd.
  double Direction(const double *g, double *d) const {
    // The kernel takes four rows at a time: from eight on it pays for its
    // call.
    if (n_ >= 8) {
      MatrixVector(d, H_.get(), g, n_);
      for (int i = 0; i < n_; ++i) d[i] = -d[i];
    } else {
      for (int i = 0; i < n_; ++i) {
        const double *row = H_[i];
        double sum = 0.0;
        for (int j = 0; j < n_; ++j) sum += row[j] * g[j];
        d[i] = -sum;
      }
    }
    return Dot(g, d, n_);
  }

  // Where the driver writes the next step and gradient change.
  double *NextStep() { return s_.data(); }
  double *NextChange() { return y_.data(); }

  // The update with the step s and the gradient change y; skipped where the
  // curvature y's is not positive (a step that met sufficient decrease only),
  // which would make H indefinite.
  void Update(const double *s, const double *y) {
    std::copy(s, s + n_, s_.begin());
    std::copy(y, y + n_, y_.begin());
    Commit(Dot(s, y, n_), Dot(y, y, n_));
  }
  // The update with the pair in NextStep() and NextChange(), whose s'y and
  // y'y are sy and yy.
  void Commit(double sy, double yy) {
    const double *s = s_.data(), *y = y_.data();
    if (!(sy > 0) || !(yy > 0) || !std::isfinite(sy) || !std::isfinite(yy)) return;
    if (identity_) {
      const double gamma = sy / yy;
      for (int i = 0; i < n_; ++i) H_[i][i] = gamma;
    }
    identity_ = false;
    double *Hy = Hy_.data();
    for (int i = 0; i < n_; ++i) Hy[i] = Dot(H_[i], y, n_);
    const double rho = 1.0 / sy;
    const double yHy = Dot(y, Hy, n_);
    const double ss_factor = rho * (1.0 + rho * yHy);
    // H_ij + ss_factor (s_i s_j) - rho (Hy_i s_j + s_i Hy_j): every product
    // and sum is the same for (i, j) and (j, i) (the product s_i s_j is
    // formed first; (ss_factor s_i) s_j would round differently from
    // (ss_factor s_j) s_i), so H stays symmetric bit for bit.
    for (int i = 0; i < n_; ++i) {
      double *row = H_[i];
      const double si = s[i], hyi = Hy[i];
      if (n_ >= kVectorKernelLength) {
        RankTwoRow(row, s, Hy, si, hyi, ss_factor, rho, n_);
        continue;
      }
      for (int j = 0; j < n_; ++j)
        row[j] += ss_factor * (si * s[j]) - rho * (hyi * s[j] + si * Hy[j]);
    }
  }

  double *const *Rows() const { return H_.get(); }

 private:
  int n_;
  RowMatrix H_;
  std::vector<double> Hy_, s_, y_;
  bool identity_ = true;
};

// A vector of kN doubles (8 <= kN <= 16) held in registers in the order of
// the partial sums rather than of memory: lane pair j of block b holds the
// elements 8b + j and 8b + j + 4, whose terms go to the partial sums j and
// j + 4, and the remainder after the blocks (element 8B + k to sum k) is
// laid out the same way, its missing lanes unused. Every sum of terms is
// then a vertical addition up to its very last step: the partial sums of
// a pass need no shuffle before they are added, and the next pass finds its
// vector where the last one left it. The recursion's passes at these
// lengths are a chain (each sum scales the next update), so the shuffles
// the memory order would need cost every pass their latency.
template <int kN>
struct SumLanes {
  static_assert(kN >= 8 && kN <= 16, "the lane layout serves 8 to 16 coordinates");
  static constexpr int kBlocks = kN / 8, kRest = kN % 8;
  static constexpr int kVectors = 4 * kBlocks + (kRest > 0 ? 4 : 0);
  Lanes2 v[kVectors];

  // The memory index of vector k's lane (-1 where the lane is unused).
  static constexpr int Element(int k, int lane) {
    const int block = k / 4, j = k % 4, e = 8 * block + j + 4 * lane;
    return block < kBlocks || j + 4 * lane < kRest ? e : -1;
  }
  static SumLanes Load(const double *p) {
    SumLanes l;
    VALLEY_UNROLL
    for (int k = 0; k < kVectors; ++k) {
      const int e0 = Element(k, 0), e1 = Element(k, 1);
      l.v[k] = Lanes2{e0 >= 0 ? p[e0] : 0.0, e1 >= 0 ? p[e1] : 0.0};
    }
    return l;
  }
  void Store(double *p) const {
    VALLEY_UNROLL
    for (int k = 0; k < kVectors; ++k) {
      const int e0 = Element(k, 0), e1 = Element(k, 1);
      if (e0 >= 0) p[e0] = v[k][0];
      if (e1 >= 0) p[e1] = v[k][1];
    }
  }
  // w'v, the partial sums in the order of SumOfTerms (their first terms,
  // block by block, the remainder last; the unused lanes and, without a
  // remainder, sums 3 and 7 bring the one +0 the sum needs), in both lanes.
  static Lanes2 Dot(const SumLanes &w, const SumLanes &v) {
    Lanes2 a[4];
    VALLEY_UNROLL
    for (int j = 0; j < 4; ++j) a[j] = w.v[j] * v.v[j];
    VALLEY_UNROLL
    for (int b = 1; b < kBlocks; ++b)
      VALLEY_UNROLL
      for (int j = 0; j < 4; ++j) a[j] += w.v[4 * b + j] * v.v[4 * b + j];
    if constexpr (kRest == 0) {
      a[3] += Lanes2{0.0, 0.0};
    } else {
      VALLEY_UNROLL
      for (int j = 0; j < 4; ++j) {
        const int k = 4 * kBlocks + j;
        if (Element(k, 0) < 0) continue;
        const Lanes2 t = w.v[k] * v.v[k];
        // An unused lane adds +0 (its product may be anything).
        a[j] += Element(k, 1) >= 0 ? t : Lanes2{t[0], 0.0};
      }
    }
    // [(s0 + s1) + (s2 + s3), (s4 + s5) + (s6 + s7)], then the two halves
    // added in both lanes, in the same order in each.
    const Lanes2 halves = (a[0] + a[1]) + (a[2] + a[3]);
    return __builtin_shufflevector(halves, halves, 0, 0) +
           __builtin_shufflevector(halves, halves, 1, 1);
  }
};

// The last m pairs of L-BFGS, held as they come (the storage grows to m
// pairs, so a large m costs nothing until that many steps are made).
class LimitedInverse {
 public:
  LimitedInverse(int n, int m) : n_(n), m_(m) {}

  void Reset() { count_ = 0; }
  bool Identity() const { return count_ == 0; }

  // d = -H g by the two-loop recursion over the pairs, newest first, with
  // the scaled identity in the middle:
  //   q = g; a_k = rho_k s_k'q, q -= a_k y_k (newest to oldest); r = gamma q;
  //   b = rho_k y_k'r, r += (a_k - b) s_k (oldest to newest); d = -r;
  // returns g'd. Each update of d is made in the same pass as the dot
  // product the next step needs, the first one reading g itself and the
  // last one summing g'd, so the recursion reads the pairs once.
  VALLEY_ALWAYS_INLINE double Direction(const double *g, double *d) {
    // Up to 16 coordinates the length is made a constant of the code, so
    // that every pass of the recursion is straight-line code and d stays in
    // registers from pass to pass (from 8 on in the lane layout of
    // SumLanes).
    switch (n_) {
      case 1: return DirectionOf<1>(g, d);
      case 2: return DirectionOf<2>(g, d);
      case 3: return DirectionOf<3>(g, d);
      case 4: return DirectionOf<4>(g, d);
      case 5: return DirectionOf<5>(g, d);
      case 6: return DirectionOf<6>(g, d);
      case 7: return DirectionOf<7>(g, d);
      case 8: return DirectionOf<8>(g, d);
      case 9: return DirectionOf<9>(g, d);
      case 10: return DirectionOf<10>(g, d);
      case 11: return DirectionOf<11>(g, d);
      case 12: return DirectionOf<12>(g, d);
      case 13: return DirectionOf<13>(g, d);
      case 14: return DirectionOf<14>(g, d);
      case 15: return DirectionOf<15>(g, d);
      case 16: return DirectionOf<16>(g, d);
      default: return DirectionOf<0>(g, d);
    }
  }

  // The recursion at the length kN, or n_ where kN is 0.
  template <int kN>
  double DirectionOf(const double *g, double *out) {
    if constexpr (kN >= 8) return DirectionInLanes<kN>(g, out);
    const int n = kN > 0 ? kN : n_;
    if (count_ == 0) return NegateAndDot(out, g, g, n);
    // At a length fixed in the code the recursion works on a local copy,
    // which the compiler keeps in registers from one pass to the next
    // instead of storing d and loading it back in every pass.
    double local[kN > 0 ? kN : 1];
    double *d = kN > 0 ? local : out;
    // The ring's indices are followed from pair to pair (older: one down,
    // newer: one up, wrapping round), not computed from k each time.
    const Pair *pairs = pairs_.data();
    const int held = static_cast<int>(pairs_.size());
    double *alpha = alpha_.data();
    int j = newest_;  // the pair k in the ring
    // Each coefficient feeds the next pass at once: it is kept in a
    // register (a), not read back from alpha, which the stores into d might
    // alias as far as the compiler knows.
    double a = pairs[j].rho * Dot(pairs[j].s.data(), g, n);
    alpha[count_ - 1] = a;
    const double *q = g;
    for (int k = count_ - 1; k > 0; --k) {
      const int older = j == 0 ? held - 1 : j - 1;
      a = pairs[older].rho *
          SubtractAndDot(d, q, a, pairs[j].y.data(), pairs[older].s.data(), n);
      alpha[k - 1] = a;
      q = d;
      j = older;
    }
    // The oldest pair's correction and the scaling, then the first product
    // of the second loop.
    const double *y0 = pairs[j].y.data();
    double product = SubtractScaleAndDot(d, q, a, y0, gamma_, y0, n);
    for (int k = 0;; ++k) {
      const Pair &p = pairs[j];
      const double c = alpha[k] - p.rho * product;
      if (k + 1 == count_) {
        const double slope = AddNegateAndDot(d, c, p.s.data(), g, n);
        if constexpr (kN > 0) std::copy(local, local + kN, out);
        return slope;
      }
      j = j + 1 == held ? 0 : j + 1;
      product = AddAndDot(d, c, p.s.data(), pairs[j].y.data(), n);
    }
  }

  // The recursion of DirectionOf at 8 to 16 coordinates, every vector in
  // the lane layout of SumLanes: the same updates element by element and
  // the same sums, each coefficient in both lanes as it comes.
  template <int kN>
  double DirectionInLanes(const double *g, double *out) {
    using L = SumLanes<kN>;
    const L gl = L::Load(g);
    if (count_ == 0) {
      L d;
      VALLEY_UNROLL
      for (int k = 0; k < L::kVectors; ++k) d.v[k] = -gl.v[k];
      d.Store(out);
      return L::Dot(gl, d)[0];
    }
    const Pair *pairs = pairs_.data();
    const int held = static_cast<int>(pairs_.size());
    double *alpha = alpha_.data();
    auto both = [](double v) { return Lanes2{v, v}; };
    int j = newest_;
    Lanes2 a = both(pairs[j].rho) * L::Dot(L::Load(pairs[j].s.data()), gl);
    alpha[count_ - 1] = a[0];
    L d = gl;
    for (int k = count_ - 1; k > 0; --k) {
      const int older = j == 0 ? held - 1 : j - 1;
      const L y = L::Load(pairs[j].y.data());
      VALLEY_UNROLL
      for (int e = 0; e < L::kVectors; ++e) d.v[e] = d.v[e] - a * y.v[e];
      a = both(pairs[older].rho) * L::Dot(L::Load(pairs[older].s.data()), d);
      alpha[k - 1] = a[0];
      j = older;
    }
    const L y0 = L::Load(pairs[j].y.data());
    const Lanes2 gamma = both(gamma_);
    VALLEY_UNROLL
    for (int e = 0; e < L::kVectors; ++e) d.v[e] = (d.v[e] - a * y0.v[e]) * gamma;
    Lanes2 product = L::Dot(y0, d);
    for (int k = 0;; ++k) {
      const Pair &p = pairs[j];
      const Lanes2 c = both(alpha[k]) - both(p.rho) * product;
      const L s = L::Load(p.s.data());
      if (k + 1 == count_) {
        VALLEY_UNROLL
        for (int e = 0; e < L::kVectors; ++e) d.v[e] = -(d.v[e] + c * s.v[e]);
        d.Store(out);
        return L::Dot(gl, d)[0];
      }
      VALLEY_UNROLL
      for (int e = 0; e < L::kVectors; ++e) d.v[e] = d.v[e] + c * s.v[e];
      j = j + 1 == held ? 0 : j + 1;
      product = L::Dot(L::Load(pairs[j].y.data()), d);
    }
  }

  // Where the driver writes the next step and gradient change: storage of
  // their own, which Commit makes the newest pair without a copy.
  double *NextStep() {
    Allocate(spare_);
    return spare_.s.data();
  }
  double *NextChange() {
    Allocate(spare_);
    return spare_.y.data();
  }

  void Update(const double *s, const double *y) {
    std::copy(s, s + n_, NextStep());
    std::copy(y, y + n_, NextChange());
    Commit(Dot(s, y, n_), Dot(y, y, n_));
  }
  // The pair in NextStep() and NextChange(), whose s'y and y'y are sy and
  // yy, becomes the newest; skipped where the curvature is not positive.
  void Commit(double sy, double yy) {
    if (!(sy > 0) || !(yy > 0) || !std::isfinite(sy) || !std::isfinite(yy)) return;
    if (pairs_.size() < static_cast<std::size_t>(m_)) {
      pairs_.emplace_back();
      // One coefficient of the recursion per pair held, grown with them:
      // sized by m up front, a memory of INT_MAX would ask for 16 GiB.
      alpha_.push_back(0.0);
    }
    // Oldest pair out, newest in: a ring over the pairs held. The pair
    // that leaves gives its storage to the next step.
    const int held = static_cast<int>(pairs_.size());
    newest_ = (newest_ + 1) % held;
    Pair &p = pairs_[static_cast<std::size_t>(newest_)];
    std::swap(p.s, spare_.s);
    std::swap(p.y, spare_.y);
    p.rho = 1.0 / sy;
    gamma_ = sy / yy;
    count_ = std::min(count_ + 1, held);
  }

  double *const *Rows() const { return nullptr; }

  // The pairs in use, oldest first: s_k into s[k*n ..], y_k into y[k*n ..].
  // Returns how many.
  int Export(double *s, double *y) const {
    const int held = static_cast<int>(pairs_.size());
    for (int k = 0; k < count_; ++k) {
      const int at = ((newest_ - (count_ - 1 - k)) % held + held) % held;
      const Pair &p = pairs_[static_cast<std::size_t>(at)];
      std::copy(p.s.begin(), p.s.end(), s + static_cast<std::size_t>(k) * n_);
      std::copy(p.y.begin(), p.y.end(), y + static_cast<std::size_t>(k) * n_);
    }
    return count_;
  }

 private:
  struct Pair {
    std::vector<double> s, y;
    double rho = 0;
  };
  // Sized once: the test keeps the call to resize out of every iteration.
  void Allocate(Pair &p) const {
    const std::size_t n = static_cast<std::size_t>(n_);
    if (p.s.size() != n) p.s.resize(n);
    if (p.y.size() != n) p.y.resize(n);
  }

  int n_, m_;
  std::vector<Pair> pairs_;
  Pair spare_;                 // the storage of the next pair
  std::vector<double> alpha_;  // as many as pairs_
  // The newest pair is pairs_[newest_], the count_ - 1 before it (going
  // down, wrapping round) the older ones in use.
  int newest_ = -1, count_ = 0;
  double gamma_ = 1.0;
};

// Below this fraction of the gradients' size a change of the gradient is
// taken for rounding (forward differences carry about sqrt(eps) of it).
constexpr double kGradientNoise = 1e-7;
// The rounding of a value f taken for |f| times this many epsilons: a sum
// of many terms carries several.
constexpr double kValueRounding = 16;

struct Tolerances {
  double x, f, g;
  double norm = 0;  // the gradient test's norm: 0, the scaled measure (GradientTest)
};

// The driver over a run and an inverse estimate (DenseInverse or
// LimitedInverse). x: n doubles, updated in place; returns f at x.
// The tests every strong-Wolfe driver (BFGS, L-BFGS, nonlinear CG,
// Newton-CG) makes at the top of an iteration, in this order; true where one
// of them ended the run, whose end it reports.
//  - The gradient test: small on the scale of the point and the value, and
//    the decrease -g'd / 2 that the quadratic model promises along d small
//    beside the value too. The second part keeps a point with a large value
//    and a gradient that is small only beside that value (f = 1e12 and a
//    gradient of 1e6, say) from passing at the start, where the model is
//    the identity; near a minimiser it is implied by the first. With a
//    gradient norm asked for, the caller's test alone (GradientTest). (The
//    measure is never negative, so a negative tol_g, the test switched off,
//    passes nothing: the measure is not taken, NaN instead.)
//  - After a step (stepped, from the value before it along the step s): the
//    value test and the step test, relative where |f| and |x_i| exceed 1.
//  - A zero gradient, or one that is not a number (slope not below 0): the
//    final check then says whether the point is a minimiser or a saddle.
//
// Where the direction is a model's, d = -H g for the model's H (a
// quasi-Newton estimate, Newton-CG's inner iterate), -g'd / 2 is the
// decrease that model promises from x; the run is told it at every end
// (Predicted, where the run type takes it), NaN where the direction is no
// model's (nonlinear CG, the identity of an estimate without pairs).
template <class Run, class Step>
bool TestsEnd(Run &run, const GradientTest &test, double tol_f, double tol_x, const double *x,
              const double *g, double fx, const Step &s, double slope, bool stepped,
              double before, int n);

template <class Run>
void Predict(Run &run, double slope, bool model) {
  if constexpr (requires { run.Predicted(0.0); })
    run.Predicted(model && slope < 0 ? -slope / 2 : std::numeric_limits<double>::quiet_NaN());
}

template <class Run, class Step>
bool OwnTestsEnd(Run &run, const GradientTest &test, double tol_f, double tol_x, const double *x,
                 const double *g, double fx, const Step &s, double slope, bool stepped,
                 double before, int n, bool model) {
  if (!TestsEnd(run, test, tol_f, tol_x, x, g, fx, s, slope, stepped, before, n)) return false;
  Predict(run, slope, model);
  return true;
}

template <class Run, class Step>
bool TestsEnd(Run &run, const GradientTest &test, double tol_f, double tol_x, const double *x,
              const double *g, double fx, const Step &s, double slope, bool stepped,
              double before, int n) {
  if (const double m = test.tol >= 0 ? test.Measure(g, x, fx, n)
                                     : std::numeric_limits<double>::quiet_NaN();
      test.Holds(m, slope, fx)) {
    run.Measured(m, x, g, n);
    run.Ended(End::kGradientTest);
    return true;
  }
  if (stepped) {
    if (before - fx < tol_f * std::max(1.0, std::fabs(fx))) {
      run.Ended(End::kValueTest);
      return true;
    }
    bool small = true;
    for (int i = 0; i < n && small; ++i)
      small = std::fabs(s[i]) < tol_x * std::max(1.0, std::fabs(x[i]));
    if (small) {
      run.Ended(End::kStepTest);
      return true;
    }
  }
  if (!(slope < 0)) {
    run.Ended(End::kZeroGradient);
    return true;
  }
  return false;
}

// A run type that can hold the driver's gradients instead of copying them
// (ApiRun): the driver then keeps the point and the gradient of its last
// gradient untouched until it takes the next one, and hands its reports the
// moves it made, so that the reports need no copies.
template <class Run>
concept HoldsGradients = requires(Run &run, double *x, const double *p, int n) {
  run.Hold();
  run.Release();
  run.Drop();
  run.HeldGradient();
  run.GateAfter(0.0, x, n, p);
  run.SteppedBy(p, 0.0, n, p);
};

// Hold for the length of a driver: Release as it returns (a copy of what
// later reads need), Drop where it is left by an exception and the copy
// fails too.
template <class Run>
class HoldFor {
 public:
  explicit HoldFor(Run &run) : run_(run), exceptions_(std::uncaught_exceptions()) { run_.Hold(); }
  ~HoldFor() noexcept(false) {
    if (std::uncaught_exceptions() == exceptions_) {
      run_.Release();
      return;
    }
    try {
      run_.Release();
    } catch (...) {
      run_.Drop();
    }
  }
  HoldFor(const HoldFor &) = delete;
  HoldFor &operator=(const HoldFor &) = delete;

 private:
  Run &run_;
  int exceptions_;
};

template <class Run, class Inverse>
double Minimize(Run &run, double *x, int n, Inverse &inverse, Tolerances tol) {
  constexpr bool kHold = HoldsGradients<Run>;
  const std::size_t size = static_cast<std::size_t>(n);
  std::vector<double> g(size), d(size);
  // The last step, where the inverse estimate keeps it (NextStep).
  const double *s = nullptr;
  // The trial point and its gradient, and the lowest decreasing trial so
  // far: swapped, not copied, when a trial becomes the lowest.
  std::vector<double> trial_x(size), trial_g(size), best_x(size), best_g(size);
  // Where a held gradient and its point go when the trial arrays are needed
  // for the next trial: swapped in, allocated at the first such trial.
  std::vector<double> spare_x, spare_g;
  run.Begin();
  const GradientTest test{tol.g, tol.norm};
  // However the run ends, the run is shown the estimate it ended with.
  struct MetricReport {
    Run &run;
    const Inverse &inverse;
    int n;
    ~MetricReport() { run.Metric(inverse.Rows(), n); }
  } report{run, inverse, n};
  struct NoHold {
    explicit NoHold(Run &) {}
  };
  [[maybe_unused]] std::conditional_t<kHold, HoldFor<Run>, NoHold> hold{run};
  // The step since the last gate (null: none since), for the gate's report.
  [[maybe_unused]] const double *since_gate = nullptr;

  double fx = run.Evaluate(x);
  run.Gradient(x, fx, g.data(), n);
  wolfe::Settings settings;
  // Searches give up on trials whose promised decrease is within a few
  // roundings of f (wolfe_search.h).
  settings.rounding = kValueRounding;
  bool stepped = false;  // a step was made: the value and step tests apply
  double before = fx;    // f before the last step
  double length = 1.0;   // the length of the last step
  double g_norm = Norm(g.data(), n);  // of the gradient at x
  for (;;) {
    double slope = inverse.Direction(g.data(), d.data());
    if (!(slope < 0) && !inverse.Identity()) {
      // Not a descent direction (rounding in a badly conditioned estimate):
      // start again from the identity.
      inverse.Reset();
      slope = inverse.Direction(g.data(), d.data());
    }
    if (OwnTestsEnd(run, test, tol.f, tol.x, x, g.data(), fx, s, slope, stepped, before, n,
                    !inverse.Identity()))
      return fx;
    if constexpr (kHold) {
      if (!run.GateAfter(fx, x, n, since_gate) || !run.MayStep()) return fx;
      since_gate = nullptr;
    } else {
      if (!run.Gate(fx, x, n) || !run.MayStep()) return fx;
    }

    // The first trial: 1 along a scaled direction; along -g, where no pair
    // scales it, the length of the last step (length 1 at the start), so a
    // run that keeps the identity (no curvature, as on a falling plane)
    // still grows its steps from one search to the next.
    const double first = inverse.Identity() ? length / Norm(d.data(), n) : 1.0;
    double trial_f = fx, best_f = fx;
    // Near the end of a run several trial steps can round to one point: the
    // start itself, or the lowest trial so far. Those are not evaluated
    // again, nor is the gradient of the lowest taken again.
    bool have_best = false, at_best = false;
    const wolfe::SearchResult found = wolfe::Search(
        fx, slope, first, settings,
        [&](double a) {
          if constexpr (kHold) {
            // The last gradient, taken at the last trial and not kept, stays
            // where it is: the next trial goes into other arrays.
            if (run.HeldGradient() == trial_g.data()) {
              spare_x.resize(size);
              spare_g.resize(size);
              std::swap(trial_x, spare_x);
              std::swap(trial_g, spare_g);
            }
          }
          if (n >= kVectorKernelLength) {
            Along(trial_x.data(), x, a, d.data(), n);
          } else {
            int i = 0;
            for (; i + 2 <= n; i += 2)
              StoreLanes2(&trial_x[i], LoadLanes2(x + i) + a * LoadLanes2(&d[i]));
            if (i < n) trial_x[i] = x[i] + a * d[i];
          }
          at_best = have_best && TakeKnownPoint(trial_x.data(), best_x.data(), n);
          if (at_best) {
            trial_f = best_f;
          } else if (TakeKnownPoint(trial_x.data(), x, n)) {
            trial_f = fx;
          } else {
            trial_f = run.Evaluate(trial_x.data());
          }
          return trial_f;
        },
        [&] {
          if (at_best) {
            std::copy(best_g.begin(), best_g.end(), trial_g.begin());
          } else {
            run.Gradient(trial_x.data(), trial_f, trial_g.data(), n);
          }
          return Dot(trial_g.data(), d.data(), n);
        },
        [&] {
          std::swap(trial_x, best_x);
          std::swap(trial_g, best_g);
          best_f = trial_f;
          have_best = true;
        });
    if (found.outcome == wolfe::SearchOutcome::kFailed) {
      if (inverse.Identity()) {
        run.Ended(End::kLineSearch);
        return fx;
      }
      inverse.Reset();
      continue;
    }

    before = fx;
    const double old_norm = g_norm;
    // s and y go straight into the storage of the estimate's next pair.
    double *step = inverse.NextStep(), *change = inverse.NextChange();
    double sums[4];  // s's, y'y, s'y, g'g at the new point
    StepAndChange(step, change, x, best_x.data(), g.data(), best_g.data(), n, sums);
    std::swap(g, best_g);
    s = step;
    fx = best_f;
    stepped = true;
    const double moved = NormOf(sums[0], step, n);
    if (moved > 0 && std::isfinite(moved)) length = moved;
    g_norm = NormOf(sums[3], g.data(), n);
    if constexpr (kHold) {
      since_gate = step;
      if (!run.SteppedBy(x, fx, n, step)) return fx;
    } else {
      if (!run.Stepped(x, fx, n)) return fx;
    }
    // A gradient change within the rounding of the gradients themselves
    // (finite differences on a plane, say) says nothing of the curvature:
    // the estimate keeps what it had.
    const double gradient_scale = std::max(old_norm, g_norm);
    if (NormOf(sums[1], change, n) > kGradientNoise * gradient_scale)
      inverse.Commit(sums[2], sums[1]);
  }
}

}  // namespace valley::bfgs
