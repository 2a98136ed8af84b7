// The C++ front end (valley.hpp): closures as objectives, the result and its
// status, the run state it installs and restores, the serialisation of runs,
// the evaluation budget, and the scaled finite-difference providers.
//
// Only the public headers are used, so this file is built three ways: linked
// with the library's objects, linked with the shared library as hosts use
// it, and compiled as C++17. Where a front-end run is compared with the C
// interface, the same run is made directly through the C exports with host
// globals, and the two must agree bit for bit: the front end may add
// bookkeeping but must not change a single step of a method.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cpp/pristine_run_state.h"
#include "smooth_functions.h"
#include "valley.h"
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
  static const char *methods[] = {"rosen",   "reeves",   "pshenichny", "sdescent",
                                  "davidon", "fletcher", "broyden",    "newton"};
  static const char *providers[] = {"fd", "scaled", "analytic"};
  return std::string(methods[static_cast<int>(c.method)]) + "/" +
         providers[static_cast<int>(c.provider)] + (c.restart ? "/restart" : "") + "/M" +
         std::to_string(c.max_iterations);
}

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
  for (const smooth::Function *fn : {&Rosenbrock(), &Coupled()}) {
    analytic = fn;
    const Point start = fn->n == 2 ? Point{-1.2, 1.0} : Point{0.5, 0.5, 0.5, 0.5};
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

      valley::options o;
      o.tolA = 1e-9;
      o.tolB = 1e-13;
      o.max_iterations = c.max_iterations;
      o.restart = c.restart;
      if (c.provider == P::scaled) {
        o.gradient = valley::scaled_gradient;
        o.hessian = valley::scaled_hessian;
      } else if (c.provider == P::analytic) {
        o.gradient = [fn](valley::point x, valley::span<double> g) { fn->gradient(x.data(), g.data()); };
        o.hessian = [fn](valley::point x, valley::matrix_ref h) { fn->hessian(x.data(), h.rows()); };
      }
      long long calls = 0;
      Point x = start;
      const valley::result r = valley::minimize(
          c.method,
          [&](valley::point p) {
            ++calls;
            EXPECT_EQ(p.size(), start.size());
            return fn->value(p.data());
          },
          x, o);

      EXPECT_TRUE(SameBits(r.value, expected.value)) << r.value << " vs " << expected.value;
      EXPECT_TRUE(SamePoint(x, expected.x));
      EXPECT_EQ(r.iterations, expected.iterations);
      EXPECT_EQ(GetIteration(), expected.iterations);
      EXPECT_EQ(GetError(), expected.minerror);
      EXPECT_EQ(r.runs, expected.runs);
      EXPECT_EQ(r.evaluations, expected.evaluations);
      EXPECT_EQ(r.evaluations, calls);
      EXPECT_EQ(r.gradient_calls, expected.gradient_calls);
      EXPECT_EQ(r.hessian_calls, expected.hessian_calls);
      const bool limited = expected.minerror == 1;
      EXPECT_EQ(r.status, limited ? valley::status::iteration_limit : valley::status::converged);
      if (limited && !c.restart) { EXPECT_EQ(r.iterations, c.max_iterations); }
    }
  }
}

