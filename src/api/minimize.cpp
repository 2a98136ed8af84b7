// valley_minimize: one call of the library's own API, from the arguments to
// the result. It checks the arguments, runs the method (repeated under
// restart, or the stages of solve) on a run of its own, and decides the
// status from how the run ended and, where the method ended by one of its
// own tests, from a final check at the point it left.
#include <algorithm>
#include <atomic>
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
  std::optional<Check> check;  // the final check at the end, where solve made it already
};

// One run of a method on a run of its own; the counters go to the call.
double Stage(Call &call, Outcome &out, valley_method method, double *x, int max_iterations,
             valley_differences differences, const valley_options &options) {
  // BFGS, L-BFGS, nonlinear CG, Newton-CG and L-BFGS-B take the scaled
  // differences: central ones where the legacy fixed step is asked for.
  const bool scaled = method == VALLEY_BFGS || method == VALLEY_LBFGS ||
                      method == VALLEY_NONLINEAR_CG || method == VALLEY_NEWTON_CG ||
                      method == VALLEY_LBFGSB;
  if (scaled && differences == VALLEY_DIFFERENCES_FIXED) differences = VALLEY_DIFFERENCES_SCALED;
  ApiRun run(call, max_iterations, differences);
  const double value = RunMethod(method, run, x, call.n, options, call);
  out.value = value;
  out.end = run.end();
  out.iterations = run.iterations();
  out.measure = run.measure();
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
    return check;
  }
  check.measure = FirstOrderMeasure(g.data(), x, f, n);
  // The decreases are known only from the differences' probe values, and a
  // negative tol_g passes nothing.
  const bool small_decrease =
      !call.options.gradient && tol_g >= 0 && decrease <= tol_g * tol_g * scale;
  check.passed = !falls && (check.measure <= tol_g || small_decrease);
  return check;
}

// solve, chosen from the benchmark runs (docs/cpp.md):
//  1. L-BFGS with forward differences (or the host's gradient) and the
//     caller's tolerances (and memory): on the smooth problems it ends by its
//     gradient test, for the fewest evaluations (fewer than dense BFGS on
//     the benchmark problems: rescaling the initial estimate by the newest
//     pair at every step pays more than keeping every pair);
//  2. where it ends otherwise (forward differences too coarse for the
//     test), L-BFGS again from there with central differences;
//  3. where that does not end by its gradient test and the final check does
//     not hold at its point, Rosen from there, which needs no gradient and
//     gets through badly scaled valleys where the differences mislead L-BFGS;
//  4. where Rosen's end does not pass the final check either, Rosen once
//     more from the caller's start, where the stages before may have turned
//     into the wrong valley; the lower of the two ends is the call's (of
//     finite ones: Rosen may run out to an overflow from there).
// With bounds, the stages are those of the bounded method, which keep every
// evaluation inside the box: L-BFGS-B with forward differences (or the
// host's gradient), then where it does not end by its gradient test and the
// final check (on the projected gradient) fails, L-BFGS-B with central ones.
// Rosen's stages would leave the box, so there are none.
// A stage that the gate ended ends the call.
void Solve(Call &call, Outcome &out, double *x) {
  const int n = call.n;
  const int limit = call.options.max_iterations;
  const double tol_g = call.options.tol_g;
  int iterations = 0;
  auto stage = [&](valley_method method, const valley_options &options,
                   valley_differences differences) {
    out.check.reset();
    Stage(call, out, method, x, limit, differences, options);
    iterations += out.iterations;
    out.iterations = iterations;
    return !GateEnd(out.end) && EndKind(out.end) != VALLEY_ENDED_CONVERGED;
  };
  // A stage's end where the final check holds ends the call. The check is
  // kept with the stage's end either way: it is the call's check if that
  // end stands.
  auto settled = [&] {
    if (!std::isfinite(out.value)) return false;
    out.check = FinalCheck(call, x, out.value, tol_g);
    return out.check->passed;
  };
  if (call.Bounded()) {
    if (!stage(VALLEY_LBFGSB, call.options, VALLEY_DIFFERENCES_FORWARD)) return;
    if (!stage(VALLEY_LBFGSB, call.options, VALLEY_DIFFERENCES_SCALED)) return;
    settled();
    return;
  }
  const std::vector<double> start(x, x + n);
  // L-BFGS never steps to a point whose value or gradient is not a number,
  // so each of its stages hands the next a finite point.
  if (!stage(VALLEY_LBFGS, call.options, VALLEY_DIFFERENCES_FORWARD)) return;
  if (!stage(VALLEY_LBFGS, call.options, VALLEY_DIFFERENCES_SCALED) || settled()) return;
  if (!stage(VALLEY_ROSEN, call.options, VALLEY_DIFFERENCES_FORWARD) || settled()) return;
  const std::vector<double> reached(x, x + n);
  const Outcome first = out;
  std::copy(start.begin(), start.end(), x);
  if (!stage(VALLEY_ROSEN, call.options, VALLEY_DIFFERENCES_FORWARD)) return;
  bool finite = std::isfinite(out.value);
  for (int i = 0; i < n; ++i) finite = finite && std::isfinite(x[i]);
  if (!(out.value < first.value) || !finite) {
    // Not lower, or not finite: the first Rosen stage's end stands, with
    // its figures and its check (the runs and iterations of the whole call).
    std::copy(reached.begin(), reached.end(), x);
    out.value = first.value;
    out.end = first.end;
    out.check = first.check;
  }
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
void Explain(valley_result &result, bool run_limit) {
  const valley_status_info *status = StatusInfo(result.status);
  const valley_end_info *end = EndInfo(result.end);
  if (run_limit) {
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
  } else if (EndKind(out.end) == VALLEY_ENDED_CONVERGED) {
    // The method's own gradient at x passed the check's first-order test
    // (taking it again would only repeat that), or the box is one point.
    measure = out.measure;
    status = VALLEY_CONVERGED;
  } else {
    const Check check = out.check ? *out.check : FinalCheck(call, x, out.value, options.tol_g);
    measure = check.measure;
    status = check.passed ? VALLEY_CONVERGED : VALLEY_STALLED;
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
  Explain(result, out.run_limit && status == VALLEY_ITERATION_LIMIT);
  return status;
}

valley_status Minimize(valley_method method, valley_objective f, void *data, double *x, int n,
                       const valley_options &options, valley_result &result) {
  Call call(f, data, n, options);
  // The metric is the quasi-Newton methods' own; the stages of solve are
  // other methods' runs, and no metric of theirs is the call's.
  if (MethodInfo(method)->metric) call.metric = options.metric;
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
