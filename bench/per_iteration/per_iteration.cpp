// per_iteration: the library's own time per L-BFGS iteration, valley against
// liblbfgs and LBFGSpp (each peer optional at configure time), at equal
// memory (6 pairs, liblbfgs' default) and a fixed number of iterations, on
// extended Rosenbrock and a convex quadratic at n = 2 ... 1e5, with
// analytic gradients.
//
// Every library runs with its own stopping tests off and its iteration cap
// at K, so that each makes exactly K iterations (the harness checks it).
// The time of a run less the time its calls of the objective and of the
// gradient take (each call's cost measured by the harness at the same n,
// times the calls the library made) is the library's time; divided by K it
// is the figure of the table. The libraries are run interleaved: every
// repeat runs each of them once, in an order that rotates from repeat to
// repeat, so that the machine's noise falls on all of them alike; the table
// gives the median over the repeats and their spread (the lowest and the
// highest), and the ratio valley / peer as the median of the per-repeat
// ratios.
//
// Usage: per_iteration [--out FILE] [--raw FILE] [--smoke] [--repeats N] [--sizes a,b,..]
//   --out: the markdown table (default: standard output only)
//   --raw: every measurement, one a line: problem n library repeat ns/iteration
//   --smoke: n = 2 and 100, three repeats, short batches (CI)
//   per_iteration --one LIBRARY PROBLEM N K: one run, untimed, for a
//     profiler (valgrind --tool=callgrind); LIBRARY valley, valley-bfgs,
//     valley-lbfgsb (every bound infinite), valley-lbfgsb-far (bounds at
//     +-100), valley-cpp (L-BFGS through valley.hpp), liblbfgs or LBFGSpp,
//     PROBLEM rosenbrock or quadratic
//
// A second table times valley's bounded method (VALLEY_LBFGSB) in the same
// repeats where no bound is active: all bounds infinite, and all finite but
// far from the path, beside valley's L-BFGS; a third the same L-BFGS runs
// through the C++ front end (valley.hpp), whose progress callback is always
// set.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "valley.hpp"
#include "valley_api.h"
#include "machine.h"

#ifdef VALLEY_HAVE_LBFGS
#include <lbfgs.h>
#endif
#ifdef VALLEY_HAVE_LBFGSPP
#include <LBFGS.h>

#include <Eigen/Core>
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMemory = 6;

// ---- Problems ------------------------------------------------------------

enum class Kind { rosenbrock, quadratic };

// The finite bounds of the bounded runs where no bound is active (the paths
// of both problems stay within |x_i| < 3).
constexpr double kFarBound = 100;

struct Problem {
  std::string name;
  Kind kind;
  int n;
  int iterations;  // K
  std::vector<double> x0, c;
  // The boxes of the bounded runs, the host's input like x0 and made with
  // it, outside the timed runs: every bound infinite, and every bound at
  // +-kFarBound.
  std::vector<double> no_lower, no_upper, far_lower, far_upper;
};

double value(const Problem &p, const double *x) {
  double f = 0;
  const int n = p.n;
  if (p.kind == Kind::rosenbrock) {
    for (int i = 0; i + 1 < n; i += 2) {
      const double a = x[i + 1] - x[i] * x[i], b = 1 - x[i];
      f += 100 * a * a + b * b;
    }
  } else {
    for (int i = 0; i < n; ++i) f += p.c[i] * x[i] * x[i];
    for (int i = 0; i + 1 < n; ++i) {
      const double d = x[i] - x[i + 1];
      f += 0.5 * d * d;
    }
  }
  return f;
}

void gradient(const Problem &p, const double *x, double *g) {
  const int n = p.n;
  if (p.kind == Kind::rosenbrock) {
    for (int i = 0; i + 1 < n; i += 2) {
      const double a = x[i + 1] - x[i] * x[i];
      g[i] = -400 * x[i] * a - 2 * (1 - x[i]);
      g[i + 1] = 200 * a;
    }
  } else {
    for (int i = 0; i < n; ++i) g[i] = 2 * p.c[i] * x[i];
    for (int i = 0; i + 1 < n; ++i) {
      const double d = x[i] - x[i + 1];
      g[i] += d;
      g[i + 1] -= d;
    }
  }
}

