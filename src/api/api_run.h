// A run of the library's own API: the run type the drivers are written over
// (see methods/run.h), bound to the options and counters of one
// valley_minimize call instead of the process-wide run state.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "methods/run.h"
#include "methods/truncated_newton/truncated_newton.h"
#include "numerics/box_differences.h"
#include "numerics/differences.h"
#include "numerics/measure.h"
#include "valley_api.h"

namespace valley::api {

// The verdict weighs matrices (a metric, a Hessian estimate) up to this n:
// an n x n estimate by differences costs n gradients or 2n^2 + 1 values.
constexpr int kVerdictMatrixMax = 12;

// What one valley_minimize call shares between the runs it makes (stages of
// solve, repetitions of restart): the objective, the options, the counters
// and the scratch of the differences.
struct Call {
  Call(valley_objective objective, void *user_data, int dimension, const valley_options &opts)
      : f(objective), data(user_data), n(dimension), options(opts),
        p(static_cast<std::size_t>(dimension)), below(static_cast<std::size_t>(dimension)),
        above(static_cast<std::size_t>(dimension)) {}

  double Evaluate(const double *x) {
    // Counted before the call: an objective that throws was still called.
    const bool first = ++evaluations == 1;
    const double value = f(x, n, data);
    if (first) first_value = value;
    return value;
  }
  bool StopRequested() const {
    return options.stop && std::atomic_ref<int>(*options.stop).load() != 0;
  }

  valley_objective f;
  void *data;
  int n;
  const valley_options &options;
  long long evaluations = 0, gradient_calls = 0, hessian_calls = 0;
  double first_value = std::numeric_limits<double>::quiet_NaN();  // the call's first evaluation
  long long steps = 0;  // accepted steps of the gradient-based methods
  std::vector<double> p, below, above;  // scratch of the differences
  std::vector<double> hessian;          // a host Hessian, row-major, before it is copied
  double *metric = nullptr;  // where a quasi-Newton method's final metric goes, if asked for
  double *pairs = nullptr;   // where L-BFGS's final pairs go, if asked for (lbfgs_pairs)
  int pairs_held = 0;        // how many it wrote there
  // lbfgsb's box: the options' bounds, -inf and +inf where they give none;
  // empty for every other method.
  std::vector<double> lower, upper;
  // The quasi-Newton metric a legacy method ended with, row-major, for the
  // verdict (ApiRun::Metric); empty where there is none to weigh.
  std::vector<double> end_metric;
  // The method takes the host's Hessian (or products) itself: only then
  // may the verdict ask for one.
  bool uses_hessian = false;
  // The host's gradient at the point where a gradient test ended the last
  // run (ApiRun::Measured).
  std::vector<double> test_gradient;
  bool Bounded() const { return !lower.empty() || !upper.empty(); }

  // Where the host asked for the final gradient (options.final_gradient):
  // the last gradient taken, the point it was taken at and by whom, so that
  // the one at the final point is handed out instead of being taken again.
  // kTest: the gradient a gradient test passed at.
  enum class Source { kNone, kMethod, kHost, kCheck, kTest };
  // The reports' gradient measure reads the same record.
  //
  // A driver that keeps the point and the gradient of its last gradient
  // untouched until it takes the next one (Hold) is not copied from: the
  // record points into its arrays, and is copied once, as the driver ends
  // (Release), for what reads it after the run.
  void Record(const double *x, const double *g, Source source) {
    if (!options.final_gradient && !options.progress && !options.step) return;
    if (holding) {
      held_at = x;
      held = g;
      held_by = source;
      return;
    }
    Keep(x, g, source);
  }
  void Hold() { holding = true; }
  [[gnu::noinline]] void Release() {
    holding = false;
    if (!held) return;
    Keep(held_at, held, held_by);
    held_at = held = nullptr;
  }
  // Where the driver's arrays hold the last gradient: that gradient's array
  // (null: none held).
  const double *HeldAt() const { return held; }
  // Drops what is held, keeping nothing (a run abandoned while unwinding).
  void Drop() {
    holding = false;
    held_at = held = nullptr;
  }
  [[gnu::noinline]] void Keep(const double *x, const double *g, Source source) {
    const std::size_t size = static_cast<std::size_t>(n);
    recorded_at.assign(x, x + size);
    recorded.assign(g, g + size);
    recorded_by = source;
  }
  std::vector<double> recorded_at, recorded;
  Source recorded_by = Source::kNone;
  bool holding = false;
  const double *held_at = nullptr, *held = nullptr;  // while holding: into the driver's arrays
  Source held_by = Source::kNone;