// The C limit cannot express a single iteration; the front end still allows
// exactly one per run, under Restart too.
TEST_F(FrontEnd, OneIterationLimitAllowsExactlyOneIterationPerRun) {
  for (valley::method m : {valley::method::sdescent, valley::method::rosen, valley::method::newton}) {
    for (bool restart : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(m)) + (restart ? " restart" : ""));
      std::vector<int> gates;
      valley::options o;
      o.tolA = -1;  // tolerance tests off: only the limit ends a run
      o.tolB = -1;
      o.max_iterations = 1;
      o.restart = restart;
      o.progress = [&](const valley::progress_info &info) {
        gates.push_back(info.iteration);
        return valley::control::proceed;
      };
      Point x{-1.2, 1.0};
      const valley::result r = valley::minimize(m, Of(Rosenbrock().value), x, o);
      EXPECT_EQ(r.iterations, 1);
      EXPECT_EQ(GetIteration(), 1);
      // Every run: the gate that lets its one iteration begin, then the gate
      // that ends it, unless the method's own test ended it first (which
      // ends a Restart sequence, whose runs then return equal values).
      std::vector<int> expected;
      for (int run = 0; run < r.runs; ++run) {
        expected.push_back(0);
        if (run + 1 < r.runs || GetError() == 1) expected.push_back(1);
      }
      EXPECT_EQ(gates, expected);
      EXPECT_EQ(r.status, GetError() == 1 ? valley::status::iteration_limit : valley::status::converged);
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
    o.tolA = -1;
    o.tolB = -1;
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

TEST_F(FrontEnd, StatusTellsTheEndsApart) {
  struct Case {
    const char *name;
    valley::method method;
    double (*f)(const double *);
    double tolA, tolB;
    int max_iterations;
    int stop_at_gate;  // the progress callable returns stop there; -1: never
    valley::status expected;
    int expected_iterations;  // -1: not fixed by the case
  };
  const auto constant_nan = [](const double *) { return kNaN; };
  const auto constant_inf = [](const double *) { return kInf; };
  const Case cases[] = {
      {"own test", valley::method::fletcher, smooth::RosenbrockValue, 1e-9, 1e-13, 0, -1,
       valley::status::converged, -1},
      {"limit", valley::method::sdescent, smooth::RosenbrockValue, -1, -1, 4, -1,
       valley::status::iteration_limit, 4},
      {"callback", valley::method::sdescent, smooth::RosenbrockValue, -1, -1, 0, 3,
       valley::status::stopped_by_callback, 3},
      {"callback at the first gate", valley::method::rosen, smooth::RosenbrockValue, -1, -1, 0, 0,
       valley::status::stopped_by_callback, 0},
      {"callback wins over the limit at the same gate", valley::method::sdescent,
       smooth::RosenbrockValue, -1, -1, 2, 2, valley::status::stopped_by_callback, 2},
      {"NaN objective", valley::method::fletcher, constant_nan, 1e-9, 1e-13, 0, -1,
       valley::status::non_finite, -1},
      {"infinite objective", valley::method::rosen, constant_inf, 1e-9, 1e-13, 0, -1,
       valley::status::non_finite, 1},
      {"non-finite wins over a stop", valley::method::rosen, constant_nan, 1e-9, 1e-13, 0, 0,
       valley::status::non_finite, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    valley::options o;
    o.tolA = c.tolA;
    o.tolB = c.tolB;
    o.max_iterations = c.max_iterations;
    int gates = 0;
    o.progress = [&](const valley::progress_info &info) {
      EXPECT_EQ(info.iteration, gates);
      return gates++ == c.stop_at_gate ? valley::control::stop : valley::control::proceed;
    };
    Point x{-1.2, 1.0};
    const valley::result r = valley::minimize(c.method, Of(c.f), x, o);
    EXPECT_EQ(r.status, c.expected) << valley::to_string(r.status);
    if (c.expected_iterations >= 0) { EXPECT_EQ(r.iterations, c.expected_iterations); }
    if (c.expected != valley::status::non_finite) {
      EXPECT_EQ(GetError(), c.expected == valley::status::converged ? 0 : 1);
    }
    if (c.expected == valley::status::stopped_by_callback) { EXPECT_EQ(gates, c.stop_at_gate + 1); }
    EXPECT_EQ(minimize_stop, 0);  // the front end's own stop is taken back
  }
}

TEST_F(FrontEnd, StopRequestsOfOthersAreReportedAndKept) {
  // Already set when the call starts: one evaluation, one gate, x unchanged.
  StopMinimize();
  Point x{-1.2, 1.0};
  int gates = 0;
  valley::options o;
  o.progress = [&](const valley::progress_info &) {
    ++gates;
    return valley::control::stop;  // the latch is not the front end's to take over
  };
  valley::result r = valley::minimize(valley::method::fletcher, Of(Rosenbrock().value), x, o);
  EXPECT_EQ(r.status, valley::status::stopped_externally);
  EXPECT_EQ(r.iterations, 0);
  EXPECT_EQ(r.evaluations, 1);
  EXPECT_EQ(gates, 1);
  EXPECT_TRUE(SamePoint(x, {-1.2, 1.0}));
  EXPECT_EQ(minimize_stop, 1);
  AllowMinimize();

  // The host's own StopMinimize from inside a callable.
  o.progress = [](const valley::progress_info &info) {
    if (info.iteration == 2) StopMinimize();
    return valley::control::proceed;
  };
  o.tolA = o.tolB = -1;
  r = valley::minimize(valley::method::sdescent, Of(Rosenbrock().value), x, o);
  EXPECT_EQ(r.status, valley::status::stopped_externally);
  EXPECT_EQ(r.iterations, 2);
  EXPECT_EQ(minimize_stop, 1);
  AllowMinimize();
}

TEST_F(FrontEnd, StopFromAnotherThreadEndsTheRunAtItsNextGate) {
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
      while (__atomic_load_n(&minimize_stop, __ATOMIC_SEQ_CST) == 0) std::this_thread::yield();
    }
    return smooth::RosenbrockValue(p.data());
  };
  std::thread stopper([&] {
    running.get_future().wait();
    StopMinimize();
  });
  valley::options o;
  o.tolA = o.tolB = -1;           // nothing but the stop ends the run...
  o.max_iterations = 1000000;     // ...unless the test is broken
  Point x{-1.2, 1.0};
  const valley::result r = valley::minimize(valley::method::sdescent, f, x, o);
  stopper.join();
  EXPECT_EQ(r.status, valley::status::stopped_externally);
  EXPECT_GE(r.evaluations, 200);
  EXPECT_EQ(minimize_stop, 1);
  AllowMinimize();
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
  };
  const Case cases[] = {
      {valley::method::fletcher, 1, false},  {valley::method::fletcher, 2, false},
      {valley::method::fletcher, 57, false}, {valley::method::rosen, 40, false},
      {valley::method::rosen, 200, false},   {valley::method::newton, 100, false},
      {valley::method::sdescent, 250, false}, {valley::method::davidon, 5, true, true},
      {valley::method::rosen, 0, true, true},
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
      o.tolA = 1e-12;
      o.tolB = 1e-16;
      o.max_evaluations = budget;
      o.max_iterations = 5000;
      o.restart = c.restart;
      o.progress = [&](const valley::progress_info &info) {
        gates.push_back({info.evaluations, info.iteration, Point(info.x.begin(), info.x.end())});
        return valley::control::proceed;
      };
      return valley::minimize(c.method, Of(Rosenbrock().value), x, o);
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
    EXPECT_EQ(minimize_stop, 0);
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
  }
}

