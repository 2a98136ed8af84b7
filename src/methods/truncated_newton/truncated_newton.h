// A truncated Newton method: line-search Newton-CG, after J. Nocedal and
// S. J. Wright, Numerical Optimization, 2nd ed., Springer 2006, section 7.1,
// Algorithm 7.1; the inexact Newton framework and its forcing sequence from
// R. S. Dembo, S. C. Eisenstat and T. Steihaug, "Inexact Newton methods",
// SIAM J. Numer. Anal. 19(2), 400-408, 1982, and R. S. Dembo and
// T. Steihaug, "Truncated-Newton algorithms for large-scale unconstrained
// optimization", Mathematical Programming 26, 190-212, 1983.
//
// At x_k with gradient g_k the Newton system H_k p = -g_k is solved by
// conjugate gradients from p = 0 (the inner iteration, of at most 2n
// products), up to the forcing tolerance
//   |r| <= eps_k = min(0.5, sqrt(|g_k|)) |g_k|,
// which makes the convergence superlinear. The inner iteration stops at the
// first direction q whose curvature q'H_k q is not positive: after some
// inner steps it hands back the iterate it has (a descent direction); at
// the very first one, q = -g_k, where the Hessian is negative along -g_k
// (at Himmelblau's start, where it is negative definite) it steps along -g_k
// by the length |g_k|^2 / |q'H_k q| that the curvature's size gives, and
// where the curvature is zero (a singular Hessian, one that is zero along
// -g_k) by the length of the last accepted step (1 at the start). A product
// that is not finite ends the inner iteration as negative curvature does.
//
// The step along p is found by the strong Wolfe search
// (numerics/wolfe_search.h) with c1 = 1e-4, c2 = 0.9 from the trial a = 1, the
// Newton step, or shorter where the quadratic through the last two values
// and the slope, 1.01 * 2 (f_k - f_{k-1}) / g_k'p (Nocedal and Wright
// (3.60)), has its minimiser below 1: after a step that fell far more than
// the model promised now, the Newton step is often too long. No trial point that is not finite is evaluated, nor accepted
// (methods/wolfe_line_step.h). A failed search along p is tried again along
// -g_k at the length of the last step; one along -g_k ends the run.
//
// Products H_k v come from the run: the host's Hessian-vector product, or
// the host's Hessian (taken once at x_k, then multiplied), or else a
// forward difference of gradients,
//   H_k v ~ (g(x_k + h v) - g_k) / h,  h = cbrt(eps) max(1, |x_k|) / |v|,
// one gradient per product (the step cbrt(eps) rather than sqrt(eps): the
// gradient may itself be a difference, whose error would swamp a smaller
// step). The run's side of it:
//   Curvature CurvatureSource() const;
//   void HessianTimes(double *x, const double *v, double *hv, int n);  // kProducts
//   void Hessian(double *x, double **H, int n);                         // kHessian
//   void Gradient(double *x, double *g, int n);                         // kDifferences
//
// The tests are those of the library's BFGS driver (methods/bfgs/bfgs.h),
// with -g'p / 2 the decrease the Newton model promises: the first-order
// measure at most tol_g and -g'p / 2 <= tol_g^2 max(1, |f|); the value, the
// step and the zero-gradient tests; a failed search along -g.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "methods/bfgs/bfgs.h"
#include "methods/run.h"
#include "methods/wolfe_line_step.h"
#include "numerics/measure.h"
#include "numerics/wolfe_search.h"
#include "numerics/work_storage.h"

namespace valley::methods {

// Where a run's Hessian-vector products come from.
enum class Curvature {
  kProducts,     // the host's Hessian-vector product
  kHessian,      // the host's Hessian, taken once per iterate
  kDifferences,  // forward differences of gradients
};

struct NewtonCgTolerances {
  double x, f, g;
  double norm = 0;  // the gradient test's norm: 0, the scaled measure (GradientTest)
};

inline wolfe::Settings NewtonCgSearchSettings() {
  wolfe::Settings s;
  s.c1 = 1e-4;
  s.c2 = 0.9;
  return s;
}

namespace detail {

// The products H_k v at one iterate, from the source the run offers.
template <class Run>
class HessianProducts {
 public:
  HessianProducts(Run &run, int n)
      : run_(run), n_(n), source_(run.CurvatureSource()), point_(static_cast<std::size_t>(n)),
        gradient_(static_cast<std::size_t>(n)), probe_(static_cast<std::size_t>(n)),
        probe_g_(static_cast<std::size_t>(n)), H_(source_ == Curvature::kHessian ? n : 0) {
    if (source_ == Curvature::kHessian) H_.AllocateRows();
  }

  // The iterate the next products are taken at, with its gradient.
  void At(const double *x, const double *g) {
    std::copy(x, x + n_, point_.begin());
    std::copy(g, g + n_, gradient_.begin());
    if (source_ == Curvature::kHessian) run_.Hessian(point_.data(), H_.get(), n_);
  }

