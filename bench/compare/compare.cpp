// valley_compare: every method of valley (plain and through Restart), the
// C++ front end's valley::solve, and the peer minimisers of GSL multimin,
// NLopt, liblbfgs and Ceres' GradientProblemSolver on the
// Moré-Garbow-Hillstrom problems, with one evaluation count, one accuracy aim
// and one budget for all. Rows made elsewhere (scipy's BFGS and L-BFGS-B, by
// bench/compare/scipy_rows.py) are merged with --extra-rows, and
// --scipy-blas names the file where that script said which BLAS scipy ran
// on. Writes
// compare.csv, compare.md and profile.png (a Dolan-Moré performance profile
// of evaluations) into the output directory.
//
// Usage: valley_compare [--out DIR] [--smoke] [--jobs N] [--time-limit SEC]
//                       [--extra-rows FILE FAMILY] [--scipy-blas FILE]
//
// The settings are described in docs/benchmarks/compare.md, which this
// program writes; kSettings below is the one place they are fixed.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mgh.h"
#include "mgh_solved.h"
#include "valley.h"
#include "valley.hpp"

#ifdef VALLEY_HAVE_GSL
#include <gsl/gsl_errno.h>
#include <gsl/gsl_multimin.h>
#endif
#ifdef VALLEY_HAVE_NLOPT
#include <nlopt.h>
#endif
#ifdef VALLEY_HAVE_LBFGS
#include <lbfgs.h>
#endif
#ifdef VALLEY_HAVE_CERES
#include <ceres/first_order_function.h>
#include <ceres/gradient_problem.h>
#include <ceres/gradient_problem_solver.h>
#include <ceres/iteration_callback.h>
#include <glog/logging.h>
#endif

#ifndef VALLEY_GNUPLOT
#define VALLEY_GNUPLOT "gnuplot"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// ---- Settings shared by every method -----------------------------------

// The accuracy aim: valley's two tests, which the peers are given in their
// own terms. A coordinate has settled when its last step is below kTolX
// (relative where |x_i| > 1); the value has settled when its last change is
// below kTolF (relative where |f| > 1).
constexpr double kTolX = 1e-10;
constexpr double kTolF = 1e-12;
// Evaluations allowed per run: 10000 * max(10, n). The run ends at the
// method's next chance to stop once the budget is spent, so a run may go a
// little past it (by at most one Hessian for Newton).
long budget_for(int n) { return 10000L * std::max(10, n); }
long budget_for_smoke(int n) { return 2000L * std::max(10, n); }
// Solved: f - f* <= mgh::kSolvedTol * max(1, |f*|), with the allowance
// for the published values' rounding of mgh::solved_tolerance
// (tests/problems/mgh_solved.h, the rule bench/verdict shares).
// First step along a direction: valley's fixed 0.1; GSL's line searches get
// the same first step; the simplex methods an initial simplex of
// 0.1 * max(1, |x0_i|) along each axis.
constexpr double kFirstStep = 0.1;
// The gradient-based peers' differences: forward, as valley's own
// gradient-based rows take them (VALLEY_DIFFERENCES_FORWARD), at the step
// kForwardFactor·max(1, |x_i|).
const double kForwardFactor = std::sqrt(std::numeric_limits<double>::epsilon());

// ---- The counted objective ----------------------------------------------

struct Counter {
  const mgh::Problem *problem = nullptr;
  long evaluations = 0;  // every call of the objective, the gradients' included
  long budget = 0;
  Clock::time_point deadline;
  bool exhausted = false;  // budget or wall time spent
  bool out_of_time = false;
  double last = 0.0;  // the last value evaluated
  std::function<void()> on_exhausted;  // tells the running method to stop
};
Counter g_counter;

// Once the budget (or the wall time) is spent, the running method is told to
// stop, and it stops at its next chance: for valley at its next iteration
// gate, for NLopt at once, for GSL after the current iteration. Until then the
// objective goes on evaluating and counting, so that every decision the method
// makes rests on true values. Answering with a stand-in value instead (the
// last one, or +inf) lets the methods act on values of points never
// evaluated: a line search that sees one value everywhere doubles its step
// until it overflows, and the point ends at infinity or NaN.
double counted(const double *x) {
  Counter &c = g_counter;
  ++c.evaluations;
  c.last = c.problem->value(x);
  if (!c.exhausted && (c.evaluations >= c.budget ||
      ((c.evaluations & 63) == 0 && Clock::now() > c.deadline))) {
    c.exhausted = true;
    c.out_of_time = c.evaluations < c.budget;
    if (c.on_exhausted) c.on_exhausted();
  }
  return c.last;
}

double ValleyObjective(double *x) { return counted(x); }

// The gradient given to the gradient-based peers: the forward differences of
// valley's rows with forward differences (BFGS, L-BFGS, nonlinear CG,
// Newton-CG and solve's first stage), step for step: the step
// sqrt(eps)·max(1, |x_i|), the quotient over the represented step
// (x_i + h) - x_i, the points visited in coordinate order at a scratch copy.
// fx is f at x: every peer asks for the value and the gradient together
// (GSL's fdf, NLopt, liblbfgs, Ceres), so a gradient costs n evaluations, as
// in valley's runs where the value at the point is known; GSL's df alone
// takes f(x) first, n + 1. Unused when no peer library was found.
//
// The peers' rows marked "(central differences)" get the central
// differences of solve's second stage (VALLEY_DIFFERENCES_SCALED) instead:
// the step cbrt(eps)·max(1, |x_i|), f(x - h e_i) then f(x + h e_i), the
// quotient over the represented width, 2n evaluations.
bool g_central = false;
const double kCentralFactor = std::cbrt(std::numeric_limits<double>::epsilon());
[[maybe_unused]] void fd_gradient(const double *x, double fx, double *g, int n) {
  std::vector<double> p(x, x + n);
  for (int i = 0; i < n; ++i) {
    if (g_central) {
      const double h = kCentralFactor * std::max(1.0, std::fabs(x[i]));
      const double below = x[i] - h, above = x[i] + h;
      p[i] = below;
      const double f_below = counted(p.data());
      p[i] = above;
      const double f_above = counted(p.data());
      p[i] = x[i];
      g[i] = (f_above - f_below) / (above - below);
      continue;
    }
    const double above = x[i] + kForwardFactor * std::max(1.0, std::fabs(x[i]));
    p[i] = above;
    const double f_above = counted(p.data());
    p[i] = x[i];
    g[i] = (f_above - fx) / (above - x[i]);
  }
}

// ---- Runs ----------------------------------------------------------------

struct Run {
  int problem_index = 0;
  std::string method;
  double f = 0.0;         // f at the final point, evaluated afresh (not counted)
  double returned = 0.0;  // the value the method returned for that point
  long evaluations = 0;
  long iterations = 0;
  int error = 0;
  double seconds = 0.0;
  std::string stop;  // "own test", "budget", "time"
  std::vector<double> x;
};

struct Method {
  std::string name;
  std::string family;  // valley, GSL, NLopt
  // Empty for rows read with --extra-rows.
  std::function<void(const mgh::Problem &, std::vector<double> &, Run &)> run;
  // A gradient-based peer, given fd_gradient: run once with forward and
  // once with central differences (add_difference_rows).
  bool peer_gradient = false;
};

