// The library's own cost per objective evaluation, excluding the objective:
// every five-argument method on the extended Rosenbrock function at n = 10,
// 100 and 1000, next to GSL's vector_bfgs2 and NLopt's LD_LBFGS (when they
// were found) with the same central-difference gradient that valley's Grad
// computes (step 1e-8, 2n evaluations, x - h before x + h).
//
// Each benchmark iteration spends a fixed budget of evaluations: a run that
// ends early is started again from the standard start point, and the run
// that would exceed the budget is cut off by the objective itself (an
// exception, which the methods let through and release their storage for;
// the peers are stopped between their iterations instead). SetMaxIteration
// caps every valley run as well. The objective's own cost per call is
// measured separately on the same n and subtracted:
//   overhead_ns = ns_per_eval - objective_ns.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <vector>

#include "valley.h"

#ifdef VALLEY_BENCH_HAVE_GSL
#include <gsl/gsl_multimin.h>
#endif
#ifdef VALLEY_BENCH_HAVE_NLOPT
#include <nlopt.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct BudgetExhausted {};

long evaluations = 0;
long evaluation_limit = 0;
int dimension = 0;

double ExtendedRosenbrock(double *x) {
  if (++evaluations > evaluation_limit) throw BudgetExhausted{};
  double f = 0.0;
  for (int i = 0; i + 1 < dimension; i += 2) {
    const double a = x[i + 1] - x[i] * x[i];
    const double b = 1.0 - x[i];
    f += 100.0 * a * a + b * b;
  }
  return f;
}

void StartPoint(std::vector<double> &x) {
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = i % 2 == 0 ? -1.2 : 1.0;
}

