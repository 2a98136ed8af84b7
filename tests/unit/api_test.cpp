// valley_minimize, the library's own C API: the same runs as the legacy
// exports (evaluation for evaluation), the final check and the statuses it
// decides, the exact limits, the progress callback, the stop request, the
// budget, restart, invalid arguments, and that no process-wide state is read
// or written.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "numerics/differences.h"
#include "support/methods.h"
#include "support/recorder.h"
#include "valley.h"
#include "valley_api.h"

namespace {

using vt::Point;
using vt::SameBits;
using vt::SamePoint;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- Objectives with a user-data pointer ----------------------------------

// What an API objective records through its data pointer: the points it was
// called with, and a function of the point.
struct Probe {
  double (*f)(const double *, int) = nullptr;
  std::vector<Point> points;
  long calls_before_stop = -1;  // request a stop at this call (-1: never)
  int *stop = nullptr;
  void *user = nullptr;  // whatever else a test's callbacks need
};

double VALLEY_CALL Recorded(const double *x, int n, void *data) {
  auto *probe = static_cast<Probe *>(data);
  probe->points.emplace_back(x, x + n);
  if (probe->stop && static_cast<long>(probe->points.size()) == probe->calls_before_stop)
    valley_request_stop(probe->stop);
  return probe->f(x, n);
}

double Rosenbrock(const double *x, int) {
  const double a = x[1] - x[0] * x[0], b = 1 - x[0];
  return 100 * a * a + b * b;
}
double OffsetBowl(const double *x, int) {
  return (x[0] - 1) * (x[0] - 1) + 10 * (x[1] - 2) * (x[1] - 2) + 3;
}
double ScaledBowl(const double *x, int) {
  return 50 * (x[0] - 0.5) * (x[0] - 0.5) + (x[1] + 1) * (x[1] + 1) +
         0.2 * (x[2] - 3) * (x[2] - 3);
}
double Steep(const double *x, int) {
  return 1e10 * (x[0] - 1) * (x[0] - 1) + (x[1] - 1) * (x[1] - 1);
}
double Parabola(const double *x, int) { return (x[0] - 1) * (x[0] - 1); }
double Saddle(const double *x, int) { return x[0] * x[0] - x[1] * x[1]; }
double Exponential(const double *x, int) { return std::exp(x[0]) + x[1] * x[1]; }

// The methods with a legacy export that runs the same driver (support/methods.h).
using Method = vt::ApiMethod;
const std::vector<Method> kMethods =
    vt::Named(vt::kApiMethods, {"Rosen", "Reeves", "Pshenichny", "SDescent", "Davidon",
                                "Fletcher", "Broyden", "Newton"});

struct Problem {
  const char *name;
  double (*f)(const double *, int);
  Point start;
};
const Problem kProblems[] = {
    {"Rosenbrock", Rosenbrock, {-1.2, 1}},
    {"OffsetBowl", OffsetBowl, {0, 0}},
    {"ScaledBowl", ScaledBowl, {2, 2, 2}},
};

class Api : public vt::RunStateTest {};

// The points the verdict's Hessian probe evaluates at x: the scaled central
// Hessian's 2n^2 + 1.
std::vector<Point> HessianProbe(const Point &x) {
  const int n = static_cast<int>(x.size());
  std::vector<Point> points;
  Point p(x.size()), below(x.size()), above(x.size());
  std::vector<double> storage(x.size() * x.size());
  std::vector<double *> rows(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) rows[i] = storage.data() + i * x.size();
  valley::ScaledHessian(
      [&](const double *q) {
        points.emplace_back(q, q + n);
        return 0.0;
      },
      x.data(), p.data(), below.data(), above.data(), rows.data(), n);
  return points;
}

// With the defaults and the tolerances given, a run evaluates exactly the
// points of the legacy export, in the same order, and then the 2n points of
// the final check, and where the verdict weighs the curvature the 2n^2 + 1
// of its Hessian at the end point; it ends at the same point with the same
// value, and the result counts every evaluation.
TEST_F(Api, MakesTheLegacyRunFollowedByTheCheck) {
  for (const Method &m : kMethods) {
    for (const Problem &p : kProblems) {
      SCOPED_TRACE(std::string(m.name) + " on " + p.name);
      const int n = static_cast<int>(p.start.size());
      rec().ClearRecords();
      ObjectiveFunc legacy_f = Use(n, [&p, n](const double *x) { return p.f(x, n); });
      Point legacy_x = p.start;
      const double legacy_value = m.legacy(legacy_f, legacy_x.data(), n, 1e-8, 1e-12);
      const int legacy_iterations = GetIteration();

      Probe probe;
      probe.f = p.f;
      valley_options options;
      valley_options_init(&options);
      Point x = p.start;
      valley_result r;
      valley_minimize(m.method, Recorded, &probe, x.data(), n, &options, &r);

      const auto &expected = rec().evaluations;
      ASSERT_GE(probe.points.size(), expected.size());
      for (std::size_t k = 0; k < expected.size(); ++k)
        ASSERT_TRUE(SamePoint(expected[k], probe.points[k])) << "evaluation " << k;
      const bool checked = r.status == VALLEY_CONVERGED || r.status == VALLEY_STALLED;
      EXPECT_TRUE(checked) << valley_status_name(r.status);
      ASSERT_GE(probe.points.size(), expected.size() + (checked ? 2u * n : 0u));
      const std::size_t verdict = probe.points.size() - expected.size() - (checked ? 2u * n : 0u);
      if (verdict > 0) {
        // Only at a point whose final check passed.
        const std::vector<Point> hessian = HessianProbe(x);
        ASSERT_EQ(verdict, hessian.size());
        const std::size_t from = probe.points.size() - verdict;
        for (std::size_t k = 0; k < verdict; ++k)
          ASSERT_TRUE(SamePoint(hessian[k], probe.points[from + k])) << "probe " << k;
      }
      EXPECT_EQ(r.evaluations, static_cast<long long>(probe.points.size()));
      EXPECT_TRUE(SamePoint(legacy_x, x));
      EXPECT_TRUE(SameBits(legacy_value, r.value));
      EXPECT_EQ(r.iterations, legacy_iterations);
      EXPECT_EQ(r.runs, 1);
    }
  }
}

// ---- Statuses ---------------------------------------------------------------

// Ends that used to pass for convergence, and ends that are convergence.
TEST_F(Api, StatusSaysHowTheRunEnded) {
  struct Row {
    const char *why;
    double (*f)(const double *, int);
    Point start;
    std::vector<valley_method> methods;
    valley_status status;
    valley_end end;
  };
  const std::vector<valley_method> gradient_methods = {
      VALLEY_REEVES, VALLEY_PSHENICHNY, VALLEY_SDESCENT, VALLEY_DAVIDON,
      VALLEY_FLETCHER, VALLEY_BROYDEN};
  const Row rows[] = {
      // The first trial step 0.1 |g| = 2e9 throws every search far out; the
      // failure handling keeps the start point, where the gradient is 2e10.
      {"line search failed at a steep start", Steep, {0, 0}, gradient_methods, VALLEY_STALLED,
       VALLEY_END_LINE_SEARCH},
      {"Newton's estimated Hessian singular at a steep start", Steep, {0, 0}, {VALLEY_NEWTON},
       VALLEY_STALLED, VALLEY_END_SINGULAR_HESSIAN},
      // The default Hesse divides by 1e-16 and sees no curvature here.
      {"Newton's estimated Hessian singular", Parabola, {5}, {VALLEY_NEWTON}, VALLEY_STALLED,
       VALLEY_END_SINGULAR_HESSIAN},
      // Descent along x0 reaches the saddle point (0, 0), where the gradient
      // is zero but the value falls along x1.
      {"zero gradient at a saddle", Saddle, {1, 0}, gradient_methods, VALLEY_STALLED,
       VALLEY_END_ZERO_GRADIENT},
      // exp(x0) falls for ever towards -inf; the searches double out to it.
      {"a coordinate at -inf", Exponential, {700, 1}, gradient_methods, VALLEY_NON_FINITE,
       VALLEY_END_STEP_TEST},
      {"Rosenbrock's minimum", Rosenbrock, {-1.2, 1},
       {VALLEY_ROSEN, VALLEY_REEVES, VALLEY_PSHENICHNY, VALLEY_DAVIDON, VALLEY_FLETCHER,
        VALLEY_BROYDEN, VALLEY_NEWTON},
       VALLEY_CONVERGED, VALLEY_END_VALUE_TEST},
      {"the steep bowl's minimum, without gradients", Steep, {0, 0}, {VALLEY_ROSEN},
       VALLEY_CONVERGED, VALLEY_END_VALUE_TEST},
      // BFGS's first trial has length 1 whatever the gradient's size, and
      // its runs end by the gradient test.
      {"Rosenbrock's minimum by the gradient test", Rosenbrock, {-1.2, 1},
       {VALLEY_BFGS, VALLEY_LBFGS}, VALLEY_CONVERGED, VALLEY_END_GRADIENT_TEST},
      // solve's first stage, L-BFGS with forward differences, ends by its
      // value test at f = 1.7e-11, where the verdict accepts it.
      {"Rosenbrock's minimum by solve's first stage", Rosenbrock, {-1.2, 1}, {VALLEY_SOLVE},
       VALLEY_CONVERGED, VALLEY_END_VALUE_TEST},
      {"the steep bowl's minimum by the gradient test", Steep, {0, 0},
       {VALLEY_BFGS, VALLEY_LBFGS}, VALLEY_CONVERGED, VALLEY_END_GRADIENT_TEST},
      // Forward differences of a curvature of 2e10 are too coarse for the
      // gradient test; solve's polish with central ones goes on until no
      // search makes progress, at f = 2e-29.
      {"the steep bowl's minimum by solve's polish", Steep, {0, 0}, {VALLEY_SOLVE},
       VALLEY_CONVERGED, VALLEY_END_LINE_SEARCH},
      {"BFGS at a saddle", Saddle, {1, 0}, {VALLEY_BFGS, VALLEY_LBFGS}, VALLEY_STALLED,
       VALLEY_END_ZERO_GRADIENT},
  };
  for (const Row &row : rows) {
    for (valley_method m : row.methods) {
      SCOPED_TRACE(std::string(row.why) + ", method " + std::to_string(m));
      Probe probe;
      probe.f = row.f;
      Point x = row.start;
      valley_result r;
      const valley_status status = valley_minimize(m, Recorded, &probe, x.data(),
                                                   static_cast<int>(x.size()), nullptr, &r);
      EXPECT_EQ(status, r.status);
      EXPECT_EQ(r.status, row.status) << valley_status_name(r.status) << " at "
                                      << valley_end_name(r.end);
      EXPECT_EQ(r.end, row.end) << valley_end_name(r.end);
      EXPECT_EQ(r.evaluations, static_cast<long long>(probe.points.size()));
      if (row.status == VALLEY_CONVERGED) {
        EXPECT_LE(r.gradient_measure, 1e-5);
      }
    }
  }
}

// The check with the host's gradient is one call of it and no evaluation;
// a point where it holds is converged, one where it does not is stalled.
TEST_F(Api, FinalCheckUsesTheHostsGradient) {
  struct Data {
    long gradients = 0;
    double scale = 1;
  };
  auto objective = [](const double *x, int, void *) { return (x[0] - 1) * (x[0] - 1); };
  auto gradient = [](const double *x, double *g, int, void *data) {
    auto *d = static_cast<Data *>(data);
    ++d->gradients;
    g[0] = d->scale * 2 * (x[0] - 1);
  };
  for (double scale : {1.0, 0.0}) {
    SCOPED_TRACE(scale);
    Data data;
    data.scale = scale;
    valley_options o;
    valley_options_init(&o);
    o.gradient = gradient;
    double x[1] = {3};
    valley_result r;
    valley_minimize(VALLEY_FLETCHER, objective, &data, x, 1, &o, &r);
    EXPECT_EQ(r.gradient_calls, data.gradients);
    if (scale == 1.0) {
      // Converges on the exact gradient: the check holds.
      EXPECT_EQ(r.status, VALLEY_CONVERGED);
      EXPECT_NEAR(x[0], 1, 1e-6);
    } else {
      // A gradient provider that says 0 everywhere ends the run at once
      // where the true gradient is 4; the check asks the same provider, so
      // it holds (the check is as good as the gradient it is given).
      EXPECT_EQ(r.end, VALLEY_END_ZERO_GRADIENT);
      EXPECT_EQ(r.status, VALLEY_CONVERGED);
      EXPECT_EQ(x[0], 3);
      EXPECT_EQ(r.evaluations, 1);
      // A negative tol_g passes nothing, not even a zero gradient.
      o.tol_g = -1;
      double y[1] = {3};
      valley_minimize(VALLEY_FLETCHER, objective, &data, y, 1, &o, &r);
      EXPECT_EQ(r.status, VALLEY_STALLED);
      o.gradient = nullptr;
      double z[1] = {1};
      valley_minimize(VALLEY_FLETCHER, objective, &data, z, 1, &o, &r);
      EXPECT_LT(std::fabs(z[0] - 1), 1e-6);  // at the minimum, and still:
      EXPECT_EQ(r.status, VALLEY_STALLED);
    }
  }
}

// ---- Limits, progress, stop, budget, restart --------------------------------

struct Gates {
  std::vector<int> iterations;
  std::vector<long long> evaluations;
  int answer_at = -1;  // 1-based gate at which to answer
  int answer = 0;
};

int VALLEY_CALL CountGates(const valley_progress *p, void *data) {
  auto *g = static_cast<Gates *>(data);
  g->iterations.push_back(p->iteration);
  g->evaluations.push_back(p->evaluations);
  return static_cast<int>(g->iterations.size()) == g->answer_at ? g->answer : 0;
}

double VALLEY_CALL ValleyWithGates(const double *x, int n, void *) { return Rosenbrock(x, n); }

TEST_F(Api, IterationLimitIsExact) {
  for (const Method &m : kMethods) {
    for (int limit : {1, 2, 3}) {
      SCOPED_TRACE(std::string(m.name) + " limit " + std::to_string(limit));
      Gates gates;
      valley_options o;
      valley_options_init(&o);
      o.tol_x = -1;  // tests off, so that only the limit ends the run
      o.tol_f = -1;
      o.max_iterations = limit;
      o.progress = CountGates;
      double x[2] = {-1.2, 1};
      valley_result r;
      valley_minimize(m.method, ValleyWithGates, &gates, x, 2, &o, &r);
      EXPECT_EQ(r.status, VALLEY_ITERATION_LIMIT);
      EXPECT_EQ(r.iterations, limit);
      // One gate per iteration and the one that ended the run.
      ASSERT_EQ(gates.iterations.size(), static_cast<std::size_t>(limit) + 1);
      for (int k = 0; k <= limit; ++k) EXPECT_EQ(gates.iterations[k], k);
      EXPECT_TRUE(std::isnan(r.gradient_measure));  // no check after a limit
    }
  }
}

TEST_F(Api, ProgressCallbackStopsOrAbandonsTheRunAtItsGate) {
  for (int answer : {1, -1}) {
    SCOPED_TRACE(answer);
    Gates gates;
    gates.answer_at = 3;
    gates.answer = answer;
    valley_options o;
    valley_options_init(&o);
    o.progress = CountGates;
    double x[2] = {-1.2, 1};
    valley_result r;
    valley_minimize(VALLEY_SDESCENT, ValleyWithGates, &gates, x, 2, &o, &r);
    EXPECT_EQ(r.status, answer > 0 ? VALLEY_STOPPED : VALLEY_CALLBACK_ERROR);
    EXPECT_EQ(r.iterations, 2);
    EXPECT_EQ(gates.iterations.size(), 3u);
    // The evaluations the callback saw are those of the result at that gate.
    EXPECT_EQ(gates.evaluations.back(), r.evaluations);
  }
}

TEST_F(Api, BudgetEndsTheRunAtTheFirstGateThatFindsItSpent) {
  // (Fletcher with its tests off comes to rest here after 243 evaluations.)
  for (long long budget : {1LL, 40LL, 150LL}) {
    SCOPED_TRACE(budget);
    Gates gates;
    valley_options o;
    valley_options_init(&o);
    o.tol_x = -1;
    o.tol_f = -1;
    o.max_evaluations = budget;
    o.progress = CountGates;
    double x[2] = {-1.2, 1};
    valley_result r;
    valley_minimize(VALLEY_FLETCHER, ValleyWithGates, &gates, x, 2, &o, &r);
    EXPECT_EQ(r.status, VALLEY_BUDGET_EXHAUSTED);
    EXPECT_GE(r.evaluations, budget);
    EXPECT_EQ(gates.evaluations.back(), r.evaluations);
    for (std::size_t k = 0; k + 1 < gates.evaluations.size(); ++k)
      EXPECT_LT(gates.evaluations[k], budget);
  }
}

// A stop request made during the run (here by the objective itself, as
// another thread would) ends it at the next gate; the same request found
// between two repetitions of restart ends the repetition, and the run is
// reported stopped, not converged.
TEST_F(Api, StopRequestEndsTheRunAndTheRepetition) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "single run");
    int stop = 0;
    Probe probe;
    probe.f = Rosenbrock;
    probe.stop = &stop;
    valley_options o;
    valley_options_init(&o);
    o.stop = &stop;
    o.restart = restart;
    // Without a stop: how many evaluations one run makes (its check aside).
    {
      Probe plain;
      plain.f = Rosenbrock;
      double x[2] = {-1.2, 1};
      valley_result r;
      valley_minimize(VALLEY_DAVIDON, Recorded, &plain, x, 2, nullptr, &r);
      ASSERT_EQ(r.status, VALLEY_CONVERGED);
      // The run's own evaluations: the legacy export's, which the call's
      // run repeats before its check and verdict.
      rec().ClearRecords();
      ObjectiveFunc f = Use(2, [](const double *p) { return Rosenbrock(p, 2); });
      double y[2] = {-1.2, 1};
      Davidon(f, y, 2, 1e-8, 1e-12);
      // Restart: the request comes in the last evaluation of the first run,
      // after its last gate, so only the look between the runs sees it.
      probe.calls_before_stop = restart ? static_cast<long>(rec().evaluations.size()) : 30;
    }
    double x[2] = {-1.2, 1};
    valley_result r;
    valley_minimize(VALLEY_DAVIDON, Recorded, &probe, x, 2, &o, &r);
    EXPECT_EQ(r.status, VALLEY_STOPPED) << valley_status_name(r.status);
    EXPECT_EQ(r.runs, 1);
  }
}