Problem make_problem(Kind kind, int n) {
  Problem p;
  p.kind = kind;
  p.n = n;
  if (kind == Kind::rosenbrock) {
    // Rosenbrock's valley takes every library more than 30 iterations at
    // any n from this start: 20 never reach the minimiser.
    p.name = "extended Rosenbrock";
    p.iterations = 20;
    p.x0.resize(n);
    for (int i = 0; i < n; ++i) p.x0[i] = i % 2 ? 1.0 : -1.2;
  } else {
    p.name = "convex quadratic";
    p.iterations = 50;
    p.x0.assign(n, 1.0);
    p.c.resize(n);
    for (int i = 0; i < n; ++i) p.c[i] = std::pow(10.0, 3.0 * i / std::max(1, n - 1));
  }
  p.no_lower.assign(n, -INFINITY);
  p.no_upper.assign(n, INFINITY);
  p.far_lower.assign(n, -kFarBound);
  p.far_upper.assign(n, kFarBound);
  return p;
}

// The calls a run made of the objective alone, the gradient alone and both
// together (liblbfgs and LBFGSpp ask for both at once).
struct Calls {
  long values = 0, gradients = 0, both = 0;
  bool inline_calls = false;  // both are calls of LBFGSpp's functor
  int iterations = 0;
  bool failed = false;
};

struct Costs {
  // seconds per call: valley's two callbacks, liblbfgs' evaluate, and
  // LBFGSpp's functor
  double value = 0, gradient = 0, both = 0, both_inline = 0;
};

// ---- The libraries -------------------------------------------------------

struct Context {
  const Problem *p;
  Calls *calls;
};

double valley_f(const double *x, int, void *data) {
  auto *c = static_cast<Context *>(data);
  ++c->calls->values;
  return value(*c->p, x);
}
void valley_g(const double *x, double *g, int, void *data) {
  auto *c = static_cast<Context *>(data);
  ++c->calls->gradients;
  gradient(*c->p, x, g);
}

Calls run_valley_method(valley_method method, const Problem &p, std::vector<double> &x,
                        const double *lower = nullptr, const double *upper = nullptr) {
  Calls calls;
  Context context{&p, &calls};
  valley_options o;
  valley_options_init(&o);
  o.gradient = valley_g;
  o.memory = kMemory;
  o.tol_x = o.tol_f = o.tol_g = -1;  // every test of the method off
  o.max_steps = p.iterations;
  o.lower = lower;
  o.upper = upper;
  valley_result r;
  const valley_status status = valley_minimize(method, valley_f, &context, x.data(), p.n, &o, &r);
  calls.iterations = static_cast<int>(r.steps);
  calls.failed = status != VALLEY_ITERATION_LIMIT;
  return calls;
}
Calls run_valley(const Problem &p, std::vector<double> &x) {
  return run_valley_method(VALLEY_LBFGS, p, x);
}

// valley's L-BFGS through the C++ front end (valley.hpp), which always sets
// a progress callback: the same run, its gradient a std::function.
Calls run_valley_cpp(const Problem &p, std::vector<double> &x) {
  Calls calls;
  Context context{&p, &calls};
  valley::options o;
  o.gradient = [&context](valley::point at, valley::span<double> g) {
    valley_g(at.data(), g.data(), context.p->n, &context);
  };
  o.memory = kMemory;
  o.tol_x = o.tol_f = o.tol_g = -1;
  o.max_steps = p.iterations;
  const valley::result r = valley::minimize(
      valley::method::lbfgs,
      [&context](valley::point at) { return valley_f(at.data(), context.p->n, &context); },
      valley::span<double>(x.data(), x.size()), o);
  calls.iterations = static_cast<int>(r.steps);
  calls.failed = r.status != valley::status::iteration_limit;
  return calls;
}

// The bounded method where no bound is ever active: every bound infinite,
// or finite and far from the path (|x_i| <= 100; the paths of both problems
// stay within |x_i| < 3).
Calls run_valley_unbounded(const Problem &p, std::vector<double> &x) {
  return run_valley_method(VALLEY_LBFGSB, p, x, p.no_lower.data(), p.no_upper.data());
}
Calls run_valley_far_bounds(const Problem &p, std::vector<double> &x) {
  return run_valley_method(VALLEY_LBFGSB, p, x, p.far_lower.data(), p.far_upper.data());
}

#ifdef VALLEY_HAVE_LBFGS
lbfgsfloatval_t lbfgs_evaluate(void *data, const lbfgsfloatval_t *x, lbfgsfloatval_t *g, int,
                               lbfgsfloatval_t) {
  auto *c = static_cast<Context *>(data);
  ++c->calls->both;
  const double f = value(*c->p, x);
  gradient(*c->p, x, g);
  return f;
}
int lbfgs_progress(void *data, const lbfgsfloatval_t *, const lbfgsfloatval_t *, lbfgsfloatval_t,
                   lbfgsfloatval_t, lbfgsfloatval_t, lbfgsfloatval_t, int, int k, int) {
  static_cast<Context *>(data)->calls->iterations = k;
  return 0;
}

