// The limited-memory BFGS method for bounds l <= x <= u (L-BFGS-B), after
// R. H. Byrd, P. Lu, J. Nocedal and C. Zhu, "A limited memory algorithm for
// bound constrained optimization", SIAM J. Sci. Comput. 16(5), 1190-1208,
// 1995, with the refinement of the subspace step of J. L. Morales and
// J. Nocedal, "Remark on 'Algorithm 778: L-BFGS-B'", ACM TOMS 38(1), 2011.
// The compact form of the limited-memory matrix is that of R. H. Byrd,
// J. Nocedal and R. B. Schnabel, "Representations of quasi-Newton matrices
// and their use in limited memory methods", Math. Programming 63, 1994.
//
// Each bound may be absent (-inf, +inf); equal bounds fix a variable. An
// iteration at x with gradient g works on the quadratic model
//   m(z) = g'(z - x) + (z - x)'B(z - x) / 2,   B = theta I - W M W',
// where W = [Y, theta S] holds the last k <= m pairs of steps s and gradient
// changes y (oldest first), theta = y'y / s'y of the newest pair and
//   M = [[-D, L'], [L, theta S'S]]^-1,
// D the diagonal of S'Y and L its strictly lower part (s_i'y_j, i > j).
//  1. The generalized Cauchy point x^c: the first local minimiser of m along
//     the projected-gradient path P(x - t g), t >= 0, found by walking its
//     breakpoints in order (the paper's algorithm CP, section 4). Variables
//     at a bound at x^c are held there.
//  2. The subspace step: the minimiser of m over the free variables at x^c,
//     d^ = -B^-1 r^c with the reduced gradient r^c = Z'(g + theta (x^c - x)
//     - W M c), c = W'(x^c - x), by the Sherman-Morrison-Woodbury form of
//     the paper's direct primal method (section 5.1). Its end point is
//     projected into the box (Morales and Nocedal); where the projected point
//     is not downhill from x, the step is cut back instead at the first
//     bound it meets, as in the original method.
//     Where no variable is held at x and the test of FreeStep shows that
//     the path's minimum comes before its first breakpoint (in particular
//     where every bound is infinite), steps 1 and 2 end at the model's own
//     minimiser x - B^-1 g, which the two-loop recursion of L-BFGS computes
//     from the same pairs in 4kn operations: that point, projected into
//     the box, is taken instead (the same point, rounded otherwise). The
//     compact form is then kept up to date only while iterations need it.
//  3. A strong Wolfe line search (numerics/wolfe_search.h, c1 = 1e-3, c2 = 0.9)
//     along d = x^ - x from step 1, never beyond the largest step that
//     stays in the box; every trial point is clamped into the box besides,
//     so that rounding cannot carry a coordinate past its bound. The first
//     search, where no pair scales the model, starts at 1 / |d| (at 1 where
//     every variable has both bounds) and goes no further than 1.
//  4. The pair (s, y) joins the memory unless s'y <= max(0, eps (-g's)), which would
//     make B indefinite. A failed search, or a model that gives no descent,
//     clears the memory and the iteration is made again from the gradient
//     path; without a pair to clear, the run ends.
//
// The start point is projected into the box. The objective and the gradient
// are taken only at points inside the box; the run is told the box first
// (run.Box), so that a gradient by differences stays inside it too
// (numerics/box_differences.h).
//
// Where every variable is fixed (equal bounds, n > 0), the run evaluates the
// projected start once and ends there (End::kAllFixed), without a gradient.
//
// The run ends, before any further step, when
//  - the projected gradient |P(x - g) - x|_inf is at most tol.projected_gradient
//    (at the start point too); the measure goes to run.Measured;
//  - a step lowered f by less than tol.f max(1, |f|): a step made with no
//    pair held or a full step to the model's point (a step cut short by
//    the search from a model with pairs says more of the model than of f:
//    the memory is cleared instead and the run goes on);
//  - a step moved every coordinate by less than tol.x max(1, |x_i|);
//  - the projected gradient is zero or not a number;
//  - the line search found no lower point along the gradient path.
// Negative or NaN tolerances switch their test off.
//
// The run type is the one of methods/run.h, with besides
//   void Box(const double *lower, const double *upper, int n);
//       // called once, before any evaluation: every later point the run
//       // evaluates for a gradient by differences must lie in this box
//       // (the arrays live until the driver returns)
//   void Gradient(double *x, double fx, double *g, int n);  // as for L-BFGS
//   void Measured(double m, const double *x, const double *g, int n);  // as for L-BFGS
//
// How the C API takes the bounds (valley_api.h; src/api/options.cpp,
// tables.cpp, api_run.h and minimize.cpp):
//  - valley_options has, appended after hessp,
//      const double *lower;  // n doubles or NULL: no lower bounds
//      const double *upper;  // n doubles or NULL: no upper bounds
//    with -INFINITY / +INFINITY in an entry for "none"; both NULL by
//    default. The method VALLEY_LBFGSB, appended after VALLEY_NEWTON_CG,
//    takes them (its pairs from options.memory, 0 meaning 8, as L-BFGS);
//    every other method refuses a non-NULL lower or upper ("lower and upper
//    apply only to lbfgsb and solve").
//  - Validation names the first coordinate that breaks a rule:
//    "lower[3] must not be NaN", "upper[3] must not be NaN",
//    "lower[3] must not be +inf", "upper[3] must not be -inf",
//    "lower[3] (2) must not exceed upper[3] (1): no point lies within these
//    bounds" (equal bounds fix the variable), and at valley_minimize, which sees x, "x[3] must not be NaN:
//    a start within bounds is projected into them". A start outside the box
//    is not refused: it is projected, as here.
//  - tol_g is the projected-gradient tolerance (its default 1e-5 is
//    scipy's pgtol), tol_f the value test's and tol_x the step test's, as
//    for L-BFGS. The gradient test's measure, |P(x - g) - x|_inf, goes to
//    Measured (with the point and the gradient) and ends the run as
//    VALLEY_END_GRADIENT_TEST.
//  - ApiRun::Box keeps the two arrays (the call's, with the infinities
//    filled in where the options give NULL); its Gradient(x, fx, g, n) then
//    takes differences with BoxForwardGradient (VALLEY_DIFFERENCES_FORWARD)
//    or BoxCentralGradient (SCALED and FIXED, as BFGS takes the scaled
//    central ones), passing fx.
//  - The final check, for this method, is the same projected-gradient
//    measure against tol_g (so that a gradient-test end always passes it),
//    from the host's gradient or from BoxCentralGradient; the final
//    gradient's differences are BoxCentralGradient's too.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "methods/bfgs/bfgs.h"
#include "methods/run.h"
#include "numerics/measure.h"
#include "numerics/stopping.h"
#include "numerics/wolfe_search.h"