// ---- The run state: restored, and the latch as the caller had it ----------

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

TEST_F(FrontEnd, RestoresTheRunStateHoweverTheCallEnds) {
  const Exit exits[] = {Exit::normal,           Exit::budget_stop,     Exit::callback_stop,
                        Exit::objective_throws, Exit::progress_throws, Exit::gradient_throws,
                        Exit::hessian_throws};
  for (const Exit exit : exits) {
    for (const int caller_stop : {0, 1}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(exit)) + " stop " + std::to_string(caller_stop));
      SetMaxIteration(77);
      SetMinimizeCallBack(HostCallback);
      SetGrad(HostGrad);
      SetHesse(HostHesse);
      if (caller_stop) StopMinimize();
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
        EXPECT_FALSE(throws && !caller_stop);
        const valley::status expected = caller_stop                 ? valley::status::stopped_externally
                                        : exit == Exit::budget_stop   ? valley::status::budget_exhausted
                                        : exit == Exit::callback_stop ? valley::status::stopped_by_callback
                                                                      : valley::status::converged;
        EXPECT_EQ(r.status, expected) << valley::to_string(r.status);
      } catch (const Thrown &t) {
        EXPECT_TRUE(throws);
        EXPECT_FALSE(caller_stop);
        EXPECT_EQ(t.code, static_cast<int>(exit) - static_cast<int>(Exit::objective_throws) + 1);
      }
      EXPECT_EQ(maxiteration, 77);
      EXPECT_EQ(Minimize_callback, &HostCallback);
      EXPECT_EQ(grad, &HostGrad);
      EXPECT_EQ(hesse, &HostHesse);
      EXPECT_EQ(minimize_stop, caller_stop);
      // The host's own settings were not used by the front-end run.
      EXPECT_EQ(host_callback_calls, 0);
      EXPECT_EQ(host_grad_calls, 0);
      EXPECT_EQ(host_hesse_calls, 0);

      // The slot is free again, for this thread and for others.
      AllowMinimize();
      Point y{0.0};
      auto quadratic = [](valley::point p) { return (p[0] - 1) * (p[0] - 1); };
      EXPECT_NO_THROW(valley::minimize(valley::method::fletcher, quadratic, y));
      auto other = std::async(std::launch::async, [&] {
        Point z{0.0};
        return valley::minimize(valley::method::fletcher, quadratic, z).status;
      });
      ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      EXPECT_EQ(other.get(), valley::status::converged);

      SetMaxIteration(0);
      SetMinimizeCallBack(nullptr);
      SetGrad(Grad);
      SetHesse(Hesse);
    }
  }
}

