/// \file valley.hpp
/// valley.hpp: a header-only C++ front end to valley_minimize (valley_api.h).
///
/// It translates; every rule of a run (defaults, what is valid and the words
/// of a refusal, what each method uses, the statuses, the ends and their
/// texts) is the C API's, and this header reads them from there. What it adds
/// is what a C interface cannot give a C++ host:
///
///   * objectives, gradients, Hessians, progress and step reports as any
///     callables, closures with captured state included: the closure travels
///     through the user-data pointer of valley_minimize to trampolines of
///     this header;
///   * exceptions from those callables, caught before they reach a library
///     frame and thrown again from valley::minimize once the library has
///     returned; a refusal of the library as std::invalid_argument with its
///     message, a failed allocation as std::bad_alloc;
///   * enumerations that C++ hosts can switch on, a result that owns its
///     message and final gradient, spans for points.
///
/// Every call has its own state, so runs in different threads run at the same
/// time, and a callable may start a run of its own. A callable may also end
/// its thread (pthread_exit, or a pthread_cancel it acts on): the forced
/// unwinding passes through the trampolines and the library, and releases
/// what the call holds.
///
/// Needs C++17 or later. Under C++20 the point handed to callables is a
/// std::span<const double>; under C++17 it is valley::span<const double>, a
/// minimal view of the same shape (data(), size(), operator[], begin(),
/// end()). Write callables against valley::point and valley::span<double> and
/// they compile under both. The two standards may be mixed in one program:
/// the types that differ live in inline namespaces of their own.
///
/// Nothing here is exported by the shared library; the header uses only the
/// names declared in valley.h and valley_api.h. See docs/cpp.md.
#ifndef VALLEY_HPP
#define VALLEY_HPP

#include <climits>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "valley.h"
#include "valley_api.h"

/// \def VALLEY_HPP_CPLUSPLUS
/// The C++ standard the header is compiled under (__cplusplus, or
/// _MSVC_LANG where MSVC leaves __cplusplus at 199711L).
/// \def VALLEY_HPP_STD_SPAN
/// 1 where the point type is std::span (C++20, with the header `<span>`), 0 where it is
/// valley::span.
#if defined(_MSVC_LANG)
#  define VALLEY_HPP_CPLUSPLUS _MSVC_LANG
#else
#  define VALLEY_HPP_CPLUSPLUS __cplusplus
#endif
#if VALLEY_HPP_CPLUSPLUS < 201703L
#  error "valley.hpp needs C++17 or later"
#endif
#if VALLEY_HPP_CPLUSPLUS >= 202002L && defined(__has_include)
#  if __has_include(<span>)
#    include <span>
#    define VALLEY_HPP_STD_SPAN 1
#  endif
#endif
#ifndef VALLEY_HPP_STD_SPAN
#  define VALLEY_HPP_STD_SPAN 0
#endif

