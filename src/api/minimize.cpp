// valley_minimize: one call of the library's own API, from the arguments to
// the result. It checks the arguments, runs the method (repeated under
// restart, or the stages of solve) on a run of its own, and decides the
// status from how the run ended and, where the method ended by one of its
// own tests, from a final check at the point it left.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <vector>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "api/api_run.h"
#include "api/options.h"
#include "api/tables.h"
#include "methods/bfgs/bfgs.h"
#include "methods/bfgs/bounded.h"
#include "methods/nonlinear_cg/nonlinear_cg.h"
#include "methods/truncated_newton/truncated_newton.h"
#include "methods/conjugate_gradient/conjugate_gradient.h"
#include "methods/newton/newton.h"
#include "methods/rosenbrock/rosenbrock.h"
#include "methods/variable_metric/variable_metric.h"
#include "numerics/box_differences.h"
#include "numerics/differences.h"
#include "numerics/measure.h"
#include "numerics/newton_decrease.h"
#include "valley_api.h"

namespace valley::api {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double RunMethod(valley_method method, ApiRun &run, double *x, int n, const valley_options &o,
                 Call &call) {
  const double tolA = o.tol_x, tolB = o.tol_f;
  switch (method) {
    case VALLEY_LBFGSB:
      return bounded::BoundedQuasiNewton(run, x, n, call.lower.data(), call.upper.data(),
                                         o.memory > 0 ? o.memory : kDefaultMemory,
                                         {o.tol_g, o.tol_f, o.tol_x});
    case VALLEY_BFGS: {
      bfgs::DenseInverse inverse(n);
      return bfgs::Minimize(run, x, n, inverse, {o.tol_x, o.tol_f, o.tol_g, o.gradient_norm});
    }
    case VALLEY_LBFGS: {
      const int memory = o.memory > 0 ? o.memory : kDefaultMemory;
      bfgs::LimitedInverse inverse(n, memory);
      const double value =
          bfgs::Minimize(run, x, n, inverse, {o.tol_x, o.tol_f, o.tol_g, o.gradient_norm});
      if (call.pairs) {
        double *s = call.pairs;
        call.pairs_held = inverse.Export(s, s + static_cast<std::size_t>(memory) * n);
      }
      return value;
    }
    case VALLEY_NONLINEAR_CG:
      return methods::NonlinearCg(run, x, n, {o.tol_x, o.tol_f, o.tol_g, o.gradient_norm});
    case VALLEY_NEWTON_CG:
      return methods::TruncatedNewton(run, x, n, {o.tol_x, o.tol_f, o.tol_g, o.gradient_norm});
    case VALLEY_ROSEN: return Rosenbrock(run, x, n, tolA, tolB);
    case VALLEY_REEVES: return ConjugateGradients(run, x, n, kFletcherReeves, tolA, tolB);
    case VALLEY_PSHENICHNY: return ConjugateGradients(run, x, n, kPshenichny, tolA, tolB);
    case VALLEY_SDESCENT: return ConjugateGradients(run, x, n, kSteepestDescent, tolA, tolB);
    case VALLEY_DAVIDON: return VariableMetric(run, x, n, DavidonUpdate, tolA, tolB);
    case VALLEY_FLETCHER: return VariableMetric(run, x, n, FletcherUpdate, tolA, tolB);
    case VALLEY_BROYDEN: return VariableMetric(run, x, n, BroydenUpdate, tolA, tolB);
    default: return NewtonMethod(run, x, n, tolA, tolB);
  }
}

// The final check's figures (FinalCheck below).
struct Check {
  double measure = kNaN;  // the first-order measure
  bool passed = false;
  bool falls = false;     // a probe saw the value fall: a saddle or a maximum
  std::vector<double> g;  // the gradient it was taken from
};

// What the call has done so far: the figures of the result.
struct Outcome {
  double value = kNaN;
  valley_end end = VALLEY_END_NONE;
  int iterations = 0;
  int runs = 0;
  bool stopped_between_runs = false;
  bool run_limit = false;  // restart made max_runs runs without settling
  double measure = kNaN;  // the gradient test's measure, where that test ended the run
  double predicted = kNaN;  // the decrease the method's own model promised at its end
  valley_method method = VALLEY_SOLVE;  // the method of the last run
  std::optional<Check> check;  // the final check at the end, where solve made it already
  double remaining = kNaN;  // the decrease the verdict found still available (NaN: none known)
  bool decrease_remains = false;  // ... and it was meaningful
  std::optional<bool> verdict;  // Converged's answer at the end, where solve asked already
  bool by_curvature = false;  // converged by the Hessian where the gradient test fails
};

// One run of a method on a run of its own; the counters go to the call.
double Stage(Call &call, Outcome &out, valley_method method, double *x, int max_iterations,
             valley_differences differences, const valley_options &options,
             long long stage_budget = 0) {
  // BFGS, L-BFGS, nonlinear CG, Newton-CG and L-BFGS-B take the scaled
  // differences: central ones where the legacy fixed step is asked for.
  const bool scaled = method == VALLEY_BFGS || method == VALLEY_LBFGS ||
                      method == VALLEY_NONLINEAR_CG || method == VALLEY_NEWTON_CG ||
                      method == VALLEY_LBFGSB;
  if (scaled && differences == VALLEY_DIFFERENCES_FIXED) differences = VALLEY_DIFFERENCES_SCALED;
  call.test_gradient.clear();
  ApiRun run(call, max_iterations, differences);
  run.StageBudget(stage_budget);
  const double value = RunMethod(method, run, x, call.n, options, call);
  out.value = value;
  out.end = run.end();
  out.iterations = run.iterations();
  out.measure = run.measure();
  out.predicted = run.predicted();
  out.method = method;
  out.runs += 1;
  return value;
}

// The counts of host calls, which a result carries however the call ended.
void CopyCounters(const Call &call, valley_result &result) {
  result.evaluations = call.evaluations;
  result.gradient_calls = call.gradient_calls;
  result.hessian_calls = call.hessian_calls;
  result.steps = call.steps;
}

bool GateEnd(valley_end end) { return EndKind(end) == VALLEY_ENDED_BY_GATE; }

// The method, repeated from the point it reached while it ends by its own
// test (or its iteration limit, which is per run) and two runs in a row
// return different values, at most max_runs runs. The budget, a stop or a
// callback error ends the repetition, as does a stop request found between
// two runs.
void Repeated(Call &call, Outcome &out, valley_method method, double *x) {
  const valley_differences differences = call.options.differences;
  const int max_runs = call.options.max_runs > 0 ? call.options.max_runs : kDefaultMaxRuns;
  double result =
      Stage(call, out, method, x, call.options.max_iterations, differences, call.options);
  for (;;) {
    if (GateEnd(out.end) && out.end != VALLEY_END_ITERATION_LIMIT) return;
    if (call.StopRequested()) {
      out.stopped_between_runs = true;
      return;
    }
    if (out.runs >= max_runs) {
      out.run_limit = true;
      return;
    }
    const double previous = result;
    result = Stage(call, out, method, x, call.options.max_iterations, differences, call.options);
    if (!(previous < result || result < previous)) return;
  }
}

// The final check at the point x with value f, where the method ended by
// its own test. Its figure is the first-order measure
// max_i |g_i|·max(1, |x_i|) / max(1, |f|), which passes at most tol_g.
//
// With the host's gradient that is the whole check: one gradient call, no
// evaluation. Otherwise the gradient comes from scaled central differences,
// 2n evaluations, and their probe values say two things more along each
// coordinate e_i:
//  - whether the value falls: a second difference (f(x + h e_i) +
//    f(x - h e_i)) - 2 f below -1000·eps·max(1, |f|), beyond the rounding of
//    f, marks a saddle or a maximum along e_i, and the check fails whatever
//    the gradient;
//  - the curvature c_i, and with it the decrease g_i^2 / (2 c_i) that a
//    Newton step along e_i would bring. Where the gradient is not small on
//    the scale of the point but every such decrease is at most
//    tol_g^2·max(1, |f|), the point is as good as the model can tell (a
//    badly scaled valley whose steep wall leaves a gradient of 1e-5 at a
//    value of 1e-23, say), and the check passes too.
// With options.gradient_norm set the check is the caller's test alone: the
// norm of that gradient at most tol_g.
//
// Within lbfgsb's box the figure is the projected gradient's largest
// component, |P(x - g) - x|_inf, the method's own gradient test, from the
// host's gradient or from central differences kept inside the box
// (one-sided towards the inside at a bound); it passes at most tol_g.
Check BoxCheck(Call &call, const double *x, double f, double tol_g) {
  const int n = call.n;
  std::vector<double> g(static_cast<std::size_t>(n));
  ++call.gradient_calls;
  if (call.options.gradient) {
    call.options.gradient(x, g.data(), n, call.data);
  } else {
    BoxCentralGradient([&call](const double *p) { return call.Evaluate(p); }, x, f,
                       call.lower.data(), call.upper.data(), call.p.data(), g.data(), n,
                       call.options.difference_step);
  }
  call.Record(x, g.data(), Call::Source::kCheck);
  Check check;
  check.measure =
      ProjectedGradientNorm(x, g.data(), call.lower.data(), call.upper.data(), n);
  check.passed = check.measure <= tol_g;
  return check;
}

Check FinalCheck(Call &call, const double *x, double f, double tol_g) {
  if (call.Bounded()) return BoxCheck(call, x, f, tol_g);
  const int n = call.n;
  std::vector<double> g(static_cast<std::size_t>(n));
  std::vector<double> curvature(static_cast<std::size_t>(n), kNaN);
  bool falls = false;
  ++call.gradient_calls;
  if (call.options.gradient) {
    call.options.gradient(x, g.data(), n, call.data);
  } else {
    const double noise = 1000 * std::numeric_limits<double>::epsilon() * std::max(1.0, std::fabs(f));
    ScaledCentralGradient([&call](const double *p) { return call.Evaluate(p); }, x,
                          call.p.data(), g.data(), n,
                          [&](int i, double below, double above, double b, double a) {
                            if (!((above + below) - 2 * f >= -noise)) falls = true;
                            curvature[static_cast<std::size_t>(i)] =
                                2 * ((above - f) / a - (f - below) / b) / (a + b);
                          },
                          call.options.difference_step);
  }
  const double scale = std::max(1.0, std::fabs(f));
  // The largest decrease over the coordinates; a NaN anywhere (a NaN
  // gradient component, or a decrease without a known positive curvature)
  // makes it NaN, which passes nothing.
  double decrease = 0.0;
  for (int i = 0; i < n; ++i) {
    const double gi = g[static_cast<std::size_t>(i)];
    const double c = curvature[static_cast<std::size_t>(i)];
    const double v = gi == 0.0 ? 0.0 : c > 0.0 ? gi * gi / (2 * c) : kNaN;
    decrease = std::isnan(v) || std::isnan(decrease) ? kNaN : std::max(decrease, v);
  }
  call.Record(x, g.data(), Call::Source::kCheck);
  Check check;
  if (const double p = call.options.gradient_norm; p != 0) {
    // The caller's own test, and only that.
    check.measure = GradientNorm(g.data(), n, p);
    check.passed = check.measure <= tol_g;
  } else {
    check.measure = FirstOrderMeasure(g.data(), x, f, n);
    // The decreases are known only from the differences' probe values, and
    // a negative tol_g passes nothing.
    const bool small_decrease =
        !call.options.gradient && tol_g >= 0 && decrease <= tol_g * tol_g * scale;
    check.passed = !falls && (check.measure <= tol_g || small_decrease);
  }
  check.falls = falls;
  check.g = std::move(g);
  return check;
}

// The decrease still available from x, as far as the run can tell, and
// whether it is meaningful: the verdict's second half. A point where the
// caller's first-order test holds is converged only where nothing the run
// knows predicts a meaningful decrease from it. Two kinds of knowledge:
//  - the method's own model at its end: -g'd / 2 for the direction d = -H g
//    of a quasi-Newton estimate or of Newton-CG's inner iterate, and
//    1/2 g'H g for the metric a legacy quasi-Newton method ended with (the
//    final check's gradient g); free;
//  - for n up to kVerdictMatrixMax, a Hessian at x (the host's, for the
//    methods that take it themselves; else
//    forward differences of the host's gradient, n gradients; else the
//    scaled central Hessian of values, 2n^2 + 1 evaluations) and its Newton
//    decrease 1/2 g'H^-1 g (numerics/newton_decrease.h). Its cost is
//    counted with the call's and spent only where it is at most a quarter of
//    what the call has spent (evaluations, or gradients where the host
//    gives them), or at most kProbeFree, and within max_evaluations.
// The estimates of quasi-Newton methods are built from the steps they
// made; in a long flat valley they miss the valley's own curvature (Watson's
// problem at n = 9 ends with its gradient test holding at f = 6.68e-6, where
// f* = 1.40e-6: the L-BFGS and BFGS estimates promise 1e-11, a Hessian
// 5.28e-6), which is what the Hessian is taken for.
//
// The largest estimate is weighed against the value: a decrease is
// meaningful where it exceeds kMeaningful·tol_g·max(1, |f|) and the
// rounding level of f, 1000·eps·max(1, |f|). Relative to |f| where |f| >= 1;
// below that the caller's own first-order test is one of the absolute
// gradient, and so is this of the absolute decrease: a run that ends at
// f = 1e-11 on a problem whose minimum is 0 has a model that promises the
// whole of f, which is no meaningful decrease for a caller who asked for
// |g| <= 1e-5. With the default tol_g the threshold is 5e-7·max(1, |f|).
constexpr double kMeaningful = 0.05;
// A probe of at most this many evaluations (or gradients) is always taken:
// the Hessian of a function of two or three variables.
constexpr long long kProbeFree = 20;

double Threshold(const valley_options &options, double f) {
  const double scale = std::max(1.0, std::fabs(f));
  const double rounding = 1000 * std::numeric_limits<double>::epsilon() * scale;
  return std::max(kMeaningful * std::max(options.tol_g, 0.0) * scale, rounding);
}

// The Newton decrease from a Hessian at x, or NaN where the probe does not
// pay (see above); with definite, only where that Hessian is positive
// definite. g is the gradient at x where one is known, else null.
double ProbedDecrease(Call &call, double *x, const double *known,
                      bool definite = false) {
  const int n = call.n;
  const valley_options &o = call.options;
  if (n <= 0 || n > kVerdictMatrixMax) return kNaN;
  const std::size_t size = static_cast<std::size_t>(n);
  const bool host_gradient = o.gradient != nullptr;
  const bool host_hessian = o.hessian != nullptr && call.uses_hessian;
  const long long cost =
      host_hessian ? 0 : host_gradient ? n + (known ? 0 : 1) : 2LL * n * n + 1 + (known ? 0 : 2LL * n);
  const long long spent = host_gradient ? call.gradient_calls : call.evaluations;
  if (!host_hessian && cost > std::max(spent / 4, kProbeFree)) return kNaN;
  if (!host_gradient && o.max_evaluations > 0 && call.evaluations + cost > o.max_evaluations)
    return kNaN;
  std::vector<double> g(size), H(size * size);
  auto value = [&call](const double *p) { return call.Evaluate(p); };
  if (known) {
    std::copy(known, known + size, g.begin());
  } else {
    ++call.gradient_calls;
    if (host_gradient) {
      o.gradient(x, g.data(), n, call.data);
    } else {
      ScaledCentralGradient(value, x, call.p.data(), g.data(), n, o.difference_step);
    }
  }
  if (host_hessian) {
    ++call.hessian_calls;
    o.hessian(x, H.data(), n, call.data);
  } else if (host_gradient) {
    // Forward differences of the host's gradient, each column divided by
    // its represented step, then made symmetric.
    std::vector<double> column(size);
    std::vector<double> p(x, x + size);
    const double factor = std::sqrt(std::numeric_limits<double>::epsilon());
    for (std::size_t j = 0; j < size; ++j) {
      p[j] = x[j] + factor * std::max(1.0, std::fabs(x[j]));
      const double h = p[j] - x[j];
      ++call.gradient_calls;
      o.gradient(p.data(), column.data(), n, call.data);
      p[j] = x[j];
      for (std::size_t i = 0; i < size; ++i) H[i * size + j] = (column[i] - g[i]) / h;
    }
    for (std::size_t i = 0; i < size; ++i)
      for (std::size_t j = 0; j < i; ++j)
        H[i * size + j] = H[j * size + i] = (H[i * size + j] + H[j * size + i]) / 2;
  } else {
    std::vector<double *> rows(size);
    for (std::size_t i = 0; i < size; ++i) rows[i] = H.data() + i * size;
    // Counted as the evaluations it makes: no Hessian of the host's.
    ScaledHessian(value, x, call.p.data(), call.below.data(), call.above.data(), rows.data(), n);
  }
  return definite ? DefiniteNewtonDecrease(H.data(), g.data(), n)
                  : NewtonDecrease(H.data(), g.data(), n);
}

// The largest decrease the run's knowledge predicts from x (NaN where it
// knows of none); g is the final check's gradient where it took one.
double Remaining(Call &call, const Outcome &out, double *x, double f, const double *g) {
  double remaining = kNaN;
  auto take = [&remaining](double d) {
    if (!std::isnan(d)) remaining = std::isnan(remaining) ? d : std::max(remaining, d);
  };
  take(out.predicted);
  // Newton-CG's model is the Hessian's own (the host's, its products, or
  // differences of gradients): a probe would only repeat it.
  const bool hessian_model = out.method == VALLEY_NEWTON_CG && !std::isnan(out.predicted);
  const int n = call.n;
  const std::size_t size = static_cast<std::size_t>(n);
  if (g && call.end_metric.size() == size * size) {
    double sum = 0.0;
    for (std::size_t i = 0; i < size; ++i) {
      double row = 0.0;
      for (std::size_t j = 0; j < size; ++j) row += call.end_metric[i * size + j] * g[j];
      sum += g[i] * row;
    }
    take(sum / 2);
  }
  if (!(remaining > Threshold(call.options, f)) && !hessian_model)
    take(ProbedDecrease(call, x, g));
  return remaining;
}

// Whether any bound of lbfgsb's box is finite.
bool Boxed(const Call &call) {
  for (std::size_t i = 0; i < call.lower.size(); ++i)
    if (std::isfinite(call.lower[i]) || std::isfinite(call.upper[i])) return true;
  return false;
}

// The verdict at x with value f, where the method ended by one of its own
// tests: the caller's first-order test (the method's gradient test, or the
// final check), then the decrease still available. True: converged. The
// figures go to out (the check, its measure, the decrease).
bool Converged(Call &call, Outcome &out, double *x, double f) {
  out.remaining = kNaN;
  out.by_curvature = false;
  // A point that is not finite is no minimum (the call is NON_FINITE), and
  // nothing is weighed there.
  for (int i = 0; i < call.n; ++i)
    if (!std::isfinite(x[i])) return false;
  bool first_order;
  const double *g = nullptr;
  if (out.end == VALLEY_END_GRADIENT_TEST) {
    first_order = true;
    if (call.options.gradient && call.test_gradient.size() == static_cast<std::size_t>(call.n))
      g = call.test_gradient.data();
  } else {
    if (!out.check) out.check = FinalCheck(call, x, f, call.options.tol_g);
    first_order = out.check->passed;
    g = out.check->g.data();
  }
  if (call.Bounded() && Boxed(call)) return first_order;
  if (!first_order) {
    // A gradient too large for the test, at a point where no step the
    // curvature allows would gain more than tol_g^2·max(1, |f|): the bottom
    // of a valley so steep that the rounding of x leaves that gradient
    // (Rosenbrock's function of 10 variables ends L-BFGS by its value test
    // at f = 1.6e-13 with max |g_i| = 1.1e-5). Only the Hessian tells, and
    // only where the check saw the value rise along every coordinate and
    // the caller's test is the library's.
    const double tol_g = call.options.tol_g;
    if (!(tol_g > 0) || call.options.gradient_norm != 0 || out.check->falls || !std::isfinite(f))
      return false;
    const double probed = ProbedDecrease(call, x, g, true);
    if (!(probed <= tol_g * tol_g * std::max(1.0, std::fabs(f)))) return false;
    out.remaining = probed;
    out.by_curvature = true;
    return true;
  }
  out.remaining = Remaining(call, out, x, f, g);
  out.decrease_remains = out.remaining > Threshold(call.options, f);
  return !out.decrease_remains;
}

// solve's own acceptance of a stage's end, stricter than the verdict: a
// caller of solve asked for the minimum, so a stage's end is taken where its
// verdict is converged and the decrease still promised is at most
// tol_g^2·max(1, |f|) (1e-10 with the default tol_g where |f| < 1), the
// decrease the first-order test itself admits on a problem of unit
// curvature. Where no stage gets there, the verdict on the last end is the
// call's.
bool Accepted(const Outcome &out, double f, double tol_g) {
  const double g = std::max(tol_g, 0.0);
  return *out.verdict && !(out.remaining > g * g * std::max(1.0, std::fabs(f)));
}// solve, chosen from the benchmark runs (docs/cpp.md). Each stage's end is
// judged by the verdict (Converged): a point where the first-order test
// holds and no meaningful decrease is predicted ends the call.
//  1. L-BFGS with forward differences (or the host's gradient) and the
//     caller's tolerances (and memory): on the smooth problems it ends by its
//     gradient test, for the fewest evaluations;
//  2. where the verdict does not accept its end (forward differences too
//     coarse for the test, a step or value test that ended it early, a
//     decrease the curvature still promises), the polish: L-BFGS again from
//     there with central differences, its value and step tests off and a
//     gradient test a thousand times tighter, for at most twice the first
//     stage's iterations (at least kPolishIterations; the caller's limit
//     where that is lower), so that it costs in proportion to the run it
//     polishes;
//  3. where n <= kRosenMax and solve does not accept that end either
//     (Accepted), Rosen from there, which needs no gradient and gets through
//     badly scaled valleys where the differences mislead L-BFGS;
//  4. the second start, where n <= kRosenMax: Rosen once more from the
//     caller's start, where the stages before may have turned into the
//     wrong valley, for at most kSecondStart times the evaluations the call
//     made before it (at least kSecondStartPerVariable per variable). It
//     runs where solve accepts none of the ends before, and also where it
//     accepted one whose value is more than kNegligible of the start's: a
//     minimum there may be a local one that another path avoids (Biggs'
//     EXP6 problem, whose L-BFGS stages end at its local minimum 5.66e-3,
//     Rosen from the start solves; a second start costs a problem whose
//     minimum is not small, such as a least-squares fit with residuals,
//     up to that bound). The lower of the two ends is the call's (of finite
//     ones: Rosen may run out to an overflow from there), also where its
//     own bound cut the second short (the caller's limits end the call
//     where it stands, as in every stage).
// Rosen keeps an n x n matrix of directions and needs many evaluations per
// step at large n (10 million on ARWHEAD at n = 1000, where L-BFGS needs 53):
// above kRosenMax the verdict on the polish stands.
// With bounds, the stages are those of the bounded method, which keep every
// evaluation inside the box: L-BFGS-B with forward differences (or the
// host's gradient), then where it does not end by its gradient test and the
// final check (on the projected gradient) fails, L-BFGS-B with central ones.
// Rosen's stages would leave the box, so there are none.
// A stage that the gate ended ends the call.
constexpr int kRosenMax = 100;
// The second start may spend this many times what the call spent before it.
constexpr long long kSecondStart = 5;
// ... and at least this many per variable (Rosen from the standard start of
// Biggs' EXP6 problem needs some 6700 evaluations to its minimum).
constexpr long long kSecondStartPerVariable = 2000;
// A value at most this fraction of the start's is taken for the minimum
// without a second start.
constexpr double kNegligible = 1e-8;
constexpr int kPolishIterations = 100;

void Solve(Call &call, Outcome &out, double *x) {
  const int n = call.n;
  const int limit = call.options.max_iterations;
  const double tol_g = call.options.tol_g;
  int iterations = 0;
  auto stage = [&](valley_method method, const valley_options &options,
                   valley_differences differences, int max_iterations,
                   long long budget = 0) {
    out.check.reset();
    out.verdict.reset();
    Stage(call, out, method, x, max_iterations, differences, options, budget);
    iterations += out.iterations;
    out.iterations = iterations;
    return !GateEnd(out.end);
  };
  // A stage's end that the verdict accepts ends the call. The verdict is
  // kept with the stage's end either way: it is the call's if that end
  // stands.
  auto settled = [&] {
    if (!std::isfinite(out.value)) return false;
    out.verdict = Converged(call, out, x, out.value);
    return Accepted(out, out.value, tol_g);
  };
  if (call.Bounded()) {
    // A gradient test's end, or a box of one point, ends the call.
    if (!stage(VALLEY_LBFGSB, call.options, VALLEY_DIFFERENCES_FORWARD, limit) ||
        EndKind(out.end) == VALLEY_ENDED_CONVERGED)
      return;
    if (!stage(VALLEY_LBFGSB, call.options, VALLEY_DIFFERENCES_SCALED, limit) ||
        EndKind(out.end) == VALLEY_ENDED_CONVERGED)
      return;
    out.check = FinalCheck(call, x, out.value, tol_g);
    return;
  }
  const std::vector<double> start(x, x + n);
  // The second start (4. above): Rosen from the caller's start, the lower of
  // its end and the one before standing.
  auto second_start = [&] {
    const std::vector<double> reached(x, x + n);
    const Outcome first = out;
    std::copy(start.begin(), start.end(), x);
    // A gradient the stages before took is not the second start's: where
    // it ends, the final gradient is taken afresh.
    call.recorded_by = Call::Source::kNone;
    const long long budget =
        call.evaluations + std::max(kSecondStart * call.evaluations, kSecondStartPerVariable * n);
    const bool ran = stage(VALLEY_ROSEN, call.options, VALLEY_DIFFERENCES_FORWARD, limit, budget);
    // A gate ends the call where it stood, as in every stage; the second
    // start's own allowance leaves it at the lower end of the two.
    if (!ran && out.end != VALLEY_END_STAGE_LIMIT) return;
    bool finite = std::isfinite(out.value);
    for (int i = 0; i < n; ++i) finite = finite && std::isfinite(x[i]);
    if (!(out.value < first.value) || !finite) {
      // Not lower, or not finite: the first end stands, with its figures
      // and its verdict (the runs and iterations of the whole call).
      std::copy(reached.begin(), reached.end(), x);
      const int runs = out.runs, iterations = out.iterations;
      out = first;
      out.runs = runs;
      out.iterations = iterations;
      // No gradient the call holds is of that point as its run took it:
      // the final gradient, where asked for, is taken there afresh.
      call.recorded_by = Call::Source::kNone;
    }
  };
  // An accepted end at n <= kRosenMax whose value is not negligible beside
  // the start's may be a local minimum that another path avoids.
  auto worth_another = [&] {
    return n <= kRosenMax && !(std::fabs(out.value) <= kNegligible * std::fabs(call.first_value));
  };
  // L-BFGS never steps to a point whose value or gradient is not a number,
  // so each of its stages hands the next a finite point.
  if (!stage(VALLEY_LBFGS, call.options, VALLEY_DIFFERENCES_FORWARD, limit)) return;
  if (settled()) {
    if (worth_another()) second_start();
    return;
  }
  valley_options polish = call.options;
  polish.tol_x = 0;
  polish.tol_f = 0;
  polish.tol_g = tol_g / 1000;
  // The caller's limit holds for each stage, as it does for the others.
  int polish_limit = std::max(kPolishIterations, 2 * std::min(iterations, INT_MAX / 4));
  const bool callers_limit = limit > 0 && limit <= polish_limit;
  if (callers_limit) polish_limit = limit;
  if (!stage(VALLEY_LBFGS, polish, VALLEY_DIFFERENCES_SCALED, polish_limit)) {
    // The polish's own iteration limit is no limit of the caller's.
    if (out.end != VALLEY_END_ITERATION_LIMIT || callers_limit) return;
    out.end = VALLEY_END_STAGE_LIMIT;
  }
  if (n > kRosenMax) {
    settled();
    return;
  }
  if (settled()) {
    if (worth_another()) second_start();
    return;
  }
  if (!stage(VALLEY_ROSEN, call.options, VALLEY_DIFFERENCES_FORWARD, limit)) return;
  if (!settled() || worth_another()) second_start();
}

// Within a box, differences take no point along a fixed variable (equal
// bounds) and so estimate nothing there: its entry of the final gradient is
// NaN unless the gradient is the host's.
void Unestimated(const Call &call, double *out) {
  if (call.options.gradient || !call.Bounded()) return;
  for (std::size_t i = 0; i < call.lower.size(); ++i)
    if (!(call.lower[i] < call.upper[i])) out[i] = kNaN;
}

// The gradient at the final point x into options.final_gradient: the one
// the final check took there, the method's where its gradient test ended the
// run, or the host's where the method took it there last; otherwise one
// more, as the final check takes it (the host's gradient, or the scaled
// central differences), counted. NaN where the point is not finite or the
// run was abandoned. A fixed variable's entry is NaN where the gradient
// comes from differences (Unestimated).
void FinalGradient(Call &call, const double *x, double value, bool wanted) {
  const int n = call.n;
  double *out = call.options.final_gradient;
  if (!wanted) {
    std::fill(out, out + n, kNaN);
    return;
  }
  const bool here =
      call.recorded_by != Call::Source::kNone &&
      (n == 0 || std::memcmp(call.recorded_at.data(), x, sizeof(double) * n) == 0);
  // The method's own differences are handed out only where its gradient
  // test passed on them.
  if (here && call.recorded_by != Call::Source::kMethod) {
    std::copy(call.recorded.begin(), call.recorded.end(), out);
    Unestimated(call, out);
    return;
  }
  ++call.gradient_calls;
  if (call.options.gradient) {
    call.options.gradient(x, out, n, call.data);
  } else if (call.Bounded()) {
    BoxCentralGradient([&call](const double *p) { return call.Evaluate(p); }, x, value,
                       call.lower.data(), call.upper.data(), call.p.data(), out, n,
                       call.options.difference_step);
    Unestimated(call, out);
  } else {
    ScaledCentralGradient([&call](const double *p) { return call.Evaluate(p); }, x,
                          call.p.data(), out, n, call.options.difference_step);
  }
}

// The result's message: the status's sentence, and what ended the run.
// Where the verdict found a meaningful decrease still available, the
// message says how much.
void Explain(valley_result &result, bool run_limit, double remaining, double value,
             bool by_curvature) {
  const valley_status_info *status = StatusInfo(result.status);
  const valley_end_info *end = EndInfo(result.end);
  if (by_curvature) {
    Say(result.message,
        "%s The run ended because %s; the gradient there is above tol_g, but the curvature "
        "promises no decrease above tol_g^2 of the value.",
        status->message, end->message);
  } else if (std::isinf(remaining)) {
    Say(result.message,
        "%s The run ended because %s; the value falls along some direction there: a saddle "
        "or a maximum.",
        status->message, end->message);
  } else if (!std::isnan(remaining)) {
    Say(result.message,
        "%s The run ended because %s; the curvature there promises a further decrease of "
        "about %.3g from f = %.9g.",
        status->message, end->message, remaining, value);
  } else if (run_limit) {
    Say(result.message, "%s Restart made %d runs, no two in a row with the same value.",
        status->message, result.runs);
  } else if (result.end == VALLEY_END_NONE) {
    Say(result.message, "%s", status->message);
  } else {
    Say(result.message, "%s The run ended because %s.", status->message, end->message);
  }
}

// The runs of the call, the status and the result.
valley_status RunAndDecide(Call &call, valley_method method, double *x, valley_result &result) {
  const valley_options &options = call.options;
  const int n = call.n;
  Outcome out;
  if (method == VALLEY_SOLVE) {
    Solve(call, out, x);
  } else if (options.restart) {
    Repeated(call, out, method, x);
  } else {
    Stage(call, out, method, x, options.max_iterations, options.differences, options);
  }

  bool finite = std::isfinite(out.value);
  for (int i = 0; i < n; ++i) finite = finite && std::isfinite(x[i]);
  valley_status status;
  double measure = kNaN;
  if (out.end == VALLEY_END_CALLBACK_ERROR) {
    status = VALLEY_CALLBACK_ERROR;
  } else if (!finite) {
    status = VALLEY_NON_FINITE;
  } else if (out.stopped_between_runs) {
    status = VALLEY_STOPPED;
    out.end = VALLEY_END_STOP_REQUEST;
  } else if (GateEnd(out.end)) {
    status = GateStatus(out.end);
  } else if (out.run_limit) {
    status = VALLEY_ITERATION_LIMIT;
  } else if (out.end == VALLEY_END_ALL_FIXED) {
    // The box is one point.
    measure = out.measure;
    status = VALLEY_CONVERGED;
  } else {
    // The method's own gradient test at x, or the final check there, then
    // the decrease still available (Converged).
    const bool converged = out.verdict ? *out.verdict : Converged(call, out, x, out.value);
    measure = out.end == VALLEY_END_GRADIENT_TEST ? out.measure : out.check->measure;
    status = converged ? VALLEY_CONVERGED : VALLEY_STALLED;
  }
  result.value = out.value;
  result.status = status;
  result.end = out.end;
  result.iterations = out.iterations;
  result.runs = out.runs;
  result.gradient_measure = measure;
  result.pairs = call.pairs_held;
  if (options.final_gradient)
    FinalGradient(call, x, out.value, finite && status != VALLEY_CALLBACK_ERROR);
  CopyCounters(call, result);
  Explain(result, out.run_limit && status == VALLEY_ITERATION_LIMIT,
          status == VALLEY_STALLED && out.decrease_remains ? out.remaining : kNaN, out.value,
          status == VALLEY_CONVERGED && out.by_curvature);
  return status;
}

valley_status Minimize(valley_method method, valley_objective f, void *data, double *x, int n,
                       const valley_options &options, valley_result &result) {
  Call call(f, data, n, options);
  // The metric is the quasi-Newton methods' own; the stages of solve are
  // other methods' runs, and no metric of theirs is the call's.
  if (MethodInfo(method)->metric) call.metric = options.metric;
  // Newton-CG given hessp takes products, never the Hessian.
  call.uses_hessian =
      MethodInfo(method)->hessian && !(method == VALLEY_NEWTON_CG && options.hessp);
  // The pairs are L-BFGS's own, not those of solve's L-BFGS stages.
  if (method == VALLEY_LBFGS) call.pairs = options.lbfgs_pairs;
  // solve keeps to a box where one is given, and only then (without one its
  // stages are the unbounded ones).
  if (method == VALLEY_LBFGSB || (method == VALLEY_SOLVE && (options.lower || options.upper))) {
    const std::size_t size = static_cast<std::size_t>(n);
    call.lower.assign(size, -INFINITY);
    call.upper.assign(size, INFINITY);
    if (options.lower) call.lower.assign(options.lower, options.lower + size);
    if (options.upper) call.upper.assign(options.upper, options.upper + size);
  }
  try {
    return RunAndDecide(call, method, x, result);
  } catch (...) {
    // The host's functions were called this often before the call was
    // abandoned (in a run or in the final check): a host that pays per
    // evaluation still needs the count.
    CopyCounters(call, result);
    throw;
  }
}

}  // namespace
}  // namespace valley::api