// ---- One run at a time ------------------------------------------------------

enum class Inside { objective, progress, gradient, hessian };

// A run attempted from inside a running one throws before it touches
// anything; the running one, which catches the error here, goes on exactly as
// if nothing had happened.
TEST_F(FrontEnd, RunStartedInsideARunThrowsAndChangesNothing) {
  for (const Inside where : {Inside::objective, Inside::progress, Inside::gradient, Inside::hessian}) {
    SCOPED_TRACE(static_cast<int>(where));
    int attempts = 0, rejected = 0;
    long long inner_calls = 0;
    auto nested = [&](Inside here) {
      if (here != where || attempts >= 3) return;
      ++attempts;
      const int state[] = {maxiteration, iteration, minerror, minimize_stop};
      const MinimizeCallBack cb = Minimize_callback;
      const GradFunc g = grad;
      const HesseFunc h = hesse;
      Point inner{5.0};
      try {
        valley::minimize(valley::method::rosen,
                         [&](valley::point p) {
                           ++inner_calls;
                           return p[0] * p[0];
                         },
                         inner);
      } catch (const std::logic_error &) {
        ++rejected;
      }
      const int after[] = {maxiteration, iteration, minerror, minimize_stop};
      for (int i = 0; i < 4; ++i) EXPECT_EQ(after[i], state[i]) << i;
      EXPECT_EQ(Minimize_callback, cb);
      EXPECT_EQ(grad, g);
      EXPECT_EQ(hesse, h);
      EXPECT_TRUE(SamePoint(inner, {5.0}));
    };
    auto run = [&](bool attempt) {
      valley::options o;
      o.tolA = 1e-9;
      o.tolB = 1e-13;
      o.progress = [&](const valley::progress_info &) {
        if (attempt) nested(Inside::progress);
        return valley::control::proceed;
      };
      o.gradient = [&](valley::point p, valley::span<double> g) {
        if (attempt) nested(Inside::gradient);
        smooth::RosenbrockGradient(p.data(), g.data());
      };
      o.hessian = [&](valley::point p, valley::matrix_ref h) {
        if (attempt) nested(Inside::hessian);
        smooth::RosenbrockHessian(p.data(), h.rows());
      };
      Point x{-1.2, 1.0};
      const valley::result r = valley::minimize(
          valley::method::newton,
          [&](valley::point p) {
            if (attempt) nested(Inside::objective);
            return smooth::RosenbrockValue(p.data());
          },
          x, o);
      return Outcome{r.value, x, r.iterations, GetError(), r.runs, r.evaluations,
                     r.gradient_calls, r.hessian_calls};
    };
    const Outcome reference = run(false);
    const Outcome attempted = run(true);
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(rejected, 3);
    EXPECT_EQ(inner_calls, 0);
    EXPECT_TRUE(SameBits(attempted.value, reference.value));
    EXPECT_TRUE(SamePoint(attempted.x, reference.x));
    EXPECT_EQ(attempted.iterations, reference.iterations);
    EXPECT_EQ(attempted.evaluations, reference.evaluations);
    EXPECT_EQ(attempted.gradient_calls, reference.gradient_calls);
    EXPECT_EQ(attempted.hessian_calls, reference.hessian_calls);
  }
}

// An uncaught nested-run error leaves the outer run like any exception.
TEST_F(FrontEnd, UncaughtNestedRunErrorLeavesTheOuterRun) {
  Point x{-1.2, 1.0};
  auto f = [](valley::point p) {
    Point inner{1.0};
    valley::minimize(valley::method::rosen, [](valley::point q) { return q[0] * q[0]; }, inner);
    return smooth::RosenbrockValue(p.data());
  };
  EXPECT_THROW(valley::minimize(valley::method::fletcher, f, x), std::logic_error);
}