/// The C++ front end: valley::minimize and valley::solve, their options and
/// result, and the C API's enumerations as C++ types.
namespace valley {

// ---- The C API's enumerations, one to one --------------------------------

/// valley_method: the ROSEN to LBFGSB of valley_api.h, in its order.
enum class method {
  rosen, reeves, pshenichny, sdescent, davidon, fletcher, broyden, newton, solve, bfgs, lbfgs,
  nonlinear_cg, newton_cg, lbfgsb
};
static_assert(static_cast<int>(method::rosen) == VALLEY_ROSEN &&
                  static_cast<int>(method::reeves) == VALLEY_REEVES &&
                  static_cast<int>(method::pshenichny) == VALLEY_PSHENICHNY &&
                  static_cast<int>(method::sdescent) == VALLEY_SDESCENT &&
                  static_cast<int>(method::davidon) == VALLEY_DAVIDON &&
                  static_cast<int>(method::fletcher) == VALLEY_FLETCHER &&
                  static_cast<int>(method::broyden) == VALLEY_BROYDEN &&
                  static_cast<int>(method::newton) == VALLEY_NEWTON &&
                  static_cast<int>(method::solve) == VALLEY_SOLVE &&
                  static_cast<int>(method::bfgs) == VALLEY_BFGS &&
                  static_cast<int>(method::lbfgs) == VALLEY_LBFGS &&
                  static_cast<int>(method::nonlinear_cg) == VALLEY_NONLINEAR_CG &&
                  static_cast<int>(method::newton_cg) == VALLEY_NEWTON_CG &&
                  static_cast<int>(method::lbfgsb) == VALLEY_LBFGSB,
              "method follows valley_method");

/// valley_status: how a run came out; valley_api.h has the rule of each.
/// invalid_argument and out_of_memory never reach a result of this header
/// (they are thrown), nor does callback_error (the callable's exception is).
enum class status {
  converged, stalled, iteration_limit, budget_exhausted, stopped, non_finite,
  invalid_argument, out_of_memory, callback_error, not_run
};
static_assert(static_cast<int>(status::converged) == VALLEY_CONVERGED &&
                  static_cast<int>(status::stalled) == VALLEY_STALLED &&
                  static_cast<int>(status::iteration_limit) == VALLEY_ITERATION_LIMIT &&
                  static_cast<int>(status::budget_exhausted) == VALLEY_BUDGET_EXHAUSTED &&
                  static_cast<int>(status::stopped) == VALLEY_STOPPED &&
                  static_cast<int>(status::non_finite) == VALLEY_NON_FINITE &&
                  static_cast<int>(status::invalid_argument) == VALLEY_INVALID_ARGUMENT &&
                  static_cast<int>(status::out_of_memory) == VALLEY_OUT_OF_MEMORY &&
                  static_cast<int>(status::callback_error) == VALLEY_CALLBACK_ERROR &&
                  static_cast<int>(status::not_run) == VALLEY_NOT_RUN,
              "status follows valley_status");

/// valley_end: which test or event ended the (last) run of the method.
enum class end_reason {
  none, value_test, step_test, zero_gradient, line_search, singular_hessian, no_progress,
  repeated, iteration_limit, budget, stopped, callback_error, gradient_test, stop_request,
  all_fixed, stage_limit
};
static_assert(static_cast<int>(end_reason::none) == VALLEY_END_NONE &&
                  static_cast<int>(end_reason::value_test) == VALLEY_END_VALUE_TEST &&
                  static_cast<int>(end_reason::step_test) == VALLEY_END_STEP_TEST &&
                  static_cast<int>(end_reason::zero_gradient) == VALLEY_END_ZERO_GRADIENT &&
                  static_cast<int>(end_reason::line_search) == VALLEY_END_LINE_SEARCH &&
                  static_cast<int>(end_reason::singular_hessian) == VALLEY_END_SINGULAR_HESSIAN &&
                  static_cast<int>(end_reason::no_progress) == VALLEY_END_NO_PROGRESS &&
                  static_cast<int>(end_reason::repeated) == VALLEY_END_REPEATED &&
                  static_cast<int>(end_reason::iteration_limit) == VALLEY_END_ITERATION_LIMIT &&
                  static_cast<int>(end_reason::budget) == VALLEY_END_BUDGET &&
                  static_cast<int>(end_reason::stopped) == VALLEY_END_STOPPED &&
                  static_cast<int>(end_reason::callback_error) == VALLEY_END_CALLBACK_ERROR &&
                  static_cast<int>(end_reason::gradient_test) == VALLEY_END_GRADIENT_TEST &&
                  static_cast<int>(end_reason::stop_request) == VALLEY_END_STOP_REQUEST &&
                  static_cast<int>(end_reason::all_fixed) == VALLEY_END_ALL_FIXED &&
                  static_cast<int>(end_reason::stage_limit) == VALLEY_END_STAGE_LIMIT,
              "end_reason follows valley_end");

/// valley_differences: the finite differences of a run without a gradient
/// (or, for newton, a Hessian) of the host's.
enum class differences { fixed, scaled, forward };
static_assert(static_cast<int>(differences::fixed) == VALLEY_DIFFERENCES_FIXED &&
                  static_cast<int>(differences::scaled) == VALLEY_DIFFERENCES_SCALED &&
                  static_cast<int>(differences::forward) == VALLEY_DIFFERENCES_FORWARD,
              "differences follows valley_differences");

/// The library's names (valley_method_name, valley_status_name,
/// valley_end_name): "unknown" for a value outside the enumeration.
/// @{
inline const char *to_string(method m) noexcept {
  return ::valley_method_name(static_cast<valley_method>(m));
}
inline const char *to_string(status s) noexcept {
  return ::valley_status_name(static_cast<valley_status>(s));
}
inline const char *to_string(end_reason e) noexcept {
  return ::valley_end_name(static_cast<valley_end>(e));
}
/// @}

namespace impl {

// The defaults of valley_options_init, read once.
inline const valley_options &defaults() noexcept {
  static const valley_options filled = [] {
    valley_options o;
    ::valley_options_init(&o);
    return o;
  }();
  return filled;
}

inline std::string status_message(valley_status s) {
  const valley_status_info *info = ::valley_status_describe(s);
  return info ? info->message : "";
}

}  // namespace impl

/// What a call produced: valley_result field by field (valley_api.h says what
/// each holds), with the message as a string and, with
/// options::final_gradient, the final gradient's n components (else empty).
/// A result no call has filled says so: not_run, and the library's text for
/// it.
struct result {
  /// The objective value at the point left in x.
  double value = std::numeric_limits<double>::quiet_NaN();
  ::valley::status status = ::valley::status::not_run;  ///< how the run came out
  end_reason end = end_reason::none;  ///< what ended the last run of the method
  int iterations = 0;  ///< iterations of the last run (all stages for solve)
  int runs = 0;  ///< runs of the method: 1, more with restart or solve
  long long evaluations = 0;  ///< every objective call, differences and check included
  long long gradient_calls = 0;  ///< gradients taken (provider or differences)
  long long hessian_calls = 0;  ///< Hessians taken, and hessp's products
  long long steps = 0;  ///< accepted steps of the gradient-based methods (all runs)
  /// The final check's first-order measure, NaN where none was made.
  double gradient_measure = std::numeric_limits<double>::quiet_NaN();
  std::string message = impl::status_message(VALLEY_NOT_RUN);  ///< why the run ended, in words
  /// The gradient at the final point (options::final_gradient), else empty.
  std::vector<double> gradient;
};

/// What the progress and step callables return: go on (0 to the library), or
/// ask the run to stop there (a positive answer).
enum class control { proceed, stop };

// ---- Scaled finite differences of the legacy provider shape --------------
/// The library's scaled differences (valley_scaled_gradient and the like) as
/// GradFunc and HesseFunc, for SetGrad / SetHesse and the legacy methods.
/// They are the estimates a valley::minimize run takes with
/// differences::scaled (central, 2n evaluations; the Hessian 2n^2 + 1) and
/// differences::forward (n + 1); docs/cpp.md has their steps and accuracy.
/// Like Grad and Hesse they evaluate f at a scratch copy of x and never
/// write x.
/// @{
inline void VALLEY_CALL scaled_gradient(ObjectiveFunc f, double *x, double *g, int n) {
  ::valley_scaled_gradient(f, x, g, n);
}
inline void VALLEY_CALL scaled_forward_gradient(ObjectiveFunc f, double *x, double *g, int n) {
  ::valley_scaled_forward_gradient(f, x, g, n);
}
inline void VALLEY_CALL scaled_hessian(ObjectiveFunc f, double *x, double **H, int n) {
  ::valley_scaled_hessian(f, x, H, n);
}
/// @}

// ---- Types that depend on the standard -----------------------------------

#if VALLEY_HPP_STD_SPAN
inline namespace std_span {
template <class T>
using span = std::span<T>;
#else
inline namespace own_span {
/// The part of std::span the front end needs: a pointer and a size.
template <class T>
class span {
 public:
  using element_type = T;                     ///< the element type, as std::span's
  using value_type = std::remove_cv_t<T>;     ///< the element type without const
  using size_type = std::size_t;              ///< the type of a size
  using iterator = T *;                       ///< an iterator over the elements

  /// An empty span.
  constexpr span() noexcept = default;
  /// The size elements from data on.
  constexpr span(T *data, std::size_t size) noexcept : data_(data), size_(size) {}
  /// Every element of the array.
  template <std::size_t N>
  constexpr span(T (&array)[N]) noexcept : data_(array), size_(N) {}
  /// Any contiguous container with data() and size(): std::vector, std::array.
  template <class C,
            class = std::enable_if_t<
                !std::is_same_v<std::remove_cv_t<C>, span> &&
                std::is_convertible_v<decltype(std::declval<C &>().data()), T *>>>
  constexpr span(C &container) noexcept(noexcept(container.data()))
      : data_(container.data()), size_(container.size()) {}
  /// span<double> to span<const double>.
  template <class U, class = std::enable_if_t<!std::is_same_v<U, T> &&
                                              std::is_convertible_v<U (*)[], T (*)[]>>>
  constexpr span(const span<U> &other) noexcept : data_(other.data()), size_(other.size()) {}

  constexpr T *data() const noexcept { return data_; }        ///< the first element
  constexpr std::size_t size() const noexcept { return size_; }   ///< the number of elements
  constexpr bool empty() const noexcept { return size_ == 0; }    ///< whether size() is 0
  constexpr T &operator[](std::size_t i) const noexcept { return data_[i]; }  ///< element i
  constexpr T *begin() const noexcept { return data_; }        ///< the first element
  constexpr T *end() const noexcept { return data_ + size_; }  ///< past the last element

 private:
  T *data_ = nullptr;
  std::size_t size_ = 0;
};
#endif

/// The point handed to the callables: n doubles that the callable reads and
/// must not keep (they may be a scratch array of the library's).
using point = span<const double>;

/// The Hessian as a Hessian callable fills it: h[i][j] or h(i, j); rows()
/// gives row pointers of the legacy shape.
class matrix_ref {
 public:
  /// The n x n matrix whose rows are rows[0..n-1], each of n doubles.
  matrix_ref(double **rows, std::size_t n) noexcept : rows_(rows), n_(n) {}
  /// Row i.
  span<double> operator[](std::size_t i) const noexcept { return span<double>(rows_[i], n_); }
  /// The element of row i, column j.
  double &operator()(std::size_t i, std::size_t j) const noexcept { return rows_[i][j]; }
  /// n.
  std::size_t size() const noexcept { return n_; }
  /// The row pointers, as HesseFunc takes them.
  double **rows() const noexcept { return rows_; }

 private:
  double **rows_;
  std::size_t n_;
};

/// g(x, out) writes the n components of the gradient at x; h(x, out) all
/// n x n elements of the Hessian.
/// @{
using gradient_function = std::function<void(point, span<double>)>;
using hessian_function = std::function<void(point, matrix_ref)>;
/// @}
/// hv(x, v, out) writes the n components of the Hessian at x times v.
using hessian_product_function = std::function<void(point, point, span<double>)>;

/// What the progress callable sees at every gate (iteration: the iterations
/// begun before it), and the step callable after every accepted step
/// (iteration: the steps so far): valley_progress.
struct progress_info {
  double value;            ///< the value held for the point
  point x;                 ///< the point (the caller's array)
  int iteration;           ///< iterations begun before the gate, or steps so far
  long long evaluations;   ///< objective calls of this call so far
  double gradient_measure;   ///< of the gradient at x, NaN where the run holds none there
  double step_length;        ///< the move since the last report of its kind, NaN where none
};
/// The progress and step callables: the report in, go on or stop out.
using report_function = std::function<control(const progress_info &)>;

/// valley_options field by field, with its defaults (valley_options_init);
/// valley_api.h has the rule of each. Every value goes to the library as it
/// is: one it refuses is thrown as std::invalid_argument with its message.
/// Callables stand for the C function pointers (empty: NULL), and
/// final_gradient asks for result::gradient.
struct options {
  double tol_x = impl::defaults().tol_x;  ///< the methods' coordinate tolerance (tolA)
  double tol_f = impl::defaults().tol_f;  ///< the methods' value tolerance (tolB)
  double tol_g = impl::defaults().tol_g;  ///< the final check's tolerance
  /// Iterations per run of the method; 0: no limit.
  int max_iterations = impl::defaults().max_iterations;
  /// Objective calls, checked at every gate; 0: no limit.
  long long max_evaluations = impl::defaults().max_evaluations;
  gradient_function gradient;  ///< the gradient; empty: finite differences
  hessian_function hessian;  ///< the Hessian; empty: finite differences
  /// The differences of a run without its own derivatives.
  ::valley::differences differences =
      static_cast<::valley::differences>(impl::defaults().differences);
  report_function progress;  ///< called at every gate; empty: none
  /// Nonzero: repeat the method until two runs return the same value.
  int restart = impl::defaults().restart;
  int *stop = impl::defaults().stop;   ///< set it with valley_request_stop
  double *metric = impl::defaults().metric;   ///< n * n doubles
  report_function step;  ///< called after every accepted step; empty: none
  long long max_steps = impl::defaults().max_steps;  ///< accepted steps at most; 0: no limit
  int memory = impl::defaults().memory;  ///< method::lbfgs: the pairs kept; 0 means 8
  int max_runs = impl::defaults().max_runs;  ///< restart: the runs made at most; 0 means 10000
  /// True: result::gradient receives the gradient at the final point.
  bool final_gradient = impl::defaults().final_gradient != nullptr;
  /// Method::newton_cg: Hessian-vector products; empty: from the Hessian or differences.
  hessian_product_function hessp;
  /// method::lbfgsb: n doubles each (null: no bound on that side), read as
  /// valley_api.h says.
  const double *lower = impl::defaults().lower;
  const double *upper = impl::defaults().upper;  ///< see lower
  /// Not null: the run's log goes there, the rows of valley_log_step (the
  /// step reports of the methods that make them, the gates of the others)
  /// and valley_log_end's final line; log_every is valley_log's every.
  std::ostream *log = nullptr;
  int log_every = 1;  ///< see log
  /// 0: the scaled measure; otherwise the norm of the caller's own gradient test.
  double gradient_norm = impl::defaults().gradient_norm;
  /// 0: the scaled steps; > 0: this absolute step for the gradient differences.
  double difference_step = impl::defaults().difference_step;
};

namespace impl {

// The objective, type-erased so that the call itself is not a template.
struct objective_ref {
  void *context;
  double (*call)(void *context, point x);
};

// One front-end call: what its trampolines need, reached through the
// user-data pointer of valley_minimize.
struct call_context {
  call_context(objective_ref f, const options &o) noexcept : objective(f), opts(&o) {}

  objective_ref objective;
  const options *opts;
  std::vector<double *> rows;  // row pointers into the library's Hessian
  valley_log log{};            // opts->log's printer: writes through log_write
  bool log_steps = false;      // the log's rows are the step reports, not the gates
  // The first exception a callable threw; from then on no callable is
  // called again, the trampolines hand the library NaN, and the next gate
  // abandons the run.
  std::exception_ptr error;
};

inline constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// Calls body unless a callable threw before, and keeps what it throws;
// otherwise, and then, the answer is fallback's.
//
// What cannot be kept goes on through: the forced unwinding by which glibc
// ends a thread (pthread_exit, a pthread_cancel acted on), which must not be
// stopped, and any other foreign exception. Neither is a C++ exception
// object, so std::current_exception() holds none for them (libstdc++ and
// libc++ alike). Testing that, rather than catching abi::__forced_unwind by
// reference, binds no reference to the null object the ABI hands such a
// handler, which UndefinedBehaviorSanitizer rightly reports.
template <class Body, class Fallback>
auto guarded(void *data, Body &&body, Fallback &&fallback) -> decltype(fallback()) {
  call_context &run = *static_cast<call_context *>(data);
  if (run.error) return fallback();
  try {
    return body(run);
  } catch (...) {
    run.error = std::current_exception();
    if (!run.error) throw;
  }
  return fallback();
}

inline double VALLEY_CALL objective_trampoline(const double *x, int n, void *data) {
  return guarded(
      data,
      [&](call_context &run) {
        return run.objective.call(run.objective.context, point(x, static_cast<std::size_t>(n)));
      },
      [] { return nan_value; });
}

inline void VALLEY_CALL gradient_trampoline(const double *x, double *g, int n, void *data) {
  const std::size_t size = static_cast<std::size_t>(n);
  guarded(
      data, [&](call_context &run) { run.opts->gradient(point(x, size), span<double>(g, size)); },
      [&] {
        for (std::size_t i = 0; i < size; ++i) g[i] = nan_value;
      });
}

inline void VALLEY_CALL hessian_trampoline(const double *x, double *h, int n, void *data) {
  const std::size_t size = static_cast<std::size_t>(n);
  guarded(
      data,
      [&](call_context &run) {
        run.rows.resize(size);
        for (std::size_t i = 0; i < size; ++i) run.rows[i] = h + i * size;
        run.opts->hessian(point(x, size), matrix_ref(run.rows.data(), size));
      },
      [&] {
        for (std::size_t i = 0; i < size * size; ++i) h[i] = nan_value;
      });
}

inline void VALLEY_CALL hessp_trampoline(const double *x, const double *v, double *hv, int n,
                                         void *data) {
  const std::size_t size = static_cast<std::size_t>(n);
  guarded(
      data,
      [&](call_context &run) { run.opts->hessp(point(x, size), point(v, size), span<double>(hv, size)); },
      [&] {
        for (std::size_t i = 0; i < size; ++i) hv[i] = nan_value;
      });
}

inline int report(const report_function &callable, const valley_progress *p, void *data) {
  return guarded(
      data,
      [&](call_context &) {
        const progress_info info{p->value, point(p->x, static_cast<std::size_t>(p->n)),
                                 p->iteration, p->evaluations, p->gradient_measure,
                                 p->step_length};
        return callable(info) == control::stop ? 1 : 0;
      },
      [] { return -1; });
}

// Installed for every call, with or without the host's progress callable:
// the gate after a callable threw abandons the run (a negative answer).
inline int VALLEY_CALL progress_trampoline(const valley_progress *p, void *data) {
  call_context &run = *static_cast<call_context *>(data);
  if (run.opts->log && !run.log_steps) ::valley_log_step(&run.log, p);
  if (!run.opts->progress && !run.error) return 0;
  return report(run.opts->progress, p, data);
}

// Installed where the host has a step callable or a log of steps.
inline int VALLEY_CALL step_trampoline(const valley_progress *p, void *data) {
  call_context &run = *static_cast<call_context *>(data);
  if (run.log_steps) ::valley_log_step(&run.log, p);
  if (!run.opts->step) return run.error ? -1 : 0;
  return report(run.opts->step, p, data);
}

// The log's lines, onto the host's stream; what the stream throws is kept
// as a callable's exception.
inline void VALLEY_CALL log_write(const char *line, void *data) {
  guarded(data, [&](call_context &run) { *run.opts->log << line; }, [] {});
}

// valley_options from the front end's, every value as it is.
inline valley_options c_options(const options &opts, double *final_gradient) noexcept {
  valley_options c;
  ::valley_options_init(&c);
  c.tol_x = opts.tol_x;
  c.tol_f = opts.tol_f;
  c.tol_g = opts.tol_g;
  c.max_iterations = opts.max_iterations;
  c.max_evaluations = opts.max_evaluations;
  c.gradient = opts.gradient ? gradient_trampoline : nullptr;
  c.hessian = opts.hessian ? hessian_trampoline : nullptr;
  c.differences = static_cast<valley_differences>(opts.differences);
  c.progress = progress_trampoline;
  c.restart = opts.restart;
  c.stop = opts.stop;
  c.metric = opts.metric;
  c.step = opts.step ? step_trampoline : nullptr;
  c.max_steps = opts.max_steps;
  c.memory = opts.memory;
  c.max_runs = opts.max_runs;
  c.final_gradient = final_gradient;
  c.hessp = opts.hessp ? hessp_trampoline : nullptr;
  c.lower = opts.lower;
  c.upper = opts.upper;
  c.gradient_norm = opts.gradient_norm;
  c.difference_step = opts.difference_step;
  return c;
}

// One valley_minimize call with the closure and the options of the front
// end; rethrows what a callable threw, once the library has returned.
inline result run(method m, objective_ref objective, span<double> x, const options &opts) {
  if (x.size() > static_cast<std::size_t>(INT_MAX))
    throw std::length_error("valley: more than INT_MAX variables");
  result r;
  if (opts.final_gradient) r.gradient.assign(x.size(), nan_value);
  call_context call(objective, opts);
  valley_options c = c_options(opts, opts.final_gradient ? r.gradient.data() : nullptr);
  if (opts.log) {
    const valley_method_info *info = ::valley_method_describe(static_cast<valley_method>(m));
    ::valley_log_init(&call.log, nullptr, opts.log_every);
    call.log.write = log_write;
    call.log.data = &call;
    call.log_steps = info && info->steps;
    if (call.log_steps) c.step = step_trampoline;
  }

  valley_result out;
  ::valley_minimize(static_cast<valley_method>(m), objective_trampoline, &call, x.data(),
                    static_cast<int>(x.size()), &c, &out);
  if (opts.log && !call.error) ::valley_log_end(&call.log, &out);
  if (call.error) std::rethrow_exception(call.error);
  if (out.status == VALLEY_INVALID_ARGUMENT) throw std::invalid_argument(out.message);
  if (out.status == VALLEY_OUT_OF_MEMORY) throw std::bad_alloc();

  r.value = out.value;
  r.status = static_cast<::valley::status>(out.status);
  r.end = static_cast<end_reason>(out.end);
  r.iterations = out.iterations;
  r.runs = out.runs;
  r.evaluations = out.evaluations;
  r.gradient_calls = out.gradient_calls;
  r.hessian_calls = out.hessian_calls;
  r.steps = out.steps;
  r.gradient_measure = out.gradient_measure;
  r.message = out.message;
  return r;
}

template <class F>
objective_ref make_objective_ref(F &f) {
  return {const_cast<void *>(static_cast<const void *>(std::addressof(f))),
          [](void *context, point x) -> double { return (*static_cast<F *>(context))(x); }};
}

template <class F>
result run_with(method m, F &f, span<double> x, const options &opts) {
  using callable = std::remove_reference_t<F>;
  static_assert(std::is_invocable_r_v<double, callable &, point>,
                "the objective must be callable as double(valley::point)");
  if constexpr (std::is_function_v<callable>) {  // a function named without &
    callable *pointer = &f;
    return run(m, make_objective_ref(pointer), x, opts);
  } else {
    return run(m, make_objective_ref(f), x, opts);
  }
}

}  // namespace impl

/// Minimises f with method m from x, which holds the final point on return:
/// valley_minimize with the closure f (any callable with f(point)
/// convertible to double) and the options as they are. Throws
/// std::invalid_argument with the library's message where it refuses the
/// method or an option (nothing is evaluated then), std::bad_alloc where its
/// storage could not be allocated, std::length_error for more than INT_MAX
/// variables. An exception from a callable ends the run (no callable is
/// called again) and is thrown from here once the library has returned; x
/// then holds whatever point the run had reached.
template <class F>
result minimize(method m, F &&f, span<double> x, const options &opts = {}) {
  return impl::run_with(m, f, x, opts);
}

/// The library's composed strategy (method::solve; docs/cpp.md describes it).
template <class F>
result solve(F &&f, span<double> x, const options &opts = {}) {
  return impl::run_with(method::solve, f, x, opts);
}

}  // namespace std_span / own_span

}  // namespace valley

#endif  // VALLEY_HPP
