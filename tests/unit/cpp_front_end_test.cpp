// The C++ front end (valley.hpp): closures as objectives, the result and its
// status, the legacy run state it leaves alone, runs in parallel threads and
// runs nested in runs, exceptions from host callables, the evaluation
// budget, and the scaled finite-difference providers.
//
// Only the public headers are used, so this file is built three ways: linked
// with the library's objects, linked with the shared library as hosts use
// it, and compiled as C++17. Where a front-end run is compared with the
// legacy C exports, the same run is made directly through them with host
// globals, and the two must agree bit for bit on every step; the front-end
// run adds only the library's final check at the end point. Where it is
// compared with valley_minimize, the results must be the same in every field.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cpp/pristine_run_state.h"
#include "smooth_functions.h"
#include "valley.h"
#include "valley_api.h"
#include "valley.hpp"

#if VALLEY_HPP_CPLUSPLUS >= 202002L
static_assert(VALLEY_HPP_STD_SPAN == 1);
static_assert(std::is_same_v<valley::point, std::span<const double>>);
#else
static_assert(VALLEY_HPP_STD_SPAN == 0);
#endif

#ifdef VALLEY_TEST_MIXED_STANDARDS
// Defined in a translation unit compiled as C++17 (tests/cpp/cxx17_unit.cpp).
valley::result MinimizeRosenbrockFromCxx17(std::vector<double> &x);
#endif

namespace {

using Point = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The front end's objectives take a valley::point; the shared test functions
// take a pointer.
auto Of(double (*f)(const double *)) {
  return [f](valley::point p) { return f(p.data()); };
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

::testing::AssertionResult SamePoint(const Point &a, const Point &b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!SameBits(a[i], b[i]))
      return ::testing::AssertionFailure()
             << "component " << i << ": " << a[i] << " vs " << b[i];
  return ::testing::AssertionSuccess();
}

// The C++ result against valley_minimize's, field by field, bit for bit.
::testing::AssertionResult SameResult(const valley::result &r, const valley_result &c) {
  const struct {
    const char *field;
    bool same;
  } fields[] = {
      {"value", SameBits(r.value, c.value)},
      {"status", static_cast<int>(r.status) == static_cast<int>(c.status)},
      {"end", static_cast<int>(r.end) == static_cast<int>(c.end)},
      {"iterations", r.iterations == c.iterations},
      {"runs", r.runs == c.runs},
      {"evaluations", r.evaluations == c.evaluations},
      {"gradient_calls", r.gradient_calls == c.gradient_calls},
      {"hessian_calls", r.hessian_calls == c.hessian_calls},
      {"steps", r.steps == c.steps},
      {"gradient_measure", SameBits(r.gradient_measure, c.gradient_measure)},
      {"message", r.message == c.message},
  };
  for (const auto &f : fields)
    if (!f.same) return ::testing::AssertionFailure() << f.field << " differs";
  return ::testing::AssertionSuccess();
}

// ---- The same runs through the C interface, with host globals -----------

struct DirectRun {
  std::function<double(const double *)> f;
  GradFunc gradient = Grad;
  HesseFunc hessian = Hesse;
  long long evaluations = 0, gradient_calls = 0, hessian_calls = 0;
  int runs = 0;
};
DirectRun direct;

double DirectObjective(double *x) {
  ++direct.evaluations;
  return direct.f(x);
}
void DirectCallback(double, double *, int) {
  if (GetIteration() == 0) ++direct.runs;
}
void DirectGrad(ObjectiveFunc f, double *x, double *g, int n) {
  ++direct.gradient_calls;
  direct.gradient(f, x, g, n);
}
void DirectHesse(ObjectiveFunc f, double *x, double **H, int n) {
  ++direct.hessian_calls;
  direct.hessian(f, x, H, n);
}

// Analytic providers of the C shape, reading the function under test.
const smooth::Function *analytic = nullptr;
void AnalyticGrad(ObjectiveFunc, double *x, double *g, int) { analytic->gradient(x, g); }
void AnalyticHesse(ObjectiveFunc, double *x, double **H, int) { analytic->hessian(x, H); }

MinimizeMethod Entry(valley::method m) {
  switch (m) {
    case valley::method::rosen: return Rosen;
    case valley::method::reeves: return Reeves;
    case valley::method::pshenichny: return Pshenichny;
    case valley::method::sdescent: return SDescent;
    case valley::method::davidon: return Davidon;
    case valley::method::fletcher: return Fletcher;
    case valley::method::broyden: return Broyden;
    case valley::method::newton: return Newton;
    case valley::method::solve:
    case valley::method::bfgs:
    case valley::method::lbfgs:
    case valley::method::nonlinear_cg:
    case valley::method::newton_cg:
    case valley::method::lbfgsb: break;  // no legacy export
  }
  return nullptr;
}

struct Outcome {
  double value;
  Point x;
  int iterations, minerror, runs;
  long long evaluations, gradient_calls, hessian_calls;
};

// max_iterations M of the front end is the C limit M - 1 (M >= 2).
Outcome RunDirect(valley::method m, const smooth::Function &fn, Point x, double tolA, double tolB,
                  int max_iterations, bool restart, GradFunc g, HesseFunc h) {
  direct = DirectRun{};
  direct.f = fn.value;
  direct.gradient = g;
  direct.hessian = h;
  SetMaxIteration(max_iterations - 1);
  SetMinimizeCallBack(DirectCallback);
  SetGrad(DirectGrad);
  SetHesse(DirectHesse);
  const int n = static_cast<int>(x.size());
  const double value = restart ? Restart(Entry(m), DirectObjective, x.data(), n, tolA, tolB)
                               : Entry(m)(DirectObjective, x.data(), n, tolA, tolB);
  Outcome out{value, x, GetIteration(), GetError(), direct.runs,
              direct.evaluations, direct.gradient_calls, direct.hessian_calls};
  SetMaxIteration(0);
  SetMinimizeCallBack(nullptr);
  SetGrad(Grad);
  SetHesse(Hesse);
  return out;
}

using FrontEnd = PristineRunStateTest;

const smooth::Function &Rosenbrock() { return smooth::Functions()[0]; }
const smooth::Function &Coupled() { return smooth::Functions()[3]; }

// ---- Agreement with the C interface ---------------------------------------

enum class Provider { finite_differences, scaled, analytic };

struct AgreementCase {
  valley::method method;
  Provider provider;
  bool restart;
  int max_iterations;
};

std::string Name(const AgreementCase &c) {
  static const char *providers[] = {"fd", "scaled", "analytic"};
  return std::string(valley::to_string(c.method)) + "/" +
         providers[static_cast<int>(c.provider)] + (c.restart ? "/restart" : "") + "/M" +
         std::to_string(c.max_iterations);
}

// The same runs through valley_minimize, with a C objective over a data
// pointer and the analytic providers of the function under test.
struct ApiData {
  const smooth::Function *fn;
  std::vector<double *> rows;
};
double ApiObjective(const double *x, int, void *data) {
  return static_cast<ApiData *>(data)->fn->value(x);
}
void ApiGradient(const double *x, double *g, int, void *data) {
  static_cast<ApiData *>(data)->fn->gradient(x, g);
}
void ApiHessian(const double *x, double *h, int n, void *data) {
  ApiData &d = *static_cast<ApiData *>(data);
  d.rows.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) d.rows[static_cast<std::size_t>(i)] = h + i * n;
  d.fn->hessian(x, d.rows.data());
}

valley_method ApiMethod(valley::method m) { return static_cast<valley_method>(static_cast<int>(m)); }

void RosenbrockGradient(valley::point x, valley::span<double> g) {
  smooth::RosenbrockGradient(x.data(), g.data());
}

bool Checked(valley::status s) { return s == valley::status::converged || s == valley::status::stalled; }

