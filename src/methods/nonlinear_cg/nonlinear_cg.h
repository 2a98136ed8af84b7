// Nonlinear conjugate gradients with the Polak-Ribière-Polyak ratio kept
// non-negative (PR+), over a strong Wolfe line search.
//
//   E. Polak and G. Ribière, "Note sur la convergence de méthodes de
//   directions conjuguées", Revue française d'informatique et de recherche
//   opérationnelle 3(16), 35-43, 1969; B. T. Polyak, "The conjugate gradient
//   method in extremal problems", USSR Comp. Math. and Math. Physics 9(4),
//   94-112, 1969;
//   J. C. Gilbert and J. Nocedal, "Global convergence properties of
//   conjugate gradient methods for optimization", SIAM J. Optim. 2(1),
//   21-42, 1992 (beta+ = max(0, beta_PR));
//   J. Nocedal and S. J. Wright, Numerical Optimization, 2nd ed., Springer
//   2006, sections 5.2 (the method, its restarts) and 3.5 (the first trial
//   step of each search).
//
// From x_k with gradient g_k and direction d_k the search finds a step a_k
// meeting the strong Wolfe conditions with c1 = 1e-4 and c2 = 0.15: a
// little looser than Nocedal and Wright's 0.1 for conjugate gradients, far
// tighter than scipy's 0.4 (on the Moré-Garbow-Hillstrom problems with
// difference gradients, 0.15 took the fewest evaluations of 0.1 to 0.4
// while solving as many); then
//   beta = max(0, g_{k+1}'(g_{k+1} - g_k) / g_k'g_k),
//   d_{k+1} = -g_{k+1} + beta d_k,
// set back to -g_{k+1} where that is not a descent direction and where
// consecutive gradients are far from orthogonal (|g_{k+1}'g_k| >= 0.2
// |g_{k+1}|^2, Powell's restart test, Nocedal and Wright (5.52)). There is
// no restart every n steps: beta+ = 0 restarts wherever the ratio turns
// negative, and a fixed period only cost evaluations on the test problems.
//
// Every trial step is free of the scale of the objective: the first search
// tries a step of length 1 in x (1 / |g_0| along -g_0), and each later one
// the minimiser along d_k of the quadratic whose curvature is the last
// step's, kappa = y's / s's (s the step, y the change of the gradient over
// it: the Barzilai-Borwein step along d_k),
//   a_0 = -phi'(0) / (kappa d_k'd_k);
// where kappa is not positive, the quadratic through f_{k-1}, f_k and the
// slope phi'(0), a_0 = 1.01 * 2 (f_k - f_{k-1}) / phi'(0) (Nocedal and
// Wright (3.60)); where that is no positive finite number either (a step
// that lowered f by nothing the doubles can show), a_{k-1} g_{k-1}'d_{k-1}
// / g_k'd_k (their (3.59)). None caps the step at 1, so f scaled by 1e-50
// takes the very steps f does. (J. Barzilai and J. M. Borwein, "Two-point
// step size gradient methods", IMA J. Numer. Anal. 8, 141-148, 1988.) On a plateau the search finds no lower value: a
// trial whose value equals f(x) never counts as a decrease, so the steps do
// not grow along equal values; a trial point that is not finite is never
// evaluated (methods/wolfe_line_step.h). A failed search along a conjugate
// direction is tried again along -g; one along -g ends the run.
//
// The tests are those of the library's BFGS driver (methods/bfgs/bfgs.h),
// so that their verdicts compare: the first-order measure
// max_i |g_i| max(1, |x_i|) / max(1, |f|) at most tol_g together with
// -g'd / 2 <= tol_g^2 max(1, |f|); the value test (a step lowered f by less
// than tol_f max(1, |f|)); the step test (every coordinate moved by less
// than tol_x max(1, |x_i|)); a zero gradient (or one that is not a number);
// a failed search along -g. Negative or NaN tolerances switch a test off;
// every step lowers f strictly, so the run ends all the same.
//
// The run type is the one BFGS runs over (methods/run.h): Evaluate,
// Gradient(x, fx, g, n), Begin, Gate, MayStep, Stepped, Ended, Measured.
#pragma once

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "methods/bfgs/bfgs.h"
#include "methods/run.h"
#include "methods/wolfe_line_step.h"
#include "numerics/measure.h"
#include "numerics/wolfe_search.h"