namespace valley::bounded {

struct Tolerances {
  double projected_gradient, f, x;
};

inline double Clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// The compact limited-memory matrix: the pairs in a ring of m slots, stored
// by rows (row i of S and of Y holds s_i and y_i of every slot side by side,
// so that a row w_i of W is read in one place), the Gram matrices S'S, S'Y
// and Y'Y by slot, and the middle matrix M in the order oldest to newest.
class CompactMemory {
 public:
  // m >= 1 pairs at most; the storage grows with the pairs held, so that a
  // memory of INT_MAX pairs costs what the run holds, and a run whose steps
  // never need the compact form (every one free) allocates none.
  CompactMemory(int n, int m) : n_(n), m_(m) {}

  int count() const { return count_; }
  int slots() const { return cap_; }  // the slots of storage (<= m)
  double theta() const { return theta_; }
  void Reset() {
    count_ = 0;
    theta_ = 1.0;
    M_.clear();
  }
  // With no pair held, the model's B = theta I at the scale given (> 0).
  void Scale(double theta) {
    if (count_ == 0) theta_ = theta;
  }

  // Takes the pair into the newest slot (the oldest one goes where m are
  // held) and forms M again. False where M cannot be formed (the Cholesky
  // factor of its Schur complement is not positive): the caller clears the
  // memory.
  // With form false M is left unformed (a memory loaded pair by pair forms
  // it with its last pair only).
  bool Add(const double *s, const double *y, double sy, double yy, bool form = true) {
    // Below m pairs no slot has been reused (first_ is 0): the slots in
    // use are 0 .. count_ - 1, and the storage doubles when they are full.
    if (count_ < m_ && count_ == cap_)
      Reserve(cap_ == 0 ? std::min(m_, kFirstSlots) : cap_ > m_ / 2 ? m_ : 2 * cap_);
    const int q = count_ < m_ ? (first_ + count_) % m_ : first_;
    if (count_ < m_) {
      ++count_;
    } else {
      first_ = (first_ + 1) % m_;
    }
    const std::size_t mm = Size(cap_);
    for (std::size_t i = 0; i < Size(n_); ++i) {
      S_[i * mm + Size(q)] = s[i];
      Y_[i * mm + Size(q)] = y[i];
    }
    // s_q's_b, s_q'y_b, s_b'y_q, y_q'y_b for every slot b in one pass.
    std::vector<double> &sums = column_;
    std::fill(sums.begin(), sums.end(), 0.0);
    double *ss = sums.data(), *sy_qb = ss + cap_, *sy_bq = sy_qb + cap_, *yyq = sy_bq + cap_;
    for (std::size_t i = 0; i < Size(n_); ++i) {
      const double *srow = &S_[i * mm], *yrow = &Y_[i * mm];
      const double si = s[i], yi = y[i];
      for (std::size_t b = 0; b < mm; ++b) {
        ss[b] += si * srow[b];
        sy_qb[b] += si * yrow[b];
        sy_bq[b] += srow[b] * yi;
        yyq[b] += yi * yrow[b];
      }
    }
    for (std::size_t b = 0; b < mm; ++b) {
      SS_[Size(q) * mm + b] = SS_[b * mm + Size(q)] = ss[b];
      SY_[Size(q) * mm + b] = sy_qb[b];
      SY_[b * mm + Size(q)] = sy_bq[b];
      YY_[Size(q) * mm + b] = YY_[b * mm + Size(q)] = yyq[b];
    }
    // The pair's own products as the caller measured them: the same
    // numbers the acceptance test and theta were made with.
    SY_[Size(q) * mm + Size(q)] = sy;
    YY_[Size(q) * mm + Size(q)] = yy;
    theta_ = yy / sy;
    for (int j = 0; j < count_; ++j) slots_[Size(j)] = (first_ + j) % m_;
    return !form || FormM();
  }

  // Row i of W = [Y, theta S], oldest pair first: 2k doubles.
  void Row(int i, double *w) const {
    const double *srow = S_.data() + Size(i) * Size(cap_), *yrow = Y_.data() + Size(i) * Size(cap_);
    for (int j = 0; j < count_; ++j) {
      const int q = slots_[Size(j)];
      w[j] = yrow[q];
      w[count_ + j] = theta_ * srow[q];
    }
  }

  // out = W'v (2k doubles). Rows where v_i = 0 add nothing and are
  // skipped; the sums run by slot, over rows read in one place each.
  void TransposeTimes(const double *v, double *out) const {
    if (count_ == 0) return;
    const std::size_t mm = Size(cap_);
    std::fill(acc_.begin(), acc_.end(), 0.0);
    double *ay = acc_.data(), *as = ay + mm;
    for (std::size_t i = 0; i < Size(n_); ++i) {
      const double vi = v[i];
      if (vi == 0) continue;
      const double *yrow = Y_.data() + i * mm, *srow = S_.data() + i * mm;
      for (std::size_t q = 0; q < mm; ++q) {
        ay[q] += yrow[q] * vi;
        as[q] += srow[q] * vi;
      }
    }
    for (int j = 0; j < count_; ++j) {
      const std::size_t q = Size(slots_[Size(j)]);
      out[j] = ay[q];
      out[count_ + j] = theta_ * as[q];
    }
  }

  // u (2k doubles, oldest pair first) laid out by slot for RowDot: 2m
  // doubles, u_j against y's slot and theta u_{k+j} against s's, 0 for the
  // slots not in use.
  void SlotWeights(const double *u, double *weights) const {
    const std::size_t mm = Size(cap_);
    std::fill(weights, weights + 2 * mm, 0.0);
    for (int j = 0; j < count_; ++j) {
      const std::size_t q = Size(slots_[Size(j)]);
      weights[q] = u[j];
      weights[mm + q] = theta_ * u[count_ + j];
    }
  }

  // w_i'u for the weights of SlotWeights.
  double RowDot(int i, const double *weights) const {
    const std::size_t mm = Size(cap_);
    const double *yrow = Y_.data() + Size(i) * mm, *srow = S_.data() + Size(i) * mm;
    double sum = 0.0;
    for (std::size_t q = 0; q < mm; ++q) sum += yrow[q] * weights[q] + srow[q] * weights[mm + q];
    return sum;
  }