// Every method, with every kind of provider, with and without restart and
// under tight iteration limits: each step is the legacy export's (the same
// value, point, iterations, runs and, before the final check, evaluations
// and provider calls), and the result is valley_minimize's in every field.
// The final check is made after a method's own end: 2n evaluations of
// central differences and one gradient, or one call of the host's gradient.
TEST_F(FrontEnd, RunsEveryMethodExactlyAsTheCInterfaceDoes) {
  using M = valley::method;
  using P = Provider;
  const AgreementCase cases[] = {
      {M::rosen, P::finite_differences, false, 200},  {M::rosen, P::finite_differences, true, 200},
      {M::reeves, P::finite_differences, false, 200}, {M::pshenichny, P::scaled, false, 200},
      {M::sdescent, P::finite_differences, false, 30}, {M::sdescent, P::analytic, false, 5},
      {M::davidon, P::finite_differences, false, 200}, {M::davidon, P::analytic, false, 200},
      {M::fletcher, P::finite_differences, false, 200}, {M::fletcher, P::scaled, true, 200},
      {M::fletcher, P::analytic, false, 3},           {M::broyden, P::finite_differences, false, 200},
      {M::newton, P::finite_differences, false, 200}, {M::newton, P::scaled, false, 200},
      {M::newton, P::analytic, true, 200},            {M::newton, P::analytic, false, 2},
  };
  int converged = 0, limited = 0;
  for (const smooth::Function *fn : {&Rosenbrock(), &Coupled()}) {
    analytic = fn;
    const Point start = fn->n == 2 ? Point{-1.2, 1.0} : Point{0.5, 0.5, 0.5, 0.5};
    const long long n = static_cast<long long>(start.size());
    for (const AgreementCase &c : cases) {
      SCOPED_TRACE(fn->name + " " + Name(c));
      GradFunc cg = c.provider == P::scaled     ? valley::scaled_gradient
                    : c.provider == P::analytic ? AnalyticGrad
                                                : Grad;
      HesseFunc ch = c.provider == P::scaled     ? valley::scaled_hessian
                     : c.provider == P::analytic ? AnalyticHesse
                                                 : Hesse;
      const Outcome expected = RunDirect(c.method, *fn, start, 1e-9, 1e-13, c.max_iterations,
                                         c.restart, cg, ch);

      valley_options co;
      valley_options_init(&co);
      co.tol_x = 1e-9;
      co.tol_f = 1e-13;
      co.max_iterations = c.max_iterations;
      co.restart = c.restart;
      if (c.provider == P::scaled) co.differences = VALLEY_DIFFERENCES_SCALED;
      if (c.provider == P::analytic) {
        co.gradient = ApiGradient;
        co.hessian = ApiHessian;
      }
      ApiData data{fn, {}};
      Point api_x = start;
      valley_result api;
      valley_minimize(ApiMethod(c.method), ApiObjective, &data, api_x.data(),
                      static_cast<int>(n), &co, &api);

      valley::options o;
      o.tol_x = 1e-9;
      o.tol_f = 1e-13;
      o.max_iterations = c.max_iterations;
      o.restart = c.restart;
      if (c.provider == P::scaled) {
        o.differences = valley::differences::scaled;
      } else if (c.provider == P::analytic) {
        o.gradient = [fn](valley::point x, valley::span<double> g) { fn->gradient(x.data(), g.data()); };
        o.hessian = [fn](valley::point x, valley::matrix_ref h) { fn->hessian(x.data(), h.rows()); };
      }
      long long calls = 0;
      Point x = start;
      // The legacy globals hold the direct run's figures; the front end
      // neither reads nor writes them.
      const int legacy_iteration = iteration, legacy_error = minerror;
      const valley::result r = valley::minimize(
          c.method,
          [&](valley::point p) {
            ++calls;
            EXPECT_EQ(p.size(), start.size());
            return fn->value(p.data());
          },
          x, o);
      EXPECT_EQ(iteration, legacy_iteration);
      EXPECT_EQ(minerror, legacy_error);

      // Each step as the legacy export's.
      EXPECT_TRUE(SameBits(r.value, expected.value)) << r.value << " vs " << expected.value;
      EXPECT_TRUE(SamePoint(x, expected.x));
      EXPECT_EQ(r.iterations, expected.iterations);
      EXPECT_EQ(r.runs, expected.runs);
      EXPECT_EQ(r.evaluations, calls);
      const bool checked = Checked(r.status);
      EXPECT_EQ(checked, expected.minerror == 0);
      EXPECT_EQ(r.status == valley::status::iteration_limit, expected.minerror == 1);
      const long long check_evaluations = checked && c.provider != P::analytic ? 2 * n : 0;
      EXPECT_EQ(r.evaluations, expected.evaluations + check_evaluations);
      EXPECT_EQ(r.gradient_calls, expected.gradient_calls + (checked ? 1 : 0));
      EXPECT_EQ(r.hessian_calls, expected.hessian_calls);
      if (!checked && !c.restart) {
        EXPECT_EQ(r.iterations, c.max_iterations);
        EXPECT_EQ(r.end, valley::end_reason::iteration_limit);
      }
      if (checked) {
        EXPECT_TRUE(std::isfinite(r.gradient_measure));
      } else {
        EXPECT_TRUE(std::isnan(r.gradient_measure));
      }

      // And as valley_minimize's.
      EXPECT_TRUE(SamePoint(x, api_x));
      EXPECT_TRUE(SameResult(r, api));
      converged += r.status == valley::status::converged;
      limited += r.status == valley::status::iteration_limit;
    }
  }
  // The table reaches both kinds of end.
  EXPECT_GT(converged, 10);
  EXPECT_GT(limited, 3);
}

// Exactly one iteration per run, under restart too.
TEST_F(FrontEnd, OneIterationLimitAllowsExactlyOneIterationPerRun) {
  for (valley::method m : {valley::method::sdescent, valley::method::rosen, valley::method::newton}) {
    for (bool restart : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(m)) + (restart ? " restart" : ""));
      std::vector<int> gates;
      valley::options o;
      o.tol_x = -1;  // tolerance tests off: only the limit ends a run
      o.tol_f = -1;
      o.max_iterations = 1;
      o.restart = restart;
      o.progress = [&](const valley::progress_info &info) {
        gates.push_back(info.iteration);
        return valley::control::proceed;
      };
      Point x{-1.2, 1.0};
      const valley::result r = valley::minimize(m, Of(Rosenbrock().value), x, o);
      EXPECT_EQ(r.iterations, 1);
      const bool limit = r.end == valley::end_reason::iteration_limit;
      // Every run: the gate that lets its one iteration begin, then the gate
      // that ends it, unless the method's own test ended it first (which
      // ends a restart sequence, whose runs then return equal values).
      std::vector<int> expected;
      for (int run = 0; run < r.runs; ++run) {
        expected.push_back(0);
        if (run + 1 < r.runs || limit) expected.push_back(1);
      }
      EXPECT_EQ(gates, expected);
      if (limit) {
        EXPECT_EQ(r.status, valley::status::iteration_limit);
      } else {
        EXPECT_TRUE(Checked(r.status)) << valley::to_string(r.status);
      }
      if (restart) {
        EXPECT_GE(r.runs, 2);
      } else {
        EXPECT_EQ(r.runs, 1);
        EXPECT_EQ(r.status, valley::status::iteration_limit);
      }
    }
  }
}

TEST_F(FrontEnd, IterationLimitIsTheExactCount) {
  for (int limit : {2, 3, 7}) {
    SCOPED_TRACE(limit);
    int gates = 0;
    valley::options o;
    o.tol_x = -1;
    o.tol_f = -1;
    o.max_iterations = limit;
    o.progress = [&](const valley::progress_info &) {
      ++gates;
      return valley::control::proceed;
    };
    Point x{-1.2, 1.0};
    const valley::result r = valley::minimize(valley::method::sdescent, Of(Rosenbrock().value), x, o);
    EXPECT_EQ(r.iterations, limit);
    EXPECT_EQ(gates, limit + 1);
    EXPECT_EQ(r.status, valley::status::iteration_limit);
  }
}

// ---- Closures ---------------------------------------------------------------

// A fit whose data live only in the closure, then a different problem of a
// different dimension, then the first again: each run sees only its own
// closure, and nothing of one run carries into the next.
TEST_F(FrontEnd, ClosuresWithCapturedStateInARow) {
  struct Data {
    std::vector<double> t, y;
  };
  const Data data{{0, 1, 2, 3}, {1, 3, 5, 7}};  // y = 2 t + 1 exactly
  long long fit_calls = 0;
  auto fit = [&data, &fit_calls](valley::point p) {
    ++fit_calls;
    double s = 0;
    for (std::size_t i = 0; i < data.t.size(); ++i) {
      const double r = p[0] * data.t[i] + p[1] - data.y[i];
      s += r * r;
    }
    return s;
  };
  const std::vector<double> centre{3, -1, 4};
  long long bowl_calls = 0;
  auto bowl = [centre, &bowl_calls](valley::point p) {
    ++bowl_calls;
    double s = 0;
    for (std::size_t i = 0; i < centre.size(); ++i) s += (i + 1.0) * (p[i] - centre[i]) * (p[i] - centre[i]);
    return s;
  };

  Point line{0, 0};
  const valley::result first = valley::minimize(valley::method::fletcher, fit, line);
  EXPECT_EQ(first.status, valley::status::converged);
  EXPECT_NEAR(line[0], 2.0, 1e-6);
  EXPECT_NEAR(line[1], 1.0, 1e-6);
  EXPECT_EQ(first.evaluations, fit_calls);
  EXPECT_GT(first.gradient_calls, 0);

  const long long fit_calls_before = fit_calls;
  Point p{0, 0, 0};
  const valley::result second = valley::minimize(valley::method::davidon, bowl, p);
  EXPECT_EQ(second.status, valley::status::converged);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(p[i], centre[i], 1e-6);
  EXPECT_EQ(second.evaluations, bowl_calls);
  EXPECT_EQ(fit_calls, fit_calls_before);

  Point again{0, 0};
  const valley::result third = valley::minimize(valley::method::fletcher, fit, again);
  EXPECT_TRUE(SamePoint(again, line));
  EXPECT_TRUE(SameBits(third.value, first.value));
  EXPECT_EQ(third.evaluations, first.evaluations);
  EXPECT_EQ(third.iterations, first.iterations);
}

double Parabola(valley::point p) { return (p[0] - 0.5) * (p[0] - 0.5); }

// A mutable function object passed as an rvalue, a const one, a plain
// function pointer, and x as a fixed array.
TEST_F(FrontEnd, AcceptsAnyCallableShape) {
  struct Counter {
    int calls = 0;
    double operator()(valley::point p) {
      ++calls;
      return (p[0] - 2) * (p[0] - 2);
    }
  };
  Counter counter;
  Point x{0};
  valley::result r = valley::minimize(valley::method::rosen, counter, x);
  EXPECT_EQ(r.evaluations, counter.calls);
  EXPECT_NEAR(x[0], 2.0, 1e-4);

  struct Const {
    double operator()(valley::point p) const { return (p[0] + 1) * (p[0] + 1); }
  };
  const Const c;
  double fixed[1] = {0};
  r = valley::minimize(valley::method::fletcher, c, fixed);
  EXPECT_NEAR(fixed[0], -1.0, 1e-6);

  x = {0.0};
  r = valley::minimize(valley::method::fletcher, &Parabola, x);
  EXPECT_EQ(r.status, valley::status::converged);
  EXPECT_NEAR(x[0], 0.5, 1e-6);
}

#if VALLEY_HPP_STD_SPAN
TEST_F(FrontEnd, TakesCallablesWrittenAgainstStdSpan) {
  Point x{0, 0};
  valley::options o;
  o.gradient = [](std::span<const double> p, std::span<double> g) {
    g[0] = 2 * (p[0] - 1);
    g[1] = 2 * (p[1] + 1);
  };
  std::span<double> view(x);
  const valley::result r = valley::minimize(
      valley::method::fletcher,
      [](std::span<const double> p) { return (p[0] - 1) * (p[0] - 1) + (p[1] + 1) * (p[1] + 1); },
      view, o);
  EXPECT_EQ(r.status, valley::status::converged);
  EXPECT_NEAR(x[0], 1.0, 1e-8);
  EXPECT_NEAR(x[1], -1.0, 1e-8);
}
#endif