namespace valley::methods {

struct CgTolerances {
  double x, f, g;
  double norm = 0;  // the gradient test's norm: 0, the scaled measure (GradientTest)
};

// The line search settings of the conjugate-gradient driver.
inline wolfe::Settings CgSearchSettings() {
  wolfe::Settings s;
  s.c1 = 1e-4;
  s.c2 = 0.15;
  return s;
}

// The driver. x: n doubles, updated in place; returns f at x.
template <class Run>
double NonlinearCg(Run &run, double *x, int n, CgTolerances tol) {
  const std::size_t size = static_cast<std::size_t>(n);
  constexpr bool kHold = bfgs::HoldsGradients<Run>;
  std::vector<double> g(size), d(size), s(size);
  WolfeLineStep line(n);
  const wolfe::Settings settings = CgSearchSettings();
  run.Begin();
  const GradientTest test{tol.g, tol.norm};
  // The reports are handed what the driver holds (bfgs.h, HoldsGradients):
  // the line search's arrays of the last gradient, and the step s.
  struct NoHold {
    explicit NoHold(Run &) {}
  };
  [[maybe_unused]] std::conditional_t<kHold, bfgs::HoldFor<Run>, NoHold> hold{run};
  [[maybe_unused]] const double *since_gate = nullptr;  // the step since the last gate

  double fx = run.Evaluate(x);
  run.Gradient(x, fx, g.data(), n);
  for (int i = 0; i < n; ++i) d[i] = -g[i];
  bool steepest = true;   // d is -g
  bool stepped = false;   // a step was made: the value and step tests apply
  double before = fx;     // f before the last step
  double last_step = 0;   // the last accepted a
  double last_slope = 0;  // g'd where it was taken
  double curvature = 0;   // y's / s's of the last step
  for (;;) {
    double slope = bfgs::Dot(g.data(), d.data(), n);
    if (!(slope < 0) && !steepest) {
      for (int i = 0; i < n; ++i) d[i] = -g[i];
      steepest = true;
      slope = bfgs::Dot(g.data(), d.data(), n);
    }
    if (bfgs::OwnTestsEnd(run, test, tol.f, tol.x, x, g.data(), fx, s, slope, stepped, before,
                          n, false))
      return fx;
    if constexpr (kHold) {
      if (!run.GateAfter(fx, x, n, since_gate) || !run.MayStep()) return fx;
      since_gate = nullptr;
    } else {
      if (!run.Gate(fx, x, n) || !run.MayStep()) return fx;
    }

    double first;
    if (!stepped) {
      first = 1.0 / bfgs::Norm(d.data(), n);
    } else {
      first = -slope / (curvature * bfgs::Dot(d.data(), d.data(), n));
      if (!(first > 0) || !std::isfinite(first)) first = 1.01 * 2 * (fx - before) / slope;
      if (!(first > 0) || !std::isfinite(first)) first = last_step * (last_slope / slope);
    }
    if (!(first > 0) || !std::isfinite(first)) first = 1.0 / bfgs::Norm(d.data(), n);
    if (!(first > 0) || !std::isfinite(first)) first = 1.0;

    const wolfe::SearchResult found = line.Search(run, x, fx, d.data(), slope, first, settings);
    if (found.outcome == wolfe::SearchOutcome::kFailed) {
      if (steepest) {
        run.Ended(End::kLineSearch);
        return fx;
      }
      for (int i = 0; i < n; ++i) d[i] = -g[i];
      steepest = true;
      continue;
    }

    // The step, and the ratio from the old and the new gradient.
    const double *xn = line.point(), *gn = line.gradient();
    const double old_gg = bfgs::Dot(g.data(), g.data(), n);
    // The curvature along the step, y's / s's, from the gradients at its ends.
    double sy = 0.0, ss = 0.0;
    for (int i = 0; i < n; ++i) {
      const double si = xn[i] - x[i];
      sy += si * (gn[i] - g[i]);
      ss += si * si;
    }
    curvature = sy / ss;
    double new_old = 0.0, new_new = 0.0;
    for (int i = 0; i < n; ++i) {
      new_old += gn[i] * g[i];
      new_new += gn[i] * gn[i];
    }
    before = fx;
    for (int i = 0; i < n; ++i) {
      s[i] = xn[i] - x[i];
      x[i] = xn[i];
    }
    fx = line.value();
    stepped = true;
    last_step = found.step;
    last_slope = slope;
    double beta = (new_new - new_old) / old_gg;
    if (!(beta > 0) || !std::isfinite(beta)) beta = 0;
    if (std::fabs(new_old) >= 0.2 * new_new) beta = 0;
    for (int i = 0; i < n; ++i) {
      g[i] = gn[i];
      d[i] = -g[i] + beta * d[i];
    }
    steepest = beta == 0;
    if constexpr (kHold) {
      since_gate = s.data();
      if (!run.SteppedBy(x, fx, n, s.data())) return fx;
    } else {
      if (!run.Stepped(x, fx, n)) return fx;
    }
  }
}

}  // namespace valley::methods