// Nanoseconds per call of the objective alone at dimension n, called through
// a pointer at points that change from call to call; measured once per n.
double ObjectiveNs(int n) {
  static std::map<int, double> cache;
  auto found = cache.find(n);
  if (found != cache.end()) return found->second;
  dimension = n;
  std::vector<double> x(n);
  StartPoint(x);
  double (*volatile f)(double *) = ExtendedRosenbrock;
  const long calls = std::max(2000L, 20000000L / n);
  double best = 1e300;
  for (int rep = 0; rep < 5; ++rep) {
    evaluations = 0;
    evaluation_limit = calls + 1;
    double sink = 0.0;
    const auto t0 = Clock::now();
    for (long c = 0; c < calls; ++c) {
      x[c % n] += 1e-9;
      sink += f(x.data());
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(sink);
    best = std::min(best, ns / calls);
  }
  cache[n] = best;
  return best;
}

// Evaluations per benchmark iteration: enough for several cycles of every
// method, and for Newton at least one full Hessian and inversion.
long Budget(const char *method, int n) {
  const std::string m = method;
  if (m == "Newton") return std::max(200000L, 4L * n * n + 4L * n + 200);
  if (n >= 1000) return m == "Fletcher" ? 20000 : 100000;
  return 200000;
}

void Report(benchmark::State &state, int n, double ns, long evals) {
  const double per_eval = ns / static_cast<double>(evals);
  const double objective = ObjectiveNs(n);
  state.counters["evals"] = static_cast<double>(evals);
  state.counters["ns_per_eval"] = per_eval;
  state.counters["objective_ns"] = objective;
  state.counters["overhead_ns"] = per_eval - objective;
}

void RunValley(benchmark::State &state, MinimizeMethod method, const char *name) {
  const int n = static_cast<int>(state.range(0));
  std::vector<double> x(n);
  const long budget = Budget(name, n);
  SetMaxIteration(1000);
  SetMinimizeCallBack(nullptr);
  AllowMinimize();
  double ns = 0.0;
  long evals = 0;
  for (auto _ : state) {
    dimension = n;
    evaluations = 0;
    evaluation_limit = budget;
    const auto t0 = Clock::now();
    for (;;) {
      StartPoint(x);
      try {
        benchmark::DoNotOptimize(method(ExtendedRosenbrock, x.data(), n, 1e-8, 1e-12));
      } catch (const BudgetExhausted &) {
        break;
      }
    }
    ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    evals += evaluation_limit;
  }
  Report(state, n, ns, evals);
}

#define VALLEY_METHOD_BENCH(M)                                                      \
  void BM_##M(benchmark::State &state) { RunValley(state, M, #M); }                  \
  BENCHMARK(BM_##M)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

VALLEY_METHOD_BENCH(Rosen)
VALLEY_METHOD_BENCH(Reeves)
VALLEY_METHOD_BENCH(Pshenichny)
VALLEY_METHOD_BENCH(SDescent)
VALLEY_METHOD_BENCH(Davidon)
VALLEY_METHOD_BENCH(Fletcher)
VALLEY_METHOD_BENCH(Broyden)
VALLEY_METHOD_BENCH(Newton)

// The same central differences as Grad: x - h, then x + h, divided by 2h.
// The objective is called at a scratch copy, so x is never written.
struct Differences {
  std::vector<double> p;
  void Gradient(const double *x, double *g, int n) {
    const double h = 1e-8;
    p.assign(x, x + n);
    for (int i = 0; i < n; ++i) {
      p[i] = x[i] - h;
      const double fm = ExtendedRosenbrock(p.data());
      p[i] = x[i] + h;
      const double fp = ExtendedRosenbrock(p.data());
      p[i] = x[i];
      g[i] = (fp - fm) / (2 * h);
    }
  }
};

#ifdef VALLEY_BENCH_HAVE_GSL
Differences gsl_differences;

double GslF(const gsl_vector *v, void *) { return ExtendedRosenbrock(v->data); }
void GslDf(const gsl_vector *v, void *, gsl_vector *g) {
  gsl_differences.Gradient(v->data, g->data, static_cast<int>(v->size));
}
void GslFdf(const gsl_vector *v, void *params, double *f, gsl_vector *g) {
  *f = GslF(v, params);
  GslDf(v, params, g);
}

void BM_GslVectorBfgs2(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const long budget = Budget("Davidon", n);
  gsl_multimin_function_fdf fdf{GslF, GslDf, GslFdf, static_cast<size_t>(n), nullptr};
  gsl_vector *x = gsl_vector_alloc(n);
  std::vector<double> start(n);
  StartPoint(start);
  double ns = 0.0;
  long evals = 0;
  for (auto _ : state) {
    dimension = n;
    evaluations = 0;
    evaluation_limit = budget * 2;  // stopped below, between iterations
    const auto t0 = Clock::now();
    while (evaluations < budget) {
      for (int i = 0; i < n; ++i) gsl_vector_set(x, i, start[i]);
      gsl_multimin_fdfminimizer *s =
          gsl_multimin_fdfminimizer_alloc(gsl_multimin_fdfminimizer_vector_bfgs2, n);
      gsl_multimin_fdfminimizer_set(s, &fdf, x, 0.1, 0.1);
      for (int iter = 0; iter < 100000 && evaluations < budget; ++iter) {
        if (gsl_multimin_fdfminimizer_iterate(s)) break;
        if (gsl_multimin_test_gradient(s->gradient, 1e-10) == GSL_SUCCESS) break;
      }
      gsl_multimin_fdfminimizer_free(s);
    }
    ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    evals += evaluations;
  }
  gsl_vector_free(x);
  Report(state, n, ns, evals);
}
BENCHMARK(BM_GslVectorBfgs2)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
#endif

#ifdef VALLEY_BENCH_HAVE_NLOPT
Differences nlopt_differences;

double NloptF(unsigned n, const double *x, double *grad, void *) {
  const double f = ExtendedRosenbrock(const_cast<double *>(x));
  if (grad) nlopt_differences.Gradient(x, grad, static_cast<int>(n));
  return f;
}

void BM_NloptLbfgs(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const long budget = Budget("Davidon", n);
  std::vector<double> x(n);
  double ns = 0.0;
  long evals = 0;
  for (auto _ : state) {
    dimension = n;
    evaluations = 0;
    evaluation_limit = budget * 2;  // stopped by maxeval instead
    const auto t0 = Clock::now();
    while (evaluations < budget) {
      StartPoint(x);
      nlopt_opt opt = nlopt_create(NLOPT_LD_LBFGS, static_cast<unsigned>(n));
      nlopt_set_min_objective(opt, NloptF, nullptr);
      nlopt_set_ftol_rel(opt, 1e-12);
      nlopt_set_xtol_rel(opt, 1e-10);
      nlopt_set_maxeval(opt, static_cast<int>((budget - evaluations) / (2 * n + 1) + 1));
      double f = 0.0;
      nlopt_optimize(opt, x.data(), &f);
      nlopt_destroy(opt);
    }
    ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    evals += evaluations;
  }
  Report(state, n, ns, evals);
}
BENCHMARK(BM_NloptLbfgs)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