  // The measure of the recorded gradient where it was taken at x, else NaN:
  // within lbfgsb's box the projected gradient's, as its test measures it.
  double MeasureAt(const double *x, double value) const {
    const std::size_t size = static_cast<std::size_t>(n);
    const double *at = recorded_at.data(), *g = recorded.data();
    if (held) {
      at = held_at;
      g = held;
    } else if (recorded_by == Source::kNone || recorded_at.size() != size) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    if (!std::equal(x, x + size, at)) return std::numeric_limits<double>::quiet_NaN();
    if (Bounded()) return ProjectedGradientNorm(x, g, lower.data(), upper.data(), n);
    return FirstOrderMeasure(g, x, value, n);
  }
};

// The point of the last report of one kind in a run, for the length of the
// move to the next.
class LastPoint {
 public:
  void Forget() { known_ = false; }
  bool known() const { return known_; }
  // The Euclidean length from the point kept to x (NaN where none is kept),
  // and x kept.
  double MoveTo(const double *x, int n) {
    const std::size_t size = static_cast<std::size_t>(n);
    double length = std::numeric_limits<double>::quiet_NaN();
    if (known_) {
      double sum = 0.0;
      for (std::size_t i = 0; i < size; ++i) sum += (x[i] - at_[i]) * (x[i] - at_[i]);
      length = std::sqrt(sum);
    }
    at_.assign(x, x + size);
    known_ = true;
    return length;
  }
  // The same length where the driver hands over the move from the point
  // kept to x, x - kept (null: x is the point kept): nothing is copied,
  // and the point kept is x from now on.
  double Moved(const double *x, const double *move, int n) {
    const std::size_t size = static_cast<std::size_t>(n);
    double length = std::numeric_limits<double>::quiet_NaN();
    if (known_) {
      double sum = 0.0;
      if (move) {
        for (std::size_t i = 0; i < size; ++i) sum += move[i] * move[i];
      } else {
        for (std::size_t i = 0; i < size; ++i) sum += (x[i] - x[i]) * (x[i] - x[i]);
      }
      length = std::sqrt(sum);
    }
    known_ = true;
    return length;
  }

 private:
  std::vector<double> at_;
  bool known_ = false;
};

class ApiRun {
 public:
  // differences: the estimates used where the host gave no provider.
  ApiRun(Call &call, int max_iterations, valley_differences differences)
      : call_(call), max_iterations_(max_iterations), differences_(differences) {}

  double Evaluate(double *x) { return call_.Evaluate(x); }

  void Gradient(double *x, double *g, int n) {
    ++call_.gradient_calls;
    if (call_.options.gradient) {
      call_.options.gradient(x, g, n, call_.data);
      call_.Record(x, g, Call::Source::kHost);
      return;
    }
    Differences(x, g, n);
  }
  // The library's own estimate, out of line: the host's gradient above is
  // the path a run takes once an iteration or more.
  [[gnu::noinline]] void Differences(double *x, double *g, int n) {
    auto f = [this](const double *p) { return call_.Evaluate(p); };
    switch (differences_) {
      case VALLEY_DIFFERENCES_SCALED:
        ScaledCentralGradient(f, x, call_.p.data(), g, n, call_.options.difference_step);
        break;
      case VALLEY_DIFFERENCES_FORWARD:
        ScaledForwardGradient(f, x, call_.p.data(), g, n, call_.options.difference_step);
        break;
      default:
        CentralGradient(f, x, g, n);
    }
    call_.Record(x, g, Call::Source::kMethod);
  }

