// valley.hpp: a header-only C++ front end to the valley C interface.
//
// It adds what the plain C interface cannot give a C++ host:
//
//   * objectives, gradients, Hessians and progress reports as any callables,
//     closures with captured state included (the C objective has no context
//     pointer, so the front end parks the active closure in a process-wide
//     slot and hands the library a trampoline);
//   * a result that says why the run ended and what it cost;
//   * runs that leave the process-wide run state as they found it and that
//     are serialised between threads, with a run started from inside a
//     running one rejected instead of corrupting it;
//   * finite-difference providers whose steps are scaled to the point.
//
// Needs C++17 or later. Under C++20 the point handed to callables is a
// std::span<const double>; under C++17 it is valley::span<const double>, a
// minimal view of the same shape (data(), size(), operator[], begin(),
// end()). Write callables against valley::point and valley::span<double> and
// they compile under both. The two standards may be mixed in one program:
// the types that differ live in inline namespaces of their own, and the
// process-wide slot is shared.
//
// Nothing here is exported by the shared library; the header uses only the
// names declared in valley.h. See docs/cpp.md.
#ifndef VALLEY_HPP
#define VALLEY_HPP

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "valley.h"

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
#if defined(__has_include)
#  if __has_include(<version>)
#    include <version>
#  endif
#endif

