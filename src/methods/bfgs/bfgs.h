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
#include <utility>
#include <vector>

#include "methods/run.h"
#include "numerics/measure.h"
#include "numerics/stopping.h"
#include "numerics/wolfe_search.h"
#include "numerics/work_storage.h"

namespace valley::bfgs {

// a'b, summed in eight interleaved partial sums (element i into sum i mod 8,
// the remainder into the first ones) that are then added pairwise. The
// order is fixed, so the result is the same on every machine; eight
// independent chains of additions keep the adder busy where one chain would
// wait for each addition in turn, which at large n is most of the time the
// methods spend outside the objective.
inline double Dot(const double *a, const double *b, int n) {
  double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) s[k] += a[i + k] * b[i + k];
  for (int k = 0; i < n; ++i, ++k) s[k] += a[i] * b[i];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// d_i = update(i, d_i) for every i, and in the same pass w'd of the updated
// d, summed exactly as Dot sums it: one pass over memory instead of two,
// with the same result bit for bit.
template <class Update>
double UpdateAndDot(double *d, const double *w, int n, Update &&update) {
  double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) {
      d[i + k] = update(i + k, d[i + k]);
      s[k] += w[i + k] * d[i + k];
    }
  for (int k = 0; i < n; ++i, ++k) {
    d[i] = update(i, d[i]);
    s[k] += w[i] * d[i];
  }
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// The 2-norm, scaled so that it overflows only where the norm itself does:
// the plain sum of squares where that is safely within range, a pass for
// the largest element and a scaled sum where it is not.
inline double Norm(const double *v, int n) {
  const double squares = Dot(v, v, n);
  if (squares > 1e-290 && squares < 1e290) return std::sqrt(squares);
  double scale = 0.0;
  for (int i = 0; i < n; ++i) scale = std::max(scale, std::fabs(v[i]));
  if (!(scale > 0) || !std::isfinite(scale)) return scale;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += (v[i] / scale) * (v[i] / scale);
  return scale * std::sqrt(sum);
}

// The dense inverse-Hessian estimate of BFGS.
class DenseInverse {
 public:
  explicit DenseInverse(int n) : n_(n), H_(n), Hy_(static_cast<std::size_t>(n)) {
    H_.AllocateRows();
    Reset();
  }

  void Reset() {
    H_.SetIdentity();
    identity_ = true;
  }
  bool Identity() const { return identity_; }

  // d = -H g.
  void Direction(const double *g, double *d) const {
    for (int i = 0; i < n_; ++i) {
      const double *row = H_[i];
      double sum = 0.0;
      for (int j = 0; j < n_; ++j) sum += row[j] * g[j];
      d[i] = -sum;
    }
  }

  // The update with the step s and the gradient change y; skipped where the
  // curvature y's is not positive (a step that met sufficient decrease only),
  // which would make H indefinite.
  void Update(const double *s, const double *y) {
    const double sy = Dot(s, y, n_);
    const double yy = Dot(y, y, n_);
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
      for (int j = 0; j < n_; ++j)
        row[j] += ss_factor * (si * s[j]) - rho * (hyi * s[j] + si * Hy[j]);
    }
  }

  double *const *Rows() const { return H_.get(); }

 private:
  int n_;
  RowMatrix H_;
  std::vector<double> Hy_;
  bool identity_ = true;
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
  //   b = rho_k y_k'r, r += (a_k - b) s_k (oldest to newest); d = -r.
  // Each update of d is made in the same pass as the dot product the next
  // step needs (UpdateAndDot), so the recursion reads the pairs once.
  void Direction(const double *g, double *d) {
    for (int i = 0; i < n_; ++i) d[i] = g[i];
    if (count_ == 0) {
      for (int i = 0; i < n_; ++i) d[i] = -d[i];
      return;
    }
    double *alpha = alpha_.data();
    alpha[count_ - 1] = At(count_ - 1).rho * Dot(At(count_ - 1).s.data(), d, n_);
    for (int k = count_ - 1; k > 0; --k) {
      const double a = alpha[k];
      const double *y = At(k).y.data();
      const Pair &older = At(k - 1);
      alpha[k - 1] = older.rho * UpdateAndDot(d, older.s.data(), n_,
                                              [a, y](int i, double v) { return v - a * y[i]; });
    }
    // The oldest pair's correction and the scaling, then the first product
    // of the second loop.
    const double a0 = alpha[0], gamma = gamma_;
    const double *y0 = At(0).y.data();
    double product = UpdateAndDot(d, y0, n_, [a0, y0, gamma](int i, double v) {
      return (v - a0 * y0[i]) * gamma;
    });
    for (int k = 0; k < count_; ++k) {
      const Pair &p = At(k);
      const double c = alpha[k] - p.rho * product;
      const double *s = p.s.data();
      if (k + 1 < count_) {
        product = UpdateAndDot(d, At(k + 1).y.data(), n_,
                               [c, s](int i, double v) { return v + c * s[i]; });
      } else {
        for (int i = 0; i < n_; ++i) d[i] = -(d[i] + c * s[i]);
      }
    }
  }

  void Update(const double *s, const double *y) {
    const double sy = Dot(s, y, n_);
    const double yy = Dot(y, y, n_);
    if (!(sy > 0) || !(yy > 0) || !std::isfinite(sy) || !std::isfinite(yy)) return;
    if (pairs_.size() < static_cast<std::size_t>(m_)) {
      pairs_.emplace_back();
      Pair &p = pairs_.back();
      p.s.resize(static_cast<std::size_t>(n_));
      p.y.resize(static_cast<std::size_t>(n_));
      // One coefficient of the recursion per pair held, grown with them:
      // sized by m up front, a memory of INT_MAX would ask for 16 GiB.
      alpha_.push_back(0.0);
    }
    // Oldest pair out, newest in: a ring over the pairs held.
    const int held = static_cast<int>(pairs_.size());
    newest_ = (newest_ + 1) % held;
    Pair &p = pairs_[static_cast<std::size_t>(newest_)];
    std::copy(s, s + n_, p.s.begin());
    std::copy(y, y + n_, p.y.begin());
    p.rho = 1.0 / sy;
    gamma_ = sy / yy;
    count_ = std::min(count_ + 1, held);
  }

