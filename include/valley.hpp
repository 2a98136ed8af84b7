// valley.hpp: a header-only C++ front end to valley_minimize (valley_api.h).
//
// It adds what a C interface cannot give a C++ host:
//
//   * objectives, gradients, Hessians and progress reports as any callables,
//     closures with captured state included: the closure travels through the
//     user-data pointer of valley_minimize to trampolines of this header;
//   * exceptions from those callables, caught before they reach a library
//     frame and thrown again from valley::minimize once the library has
//     returned;
//   * a result whose status is an enumeration that C++ hosts can switch on.
//
// Every call has its own state, so runs in different threads run at the same
// time, and a callable may start a run of its own. The legacy process-wide
// run state of valley.h (maxiteration, iteration, minerror, the stop latch,
// the installed callback and providers) is neither used nor touched.
//
// Needs C++17 or later. Under C++20 the point handed to callables is a
// std::span<const double>; under C++17 it is valley::span<const double>, a
// minimal view of the same shape (data(), size(), operator[], begin(),
// end()). Write callables against valley::point and valley::span<double> and
// they compile under both. The two standards may be mixed in one program:
// the types that differ live in inline namespaces of their own.
//
// Nothing here is exported by the shared library; the header uses only the
// names declared in valley.h and valley_api.h. See docs/cpp.md.
#ifndef VALLEY_HPP
#define VALLEY_HPP

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "valley.h"
#include "valley_api.h"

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