  void Times(const double *v, double *hv) {
    const int n = n_;
    switch (source_) {
      case Curvature::kProducts:
        run_.HessianTimes(point_.data(), v, hv, n);
        return;
      case Curvature::kHessian:
        for (int i = 0; i < n; ++i) hv[i] = bfgs::Dot(H_[i], v, n);
        return;
      case Curvature::kDifferences: {
        static const double factor = std::cbrt(std::numeric_limits<double>::epsilon());
        const double h = factor * std::max(1.0, bfgs::Norm(point_.data(), n)) /
                         bfgs::Norm(v, n);
        for (int i = 0; i < n; ++i) probe_[i] = point_[i] + h * v[i];
        bool finite = std::isfinite(h);
        for (int i = 0; i < n && finite; ++i) finite = std::isfinite(probe_[i]);
        if (!finite) {
          std::fill(hv, hv + n, std::numeric_limits<double>::quiet_NaN());
          return;
        }
        run_.Gradient(probe_.data(), probe_g_.data(), n);
        // The represented step along each coordinate is what it is; the
        // product takes the one h that was asked for.
        for (int i = 0; i < n; ++i) hv[i] = (probe_g_[i] - gradient_[i]) / h;
        return;
      }
    }
  }

 private:
  Run &run_;
  int n_;
  Curvature source_;
  std::vector<double> point_, gradient_, probe_, probe_g_;
  RowMatrix H_;
};

}  // namespace detail

// The inner iteration's count of products at most, per outer iteration.
inline int NewtonCgInnerLimit(int n) { return 2 * std::max(n, 1); }

// The driver. x: n doubles, updated in place; returns f at x.
template <class Run>
double TruncatedNewton(Run &run, double *x, int n, NewtonCgTolerances tol) {
  const std::size_t size = static_cast<std::size_t>(n);
  std::vector<double> g(size), p(size), s(size), r(size), q(size), hq(size);
  WolfeLineStep line(n);
  detail::HessianProducts<Run> products(run, n);
  const wolfe::Settings settings = NewtonCgSearchSettings();
  run.Begin();
  const GradientTest test{tol.g, tol.norm};

  double fx = run.Evaluate(x);
  run.Gradient(x, fx, g.data(), n);
  bool stepped = false;
  double before = fx;
  double length = 1.0;  // the length of the last accepted step
  for (;;) {
    // The gradient test needs the Newton model's decrease -g'p / 2, so the
    // direction comes first; at a zero gradient there is nothing to solve.
    const double gnorm = bfgs::Norm(g.data(), n);
    bool steepest = false;
    std::fill(p.begin(), p.end(), 0.0);
    if (gnorm > 0 && std::isfinite(gnorm)) {
      products.At(x, g.data());
      const double forcing = std::min(0.5, std::sqrt(gnorm)) * gnorm;
      for (int i = 0; i < n; ++i) {
        r[i] = g[i];
        q[i] = -g[i];
      }
      double rr = gnorm * gnorm;
      const int limit = NewtonCgInnerLimit(n);
      for (int j = 0; j < limit; ++j) {
        products.Times(q.data(), hq.data());
        const double curvature = bfgs::Dot(q.data(), hq.data(), n);
        if (!(curvature > 0) || !std::isfinite(curvature)) {
          if (j == 0) {
            // Along -g itself: by the size of the curvature where it has one,
            // else by the last step's length.
            const double a = curvature < 0 && std::isfinite(curvature)
                                 ? rr / -curvature
                                 : length / gnorm;
            for (int i = 0; i < n; ++i) p[i] = a * q[i];
            steepest = true;
          }
          break;
        }
        const double alpha = rr / curvature;
        for (int i = 0; i < n; ++i) {
          p[i] += alpha * q[i];
          r[i] += alpha * hq[i];
        }
        const double rr_new = bfgs::Dot(r.data(), r.data(), n);
        if (!(std::sqrt(rr_new) > forcing)) break;
        const double beta = rr_new / rr;
        rr = rr_new;
        for (int i = 0; i < n; ++i) q[i] = -r[i] + beta * q[i];
      }
    }
    double slope = bfgs::Dot(g.data(), p.data(), n);
    if (!(slope < 0) && gnorm > 0 && std::isfinite(gnorm)) {
      // Rounding in the inner iteration gave no descent: along -g.
      for (int i = 0; i < n; ++i) p[i] = -(length / gnorm) * g[i];
      steepest = true;
      slope = bfgs::Dot(g.data(), p.data(), n);
    }
    if (bfgs::OwnTestsEnd(run, test, tol.f, tol.x, x, g.data(), fx, s, slope, stepped, before,
                          n, !steepest))
      return fx;
    if (!run.Gate(fx, x, n) || !run.MayStep()) return fx;

    double first = 1.0;
    if (stepped) {
      const double quadratic = 1.01 * 2 * (fx - before) / slope;
      if (quadratic > 0 && quadratic < 1) first = quadratic;
    }
    wolfe::SearchResult found = line.Search(run, x, fx, p.data(), slope, first, settings);
    if (found.outcome == wolfe::SearchOutcome::kFailed && !steepest) {
      for (int i = 0; i < n; ++i) p[i] = -(length / gnorm) * g[i];
      slope = bfgs::Dot(g.data(), p.data(), n);
      steepest = true;
      if (slope < 0) found = line.Search(run, x, fx, p.data(), slope, 1.0, settings);
    }
    if (found.outcome == wolfe::SearchOutcome::kFailed) {
      run.Ended(End::kLineSearch);
      return fx;
    }

    before = fx;
    const double *xn = line.point(), *gn = line.gradient();
    for (int i = 0; i < n; ++i) {
      s[i] = xn[i] - x[i];
      x[i] = xn[i];
      g[i] = gn[i];
    }
    fx = line.value();
    stepped = true;
    const double moved = bfgs::Norm(s.data(), n);
    if (moved > 0 && std::isfinite(moved)) length = moved;
    if (!run.Stepped(x, fx, n)) return fx;
  }
}

}  // namespace valley::methods