// The stopping tests of the GSL loops (unused without GSL).
[[maybe_unused]] bool is_small(double step, double x, double tol) {
  return std::fabs(x) > 1 ? std::fabs(step / x) < tol : std::fabs(step) < tol;
}
[[maybe_unused]] bool value_settled(double before, double after) {
  return std::fabs(before) > 1 ? std::fabs((before - after) / before) < kTolF
                               : std::fabs(before - after) < kTolF;
}

void add_valley(std::vector<Method> &methods) {
  struct Entry {
    const char *name;
    MinimizeMethod fn;
  };
  static const Entry entries[] = {{"Rosen", Rosen},       {"Reeves", Reeves},
                                  {"Pshenichny", Pshenichny}, {"SDescent", SDescent},
                                  {"Davidon", Davidon},   {"Fletcher", Fletcher},
                                  {"Broyden", Broyden},   {"Newton", Newton}};
  for (bool restart : {false, true}) {
    for (const Entry &e : entries) {
      MinimizeMethod fn = e.fn;
      methods.push_back({restart ? std::string("Restart(") + e.name + ")" : e.name, "valley",
                         [fn, restart](const mgh::Problem &p, std::vector<double> &x, Run &r) {
                           SetGrad(Grad);
                           SetHesse(Hesse);
                           SetMaxIteration(0);  // the evaluation budget bounds the run
                           AllowMinimize();
                           g_counter.on_exhausted = [] { StopMinimize(); };
                           r.returned = restart ? Restart(fn, ValleyObjective, x.data(), p.n,
                                                          kTolX, kTolF)
                                                : fn(ValleyObjective, x.data(), p.n, kTolX,
                                                     kTolF);
                           r.iterations = GetIteration();
                           r.error = GetError();
                           AllowMinimize();
                         }});
    }
  }
}

// One front-end call with the same tolerances as the methods above and the
// same stop at the budget: the run's own stop flag, since front-end runs do
// not read the legacy latch (the status is then stopped, the end
// stop_request). call(objective, x, options) makes the call.
template <class Call>
void front_end_run(std::vector<double> &x, Run &r, Call &&call,
                   valley::differences differences = valley::options{}.differences) {
  int stop = 0;
  g_counter.on_exhausted = [&stop] { valley_request_stop(&stop); };
  valley::options o;
  o.tol_x = kTolX;
  o.tol_f = kTolF;
  o.stop = &stop;
  o.differences = differences;
  const valley::result res = call([](valley::point p) { return counted(p.data()); }, x, o);
  g_counter.on_exhausted = nullptr;
  r.returned = res.value;
  r.iterations = res.iterations;
  r.error = static_cast<int>(res.status);
}

// valley::solve, and BFGS, L-BFGS, nonlinear CG and Newton-CG with their
// strong Wolfe search by themselves, with the forward differences a scipy
// user gets by default (Newton-CG's products differences of those
// gradients).
void add_solve(std::vector<Method> &methods) {
  methods.push_back({"valley::solve", "valley", [](const mgh::Problem &, std::vector<double> &x, Run &r) {
    front_end_run(x, r, [](auto &&f, std::vector<double> &p, const valley::options &o) {
      return valley::solve(f, p, o);
    });
  }});
  const std::pair<valley::method, const char *> wolfe[] = {
      {valley::method::bfgs, "BFGS (forward differences)"},
      {valley::method::lbfgs, "L-BFGS (forward differences)"},
      {valley::method::nonlinear_cg, "nonlinear CG (forward differences)"},
      {valley::method::newton_cg, "Newton-CG (forward differences)"}};
  for (const auto &[m, name] : wolfe) {
    methods.push_back({name, "valley", [m](const mgh::Problem &, std::vector<double> &x, Run &r) {
      front_end_run(
          x, r,
          [m](auto &&f, std::vector<double> &p, const valley::options &o) {
            return valley::minimize(m, f, p, o);
          },
          valley::differences::forward);
    }});
  }
}

#ifdef VALLEY_HAVE_GSL
double gsl_f(const gsl_vector *v, void *) { return counted(v->data); }
void gsl_df(const gsl_vector *v, void *, gsl_vector *g) {
  // The value at x only where the forward differences need it.
  fd_gradient(v->data, g_central ? 0.0 : counted(v->data), g->data, static_cast<int>(v->size));
}
void gsl_fdf(const gsl_vector *v, void *, double *f, gsl_vector *g) {
  *f = counted(v->data);
  fd_gradient(v->data, *f, g->data, static_cast<int>(v->size));
}

void add_gsl(std::vector<Method> &methods) {
  gsl_set_error_handler_off();
  struct Entry {
    const char *name;
    const gsl_multimin_fdfminimizer_type *type;
  };
  const Entry entries[] = {{"gsl conjugate_fr", gsl_multimin_fdfminimizer_conjugate_fr},
                           {"gsl conjugate_pr", gsl_multimin_fdfminimizer_conjugate_pr},
                           {"gsl steepest_descent", gsl_multimin_fdfminimizer_steepest_descent},
                           {"gsl vector_bfgs2", gsl_multimin_fdfminimizer_vector_bfgs2}};
  for (const Entry &e : entries) {
    const gsl_multimin_fdfminimizer_type *type = e.type;
    methods.push_back({e.name, "GSL", [type](const mgh::Problem &p, std::vector<double> &x, Run &r) {
      const int n = p.n;
      gsl_multimin_function_fdf fdf{gsl_f, gsl_df, gsl_fdf, static_cast<size_t>(n), nullptr};
      gsl_vector *v = gsl_vector_alloc(n);
      for (int i = 0; i < n; ++i) gsl_vector_set(v, i, x[i]);
      gsl_multimin_fdfminimizer *s = gsl_multimin_fdfminimizer_alloc(type, n);
      // The line-minimisation tolerance GSL's manual recommends, 0.1.
      int status = gsl_multimin_fdfminimizer_set(s, &fdf, v, kFirstStep, 0.1);
      long iterations = 0;
      double before = s->f;
      while (status == GSL_SUCCESS && !g_counter.exhausted) {
        ++iterations;
        status = gsl_multimin_fdfminimizer_iterate(s);
        if (status != GSL_SUCCESS) break;
        bool all_small = true;
        for (int i = 0; i < n; ++i) {
          all_small = all_small && is_small(gsl_vector_get(s->dx, i), gsl_vector_get(s->x, i), kTolX);
        }
        if (value_settled(before, s->f) || all_small) break;
        before = s->f;
      }
      for (int i = 0; i < n; ++i) x[i] = gsl_vector_get(s->x, i);
      r.returned = s->f;
      r.iterations = iterations;
      r.error = status;
      gsl_multimin_fdfminimizer_free(s);
      gsl_vector_free(v);
    }});
    methods.back().peer_gradient = true;
  }
  methods.push_back({"gsl nmsimplex2", "GSL", [](const mgh::Problem &p, std::vector<double> &x, Run &r) {
    const int n = p.n;
    gsl_multimin_function fn{gsl_f, static_cast<size_t>(n), nullptr};
    gsl_vector *v = gsl_vector_alloc(n), *step = gsl_vector_alloc(n);
    double scale = 1.0;
    for (int i = 0; i < n; ++i) {
      gsl_vector_set(v, i, x[i]);
      gsl_vector_set(step, i, kFirstStep * std::max(1.0, std::fabs(x[i])));
      scale = std::max(scale, std::fabs(x[i]));
    }
    gsl_multimin_fminimizer *s = gsl_multimin_fminimizer_alloc(gsl_multimin_fminimizer_nmsimplex2, n);
    int status = gsl_multimin_fminimizer_set(s, &fn, v, step);
    long iterations = 0;
    while (status == GSL_SUCCESS && !g_counter.exhausted) {
      ++iterations;
      status = gsl_multimin_fminimizer_iterate(s);
      if (status != GSL_SUCCESS) break;
      // The simplex has settled when its size is below the coordinate
      // tolerance, relative to the largest coordinate where that exceeds 1.
      scale = 1.0;
      for (int i = 0; i < n; ++i) scale = std::max(scale, std::fabs(gsl_vector_get(s->x, i)));
      if (gsl_multimin_test_size(gsl_multimin_fminimizer_size(s), kTolX * scale) == GSL_SUCCESS) break;
    }
    for (int i = 0; i < n; ++i) x[i] = gsl_vector_get(s->x, i);
    r.returned = s->fval;
    r.iterations = iterations;
    r.error = status;
    gsl_multimin_fminimizer_free(s);
    gsl_vector_free(step);
    gsl_vector_free(v);
  }});
}
#endif