  // out = M v, 2k doubles.
  void MulM(const double *v, double *out) const {
    const int k2 = 2 * count_;
    for (int a = 0; a < k2; ++a) {
      double sum = 0.0;
      const double *row = &M_[Size(a) * Size(k2)];
      for (int b = 0; b < k2; ++b) sum += row[b] * v[b];
      out[a] = sum;
    }
  }

  // W'W, 2k by 2k, from the Gram matrices: [[Y'Y, theta Y'S], [theta S'Y,
  // theta^2 S'S]].
  void Gram(double *out) const {
    const int k = count_, k2 = 2 * k;
    const std::size_t mm = Size(cap_);
    for (int a = 0; a < k; ++a) {
      const std::size_t qa = Size(slots_[Size(a)]);
      for (int b = 0; b < k; ++b) {
        const std::size_t qb = Size(slots_[Size(b)]);
        out[a * k2 + b] = YY_[qa * mm + qb];
        out[a * k2 + k + b] = theta_ * SY_[qb * mm + qa];  // y_a's_b
        out[(k + a) * k2 + b] = theta_ * SY_[qa * mm + qb];  // s_a'y_b
        out[(k + a) * k2 + k + b] = theta_ * theta_ * SS_[qa * mm + qb];
      }
    }
  }

 private:
  static std::size_t Size(int v) { return static_cast<std::size_t>(v); }
  static constexpr int kFirstSlots = 8;

  // Storage for cap >= cap_ slots, the pairs held kept in their slots (no
  // slot has been reused while the storage grows).
  void Reserve(int cap) {
    const std::size_t old = Size(cap_), now = Size(cap), n = Size(n_);
    std::vector<double> S(n * now), Y(n * now), SS(now * now), SY(now * now), YY(now * now);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t q = 0; q < old; ++q) {
        S[i * now + q] = S_[i * old + q];
        Y[i * now + q] = Y_[i * old + q];
      }
    for (std::size_t a = 0; a < old; ++a)
      for (std::size_t b = 0; b < old; ++b) {
        SS[a * now + b] = SS_[a * old + b];
        SY[a * now + b] = SY_[a * old + b];
        YY[a * now + b] = YY_[a * old + b];
      }
    S_.swap(S);
    Y_.swap(Y);
    SS_.swap(SS);
    SY_.swap(SY);
    YY_.swap(YY);
    slots_.resize(now);
    column_.resize(4 * now);
    acc_.resize(2 * now);
    cap_ = cap;
  }

  // M = K^-1 for K = [[-D, L'], [L, theta S'S]], column by column through
  // the block elimination K [a; b] = [v1; v2]:
  //   T b = v2 + L D^-1 v1,  T = theta S'S + L D^-1 L' (positive definite),
  //   a = D^-1 (L'b - v1),
  // with the Cholesky factor of T.
  bool FormM() {
    const int k = count_, k2 = 2 * k;
    const std::size_t mm = Size(cap_);
    auto SYl = [&](int a, int b) {  // s_a'y_b, logical order
      return SY_[Size(slots_[Size(a)]) * mm + Size(slots_[Size(b)])];
    };
    std::vector<double> &T = factor_;
    T.resize(Size(k) * Size(k));
    for (int a = 0; a < k; ++a)
      for (int b = 0; b <= a; ++b) {
        double sum = theta_ * SS_[Size(slots_[Size(a)]) * mm + Size(slots_[Size(b)])];
        for (int j = 0; j < b; ++j) sum += SYl(a, j) * SYl(b, j) / SYl(j, j);
        T[Size(a) * Size(k) + Size(b)] = sum;
      }
    // T = J J', J lower triangular, in place.
    for (int a = 0; a < k; ++a) {
      for (int b = 0; b <= a; ++b) {
        double sum = T[Size(a) * Size(k) + Size(b)];
        for (int j = 0; j < b; ++j)
          sum -= T[Size(a) * Size(k) + Size(j)] * T[Size(b) * Size(k) + Size(j)];
        if (a == b) {
          if (!(sum > 0) || !std::isfinite(sum)) return false;
          T[Size(a) * Size(k) + Size(a)] = std::sqrt(sum);
        } else {
          T[Size(a) * Size(k) + Size(b)] = sum / T[Size(b) * Size(k) + Size(b)];
        }
      }
    }
    M_.assign(Size(k2) * Size(k2), 0.0);
    rhs_.resize(Size(k));
    bsol_.resize(Size(k));
    std::vector<double> &rhs = rhs_, &bsol = bsol_;
    for (int e = 0; e < k2; ++e) {
      // v = e-th unit vector: v1 = e < k, v2 otherwise.
      for (int a = 0; a < k; ++a) {
        double r = e == k + a ? 1.0 : 0.0;
        for (int j = 0; j < a; ++j)
          if (e == j) r += SYl(a, j) / SYl(j, j);
        rhs[Size(a)] = r;
      }
      // J J' b = rhs.
      for (int a = 0; a < k; ++a) {
        double sum = rhs[Size(a)];
        for (int j = 0; j < a; ++j) sum -= T[Size(a) * Size(k) + Size(j)] * bsol[Size(j)];
        bsol[Size(a)] = sum / T[Size(a) * Size(k) + Size(a)];
      }
      for (int a = k - 1; a >= 0; --a) {
        double sum = bsol[Size(a)];
        for (int j = a + 1; j < k; ++j) sum -= T[Size(j) * Size(k) + Size(a)] * bsol[Size(j)];
        bsol[Size(a)] = sum / T[Size(a) * Size(k) + Size(a)];
      }
      for (int j = 0; j < k; ++j) {
        double lb = 0.0;  // (L'b)_j
        for (int a = j + 1; a < k; ++a) lb += SYl(a, j) * bsol[Size(a)];
        const double v1 = e == j ? 1.0 : 0.0;
        M_[Size(j) * Size(k2) + Size(e)] = (lb - v1) / SYl(j, j);
        M_[Size(k + j) * Size(k2) + Size(e)] = bsol[Size(j)];
      }
    }
    for (double v : M_)
      if (!std::isfinite(v)) return false;
    return true;
  }