// ---- How runs end -----------------------------------------------------------

// f = x0^2 - x1^2 from (1, 0): a gradient method walks to the saddle at the
// origin and ends there on a zero gradient, which the final check's
// coordinate probes see through.
double Saddle(const double *x) { return x[0] * x[0] - x[1] * x[1]; }

constexpr auto kAnyEnd = static_cast<valley::end_reason>(-1);

TEST_F(FrontEnd, StatusTellsTheEndsApart) {
  struct Case {
    const char *name;
    valley::method method;
    double (*f)(const double *);
    Point x0;
    double tol_x, tol_f;
    int max_iterations;
    int stop_at_gate;  // the progress callable returns stop there; -1: never
    valley::status expected;
    valley::end_reason end;   // kAnyEnd: not fixed by the case
    int expected_iterations;  // -1: not fixed by the case
  };
  const auto constant_nan = [](const double *) { return kNaN; };
  const auto constant_inf = [](const double *) { return kInf; };
  using S = valley::status;
  using E = valley::end_reason;
  const Point start{-1.2, 1.0};
  const Case cases[] = {
      {"own test", valley::method::fletcher, smooth::RosenbrockValue, start, 1e-9, 1e-13, 0, -1,
       S::converged, kAnyEnd, -1},
      {"own test at a saddle", valley::method::fletcher, Saddle, {1.0, 0.0}, 1e-9, 1e-13, 0, -1,
       S::stalled, E::zero_gradient, -1},
      {"limit", valley::method::sdescent, smooth::RosenbrockValue, start, -1, -1, 4, -1,
       S::iteration_limit, E::iteration_limit, 4},
      {"callback", valley::method::sdescent, smooth::RosenbrockValue, start, -1, -1, 0, 3,
       S::stopped, E::stopped, 3},
      {"callback at the first gate", valley::method::rosen, smooth::RosenbrockValue, start, -1, -1,
       0, 0, S::stopped, E::stopped, 0},
      {"callback wins over the limit at the same gate", valley::method::sdescent,
       smooth::RosenbrockValue, start, -1, -1, 2, 2, S::stopped, E::stopped, 2},
      {"NaN objective", valley::method::fletcher, constant_nan, start, 1e-9, 1e-13, 0, -1,
       S::non_finite, kAnyEnd, -1},
      {"infinite objective", valley::method::rosen, constant_inf, start, 1e-9, 1e-13, 0, -1,
       S::non_finite, kAnyEnd, 1},
      {"non-finite wins over a stop", valley::method::rosen, constant_nan, start, 1e-9, 1e-13, 0,
       0, S::non_finite, E::stopped, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    valley::options o;
    o.tol_x = c.tol_x;
    o.tol_f = c.tol_f;
    o.max_iterations = c.max_iterations;
    int gates = 0;
    o.progress = [&](const valley::progress_info &info) {
      EXPECT_EQ(info.iteration, gates);
      return gates++ == c.stop_at_gate ? valley::control::stop : valley::control::proceed;
    };
    Point x = c.x0;
    const valley::result r = valley::minimize(c.method, Of(c.f), x, o);
    EXPECT_EQ(r.status, c.expected) << valley::to_string(r.status);
    if (c.end != kAnyEnd) { EXPECT_EQ(r.end, c.end) << valley::to_string(r.end); }
    if (c.expected_iterations >= 0) { EXPECT_EQ(r.iterations, c.expected_iterations); }
    if (c.expected == S::stopped) { EXPECT_EQ(gates, c.stop_at_gate + 1); }
    if (c.expected == S::stalled) {
      EXPECT_NEAR(x[0], 0.0, 1e-8);
      EXPECT_EQ(x[1], 0.0);
      // The gradient is small there; a coordinate probe found the value
      // falling, which fails the check all the same.
      EXPECT_LE(r.gradient_measure, 1e-5);
    }
  }
}

// A tol_g of 0, which no measure and no decrease of a non-zero gradient
// meets, turns converged into stalled, with the same steps; the measure is
// the same either way.
TEST_F(FrontEnd, TheFinalCheckUsesTolG) {
  valley::options o;
  Point x{-1.2, 1.0};
  const valley::result loose = valley::minimize(valley::method::fletcher, Of(Rosenbrock().value), x, o);
  ASSERT_EQ(loose.status, valley::status::converged);
  ASSERT_GT(loose.gradient_measure, 0.0);
  o.tol_g = 0;
  Point y{-1.2, 1.0};
  const valley::result tight = valley::minimize(valley::method::fletcher, Of(Rosenbrock().value), y, o);
  EXPECT_EQ(tight.status, valley::status::stalled);
  EXPECT_TRUE(SamePoint(x, y));
  EXPECT_TRUE(SameBits(tight.gradient_measure, loose.gradient_measure));
  EXPECT_EQ(tight.evaluations, loose.evaluations);
}

TEST_F(FrontEnd, TheHostsStopFlagEndsTheRunAndStaysTheHosts) {
  // Set before the call: one evaluation, one gate, x unchanged.
  int stop = 1;
  Point x{-1.2, 1.0};
  int gates = 0;
  valley::options o;
  o.stop = &stop;
  o.progress = [&](const valley::progress_info &) {
    ++gates;
    return valley::control::proceed;
  };
  valley::result r = valley::minimize(valley::method::fletcher, Of(Rosenbrock().value), x, o);
  EXPECT_EQ(r.status, valley::status::stopped);
  EXPECT_EQ(r.end, valley::end_reason::stop_request);
  EXPECT_EQ(r.iterations, 0);
  EXPECT_EQ(r.evaluations, 1);
  EXPECT_EQ(gates, 1);
  EXPECT_TRUE(SamePoint(x, {-1.2, 1.0}));
  EXPECT_EQ(stop, 1);

  // The progress callable is asked before the flag is read: its stop at the
  // same gate is the callback's.
  o.progress = [](const valley::progress_info &) { return valley::control::stop; };
  r = valley::minimize(valley::method::fletcher, Of(Rosenbrock().value), x, o);
  EXPECT_EQ(r.status, valley::status::stopped);
  EXPECT_EQ(r.end, valley::end_reason::stopped);

  // Set from inside a callable: the run ends at the next gate.
  stop = 0;
  o.progress = [&](const valley::progress_info &info) {
    if (info.iteration == 2) valley_request_stop(&stop);
    return valley::control::proceed;
  };
  o.tol_x = o.tol_f = -1;
  r = valley::minimize(valley::method::sdescent, Of(Rosenbrock().value), x, o);
  EXPECT_EQ(r.status, valley::status::stopped);
  EXPECT_EQ(r.end, valley::end_reason::stop_request);
  EXPECT_EQ(r.iterations, 2);
  EXPECT_EQ(stop, 1);

  // The legacy latch is not a front-end run's: a run made while it is set
  // goes to its own end, and leaves it set.
  StopMinimize();
  o.stop = nullptr;
  o.progress = nullptr;
  o.tol_x = 1e-9;
  o.tol_f = 1e-13;
  x = {-1.2, 1.0};
  r = valley::minimize(valley::method::fletcher, Of(Rosenbrock().value), x, o);
  EXPECT_EQ(r.status, valley::status::converged);
  EXPECT_EQ(minimize_stop, 1);
  AllowMinimize();
}

TEST_F(FrontEnd, StopFromAnotherThreadEndsTheRunAtItsNextGate) {
  int stop = 0;
  std::atomic<long long> seen{0};
  std::promise<void> running;
  bool signalled = false;
  auto f = [&](valley::point p) {
    if (++seen == 200 && !signalled) {
      signalled = true;
      running.set_value();
      // Wait for the other thread's stop, so that the outcome does not
      // depend on how the two threads are scheduled (valgrind, for one,
      // runs them one at a time).
      while (__atomic_load_n(&stop, __ATOMIC_SEQ_CST) == 0) std::this_thread::yield();
    }
    return smooth::RosenbrockValue(p.data());
  };
  std::thread stopper([&] {
    running.get_future().wait();
    valley_request_stop(&stop);
  });
  valley::options o;
  o.tol_x = o.tol_f = -1;           // nothing but the stop ends the run...
  o.max_iterations = 1000000;     // ...unless the test is broken
  o.stop = &stop;
  Point x{-1.2, 1.0};
  const valley::result r = valley::minimize(valley::method::sdescent, f, x, o);
  stopper.join();
  EXPECT_EQ(r.status, valley::status::stopped);
  EXPECT_EQ(r.end, valley::end_reason::stop_request);
  EXPECT_GE(r.evaluations, 200);
  EXPECT_LT(r.iterations, 1000000);
}

// ---- The evaluation budget --------------------------------------------------

// The run takes the same path as without a budget and ends at the first gate
// that finds the budget spent: every earlier gate saw fewer evaluations.
TEST_F(FrontEnd, BudgetEndsTheRunAtTheFirstGateAfterItIsSpent) {
  struct Case {
    valley::method method;
    long long budget;
    bool restart;
    bool into_second_run = false;  // budget counted from the second run's start
    // The host's gradient: no differences, only the method's own
    // evaluations count.
    bool host_gradient = false;
  };
  const Case cases[] = {
      {valley::method::fletcher, 1, false},  {valley::method::fletcher, 2, false},
      {valley::method::fletcher, 57, false}, {valley::method::rosen, 40, false},
      {valley::method::rosen, 200, false},   {valley::method::newton, 100, false},
      {valley::method::sdescent, 250, false}, {valley::method::davidon, 5, true, true},
      {valley::method::rosen, 0, true, true},    {valley::method::lbfgs, 30, false},
      {valley::method::fletcher, 2, false, false, true},
      {valley::method::fletcher, 57, false, false, true},
      {valley::method::newton, 40, false, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.method)) + " budget " + std::to_string(c.budget));
    struct Gate {
      long long evaluations;
      int iteration;
      Point x;
    };
    auto run = [&](long long budget, std::vector<Gate> &gates, Point &x) {
      valley::options o;
      o.tol_x = 1e-12;
      o.tol_f = 1e-16;
      o.max_evaluations = budget;
      o.max_iterations = 5000;
      o.restart = c.restart;
      if (c.host_gradient) o.gradient = RosenbrockGradient;
      o.progress = [&](const valley::progress_info &info) {
        gates.push_back({info.evaluations, info.iteration, Point(info.x.begin(), info.x.end())});
        return valley::control::proceed;
      };
      long long calls = 0;
      const valley::result r = valley::minimize(c.method, [&](valley::point p) {
        ++calls;
        return Rosenbrock().value(p.data());
      }, x, o);
      EXPECT_EQ(r.evaluations, calls);
      return r;
    };
    std::vector<Gate> free_gates, gates;
    Point free_x{-1.2, 1.0}, x{-1.2, 1.0};
    run(0, free_gates, free_x);
    long long budget = c.budget;
    if (c.into_second_run) {
      std::size_t second = 1;
      while (second < free_gates.size() && free_gates[second].iteration != 0) ++second;
      ASSERT_LT(second, free_gates.size()) << "the sequence must have a second run";
      budget += free_gates[second].evaluations;
    }
    ASSERT_GE(free_gates.back().evaluations, budget) << "a gate must come after the budget is spent";
    const valley::result r = run(budget, gates, x);

    EXPECT_EQ(r.status, valley::status::budget_exhausted);
    ASSERT_FALSE(gates.empty());
    ASSERT_LE(gates.size(), free_gates.size());
    for (std::size_t i = 0; i + 1 < gates.size(); ++i) EXPECT_LT(gates[i].evaluations, budget) << i;
    EXPECT_GE(gates.back().evaluations, budget);
    for (std::size_t i = 0; i < gates.size(); ++i) {
      EXPECT_EQ(gates[i].evaluations, free_gates[i].evaluations) << i;
      EXPECT_TRUE(SamePoint(gates[i].x, free_gates[i].x)) << i;
    }
    // Nothing is evaluated after the gate that ends the run.
    EXPECT_EQ(r.evaluations, gates.back().evaluations);
    EXPECT_EQ(r.iterations, gates.back().iteration);
    EXPECT_TRUE(SamePoint(x, gates.back().x));
    if (c.restart) { EXPECT_GE(r.runs, 2); }
    if (c.host_gradient) { EXPECT_GT(r.gradient_calls, 0); }
  }
}