  double *const *Rows() const { return nullptr; }

  // The pairs in use, oldest first: s_k into s[k*n ..], y_k into y[k*n ..].
  // Returns how many.
  int Export(double *s, double *y) const {
    for (int k = 0; k < count_; ++k) {
      const Pair &p = At(k);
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
  // k = 0 is the oldest of the count_ pairs in use, count_ - 1 the newest.
  const Pair &At(int k) const {
    const int held = static_cast<int>(pairs_.size());
    return pairs_[static_cast<std::size_t>(((newest_ - (count_ - 1 - k)) % held + held) % held)];
  }

  int n_, m_;
  std::vector<Pair> pairs_;
  std::vector<double> alpha_;  // as many as pairs_
  int newest_ = -1, count_ = 0;
  double gamma_ = 1.0;
};

// Below this fraction of the gradients' size a change of the gradient is
// taken for rounding (forward differences carry about sqrt(eps) of it).
constexpr double kGradientNoise = 1e-7;

struct Tolerances {
  double x, f, g;
  double norm = 0;  // the gradient test's norm: 0, the scaled measure (GradientTest)
};

// The driver over a run and an inverse estimate (DenseInverse or
// LimitedInverse). x: n doubles, updated in place; returns f at x.
template <class Run, class Inverse>
double Minimize(Run &run, double *x, int n, Inverse &inverse, Tolerances tol) {
  const std::size_t size = static_cast<std::size_t>(n);
  std::vector<double> g(size), d(size), s(size), y(size);
  // The trial point and its gradient, and the lowest decreasing trial so
  // far: swapped, not copied, when a trial becomes the lowest.
  std::vector<double> trial_x(size), trial_g(size), best_x(size), best_g(size);
  run.Begin();
  const GradientTest test{tol.g, tol.norm};
  // However the run ends, the run is shown the estimate it ended with.
  struct MetricReport {
    Run &run;
    const Inverse &inverse;
    int n;
    ~MetricReport() { run.Metric(inverse.Rows(), n); }
  } report{run, inverse, n};

  double fx = run.Evaluate(x);
  run.Gradient(x, fx, g.data(), n);
  const wolfe::Settings settings;
  bool stepped = false;  // a step was made: the value and step tests apply
  double before = fx;    // f before the last step
  double length = 1.0;   // the length of the last step
  for (;;) {
    inverse.Direction(g.data(), d.data());
    double slope = Dot(g.data(), d.data(), n);
    if (!(slope < 0) && !inverse.Identity()) {
      // Not a descent direction (rounding in a badly conditioned estimate):
      // start again from the identity.
      inverse.Reset();
      inverse.Direction(g.data(), d.data());
      slope = Dot(g.data(), d.data(), n);
    }
    // The gradient test: small on the scale of the point and the value, and
    // the decrease -g'd / 2 that the quadratic model promises along d small
    // beside the value too. The second part keeps a point with a large value
    // and a gradient that is small only beside that value (f = 1e12 and a
    // gradient of 1e6, say) from passing at the start, where the model is
    // the identity; near a minimiser it is implied by the first. With a
    // gradient norm asked for, the caller's test alone (GradientTest).
    if (const double m = test.Measure(g.data(), x, fx, n); test.Holds(m, slope, fx)) {
      run.Measured(m, x, g.data(), n);
      run.Ended(End::kGradientTest);
      return fx;
    }
    if (stepped) {
      if (before - fx < tol.f * std::max(1.0, std::fabs(fx))) {
        run.Ended(End::kValueTest);
        return fx;
      }
      bool small = true;
      for (int i = 0; i < n && small; ++i)
        small = std::fabs(s[i]) < tol.x * std::max(1.0, std::fabs(x[i]));
      if (small) {
        run.Ended(End::kStepTest);
        return fx;
      }
    }
    // A zero gradient (or one that is not a number) ends the run as well;
    // the final check then says whether the point is a minimiser or a saddle.
    if (!(slope < 0)) {
      run.Ended(End::kZeroGradient);
      return fx;
    }
    if (!run.Gate(fx, x, n) || !run.MayStep()) return fx;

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
          for (int i = 0; i < n; ++i) trial_x[i] = x[i] + a * d[i];
          at_best = have_best && !PointsDiffer(trial_x.data(), best_x.data(), n);
          if (at_best) {
            trial_f = best_f;
          } else if (!PointsDiffer(trial_x.data(), x, n)) {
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
    const double old_norm = Norm(g.data(), n);
    for (int i = 0; i < n; ++i) {
      s[i] = best_x[i] - x[i];
      y[i] = best_g[i] - g[i];
      x[i] = best_x[i];
      g[i] = best_g[i];
    }
    fx = best_f;
    stepped = true;
    const double moved = Norm(s.data(), n);
    if (moved > 0 && std::isfinite(moved)) length = moved;
    if (!run.Stepped(x, fx, n)) return fx;
    // A gradient change within the rounding of the gradients themselves
    // (finite differences on a plane, say) says nothing of the curvature:
    // the estimate keeps what it had.
    const double gradient_scale = std::max(old_norm, Norm(g.data(), n));
    if (Norm(y.data(), n) > kGradientNoise * gradient_scale)
      inverse.Update(s.data(), y.data());
  }
}

}  // namespace valley::bfgs