  // The gradient at x whose value fx is known: forward differences take fx
  // instead of evaluating it again.
  void Gradient(double *x, double fx, double *g, int n) {
    if (call_.options.gradient) {
      Gradient(x, g, n);
      return;
    }
    EstimateAt(x, fx, g, n);
  }
  [[gnu::noinline]] void EstimateAt(double *x, double fx, double *g, int n) {
    if (lower_) {
      // Differences inside the box the bounded method told the run.
      ++call_.gradient_calls;
      auto f = [this](const double *p) { return call_.Evaluate(p); };
      if (differences_ == VALLEY_DIFFERENCES_FORWARD) {
        BoxForwardGradient(f, x, fx, lower_, upper_, call_.p.data(), g, n,
                           call_.options.difference_step);
      } else {
        BoxCentralGradient(f, x, fx, lower_, upper_, call_.p.data(), g, n,
                           call_.options.difference_step);
      }
      call_.Record(x, g, Call::Source::kMethod);
      return;
    }
    if (differences_ != VALLEY_DIFFERENCES_FORWARD) {
      Gradient(x, g, n);
      return;
    }
    ++call_.gradient_calls;
    ScaledForwardGradient([this](const double *p) { return call_.Evaluate(p); }, x, fx,
                          call_.p.data(), g, n, call_.options.difference_step);
    call_.Record(x, g, Call::Source::kMethod);
  }

  void Hessian(double *x, double **H, int n) {
    ++call_.hessian_calls;
    if (call_.options.hessian) {
      const std::size_t size = static_cast<std::size_t>(n);
      call_.hessian.resize(size * size);
      call_.options.hessian(x, call_.hessian.data(), n, call_.data);
      for (std::size_t i = 0; i < size; ++i)
        for (std::size_t j = 0; j < size; ++j) H[i][j] = call_.hessian[i * size + j];
      return;
    }
    auto f = [this](const double *p) { return call_.Evaluate(p); };
    if (differences_ == VALLEY_DIFFERENCES_FIXED) {
      CentralHessian(f, x, H, n);
    } else {
      ScaledHessian(f, x, call_.p.data(), call_.below.data(), call_.above.data(), H, n);
    }
  }

  // Where Newton-CG's Hessian-vector products come from: the host's
  // product, else the host's Hessian, else differences of gradients (never
  // a Hessian by differences of values, n^2 evaluations per iteration).
  methods::Curvature CurvatureSource() const {
    if (call_.options.hessp) return methods::Curvature::kProducts;
    if (call_.options.hessian) return methods::Curvature::kHessian;
    return methods::Curvature::kDifferences;
  }

  // The host's Hessian at x times v, counted with the Hessians.
  void HessianTimes(double *x, const double *v, double *hv, int n) {
    ++call_.hessian_calls;
    call_.options.hessp(x, v, hv, n, call_.data);
  }

  // The box of the bounded method (n doubles each, -inf and +inf for none),
  // which every later difference keeps inside; the arrays outlive the run.
  void Box(const double *lower, const double *upper, int) {
    lower_ = lower;
    upper_ = upper;
  }

  // A driver that keeps the point and the gradient of its last gradient
  // untouched until the next one, and hands its reports the moves, asks
  // for no copies: Hold as it starts, Release as it ends.
  void Hold() { call_.Hold(); }
  void Release() { call_.Release(); }
  void Drop() { call_.Drop(); }
  // The array of the last gradient, while held (else null).
  const double *HeldGradient() const { return call_.HeldAt(); }

  void Begin() {
    iterations_ = 0;
    end_ = VALLEY_END_NONE;
    measure_ = std::numeric_limits<double>::quiet_NaN();
    predicted_ = std::numeric_limits<double>::quiet_NaN();
    last_gate_.Forget();
    last_step_.Forget();
  }