// ---- The legacy run state: neither used nor touched -------------------------

int host_callback_calls = 0, host_grad_calls = 0, host_hesse_calls = 0;
void HostCallback(double, double *, int) { ++host_callback_calls; }
void HostGrad(ObjectiveFunc f, double *x, double *g, int n) {
  ++host_grad_calls;
  Grad(f, x, g, n);
}
void HostHesse(ObjectiveFunc f, double *x, double **H, int n) {
  ++host_hesse_calls;
  Hesse(f, x, H, n);
}

struct Thrown {
  int code;
};

enum class Exit { normal, budget_stop, callback_stop, objective_throws, progress_throws,
                  gradient_throws, hessian_throws };

TEST_F(FrontEnd, LeavesTheLegacyRunStateAloneHoweverTheCallEnds) {
  const Exit exits[] = {Exit::normal,           Exit::budget_stop,     Exit::callback_stop,
                        Exit::objective_throws, Exit::progress_throws, Exit::gradient_throws,
                        Exit::hessian_throws};
  for (const Exit exit : exits) {
    for (const int latch : {0, 1}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(exit)) + " latch " + std::to_string(latch));
      SetMaxIteration(1);
      SetMinimizeCallBack(HostCallback);
      SetGrad(HostGrad);
      SetHesse(HostHesse);
      if (latch) StopMinimize();
      iteration = 4321;
      minerror = 7;
      host_callback_calls = host_grad_calls = host_hesse_calls = 0;

      valley::options o;
      o.max_iterations = 50;
      long long calls = 0;
      o.max_evaluations = exit == Exit::budget_stop ? 30 : 0;
      o.progress = [&](const valley::progress_info &info) {
        if (exit == Exit::progress_throws && info.iteration == 1) throw Thrown{2};
        return exit == Exit::callback_stop && info.iteration == 1 ? valley::control::stop
                                                                  : valley::control::proceed;
      };
      o.gradient = [&](valley::point p, valley::span<double> g) {
        if (exit == Exit::gradient_throws) throw Thrown{3};
        smooth::RosenbrockGradient(p.data(), g.data());
      };
      o.hessian = [&](valley::point p, valley::matrix_ref h) {
        if (exit == Exit::hessian_throws) throw Thrown{4};
        smooth::RosenbrockHessian(p.data(), h.rows());
      };
      auto f = [&](valley::point p) {
        if (exit == Exit::objective_throws && ++calls == 20) throw Thrown{1};
        return smooth::RosenbrockValue(p.data());
      };
      Point x{-1.2, 1.0};
      const bool throws = exit == Exit::objective_throws || exit == Exit::progress_throws ||
                          exit == Exit::gradient_throws || exit == Exit::hessian_throws;
      try {
        const valley::result r = valley::minimize(valley::method::newton, f, x, o);
        EXPECT_FALSE(throws);
        // The host's limit of 1 and its latch do not apply.
        const valley::status expected = exit == Exit::budget_stop     ? valley::status::budget_exhausted
                                        : exit == Exit::callback_stop ? valley::status::stopped
                                                                      : valley::status::converged;
        EXPECT_EQ(r.status, expected) << valley::to_string(r.status);
      } catch (const Thrown &t) {
        EXPECT_TRUE(throws);
        EXPECT_EQ(t.code, static_cast<int>(exit) - static_cast<int>(Exit::objective_throws) + 1);
      }
      EXPECT_EQ(maxiteration, 1);
      EXPECT_EQ(Minimize_callback, &HostCallback);
      EXPECT_EQ(grad, &HostGrad);
      EXPECT_EQ(hesse, &HostHesse);
      EXPECT_EQ(minimize_stop, latch);
      EXPECT_EQ(iteration, 4321);
      EXPECT_EQ(minerror, 7);
      EXPECT_EQ(host_callback_calls, 0);
      EXPECT_EQ(host_grad_calls, 0);
      EXPECT_EQ(host_hesse_calls, 0);

      SetMaxIteration(0);
      SetMinimizeCallBack(nullptr);
      SetGrad(Grad);
      SetHesse(Hesse);
      AllowMinimize();
      iteration = 0;
      minerror = 0;
    }
  }
}

// ---- Exceptions from host callables -----------------------------------------

enum class Thrower { objective, gradient, hessian, progress, step };

// Whatever callable throws, and wherever in the run: the exception comes out
// of minimize unchanged, and no callable is called after it was thrown.
TEST_F(FrontEnd, AnExceptionEndsTheRunAndIsThrownAgainAfterIt) {
  struct Case {
    Thrower where;
    valley::method method;
    int at_call;  // the callable's call that throws
  };
  const Case cases[] = {
      {Thrower::objective, valley::method::fletcher, 1},  {Thrower::objective, valley::method::fletcher, 37},
      {Thrower::objective, valley::method::rosen, 60},    {Thrower::objective, valley::method::newton, 25},
      {Thrower::gradient, valley::method::fletcher, 1},   {Thrower::gradient, valley::method::reeves, 4},
      {Thrower::hessian, valley::method::newton, 2},      {Thrower::progress, valley::method::rosen, 1},
      {Thrower::progress, valley::method::davidon, 2},    {Thrower::step, valley::method::fletcher, 1},
      {Thrower::step, valley::method::lbfgs, 4},          {Thrower::objective, valley::method::lbfgs, 9},
      {Thrower::objective, valley::method::solve, 30},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.where)) + " method " +
                 std::to_string(static_cast<int>(c.method)) + " call " + std::to_string(c.at_call));
    int objective_calls = 0, gradient_calls = 0, hessian_calls = 0, progress_calls = 0,
        step_calls = 0;
    bool thrown = false;
    int calls_after = 0;
    auto maybe_throw = [&](Thrower here, int &count) {
      if (thrown) ++calls_after;
      if (here == c.where && ++count == c.at_call) {
        thrown = true;
        throw std::runtime_error("thrown at call " + std::to_string(count));
      }
    };
    valley::options o;
    o.progress = [&](const valley::progress_info &) {
      maybe_throw(Thrower::progress, progress_calls);
      return valley::control::proceed;
    };
    o.step = [&](const valley::progress_info &) {
      maybe_throw(Thrower::step, step_calls);
      return valley::control::proceed;
    };
    if (c.where == Thrower::gradient || c.where == Thrower::hessian) {
      o.gradient = [&](valley::point p, valley::span<double> g) {
        maybe_throw(Thrower::gradient, gradient_calls);
        smooth::RosenbrockGradient(p.data(), g.data());
      };
      o.hessian = [&](valley::point p, valley::matrix_ref h) {
        maybe_throw(Thrower::hessian, hessian_calls);
        smooth::RosenbrockHessian(p.data(), h.rows());
      };
    }
    // Without the host's gradient the objective throws inside the library's
    // differences as well (Newton's Hessian at its 25th call, say); the
    // trampoline catches it there, and the remaining differences see NaN.
    auto f = [&](valley::point p) {
      maybe_throw(Thrower::objective, objective_calls);
      return smooth::RosenbrockValue(p.data());
    };
    Point x{-1.2, 1.0};
    try {
      valley::minimize(c.method, f, x, o);
      ADD_FAILURE() << "no exception came out";
    } catch (const std::runtime_error &e) {
      EXPECT_EQ(std::string(e.what()), "thrown at call " + std::to_string(c.at_call));
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(calls_after, 0);
  }
}

// ---- Runs inside runs ---------------------------------------------------------

enum class Inside { objective, progress, step, gradient, hessian };