namespace valley {

// ---- Methods, status and result (the same under every standard) ---------

// The eight methods of the five-argument shape, each the method of the C
// export of the same name (CGrad and QuasiNewton are reached through their
// fixed variants), and BFGS and L-BFGS with a strong Wolfe line search
// (VALLEY_BFGS, VALLEY_LBFGS), which have no legacy export.
enum class method {
  rosen, reeves, pshenichny, sdescent, davidon, fletcher, broyden, newton, bfgs, lbfgs
};

// Why a call ended: valley_status, with the library's STOPPED told apart by
// who asked for the stop. The rules are the library's (valley_api.h):
enum class status {
  non_finite,           // the final value or a coordinate is an infinity or NaN
  converged,            // BFGS or L-BFGS ended by its gradient test, or the method
                        // ended by another of its own tests (a tolerance test, a zero
                        // gradient, a failed line search, a Hessian that cannot be
                        // inverted, a Rosen stage that moved nothing, a repeated cycle)
                        // and the final check at the end point holds
  stopped_by_callback,  // the progress callable returned control::stop
  budget_exhausted,     // a gate found max_evaluations or more evaluations made
  iteration_limit,      // max_iterations iterations were made
  stopped_externally,   // the host's stop flag (options::stop) was found set
  stalled,              // the method ended by its own test, but the final check at the
                        // end point does not hold
};

inline const char *to_string(status s) noexcept {
  switch (s) {
    case status::non_finite: return "non_finite";
    case status::converged: return "converged";
    case status::stopped_by_callback: return "stopped_by_callback";
    case status::budget_exhausted: return "budget_exhausted";
    case status::iteration_limit: return "iteration_limit";
    case status::stopped_externally: return "stopped_externally";
    case status::stalled: return "stalled";
  }
  return "unknown";
}

// Which test or event ended the (last) run of the method: valley_end.
enum class end_reason {
  none,              // no run was made
  value_test,        // the change of the value was below tolB
  step_test,         // every coordinate's change was below tolA
  zero_gradient,     // the gradient was zero or not a number
  line_search,       // a line search failed without progress
  singular_hessian,  // the Hessian had no usable diagonal pivot
  no_progress,       // a Rosen stage moved nothing
  repeated,          // a cycle would have repeated an earlier one
  iteration_limit,
  budget,
  stopped,
  callback_error,
  gradient_test,     // BFGS and L-BFGS: the gradient was small at the point
};

static_assert(static_cast<int>(end_reason::value_test) == VALLEY_END_VALUE_TEST &&
                  static_cast<int>(end_reason::repeated) == VALLEY_END_REPEATED &&
                  static_cast<int>(end_reason::callback_error) == VALLEY_END_CALLBACK_ERROR &&
                  static_cast<int>(end_reason::gradient_test) == VALLEY_END_GRADIENT_TEST,
              "end_reason follows valley_end");

inline const char *to_string(end_reason e) noexcept {
  return ::valley_end_name(static_cast<valley_end>(static_cast<int>(e)));
}

struct result {
  double value = std::numeric_limits<double>::quiet_NaN();  // the value at the final point
  int iterations = 0;  // iterations of the last run (summed over the stages of solve)
  int runs = 0;        // runs of the method: 1, more under restart or in solve
  long long evaluations = 0;     // every objective call: differences and the final check included
  long long gradient_calls = 0;  // gradients taken (provider or differences), the final check's too
  long long hessian_calls = 0;   // Hessians taken
  ::valley::status status = ::valley::status::converged;
  end_reason end = end_reason::none;  // what ended the last run of the method
  // The final check's first-order measure, max_i |g_i| max(1, |x_i|) /
  // max(1, |f|); NaN where no check was made.
  double gradient_measure = std::numeric_limits<double>::quiet_NaN();
};

// What the progress callable returns.
enum class control { proceed, stop };

// ---- Scaled finite-difference providers ----------------------------------
// Differences with a step per coordinate that grows with |x_i| and sits
// near the size that balances truncation against rounding: cbrt(eps) for
// central first differences, sqrt(eps) for forward ones, eps^(1/4) for
// second differences, times max(1, |x_i|). Each difference is divided by the
// distance between the points actually evaluated, as represented in double,
// not by the nominal step. All three have the C provider signatures, so they
// work through SetGrad / SetHesse in any host as well as through the options
// below. Like Grad and Hesse they evaluate f at a scratch copy of x and never
// write x. The library computes them (valley_scaled_gradient and the like),
// with the very code its runs use for VALLEY_DIFFERENCES_SCALED and FORWARD.

// 2n evaluations: f(x - h e_i) then f(x + h e_i) for each i.
inline void VALLEY_CALL scaled_gradient(ObjectiveFunc f, double *x, double *g, int n) {
  valley_scaled_gradient(f, x, g, n);
}

// n + 1 evaluations (none for n = 0): f(x), then f(x + h e_i) for each i,
// with h = sqrt(eps) max(1, |x_i|), the step that balances the O(h)
// truncation of a forward difference against its O(eps/h) rounding. About
// half the cost of scaled_gradient, at a fraction of its accuracy (relative
// errors of 1e-8 to 6e-7 on the functions of docs/cpp.md, against 1e-11 to
// 6e-10); valley::solve uses it by default.
inline void VALLEY_CALL scaled_forward_gradient(ObjectiveFunc f, double *x, double *g, int n) {
  valley_scaled_forward_gradient(f, x, g, n);
}

// 2n^2 + 1 evaluations (none for n = 0): f(x) once, two per diagonal element
// and four per pair i > j; the matrix is filled symmetrically. The diagonal
// uses the three-point formula for the two represented steps
// a = (x_i + h) - x_i and b = x_i - (x_i - h), which is the usual
// (f+ - 2 f0 + f-) / h^2 when a == b.
inline void VALLEY_CALL scaled_hessian(ObjectiveFunc f, double *x, double **H, int n) {
  valley_scaled_hessian(f, x, H, n);
}

// ---- Types that depend on the standard -----------------------------------

#if VALLEY_HPP_STD_SPAN
inline namespace std_span {
template <class T>
using span = std::span<T>;
#else
inline namespace own_span {
// The part of std::span the front end needs: a pointer and a size.
template <class T>
class span {
 public:
  using element_type = T;
  using value_type = std::remove_cv_t<T>;
  using size_type = std::size_t;
  using iterator = T *;

  constexpr span() noexcept = default;
  constexpr span(T *data, std::size_t size) noexcept : data_(data), size_(size) {}
  template <std::size_t N>
  constexpr span(T (&array)[N]) noexcept : data_(array), size_(N) {}
  // Any contiguous container with data() and size(): std::vector, std::array.
  template <class C,
            class = std::enable_if_t<
                !std::is_same_v<std::remove_cv_t<C>, span> &&
                std::is_convertible_v<decltype(std::declval<C &>().data()), T *>>>
  constexpr span(C &container) noexcept(noexcept(container.data()))
      : data_(container.data()), size_(container.size()) {}
  // span<double> to span<const double>.
  template <class U, class = std::enable_if_t<!std::is_same_v<U, T> &&
                                              std::is_convertible_v<U (*)[], T (*)[]>>>
  constexpr span(const span<U> &other) noexcept : data_(other.data()), size_(other.size()) {}

  constexpr T *data() const noexcept { return data_; }
  constexpr std::size_t size() const noexcept { return size_; }
  constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr T &operator[](std::size_t i) const noexcept { return data_[i]; }
  constexpr T *begin() const noexcept { return data_; }
  constexpr T *end() const noexcept { return data_ + size_; }

 private:
  T *data_ = nullptr;
  std::size_t size_ = 0;
};
#endif

// The point handed to the objective and the providers: n doubles that the
// callable reads and must not keep (they may be a scratch array of the
// library's).
using point = span<const double>;

// The Hessian as a Hessian callable fills it: h[i][j] or h(i, j).
class matrix_ref {
 public:
  matrix_ref(double **rows, std::size_t n) noexcept : rows_(rows), n_(n) {}
  span<double> operator[](std::size_t i) const noexcept { return span<double>(rows_[i], n_); }
  double &operator()(std::size_t i, std::size_t j) const noexcept { return rows_[i][j]; }
  std::size_t size() const noexcept { return n_; }
  double **rows() const noexcept { return rows_; }

 private:
  double **rows_;
  std::size_t n_;
};

// A gradient source: empty (the library's central differences, as Grad),
// a C provider (Grad, valley::scaled_gradient, valley::scaled_forward_gradient,
// or any GradFunc; a null pointer counts as empty), or a callable
// g(point x, span<double> out) that writes the n components.
class gradient_provider {
 public:
  gradient_provider() noexcept = default;
  gradient_provider(GradFunc provider) noexcept : c_(provider) {}
  template <class F, std::enable_if_t<std::is_invocable_v<F &, point, span<double>>, int> = 0>
  gradient_provider(F callable) : callable_(std::move(callable)) {}

  // True when neither a C provider nor a callable was given.
  bool empty() const noexcept { return c_ == nullptr && !callable_; }
  // The C provider given, or null (for a callable or an empty source).
  GradFunc function() const noexcept { return callable_ ? nullptr : c_; }

  // The call in the legacy provider shape; f is the objective to difference.
  void operator()(ObjectiveFunc f, double *x, double *g, int n) const {
    const std::size_t size = static_cast<std::size_t>(n);
    if (callable_)
      callable_(point(x, size), span<double>(g, size));
    else
      (c_ ? c_ : ::Grad)(f, x, g, n);
  }

 private:
  GradFunc c_ = nullptr;
  std::function<void(point, span<double>)> callable_;
};

// A Hessian source: empty (the library's differences, as Hesse), a C
// provider (Hesse, valley::scaled_hessian, any HesseFunc; null counts as
// empty), or a callable h(point x, matrix_ref out) that writes all n x n
// elements.
class hessian_provider {
 public:
  hessian_provider() noexcept = default;
  hessian_provider(HesseFunc provider) noexcept : c_(provider) {}
  template <class F, std::enable_if_t<std::is_invocable_v<F &, point, matrix_ref>, int> = 0>
  hessian_provider(F callable) : callable_(std::move(callable)) {}

  bool empty() const noexcept { return c_ == nullptr && !callable_; }
  HesseFunc function() const noexcept { return callable_ ? nullptr : c_; }

  void operator()(ObjectiveFunc f, double *x, double **H, int n) const {
    if (callable_)
      callable_(point(x, static_cast<std::size_t>(n)), matrix_ref(H, static_cast<std::size_t>(n)));
    else
      (c_ ? c_ : ::Hesse)(f, x, H, n);
  }

 private:
  HesseFunc c_ = nullptr;
  std::function<void(point, matrix_ref)> callable_;
};

// What the progress callable sees at the top of every iteration.
struct progress_info {
  double value;           // the value the method holds for its current point
  point x;                // that point (the caller's array)
  int iteration;          // iterations begun before this gate (0 at the first)
  long long evaluations;  // objective calls of this front-end call so far
};

struct options {
  double tolA = 1e-8;   // tolerance of the test on the change of the coordinates (tol_x)
  double tolB = 1e-12;  // tolerance of the test on the change of the value (tol_f)
  // The final check: every |g_i| max(1, |x_i|) at most tol_g max(1, |f|).
  double tol_g = 1e-5;
  // At most this many iterations per run (per repetition under restart);
  // 0 or below: no limit. The exact count.
  int max_iterations = 0;
  // Evaluation budget: the run ends at the first gate that finds at least
  // this many objective calls made; 0 or below: none. Checked only at gates,
  // so it can be exceeded by up to one iteration's evaluations.
  long long max_evaluations = 0;
  gradient_provider gradient;  // empty: the library's central differences (as Grad)
  hessian_provider hessian;    // empty: the library's differences (as Hesse; Newton only)
  // Called at every gate before the limits are tested; a stop ends the run
  // at that gate.
  std::function<control(const progress_info &)> progress;
  // Repeat the method from the point it reached until two runs return the
  // same value.
  bool restart = false;
  // Not null: the run ends at the next gate after *stop becomes nonzero.
  // Set it with valley_request_stop(stop), from any thread; the front end
  // only reads it.
  int *stop = nullptr;
  // method::lbfgs: the pairs it keeps (0: the library's default, 8).
  int memory = 0;
};

namespace impl {

// The objective, type-erased so that the call itself is not a template.
struct objective_ref {
  void *context;
  double (*call)(void *context, point x);
};

enum class stop_reason { none, callback, budget };

// One front-end call: what its trampolines need, reached through the
// user-data pointer of valley_minimize.
struct call_context {
  call_context(objective_ref f, std::size_t size, const options &o) noexcept
      : objective(f), n(size), opts(&o) {}

  objective_ref objective;
  std::size_t n;
  const options *opts;
  // Objective calls that C-shaped providers made through legacy_objective,
  // which the library does not see.
  long long provider_evaluations = 0;
  std::vector<double *> rows;  // row pointers into the library's Hessian
  stop_reason stopped = stop_reason::none;
  // The first exception a callable threw; from then on no callable is
  // called again, the trampolines hand the library NaN, and the next gate
  // abandons the run.
  std::exception_ptr error;
};

inline constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

inline call_context &context_of(void *data) noexcept { return *static_cast<call_context *>(data); }

inline double VALLEY_CALL objective_trampoline(const double *x, int n, void *data) noexcept {
  call_context &run = context_of(data);
  if (run.error) return nan_value;
  try {
    return run.objective.call(run.objective.context, point(x, static_cast<std::size_t>(n)));
  } catch (...) {
    run.error = std::current_exception();
    return nan_value;
  }
}

// A provider of the legacy shape (GradFunc, HesseFunc) differences an
// ObjectiveFunc, which has no context pointer: it reaches the call through
// this thread's innermost provider call. A nested run made from inside the
// provider sets and restores its own, so the pointer is right at every depth.
inline call_context *&legacy_current() noexcept {
  static thread_local call_context *current = nullptr;
  return current;
}

class legacy_scope {
 public:
  explicit legacy_scope(call_context &run) noexcept : saved_(legacy_current()) {
    legacy_current() = &run;
  }
  ~legacy_scope() { legacy_current() = saved_; }
  legacy_scope(const legacy_scope &) = delete;
  legacy_scope &operator=(const legacy_scope &) = delete;

 private:
  call_context *saved_;
};

inline double VALLEY_CALL legacy_objective(double *x) noexcept {
  call_context &run = *legacy_current();
  ++run.provider_evaluations;
  return objective_trampoline(x, static_cast<int>(run.n), &run);
}

inline void fill_nan(double *v, std::size_t count) noexcept { std::fill(v, v + count, nan_value); }

inline void VALLEY_CALL gradient_trampoline(const double *x, double *g, int n, void *data) noexcept {
  call_context &run = context_of(data);
  const std::size_t size = static_cast<std::size_t>(n);
  if (run.error) return fill_nan(g, size);
  try {
    legacy_scope scope(run);
    // The legacy shape takes a writable point; providers of that shape
    // evaluate at copies of their own and leave it as it is.
    run.opts->gradient(legacy_objective, const_cast<double *>(x), g, n);
  } catch (...) {
    run.error = std::current_exception();
    fill_nan(g, size);
  }
}

inline void VALLEY_CALL hessian_trampoline(const double *x, double *h, int n, void *data) noexcept {
  call_context &run = context_of(data);
  const std::size_t size = static_cast<std::size_t>(n);
  if (run.error) return fill_nan(h, size * size);
  try {
    run.rows.resize(size);
    for (std::size_t i = 0; i < size; ++i) run.rows[i] = h + i * size;
    legacy_scope scope(run);
    run.opts->hessian(legacy_objective, const_cast<double *>(x), run.rows.data(), n);
  } catch (...) {
    run.error = std::current_exception();
    fill_nan(h, size * size);
  }
}

// Installed for every call: the host's progress callable, and the end of a
// run whose callable threw (a negative answer abandons it at this gate).
inline int VALLEY_CALL progress_trampoline(const valley_progress *p, void *data) noexcept {
  call_context &run = context_of(data);
  if (run.error) return -1;
  const long long evaluations = p->evaluations + run.provider_evaluations;
  const options &opts = *run.opts;
  if (opts.progress) {
    try {
      const progress_info info{p->value, point(p->x, static_cast<std::size_t>(p->n)), p->iteration,
                               evaluations};
      if (opts.progress(info) == control::stop) {
        run.stopped = stop_reason::callback;
        return 1;
      }
    } catch (...) {
      run.error = std::current_exception();
      return -1;
    }
  }
  // The library's budget counts its own evaluations; those of C-shaped
  // providers count as well, and only this gate sees them.
  if (run.provider_evaluations > 0 && opts.max_evaluations > 0 &&
      evaluations >= opts.max_evaluations) {
    run.stopped = stop_reason::budget;
    return 1;
  }
  return 0;
}

// Where a run's derivatives come from: the library's own differences of one
// of its kinds, or a provider called through the trampolines.
struct derivative_plan {
  valley_differences differences = VALLEY_DIFFERENCES_FIXED;
  bool gradient_provider = false;
  bool hessian_provider = false;
};

// The C providers that are the library's differences are left to it, so
// that the formulas are compiled once, in the library: Grad and Hesse are
// its fixed differences, valley::scaled_gradient and
// valley::scaled_forward_gradient its scaled and forward ones, and
// valley::scaled_hessian the Hessian of both. valley_minimize has one kind
// for the gradient and the Hessian together; where the two sides ask for
// different kinds (Newton only), the Hessian goes through the trampoline.
inline derivative_plan plan_derivatives(const options &opts, bool uses_hessian) {
  derivative_plan plan;
  const GradFunc g = opts.gradient.function();
  int gradient_kind = -1;  // -1: a provider
  if (opts.gradient.empty() || g == &::Grad)
    gradient_kind = VALLEY_DIFFERENCES_FIXED;
  else if (g == &::valley::scaled_gradient)
    gradient_kind = VALLEY_DIFFERENCES_SCALED;
  else if (g == &::valley::scaled_forward_gradient)
    gradient_kind = VALLEY_DIFFERENCES_FORWARD;
  plan.gradient_provider = gradient_kind < 0;
  if (!plan.gradient_provider) plan.differences = static_cast<valley_differences>(gradient_kind);
  if (!uses_hessian) return plan;

  const HesseFunc h = opts.hessian.function();
  const bool fixed_hessian = opts.hessian.empty() || h == &::Hesse;
  const bool scaled_hessian = h == &::valley::scaled_hessian;
  if (plan.gradient_provider) {
    plan.hessian_provider = !fixed_hessian && !scaled_hessian;
    plan.differences = scaled_hessian ? VALLEY_DIFFERENCES_SCALED : VALLEY_DIFFERENCES_FIXED;
  } else if (fixed_hessian) {
    plan.hessian_provider = plan.differences != VALLEY_DIFFERENCES_FIXED;
  } else if (scaled_hessian) {
    plan.hessian_provider = plan.differences == VALLEY_DIFFERENCES_FIXED;
  } else {
    plan.hessian_provider = true;
  }
  return plan;
}

inline valley_method c_method(method m) {
  switch (m) {
    case method::rosen: return VALLEY_ROSEN;
    case method::reeves: return VALLEY_REEVES;
    case method::pshenichny: return VALLEY_PSHENICHNY;
    case method::sdescent: return VALLEY_SDESCENT;
    case method::davidon: return VALLEY_DAVIDON;
    case method::fletcher: return VALLEY_FLETCHER;
    case method::broyden: return VALLEY_BROYDEN;
    case method::newton: return VALLEY_NEWTON;
    case method::bfgs: return VALLEY_BFGS;
    case method::lbfgs: return VALLEY_LBFGS;
  }
  throw std::invalid_argument("valley: not a method of the five-argument shape");
}

// One valley_minimize call with the closure and the options of the front
// end; rethrows what a callable threw, once the library has returned.
inline result run(valley_method m, objective_ref objective, span<double> x, const options &opts) {
  if (x.size() > static_cast<std::size_t>(INT_MAX))
    throw std::length_error("valley: more than INT_MAX variables");
  const int n = static_cast<int>(x.size());
  call_context call(objective, x.size(), opts);

  valley_options c;
  ::valley_options_init(&c);
  c.tol_x = opts.tolA;
  c.tol_f = opts.tolB;
  c.tol_g = opts.tol_g;
  c.max_iterations = std::max(opts.max_iterations, 0);
  c.max_evaluations = std::max(opts.max_evaluations, 0LL);
  c.restart = opts.restart ? 1 : 0;
  c.stop = opts.stop;
  c.memory = std::max(opts.memory, 0);
  c.progress = progress_trampoline;
  if (m == VALLEY_SOLVE) {
    // solve differences forward by itself; any other source is the host's.
    const bool own = opts.gradient.empty() ||
                     opts.gradient.function() == &::valley::scaled_forward_gradient;
    if (!own) c.gradient = gradient_trampoline;
  } else {
    const derivative_plan plan = plan_derivatives(opts, m == VALLEY_NEWTON);
    c.differences = plan.differences;
    if (plan.gradient_provider) c.gradient = gradient_trampoline;
    if (plan.hessian_provider) c.hessian = hessian_trampoline;
  }

  valley_result out;
  const valley_status s = ::valley_minimize(m, objective_trampoline, &call, x.data(), n, &c, &out);
  if (call.error) std::rethrow_exception(call.error);

  result r;
  r.value = out.value;
  r.iterations = out.iterations;
  r.runs = out.runs;
  r.evaluations = out.evaluations + call.provider_evaluations;
  r.gradient_calls = out.gradient_calls;
  r.hessian_calls = out.hessian_calls;
  r.end = static_cast<end_reason>(static_cast<int>(out.end));
  r.gradient_measure = out.gradient_measure;
  switch (s) {
    case VALLEY_CONVERGED: r.status = status::converged; break;
    case VALLEY_STALLED: r.status = status::stalled; break;
    case VALLEY_ITERATION_LIMIT: r.status = status::iteration_limit; break;
    case VALLEY_BUDGET_EXHAUSTED: r.status = status::budget_exhausted; break;
    case VALLEY_STOPPED:
      r.status = call.stopped == stop_reason::callback ? status::stopped_by_callback
                 : call.stopped == stop_reason::budget ? status::budget_exhausted
                                                       : status::stopped_externally;
      break;
    case VALLEY_NON_FINITE: r.status = status::non_finite; break;
    case VALLEY_INVALID_ARGUMENT:
      throw std::invalid_argument("valley: an option is out of range");
    case VALLEY_OUT_OF_MEMORY: throw std::bad_alloc();
    default:
      // Only a negative answer of the progress trampoline abandons a run,
      // and that comes with a recorded exception.
      throw std::logic_error("valley: the run was abandoned without a cause");
  }
  return r;
}

template <class F>
objective_ref make_objective_ref(F &f) {
  return {const_cast<void *>(static_cast<const void *>(std::addressof(f))),
          [](void *context, point x) -> double { return (*static_cast<F *>(context))(x); }};
}

template <class F>
result run_with(valley_method m, F &f, span<double> x, const options &opts) {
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

// Minimises f from x with one of the eight methods; x holds the final point
// on return. f is any callable with f(point) convertible to double. Throws
// std::invalid_argument for a method value outside the enumeration or an
// option out of range, before anything is evaluated. An exception from f,
// a provider or the progress callable ends the run (no callable is called
// again) and is thrown from here once the library has returned; x then holds
// whatever point the run had reached.
template <class F>
result minimize(method m, F &&f, span<double> x, const options &opts = {}) {
  return impl::run_with(impl::c_method(m), f, x, opts);
}

// A robust default: valley_minimize's VALLEY_SOLVE, a composition of the
// library's methods chosen from measurements on the Moré-Garbow-Hillstrom
// problems (docs/cpp.md#valleysolve): L-BFGS with forward differences;
// where it does not end by its gradient test, L-BFGS with central ones;
// where the final check then fails, Rosen, and Rosen again from the start
// where that fails too. opts.gradient replaces the differences (valley::scaled_forward_gradient is those); hessian
// is not used; restart must be false (std::invalid_argument otherwise,
// before anything is evaluated). max_iterations caps each stage,
// max_evaluations the whole call. Exceptions as for minimize.
template <class F>
result solve(F &&f, span<double> x, const options &opts = {}) {
  if (opts.restart)
    throw std::invalid_argument("valley: solve repeats its stages itself; restart does not apply");
  return impl::run_with(VALLEY_SOLVE, f, x, opts);
}

}  // namespace std_span / own_span

}  // namespace valley

#endif  // VALLEY_HPP