  // The gate: progress, the exact iteration limit, the budget, the stop
  // request, and a counter that cannot count past INT_MAX.
  //
  // Called once an iteration: the callbacks' reports are kept out of line
  // (Report, ReportStep), so that a run without them pays for the tests
  // alone.
  bool Gate(double value, double *x, int n) { return Gate(value, x, n, false, nullptr); }
  // The same gate for a driver that holds its gradients (Hold) and hands
  // the report the move since its last gate: moved, x less the last gate's
  // point (null: no step since, the same point).
  bool GateAfter(double value, double *x, int n, const double *moved) {
    return Gate(value, x, n, true, moved);
  }
  bool Gate(double value, double *x, int n, bool told, const double *moved) {
    if ((call_.options.step || call_.options.progress) && !Report(value, x, n, told, moved))
      return false;
    if (max_iterations_ > 0 && iterations_ >= max_iterations_)
      return End(VALLEY_END_ITERATION_LIMIT);
    if (call_.options.max_evaluations > 0 &&
        call_.evaluations >= call_.options.max_evaluations)
      return End(VALLEY_END_BUDGET);
    if (call_.StopRequested()) return End(VALLEY_END_STOP_REQUEST);
    if (iterations_ == INT_MAX) return End(VALLEY_END_ITERATION_LIMIT);
    if (stage_budget_ > 0 && call_.evaluations >= stage_budget_)
      return End(VALLEY_END_STAGE_LIMIT);
    ++iterations_;
    return true;
  }

  // A stage of solve that may run only until the call has made this many
  // evaluations (0: no such bound); it then ends VALLEY_END_STAGE_LIMIT.
  void StageBudget(long long evaluations) { stage_budget_ = evaluations; }

  // After each accepted step, before the method's tests: the step is
  // counted and shown to the step callback, whose answer can end the run.
  bool Stepped(const double *x, double value, int n) {
    ++call_.steps;
    if (!call_.options.step) return true;
    return ReportStep(x, value, n, false, nullptr);
  }
  // The same for a driver that holds its gradients and hands the report the
  // step it made, x less the point of the step before (or of the run's
  // first gate).
  bool SteppedBy(const double *x, double value, int n, const double *step) {
    ++call_.steps;
    if (!call_.options.step) return true;
    return ReportStep(x, value, n, true, step);
  }
  [[gnu::noinline]] bool ReportStep(const double *x, double value, int n, bool told,
                                    const double *step) {
    const valley_progress info{value,
                               x,
                               n,
                               static_cast<int>(std::min<long long>(call_.steps, INT_MAX)),
                               call_.evaluations,
                               call_.MeasureAt(x, value),
                               told ? last_step_.Moved(x, step, n) : last_step_.MoveTo(x, n)};
    const int answer = call_.options.step(&info, call_.data);
    if (answer != 0) return End(answer < 0 ? VALLEY_END_CALLBACK_ERROR : VALLEY_END_STOPPED);
    return true;
  }

  // Before a step is begun: the step limit, exact (a step whose tests end
  // the run is the last one whatever the limit).
  bool MayStep() {
    if (call_.options.max_steps > 0 && call_.steps >= call_.options.max_steps)
      return End(VALLEY_END_ITERATION_LIMIT);
    return true;
  }

  bool Unlimited() const { return max_iterations_ <= 0 && call_.options.max_steps <= 0; }
  // The providers of a run never change while it runs.
  std::uintptr_t Providers(int) const { return 0; }