// A run started from inside any callable of a running one, the objective
// called from the library's differences included, is a run of its own: it
// gives what it gives alone, and the outer run goes on exactly as it would
// without it.
TEST_F(FrontEnd, RunsStartedInsideARunWork) {
  auto inner_run = [](Outcome &out) {
    valley::options o;
    o.differences = valley::differences::scaled;
    Point inner{5.0, -3.0};
    const valley::result r = valley::minimize(
        valley::method::fletcher,
        [](valley::point p) { return (p[0] - 1) * (p[0] - 1) + 4 * (p[1] + 2) * (p[1] + 2); },
        inner, o);
    out = Outcome{r.value, inner, r.iterations, 0, r.runs, r.evaluations, r.gradient_calls,
                  r.hessian_calls};
    return r.status;
  };
  Outcome alone{};
  ASSERT_EQ(inner_run(alone), valley::status::converged);

  for (const Inside where :
       {Inside::objective, Inside::progress, Inside::step, Inside::gradient, Inside::hessian}) {
    SCOPED_TRACE(static_cast<int>(where));
    int nested = 0, matching = 0;
    auto nest = [&](Inside here) {
      if (here != where || nested >= 3) return;
      ++nested;
      Outcome inner{};
      const valley::status s = inner_run(inner);
      matching += s == valley::status::converged && SameBits(inner.value, alone.value) &&
                  SamePoint(inner.x, alone.x) && inner.evaluations == alone.evaluations &&
                  inner.gradient_calls == alone.gradient_calls;
    };
    auto run = [&](bool attempt) {
      valley::options o;
      o.tol_x = 1e-9;
      o.tol_f = 1e-13;
      o.progress = [&](const valley::progress_info &) {
        if (attempt) nest(Inside::progress);
        return valley::control::proceed;
      };
      o.step = [&](const valley::progress_info &) {
        if (attempt) nest(Inside::step);
        return valley::control::proceed;
      };
      // Where the inner run is made from the objective, the outer gradient
      // is the library's differences, so that the inner run starts while
      // the outer one is differencing.
      if (where != Inside::objective) {
        o.gradient = [&](valley::point p, valley::span<double> g) {
          if (attempt) nest(Inside::gradient);
          smooth::RosenbrockGradient(p.data(), g.data());
        };
      }
      o.hessian = [&](valley::point p, valley::matrix_ref h) {
        if (attempt) nest(Inside::hessian);
        smooth::RosenbrockHessian(p.data(), h.rows());
      };
      Point x{-1.2, 1.0};
      const valley::result r = valley::minimize(
          valley::method::newton,
          [&](valley::point p) {
            if (attempt) nest(Inside::objective);
            return smooth::RosenbrockValue(p.data());
          },
          x, o);
      EXPECT_EQ(r.status, valley::status::converged);
      return Outcome{r.value, x, r.iterations, 0, r.runs, r.evaluations, r.gradient_calls,
                     r.hessian_calls};
    };
    const Outcome reference = run(false);
    const Outcome attempted = run(true);
    EXPECT_EQ(nested, 3);
    EXPECT_EQ(matching, 3);
    EXPECT_TRUE(SameBits(attempted.value, reference.value));
    EXPECT_TRUE(SamePoint(attempted.x, reference.x));
    EXPECT_EQ(attempted.iterations, reference.iterations);
    EXPECT_EQ(attempted.evaluations, reference.evaluations);
    EXPECT_EQ(attempted.gradient_calls, reference.gradient_calls);
    EXPECT_EQ(attempted.hessian_calls, reference.hessian_calls);
  }
}

// An exception of an inner run that the outer objective does not catch
// leaves the outer run like any exception of its objective.
TEST_F(FrontEnd, AnExceptionOfAnInnerRunLeavesTheOuterRun) {
  int outer_calls = 0, outer_calls_after = 0;
  bool thrown = false;
  auto f = [&](valley::point p) {
    if (thrown) ++outer_calls_after;
    if (++outer_calls == 10) {
      Point inner{1.0};
      valley::minimize(valley::method::rosen,
                       [&](valley::point q) -> double {
                         thrown = true;
                         throw Thrown{q.size() == 1 ? 42 : 0};
                       },
                       inner);
    }
    return smooth::RosenbrockValue(p.data());
  };
  Point x{-1.2, 1.0};
  try {
    valley::minimize(valley::method::fletcher, f, x);
    ADD_FAILURE() << "no exception came out";
  } catch (const Thrown &t) {
    EXPECT_EQ(t.code, 42);
  }
  EXPECT_EQ(outer_calls, 10);
  EXPECT_EQ(outer_calls_after, 0);
}

// ---- Threads --------------------------------------------------------------------

// Eight threads, each minimising a closure over data of its own, are inside
// their runs at the same time (each objective waits at its first call until
// all eight have got there, which runs serialised between threads would
// never do), and every run ends bit for bit as the same run made alone.
TEST_F(FrontEnd, EightThreadsRunAtTheSameTimeAsTheyWouldOneAfterAnother) {
  constexpr int kThreads = 8;
  const valley::method methods[kThreads] = {
      valley::method::fletcher, valley::method::rosen,    valley::method::newton,
      valley::method::pshenichny, valley::method::davidon, valley::method::broyden,
      valley::method::sdescent, valley::method::reeves};
  std::atomic<int> arrived{0};
  auto job = [&](int t, bool wait_for_all, bool &met) {
    const double shift = 0.1 * t;
    const Point centre{1.0 + shift, 1.0 - shift};
    bool first = true;
    auto f = [&, centre](valley::point p) {
      if (first && wait_for_all) {
        first = false;
        ++arrived;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (arrived.load() < kThreads && std::chrono::steady_clock::now() < deadline)
          std::this_thread::yield();
        met = arrived.load() == kThreads;
      }
      const double a = p[1] - centre[1] - (p[0] - centre[0]) * (p[0] - centre[0]);
      const double b = p[0] - centre[0];
      return 100 * a * a + b * b;
    };
    valley::options o;
    o.tol_x = 1e-9;
    o.tol_f = 1e-13;
    o.max_iterations = 2000;
    if (t % 2 == 1) {  // the host's gradient in half the threads
      o.gradient = [centre](valley::point p, valley::span<double> g) {
        const double a = p[1] - centre[1] - (p[0] - centre[0]) * (p[0] - centre[0]);
        g[0] = -400 * a * (p[0] - centre[0]) + 2 * (p[0] - centre[0]);
        g[1] = 200 * a;
      };
    }
    Point x{-1.2 + shift, 1.0};
    const valley::result r = valley::minimize(methods[t], f, x, o);
    return Outcome{r.value, x, r.iterations, static_cast<int>(r.status), r.runs, r.evaluations,
                   r.gradient_calls, r.hessian_calls};
  };
  std::vector<Outcome> alone(kThreads), together(kThreads);
  bool unused = false;
  for (int t = 0; t < kThreads; ++t) alone[t] = job(t, false, unused);
  bool met[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { together[t] = job(t, true, met[t]); });
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(met[t]) << "the eight runs were not under way at the same time";
    EXPECT_TRUE(SameBits(together[t].value, alone[t].value));
    EXPECT_TRUE(SamePoint(together[t].x, alone[t].x));
    EXPECT_EQ(together[t].iterations, alone[t].iterations);
    EXPECT_EQ(together[t].minerror, alone[t].minerror);  // the status
    EXPECT_EQ(together[t].runs, alone[t].runs);
    EXPECT_EQ(together[t].evaluations, alone[t].evaluations);
    EXPECT_EQ(together[t].gradient_calls, alone[t].gradient_calls);
    EXPECT_EQ(together[t].hessian_calls, alone[t].hessian_calls);
  }
}

// What the library answers to the same arguments without running.
std::string LibraryRefusal(int method, int n, const valley_options &c) {
  valley_result r;
  EXPECT_EQ(valley_check(static_cast<valley_method>(method), n, &c, &r), VALLEY_INVALID_ARGUMENT);
  return r.message;
}