// A C++ host whose objective, gradient or progress callback throws: the run
// is abandoned as a callback error, and the result still counts every call
// of the host's functions made before the throw.
TEST_F(Api, AbandonedRunStillCountsItsCalls) {
  struct Host {
    long long evaluations = 0, gradients = 0, gates = 0;
    long long throw_at_evaluation = -1, throw_at_gradient = -1, throw_at_gate = -1;
  };
  auto objective = [](const double *x, int n, void *data) {
    auto *h = static_cast<Host *>(data);
    if (++h->evaluations == h->throw_at_evaluation) throw std::runtime_error("objective");
    return Rosenbrock(x, n);
  };
  auto gradient = [](const double *x, double *g, int, void *data) {
    auto *h = static_cast<Host *>(data);
    if (++h->gradients == h->throw_at_gradient) throw std::runtime_error("gradient");
    const double a = x[1] - x[0] * x[0];
    g[0] = -400 * x[0] * a - 2 * (1 - x[0]);
    g[1] = 200 * a;
  };
  auto progress = [](const valley_progress *, void *data) {
    auto *h = static_cast<Host *>(data);
    if (++h->gates == h->throw_at_gate) throw std::runtime_error("progress");
    return 0;
  };
  struct Row {
    const char *why;
    valley_method method;
    bool host_gradient;
    long long at_evaluation, at_gradient, at_gate;
  };
  const Row rows[] = {
      {"objective, in a difference", VALLEY_FLETCHER, false, 9, -1, -1},
      {"objective, in a line search", VALLEY_DAVIDON, true, 5, -1, -1},
      {"objective, in solve", VALLEY_SOLVE, false, 40, -1, -1},
      {"host gradient", VALLEY_NEWTON, true, -1, 3, -1},
      {"progress callback", VALLEY_ROSEN, false, -1, -1, 4},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    Host host;
    host.throw_at_evaluation = row.at_evaluation;
    host.throw_at_gradient = row.at_gradient;
    host.throw_at_gate = row.at_gate;
    valley_options o;
    valley_options_init(&o);
    o.progress = progress;
    if (row.host_gradient) o.gradient = gradient;
    double x[2] = {-1.2, 1};
    valley_result r;
    EXPECT_EQ(valley_minimize(row.method, objective, &host, x, 2, &o, &r), VALLEY_CALLBACK_ERROR);
    EXPECT_EQ(r.status, VALLEY_CALLBACK_ERROR);
    // The throw came where it was asked for, so the run had made calls.
    if (row.at_evaluation > 0) {
      EXPECT_EQ(host.evaluations, row.at_evaluation);
    }
    if (row.at_gradient > 0) {
      EXPECT_EQ(host.gradients, row.at_gradient);
    }
    if (row.at_gate > 0) {
      EXPECT_EQ(host.gates, row.at_gate);
    }
    EXPECT_EQ(r.evaluations, host.evaluations);
    if (row.host_gradient) {
      EXPECT_EQ(r.gradient_calls, host.gradients);
    }
    EXPECT_EQ(r.end, VALLEY_END_NONE);
    EXPECT_TRUE(std::isnan(r.value));
    EXPECT_TRUE(std::isnan(r.gradient_measure));
  }
  // A throw in the final check, after the method's own end: its 2n
  // evaluations are the last of the call.
  Host plain;
  double x[2] = {-1.2, 1};
  valley_result converged;
  ASSERT_EQ(valley_minimize(VALLEY_FLETCHER, objective, &plain, x, 2, nullptr, &converged),
            VALLEY_CONVERGED);
  for (long long k = 1; k <= 4; ++k) {
    SCOPED_TRACE(k);
    Host host;
    host.throw_at_evaluation = converged.evaluations - 4 + k;
    double y[2] = {-1.2, 1};
    valley_result r;
    EXPECT_EQ(valley_minimize(VALLEY_FLETCHER, objective, &host, y, 2, nullptr, &r),
              VALLEY_CALLBACK_ERROR);
    EXPECT_EQ(r.evaluations, host.throw_at_evaluation);
    EXPECT_EQ(host.evaluations, host.throw_at_evaluation);
  }
}