  void Ended(valley::End why) {
    switch (why) {
      case End::kValueTest: end_ = VALLEY_END_VALUE_TEST; break;
      case End::kStepTest: end_ = VALLEY_END_STEP_TEST; break;
      case End::kZeroGradient: end_ = VALLEY_END_ZERO_GRADIENT; break;
      case End::kLineSearch: end_ = VALLEY_END_LINE_SEARCH; break;
      case End::kSingularHessian: end_ = VALLEY_END_SINGULAR_HESSIAN; break;
      case End::kNoProgress: end_ = VALLEY_END_NO_PROGRESS; break;
      case End::kRepeated: end_ = VALLEY_END_REPEATED; break;
      case End::kGradientTest: end_ = VALLEY_END_GRADIENT_TEST; break;
      case End::kAllFixed:
        // The box is one point: no gradient is taken, and there is nothing
        // for one to measure.
        end_ = VALLEY_END_ALL_FIXED;
        measure_ = 0.0;
        break;
    }
  }

  // The quasi-Newton driver's final metric (null: no cycle began, so the
  // identity it would have started from), copied row-major into the host's
  // array where the options ask for it.
  // The verdict reads the metric too (Call::end_metric), where the method
  // predicted no decrease of its own at its end and n is small enough for
  // the verdict to weigh a matrix.
  void Metric(double *const *H, int n) const {
    const std::size_t size = static_cast<std::size_t>(n);
    call_.end_metric.clear();
    if (H && std::isnan(predicted_) && n <= kVerdictMatrixMax) {
      // Called as the method's storage goes, from a destructor: storage the
      // verdict cannot have leaves it without the metric.
      try {
        call_.end_metric.resize(size * size);
        for (std::size_t i = 0; i < size; ++i)
          for (std::size_t j = 0; j < size; ++j) call_.end_metric[i * size + j] = H[i][j];
      } catch (const std::bad_alloc &) {
        call_.end_metric.clear();
      }
    }
    double *out = call_.metric;
    if (!out) return;
    for (std::size_t i = 0; i < size; ++i)
      for (std::size_t j = 0; j < size; ++j)
        out[i * size + j] = H ? H[i][j] : i == j ? 1.0 : 0.0;
  }

  // The first-order measure with which a gradient test ended the run.
  // The gradient it was taken from is the final gradient of such an end.
  void Measured(double measure, const double *x, const double *g, int n) {
    measure_ = measure;
    call_.Record(x, g, Call::Source::kTest);
    // The host's gradient there: the verdict need not take it again.
    if (call_.options.gradient) call_.test_gradient.assign(g, g + n);
  }
  double measure() const { return measure_; }

  // The decrease the method's own model promised at its end (NaN: none).
  void Predicted(double decrease) { predicted_ = decrease; }
  double predicted() const { return predicted_; }

  int iterations() const { return iterations_; }
  valley_end end() const { return end_; }

 private:
  bool End(valley_end why) {
    end_ = why;
    return false;
  }

  // The gate's part for the callbacks: a run's steps are measured from its
  // first gate's point on, and progress is shown the gate's point.
  [[gnu::noinline]] bool Report(double value, double *x, int n, bool told, const double *moved) {
    if (call_.options.step && !last_step_.known()) {
      if (told) {
        last_step_.Moved(x, nullptr, n);
      } else {
        last_step_.MoveTo(x, n);
      }
    }
    if (call_.options.progress) {
      const valley_progress info{value, x, n, iterations_, call_.evaluations,
                                 call_.MeasureAt(x, value),
                                 told ? last_gate_.Moved(x, moved, n) : last_gate_.MoveTo(x, n)};
      const int answer = call_.options.progress(&info, call_.data);
      if (answer != 0) return End(answer < 0 ? VALLEY_END_CALLBACK_ERROR : VALLEY_END_STOPPED);
    }
    return true;
  }

  Call &call_;
  int max_iterations_;
  valley_differences differences_;
  const double *lower_ = nullptr, *upper_ = nullptr;  // the box, where one was told
  int iterations_ = 0;
  valley_end end_ = VALLEY_END_NONE;
  double measure_ = std::numeric_limits<double>::quiet_NaN();
  double predicted_ = std::numeric_limits<double>::quiet_NaN();
  long long stage_budget_ = 0;
  LastPoint last_gate_, last_step_;  // where the last gate and step reports were
};

}  // namespace valley::api