// Every value goes to the library as it is, and what it refuses comes out
// as std::invalid_argument with its message, before anything is evaluated.
TEST_F(FrontEnd, ThrowsTheLibrarysRefusalBeforeEvaluatingAnything) {
  struct Case {
    const char *name;
    int method;
    std::function<void(valley::options &, valley_options &)> set;
  };
  const int fletcher = VALLEY_FLETCHER;
  const Case cases[] = {
      {"a method past the last", valley_method_count(), [](valley::options &, valley_options &) {}},
      {"a negative method", -1, [](valley::options &, valley_options &) {}},
      {"tol_g NaN", fletcher, [](valley::options &o, valley_options &c) { o.tol_g = c.tol_g = kNaN; }},
      {"max_iterations -1", fletcher,
       [](valley::options &o, valley_options &c) { o.max_iterations = c.max_iterations = -1; }},
      {"max_evaluations -3", fletcher,
       [](valley::options &o, valley_options &c) { o.max_evaluations = c.max_evaluations = -3; }},
      {"differences 7", fletcher,
       [](valley::options &o, valley_options &c) {
         o.differences = static_cast<valley::differences>(7);
         c.differences = static_cast<valley_differences>(7);
       }},
      {"max_steps -1", fletcher,
       [](valley::options &o, valley_options &c) { o.max_steps = c.max_steps = -1; }},
      {"memory -1", VALLEY_LBFGS, [](valley::options &o, valley_options &c) { o.memory = c.memory = -1; }},
      {"max_runs -1", fletcher,
       [](valley::options &o, valley_options &c) { o.max_runs = c.max_runs = -1; }},
      {"restart with solve", VALLEY_SOLVE,
       [](valley::options &o, valley_options &c) { o.restart = c.restart = 1; }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    valley::options o;
    valley_options c;
    valley_options_init(&c);
    k.set(o, c);
    const std::string refusal = LibraryRefusal(k.method, 1, c);
    EXPECT_FALSE(refusal.empty());
    Point x{1.0};
    int calls = 0;
    try {
      valley::minimize(static_cast<valley::method>(k.method), [&](valley::point p) {
        ++calls;
        return Parabola(p);
      }, x, o);
      ADD_FAILURE() << "nothing was thrown";
    } catch (const std::invalid_argument &e) {
      EXPECT_EQ(e.what(), refusal);
    }
    EXPECT_TRUE(SamePoint(x, {1.0}));
    EXPECT_EQ(calls, 0);
  }
}

// ---- Every option as it is ----------------------------------------------------

// The calls a run makes of the host's functions, in order, each with its
// arguments bit for bit: the objective, gradient and Hessian with the point,
// progress and step with the value, iteration and evaluations as well.
enum Call { kObjective, kGradient, kHessian, kGate, kStep, kHessp };
struct CallLog {
  std::vector<std::vector<double>> calls;
  long long stop_at_gate = -1, stop_at_step = -1, gates = 0, steps = 0;

  void Add(Call kind, const double *x, int n, std::vector<double> more = {}) {
    std::vector<double> entry{static_cast<double>(kind), static_cast<double>(n)};
    entry.insert(entry.end(), more.begin(), more.end());
    entry.insert(entry.end(), x, x + n);
    calls.push_back(std::move(entry));
  }
  double Objective(const double *x, int n) {
    Add(kObjective, x, n);
    return smooth::RosenbrockValue(x);
  }
  void Gradient(const double *x, double *g, int n) {
    Add(kGradient, x, n);
    smooth::RosenbrockGradient(x, g);
  }
  void Hessian(const double *x, double **rows, int n) {
    Add(kHessian, x, n);
    smooth::RosenbrockHessian(x, rows);
  }
  void Hessp(const double *x, const double *v, double *hv, int n) {
    Add(kHessp, x, n, std::vector<double>(v, v + n));
    double h[2][2];
    double *rows[2] = {h[0], h[1]};
    smooth::RosenbrockHessian(x, rows);
    for (int i = 0; i < n; ++i) hv[i] = h[i][0] * v[0] + h[i][1] * v[1];
  }
  int Report(Call kind, double value, const double *x, int n, int iteration, long long evaluations) {
    Add(kind, x, n, {value, static_cast<double>(iteration), static_cast<double>(evaluations)});
    const bool gate = kind == kGate;
    return ++(gate ? gates : steps) == (gate ? stop_at_gate : stop_at_step) ? 1 : 0;
  }
};

double LoggedObjective(const double *x, int n, void *log) {
  return static_cast<CallLog *>(log)->Objective(x, n);
}
void LoggedGradient(const double *x, double *g, int n, void *log) {
  static_cast<CallLog *>(log)->Gradient(x, g, n);
}
void LoggedHessian(const double *x, double *h, int n, void *log) {
  std::vector<double *> rows(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) rows[static_cast<std::size_t>(i)] = h + i * n;
  static_cast<CallLog *>(log)->Hessian(x, rows.data(), n);
}
void LoggedHessp(const double *x, const double *v, double *hv, int n, void *log) {
  static_cast<CallLog *>(log)->Hessp(x, v, hv, n);
}
int LoggedGate(const valley_progress *p, void *log) {
  return static_cast<CallLog *>(log)->Report(kGate, p->value, p->x, p->n, p->iteration, p->evaluations);
}
int LoggedStep(const valley_progress *p, void *log) {
  return static_cast<CallLog *>(log)->Report(kStep, p->value, p->x, p->n, p->iteration, p->evaluations);
}

::testing::AssertionResult SameCalls(const CallLog &a, const CallLog &b) {
  if (a.calls.size() != b.calls.size())
    return ::testing::AssertionFailure() << a.calls.size() << " calls vs " << b.calls.size();
  for (std::size_t k = 0; k < a.calls.size(); ++k) {
    const std::vector<double> &u = a.calls[k], &v = b.calls[k];
    bool same = u.size() == v.size();
    for (std::size_t i = 0; same && i < u.size(); ++i) same = SameBits(u[i], v[i]);
    if (!same) return ::testing::AssertionFailure() << "call " << k << " differs";
  }
  return ::testing::AssertionSuccess();
}

// One case's two runs: the settings of each, the log of each (the C run's
// functions reach theirs through the data pointer, the C++ run's callables
// capture theirs), and the arrays and the flag each is handed.
struct TwoRuns {
  valley_options c;
  valley::options cpp;
  CallLog c_log, cpp_log;
  Point c_metric = Point(4, kNaN), cpp_metric = Point(4, kNaN);
  int c_stop = 0, cpp_stop = 0;

  TwoRuns() { valley_options_init(&c); }
  TwoRuns(const TwoRuns &) = delete;
  TwoRuns &operator=(const TwoRuns &) = delete;
  void StopAt(long long gate, long long step) {
    c_log.stop_at_gate = cpp_log.stop_at_gate = gate;
    c_log.stop_at_step = cpp_log.stop_at_step = step;
  }
  void Progress() {
    c.progress = LoggedGate;
    cpp.progress = [this](const valley::progress_info &i) { return Answer(kGate, i); };
  }
  void Step() {
    c.step = LoggedStep;
    cpp.step = [this](const valley::progress_info &i) { return Answer(kStep, i); };
  }
  valley::control Answer(Call kind, const valley::progress_info &i) {
    return cpp_log.Report(kind, i.value, i.x.data(), static_cast<int>(i.x.size()), i.iteration,
                          i.evaluations)
               ? valley::control::stop
               : valley::control::proceed;
  }
};

// The same settings given to valley_minimize and to valley::minimize, for
// every method: the C++ run calls the host's functions exactly as the C run
// does, with the same arguments in the same order, and ends with the same
// result in every field, the same metric and the same final gradient; where
// the library refuses the settings, the C++ call throws its message and
// calls nothing.
TEST_F(FrontEnd, PassesEveryOptionToTheLibraryAsItIs) {
  struct Case {
    const char *name;
    void (*set)(TwoRuns &);
  };
  const Case cases[] = {
      {"defaults", [](TwoRuns &) {}},
      {"tolerances", [](TwoRuns &t) {
         t.cpp.tol_x = t.c.tol_x = 1e-4;
         t.cpp.tol_f = t.c.tol_f = 1e-7;
         t.cpp.tol_g = t.c.tol_g = 1e-3;
       }},
      {"tol_g 0", [](TwoRuns &t) { t.cpp.tol_g = t.c.tol_g = 0; }},
      {"max_iterations 3", [](TwoRuns &t) { t.cpp.max_iterations = t.c.max_iterations = 3; }},
      {"max_evaluations 45", [](TwoRuns &t) { t.cpp.max_evaluations = t.c.max_evaluations = 45; }},
      {"scaled differences", [](TwoRuns &t) {
         t.cpp.differences = valley::differences::scaled;
         t.c.differences = VALLEY_DIFFERENCES_SCALED;
       }},
      {"forward differences", [](TwoRuns &t) {
         t.cpp.differences = valley::differences::forward;
         t.c.differences = VALLEY_DIFFERENCES_FORWARD;
       }},
      {"restart, at most 3 runs", [](TwoRuns &t) {
         t.cpp.restart = t.c.restart = 1;
         t.cpp.max_runs = t.c.max_runs = 3;
       }},
      {"the host's gradient and Hessian", [](TwoRuns &t) {
         t.c.gradient = LoggedGradient;
         t.c.hessian = LoggedHessian;
         CallLog *log = &t.cpp_log;
         t.cpp.gradient = [log](valley::point x, valley::span<double> g) {
           log->Gradient(x.data(), g.data(), static_cast<int>(x.size()));
         };
         t.cpp.hessian = [log](valley::point x, valley::matrix_ref h) {
           log->Hessian(x.data(), h.rows(), static_cast<int>(x.size()));
         };
       }},
      {"the host's gradient and Hessian products", [](TwoRuns &t) {
         t.c.gradient = LoggedGradient;
         t.c.hessp = LoggedHessp;
         CallLog *log = &t.cpp_log;
         t.cpp.gradient = [log](valley::point x, valley::span<double> g) {
           log->Gradient(x.data(), g.data(), static_cast<int>(x.size()));
         };
         t.cpp.hessp = [log](valley::point x, valley::point v, valley::span<double> hv) {
           log->Hessp(x.data(), v.data(), hv.data(), static_cast<int>(x.size()));
         };
       }},
      {"bounds", [](TwoRuns &t) {
         static const double lower[2] = {-2, 1.5}, upper[2] = {0.5, 3};
         t.cpp.lower = t.c.lower = lower;
         t.cpp.upper = t.c.upper = upper;
       }},
      {"a lower bound alone", [](TwoRuns &t) {
         static const double lower[2] = {-1, -kInf};
         t.cpp.lower = t.c.lower = lower;
       }},
      {"progress, stop at the fourth gate", [](TwoRuns &t) {
         t.Progress();
         t.StopAt(4, -1);
       }},
      {"step, stop at the second step", [](TwoRuns &t) {
         t.Progress();
         t.Step();
         t.StopAt(-1, 2);
       }},
      {"step, at most 3 steps", [](TwoRuns &t) {
         t.Step();
         t.cpp.max_steps = t.c.max_steps = 3;
       }},
      {"memory 2", [](TwoRuns &t) { t.cpp.memory = t.c.memory = 2; }},
      {"metric", [](TwoRuns &t) {
         t.cpp.metric = t.cpp_metric.data();
         t.c.metric = t.c_metric.data();
       }},
      {"stop flag set", [](TwoRuns &t) {
         t.cpp_stop = t.c_stop = 1;
         t.cpp.stop = &t.cpp_stop;
         t.c.stop = &t.c_stop;
       }},
      {"max_steps -1", [](TwoRuns &t) { t.cpp.max_steps = t.c.max_steps = -1; }},
  };
  std::vector<int> statuses(static_cast<std::size_t>(valley_status_count()), 0);
  for (int m = 0; m < valley_method_count(); ++m) {
    for (const Case &k : cases) {
      for (const bool final_gradient : {false, true}) {
        SCOPED_TRACE(std::string(valley::to_string(static_cast<valley::method>(m))) + ", " + k.name +
                     (final_gradient ? ", final gradient" : ""));
        TwoRuns t;
        k.set(t);
        Point c_gradient(2, kNaN);
        if (final_gradient) t.c.final_gradient = c_gradient.data();
        t.cpp.final_gradient = final_gradient;
        CallLog &c_log = t.c_log, &cpp_log = t.cpp_log;

        Point c_x{-1.2, 1.0}, cpp_x = c_x;
        valley_result expected;
        valley_minimize(static_cast<valley_method>(m), LoggedObjective, &c_log, c_x.data(), 2, &t.c,
                        &expected);
        ++statuses[static_cast<std::size_t>(expected.status)];
        if (expected.status == VALLEY_INVALID_ARGUMENT) {
          try {
            valley::minimize(static_cast<valley::method>(m), [&](valley::point p) {
              return cpp_log.Objective(p.data(), static_cast<int>(p.size()));
            }, cpp_x, t.cpp);
            ADD_FAILURE() << "nothing was thrown";
          } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), expected.message);
          }
          EXPECT_TRUE(cpp_log.calls.empty());
          continue;
        }
        const valley::result r = valley::minimize(static_cast<valley::method>(m), [&](valley::point p) {
          return cpp_log.Objective(p.data(), static_cast<int>(p.size()));
        }, cpp_x, t.cpp);

        EXPECT_FALSE(c_log.calls.empty());
        EXPECT_TRUE(SameCalls(cpp_log, c_log));
        EXPECT_TRUE(SamePoint(cpp_x, c_x));
        EXPECT_TRUE(SameResult(r, expected));
        EXPECT_TRUE(SamePoint(t.cpp_metric, t.c_metric));
        EXPECT_TRUE(SamePoint(r.gradient, final_gradient ? c_gradient : Point{}));
      }
    }
  }
  // The table reaches every end a run of these settings can have.
  for (valley_status s : {VALLEY_CONVERGED, VALLEY_STALLED, VALLEY_ITERATION_LIMIT,
                          VALLEY_BUDGET_EXHAUSTED, VALLEY_STOPPED, VALLEY_INVALID_ARGUMENT})
    EXPECT_GT(statuses[static_cast<std::size_t>(s)], 0) << valley_status_name(s);
}