  int n_, m_;
  std::vector<double> S_, Y_;         // n by cap_, by rows
  std::vector<double> SS_, SY_, YY_;  // cap_ by cap_, by slot: SY_[a][b] = s_a'y_b
  std::vector<int> slots_;            // logical position -> slot
  std::vector<double> column_;        // scratch of Add
  mutable std::vector<double> acc_;   // scratch of TransposeTimes, 2m
  std::vector<double> M_;             // 2k by 2k, logical order
  std::vector<double> factor_, rhs_, bsol_;  // scratch of FormM
  int first_ = 0, count_ = 0;
  int cap_ = 0;  // the slots of storage, grown up to m_
  double theta_ = 1.0;
};

// Where a variable stands at the Cauchy point.
enum class Where : unsigned char { kFree, kAtLower, kAtUpper, kFixed };

// The generalized Cauchy point of the model at x (algorithm CP). Writes xc,
// c = W'(xc - x) (2k doubles) and where each variable stands at xc; d is
// scratch of n doubles. Variables are held at a bound where they stand on it
// and the gradient pushes outwards (or is zero), and where the path reaches
// their breakpoint before the model's minimum.
inline void CauchyPoint(const double *x, const double *g, const double *lower,
                        const double *upper, int n, const CompactMemory &memory, double *xc,
                        double *c, Where *where, double *d) {
  const int k2 = 2 * memory.count();
  const double theta = memory.theta();
  std::vector<double> p(static_cast<std::size_t>(k2), 0.0), w(p), v(p);
  std::vector<std::pair<double, int>> breaks;
  int unbounded = 0;  // variables that move along the path and meet no bound
  double f1 = 0.0;  // the model's slope along the path, -d'd at t = 0
  for (int i = 0; i < n; ++i) {
    xc[i] = x[i];
    d[i] = 0.0;
    const double gi = g[i];
    if (!(lower[i] < upper[i])) {
      where[i] = Where::kFixed;
    } else if (x[i] <= lower[i] && !(gi < 0)) {
      where[i] = Where::kAtLower;
    } else if (x[i] >= upper[i] && !(gi > 0)) {
      where[i] = Where::kAtUpper;
    } else {
      where[i] = Where::kFree;
      d[i] = -gi;
      double t = INFINITY;
      if (gi < 0 && std::isfinite(upper[i])) {
        t = (x[i] - upper[i]) / gi;
      } else if (gi > 0 && std::isfinite(lower[i])) {
        t = (x[i] - lower[i]) / gi;
      }
      if (t < INFINITY) {
        breaks.emplace_back(t, i);
      } else if (d[i] != 0) {
        ++unbounded;
      }
      f1 -= d[i] * d[i];
    }
  }
  for (int a = 0; a < k2; ++a) c[a] = 0.0;
  if (k2 > 0) memory.TransposeTimes(d, p.data());
  if (!(f1 < 0)) return;  // nothing moves along the path
  auto dot = [k2](const double *a, const double *b) {
    double sum = 0.0;
    for (int j = 0; j < k2; ++j) sum += a[j] * b[j];
    return sum;
  };
  double f2 = -theta * f1;
  if (k2 > 0) {
    memory.MulM(p.data(), v.data());
    f2 -= dot(p.data(), v.data());
  }
  const double f2_start = f2;
  const double eps = std::numeric_limits<double>::epsilon();
  double dt_min = -f1 / f2, t_old = 0.0;
  // Breakpoints in increasing order, ties by index: a heap, so that the path
  // is walked only as far as the minimum lies, not sorted whole.
  auto later = [](const std::pair<double, int> &a, const std::pair<double, int> &b) {
    return a.first > b.first || (a.first == b.first && a.second > b.second);
  };
  std::make_heap(breaks.begin(), breaks.end(), later);
  while (!breaks.empty()) {
    const double t = breaks.front().first;
    const int b = breaks.front().second;
    const double dt = t - t_old;
    if (dt_min < dt) break;
    std::pop_heap(breaks.begin(), breaks.end(), later);
    breaks.pop_back();
    // Variable b reaches its bound.
    const double bound = d[b] > 0 ? upper[b] : lower[b];
    where[b] = d[b] > 0 ? Where::kAtUpper : Where::kAtLower;
    xc[b] = bound;
    const double zb = bound - x[b];
    const double gb = g[b];
    for (int a = 0; a < k2; ++a) c[a] += dt * p[static_cast<std::size_t>(a)];
    double wmc = 0.0, wmp = 0.0, wmw = 0.0;
    if (k2 > 0) {
      memory.Row(b, w.data());
      memory.MulM(w.data(), v.data());
      wmc = dot(v.data(), c);
      wmp = dot(v.data(), p.data());
      wmw = dot(v.data(), w.data());
    }
    f1 = f1 + dt * f2 + gb * gb + theta * gb * zb - gb * wmc;
    f2 = f2 - theta * gb * gb - 2 * gb * wmp - gb * gb * wmw;
    // Rounding can drive f2 to zero or below once most variables are held:
    // keep it a small fraction of its start.
    f2 = std::max(eps * f2_start, f2);
    for (int a = 0; a < k2; ++a) p[static_cast<std::size_t>(a)] += gb * w[static_cast<std::size_t>(a)];
    d[b] = 0.0;
    dt_min = -f1 / f2;
    t_old = t;
  }
  // Past the last breakpoint nothing moves unless some variable has no
  // bound in its way: the slopes left are rounding.
  if (breaks.empty() && unbounded == 0) dt_min = 0.0;
  dt_min = std::max(0.0, dt_min);
  const double t_end = t_old + dt_min;
  for (int i = 0; i < n; ++i)
    if (where[i] == Where::kFree && d[i] != 0)
      xc[i] = Clamp(x[i] + t_end * d[i], lower[i], upper[i]);
  for (int a = 0; a < k2; ++a) c[a] += dt_min * p[static_cast<std::size_t>(a)];
}

// Solves A u = b in place (u in b), A of size k by k by rows, by Gaussian
// elimination with partial pivoting; false where a pivot is zero or not
// finite.
inline bool SolveDense(std::vector<double> &A, std::vector<double> &b, int k) {
  const std::size_t kk = static_cast<std::size_t>(k);
  for (std::size_t col = 0; col < kk; ++col) {
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < kk; ++r)
      if (std::fabs(A[r * kk + col]) > std::fabs(A[pivot * kk + col])) pivot = r;
    if (!(A[pivot * kk + col] != 0) || !std::isfinite(A[pivot * kk + col])) return false;
    if (pivot != col) {
      for (std::size_t j = 0; j < kk; ++j) std::swap(A[col * kk + j], A[pivot * kk + j]);
      std::swap(b[col], b[pivot]);
    }
    for (std::size_t r = col + 1; r < kk; ++r) {
      const double factor = A[r * kk + col] / A[col * kk + col];
      if (factor == 0) continue;
      for (std::size_t j = col; j < kk; ++j) A[r * kk + j] -= factor * A[col * kk + j];
      b[r] -= factor * b[col];
    }
  }
  for (std::size_t col = kk; col-- > 0;) {
    double sum = b[col];
    for (std::size_t j = col + 1; j < kk; ++j) sum -= A[col * kk + j] * b[j];
    b[col] = sum / A[col * kk + col];
  }
  return true;
}