// Runs from several threads wait for each other: each ends exactly as the
// same run alone.
TEST_F(FrontEnd, RunsFromSeveralThreadsAreSerialised) {
  auto solo = [](valley::method m, int k) {
    Point x{-1.2 + 0.1 * k, 1.0};
    valley::options o;
    o.tolA = 1e-9;
    o.tolB = 1e-13;
    const valley::result r = valley::minimize(m, Of(Rosenbrock().value), x, o);
    return Outcome{r.value, x, r.iterations, 0, r.runs, r.evaluations, r.gradient_calls,
                   r.hessian_calls};
  };
  const valley::method methods[] = {valley::method::fletcher, valley::method::rosen,
                                    valley::method::newton, valley::method::pshenichny};
  std::vector<std::vector<Outcome>> expected(4);
  for (int t = 0; t < 4; ++t)
    for (int k = 0; k < 5; ++k) expected[t].push_back(solo(methods[t], k));
  std::vector<std::vector<Outcome>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 5; ++k) got[t].push_back(solo(methods[t], k));
    });
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < 4; ++t)
    for (int k = 0; k < 5; ++k) {
      SCOPED_TRACE(std::to_string(t) + "/" + std::to_string(k));
      EXPECT_TRUE(SameBits(got[t][k].value, expected[t][k].value));
      EXPECT_TRUE(SamePoint(got[t][k].x, expected[t][k].x));
      EXPECT_EQ(got[t][k].iterations, expected[t][k].iterations);
      EXPECT_EQ(got[t][k].evaluations, expected[t][k].evaluations);
    }
}

TEST_F(FrontEnd, RejectsArgumentsOutsideTheInterface) {
  Point x{1.0};
  EXPECT_THROW(valley::minimize(static_cast<valley::method>(8), &Parabola, x),
               std::invalid_argument);
  EXPECT_THROW(valley::minimize(static_cast<valley::method>(-1), &Parabola, x),
               std::invalid_argument);
  EXPECT_TRUE(SamePoint(x, {1.0}));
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

// Through the front end the scaled providers' evaluations are counted with
// the others, and Newton with the scaled Hessian reaches the minimum of a
// badly scaled function that the default Hessian leaves it far from.
TEST_F(FrontEnd, ScaledProvidersInARun) {
  auto f = [](valley::point p) {
    const double a = (p[0] - 3e4) / 1e4, b = (p[1] + 2e-3) / 1e-3;
    return a * a + b * b + a * a * a * a;
  };
  valley::options o;
  o.tolA = 1e-12;
  o.tolB = 1e-20;
  o.max_iterations = 100;
  Point defaults{1e4, 1e-3};
  const valley::result d = valley::minimize(valley::method::newton, f, defaults, o);
  o.gradient = valley::scaled_gradient;
  o.hessian = valley::scaled_hessian;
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
// A translation unit compiled as C++17 and one compiled as C++20 share the
// process-wide slot: a run of either started inside a run of the other is
// rejected, and each gives the same result on its own.
TEST_F(FrontEnd, SeventeenAndTwentyShareTheSlot) {
  Point alone{-1.2, 1.0};
  const valley::result r17 = MinimizeRosenbrockFromCxx17(alone);
  Point here{-1.2, 1.0};
  valley::options o;
  o.tolA = 1e-9;
  o.tolB = 1e-13;
  const valley::result r20 = valley::minimize(valley::method::fletcher, Of(Rosenbrock().value), here, o);
  EXPECT_TRUE(SamePoint(alone, here));
  EXPECT_TRUE(SameBits(r17.value, r20.value));
  EXPECT_EQ(r17.evaluations, r20.evaluations);

  int rejected = 0;
  Point x{-1.2, 1.0};
  valley::minimize(
      valley::method::rosen,
      [&](valley::point p) {
        if (rejected == 0) {
          Point inner{-1.2, 1.0};
          try {
            MinimizeRosenbrockFromCxx17(inner);
          } catch (const std::logic_error &) {
            ++rejected;
          }
        }
        return smooth::RosenbrockValue(p.data());
      },
      x);
  EXPECT_EQ(rejected, 1);
}
#endif

}  // namespace