// The step callable hears of every accepted step of the methods that report
// steps (the library's table says which), with the steps so far and the
// value at the new point; a stop from it ends the run at that point.
TEST_F(FrontEnd, TheStepCallableHearsOfEveryAcceptedStep) {
  for (int m = 0; m < valley_method_count(); ++m) {
    const valley_method_info &info = *valley_method_describe(static_cast<valley_method>(m));
    if (m == VALLEY_SOLVE) continue;  // its stages report for themselves
    SCOPED_TRACE(info.name);
    for (const long long stop_at : {0LL, 2LL}) {
      std::vector<int> iterations;
      Point last;
      valley::options o;
      o.step = [&](const valley::progress_info &i) {
        iterations.push_back(i.iteration);
        last.assign(i.x.begin(), i.x.end());
        EXPECT_TRUE(SameBits(i.value, smooth::RosenbrockValue(i.x.data())));
        return static_cast<long long>(iterations.size()) == stop_at ? valley::control::stop
                                                                   : valley::control::proceed;
      };
      Point x{-1.2, 1.0};
      const valley::result r = valley::minimize(static_cast<valley::method>(m), Of(Rosenbrock().value), x, o);
      EXPECT_EQ(static_cast<long long>(iterations.size()), r.steps);
      for (std::size_t k = 0; k < iterations.size(); ++k) EXPECT_EQ(iterations[k], static_cast<int>(k) + 1);
      if (!info.steps) {
        EXPECT_TRUE(iterations.empty());
        continue;
      }
      if (stop_at == 0) {
        EXPECT_GT(r.steps, 2);
        EXPECT_TRUE(Checked(r.status)) << valley::to_string(r.status);
      } else {
        EXPECT_EQ(r.steps, stop_at);
        EXPECT_EQ(r.status, valley::status::stopped);
        EXPECT_EQ(r.end, valley::end_reason::stopped);
        EXPECT_TRUE(SamePoint(x, last));
      }
    }
  }
}

// final_gradient: result::gradient holds the n components at the point left
// in x; without it the result holds none and the run takes no gradient more.
TEST_F(FrontEnd, TheFinalGradientComesWithTheResult) {
  // Fletcher ends by its test, and the final check's call of the host's
  // gradient is the one handed out; Rosen, stopped by a limit, takes no
  // gradient of its own, and the result's is one call more.
  struct Case {
    valley::method method;
    int max_iterations;
    valley::status status;
    long long extra_calls;
  };
  const Case cases[] = {{valley::method::fletcher, 0, valley::status::converged, 0},
                        {valley::method::rosen, 1, valley::status::iteration_limit, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(valley::to_string(c.method));
    valley::options o;
    o.max_iterations = c.max_iterations;
    o.gradient = RosenbrockGradient;
    Point plain_x{-1.2, 1.0}, x{-1.2, 1.0};
    const valley::result plain = valley::minimize(c.method, Of(Rosenbrock().value), plain_x, o);
    o.final_gradient = true;
    const valley::result r = valley::minimize(c.method, Of(Rosenbrock().value), x, o);
    EXPECT_TRUE(plain.gradient.empty());
    EXPECT_TRUE(SamePoint(x, plain_x));
    EXPECT_EQ(r.status, c.status) << valley::to_string(r.status);
    Point exact(2);
    smooth::RosenbrockGradient(x.data(), exact.data());
    EXPECT_TRUE(SamePoint(r.gradient, exact));
    EXPECT_EQ(r.gradient_calls, plain.gradient_calls + c.extra_calls);
    EXPECT_EQ(r.evaluations, plain.evaluations);
  }
  // From the library's differences, near the exact gradient.
  valley::options o;
  o.final_gradient = true;
  Point x{-1.2, 1.0, 0.0};
  const valley::result r = valley::minimize(valley::method::lbfgs, [](valley::point p) {
    return (p[0] - 1) * (p[0] - 1) + 3 * (p[1] + 2) * (p[1] + 2) + p[2] * p[2] * p[2] * p[2] + p[0] * p[1];
  }, x, o);
  ASSERT_EQ(r.gradient.size(), 3u);
  const double exact[3] = {2 * (x[0] - 1) + x[1], 6 * (x[1] + 2) + x[0], 4 * x[2] * x[2] * x[2]};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.gradient[i], exact[i], 1e-6) << i;
}

// A result no call has filled says so, in the library's words.
TEST(FrontEndTypes, ADefaultResultSaysNothingRan) {
  const valley::result r;
  EXPECT_EQ(r.status, valley::status::not_run);
  EXPECT_STREQ(valley::to_string(r.status), "not_run");
  EXPECT_EQ(r.end, valley::end_reason::none);
  EXPECT_EQ(r.message, valley_status_describe(VALLEY_NOT_RUN)->message);
  EXPECT_TRUE(std::isnan(r.value));
  EXPECT_TRUE(std::isnan(r.gradient_measure));
  EXPECT_EQ(r.iterations + r.runs, 0);
  EXPECT_EQ(r.evaluations + r.gradient_calls + r.hessian_calls + r.steps, 0);
  EXPECT_TRUE(r.gradient.empty());
}

// The options start from valley_options_init's defaults, field by field.
TEST(FrontEndTypes, OptionsStartFromTheLibrarysDefaults) {
  valley_options c;
  valley_options_init(&c);
  const valley::options o;
  EXPECT_TRUE(SameBits(o.tol_x, c.tol_x));
  EXPECT_TRUE(SameBits(o.tol_f, c.tol_f));
  EXPECT_TRUE(SameBits(o.tol_g, c.tol_g));
  EXPECT_EQ(o.max_iterations, c.max_iterations);
  EXPECT_EQ(o.max_evaluations, c.max_evaluations);
  EXPECT_EQ(!o.gradient, c.gradient == nullptr);
  EXPECT_EQ(!o.hessian, c.hessian == nullptr);
  EXPECT_EQ(static_cast<int>(o.differences), static_cast<int>(c.differences));
  EXPECT_EQ(!o.progress, c.progress == nullptr);
  EXPECT_EQ(o.restart, c.restart);
  EXPECT_EQ(o.stop, c.stop);
  EXPECT_EQ(o.metric, c.metric);
  EXPECT_EQ(!o.step, c.step == nullptr);
  EXPECT_EQ(o.max_steps, c.max_steps);
  EXPECT_EQ(o.memory, c.memory);
  EXPECT_EQ(o.max_runs, c.max_runs);
  EXPECT_EQ(o.final_gradient, c.final_gradient != nullptr);
}

// The enumerations cover the library's tables exactly, and their names are
// the tables' names.
TEST(FrontEndTypes, EnumerationsAreTheLibrarysTables) {
  ASSERT_EQ(valley_method_count(), static_cast<int>(valley::method::lbfgsb) + 1);
  ASSERT_EQ(valley_status_count(), static_cast<int>(valley::status::not_run) + 1);
  ASSERT_EQ(valley_end_count(), static_cast<int>(valley::end_reason::all_fixed) + 1);
  for (int m = 0; m < valley_method_count(); ++m)
    EXPECT_STREQ(valley::to_string(static_cast<valley::method>(m)),
                 valley_method_describe(static_cast<valley_method>(m))->name);
  for (int s = 0; s < valley_status_count(); ++s)
    EXPECT_STREQ(valley::to_string(static_cast<valley::status>(s)),
                 valley_status_describe(static_cast<valley_status>(s))->name);
  for (int e = 0; e < valley_end_count(); ++e)
    EXPECT_STREQ(valley::to_string(static_cast<valley::end_reason>(e)),
                 valley_end_describe(static_cast<valley_end>(e))->name);
  EXPECT_STREQ(valley::to_string(static_cast<valley::method>(valley_method_count())), "unknown");
}

// ---- Scaled providers ---------------------------------------------------------