namespace valley {

// ---- Methods, status and result (the same under every standard) ---------

// The eight methods of the five-argument shape, each a C export of the same
// name. CGrad and QuasiNewton are reached through their fixed variants.
enum class method { rosen, reeves, pshenichny, sdescent, davidon, fletcher, broyden, newton };

// Why a run ended. The first entry that applies wins, in this order:
enum class status {
  non_finite,           // the final value is an infinity or NaN, however the run ended
  converged,            // minerror == 0: one of the method's own ends (its tolerance
                        // tests, a zero gradient, a failed line search, a Hessian that
                        // cannot be inverted, a Rosen stage that moved nothing)
  stopped_by_callback,  // minerror == 1, the progress callable returned control::stop
  budget_exhausted,     // minerror == 1, the evaluation budget was spent at a gate
  iteration_limit,      // minerror == 1 and iteration > maxiteration > 0
  stopped_externally,   // minerror == 1 by a stop request that the front end did not
                        // make: set before the call, from another thread, or by a
                        // StopMinimize() call of the host's own
};

inline const char *to_string(status s) noexcept {
  switch (s) {
    case status::non_finite: return "non_finite";
    case status::converged: return "converged";
    case status::stopped_by_callback: return "stopped_by_callback";
    case status::budget_exhausted: return "budget_exhausted";
    case status::iteration_limit: return "iteration_limit";
    case status::stopped_externally: return "stopped_externally";
  }
  return "unknown";
}

struct result {
  double value = std::numeric_limits<double>::quiet_NaN();  // what the method returned
  int iterations = 0;  // iterations begun by the (last) run, as GetIteration()
  int runs = 0;        // runs of the method: 1, or the repetitions of Restart
  long long evaluations = 0;     // every objective call, finite differences included
  long long gradient_calls = 0;  // calls of the gradient provider
  long long hessian_calls = 0;   // calls of the Hessian provider
  ::valley::status status = ::valley::status::converged;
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
// write x.

// 2n evaluations: f(x - h e_i) then f(x + h e_i) for each i.
inline void VALLEY_CALL scaled_gradient(ObjectiveFunc f, double *x, double *g, int n) {
  static const double step = std::cbrt(std::numeric_limits<double>::epsilon());
  std::vector<double> p(x, x + (n > 0 ? n : 0));
  for (int i = 0; i < n; ++i) {
    const double h = step * std::max(1.0, std::fabs(x[i]));
    const double below = x[i] - h;
    const double above = x[i] + h;
    p[i] = below;
    const double f_below = f(p.data());
    p[i] = above;
    const double f_above = f(p.data());
    p[i] = x[i];
    g[i] = (f_above - f_below) / (above - below);
  }
}

// n + 1 evaluations (none for n = 0): f(x), then f(x + h e_i) for each i,
// with h = sqrt(eps) max(1, |x_i|), the step that balances the O(h)
// truncation of a forward difference against its O(eps/h) rounding. About
// half the cost of scaled_gradient, at a fraction of its accuracy (relative
// errors of 1e-8 to 6e-7 on the functions of docs/cpp.md, against 1e-11 to
// 6e-10); valley::solve uses it by default.
inline void VALLEY_CALL scaled_forward_gradient(ObjectiveFunc f, double *x, double *g, int n) {
  if (n <= 0) return;
  static const double step = std::sqrt(std::numeric_limits<double>::epsilon());
  std::vector<double> p(x, x + n);
  const double f_here = f(p.data());
  for (int i = 0; i < n; ++i) {
    const double h = step * std::max(1.0, std::fabs(x[i]));
    const double above = x[i] + h;
    p[i] = above;
    const double f_above = f(p.data());
    p[i] = x[i];
    g[i] = (f_above - f_here) / (above - x[i]);
  }
}

// 2n^2 + 1 evaluations (none for n = 0): f(x) once, two per diagonal element
// and four per pair i > j; the matrix is filled symmetrically. The diagonal
// uses the three-point formula for the two represented steps
// a = (x_i + h) - x_i and b = x_i - (x_i - h), which is the usual
// (f+ - 2 f0 + f-) / h^2 when a == b.
inline void VALLEY_CALL scaled_hessian(ObjectiveFunc f, double *x, double **H, int n) {
  if (n <= 0) return;
  static const double step = std::sqrt(std::sqrt(std::numeric_limits<double>::epsilon()));
  std::vector<double> p(x, x + n);
  std::vector<double> below(static_cast<std::size_t>(n)), above(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double h = step * std::max(1.0, std::fabs(x[i]));
    below[i] = x[i] - h;
    above[i] = x[i] + h;
  }
  const double f0 = f(p.data());
  for (int i = 0; i < n; ++i) {
    p[i] = above[i];
    const double f_above = f(p.data());
    p[i] = below[i];
    const double f_below = f(p.data());
    p[i] = x[i];
    const double a = above[i] - x[i];
    const double b = x[i] - below[i];
    H[i][i] = 2 * ((f_above - f0) / a - (f0 - f_below) / b) / (a + b);
    for (int j = 0; j < i; ++j) {
      p[i] = above[i];
      p[j] = above[j];
      const double pp = f(p.data());
      p[j] = below[j];
      const double pm = f(p.data());
      p[i] = below[i];
      const double mm = f(p.data());
      p[j] = above[j];
      const double mp = f(p.data());
      p[i] = x[i];
      p[j] = x[j];
      const double value = ((pp - pm) - (mp - mm)) / ((above[i] - below[i]) * (above[j] - below[j]));
      H[i][j] = value;
      H[j][i] = value;
    }
  }
}

namespace detail {

// The process-wide slot of the front end: the mutex that serialises runs,
// the thread that holds it (to recognise a run started from inside a running
// one on the same thread, which would otherwise deadlock or corrupt the
// run), and the run in progress, for the trampolines. One per linked module:
// a program whose separately built shared objects each include this header
// gets one slot per object, and those are not serialised against each other.
struct process_slot {
  std::mutex mutex;
  std::atomic<std::thread::id> owner{std::thread::id()};
  void *active = nullptr;
};

inline process_slot &slot() {
  static process_slot instance;
  return instance;
}

// Holds the slot for the lifetime of a run (or, later, of a sequence of
// runs composed into one strategy). Throws before touching anything when the
// calling thread already holds it.
class run_lock {
 public:
  run_lock() {
    process_slot &s = slot();
    if (s.owner.load() == std::this_thread::get_id())
      throw std::logic_error(
          "valley: a run was started from inside a callback or provider of a running one");
    s.mutex.lock();
    s.owner.store(std::this_thread::get_id());
  }
  ~run_lock() {
    process_slot &s = slot();
    s.owner.store(std::thread::id());
    s.mutex.unlock();
  }
  run_lock(const run_lock &) = delete;
  run_lock &operator=(const run_lock &) = delete;
};

}  // namespace detail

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

// A gradient source: empty (the library's Grad), a C provider (Grad,
// valley::scaled_gradient, valley::scaled_forward_gradient, or any GradFunc;
// a null pointer counts as empty), or a callable g(point x, span<double> out)
// that writes the n components.
class gradient_provider {
 public:
  gradient_provider() noexcept = default;
  gradient_provider(GradFunc provider) noexcept : c_(provider) {}
  template <class F, std::enable_if_t<std::is_invocable_v<F &, point, span<double>>, int> = 0>
  gradient_provider(F callable) : callable_(std::move(callable)) {}