#ifdef VALLEY_HAVE_NLOPT
nlopt_opt g_nlopt = nullptr;
double nlopt_f(unsigned n, const double *x, double *grad, void *) {
  const double f = counted(x);
  if (grad != nullptr) fd_gradient(x, f, grad, static_cast<int>(n));
  return f;
}

void add_nlopt(std::vector<Method> &methods, double time_limit) {
  struct Entry {
    const char *name;
    nlopt_algorithm algorithm;
    bool derivative_free;
  };
  const Entry entries[] = {{"nlopt LD_LBFGS", NLOPT_LD_LBFGS, false},
                           {"nlopt LD_TNEWTON_PRECOND_RESTART", NLOPT_LD_TNEWTON_PRECOND_RESTART, false},
                           {"nlopt LN_PRAXIS", NLOPT_LN_PRAXIS, true},
                           {"nlopt LN_SBPLX", NLOPT_LN_SBPLX, true},
                           {"nlopt LN_NELDERMEAD", NLOPT_LN_NELDERMEAD, true}};
  for (const Entry &e : entries) {
    const nlopt_algorithm algorithm = e.algorithm;
    const bool derivative_free = e.derivative_free;
    methods.push_back({e.name, "NLopt", [=](const mgh::Problem &p, std::vector<double> &x, Run &r) {
      const unsigned n = static_cast<unsigned>(p.n);
      nlopt_opt opt = nlopt_create(algorithm, n);
      g_nlopt = opt;
      g_counter.on_exhausted = [] { nlopt_force_stop(g_nlopt); };
      nlopt_set_min_objective(opt, nlopt_f, nullptr);
      // NLopt stops when any one test holds: relative or absolute, as the
      // aim is relative for large magnitudes and absolute for small ones.
      nlopt_set_ftol_rel(opt, kTolF);
      nlopt_set_ftol_abs(opt, kTolF);
      nlopt_set_xtol_rel(opt, kTolX);
      nlopt_set_xtol_abs1(opt, kTolX);
      nlopt_set_maxtime(opt, time_limit);
      if (derivative_free) {
        std::vector<double> step(n);
        for (unsigned i = 0; i < n; ++i) step[i] = kFirstStep * std::max(1.0, std::fabs(x[i]));
        nlopt_set_initial_step(opt, step.data());
      }
      double f = 0.0;
      const nlopt_result result = nlopt_optimize(opt, x.data(), &f);
      r.returned = f;
      r.iterations = nlopt_get_numevals(opt);  // NLopt counts objective calls, not iterations
      r.error = static_cast<int>(result);
      nlopt_destroy(opt);
      g_nlopt = nullptr;
    }});
    methods.back().peer_gradient = !derivative_free;
  }
}
#endif

#ifdef VALLEY_HAVE_LBFGS
// liblbfgs has a value test of its own (delta over past iterations) but no
// test of the coordinate steps; the progress callback, which sees every
// iterate, applies that one as the GSL loops do, and stops the run at the
// budget. prev is the iterate before the one reported.
struct LbfgsRun {
  std::vector<double> prev;
  long iterations = 0;
};
// What the progress callback returns to end a run, and lbfgs() then returns
// as its status: values of liblbfgs' own codes would make the rows'
// error column ambiguous (its value test ends with LBFGS_STOP = 1).
constexpr int kLbfgsStepTest = 100;
constexpr int kLbfgsBudget = 101;
lbfgsfloatval_t lbfgs_evaluate(void *, const lbfgsfloatval_t *x, lbfgsfloatval_t *g, const int n,
                               const lbfgsfloatval_t) {
  const double f = counted(x);
  fd_gradient(x, f, g, n);
  return f;
}
int lbfgs_progress(void *instance, const lbfgsfloatval_t *x, const lbfgsfloatval_t *,
                   const lbfgsfloatval_t, const lbfgsfloatval_t, const lbfgsfloatval_t,
                   const lbfgsfloatval_t, int n, int k, int) {
  LbfgsRun &run = *static_cast<LbfgsRun *>(instance);
  run.iterations = k;
  bool all_small = true;
  for (int i = 0; i < n; ++i) {
    all_small = all_small && is_small(x[i] - run.prev[i], x[i], kTolX);
    run.prev[i] = x[i];
  }
  return g_counter.exhausted ? kLbfgsBudget : all_small ? kLbfgsStepTest : 0;
}

void add_lbfgs(std::vector<Method> &methods) {
  methods.push_back({"liblbfgs L-BFGS", "liblbfgs", [](const mgh::Problem &p, std::vector<double> &x, Run &r) {
    lbfgs_parameter_t param;
    lbfgs_parameter_init(&param);  // m = 6, More-Thuente line search, 40 trials at most
    // Its gradient test, ||g|| < epsilon * max(1, ||x||), is not among the
    // aim's tests: off (only a zero gradient passes).
    param.epsilon = 0.0;
    // Its value test, (f_{k-1} - f_k) / f_k < delta, the aim's kTolF over
    // one iteration; it is relative at every magnitude of f.
    param.past = 1;
    param.delta = kTolF;
    param.max_iterations = 0;  // none: the evaluation budget is the cap
    LbfgsRun run;
    run.prev = x;
    double f = 0.0;
    // On a failed line search liblbfgs puts the last iterate back into x;
    // on a stop from the progress callback x is the iterate reported.
    const int status = lbfgs(p.n, x.data(), &f, lbfgs_evaluate, lbfgs_progress, &run, &param);
    r.returned = f;
    r.iterations = run.iterations;
    r.error = status;
  }});
  methods.back().peer_gradient = true;
}
#endif