const smooth::Function *probed = nullptr;
long long probe_evaluations = 0;
double ProbedObjective(double *x) {
  ++probe_evaluations;
  return probed->value(x);
}

Point ProviderGradient(GradFunc provider, Point x) {
  Point g(x.size(), kNaN);
  const Point before = x;
  provider(ProbedObjective, x.data(), g.data(), static_cast<int>(x.size()));
  EXPECT_TRUE(SamePoint(x, before));
  return g;
}

Point ProviderHessian(HesseFunc provider, Point x) {
  const std::size_t n = x.size();
  Point h(n * n, kNaN);
  std::vector<double *> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = h.data() + i * n;
  const Point before = x;
  provider(ProbedObjective, x.data(), rows.data(), static_cast<int>(n));
  EXPECT_TRUE(SamePoint(x, before));
  return h;
}

// Against the exact derivatives: the scaled gradient within 1e-8 and the
// scaled Hessian within 1e-5 relative to the largest component, both more
// accurate than the fixed-step defaults at every sample point; the forward
// gradient, whose truncation error is first order in its step, within 1e-6
// and less accurate than the central one everywhere.
TEST(ScaledProviders, MatchAnalyticDerivatives) {
  for (const smooth::Sample &s : smooth::Samples()) {
    SCOPED_TRACE(s.function->name + " at x0 = " + std::to_string(s.x[0]));
    probed = s.function;
    const std::size_t n = s.x.size();
    Point exact_g(n);
    s.function->gradient(s.x.data(), exact_g.data());
    Point exact_h(n * n);
    std::vector<double *> rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = exact_h.data() + i * n;
    s.function->hessian(s.x.data(), rows.data());

    probe_evaluations = 0;
    const Point g = ProviderGradient(valley::scaled_gradient, s.x);
    EXPECT_EQ(probe_evaluations, static_cast<long long>(2 * n));
    probe_evaluations = 0;
    const Point forward = ProviderGradient(valley::scaled_forward_gradient, s.x);
    EXPECT_EQ(probe_evaluations, static_cast<long long>(n + 1));
    probe_evaluations = 0;
    const Point h = ProviderHessian(valley::scaled_hessian, s.x);
    EXPECT_EQ(probe_evaluations, static_cast<long long>(2 * n * n + 1));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) EXPECT_TRUE(SameBits(h[i * n + j], h[j * n + i]));

    const double scaled_g = smooth::RelativeError(g, exact_g);
    const double forward_g = smooth::RelativeError(forward, exact_g);
    const double scaled_h = smooth::RelativeError(h, exact_h);
    EXPECT_LT(scaled_g, 1e-8);
    EXPECT_LT(forward_g, 1e-6);
    EXPECT_LT(scaled_h, 1e-5);
    EXPECT_LT(scaled_g, smooth::RelativeError(ProviderGradient(Grad, s.x), exact_g));
    EXPECT_LT(scaled_g, forward_g);
    EXPECT_LT(scaled_h, smooth::RelativeError(ProviderHessian(Hesse, s.x), exact_h));
  }
}

// The points each gradient provider evaluates, in order, for steps
// h_i = step max(1, |x_i|): the central one x - h_i e_i then x + h_i e_i for
// each i; the forward one x first, then x + h_i e_i for each i.
std::vector<Point> evaluated_points;
double RecordingObjective(double *x) {
  evaluated_points.emplace_back(x, x + 2);
  return x[0] * x[0] + x[1];
}
TEST(ScaledProviders, EvaluateTheDocumentedPointsInOrder) {
  const double eps = std::numeric_limits<double>::epsilon();
  struct Provider {
    const char *name;
    GradFunc provider;
    double step;
    bool forward;
  };
  const Provider providers[] = {
      {"scaled_gradient", valley::scaled_gradient, std::cbrt(eps), false},
      {"scaled_forward_gradient", valley::scaled_forward_gradient, std::sqrt(eps), true},
  };
  for (const Provider &p : providers) {
    for (const Point &at : {Point{0.25, -3.5}, Point{-2e6, 0.0}}) {
      SCOPED_TRACE(std::string(p.name) + " at (" + std::to_string(at[0]) + ", " +
                   std::to_string(at[1]) + ")");
      std::vector<Point> expected;
      if (p.forward) expected.push_back(at);
      for (std::size_t i = 0; i < 2; ++i) {
        const double h = p.step * std::max(1.0, std::fabs(at[i]));
        Point below = at, above = at;
        below[i] = at[i] - h;
        above[i] = at[i] + h;
        if (!p.forward) expected.push_back(below);
        expected.push_back(above);
      }
      evaluated_points.clear();
      Point x = at, g(2, kNaN);
      p.provider(RecordingObjective, x.data(), g.data(), 2);
      ASSERT_EQ(evaluated_points.size(), expected.size());
      for (std::size_t k = 0; k < expected.size(); ++k)
        EXPECT_TRUE(SamePoint(evaluated_points[k], expected[k])) << "evaluation " << k;
      EXPECT_TRUE(SamePoint(x, at));
    }
  }
}

// f(x) = x_i has the exact difference quotient 1 only if the difference of
// the evaluated coordinates is divided by that same represented distance,
// not by the nominal step (2h or h); the points are chosen so that the
// represented distance differs from the nominal one (the forward step
// sqrt(eps) = 2^-26 is exact below 1 in magnitude, hence 1.1).
double Coordinate1(double *x) { return x[1]; }
TEST(ScaledProviders, DivideByTheRepresentedStep) {
  const double eps = std::numeric_limits<double>::epsilon();
  for (bool forward : {false, true}) {
    const double h = forward ? std::sqrt(eps) : std::cbrt(eps);
    for (double v : {forward ? 1.1 : 1.0 / 3.0, 12345.678, -9.87654321e7, 3.3e12}) {
      SCOPED_TRACE(std::string(forward ? "forward " : "central ") + std::to_string(v));
      const double step = h * std::max(1.0, std::fabs(v));
      if (forward)
        ASSERT_NE((v + step) - v, step) << "the case must not be exact already";
      else
        ASSERT_NE((v + step) - (v - step), 2 * step) << "the case must not be exact already";
      double x[2] = {0.25, v};
      double g[2];
      (forward ? valley::scaled_forward_gradient : valley::scaled_gradient)(Coordinate1, x, g, 2);
      EXPECT_EQ(g[0], 0.0);
      EXPECT_EQ(g[1], 1.0);
    }
  }
}

TEST(ScaledProviders, ZeroDimensionsEvaluateNothing) {
  probed = &Rosenbrock();
  probe_evaluations = 0;
  valley::scaled_gradient(ProbedObjective, nullptr, nullptr, 0);
  valley::scaled_forward_gradient(ProbedObjective, nullptr, nullptr, 0);
  valley::scaled_hessian(ProbedObjective, nullptr, nullptr, 0);
  EXPECT_EQ(probe_evaluations, 0);
}

// The library's scaled differences (the estimates of the providers above)
// through the front end: their evaluations are counted with the others, and
// Newton with the scaled Hessian reaches the minimum of a
// badly scaled function that the default Hessian leaves it far from.
TEST_F(FrontEnd, ScaledProvidersInARun) {
  auto f = [](valley::point p) {
    const double a = (p[0] - 3e4) / 1e4, b = (p[1] + 2e-3) / 1e-3;
    return a * a + b * b + a * a * a * a;
  };
  valley::options o;
  o.tol_x = 1e-12;
  o.tol_f = 1e-20;
  o.max_iterations = 100;
  Point defaults{1e4, 1e-3};
  const valley::result d = valley::minimize(valley::method::newton, f, defaults, o);
  o.differences = valley::differences::scaled;
  Point scaled{1e4, 1e-3};
  const valley::result s = valley::minimize(valley::method::newton, f, scaled, o);
  EXPECT_NEAR(scaled[0], 3e4, 1e-4);
  EXPECT_NEAR(scaled[1], -2e-3, 1e-10);
  EXPECT_LT(s.value, 1e-16);
  EXPECT_GT(d.value, 1e-6);
  // Newton per iteration: one Hessian (2n^2 + 1 = 9), one gradient (2n = 4),
  // plus the line searches and the accepted points, all counted.
  EXPECT_EQ(s.hessian_calls, s.iterations);
  EXPECT_GE(s.evaluations, 1 + 13 * s.hessian_calls);
}

#ifdef VALLEY_TEST_MIXED_STANDARDS
// A translation unit compiled as C++17 and one compiled as C++20 in one
// program: each gives the same result on its own, and a run of one started
// inside a run of the other works.
TEST_F(FrontEnd, SeventeenAndTwentyNestInEachOther) {
  Point alone{-1.2, 1.0};
  const valley::result r17 = MinimizeRosenbrockFromCxx17(alone);
  Point here{-1.2, 1.0};
  valley::options o;
  o.tol_x = 1e-9;
  o.tol_f = 1e-13;
  const valley::result r20 = valley::minimize(valley::method::fletcher, Of(Rosenbrock().value), here, o);
  EXPECT_TRUE(SamePoint(alone, here));
  EXPECT_TRUE(SameBits(r17.value, r20.value));
  EXPECT_EQ(r17.evaluations, r20.evaluations);

  int nested = 0;
  Point x{-1.2, 1.0};
  const valley::result outer = valley::minimize(
      valley::method::rosen,
      [&](valley::point p) {
        if (nested == 0) {
          ++nested;
          Point inner{-1.2, 1.0};
          const valley::result r = MinimizeRosenbrockFromCxx17(inner);
          EXPECT_TRUE(SamePoint(inner, alone));
          EXPECT_EQ(r.evaluations, r17.evaluations);
        }
        return smooth::RosenbrockValue(p.data());
      },
      x);
  EXPECT_EQ(nested, 1);
  Point again{-1.2, 1.0};
  const valley::result plain = valley::minimize(valley::method::rosen, Of(Rosenbrock().value), again);
  EXPECT_TRUE(SamePoint(x, again));
  EXPECT_EQ(outer.evaluations, plain.evaluations);
}
#endif

}  // namespace