Calls run_lbfgs(const Problem &p, std::vector<double> &x) {
  Calls calls;
  Context context{&p, &calls};
  lbfgs_parameter_t param;
  lbfgs_parameter_init(&param);
  param.m = kMemory;
  param.epsilon = 0;  // its gradient test passes a zero gradient only
  param.past = 0;     // its value test off
  param.max_iterations = p.iterations;
  lbfgsfloatval_t fx = 0;
  const int status = lbfgs(p.n, x.data(), &fx, lbfgs_evaluate, lbfgs_progress, &context, &param);
  calls.failed = status != LBFGSERR_MAXIMUMITERATION;
  return calls;
}
#endif

#ifdef VALLEY_HAVE_LBFGSPP
struct LbfgsppObjective {
  Context *c;
  double operator()(const Eigen::VectorXd &x, Eigen::VectorXd &g) {
    ++c->calls->both;
    const double f = value(*c->p, x.data());
    gradient(*c->p, x.data(), g.data());
    return f;
  }
};

Calls run_lbfgspp(const Problem &p, std::vector<double> &x) {
  Calls calls;
  Context context{&p, &calls};
  LBFGSpp::LBFGSParam<double> param;
  param.m = kMemory;
  param.epsilon = 0;
  param.epsilon_rel = 0;
  param.past = 0;
  param.max_iterations = p.iterations;
  param.linesearch = LBFGSpp::LBFGS_LINESEARCH_BACKTRACKING_STRONG_WOLFE;
  LBFGSpp::LBFGSSolver<double, LBFGSpp::LineSearchNocedalWright> solver(param);
  LbfgsppObjective f{&context};
  calls.inline_calls = true;
  Eigen::Map<Eigen::VectorXd> mapped(x.data(), p.n);
  Eigen::VectorXd v = mapped;
  double fx = 0;
  try {
    calls.iterations = solver.minimize(f, v, fx);
  } catch (...) {
    calls.failed = true;
  }
  mapped = v;
  return calls;
}
#endif

struct Library {
  std::string name;
  std::function<Calls(const Problem &, std::vector<double> &)> run;
};

// The bounded method's rows, beside valley's L-BFGS (the first library):
// the same problems and iteration counts, timed in the same repeats.
std::vector<Library> bounded_rows() {
  return {{"lbfgsb, bounds infinite", run_valley_unbounded},
          {"lbfgsb, bounds ±100", run_valley_far_bounds}};
}
// The C++ front end's row, beside the C API's.
Library front_end_row() { return {"valley.hpp", run_valley_cpp}; }

std::vector<Library> libraries() {
  std::vector<Library> all{{"valley", run_valley}};
#ifdef VALLEY_HAVE_LBFGS
  all.push_back({"liblbfgs", run_lbfgs});
#endif
#ifdef VALLEY_HAVE_LBFGSPP
  all.push_back({"LBFGSpp", run_lbfgspp});
#endif
  return all;
}

// ---- Timing --------------------------------------------------------------

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The cost of one call of the host's functions as each library calls them,
// at x0: valley's value and gradient callbacks and liblbfgs' evaluate
// through function pointers, LBFGSpp's functor (which it calls inline) as a
// value and a gradient; the median of five batches of calls long enough to
// time. Their counters are part of them, as in the runs.
volatile double sink;
using ValueCallback = double (*)(const double *, int, void *);
using GradientCallback = void (*)(const double *, double *, int, void *);
ValueCallback volatile valley_value_callback = valley_f;
GradientCallback volatile valley_gradient_callback = valley_g;
#ifdef VALLEY_HAVE_LBFGS
lbfgs_evaluate_t volatile lbfgs_callback = lbfgs_evaluate;
#endif
Costs measure_costs(const Problem &p, double batch_seconds) {
  std::vector<double> x = p.x0, g(static_cast<std::size_t>(p.n));
  Calls calls;
  Context context{&p, &calls};
  auto time = [&](auto &&call) {
    long reps = 1;
    for (;;) {
      const auto start = Clock::now();
      for (long r = 0; r < reps; ++r) call();
      if (seconds_since(start) >= batch_seconds / 4 || reps >= (1L << 30)) break;
      reps *= 2;
    }
    std::vector<double> t;
    for (int b = 0; b < 5; ++b) {
      const auto start = Clock::now();
      for (long r = 0; r < reps; ++r) call();
      t.push_back(seconds_since(start) / static_cast<double>(reps));
    }
    std::sort(t.begin(), t.end());
    return t[2];
  };
  Costs c;
  c.value = time([&] { sink = valley_value_callback(x.data(), p.n, &context); });
  c.gradient = time([&] {
    valley_gradient_callback(x.data(), g.data(), p.n, &context);
    sink = g[0];
  });
#ifdef VALLEY_HAVE_LBFGS
  c.both = time([&] { sink = lbfgs_callback(&context, x.data(), g.data(), p.n, 1.0); });
#endif
  c.both_inline = time([&] {
    ++calls.both;
    sink = value(p, x.data());
    gradient(p, x.data(), g.data());
    sink = g[0];
  });
  return c;
}