  // The call as the library makes it; f is the objective it hands over.
  // True when neither a C provider nor a callable was given.
  bool empty() const noexcept { return c_ == nullptr && !callable_; }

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

// A Hessian source: empty (the library's Hesse), a C provider (Hesse,
// valley::scaled_hessian, any HesseFunc; null counts as empty), or a
// callable h(point x, matrix_ref out) that writes all n x n elements.
class hessian_provider {
 public:
  hessian_provider() noexcept = default;
  hessian_provider(HesseFunc provider) noexcept : c_(provider) {}
  template <class F, std::enable_if_t<std::is_invocable_v<F &, point, matrix_ref>, int> = 0>
  hessian_provider(F callable) : callable_(std::move(callable)) {}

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
  double tolA = 1e-8;   // tolerance of the test on the change of the coordinates
  double tolB = 1e-12;  // tolerance of the test on the change of the value
  // At most this many iterations per run (per repetition under restart);
  // 0 or below: no limit. Unlike the C limit, this is the exact count.
  int max_iterations = 0;
  // Evaluation budget: the run is stopped at the first gate that finds at
  // least this many objective calls made; 0 or below: none. The count is
  // checked only at gates, so it can be exceeded by up to one iteration.
  long long max_evaluations = 0;
  gradient_provider gradient;  // empty: the library's Grad
  hessian_provider hessian;    // empty: the library's Hesse (used by Newton only)
  // Called at every gate before the limit and the stop flag are tested; a
  // stop ends the run at that gate.
  std::function<control(const progress_info &)> progress;
  // Repeat the method through Restart until two runs return the same value.
  bool restart = false;
};

namespace impl {

// The objective, type-erased so that the run itself is not a template.
struct objective_ref {
  void *context;
  double (*call)(void *context, point x);
};

enum class stop_reason { none, callback, budget };

struct run_context {
  objective_ref objective;
  std::size_t n;
  const options *opts;
  bool limit_of_one;  // max_iterations == 1, which the C limit cannot express
  long long spent;    // evaluations of earlier stages of the same front-end call
  long long evaluations = 0;
  long long gradient_calls = 0;
  long long hessian_calls = 0;
  int runs = 0;
  stop_reason stopped = stop_reason::none;
};

inline run_context &current() { return *static_cast<run_context *>(::valley::detail::slot().active); }

// The stop latch may be written by another thread at any time.
inline int stop_flag() noexcept {
#if defined(__cpp_lib_atomic_ref)
  return std::atomic_ref<int>(::minimize_stop).load();
#elif defined(__GNUC__)
  return __atomic_load_n(&::minimize_stop, __ATOMIC_SEQ_CST);
#else
  return *static_cast<volatile int *>(&::minimize_stop);
#endif
}

inline double VALLEY_CALL objective_trampoline(double *x) {
  run_context &run = current();
  ++run.evaluations;
  return run.objective.call(run.objective.context, point(x, run.n));
}

inline void VALLEY_CALL gradient_trampoline(ObjectiveFunc f, double *x, double *g, int n) {
  run_context &run = current();
  ++run.gradient_calls;
  run.opts->gradient(f, x, g, n);
}

inline void VALLEY_CALL hessian_trampoline(ObjectiveFunc f, double *x, double **H, int n) {
  run_context &run = current();
  ++run.hessian_calls;
  run.opts->hessian(f, x, H, n);
}

// Sets the latch on the front end's behalf, and remembers that it did so,
// only if nobody else has set it: a stop that was already requested stays
// the requester's.
inline void request_stop(run_context &run, stop_reason why) {
  if (run.stopped != stop_reason::none || stop_flag() != 0) return;
  ::StopMinimize();
  run.stopped = why;
}

// Installed as the C progress callback for every front-end run.
inline void VALLEY_CALL gate_trampoline(double value, double *x, int n) {
  run_context &run = current();
  if (::iteration == 0) ++run.runs;  // the first gate of every run finds 0
  if (run.opts->progress) {
    const progress_info info{value, point(x, static_cast<std::size_t>(n)), ::iteration,
                             run.spent + run.evaluations};
    if (run.opts->progress(info) == control::stop) request_stop(run, stop_reason::callback);
  }
  // A limit of one iteration: maxiteration is 1 for this run, and the second
  // gate (iteration 1) raises the count to 2 so that the library's own limit
  // test ends the run there; the count is put back to 1 afterwards.
  if (run.limit_of_one && ::iteration >= 1) ::iteration = 2;
  const long long budget = run.opts->max_evaluations;
  if (budget > 0 && run.spent + run.evaluations >= budget) request_stop(run, stop_reason::budget);
}

// Saves the four settings and the stop latch, installs the trampolines, and
// puts everything back when the run ends, normally or by an exception.
class state_guard {
 public:
  state_guard(run_context &run, int limit)
      : run_(run),
        maxiteration_(::maxiteration),
        callback_(::Minimize_callback),
        grad_(::grad),
        hesse_(::hesse),
        caller_stop_(stop_flag() != 0) {
    ::valley::detail::slot().active = &run;
    ::SetMinimizeCallBack(gate_trampoline);
    ::SetGrad(gradient_trampoline);
    ::SetHesse(hessian_trampoline);
    ::SetMaxIteration(limit);
  }
  ~state_guard() {
    ::SetMaxIteration(maxiteration_);
    ::SetMinimizeCallBack(callback_);
    ::SetGrad(grad_);
    ::SetHesse(hesse_);
    if (run_.stopped != stop_reason::none && !caller_stop_) ::AllowMinimize();
    ::valley::detail::slot().active = nullptr;
  }
  state_guard(const state_guard &) = delete;
  state_guard &operator=(const state_guard &) = delete;