namespace valley::api {
namespace {

// A result that tells how the call was refused or abandoned, with nothing
// but the counters of what ran.
valley_status Abandoned(valley_result &out, valley_status status) {
  const valley_result counted = out;
  out = valley_result{};
  out.value = kNaN;
  out.gradient_measure = kNaN;
  out.status = status;
  out.evaluations = counted.evaluations;
  out.gradient_calls = counted.gradient_calls;
  out.hessian_calls = counted.hessian_calls;
  out.steps = counted.steps;
  std::memcpy(out.message, counted.message, sizeof out.message);
  return status;
}

void NaNs(double *v, int n) {
  if (v && n > 0) std::fill(v, v + n, kNaN);
}

// The call's result into the host's struct of result_size bytes: the fields
// that fit in it whole.
void Deliver(const valley_result &full, valley_result *host, std::size_t bytes) {
  if (!host || bytes == 0) return;
  std::memcpy(static_cast<void *>(host), &full, bytes);
  host->size = bytes;
}

// Checks everything valley_minimize checks before it runs. False, with the
// refusal in out, where it refuses; the host's options, read, in options.
bool Admit(int method, int n, const valley_options *host, valley_result *result,
           std::size_t result_size, valley_options &options, valley_result &out) {
  out = valley_result{};
  out.size = sizeof(valley_result);
  Message &message = out.message;
  if (result && result_size > sizeof(valley_result)) {
    Say(message,
        "result_size is %llu, more than the %llu bytes of this library's valley_result: the "
        "host was built with a newer valley_api.h",
        static_cast<unsigned long long>(result_size),
        static_cast<unsigned long long>(sizeof(valley_result)));
  } else if (result && ResultBytes(result_size) == 0) {
    Say(message, "result_size is %llu, which is not the size of a valley_result",
        static_cast<unsigned long long>(result_size));
  } else if (ReadOptions(host, options, message) && CheckArguments(method, n, options, message)) {
    return true;
  }
  Abandoned(out, VALLEY_INVALID_ARGUMENT);
  return false;
}

// The call, with nothing unwinding out of it but a thread's end.
//
// A thread that is cancelled or exits from inside a callback unwinds with
// glibc's forced unwinding, which must go on (the storage of the call is
// released on the way) and end the thread. libstdc++ hands the handler of
// abi::__forced_unwind a null reference, there being no exception object,
// which is how it is meant to be caught; the null-reference check of the
// undefined-behaviour sanitizer is therefore off in this one function
// (GCC takes no narrower name of it here).
#if defined(__GLIBCXX__) && defined(__GNUC__)
__attribute__((no_sanitize("undefined")))
#endif
void Guarded(valley_method method, valley_objective f, void *data, double *x, int n,
             const valley_options &opts, valley_result &out) {
  try {
    Minimize(method, f, data, x, n, opts, out);
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind &) {
    throw;
#endif
  } catch (const std::bad_alloc &) {
    Say(out.message, "%s", StatusInfo(VALLEY_OUT_OF_MEMORY)->message);
    NaNs(opts.final_gradient, n);
    Abandoned(out, VALLEY_OUT_OF_MEMORY);
  } catch (...) {
    // Host code that threw through the library: nothing unwinds out of it.
    Say(out.message, "%s", StatusInfo(VALLEY_CALLBACK_ERROR)->message);
    NaNs(opts.final_gradient, n);
    Abandoned(out, VALLEY_CALLBACK_ERROR);
  }
}

// The bytes of the host's result to write: all of the library's where the
// host's is longer (its refusal), else the fields that fit.
std::size_t Bytes(std::size_t result_size) {
  return result_size > sizeof(valley_result) ? sizeof(valley_result) : ResultBytes(result_size);
}

}  // namespace
}  // namespace valley::api