struct Batch {
  int runs = 1;
  Calls calls;  // of one run (every run is the same)
};

// One timed batch of runs: library nanoseconds per iteration.
double time_batch(const Library &lib, const Problem &p, const Batch &batch, const Costs &costs) {
  std::vector<double> x;
  const auto start = Clock::now();
  for (int r = 0; r < batch.runs; ++r) {
    x = p.x0;
    lib.run(p, x);
  }
  const double per_run = seconds_since(start) / batch.runs;
  const Calls &c = batch.calls;
  const double objective =
      static_cast<double>(c.values) * costs.value +
      static_cast<double>(c.gradients) * costs.gradient +
      static_cast<double>(c.both) * (c.inline_calls ? costs.both_inline : costs.both);
  return (per_run - objective) / c.iterations * 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t k = v.size();
  return k % 2 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) / 2;
}

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}
std::string ns(double v) {
  if (v >= 1e6) return fixed(v / 1e6, 3) + " ms";
  return v >= 1000 ? fixed(v / 1000, 2) + " µs" : fixed(v, 0) + " ns";
}



void usage(const char *argv0) {
  std::fprintf(stderr,
               "usage: %s [--out FILE] [--raw FILE] [--smoke] [--repeats N] [--sizes a,b,..]\n",
               argv0);
  std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  std::string out, raw_path;
  bool smoke = false;
  int repeats = 0;
  std::vector<int> sizes;
  if (argc == 6 && std::string(argv[1]) == "--one") {
    const std::string lib = argv[2], kind = argv[3];
    Problem p =
        make_problem(kind == "rosenbrock" ? Kind::rosenbrock : Kind::quadratic, std::atoi(argv[4]));
    p.iterations = std::atoi(argv[5]);
    std::vector<double> x = p.x0;
    Calls c;
    if (lib == "valley-bfgs") {
      c = run_valley_method(VALLEY_BFGS, p, x);
    } else if (lib == "valley-lbfgsb") {
      c = run_valley_unbounded(p, x);
    } else if (lib == "valley-lbfgsb-far") {
      c = run_valley_far_bounds(p, x);
    } else if (lib == "valley-cpp") {
      c = run_valley_cpp(p, x);
    } else {
      bool found = false;
      for (const Library &l : libraries())
        if (l.name == lib) {
          c = l.run(p, x);
          found = true;
        }
      if (!found) usage(argv[0]);
    }
    std::printf("%d iterations, %ld values, %ld gradients, %ld both%s\n", c.iterations, c.values,
                c.gradients, c.both, c.failed ? ", ended otherwise than by its cap" : "");
    return c.failed ? 1 : 0;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--raw" && i + 1 < argc) {
      raw_path = argv[++i];
    } else if (a == "--smoke") {
      smoke = true;
    } else if (a == "--repeats" && i + 1 < argc) {
      repeats = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--sizes" && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');)
        sizes.push_back(std::atoi(item.c_str()));
    } else {
      usage(argv[0]);
    }
  }
  const std::string load_begin = bench::load_average();
  if (repeats == 0) repeats = smoke ? 3 : 11;
  if (sizes.empty())
    sizes = smoke ? std::vector<int>{2, 100} : std::vector<int>{2, 10, 100, 1000, 10000, 100000};
  const double batch_seconds = smoke ? 0.002 : 0.02;
  const std::vector<Library> libs = libraries();
  // Every library and the bounded rows, timed in one rotation.
  std::vector<Library> timed = libs;
  for (const Library &l : bounded_rows()) timed.push_back(l);
  const std::size_t bounded_first = libs.size();
  const std::size_t front_end = timed.size();
  timed.push_back(front_end_row());

  std::ofstream raw;
  if (!raw_path.empty()) raw.open(raw_path);
  std::ostringstream md;
  md << "| problem | n | K |";
  for (const Library &l : libs) md << ' ' << l.name << " (median, spread) |";
  for (std::size_t j = 1; j < libs.size(); ++j) md << " valley / " << libs[j].name << " |";
  md << "\n|---|---|---|";
  for (std::size_t j = 1; j < 2 * libs.size(); ++j) md << "---|";
  md << '\n';
  std::ostringstream bmd;
  bmd << "| problem | n | K | valley L-BFGS (median, spread) |";
  for (std::size_t j = bounded_first; j < front_end; ++j)
    bmd << ' ' << timed[j].name << " (median, spread) |";
  for (std::size_t j = bounded_first; j < front_end; ++j)
    bmd << ' ' << timed[j].name << " / L-BFGS |";
  bmd << "\n|---|---|---|---|";
  for (std::size_t j = bounded_first; j < front_end; ++j) bmd << "---|---|";
  bmd << '\n';
  std::ostringstream cmd;
  cmd << "| problem | n | K | valley_minimize (median, spread) | valley.hpp (median, spread) | "
         "valley.hpp / valley_minimize |\n|---|---|---|---|---|---|\n";

  // The processor's clock and the caches settle before anything is timed:
  // a quarter of a second (less for the smoke pass) of every library's runs
  // on the smallest problem.
  {
    const Problem p = make_problem(Kind::rosenbrock, 2);
    const auto start = Clock::now();
    while (seconds_since(start) < (smoke ? 0.02 : 0.25))
      for (const Library &l : timed) {
        std::vector<double> x = p.x0;
        l.run(p, x);
      }
  }
  int failed = 0;
  for (const Kind kind : {Kind::rosenbrock, Kind::quadratic}) {
    for (const int n : sizes) {
      const Problem p = make_problem(kind, n);
      const Costs costs = measure_costs(p, batch_seconds);
      // Calibration: one run of each library gives its calls and the runs a
      // batch needs to last batch_seconds.
      std::vector<Batch> batches(timed.size());
      for (std::size_t j = 0; j < timed.size(); ++j) {
        std::vector<double> x = p.x0;
        const auto start = Clock::now();
        Batch &b = batches[j];
        b.calls = timed[j].run(p, x);
        const double t = seconds_since(start);
        b.runs = std::clamp(static_cast<int>(batch_seconds / std::max(t, 1e-9)), 1, 100000);
        if (b.calls.failed || b.calls.iterations != p.iterations) {
          std::fprintf(stderr, "%s, n = %d, %s: %d iterations instead of %d%s\n", p.name.c_str(), n,
                       timed[j].name.c_str(), b.calls.iterations, p.iterations,
                       b.calls.failed ? ", ended otherwise than by its cap" : "");
          ++failed;
        }
      }
      // One untimed round first: caches, branch predictors and the clock
      // speed settle before anything is timed.
      for (std::size_t j = 0; j < timed.size(); ++j) time_batch(timed[j], p, batches[j], costs);
      std::vector<std::vector<double>> t(timed.size());
      for (int r = 0; r < repeats; ++r) {
        for (std::size_t k = 0; k < timed.size(); ++k) {
          const std::size_t j = (k + static_cast<std::size_t>(r)) % timed.size();
          const double v = time_batch(timed[j], p, batches[j], costs);
          t[j].push_back(v);
          if (raw.is_open())
            raw << p.name << '\t' << n << '\t' << timed[j].name << '\t' << r << '\t' << v << '\n';
        }
      }
      md << "| " << p.name << " | " << n << " | " << p.iterations << " |";
      for (std::size_t j = 0; j < libs.size(); ++j) {
        const auto [lo, hi] = std::minmax_element(t[j].begin(), t[j].end());
        md << ' ' << ns(median(t[j])) << " (" << ns(*lo) << " – " << ns(*hi) << ") |";
      }
      for (std::size_t j = 1; j < libs.size(); ++j) {
        std::vector<double> ratio;
        for (int r = 0; r < repeats; ++r) ratio.push_back(t[0][r] / t[j][r]);
        const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
        md << ' ' << fixed(median(ratio), 2) << " (" << fixed(*lo, 2) << " – " << fixed(*hi, 2)
           << ") |";
      }
      md << '\n';
      auto cell = [&](const std::vector<double> &v) {
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return ns(median(v)) + " (" + ns(*lo) + " – " + ns(*hi) + ")";
      };
      bmd << "| " << p.name << " | " << n << " | " << p.iterations << " | " << cell(t[0]) << " |";
      auto ratio_cell = [&](std::size_t j) {
        std::vector<double> ratio;
        for (int r = 0; r < repeats; ++r) ratio.push_back(t[j][r] / t[0][r]);
        const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
        return fixed(median(ratio), 2) + " (" + fixed(*lo, 2) + " – " + fixed(*hi, 2) + ")";
      };
      for (std::size_t j = bounded_first; j < front_end; ++j) bmd << ' ' << cell(t[j]) << " |";
      for (std::size_t j = bounded_first; j < front_end; ++j) bmd << ' ' << ratio_cell(j) << " |";
      bmd << '\n';
      cmd << "| " << p.name << " | " << n << " | " << p.iterations << " | " << cell(t[0]) << " | "
          << cell(t[front_end]) << " | " << ratio_cell(front_end) << " |\n";
      std::fflush(stdout);
    }
  }
  const std::string load_end = bench::load_average();
  std::printf("%s\n%s\n%s", md.str().c_str(), bmd.str().c_str(), cmd.str().c_str());
  if (!out.empty()) {
    std::ofstream file(out);
    file << "# Library time per L-BFGS iteration\n\n"
            "Generated by `bench/run_compare.sh` with bench/per_iteration"
         << (smoke ? " (smoke pass)" : "") << ": " << repeats
         << " repeats, interleaved (each repeat times every library once, in an order that "
            "rotates), "
            "on one core of "
         << bench::cpu_model() << "." << bench::load_note(load_begin, load_end)
         << "\n\n"
            "Every library runs L-BFGS with memory 6, analytic gradients, its own stopping tests "
            "off "
            "and its iteration cap at K, so that each makes exactly K iterations: valley_minimize "
            "(VALLEY_LBFGS, tol_x = tol_f = tol_g = -1, max_steps = K), liblbfgs (epsilon = 0, "
            "past = "
            "0, max_iterations = K, its Moré–Thuente search), LBFGSpp (epsilon = epsilon_rel = 0, "
            "past "
            "= 0, max_iterations = K, LineSearchNocedalWright). The figure is the time of a run "
            "less "
            "the time of its calls of the objective and the gradient (each call's cost measured at "
            "the same n, times the calls the library made), divided by K: the median over the "
            "repeats, with the fastest and the slowest in brackets; the ratio is the median of the "
            "per-repeat ratios. Problems: extended Rosenbrock from (-1.2, 1, ...), K = 20, and the "
            "convex quadratic of bench/large_n from x_i = 1, K = 50. Where a ratio is close to "
            "1, the instruction counts of [lbfgs-profile.md](lbfgs-profile.md) (callgrind, stable "
            "to the instruction) say what the libraries do per iteration; at these small n an "
            "iteration is a chain of dependent sums, so its latency rather than its count sets "
            "the time.\n\n"
         << md.str()
         << "\n## The bounded method where no bound is active\n\n"
            "valley_minimize with VALLEY_LBFGSB (memory 6, the same tests off and cap) on the "
            "same problems, timed in the same interleaved repeats as the table above: every bound "
            "infinite, and every bound finite but far from the path (-100 <= x_i <= 100; neither "
            "path leaves |x_i| < 3), the bound arrays made with the start point, outside the "
            "timed runs. The first iteration's gradient path does reach the box: its Cauchy point "
            "walks the breakpoints (on extended Rosenbrock, whose start repeats one pair, half of "
            "them at once). The ratio is the median of the per-repeat ratios to valley's L-BFGS. "
            "Each run allocates its storage afresh and frees it as it ends; where a run's "
            "storage exceeds the C library's trim threshold (glibc: 128 KiB, crossed near "
            "n = 1000), the freed memory is returned to the system and the next run faults it "
            "in again, page by page, which weighs most where K is small (Rosenbrock, K = 20) "
            "and on the method with the larger storage.\n\n"
         << bmd.str()
         << "\n## The C++ front end\n\n"
            "The same L-BFGS runs through valley.hpp's valley::minimize (the objective and the "
            "gradient as closures, the front end's progress callback set, as it always is), timed "
            "in the same repeats beside valley_minimize: the front end's own cost per iteration, "
            "its reports included.\n\n"
         << cmd.str();
  }
  if (smoke) std::printf("smoke: %d runs that did not make their K iterations\n", failed);
  return failed == 0 ? 0 : 1;
}