 private:
  run_context &run_;
  int maxiteration_;
  MinimizeCallBack callback_;
  GradFunc grad_;
  HesseFunc hesse_;
  bool caller_stop_;
};

inline MinimizeMethod method_entry(method m) {
  switch (m) {
    case method::rosen: return ::Rosen;
    case method::reeves: return ::Reeves;
    case method::pshenichny: return ::Pshenichny;
    case method::sdescent: return ::SDescent;
    case method::davidon: return ::Davidon;
    case method::fletcher: return ::Fletcher;
    case method::broyden: return ::Broyden;
    case method::newton: return ::Newton;
  }
  throw std::invalid_argument("valley: not a method of the five-argument shape");
}

// One run of a method (or one Restart sequence) under a held lock. A
// composed strategy calls this several times under the same lock, passing
// the evaluations its earlier stages made as `spent`, so that the budget and
// the progress count cover the whole call.
// own_end, when given, is set to whether the run ended by one of the
// method's own tests (minerror 0), which the status does not say when the
// final value is not finite.
inline result run_stage(const ::valley::detail::run_lock &, method m, objective_ref objective, span<double> x,
                        const options &opts, long long spent = 0, bool *own_end = nullptr) {
  const MinimizeMethod entry = method_entry(m);
  if (x.size() > static_cast<std::size_t>(INT_MAX))
    throw std::length_error("valley: more than INT_MAX variables");
  const int n = static_cast<int>(x.size());
  const bool limit_of_one = opts.max_iterations == 1;
  // At most M iterations: the C limit M - 1 lets M run.
  const int limit = opts.max_iterations <= 0 ? 0 : limit_of_one ? 1 : opts.max_iterations - 1;

  run_context run{objective, x.size(), &opts, limit_of_one, spent};
  state_guard guard(run, limit);
  result r;
  r.value = opts.restart ? ::Restart(entry, objective_trampoline, x.data(), n, opts.tolA, opts.tolB)
                         : entry(objective_trampoline, x.data(), n, opts.tolA, opts.tolB);
  // Read before the guard restores maxiteration.
  const bool limit_hit = ::maxiteration > 0 && ::iteration > ::maxiteration;
  if (limit_of_one && ::iteration == 2) ::iteration = 1;
  r.iterations = ::iteration;
  r.runs = run.runs;
  r.evaluations = run.evaluations;
  r.gradient_calls = run.gradient_calls;
  r.hessian_calls = run.hessian_calls;
  if (own_end) *own_end = ::minerror == 0;
  if (!std::isfinite(r.value))
    r.status = status::non_finite;
  else if (::minerror == 0)
    r.status = status::converged;
  else if (run.stopped == stop_reason::callback)
    r.status = status::stopped_by_callback;
  else if (run.stopped == stop_reason::budget)
    r.status = status::budget_exhausted;
  else if (limit_hit)
    r.status = status::iteration_limit;
  else
    r.status = status::stopped_externally;
  return r;
}

// The figures valley::solve decides by (see there and docs/cpp.md for how
// they were measured).
struct solve_figures {
  // The Rosen start runs when the gradient stage's first trial step,
  // 0.1 |g|_2 from the start point, would be longer than this many times
  // max(1, max_i |x_i|).
  static constexpr double long_first_step = 5.0;
  // The Rosen polish is skipped when every |g_i| max(1, |x_i|) at the
  // gradient stage's final point is at most this many times max(1, |f|).
  static constexpr double small_gradient = 0.1;
};

// Sums the counters of one stage into the call's total; the value and the
// status are the stage's.
inline void add_stage(result &total, const result &r) {
  total.value = r.value;
  total.status = r.status;
  total.iterations += r.iterations;
  total.runs += r.runs;
  total.evaluations += r.evaluations;
  total.gradient_calls += r.gradient_calls;
  total.hessian_calls += r.hessian_calls;
}

// One call of the gradient provider at x outside any method run, for the
// decisions of a composed strategy: counted as a gradient call and its
// objective calls as evaluations of the call. The gates (progress, budget)
// are not passed; the budget is checked again at the next stage's first
// gate. Exceptions pass through with the slot cleared.
inline void probe_gradient(objective_ref objective, span<double> x, const options &opts,
                           std::vector<double> &g, result &total) {
  run_context run{objective, x.size(), &opts, false, total.evaluations};
  struct active_guard {
    explicit active_guard(run_context &r) { ::valley::detail::slot().active = &r; }
    ~active_guard() { ::valley::detail::slot().active = nullptr; }
  } active(run);
  g.assign(x.size(), 0.0);
  opts.gradient(objective_trampoline, x.data(), g.data(), static_cast<int>(x.size()));
  total.evaluations += run.evaluations;
  total.gradient_calls += 1;
}

// valley::solve under the held lock (see there for the steps).
inline result run_solve(const ::valley::detail::run_lock &lock, objective_ref objective,
                        span<double> x, const options &opts) {
  // Checked here as well as in run_stage: the first probe passes n to the
  // provider before any stage runs.
  if (x.size() > static_cast<std::size_t>(INT_MAX))
    throw std::length_error("valley: more than INT_MAX variables");
  options stage_opts = opts;
  stage_opts.restart = false;
  if (stage_opts.gradient.empty())
    stage_opts.gradient = gradient_provider(::valley::scaled_forward_gradient);
  const std::size_t n = x.size();
  result total;
  std::vector<double> g;

  // 1. Rosen from the start point, two iterations, where the gradient
  //    stage's first trial step would carry the point far beyond its size.
  probe_gradient(objective, x, stage_opts, g, total);
  double squares = 0.0, largest = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    squares += g[i] * g[i];
    largest = std::max(largest, std::fabs(x[i]));
  }
  if (!(0.1 * std::sqrt(squares) <= solve_figures::long_first_step * largest)) {
    const bool own_limit = opts.max_iterations <= 0 || 2 < opts.max_iterations;
    stage_opts.max_iterations = own_limit ? 2 : opts.max_iterations;
    const result r = run_stage(lock, method::rosen, objective, x, stage_opts, total.evaluations);
    add_stage(total, r);
    if (own_limit && r.status == status::iteration_limit) total.status = status::converged;
    if (total.status != status::converged) return total;
  }