// The subspace step from the Cauchy point: writes the end point xbar. With
// no pair held, or no free variable, it is xc itself. r is scratch of n
// doubles.
inline void SubspacePoint(const double *x, const double *g, const double *lower,
                          const double *upper, int n, const CompactMemory &memory,
                          const double *xc, const double *c, const Where *where, double *xbar,
                          double *r) {
  for (int i = 0; i < n; ++i) xbar[i] = xc[i];
  const int k = memory.count(), k2 = 2 * k;
  if (k == 0) return;
  const std::size_t size2 = static_cast<std::size_t>(k2);
  const double theta = memory.theta();
  std::vector<double> w(size2), Mc(size2), v(size2, 0.0), A(size2 * size2), u(size2);
  std::vector<double> weights(static_cast<std::size_t>(2 * memory.slots()));
  memory.MulM(c, Mc.data());
  memory.SlotWeights(Mc.data(), weights.data());
  int free = 0;
  for (int i = 0; i < n; ++i) free += where[i] == Where::kFree;
  if (free == 0) return;
  // r = Z'(g + theta (xc - x) - W M c) (0 for the held variables), and
  // W'ZZ'W into A: summed over the free variables, or as W'W less the held
  // ones where those are fewer.
  const bool by_free = free <= n - free;
  if (by_free) {
    std::fill(A.begin(), A.end(), 0.0);
  } else {
    memory.Gram(A.data());
  }
  for (int i = 0; i < n; ++i) {
    const bool is_free = where[i] == Where::kFree;
    r[i] = is_free ? g[i] + theta * (xc[i] - x[i]) - memory.RowDot(i, weights.data()) : 0.0;
    if (is_free == by_free) {
      memory.Row(i, w.data());
      const double sign = by_free ? 1.0 : -1.0;
      for (std::size_t a = 0; a < size2; ++a)
        for (std::size_t b = 0; b < size2; ++b) A[a * size2 + b] += sign * (w[a] * w[b]);
    }
  }
  memory.TransposeTimes(r, v.data());
  // d^ = -r / theta - Z'W u / theta^2 with (I - M W'ZZ'W / theta) u = M Z'W'r.
  memory.MulM(v.data(), u.data());
  std::vector<double> N(size2 * size2);
  std::vector<double> MA_col(size2), A_col(size2);
  for (std::size_t b = 0; b < size2; ++b) {
    for (std::size_t a = 0; a < size2; ++a) A_col[a] = A[a * size2 + b];
    memory.MulM(A_col.data(), MA_col.data());
    for (std::size_t a = 0; a < size2; ++a)
      N[a * size2 + b] = (a == b ? 1.0 : 0.0) - MA_col[a] / theta;
  }
  if (!SolveDense(N, u, k2)) return;
  memory.SlotWeights(u.data(), weights.data());
  double downhill = 0.0;
  for (int i = 0; i < n; ++i) {
    if (where[i] != Where::kFree) {
      downhill += (xbar[i] - x[i]) * g[i];
      continue;
    }
    r[i] = -r[i] / theta - memory.RowDot(i, weights.data()) / (theta * theta);  // r: d^ now
    xbar[i] = Clamp(xc[i] + r[i], lower[i], upper[i]);
    downhill += (xbar[i] - x[i]) * g[i];
  }
  if (!(downhill > 0)) return;
  // The projected point is not downhill from x: the step from xc cut back
  // at the first bound it meets.
  double alpha = 1.0;
  for (int i = 0; i < n; ++i) {
    if (where[i] != Where::kFree) continue;
    if (r[i] > 0 && std::isfinite(upper[i])) alpha = std::min(alpha, (upper[i] - xc[i]) / r[i]);
    if (r[i] < 0 && std::isfinite(lower[i])) alpha = std::min(alpha, (lower[i] - xc[i]) / r[i]);
  }
  alpha = std::max(0.0, alpha);
  for (int i = 0; i < n; ++i)
    if (where[i] == Where::kFree) xbar[i] = Clamp(xc[i] + alpha * r[i], lower[i], upper[i]);
}

// What the measure's pass learns besides of x and g in the box.
struct AtPoint {
  bool held = true;          // some variable is held at x
  double largest_g = NAN;    // max_i |g_i|
  double nearest = 0.0;      // min_i of x_i - l_i and u_i - x_i
};

// The projected gradient's measure |P(x - g) - x|_inf as
// ProjectedGradientNorm takes it (NaN where some g_i is), and in the same
// pass whether some variable is held at x (fixed, or on a bound that g
// pushes it against, or g_i = 0 there), the largest |g_i| and the distance
// to the nearest bound. From kVectorKernelLength on, the vector kernel of
// numerics/dense.h, with the same comparisons.
inline double MeasureHeld(const double *x, const double *g, const double *lower,
                          const double *upper, int n, AtPoint *at) {
  if (n >= 4) return MeasureAndHeld(x, g, lower, upper, n, &at->held, &at->largest_g, &at->nearest);
  double largest = 0.0, largest_g = 0.0, nearest = INFINITY;
  bool any = false;
  for (int i = 0; i < n; ++i) {
    const double gi = g[i];
    if (std::isnan(gi)) {
      at->held = true;
      return std::numeric_limits<double>::quiet_NaN();
    }
    any = any | !(lower[i] < upper[i]) | (x[i] <= lower[i] && !(gi < 0)) |
          (x[i] >= upper[i] && !(gi > 0));
    largest = std::max(largest, std::fabs(ProjectedComponent(x[i], gi, lower[i], upper[i])));
    largest_g = std::max(largest_g, std::fabs(gi));
    // An infinite bound's distance is +inf, or NaN where x is infinite too,
    // which std::min passes over (as the second argument).
    nearest = std::min(nearest, x[i] - lower[i]);
    nearest = std::min(nearest, upper[i] - x[i]);
  }
  at->held = any;
  at->largest_g = largest_g;
  at->nearest = nearest;
  return largest;
}