// ---- Arguments ----------------------------------------------------------------

TEST_F(Api, InvalidArgumentsTouchNothing) {
  valley_options good;
  valley_options_init(&good);
  struct Row {
    const char *why;
    int method;
    bool null_f, null_x;
    int n;
    void (*change)(valley_options &);
  };
  const Row rows[] = {
      {"negative n", VALLEY_FLETCHER, false, false, -1, nullptr},
      {"null objective", VALLEY_FLETCHER, true, false, 2, nullptr},
      {"null point", VALLEY_FLETCHER, false, true, 2, nullptr},
      // Unknown values that the enumerations can hold in C++ (their range is
      // that of the smallest bit field that holds every enumerator); a C
      // host may store any int, which the library reads as an int.
      {"unknown method", 15, false, false, 2, nullptr},
      {"the method after L-BFGS-B", VALLEY_LBFGSB + 1, false, false, 2, nullptr},
      {"negative iteration limit", VALLEY_FLETCHER, false, false, 2,
       [](valley_options &o) { o.max_iterations = -1; }},
      {"negative budget", VALLEY_FLETCHER, false, false, 2,
       [](valley_options &o) { o.max_evaluations = -5; }},
      {"unknown differences", VALLEY_FLETCHER, false, false, 2,
       [](valley_options &o) { o.differences = static_cast<valley_differences>(3); }},
      {"restart with solve", VALLEY_SOLVE, false, false, 2,
       [](valley_options &o) { o.restart = 1; }},
      {"NaN gradient tolerance", VALLEY_FLETCHER, false, false, 2,
       [](valley_options &o) { o.tol_g = kNaN; }},
      {"negative memory", VALLEY_LBFGS, false, false, 2,
       [](valley_options &o) { o.memory = -1; }},
      // The memory is checked for every method, not only the one that reads it.
      {"negative memory, BFGS", VALLEY_BFGS, false, false, 2,
       [](valley_options &o) { o.memory = INT_MIN; }},
      {"negative step limit", VALLEY_BFGS, false, false, 2,
       [](valley_options &o) { o.max_steps = -1; }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    Probe probe;
    probe.f = Rosenbrock;
    valley_options o = good;
    if (row.change) row.change(o);
    double x[2] = {-1.2, 1};
    valley_result r;
    r.evaluations = 99;
    const valley_status status =
        valley_minimize(static_cast<valley_method>(row.method), row.null_f ? nullptr : Recorded,
                        &probe, row.null_x ? nullptr : x, row.n, &o, &r);
    EXPECT_EQ(status, VALLEY_INVALID_ARGUMENT);
    EXPECT_EQ(r.status, VALLEY_INVALID_ARGUMENT);
    EXPECT_EQ(r.evaluations, 0);
    EXPECT_TRUE(probe.points.empty());
    EXPECT_EQ(x[0], -1.2);
    EXPECT_EQ(x[1], 1);
  }
  // n = 0 needs no array, and null options and result are the defaults and
  // "not wanted".
  Probe probe;
  probe.f = [](const double *, int) { return 4.0; };
  EXPECT_EQ(valley_minimize(VALLEY_FLETCHER, Recorded, &probe, nullptr, 0, nullptr, nullptr),
            VALLEY_CONVERGED);
  EXPECT_EQ(probe.points.size(), 1u);
}

TEST_F(Api, NamesOfEveryStatusAndEndAndTheVersion) {
  std::vector<std::string> names;
  for (int s = VALLEY_CONVERGED; s <= VALLEY_CALLBACK_ERROR; ++s)
    names.push_back(valley_status_name(static_cast<valley_status>(s)));
  EXPECT_EQ(names, (std::vector<std::string>{"converged", "stalled", "iteration_limit",
                                             "budget_exhausted", "stopped", "non_finite",
                                             "invalid_argument", "out_of_memory",
                                             "callback_error"}));
  EXPECT_STREQ(valley_status_name(static_cast<valley_status>(12)), "unknown");
  for (int e = VALLEY_END_NONE; e <= VALLEY_END_ALL_FIXED; ++e)
    EXPECT_STRNE(valley_end_name(static_cast<valley_end>(e)), "unknown") << e;
  EXPECT_STREQ(valley_end_name(static_cast<valley_end>(valley_end_count())), "unknown");
  EXPECT_EQ(std::string(valley_version()), std::to_string(VALLEY_VERSION_MAJOR) + "." +
                                               std::to_string(VALLEY_VERSION_MINOR) + "." +
                                               std::to_string(VALLEY_VERSION_PATCH));
}

// ---- Independence from the process-wide state -----------------------------------

// A run of the API neither reads nor writes the legacy run state: a stop
// latch, a limit, a callback and providers installed there change nothing,
// and the counters keep what the last legacy run left.
TEST_F(Api, LeavesTheLegacyRunStateAlone) {
  Probe reference_probe;
  reference_probe.f = Rosenbrock;
  double reference_x[2] = {-1.2, 1};
  valley_result reference;
  valley_minimize(VALLEY_NEWTON, Recorded, &reference_probe, reference_x, 2, nullptr, &reference);

  StopMinimize();
  SetMaxIteration(1);
  SetMinimizeCallBack([](double, double *, int) { ADD_FAILURE() << "legacy callback called"; });
  SetGrad([](ObjectiveFunc, double *, double *, int) { ADD_FAILURE() << "legacy grad called"; });
  SetHesse([](ObjectiveFunc, double *, double **, int) { ADD_FAILURE() << "legacy hesse called"; });
  ::iteration = 17;
  ::minerror = 1;
  Probe probe;
  probe.f = Rosenbrock;
  double x[2] = {-1.2, 1};
  valley_result r;
  valley_minimize(VALLEY_NEWTON, Recorded, &probe, x, 2, nullptr, &r);
  EXPECT_EQ(r.status, reference.status);
  EXPECT_TRUE(SameBits(r.value, reference.value));
  EXPECT_EQ(probe.points.size(), reference_probe.points.size());
  EXPECT_EQ(::iteration, 17);
  EXPECT_EQ(::minerror, 1);
  EXPECT_EQ(::maxiteration, 1);
  EXPECT_EQ(::minimize_stop, 1);
  AllowMinimize();
}

// A callable may start a run of its own: every evaluation of the outer run
// minimises an inner problem, and both come out as they do alone.
double VALLEY_CALL Inner(const double *x, int, void *data) {
  const double c = *static_cast<const double *>(data);
  return (x[0] - c) * (x[0] - c);
}
double VALLEY_CALL Outer(const double *x, int, void *data) {
  auto *inner_evaluations = static_cast<long long *>(data);
  double y[1] = {0};
  double c = x[0];
  valley_result r;
  valley_minimize(VALLEY_FLETCHER, Inner, &c, y, 1, nullptr, &r);
  *inner_evaluations += r.evaluations;
  return (y[0] - 2) * (y[0] - 2) + x[1] * x[1];
}

TEST_F(Api, NestedRunsAreIndependent) {
  long long inner = 0;
  double x[2] = {0.5, 0.5};
  valley_result r;
  valley_minimize(VALLEY_ROSEN, Outer, &inner, x, 2, nullptr, &r);
  EXPECT_EQ(r.status, VALLEY_CONVERGED);
  EXPECT_NEAR(x[0], 2, 1e-4);
  EXPECT_NEAR(x[1], 0, 1e-4);
  EXPECT_GT(inner, r.evaluations);
  // An inner run alone gives what it gave inside.
  double c = 2, y[1] = {0};
  valley_result alone;
  valley_minimize(VALLEY_FLETCHER, Inner, &c, y, 1, nullptr, &alone);
  EXPECT_EQ(alone.status, VALLEY_CONVERGED);
  EXPECT_NEAR(y[0], 2, 1e-6);
}

// Restart repeats from the point reached until two runs agree exactly.
TEST_F(Api, RestartRepeatsUntilTheValueRepeats) {
  Probe probe;
  probe.f = Rosenbrock;
  valley_options o;
  valley_options_init(&o);
  o.restart = 1;
  o.tol_x = 1e-4;
  o.tol_f = 1e-6;
  double x[2] = {-1.2, 1};
  valley_result r;
  valley_minimize(VALLEY_SDESCENT, Recorded, &probe, x, 2, &o, &r);
  // The legacy Restart over the same method, evaluation for evaluation.
  rec().ClearRecords();
  ObjectiveFunc f = Use(2, [](const double *p) { return Rosenbrock(p, 2); });
  double y[2] = {-1.2, 1};
  const double legacy = Restart(SDescent, f, y, 2, 1e-4, 1e-6);
  EXPECT_TRUE(SameBits(legacy, r.value));
  EXPECT_TRUE(SamePoint({y[0], y[1]}, {x[0], x[1]}));
  // Then the final check's 4 and the verdict's Hessian at the end point.
  const std::vector<Point> hessian = HessianProbe({x[0], x[1]});
  ASSERT_EQ(probe.points.size(), rec().evaluations.size() + 4 + hessian.size());
  for (std::size_t k = 0; k < hessian.size(); ++k)
    EXPECT_TRUE(SamePoint(hessian[k], probe.points[rec().evaluations.size() + 4 + k])) << k;
  EXPECT_GE(r.runs, 2);
}

// The quasi-Newton methods hand over their final metric where it is asked
// for: on a convex quadratic, BFGS's metric after its steps is close to the
// inverse Hessian; a run stopped at its first gate gives the identity; the
// other methods leave the array alone.
double VALLEY_CALL Quadratic(const double *x, int, void *) {
  // Hessian [[4, 1], [1, 2]], minimum at (1, -1).
  const double u = x[0] - 1, v = x[1] + 1;
  return 2 * u * u + u * v + v * v;
}

TEST_F(Api, QuasiNewtonMethodsGiveTheirFinalMetric) {
  valley_options o;
  valley_options_init(&o);
  o.differences = VALLEY_DIFFERENCES_SCALED;
  double metric[4] = {7, 7, 7, 7};
  o.metric = metric;
  double x[2] = {3, 2};
  valley_result r;
  valley_minimize(VALLEY_FLETCHER, Quadratic, nullptr, x, 2, &o, &r);
  ASSERT_EQ(r.status, VALLEY_CONVERGED);
  // The inverse of [[4, 1], [1, 2]] is [[2, -1], [-1, 4]] / 7.
  const double inverse[4] = {2.0 / 7, -1.0 / 7, -1.0 / 7, 4.0 / 7};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(metric[k], inverse[k], 1e-3) << k;

  int stop = 1;
  o.stop = &stop;
  double y[2] = {3, 2};
  valley_minimize(VALLEY_DAVIDON, Quadratic, nullptr, y, 2, &o, &r);
  EXPECT_EQ(r.status, VALLEY_STOPPED);
  EXPECT_EQ(metric[0], 1);
  EXPECT_EQ(metric[1], 0);
  EXPECT_EQ(metric[2], 0);
  EXPECT_EQ(metric[3], 1);

  o.stop = nullptr;
  for (valley_method m : {VALLEY_ROSEN, VALLEY_REEVES, VALLEY_NEWTON, VALLEY_SOLVE, VALLEY_LBFGS}) {
    SCOPED_TRACE(m);
    double untouched[4] = {7, 7, 7, 7};
    o.metric = untouched;
    double z[2] = {3, 2};
    valley_minimize(m, Quadratic, nullptr, z, 2, &o, &r);
    for (double v : untouched) EXPECT_EQ(v, 7);
  }
}

// BFGS's metric is symmetric bit for bit: the update adds the same rounded
// term to H_ij and H_ji, so a host may read either triangle. A coupled
// quadratic in four variables, with its exact gradient, makes the products
// s_i s_j of the correction differ in their rounding from one order of
// multiplication to the other.
double VALLEY_CALL Coupled(const double *x, int n, void *) {
  double sum = 0, f = 0;
  for (int i = 0; i < n; ++i) sum += x[i];
  const double scale[4] = {1, 10, 0.5, 100};
  for (int i = 0; i < n; ++i) f += scale[i] * x[i] * x[i];
  return f + (sum - 1) * (sum - 1);
}
void VALLEY_CALL CoupledGradient(const double *x, double *g, int n, void *) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += x[i];
  const double scale[4] = {1, 10, 0.5, 100};
  for (int i = 0; i < n; ++i) g[i] = 2 * (sum - 1) + 2 * scale[i] * x[i];
}