#ifdef VALLEY_HAVE_CERES
class CeresObjective final : public ceres::FirstOrderFunction {
 public:
  explicit CeresObjective(int n) : n_(n) {}
  bool Evaluate(const double *x, double *cost, double *gradient) const override {
    *cost = counted(x);
    if (gradient != nullptr) fd_gradient(x, *cost, gradient, n_);
    return true;
  }
  int NumParameters() const override { return n_; }

 private:
  int n_;
};

// Ends the run at the budget. SOLVER_TERMINATE_SUCCESSFULLY, not
// SOLVER_ABORT: Ceres copies its point back to the caller only for a
// usable solution, and an aborted run's is not.
class CeresBudget final : public ceres::IterationCallback {
 public:
  ceres::CallbackReturnType operator()(const ceres::IterationSummary &) override {
    return g_counter.exhausted ? ceres::SOLVER_TERMINATE_SUCCESSFULLY : ceres::SOLVER_CONTINUE;
  }
};

void add_ceres(std::vector<Method> &methods, double time_limit) {
  // glog: nothing below FATAL is written, and without InitGoogleLogging
  // nothing goes to log files either; Ceres' warnings about failed line
  // searches would otherwise fill the terminal.
  FLAGS_minloglevel = google::GLOG_FATAL;
  struct Entry {
    const char *name;
    ceres::LineSearchDirectionType direction;
  };
  const Entry entries[] = {{"ceres LBFGS", ceres::LBFGS}, {"ceres BFGS", ceres::BFGS}};
  for (const Entry &e : entries) {
    const ceres::LineSearchDirectionType direction = e.direction;
    methods.push_back({e.name, "Ceres", [direction, time_limit](const mgh::Problem &p, std::vector<double> &x, Run &r) {
      ceres::GradientProblem problem(new CeresObjective(p.n));  // takes ownership
      CeresBudget budget;
      ceres::GradientProblemSolver::Options o;
      o.line_search_direction_type = direction;  // Wolfe line search, rank 20 for LBFGS: defaults
      // Ceres' value test, |f_k - f_{k-1}| < tol * f_{k-1}, and its step
      // test, ||dx||_2 <= tol * (||x||_2 + tol), at the aim's tolerances; its
      // gradient test (max |g_i| below a tolerance) is not among the aim's.
      o.function_tolerance = kTolF;
      o.parameter_tolerance = kTolX;
      o.gradient_tolerance = 0.0;
      o.max_num_iterations = std::numeric_limits<int>::max();
      o.max_solver_time_in_seconds = time_limit;
      o.logging_type = ceres::SILENT;
      o.minimizer_progress_to_stdout = false;
      // The point of every accepted iteration goes back into x, so that a
      // run ending in a failure (not a usable solution: Ceres would leave
      // x at the start) still leaves its last iterate there.
      o.update_state_every_iteration = true;
      o.callbacks.push_back(&budget);
      ceres::GradientProblemSolver::Summary summary;
      ceres::Solve(o, problem, x.data(), &summary);
      r.returned = summary.final_cost;
      r.iterations = summary.iterations.empty() ? 0 : static_cast<long>(summary.iterations.size()) - 1;
      r.error = static_cast<int>(summary.termination_type);
    }});
    methods.back().peer_gradient = true;
  }
}
#endif

// Each gradient-based peer twice: its row with forward differences (the
// name as it was), and a row "NAME (central differences)" right after it.
void add_difference_rows(std::vector<Method> &methods) {
  std::vector<Method> all;
  for (Method &m : methods) {
    if (!m.peer_gradient) {
      all.push_back(std::move(m));
      continue;
    }
    auto inner = m.run;
    Method central = m;
    m.run = [inner](const mgh::Problem &p, std::vector<double> &x, Run &r) {
      g_central = false;
      inner(p, x, r);
    };
    central.name += " (central differences)";
    central.run = [inner](const mgh::Problem &p, std::vector<double> &x, Run &r) {
      g_central = true;
      inner(p, x, r);
      g_central = false;
    };
    all.push_back(std::move(m));
    all.push_back(std::move(central));
  }
  methods = std::move(all);
}

Run run_one(const Method &m, const mgh::Problem &p, int index, long budget, double time_limit) {
  Run r;
  r.problem_index = index;
  r.method = m.name;
  std::vector<double> x = p.x0;
  g_counter = Counter{};
  g_counter.problem = &p;
  g_counter.budget = budget;
  const auto start = Clock::now();
  g_counter.deadline = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(time_limit));
  m.run(p, x, r);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.evaluations = g_counter.evaluations;
  r.stop = !g_counter.exhausted ? "own test" : g_counter.out_of_time ? "time" : "budget";
  r.f = p.value(x);
  r.x = x;
  g_counter = Counter{};
  return r;
}

// ---- Output ----------------------------------------------------------------

std::string fmt(double v, int digits = 9) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

std::string csv_quote(const std::string &s) {
  if (s.find_first_of(",\"") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

std::string serialise(const Run &r) {
  std::ostringstream o;
  o << r.problem_index << '\t' << r.method << '\t' << fmt(r.f, 17) << '\t' << fmt(r.returned, 17)
    << '\t' << r.evaluations << '\t' << r.iterations << '\t' << r.error << '\t'
    << fmt(r.seconds, 6) << '\t' << r.stop << '\n';
  return o.str();
}

bool deserialise(const std::string &line, Run &r) {
  std::istringstream in(line);
  std::string field;
  std::vector<std::string> f;
  while (std::getline(in, field, '\t')) f.push_back(field);
  if (f.size() != 9) return false;
  r.problem_index = std::stoi(f[0]);
  r.method = f[1];
  r.f = std::strtod(f[2].c_str(), nullptr);
  r.returned = std::strtod(f[3].c_str(), nullptr);
  r.evaluations = std::stol(f[4]);
  r.iterations = std::stol(f[5]);
  r.error = std::stoi(f[6]);
  r.seconds = std::strtod(f[7].c_str(), nullptr);
  r.stop = f[8];
  return true;
}

double median(std::vector<double> v) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(v.begin(), v.end());
  const size_t k = v.size() / 2;
  return v.size() % 2 ? v[k] : 0.5 * (v[k - 1] + v[k]);
}

int usage(const char *argv0) {
  std::fprintf(stderr,
               "usage: %s [--out DIR] [--smoke] [--jobs N] [--time-limit SECONDS] "
               "[--extra-rows FILE FAMILY] [--scipy-blas FILE] [--only NAME[,NAME...]]\n",
               argv0);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::filesystem::path out = "docs/benchmarks";
  bool smoke = false;
  int jobs = 1;
  double time_limit = 60.0;
  std::vector<std::pair<std::string, std::string>> extra_files;  // (file, family)
  std::string only;  // comma-separated method names to run; empty: all
  std::string scipy_blas;  // the BLAS scipy_rows.py found loaded; empty: not known
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--smoke") {
      smoke = true;
    } else if (a == "--jobs" && i + 1 < argc) {
      jobs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--time-limit" && i + 1 < argc) {
      time_limit = std::atof(argv[++i]);
    } else if (a == "--extra-rows" && i + 2 < argc) {
      extra_files.emplace_back(argv[i + 1], argv[i + 2]);
      i += 2;
    } else if (a == "--scipy-blas" && i + 1 < argc) {
      std::ifstream in(argv[++i]);
      if (!in || !std::getline(in, scipy_blas)) {
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return 1;
      }
    } else if (a == "--only" && i + 1 < argc) {
      only = "," + std::string(argv[++i]) + ",";
    } else {
      return usage(argv[0]);
    }
  }
  if (smoke) time_limit = std::min(time_limit, 10.0);

  std::vector<Method> methods;
  add_valley(methods);
  add_solve(methods);