// Whether t < t_i for every breakpoint t_i < inf of the path x - t g, where
// no variable is held: t_i = (x_i - u_i) / g_i where g_i < 0 and u_i is
// finite, (x_i - l_i) / g_i where g_i > 0 and l_i is finite. This is the
// test t < min_i t_i with every quotient divided out, decided without the
// division where t |g_i| is clearly below |x_i - b_i|: there the product
// (2^-40 of slack, both numbers normal) shows t_i > t (1 + 2^-41), whose
// rounding stays above t. The other breakpoints are divided as before
// (from kVectorKernelLength on, by the vector kernel of numerics/dense.h,
// which screens blocks of lanes the same way).
//
// at, where given, is MeasureHeld's of x and g: where t max_i |g_i| is
// clearly below the distance to the nearest bound, every breakpoint passes
// the screen at once (each t |g_i| is at most that product, each |x_i - b_i|
// at least that distance), without a pass over the vectors.
inline bool BeforeFirstBreak(const double *x, const double *g, const double *lower,
                             const double *upper, int n, double t, const AtPoint *at = nullptr) {
  constexpr double kNormal = 0x1p-1000, kSlack = 1 + 0x1p-40;
  const bool screen = t >= kNormal && t < INFINITY;
  if (screen && at) {
    const double p = t * at->largest_g;
    if (p >= kNormal && p * kSlack < at->nearest) return true;
  }
  if (n >= bfgs::kVectorKernelLength) return BeforeBreaks(x, g, lower, upper, n, t);
  for (int i = 0; i < n; ++i) {
    const double gi = g[i];
    double gap;  // x_i - b_i, of the sign of g_i within the box
    bool inside;
    if (gi < 0 && std::isfinite(upper[i])) {
      gap = x[i] - upper[i];
      inside = x[i] < upper[i];
    } else if (gi > 0 && std::isfinite(lower[i])) {
      gap = x[i] - lower[i];
      inside = x[i] > lower[i];
    } else {
      continue;
    }
    if (screen && inside) {
      const double p = t * std::fabs(gi);
      if (p >= kNormal && p * kSlack < std::fabs(gap)) continue;
    }
    const double ti = gap / gi;
    if (ti < INFINITY && !(t < ti)) return false;
  }
  return true;
}

// The step of an iteration where no variable is held: the pairs' inverse H
// = B^-1 by the two-loop recursion of L-BFGS (bfgs.h), in place of steps 1
// and 2 where they give the same point. Where no variable stands held at x
// and the model's minimiser along the gradient path, at t* = g'g / g'Bg,
// comes before the first breakpoint, the Cauchy point holds no variable,
// and the subspace step over all of them ends at the model's minimiser
// x - H g (Byrd, Lu, Nocedal and Zhu, section 5: with no variable held the
// reduced model is the whole model). That needs no product with B: by
// Cauchy and Schwarz (g'g)^2 <= (g'Bg)(g'Hg), so t* <= g'Hg / g'g, which
// the recursion gives with the direction. The end point is projected into
// the box as in SubspacePoint. Writes xbar, d = xbar - x and its slope g'd
// (the driver's own, as Dot sums it) and returns true; false where the test
// does not show every variable free (a margin besides covers the rounding
// of the bound) or the projected point is not downhill, for the full steps
// 1 and 2 to decide. gg: g'g as Dot sums it.
// Where no bound is finite (constrained false) there is nothing to test
// and nothing to project: xbar = x + d.
//
// at: MeasureHeld's of x and g, read where constrained.
inline bool FreeStep(const double *x, const double *g, double gg, const double *lower,
                     const double *upper, int n, bfgs::LimitedInverse &inverse, double *xbar,
                     double *d, bool constrained, const AtPoint &at, double *slope) {
  if (!constrained) {
    const double model = inverse.Direction(g, d);
    if (!(model < 0) || !std::isfinite(model)) return false;
    *slope = bfgs::PointAndStep(xbar, d, x, g, n);
    return true;
  }
  if (at.held) return false;
  const double model = inverse.Direction(g, d);  // g'd = -g'Hg
  if (!(model < 0) || !std::isfinite(model)) return false;
  constexpr double kMargin = 1e-8;
  if (!BeforeFirstBreak(x, g, lower, upper, n, -model / gg * (1 + kMargin), &at)) return false;
  *slope = bfgs::BoxPointAndStep(xbar, d, x, lower, upper, g, n);
  return !(*slope > 0);
}

// Steps 1 and 2 where no pair is held, B = theta I, and the model's
// minimiser along -g comes before the first breakpoint: the Cauchy point is
// that minimiser and the subspace step adds nothing, xbar = P(x - t g) with
// t = -f1 / f2 formed as CauchyPoint forms it (f1 = -g'g summed in order,
// f2 = -theta f1) and its breakpoints tested as BeforeFirstBreak tests
// them. False for CauchyPoint to decide: where some variable is held (at,
// MeasureHeld's of x and g, read where constrained), where the path meets
// a bound first, or, with no bound finite, where some x_i is not finite.
inline bool SteepestPoint(const double *x, const double *g, const double *lower,
                          const double *upper, int n, double theta, bool constrained,
                          const AtPoint &at, double *xbar) {
  if (constrained && at.held) return false;
  double f1 = 0.0;
  for (int i = 0; i < n; ++i) {
    if (!constrained && !std::isfinite(x[i])) return false;
    const double di = -g[i];
    f1 -= di * di;
  }
  if (!(f1 < 0)) {
    std::copy(x, x + n, xbar);
    return true;
  }
  const double f2 = -theta * f1, dt = -f1 / f2;
  if (constrained && !BeforeFirstBreak(x, g, lower, upper, n, dt, &at)) return false;
  const double t = std::max(0.0, dt);
  for (int i = 0; i < n; ++i) {
    const double di = -g[i];
    xbar[i] = di == 0 ? x[i] : constrained ? Clamp(x[i] + t * di, lower[i], upper[i]) : x[i] + t * di;
  }
  return true;
}

// ProjectedGradientNorm where no bound is finite: |g|_inf, NaN where any
// g_i is.
inline double UnboundedMeasure(const double *g, int n) {
  double largest = 0.0;
  bool nan = false;
  for (int i = 0; i < n; ++i) {
    nan = nan || std::isnan(g[i]);
    largest = std::max(largest, std::fabs(g[i]));
  }
  return nan ? std::numeric_limits<double>::quiet_NaN() : largest;
}