TEST_F(Api, BfgsMetricIsSymmetricBitForBit) {
  valley_options o;
  valley_options_init(&o);
  o.gradient = CoupledGradient;
  for (int limit = 1; limit <= 12; ++limit) {
    SCOPED_TRACE(limit);
    o.max_iterations = limit;
    double metric[16];
    o.metric = metric;
    double x[4] = {0, 1, -1, 2};
    valley_result r;
    valley_minimize(VALLEY_BFGS, Coupled, nullptr, x, 4, &o, &r);
    ASSERT_GE(r.steps, 1);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < i; ++j)
        EXPECT_TRUE(SameBits(metric[i * 4 + j], metric[j * 4 + i])) << i << " " << j;
  }
}

// The gradient-based methods report their accepted steps: the step
// callback sees every new point that the tests did not end the run at, with
// its value; max_steps ends the run after exactly that many; an answer of
// the callback ends it there. Rosen reports none.
struct Steps {
  std::vector<Point> points;
  std::vector<double> values;
  int answer_at = -1;
  int answer = 0;
};

int VALLEY_CALL RecordStep(const valley_progress *p, void *data) {
  auto *probe = static_cast<Probe *>(data);
  auto *steps = static_cast<Steps *>(probe->user);
  steps->points.emplace_back(p->x, p->x + p->n);
  steps->values.push_back(p->value);
  EXPECT_EQ(p->iteration, static_cast<int>(steps->points.size()));
  return static_cast<int>(steps->points.size()) == steps->answer_at ? steps->answer : 0;
}