#ifdef VALLEY_HAVE_GSL
  add_gsl(methods);
#endif
#ifdef VALLEY_HAVE_NLOPT
  add_nlopt(methods, time_limit);
#endif
#ifdef VALLEY_HAVE_LBFGS
  add_lbfgs(methods);
#endif
#ifdef VALLEY_HAVE_CERES
  add_ceres(methods, time_limit);
#endif
  add_difference_rows(methods);
  if (!only.empty())
    std::erase_if(methods, [&](const Method &m) { return only.find("," + m.name + ",") == std::string::npos; });
  const std::vector<mgh::Problem> problems = smoke ? mgh::smoke_set() : mgh::benchmark_set();
  // Rows made by another program on the same problem set, one method per
  // name, each becoming a method of the given family that is not run here.
  std::vector<Run> extra_runs;
  for (const auto &[file, family] : extra_files) {
    std::ifstream in(file);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    std::string line;
    while (std::getline(in, line)) {
      Run r;
      if (!deserialise(line, r) || r.problem_index < 0 ||
          static_cast<size_t>(r.problem_index) >= problems.size()) {
        std::fprintf(stderr, "%s: not a run of this problem set: %s\n", file.c_str(), line.c_str());
        return 1;
      }
      if (std::none_of(methods.begin(), methods.end(), [&](const Method &m) { return m.name == r.method; }))
        methods.push_back({r.method, family, nullptr});
      extra_runs.push_back(r);
    }
  }
  const size_t P = problems.size(), M = methods.size();

  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }

  // Runs: problem by problem; with --jobs N, N worker processes take the
  // problems in turn (the library keeps one run state per process), each
  // writing its runs to a file of its own.
  const std::filesystem::path work = out / ".compare-work";
  std::filesystem::create_directories(work);
  std::vector<pid_t> workers;
  for (int w = 0; w < jobs; ++w) {
    std::fflush(nullptr);
    const pid_t pid = jobs == 1 ? 0 : fork();
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    if (pid == 0) {
      std::ofstream part(work / ("part" + std::to_string(w)));
      for (size_t k = w; k < P; k += jobs) {
        const mgh::Problem &p = problems[k];
        const long budget = smoke ? budget_for_smoke(p.n) : budget_for(p.n);
        for (const Method &m : methods) {
          if (!m.run) continue;
          const Run r = run_one(m, p, static_cast<int>(k), budget, time_limit);
          part << serialise(r);
          part.flush();
        }
        std::fprintf(stderr, "[%d] %s done\n", w, p.label().c_str());
      }
      if (jobs > 1) _exit(part ? 0 : 1);
      break;
    }
    workers.push_back(pid);
  }
  for (pid_t pid : workers) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "a worker failed (status %d)\n", status);
      return 1;
    }
  }
  std::vector<Run> runs;
  for (int w = 0; w < jobs; ++w) {
    std::ifstream part(work / ("part" + std::to_string(w)));
    std::string line;
    while (std::getline(part, line)) {
      Run r;
      if (deserialise(line, r)) runs.push_back(r);
    }
  }
  std::filesystem::remove_all(work);
  runs.insert(runs.end(), extra_runs.begin(), extra_runs.end());
  if (runs.size() != P * M) {
    std::fprintf(stderr, "expected %zu runs, got %zu\n", P * M, runs.size());
    return 1;
  }
  std::map<std::string, size_t> method_index;
  for (size_t j = 0; j < M; ++j) method_index[methods[j].name] = j;
  std::sort(runs.begin(), runs.end(), [&](const Run &a, const Run &b) {
    return a.problem_index != b.problem_index ? a.problem_index < b.problem_index
                                              : method_index[a.method] < method_index[b.method];
  });
  auto at = [&](size_t p, size_t j) -> const Run & { return runs[p * M + j]; };
  for (size_t p = 0; p < P; ++p) {
    for (size_t j = 0; j < M; ++j) {
      if (at(p, j).problem_index != static_cast<int>(p) || at(p, j).method != methods[j].name) {
        std::fprintf(stderr, "no run, or more than one, of %s on %s\n", methods[j].name.c_str(),
                     problems[p].label().c_str());
        return 1;
      }
    }
  }

  // f* of each problem: the published one, or the lowest value any run
  // reached where the paper gives none at that n.
  std::vector<double> fstar(P);
  std::vector<bool> published(P);
  for (size_t p = 0; p < P; ++p) {
    published[p] = !std::isnan(problems[p].fstar);
    double best = std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < M; ++j) {
      if (std::isfinite(at(p, j).f)) best = std::min(best, at(p, j).f);
    }
    fstar[p] = published[p] ? problems[p].fstar : best;
  }
  // The tolerance allows for the rounding of the paper's six digits
  // (mgh::solved_tolerance).
  auto solved_tolerance = [&](size_t p) {
    return mgh::solved_tolerance(problems[p], fstar[p], published[p]);
  };

  std::vector<std::vector<bool>> solved(P, std::vector<bool>(M));
  for (size_t p = 0; p < P; ++p) {
    for (size_t j = 0; j < M; ++j) {
      const double f = at(p, j).f;
      solved[p][j] = std::isfinite(f) && f - fstar[p] <= solved_tolerance(p);
    }
  }

  // CSV of every run.
  {
    std::ofstream csv(out / "compare.csv");
    csv << "problem,number,n,m,method,family,f,fstar,fstar_source,returned,evaluations,"
           "iterations,error,seconds,stop,solved\n";
    for (size_t p = 0; p < P; ++p) {
      for (size_t j = 0; j < M; ++j) {
        const Run &r = at(p, j);
        csv << csv_quote(problems[p].name) << ',' << problems[p].number << ',' << problems[p].n << ','
            << problems[p].m << ',' << csv_quote(r.method) << ',' << methods[j].family << ','
            << fmt(r.f, 10) << ',' << fmt(fstar[p], 10) << ',' << (published[p] ? "published" : "best run")
            << ',' << fmt(r.returned, 10) << ',' << r.evaluations << ',' << r.iterations << ','
            << r.error << ',' << fmt(r.seconds, 4) << ',' << r.stop << ',' << (solved[p][j] ? 1 : 0)
            << '\n';
      }
    }
  }

  // Problems every compared method solves.
  std::vector<size_t> common;
  for (size_t p = 0; p < P; ++p) {
    if (std::all_of(solved[p].begin(), solved[p].end(), [](bool b) { return b; })) common.push_back(p);
  }
  // And those the best of valley's methods and the best peer both solve,
  // for a second, larger basis of comparison.
  {
    std::ofstream md(out / "compare.md");
    md << "# valley against GSL multimin, NLopt, liblbfgs, Ceres and scipy on the Moré–Garbow–Hillstrom "
          "problems\n\n";
    md << "Generated by `bench/run_compare.sh` (" << (smoke ? "smoke pass" : "full run") << "): "
       << P << " problem instances, " << M << " methods, " << P * M << " runs. Every run is in "
       << "[compare.csv](compare.csv); the performance profile is [profile.png](profile.png).\n\n";
    md << "## Settings\n\n";
    md << "- Problems: Moré, Garbow and Hillstrom (ACM TOMS 7(1), 1981), f = Σ f_i² from the "
          "standard start point; problems 1–19, Watson at n = 6, 9, 12, the variable-dimension "
          "problems 21–34 at n = 10 (Extended Powell at 12) and n = 100, Chebyquad at n = 10. "
          "Linear functions 32–34 with m = 2n, Gulf with m = 99, Box with m = 10.\n";
    md << "- Evaluations: every call of the objective, those of the finite-difference gradients "
          "included.\n";
    md << "- Derivatives, like for like: no method is given a gradient. Every gradient-based "
          "method gets forward differences at the relative step sqrt(eps)·max(1, |x_i|) = "
       << fmt(kForwardFactor, 6)
       << "·max(1, |x_i|), n evaluations per gradient where the value at the point is known: "
          "valley's BFGS, L-BFGS, nonlinear CG and Newton-CG rows and solve's first stage take "
          "them as `VALLEY_DIFFERENCES_FORWARD`, and GSL's gradient methods, NLopt's LD_LBFGS and "
          "LD_TNEWTON_PRECOND_RESTART, liblbfgs and Ceres get the same formula step for step "
          "(the quotient over the represented step (x_i + h) − x_i; the value at x is the one "
          "the peer asked for with the gradient; GSL's gradient call without the value takes it "
          "first, n + 1). Each of these peers also has a row marked *(central differences)*: "
          "the central differences of solve's second stage, step cbrt(eps)·max(1, |x_i|) = "
       << fmt(kCentralFactor, 6)
       << "·max(1, |x_i|), the lower point first, 2n evaluations per gradient. scipy keeps its own defaults, as a user runs it: BFGS and CG forward "
          "differences (approx_derivative's 2-point rule) at their default absolute step eps = "
          "sqrt(eps) = 1.49e-8 (the relative step above only where x_i + 1.49e-8 rounds to x_i), "
          "the same step as valley's wherever |x_i| ≤ 1; L-BFGS-B forward differences at its default "
          "absolute step 1e-8; scipy Newton-CG, which needs a gradient, is given valley's forward "
          "differences. The exceptions: "
          "valley's eight legacy methods (and their Restart rows) take the legacy interface's "
          "own gradient, Grad, central differences at the fixed step 1e-8 (2n evaluations), and "
          "solve's second stage central differences (2n); Newton's and the final check's "
          "differences are the library's own.\n";
    md << "- Accuracy aim, the same for all: coordinate steps below " << fmt(kTolX)
       << " (relative where |x_i| > 1) or a change of f below " << fmt(kTolF)
       << " (relative where |f| > 1). valley: tolA = " << fmt(kTolX) << ", tolB = " << fmt(kTolF)
       << ". GSL gradient methods: these two tests after each iteration (first step 0.1, line "
          "tolerance 0.1); nmsimplex2: simplex size below " << fmt(kTolX)
       << "·max(1, max|x_i|). NLopt: ftol_rel = ftol_abs = " << fmt(kTolF)
       << ", xtol_rel = xtol_abs = " << fmt(kTolX) << ". Simplex and direction-set peers start with "
          "steps 0.1·max(1, |x0_i|).\n";
    md << "- Caps per run: " << (smoke ? "2000" : "10000") << "·max(10, n) evaluations, "
       << fmt(time_limit) << " s wall time. Once the budget is spent the method is told to stop "
          "(valley: StopMinimize, taking effect at its next iteration gate; NLopt: "
          "nlopt_force_stop; GSL: the driving loop ends after the current iteration); the "
          "objective goes on evaluating until then, so a run may go past the cap by up to one "
          "iteration of the method (a cycle for valley's gradient and quasi-Newton methods), and "
          "every evaluation is counted. valley's iteration limit is off (SetMaxIteration(0)).\n";
    md << "- valley::solve: the library's strategy (src/api/minimize.cpp, docs/cpp.md): L-BFGS "
          "with forward differences; where it does not end by its gradient test, L-BFGS again from "
          "there with central differences; where that does not end by its gradient test and the "
          "final check fails, Rosen from there, and where Rosen's end fails the check too, Rosen "
          "once more from the start, the lower of the two ends standing; tolA = "
       << fmt(kTolX) << ", tolB = " << fmt(kTolF) << ", tol_g = 1e-5 (the default), stopped at "
          "the budget like the other valley rows. BFGS and L-BFGS (forward differences): those "
          "methods alone with the same settings and the scaled forward-difference gradient (n "
          "evaluations per gradient where the value is known).\n";
    md << "- scipy BFGS (when bench/run_compare.sh finds Debian's python3 with scipy): "
          "scipy.optimize.minimize(method=\"BFGS\") as a user runs it, with its default "
          "forward-difference gradient (n evaluations per gradient) and its default gtol = 1e-5; "
          "its iteration cap is lifted so that the budget is the cap. bench/compare/scipy_rows.py "
          "evaluates these same C++ problems through ctypes (libvalley_mgh_c) and a counting "
          "objective that counts every call; at the budget the objective raises and the run's point "
          "is scipy's last iterate.\n";
    md << "- scipy L-BFGS-B, the same way: minimize(method=\"L-BFGS-B\") without bounds, its default "
          "forward-difference gradient (absolute step 1e-8, n evaluations) and default options (m = 10, "
          "ftol = 2.2e-9, gtol = 1e-5, maxls = 20), maxiter and maxfun lifted. Its Fortran core is "
          "driven from a Python loop, so the objective's exception at the budget leaves it at once, "
          "often inside a line search; the run's point is then the last iterate reported to the "
          "callback, not the trial point the core held. After a failed line search the core puts the "
          "last iterate back into x but minimize returns the trial point's value: the table's f is "
          "the value at the returned x, evaluated afresh.\n";
    md << "- BLAS under scipy (its rounding moves scipy's counts): "
       << (scipy_blas.empty() ? std::string("not recorded (no scipy rows in this run)") : scipy_blas)
       << ".\n";
    md << "- liblbfgs L-BFGS (liblbfgs 1.10, Debian's liblbfgs-dev): its defaults, m = 6 pairs and the "
          "Moré–Thuente line search (at most 40 trials, ftol = 1e-4, gtol = 0.9); the forward "
          "differences above. Aim: its value test, (f_{k−1} − f_k)/f_k < delta, with past = 1, "
          "delta = "
       << fmt(kTolF) << " (relative at every magnitude of f, where the aim is absolute below 1); "
          "epsilon = 0, which turns its gradient test ‖g‖ < ε·max(1, ‖x‖) off (only a zero gradient "
          "passes), since the aim has no gradient test; the coordinate-step test, which liblbfgs "
          "lacks, applied in its progress callback to every iterate as for GSL (error column 100). At "
          "the budget the progress callback ends the run at the next iterate (error column 101); "
          "max_iterations = 0 (none). On a failed line search liblbfgs restores the last iterate.\n";
    md << "- Ceres GradientProblemSolver (Debian's libceres-dev), line-search directions LBFGS "
          "(max_lbfgs_rank = 20, its default) and BFGS, Wolfe line search with its defaults; the "
          "forward differences above; single-threaded (the gradient solver takes no thread count, and its runs keep to one thread). Aim: "
          "function_tolerance = "
       << fmt(kTolF) << " (|f_{k−1} − f_k| < tol·f_{k−1}, relative at every magnitude), parameter_tolerance = "
       << fmt(kTolX) << " (‖Δx‖₂ ≤ tol·(‖x‖₂ + tol): the step's 2-norm, not each coordinate), "
          "gradient_tolerance = 0 (its test of max |g_i| is off), max_num_iterations = INT_MAX, "
          "max_solver_time_in_seconds = the wall-time cap. logging_type = SILENT and glog's "
          "minloglevel = FATAL (nothing on the terminal, no log files). update_state_every_iteration = "
          "true, so that a run ending in FAILURE leaves its last iterate (Ceres copies the point back "
          "only for a usable solution); at the budget an IterationCallback ends the run with "
          "SOLVER_TERMINATE_SUCCESSFULLY. The error column is Ceres' TerminationType.\n";
    md << "- f is evaluated afresh at each method's final point. Solved: f − f* ≤ 1e-6·max(1, |f*|), "
          "with the published f*; where the paper gives none at that n (Penalty I and II at "
          "n = 100) f* is the lowest value any run reached. The published values are rounded to six "
          "significant digits, so the tolerance also allows half a unit of the sixth digit, "
          "5e-6·|f*| (it matters only where |f*| > 0.2: Jennrich and Sampson, Meyer, Brown and "
          "Dennis); the linear functions' f* = m − n and the rank-1 formulas are exact.\n";
    md << "- Columns: *solved* out of " << P << "; *median evals (common)*: median evaluations over the "
       << common.size() << " problems that every method solves; *median evals (own)*: over the "
          "problems the method solves; *µs / eval*: total wall time over total evaluations, the "
          "objective's own cost included; *budget/time*: runs ended by a cap.\n\n";
    md << "## Results\n\n";
    md << "| method | family | solved | median evals (common) | median evals (own) | µs / eval | "
          "budget/time |\n|---|---|---|---|---|---|---|\n";
    for (size_t j = 0; j < M; ++j) {
      int count = 0, capped = 0;
      double seconds = 0, evals = 0;
      std::vector<double> own, com;
      for (size_t p = 0; p < P; ++p) {
        const Run &r = at(p, j);
        seconds += r.seconds;
        evals += r.evaluations;
        capped += r.stop != "own test";
        if (solved[p][j]) {
          ++count;
          own.push_back(r.evaluations);
        }
      }
      for (size_t p : common) com.push_back(at(p, j).evaluations);
      const double mc = median(com), mo = median(own);
      md << "| " << methods[j].name << " | " << methods[j].family << " | " << count << " | "
         << (std::isnan(mc) ? "–" : fmt(mc, 6)) << " | " << (std::isnan(mo) ? "–" : fmt(mo, 6))
         << " | " << (evals > 0 ? fmt(1e6 * seconds / evals, 3) : "–") << " | " << capped << " |\n";
    }
    md << "\nProblems every method solves: ";
    for (size_t k = 0; k < common.size(); ++k) md << (k ? ", " : "") << problems[common[k]].label();
    md << (common.empty() ? "none" : "") << ".\n\nProblems no method solves: ";
    bool any = false;
    for (size_t p = 0; p < P; ++p) {
      if (std::none_of(solved[p].begin(), solved[p].end(), [](bool b) { return b; })) {
        md << (any ? ", " : "") << problems[p].label();
        any = true;
      }
    }
    md << (any ? "" : "none") << ".\n\nRuns that end below the published f* by more than the "
          "tolerance (the paper's value is then a local minimum): ";
    any = false;
    for (size_t p = 0; p < P; ++p) {
      if (!published[p]) continue;
      for (size_t j = 0; j < M; ++j) {
        if (at(p, j).f < fstar[p] - solved_tolerance(p)) {
          md << (any ? "; " : "") << problems[p].label() << " by " << methods[j].name << " (f = "
             << fmt(at(p, j).f, 6) << ")";
          any = true;
        }
      }
    }
    md << (any ? "" : "none") << ".\n";

    // valley::solve against scipy's BFGS.
    auto index_of = [&](const std::string &name) {
      for (size_t j = 0; j < M; ++j)
        if (methods[j].name == name) return static_cast<long>(j);
      return -1L;
    };
    const long js = index_of("valley::solve"), jb = index_of("scipy BFGS");
    if (js >= 0) {
      // The base problems: each of the paper's problems once, at the
      // smallest n of the set.
      std::map<int, size_t> smallest;
      for (size_t p = 0; p < P; ++p) {
        auto it = smallest.find(problems[p].number);
        if (it == smallest.end() || problems[p].n < problems[it->second].n) smallest[problems[p].number] = p;
      }
      auto count_solved = [&](size_t j, int &base) {
        int all = 0;
        base = 0;
        for (size_t p = 0; p < P; ++p) all += solved[p][j];
        for (const auto &entry : smallest) base += solved[entry.second][j];
        return all;
      };
      int base_s = 0;
      const int all_s = count_solved(js, base_s);
      std::vector<double> own_s;
      for (size_t p = 0; p < P; ++p)
        if (solved[p][js]) own_s.push_back(at(p, js).evaluations);
      md << "\n## valley::solve\n\nvalley::solve solves " << all_s << " of the " << P
         << " instances and " << base_s << " of the " << smallest.size()
         << " problems at their smallest n, with a median of " << fmt(median(own_s), 6)
         << " evaluations on the instances it solves.";
      if (jb >= 0) {
        int base_b = 0;
        const int all_b = count_solved(jb, base_b);
        std::vector<double> own_b, both_s, both_b, b_on_s;
        for (size_t p = 0; p < P; ++p) {
          if (solved[p][jb]) own_b.push_back(at(p, jb).evaluations);
          if (solved[p][js]) b_on_s.push_back(at(p, jb).evaluations);
          if (solved[p][js] && solved[p][jb]) {
            both_s.push_back(at(p, js).evaluations);
            both_b.push_back(at(p, jb).evaluations);
          }
        }
        md << " scipy's BFGS solves " << all_b << " and " << base_b << ", with a median of "
           << fmt(median(own_b), 6) << " on its own. On the " << both_s.size()
           << " instances both solve the medians are " << fmt(median(both_s), 6)
           << " (valley::solve) and " << fmt(median(both_b), 6)
           << " (scipy BFGS); over the instances valley::solve solves, scipy's runs take a median of "
           << fmt(median(b_on_s), 6) << " evaluations, solved or not.";
      }
      md << "\n";
      // What a user comparing libraries asks: on the instances both solve,
      // whose median
      // is lower.
      // And on the common instances, those every method solves: one set
      // for all, so that solve's median stands beside each peer's.
      std::vector<double> solve_common;
      for (size_t p : common) solve_common.push_back(at(p, js).evaluations);
      md << "\nOn the " << common.size() << " common instances (solved by every method) "
            "valley::solve's median is "
         << (common.empty() ? std::string("–") : fmt(median(solve_common), 6))
         << " evaluations.\n";
      md << "\n| peer | solved, valley::solve / peer | solved by both | median evals on those, "
            "valley::solve | median evals on those, peer | median evals on the "
         << common.size() << " common instances, valley::solve | the same, peer |\n"
            "|---|---|---|---|---|---|---|\n";
      int solve_count = 0;
      for (size_t p = 0; p < P; ++p) solve_count += solved[p][js];
      for (size_t j = 0; j < M; ++j) {
        if (methods[j].family == "valley") continue;
        std::vector<double> mine, theirs, theirs_common;
        int count = 0;
        for (size_t p = 0; p < P; ++p) {
          count += solved[p][j];
          if (solved[p][js] && solved[p][j]) {
            mine.push_back(at(p, js).evaluations);
            theirs.push_back(at(p, j).evaluations);
          }
        }
        for (size_t p : common) theirs_common.push_back(at(p, j).evaluations);
        const bool none = common.empty();
        md << "| " << methods[j].name << " | " << solve_count << " / " << count << " | "
           << mine.size() << " | " << fmt(median(mine), 6) << " | " << fmt(median(theirs), 6)
           << " | " << (none ? std::string("–") : fmt(median(solve_common), 6)) << " | "
           << (none ? std::string("–") : fmt(median(theirs_common), 6)) << " |\n";
      }
    }
  }

  // Dolan-Moré performance profile of evaluations over all problems:
  // rho_s(tau) = share of problems that s solves within tau times the fewest
  // evaluations any method needed.
  bool plotted = false;
  {
    const std::filesystem::path data = out / ".profile-work";
    std::filesystem::create_directories(data);
    double max_ratio = 2.0;
    std::vector<std::vector<double>> ratios(M);
    for (size_t p = 0; p < P; ++p) {
      double best = std::numeric_limits<double>::infinity();
      for (size_t j = 0; j < M; ++j) {
        if (solved[p][j]) best = std::min(best, static_cast<double>(std::max(1L, at(p, j).evaluations)));
      }
      for (size_t j = 0; j < M; ++j) {
        if (!solved[p][j]) continue;
        const double r = std::max(1L, at(p, j).evaluations) / best;
        ratios[j].push_back(r);
        max_ratio = std::max(max_ratio, r);
      }
    }
    const double tau_max = std::log2(max_ratio) * 1.05 + 0.1;
    for (size_t j = 0; j < M; ++j) {
      std::ofstream d(data / ("m" + std::to_string(j) + ".dat"));
      std::vector<double> r = ratios[j];
      std::sort(r.begin(), r.end());
      d << 0.0 << ' ' << 0.0 << '\n';
      for (size_t k = 0; k < r.size(); ++k) {
        d << std::log2(r[k]) << ' ' << static_cast<double>(k + 1) / P << '\n';
      }
      d << tau_max << ' ' << static_cast<double>(r.size()) / P << '\n';
    }
    std::ofstream g(data / "profile.gp");
    g << "set terminal pngcairo size 1600,700 font 'DejaVu Sans,10'\n";
    g << "set output '" << (out / "profile.png").string() << "'\n";
    g << "set multiplot layout 1,2 title 'Performance profile of objective evaluations, " << P
      << " MGH problem instances (Dolan–Moré)'\n";
    g << "set xlabel 'log_2 τ  (evaluations within τ times the fewest of any method)'\n";
    g << "set ylabel 'share of problems solved'\nset yrange [0:1]\nset xrange [0:" << tau_max
      << "]\nset grid\nset key right bottom font ',8'\n";
    // valley's method and its Restart share a colour; the peers have their own.
    static const char *const kColours[] = {
        "#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf",
        "#000000", "#7f7f7f", "#bcbd22", "#393b79", "#ad494a", "#637939", "#8c6d31", "#7b4173",
        "#3182bd", "#e6550d", "#31a354", "#756bb1", "#636363", "#fd8d3c", "#6baed6", "#e7969c"};
    constexpr size_t kColourCount = sizeof kColours / sizeof kColours[0];
    // valley::solve is drawn in black, thicker.
    auto colour = [&](size_t j) {
      if (methods[j].name == "valley::solve") return "#000000";
      size_t k = 0;
      if (methods[j].family == "valley") {
        k = j % 8;
      } else {
        size_t peer = 0;
        for (size_t i = 0; i < j; ++i) peer += methods[i].family != "valley";
        k = 9 + peer % (kColourCount - 9);
      }
      return kColours[k];
    };
    auto plot = [&](const char *title, auto pick) {
      g << "set title '" << title << "'\nplot ";
      bool first = true;
      for (size_t j = 0; j < M; ++j) {
        int style = 0;
        if (!pick(j, style)) continue;
        g << (first ? "" : ", \\\n     ") << "'" << (data / ("m" + std::to_string(j) + ".dat")).string()
          << "' using 1:2 with steps lw " << (methods[j].name == "valley::solve" ? 4 : 2) << " dt " << style << " lc rgb '" << colour(j) << "' title '"
          << methods[j].name << "' noenhanced";
        first = false;
      }
      g << "\n";
    };
    const size_t plain = 8;
    auto is_solve = [&](size_t j) { return methods[j].name == "valley::solve"; };
    plot("valley (solid) against GSL (dashed), NLopt (dotted), scipy (dash-dot), liblbfgs and Ceres "
         "(dash-dot-dot)",
         [&](size_t j, int &style) {
           const std::string &family = methods[j].family;
           style = family == "valley" ? 1 : family == "GSL" ? 2 : family == "NLopt" ? 3
                 : family == "scipy" ? 4 : 5;
           return family != "valley" || j < plain || is_solve(j);
         });
    plot("valley plain (solid), through Restart (dashed), and valley::solve", [&](size_t j, int &style) {
      style = j < plain || is_solve(j) ? 1 : 2;
      return methods[j].family == "valley";
    });
    g << "unset multiplot\n";
    g.close();
    const std::string command = std::string(VALLEY_GNUPLOT) + " '" + (data / "profile.gp").string() + "'";
    plotted = std::system(command.c_str()) == 0;
    if (!plotted) std::fprintf(stderr, "gnuplot failed or is missing: no profile.png\n");
    std::filesystem::remove_all(data);
  }

  // Summary on the terminal.
  for (size_t j = 0; j < M; ++j) {
    int count = 0;
    for (size_t p = 0; p < P; ++p) count += solved[p][j];
    std::printf("%-36s solved %3d / %zu\n", methods[j].name.c_str(), count, P);
  }
  std::printf("wrote %s/compare.csv, compare.md%s\n", out.c_str(), plotted ? ", profile.png" : "");

  if (smoke) {
    // The smoke pass fails when some problem is solved by none of valley's
    // methods, which no correct build does on this set.
    int failed = 0;
    for (size_t p = 0; p < P; ++p) {
      bool any = false;
      for (size_t j = 0; j < M; ++j) any = any || (methods[j].family == "valley" && solved[p][j]);
      if (!any) {
        std::fprintf(stderr, "smoke: no valley method solved %s\n", problems[p].label().c_str());
        ++failed;
      }
    }
    std::printf("smoke: %zu passed, %d failed\n", P - failed, failed);
    return failed ? 1 : 0;
  }
  return 0;
}