// The largest a with l <= x + a d <= u.
inline double LargestStep(const double *x, const double *d, const double *lower,
                          const double *upper, int n) {
  double largest = INFINITY;
  for (int i = 0; i < n; ++i) {
    if (d[i] > 0 && std::isfinite(upper[i])) largest = std::min(largest, (upper[i] - x[i]) / d[i]);
    if (d[i] < 0 && std::isfinite(lower[i])) largest = std::min(largest, (lower[i] - x[i]) / d[i]);
  }
  return std::max(0.0, largest);
}

// Below this fraction of the gradients' size a change of the gradient is
// taken for rounding (forward differences carry about sqrt(eps) of it).
constexpr double kGradientNoise = 1e-7;

// The driver. x: n doubles, projected into the box and updated in place;
// lower, upper: n doubles each (-inf, +inf: no bound), lower[i] <= upper[i];
// m >= 1: the pairs held. Returns f at x.
template <class Run>
double BoundedQuasiNewton(Run &run, double *x, int n, const double *lower, const double *upper,
                          int m, Tolerances tol) {
  const std::size_t size = static_cast<std::size_t>(n);
  std::vector<double> g(size), d(size), xbar(size);
  // The full steps' storage, sized where they are first taken (a run whose
  // every step is free, or steepest without bounds, needs none).
  std::vector<double> xc, scratch;
  std::vector<double> c;  // 2k doubles, k the pairs held
  std::vector<Where> where;
  std::vector<double> trial_x(size), trial_g(size), best_x(size), best_g(size);
  // The pairs are held twice: as L-BFGS holds them, for FreeStep, and in
  // the compact form, which is kept up to date only while iterations need
  // it. Where it has missed pairs it is loaded again from the pairs (their
  // own s'y and y'y, as Add took them); after m iterations in a row by
  // FreeStep it is left to go stale, a load costing about what the m
  // updates it skipped would have.
  CompactMemory memory(n, m);
  bfgs::LimitedInverse inverse(n, m);
  int pairs = 0;  // the pairs held, in both forms
  std::vector<double> pair_sy, pair_yy;  // of the pairs held, oldest first
  bool compact_live = false;             // memory holds the pairs too
  // Iterations in a row by FreeStep, counted as if m had come before the
  // run: the compact form is kept up to date only once a full step has
  // been needed, so that a run whose every step is free makes none.
  int free_steps = m;
  auto clear_pairs = [&] {
    memory.Reset();
    inverse.Reset();
    pairs = 0;
    pair_sy.clear();
    pair_yy.clear();
  };
  // The compact form of the pairs held; false (the pairs cleared) where M
  // cannot be formed.
  auto load_compact = [&]() -> bool {
    if (compact_live) return true;
    memory.Reset();
    compact_live = true;
    if (pairs == 0) return true;
    std::vector<double> S(size * static_cast<std::size_t>(pairs)), Y(S.size());
    inverse.Export(S.data(), Y.data());
    bool formed = true;
    for (int k = 0; k < pairs; ++k)
      formed = memory.Add(&S[static_cast<std::size_t>(k) * size],
                          &Y[static_cast<std::size_t>(k) * size], pair_sy[static_cast<std::size_t>(k)],
                          pair_yy[static_cast<std::size_t>(k)], k + 1 == pairs);
    if (!formed) clear_pairs();
    return formed;
  };
  run.Begin();
  struct MetricReport {
    Run &run;
    int n;
    ~MetricReport() { run.Metric(nullptr, n); }
  } report{run, n};
  run.Box(lower, upper, n);
  bool constrained = false, boxed = true, all_fixed = n > 0;
  for (int i = 0; i < n; ++i) {
    x[i] = Clamp(x[i], lower[i], upper[i]);
    constrained = constrained || std::isfinite(lower[i]) || std::isfinite(upper[i]);
    boxed = boxed && std::isfinite(lower[i]) && std::isfinite(upper[i]);
    all_fixed = all_fixed && !(lower[i] < upper[i]);
  }

  double fx = run.Evaluate(x);
  if (all_fixed) {
    // The box is the one point x: its value is the answer, and no gradient
    // can say more.
    run.Ended(End::kAllFixed);
    return fx;
  }
  run.Gradient(x, fx, g.data(), n);
  double g_squares = bfgs::Dot(g.data(), g.data(), n);  // g'g at x
  // The last step, where the limited inverse keeps it (NextStep).
  const double *s = nullptr;
  wolfe::Settings settings;
  settings.c1 = 1e-3;
  bool stepped = false;
  double length = 1.0;  // the length of the last step
  bool cut_with_pairs = false;  // the last step: short of the model's, with pairs held
  double before = fx;
  for (;;) {
    // Where no bound is finite and the test is off, the measure |g|_inf is
    // taken only to tell a zero gradient, which g'g shows unless it
    // underflows.
    const bool measured = constrained || tol.projected_gradient >= 0 || !(g_squares != 0);
    AtPoint at;  // where constrained
    const double measure = !measured       ? g_squares
                           : constrained ? MeasureHeld(x, g.data(), lower, upper, n, &at)
                                         : UnboundedMeasure(g.data(), n);
    if (measure <= tol.projected_gradient) {
      run.Measured(measure, x, g.data(), n);
      run.Ended(End::kGradientTest);
      return fx;
    }
    if (stepped && before - fx < tol.f * std::max(1.0, std::fabs(fx))) {
      if (!cut_with_pairs) {
        run.Ended(End::kValueTest);
        return fx;
      }
      // The step fell short of the model's because the model was poor, not
      // because f is flat: the memory is cleared and the next iteration
      // made from the gradient path; its own value test ends the run.
      clear_pairs();
    } else if (stepped) {
      bool small = true;
      for (int i = 0; i < n && small; ++i)
        small = std::fabs(s[i]) < tol.x * std::max(1.0, std::fabs(x[i]));
      if (small) {
        run.Ended(End::kStepTest);
        return fx;
      }
    }
    if (!(measure > 0)) {
      run.Ended(End::kZeroGradient);
      return fx;
    }
    if (!run.Gate(fx, x, n) || !run.MayStep()) return fx;

    double slope = 0.0;
    const bool free_step = pairs > 0 && FreeStep(x, g.data(), g_squares, lower, upper, n, inverse,
                                                 xbar.data(), d.data(), constrained, at,
                                                 &slope);
    if (free_step) {
      if (free_steps < m) ++free_steps;  // counted up to m only: m may be INT_MAX
      if (free_steps >= m) compact_live = false;
    } else {
      // Without pairs no free step was possible, and none has failed.
      // Without pairs no free step was possible, so none failed: the empty
      // memory serves this step alone, and is kept up to date only once a
      // free step has failed.
      if (pairs > 0) free_steps = 0;
      load_compact();
      compact_live = free_steps < m;
    }
    if (!free_step && memory.count() == 0 && stepped) {
      // No pair scales the model: B = theta I with theta the projected
      // gradient's length over the last step's, so that the step to the
      // model's minimiser along the path is about as long as the last step, so that steps along a model without
      // curvature (a falling plane, a reset) grow from one search to the
      // next instead of starting from the unit model again.
      scratch.resize(size);
      for (int i = 0; i < n; ++i) scratch[i] = ProjectedComponent(x[i], g[i], lower[i], upper[i]);
      const double theta = bfgs::Norm(scratch.data(), n) / length;
      if (theta > 0 && std::isfinite(theta)) memory.Scale(theta);
    }
    if (!free_step && (memory.count() > 0 || !SteepestPoint(x, g.data(), lower, upper, n,
                                                            memory.theta(), constrained, at,
                                                            xbar.data()))) {
      xc.resize(size);
      scratch.resize(size);
      where.resize(size);
      c.resize(2 * static_cast<std::size_t>(memory.count()) + 1);
      CauchyPoint(x, g.data(), lower, upper, n, memory, xc.data(), c.data(), where.data(),
                  d.data());
      SubspacePoint(x, g.data(), lower, upper, n, memory, xc.data(), c.data(), where.data(),
                    xbar.data(), scratch.data());
    }
    // The sums of the iteration are the exact kernels' of L-BFGS (bfgs.h),
    // the same on every instruction set.
    if (!free_step) {
      for (int i = 0; i < n; ++i) d[i] = xbar[i] - x[i];
      slope = bfgs::Dot(g.data(), d.data(), n);
    }
    if (!(slope < 0)) {
      // The model gives no descent (rounding in a badly conditioned memory):
      // start again from the gradient path.
      if (pairs > 0) {
        clear_pairs();
        continue;
      }
      run.Ended(End::kZeroGradient);
      return fx;
    }
    // The first search has no pair to scale its step: from 1 / |d| and, in
    // a constrained problem, no further than the Cauchy point. Later ones
    // go no further than the box's edge along d, or 1 where that is nearer:
    // the edge is found only where the search weighs a step beyond 1.
    struct Edge {
      const double *x, *d, *lower, *upper;
      int n;
    } edge{x, d.data(), lower, upper, n};
    settings.max_step = !constrained ? INFINITY : 1.0;
    settings.max_step_of = nullptr;
    if (constrained && stepped) {
      settings.max_step_of = [](void *data) {
        const Edge &e = *static_cast<const Edge *>(data);
        return std::max(LargestStep(e.x, e.d, e.lower, e.upper, e.n), 1.0);
      };
      settings.max_step_data = &edge;
    }
    const double first = !stepped && !boxed ? std::min(1.0 / bfgs::Norm(d.data(), n), settings.max_step)
                                            : 1.0;
    double trial_f = fx, best_f = fx;
    bool have_best = false, at_best = false;
    bool xbar_taken = false;  // the trial at 1 took xbar's storage
    const wolfe::SearchResult found = wolfe::Search(
        fx, slope, first, settings,
        [&](double a) {
          if (a == 1.0 && !xbar_taken) {
            std::swap(trial_x, xbar);
            xbar_taken = true;
          } else if (n >= bfgs::kVectorKernelLength) {
            if (constrained) {
              BoxAlong(trial_x.data(), x, a, d.data(), lower, upper, n);
            } else {
              Along(trial_x.data(), x, a, d.data(), n);
            }
          } else if (constrained) {
            for (int i = 0; i < n; ++i) trial_x[i] = Clamp(x[i] + a * d[i], lower[i], upper[i]);
          } else {
            for (int i = 0; i < n; ++i) trial_x[i] = x[i] + a * d[i];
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
          return bfgs::Dot(trial_g.data(), d.data(), n);
        },
        [&] {
          std::swap(trial_x, best_x);
          std::swap(trial_g, best_g);
          best_f = trial_f;
          have_best = true;
        });
    if (found.outcome == wolfe::SearchOutcome::kFailed) {
      if (pairs > 0) {
        clear_pairs();
        continue;
      }
      run.Ended(End::kLineSearch);
      return fx;
    }

    cut_with_pairs = found.step < 1.0 && pairs > 0;
    before = fx;
    // s and y go straight into the storage of the limited inverse's next
    // pair, and x takes the new point, in one pass with the iteration's
    // sums.
    double *step = inverse.NextStep(), *change = inverse.NextChange();
    double sums[5];  // s's, y'y, s'y, g'g at the new point, g's
    bfgs::StepChangeAndSlope(step, change, x, best_x.data(), g.data(), best_g.data(), n, sums);
    std::swap(g, best_g);
    s = step;
    const double gs = sums[4], old_norm = g_squares;
    const double sy = sums[2], yy = sums[1], new_norm = sums[3], y_norm = yy;
    g_squares = new_norm;
    fx = best_f;
    stepped = true;
    const double moved = bfgs::NormOf(sums[0], step, n);
    if (moved > 0 && std::isfinite(moved)) length = moved;
    if (!run.Stepped(x, fx, n)) return fx;
    // The pair joins the memory where its curvature is safely positive and
    // the gradient change is more than the rounding of the gradients.
    const double eps = std::numeric_limits<double>::epsilon();
    const double noise = kGradientNoise * kGradientNoise * std::max(old_norm, new_norm);
    if (sy > 0 && sy > eps * -gs && y_norm > noise && std::isfinite(sy) && std::isfinite(yy)) {
      inverse.Commit(sy, yy);
      if (pairs == m) {
        pair_sy.erase(pair_sy.begin());
        pair_yy.erase(pair_yy.begin());
      } else {
        ++pairs;
      }
      pair_sy.push_back(sy);
      pair_yy.push_back(yy);
      if (compact_live && !memory.Add(step, change, sy, yy)) clear_pairs();
    }
  }
}

}  // namespace valley::bounded