TEST_F(Api, GradientMethodsReportTheirAcceptedSteps) {
  for (const Method &m : kMethods) {
    SCOPED_TRACE(m.name);
    Steps steps;
    Probe probe;
    probe.f = Rosenbrock;
    probe.user = &steps;
    valley_options o;
    valley_options_init(&o);
    o.step = RecordStep;
    double x[2] = {-1.2, 1};
    valley_result r;
    valley_minimize(m.method, Recorded, &probe, x, 2, &o, &r);
    EXPECT_EQ(r.steps, static_cast<long long>(steps.points.size()));
    if (m.method == VALLEY_ROSEN) {
      EXPECT_EQ(r.steps, 0);
      continue;
    }
    ASSERT_GT(r.steps, 2);
    // Every reported point was evaluated, and its value is the one reported.
    for (std::size_t k = 0; k < steps.points.size(); ++k)
      EXPECT_TRUE(SameBits(steps.values[k], Rosenbrock(steps.points[k].data(), 2))) << k;

    for (long long limit : {1LL, 2LL}) {
      Steps limited;
      Probe again;
      again.f = Rosenbrock;
      again.user = &limited;
      valley_options q = o;
      q.max_steps = limit;
      double y[2] = {-1.2, 1};
      valley_minimize(m.method, Recorded, &again, y, 2, &q, &r);
      EXPECT_EQ(r.status, VALLEY_ITERATION_LIMIT);
      EXPECT_EQ(r.steps, limit);
      ASSERT_EQ(limited.points.size(), static_cast<std::size_t>(limit));
      EXPECT_TRUE(SamePoint(limited.points.back(), {y[0], y[1]}));
      EXPECT_TRUE(SamePoint(steps.points[static_cast<std::size_t>(limit) - 1], {y[0], y[1]}));
    }
    Steps answered;
    answered.answer_at = 2;
    answered.answer = 1;
    Probe third;
    third.f = Rosenbrock;
    third.user = &answered;
    double z[2] = {-1.2, 1};
    valley_minimize(m.method, Recorded, &third, z, 2, &o, &r);
    EXPECT_EQ(r.status, VALLEY_STOPPED);
    EXPECT_EQ(r.steps, 2);
  }
}

}  // namespace