  // 2. Davidon with the gradient provider to the caller's tolerances. A
  //    non-finite end by the method's own test puts the point back to where
  //    the stage began, and the polish goes on from there; any other end
  //    than the method's own test ends the call (a stop, the budget or the
  //    limit is the caller's word even where the value is not finite).
  stage_opts.max_iterations = opts.max_iterations;
  const std::vector<double> before(x.begin(), x.end());
  bool own_end = false;
  const result r = run_stage(lock, method::davidon, objective, x, stage_opts, total.evaluations, &own_end);
  add_stage(total, r);
  if (!own_end) return total;
  if (r.status == status::non_finite) {
    std::copy(before.begin(), before.end(), x.begin());
  } else {
    // Done when the gradient at the final point is small on the scale of
    // the point and the value.
    probe_gradient(objective, x, stage_opts, g, total);
    const double limit = solve_figures::small_gradient * std::max(1.0, std::fabs(r.value));
    bool small = true;
    for (std::size_t i = 0; i < n; ++i)
      small = small && std::fabs(g[i]) * std::max(1.0, std::fabs(x[i])) <= limit;
    if (small) return total;
  }

  // 3. A Rosen polish to the caller's tolerances.
  add_stage(total, run_stage(lock, method::rosen, objective, x, stage_opts, total.evaluations));
  return total;
}

template <class F>
objective_ref make_objective_ref(F &f) {
  return {const_cast<void *>(static_cast<const void *>(std::addressof(f))),
          [](void *context, point x) -> double { return (*static_cast<F *>(context))(x); }};
}

}  // namespace impl

// Minimises f from x with one of the eight methods; x holds the final point
// on return. f is any callable with f(point) convertible to double. Throws
// std::logic_error if the calling thread is inside a front-end run already
// (from the objective, a provider or the progress callable), before anything
// is touched; waits while another thread runs; throws std::invalid_argument
// for a method value outside the enumeration. Exceptions from f, the
// providers or the progress callable pass through unchanged, with the run
// state restored.
template <class F>
result minimize(method m, F &&f, span<double> x, const options &opts = {}) {
  using callable = std::remove_reference_t<F>;
  static_assert(std::is_invocable_r_v<double, callable &, point>,
                "the objective must be callable as double(valley::point)");
  detail::run_lock lock;
  if constexpr (std::is_function_v<callable>) {  // a function named without &
    callable *pointer = &f;
    return impl::run_stage(lock, m, impl::make_objective_ref(pointer), x, opts);
  } else {
    return impl::run_stage(lock, m, impl::make_objective_ref(f), x, opts);
  }
}

// A robust default: minimises f from x with a composition of the library's
// methods and providers, chosen from measurements on the Moré-Garbow-
// Hillstrom problems (docs/cpp.md#valleysolve). g is
// valley::scaled_forward_gradient unless opts.gradient names a gradient.
//
//   1. g at the start point. If Davidon's first trial step, 0.1 |g|_2,
//      would exceed 5 max(1, max_i |x_i|), two iterations of Rosen first:
//      from so steep a start a gradient method's line search is thrown into
//      another basin, while Rosen's steps adapt to each coordinate.
//   2. Davidon (DFP) with g to the caller's tolerances.
//   3. g at Davidon's point. If some |g_i| max(1, |x_i|) exceeds
//      0.1 max(1, |f|), the gradient method stopped early (as it does on
//      badly scaled problems), and Rosen goes on from there to the caller's
//      tolerances. A non-finite end of Davidon by its own test goes back to
//      the point where Davidon began and runs this polish from there (a
//      stop, the budget or the limit ends the call, whatever the value).
//
// The stages run under one hold of the run lock, so a run started from
// inside any of them (or from a gradient callable) throws std::logic_error
// as for minimize; the run state is restored after every stage. Options:
// both tolerances go to every stage; max_iterations caps each stage (the
// Rosen start is capped at 2 anyway); max_evaluations is a budget for the
// whole call, the two probes of g included; progress is called at the gates
// of every stage (info.evaluations counts the whole call); hessian is not
// used; restart must be false (throws std::invalid_argument: the strategy
// fixes how it repeats methods). The result sums iterations, runs,
// evaluations and provider calls (the probes included) over the stages;
// value and status are those of the stage that ended the call: the last one
// run, or the first that ended other than by its own test (a stop, the
// budget, the iteration limit, or a non-finite value of a Rosen stage skips
// the rest). x holds the final point.
template <class F>
result solve(F &&f, span<double> x, const options &opts = {}) {
  using callable = std::remove_reference_t<F>;
  static_assert(std::is_invocable_r_v<double, callable &, point>,
                "the objective must be callable as double(valley::point)");
  if (opts.restart)
    throw std::invalid_argument("valley: solve repeats its stages itself; restart does not apply");
  detail::run_lock lock;
  if constexpr (std::is_function_v<callable>) {  // a function named without &
    callable *pointer = &f;
    return impl::run_solve(lock, impl::make_objective_ref(pointer), x, opts);
  } else {
    return impl::run_solve(lock, impl::make_objective_ref(f), x, opts);
  }
}

}  // namespace std_span / own_span

}  // namespace valley

#endif  // VALLEY_HPP