extern "C" {

valley_status valley_check_size(valley_method method, int n, const valley_options *options,
                                valley_result *result, size_t result_size) {
  using namespace valley::api;
  valley_options read;
  valley_result out;
  if (Admit(RawValue(method), n, options, result, result_size, read, out)) {
    out.value = kNaN;
    out.gradient_measure = kNaN;
    out.status = VALLEY_CONVERGED;
    Say(out.message, "the arguments are valid");
  }
  Deliver(out, result, Bytes(result_size));
  return out.status;
}

valley_status valley_minimize_size(valley_method method, valley_objective f, void *data,
                                   double *x, int n, const valley_options *options,
                                   valley_result *result, size_t result_size) {
  using namespace valley::api;
  valley_options opts;
  valley_result out;
  const std::size_t bytes = Bytes(result_size);
  if (!Admit(RawValue(method), n, options, result, result_size, opts, out)) {
    Deliver(out, result, bytes);
    return out.status;
  }
  if (!f || (n > 0 && !x)) {
    Say(out.message, "%s", !f ? "f must not be NULL" : "x must not be NULL when n > 0");
    Abandoned(out, VALLEY_INVALID_ARGUMENT);
    Deliver(out, result, bytes);
    return out.status;
  }
  if (!CheckStart(x, n, opts, out.message)) {
    Abandoned(out, VALLEY_INVALID_ARGUMENT);
    Deliver(out, result, bytes);
    return out.status;
  }
  Guarded(method, f, data, x, n, opts, out);
  Deliver(out, result, bytes);
  return out.status;
}

void valley_request_stop(int *stop) {
  if (stop) std::atomic_ref<int>(*stop).store(1);
}

#define VALLEY_STRING_OF(x) #x
#define VALLEY_VERSION_STRING(a, b, c) VALLEY_STRING_OF(a) "." VALLEY_STRING_OF(b) "." VALLEY_STRING_OF(c)
const char *valley_version(void) {
  return VALLEY_VERSION_STRING(VALLEY_VERSION_MAJOR, VALLEY_VERSION_MINOR, VALLEY_VERSION_PATCH);
}

}  // extern "C"
