// The strong Wolfe search where f is large beside its changes: a trial that
// does not lower f although the decrease its slope promises is within the
// rounding of f ends the search, and a run that reaches that floor ends
// after a few values instead of two full searches.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "valley_api.h"
#include "numerics/wolfe_search.h"

namespace {

using valley::wolfe::SearchOutcome;
using valley::wolfe::Search;
using valley::wolfe::Settings;

// A search on a flat value: every trial returns f0 itself.
struct Flat {
  double f0;
  int values = 0;
  valley::wolfe::SearchResult Run(double d0, double rounding) {
    Settings settings;
    settings.rounding = rounding;
    return Search(
        f0, d0, 1.0, settings,
        [this](double) {
          ++values;
          return f0;
        },
        [] { return 0.0; }, [] {});
  }
};

TEST(WolfeRounding, ATrialWithinTheRoundingOfTheValueEndsTheSearch) {
  // f0 = 1000: 16 epsilons of it are 3.6e-12, and the slope promises
  // 1e-14 at the first trial.
  Flat flat{1000.0};
  const auto r = flat.Run(-1e-14, 16);
  EXPECT_EQ(r.outcome, SearchOutcome::kFailed);
  EXPECT_EQ(r.trials, 1);
  EXPECT_EQ(flat.values, 1);
}

TEST(WolfeRounding, WithoutTheRoundingTheSearchTakesAllItsTrials) {
  Flat flat{1000.0};
  const auto r = flat.Run(-1e-14, 0);
  EXPECT_EQ(r.outcome, SearchOutcome::kFailed);
  EXPECT_EQ(r.trials, Settings{}.max_trials);
}

TEST(WolfeRounding, APromisedDecreaseAboveTheRoundingKeepsSearching) {
  // The slope promises 1 at the first trial, far above the rounding: the
  // search shrinks the step as before, to the end of its trials.
  Flat flat{1000.0};
  EXPECT_EQ(flat.Run(-1.0, 16).trials, Settings{}.max_trials);
  // It promises 1e-11, three times the rounding: a few trials more, until
  // the promise falls within it.
  Flat near{1000.0};
  const auto r = near.Run(-1e-11, 16);
  EXPECT_EQ(r.outcome, SearchOutcome::kFailed);
  EXPECT_GT(r.trials, 1);
  EXPECT_LT(r.trials, Settings{}.max_trials);
  // A zero value has no rounding to stop at.
  Flat zero{0.0};
  EXPECT_EQ(zero.Run(-1e-300, 16).trials, Settings{}.max_trials);
}

// f = 1e6 + sum (x_i - 1)^2 (1 + i/10), from x_i = 0, every test of the
// method off: the run goes on until no search finds a lower value.
struct Counted {
  long long values = 0;
  long long at_last_step = 0;
};
double Value(const double *x, int n, void *data) {
  ++static_cast<Counted *>(data)->values;
  double f = 0;
  for (int i = 0; i < n; ++i) f += (x[i] - 1) * (x[i] - 1) * (1 + i / 10.0);
  return 1e6 + f;
}
void Gradient(const double *x, double *g, int n, void *) {
  for (int i = 0; i < n; ++i) g[i] = 2 * (x[i] - 1) * (1 + i / 10.0);
}
int Step(const valley_progress *, void *data) {
  auto *c = static_cast<Counted *>(data);
  c->at_last_step = c->values;
  return 0;
}

TEST(WolfeRounding, ARunAtTheRoundingFloorEndsAfterAFewValues) {
  for (valley_method method : {VALLEY_LBFGS, VALLEY_BFGS}) {
    for (int n : {3, 40}) {
      SCOPED_TRACE(std::to_string(method) + ", n = " + std::to_string(n));
      Counted c;
      std::vector<double> x(static_cast<std::size_t>(n), 0.0);
      valley_options o;
      valley_options_init(&o);
      o.gradient = Gradient;
      o.tol_x = o.tol_f = o.tol_g = -1;
      o.step = Step;
      valley_result r;
      valley_minimize(method, Value, &c, x.data(), n, &o, &r);
      EXPECT_EQ(r.end, VALLEY_END_LINE_SEARCH);
      for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], 1.0, 1e-4) << i;
      // The failed search along the quasi-Newton direction and the one
      // along -g after it: a few values each, not twenty.
      EXPECT_LE(c.values - c.at_last_step, 8);
      EXPECT_EQ(r.evaluations, c.values);
    }
  }
}

}  // namespace
