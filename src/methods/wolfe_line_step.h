// One strong Wolfe line search (numerics/wolfe_search.h, Moré and Thuente 1994)
// from a point x along a direction d, with the bookkeeping that the
// conjugate-gradient and truncated Newton drivers share: the trial point and
// its gradient, the lowest trial that decreased enough so far (swapped in,
// not copied), trials that round to the start or to that lowest point taken
// again without a call, and no call at all at a trial point that is not
// finite. A trial that took a gradient the run holds (bfgs::HoldsGradients)
// is never written over while it is the last: the next trial takes other
// arrays.
//
// A trial point with an infinite or NaN coordinate (a step that overflowed,
// or a direction that did) is never handed to the objective: its value is
// taken as +inf, which the search treats as a trial that failed sufficient
// decrease, so it brackets the step below it and bisects towards the start.
// The point a search hands back is therefore always finite, and its value
// finite and strictly below f(x).
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "methods/bfgs/bfgs.h"
#include "numerics/stopping.h"
#include "numerics/wolfe_search.h"

namespace valley::methods {

class WolfeLineStep {
 public:
  explicit WolfeLineStep(int n)
      : n_(n), trial_x_(static_cast<std::size_t>(n)), trial_g_(static_cast<std::size_t>(n)),
        best_x_(static_cast<std::size_t>(n)), best_g_(static_cast<std::size_t>(n)) {}

  // f0 = f(x), slope = g(x)'d < 0, first: the first trial step, > 0. On
  // kAccepted or kDecreased, point(), gradient() and value() hold the step's
  // point, its gradient and its value.
  template <class Run>
  wolfe::SearchResult Search(Run &run, const double *x, double f0, const double *d, double slope,
                       double first, const wolfe::Settings &settings) {
    const int n = n_;
    double trial_f = f0;
    best_f_ = f0;
    bool have_best = false, at_best = false;
    return wolfe::Search(
        f0, slope, first, settings,
        [&](double a) {
          if constexpr (bfgs::HoldsGradients<Run>) {
            // A gradient the run holds (Hold), taken at the last trial and
            // not kept, stays where it is: the next trial goes into other
            // arrays.
            if (run.HeldGradient() == trial_g_.data()) {
              spare_x_.resize(trial_x_.size());
              spare_g_.resize(trial_g_.size());
              std::swap(trial_x_, spare_x_);
              std::swap(trial_g_, spare_g_);
            }
          }
          bool finite = true;
          for (int i = 0; i < n; ++i) {
            trial_x_[i] = x[i] + a * d[i];
            finite = finite && std::isfinite(trial_x_[i]);
          }
          at_best = finite && have_best && TakeKnownPoint(trial_x_.data(), best_x_.data(), n);
          if (!finite) {
            trial_f = std::numeric_limits<double>::infinity();
          } else if (at_best) {
            trial_f = best_f_;
          } else if (TakeKnownPoint(trial_x_.data(), x, n)) {
            trial_f = f0;
          } else {
            trial_f = run.Evaluate(trial_x_.data());
          }
          return trial_f;
        },
        [&] {
          if (at_best) {
            std::copy(best_g_.begin(), best_g_.end(), trial_g_.begin());
          } else {
            run.Gradient(trial_x_.data(), trial_f, trial_g_.data(), n);
          }
          return bfgs::Dot(trial_g_.data(), d, n);
        },
        [&] {
          std::swap(trial_x_, best_x_);
          std::swap(trial_g_, best_g_);
          best_f_ = trial_f;
          have_best = true;
        });
  }

  const double *point() const { return best_x_.data(); }
  const double *gradient() const { return best_g_.data(); }
  double value() const { return best_f_; }

 private:
  int n_;
  std::vector<double> trial_x_, trial_g_, best_x_, best_g_;
  std::vector<double> spare_x_, spare_g_;  // allocated at the first trial that needs them
  double best_f_ = 0;
};

}  // namespace valley::methods
