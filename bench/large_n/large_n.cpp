// large_n: limited-memory quasi-Newton methods on three problems of large
// n, extended Rosenbrock, an ill-conditioned convex quadratic and ENGVAL1,
// at n = 1e4 and 1e5 with analytic gradients: valley's L-BFGS, liblbfgs,
// LBFGSpp and Ceres' GradientProblemSolver (the peers optional at configure
// time). The repeats are interleaved (each repeat runs every method once,
// in an order that rotates), and times are medians with their spread. Every run ends by one rule, the same
// for all: at the first iterate whose gradient has a 2-norm of at most 1e-6,
// with the libraries' own stopping tests switched off, and the harness
// evaluates the gradient at the final point itself to confirm it. Writes
// large-n.md.
//
// Usage: large_n [--out FILE] [--smoke] [--repeats N]
//
// --smoke: n = 100 and 1000, one repeat (CI). The program fails when a run
// the harness stopped does not pass the harness's own check of the final
// gradient, which would mean the stopping rule was applied to something
// other than the point returned, or when repeats made different counts;
// the smoke pass also fails when a valley row does not end by the rule.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "large_problems.h"
#include "valley_api.h"
#include "machine.h"

#ifdef VALLEY_HAVE_LBFGS
#include <lbfgs.h>
#endif
#ifdef VALLEY_HAVE_LBFGSPP
#include <Eigen/Core>
#include <LBFGS.h>
#endif
#ifdef VALLEY_HAVE_CERES
#include <ceres/first_order_function.h>
#include <ceres/gradient_problem.h>
#include <ceres/gradient_problem_solver.h>
#include <ceres/iteration_callback.h>
#include <glog/logging.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The stopping rule: the 2-norm of the gradient at an iterate.
constexpr double kGradientTol = 1e-6;
// Caps that only a broken run reaches (the runs take hundreds of
// iterations at most): iterations and wall time per run.
constexpr long kMaxIterations = 200000;
constexpr double kMaxSeconds = 300.0;

// ---- Problems ----------------------------------------------------------

// Extended Rosenbrock, the convex quadratic and ENGVAL1 of
// tests/problems/large_problems.h, which bench/large_solve shares.
using large::gradient_of;
using large::Kind;
using large::make_problem;
using large::norm2;
using large::Problem;
using large::value_of;

// ---- The counted objective and gradient -------------------------------

// Values and gradients are separate calls for every library, so that one
// evaluation costs the same whoever asks for it; where a library asks for
// both at once (liblbfgs always, Ceres mostly) it is counted as one of each.
struct Tally {
  const Problem *problem = nullptr;
  long values = 0;
  long gradients = 0;
  long iterations = 0;  // iterates reported to the harness's callback
  Clock::time_point deadline;
  bool capped = false;  // a cap ended the run, not the gradient rule
  bool met = false;     // the harness's callback saw ||g|| <= kGradientTol
};
Tally g_tally;
// The library's own words for how a run ended, where it has them (Ceres'
// Summary::message), for runs that end by themselves.
std::string g_message;
// Gradients the harness took itself to apply the rule (uncounted; valley's
// rows only, see ValleyWatch).
long g_missed = 0;
double g_bookkeeping = 0;  // seconds of it, with the copies that find it

double counted_value(const double *x) {
  ++g_tally.values;
  return value_of(*g_tally.problem, x);
}
void counted_gradient(const double *x, double *g) {
  ++g_tally.gradients;
  gradient_of(*g_tally.problem, x, g);
}

// Called by each library's per-iterate hook with the 2-norm of the
// gradient at the new iterate; true ends the run.
bool iterate_reached(double gradient_norm) {
  ++g_tally.iterations;
  if (gradient_norm <= kGradientTol) {
    g_tally.met = true;
    return true;
  }
  if (g_tally.iterations >= kMaxIterations || Clock::now() > g_tally.deadline) {
    g_tally.capped = true;
    return true;
  }
  return false;
}

struct Row {
  std::string problem, method;
  int n = 0;
  long values = 0, gradients = 0, iterations = 0;
  double seconds = 0;  // median over the repeats
  double fastest = 0, slowest = 0;  // the spread of the repeats' times
  double final_norm = 0;  // the harness's own gradient 2-norm at the final point
  double f = 0;
  std::string end;  // "rule", "cap", or the library's own end
  std::string message;  // the library's account of its own end, if any
  long missed = 0;      // gradients the harness took itself (valley's rows)
  double bookkeeping = 0;  // seconds of the harness's work inside the run (valley's rows)
  int status = 0;   // the library's return code
  bool consistent = true;  // every repeat made the same counts
};

struct Method {
  std::string name;
  // Runs from x (updated in place to the final point); returns the
  // library's status code.
  std::function<int(const Problem &, std::vector<double> &)> run;
};

// valley's L-BFGS through valley_minimize. Its step callback is given the
// accepted point but not its gradient; the method takes that gradient
// before calling it, so the harness's gradient function keeps the norm of
// the last gradient with a copy of its point, and the callback uses that
// norm when the points agree. Were they ever to differ, the callback takes
// the gradient itself, uncounted, and the row says how often: the line
// search may take a gradient at a trial point after the one it accepts.
struct ValleyWatch {
  std::vector<double> x;  // the point of the last gradient
  double norm = 0;        // its 2-norm
  long missed = 0;        // step callbacks at another point than that
  double seconds = 0;     // spent on this bookkeeping, inside valley's time
};
ValleyWatch g_watch;

double VALLEY_CALL harness_value(const double *x, int, void *) { return counted_value(x); }
void VALLEY_CALL harness_gradient(const double *x, double *g, int n, void *) {
  counted_gradient(x, g);
  const auto start = Clock::now();
  std::memcpy(g_watch.x.data(), x, sizeof(double) * static_cast<size_t>(n));
  g_watch.norm = norm2(g, n);
  g_watch.seconds += std::chrono::duration<double>(Clock::now() - start).count();
}
int VALLEY_CALL harness_step(const valley_progress *progress, void *) {
  const auto start = Clock::now();
  const int n = progress->n;
  double norm = g_watch.norm;
  if (std::memcmp(progress->x, g_watch.x.data(), sizeof(double) * static_cast<size_t>(n)) != 0) {
    ++g_watch.missed;
    std::vector<double> g(n);
    gradient_of(*g_tally.problem, progress->x, g.data());
    norm = norm2(g.data(), n);
  }
  g_watch.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  return iterate_reached(norm) ? 1 : 0;
}

void add_valley(std::vector<Method> &methods) {
  for (int m : {8, 6}) {
    methods.push_back({"valley L-BFGS, m = " + std::to_string(m) + (m == 8 ? " (default)" : ""),
                       [m](const Problem &p, std::vector<double> &x) {
                         g_watch = ValleyWatch{};
                         g_watch.x.assign(p.n, std::numeric_limits<double>::quiet_NaN());
                         valley_options o;
                         valley_options_init(&o);
                         // Its own tests off (a negative tolerance switches
                         // a test off): only the harness's rule ends a run.
                         o.tol_x = -1;
                         o.tol_f = -1;
                         o.tol_g = -1;
                         o.memory = m;
                         o.gradient = harness_gradient;
                         o.step = harness_step;
                         valley_result r;
                         const valley_status status =
                             valley_minimize(VALLEY_LBFGS, harness_value, nullptr, x.data(), p.n, &o, &r);
                         g_missed = g_watch.missed;
                         g_bookkeeping = g_watch.seconds;
                         return static_cast<int>(status);
                       }});
  }
}

#ifdef VALLEY_HAVE_LBFGS
lbfgsfloatval_t lbfgs_evaluate(void *, const lbfgsfloatval_t *x, lbfgsfloatval_t *g, const int,
                               const lbfgsfloatval_t) {
  const double f = counted_value(x);
  counted_gradient(x, g);
  return f;
}
// liblbfgs reports every iterate with the 2-norm of its gradient (the
// gradient it holds for x, not a fresh one) before its own tests.
int lbfgs_progress(void *, const lbfgsfloatval_t *, const lbfgsfloatval_t *, const lbfgsfloatval_t,
                   const lbfgsfloatval_t, const lbfgsfloatval_t gnorm, const lbfgsfloatval_t, int, int,
                   int) {
  return iterate_reached(gnorm) ? 1 : 0;
}

void add_lbfgs(std::vector<Method> &methods) {
  for (int m : {6, 8}) {
    methods.push_back({"liblbfgs L-BFGS, m = " + std::to_string(m) + (m == 6 ? " (default)" : ""),
                       [m](const Problem &p, std::vector<double> &x) {
                         lbfgs_parameter_t param;
                         lbfgs_parameter_init(&param);  // Moré–Thuente line search
                         param.m = m;
                         param.epsilon = 0.0;  // its gradient test: only a zero gradient passes
                         param.past = 0;       // its value test: off (the default)
                         param.max_iterations = 0;  // none; the harness caps the run
                         double f = 0;
                         return lbfgs(p.n, x.data(), &f, lbfgs_evaluate, lbfgs_progress, nullptr, &param);
                       }});
  }
}
#endif

#ifdef VALLEY_HAVE_LBFGSPP
// LBFGSpp asks for the value and the gradient together, like liblbfgs. It
// has no per-iterate hook, but its own gradient test, ‖g‖₂ < epsilon at an
// iterate with epsilon_rel = 0, is the harness's rule with epsilon = 1e-6;
// its final gradient norm tells whether that test ended the run.
// LBFGSpp goes on iterating from a value that is not a number, checks no
// clock, and its line search can go on without end where f stops falling
// (ENGVAL1 at n = 1e5: a million values in one search): the objective ends
// such a run (a cap) by throwing, at a NaN, at the time cap, or after
// kMaxLbfgsppValues values.
constexpr long kMaxLbfgsppValues = 20000;
struct LbfgsppCap {};
struct LbfgsppObjective {
  double operator()(const Eigen::VectorXd &x, Eigen::VectorXd &g) {
    const double f = counted_value(x.data());
    counted_gradient(x.data(), g.data());
    if (std::isnan(f) || g_tally.values >= kMaxLbfgsppValues || Clock::now() > g_tally.deadline)
      throw LbfgsppCap{};
    return f;
  }
};

void add_lbfgspp(std::vector<Method> &methods) {
  for (int m : {6, 8}) {
    methods.push_back({"LBFGSpp L-BFGS, m = " + std::to_string(m) + (m == 6 ? " (default)" : ""),
                       [m](const Problem &p, std::vector<double> &x) {
                         LBFGSpp::LBFGSParam<double> param;
                         param.m = m;
                         param.epsilon = kGradientTol;
                         param.epsilon_rel = 0;
                         param.past = 0;
                         param.max_iterations = static_cast<int>(kMaxIterations);
                         param.linesearch = LBFGSpp::LBFGS_LINESEARCH_BACKTRACKING_STRONG_WOLFE;
                         LBFGSpp::LBFGSSolver<double, LBFGSpp::LineSearchNocedalWright> solver(param);
                         LbfgsppObjective f;
                         Eigen::VectorXd v = Eigen::Map<Eigen::VectorXd>(x.data(), p.n);
                         double fx = 0;
                         int status = 0;
                         try {
                           g_tally.iterations = solver.minimize(f, v, fx);
                           // The gradient its test saw, taken again
                           // (uncounted) at the point it returned.
                           std::vector<double> g(p.n);
                           gradient_of(p, v.data(), g.data());
                           if (norm2(g.data(), p.n) <= kGradientTol) {
                             g_tally.met = true;
                           } else if (g_tally.iterations >= kMaxIterations) {
                             g_tally.capped = true;
                           }
                         } catch (const LbfgsppCap &) {
                           g_tally.capped = true;
                           g_message = "the harness's cap: a value that was not a number, " +
                                       std::to_string(kMaxLbfgsppValues) + " values, or the time cap";
                         } catch (const std::exception &e) {
                           // Its line search throws where it fails; the
                           // point it had is lost with the solver's state.
                           g_message = e.what();
                           status = -1;
                         }
                         Eigen::Map<Eigen::VectorXd>(x.data(), p.n) = v;
                         return status;
                       }});
  }
}
#endif

#ifdef VALLEY_HAVE_CERES
class CeresObjective final : public ceres::FirstOrderFunction {
 public:
  explicit CeresObjective(int n) : n_(n) {}
  bool Evaluate(const double *x, double *cost, double *gradient) const override {
    *cost = counted_value(x);
    if (gradient != nullptr) counted_gradient(x, gradient);
    return true;
  }
  int NumParameters() const override { return n_; }

 private:
  int n_;
};

// Ceres reports iteration 0 (the start) too; the harness's rule is about
// iterates, and the start's gradient is far from the tolerance anyway.
// SOLVER_TERMINATE_SUCCESSFULLY leaves a usable solution, which Ceres copies
// back into x.
class CeresRule final : public ceres::IterationCallback {
 public:
  ceres::CallbackReturnType operator()(const ceres::IterationSummary &s) override {
    if (s.iteration == 0) return ceres::SOLVER_CONTINUE;
    return iterate_reached(s.gradient_norm) ? ceres::SOLVER_TERMINATE_SUCCESSFULLY
                                            : ceres::SOLVER_CONTINUE;
  }
};

void add_ceres(std::vector<Method> &methods) {
  // Nothing on the terminal: glog below FATAL is dropped, and without
  // InitGoogleLogging nothing goes to log files.
  FLAGS_minloglevel = google::GLOG_FATAL;
  for (bool scaling : {false, true}) {
    methods.push_back({std::string("ceres LBFGS, rank 20 (default)") + (scaling ? ", eigenvalue scaling" : ""),
                       [scaling](const Problem &p, std::vector<double> &x) {
                         ceres::GradientProblem problem(new CeresObjective(p.n));  // takes ownership
                         CeresRule rule;
                         ceres::GradientProblemSolver::Options o;
                         o.line_search_direction_type = ceres::LBFGS;  // Wolfe line search
                         o.use_approximate_eigenvalue_bfgs_scaling = scaling;
                         // Its own tests off: only the harness's rule ends a run.
                         o.function_tolerance = 0.0;
                         o.parameter_tolerance = 0.0;
                         o.gradient_tolerance = 0.0;
                         o.max_num_iterations = std::numeric_limits<int>::max();
                         o.max_solver_time_in_seconds = 1e9;
                         o.logging_type = ceres::SILENT;
                         o.minimizer_progress_to_stdout = false;
                         o.callbacks.push_back(&rule);
                         // Ceres copies its point back only for a usable
                         // solution; written every iteration, x holds the
                         // last iterate also after a FAILURE.
                         o.update_state_every_iteration = true;
                         ceres::GradientProblemSolver::Summary summary;
                         ceres::Solve(o, problem, x.data(), &summary);
                         g_message = summary.message;
                         return static_cast<int>(summary.termination_type);
                       }});
  }
}
#endif

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t k = v.size() / 2;
  return v.size() % 2 ? v[k] : 0.5 * (v[k - 1] + v[k]);
}

// One run of m on p, the repeat r of the row.
void run_once(const Method &m, const Problem &p, int r, Row &row, std::vector<double> &seconds) {
  std::vector<double> x = p.x0;
  g_tally = Tally{};
  g_tally.problem = &p;
  g_message.clear();
  g_missed = 0;
  g_bookkeeping = 0;
  const auto start = Clock::now();
  g_tally.deadline = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(kMaxSeconds));
  const int status = m.run(p, x);
  seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  std::vector<double> g(p.n);
  gradient_of(p, x.data(), g.data());  // the harness's check, not counted
  if (r == 0) {
    row.problem = p.name;
    row.method = m.name;
    row.n = p.n;
    row.values = g_tally.values;
    row.gradients = g_tally.gradients;
    row.iterations = g_tally.iterations;
    row.status = status;
    row.final_norm = norm2(g.data(), p.n);
    row.f = value_of(p, x.data());
    row.end = g_tally.met ? "rule" : g_tally.capped ? "cap" : "own end";
    row.message = g_message;
    row.missed = g_missed;
    row.bookkeeping = g_bookkeeping;
  } else if (row.values != g_tally.values || row.gradients != g_tally.gradients ||
             row.iterations != g_tally.iterations) {
    row.consistent = false;
  }
  g_tally = Tally{};
}

// Every method on p, repeats times, interleaved: repeat r runs the methods
// in turn from the (r mod count)-th on.
std::vector<Row> run_problem(const std::vector<Method> &methods, const Problem &p, int repeats) {
  const size_t count = methods.size();
  std::vector<Row> rows(count);
  std::vector<std::vector<double>> seconds(count);
  for (int r = 0; r < repeats; ++r)
    for (size_t k = 0; k < count; ++k) {
      const size_t j = (k + static_cast<size_t>(r)) % count;
      run_once(methods[j], p, r, rows[j], seconds[j]);
    }
  for (size_t j = 0; j < count; ++j) {
    rows[j].seconds = median(seconds[j]);
    rows[j].fastest = *std::min_element(seconds[j].begin(), seconds[j].end());
    rows[j].slowest = *std::max_element(seconds[j].begin(), seconds[j].end());
  }
  return rows;
}

// exp(mean(log(v + shift))) - shift over the counts v.
double shifted_geometric_mean(const std::vector<double> &v, double shift) {
  double sum = 0;
  for (double e : v) sum += std::log(e + shift);
  return std::exp(sum / static_cast<double>(v.size())) - shift;
}

std::string fmt(double v, int digits = 4) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}



int usage(const char *argv0) {
  std::fprintf(stderr, "usage: %s [--out FILE] [--smoke] [--repeats N]\n", argv0);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string load_begin = bench::load_average();
  std::string out = "docs/benchmarks/large-n.md";
  bool smoke = false;
  int repeats = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--smoke") {
      smoke = true;
    } else if (a == "--repeats" && i + 1 < argc) {
      repeats = std::max(1, std::atoi(argv[++i]));
    } else {
      return usage(argv[0]);
    }
  }
  if (repeats == 0) repeats = smoke ? 1 : 5;
  const std::vector<int> sizes = smoke ? std::vector<int>{100, 1000} : std::vector<int>{10000, 100000};

  std::vector<Method> methods;
  add_valley(methods);
#ifdef VALLEY_HAVE_LBFGS
  add_lbfgs(methods);
#endif
#ifdef VALLEY_HAVE_LBFGSPP
  add_lbfgspp(methods);
#endif
#ifdef VALLEY_HAVE_CERES
  add_ceres(methods);
#endif

  std::vector<Row> rows;
  for (Kind kind : {Kind::rosenbrock, Kind::quadratic, Kind::engval1}) {
    for (int n : sizes) {
      const Problem p = make_problem(kind, n);
      for (const Row &r : run_problem(methods, p, repeats)) {
        rows.push_back(r);
        std::printf("%-20s n = %-6d %-48s %6ld iterations %6ld values %6ld gradients %9.4f s  |g| = %.3g (%s)\n",
                    p.name.c_str(), n, r.method.c_str(), r.iterations, r.values, r.gradients, r.seconds,
                    r.final_norm, r.end.c_str());
      }
    }
  }

  const std::string load_end = bench::load_average();
  std::ofstream md(out);
  if (!md) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    return 1;
  }
  md << "# Limited-memory methods at large n\n\n";
  md << "Generated by `bench/run_compare.sh` (" << (smoke ? "smoke pass" : "full run")
     << ") with bench/large_n: " << rows.size() << " rows of " << repeats
     << (repeats == 1 ? " run" : " runs") << " each, the repeats interleaved (every repeat runs each method "
        "once, in an order that rotates from repeat to repeat), one run at a time on one core of "
     << bench::cpu_model() << "." << bench::load_note(load_begin, load_end) << "\n\n";
  md << "## Settings\n\n";
  md << "- Problems, with analytic gradients: extended Rosenbrock (Moré, Garbow and Hillstrom, problem "
        "21), f = Σ_j 100 (x_{2j+1} − x_{2j}²)² + (1 − x_{2j})², from (−1.2, 1, −1.2, 1, ...); and the "
        "convex quadratic f = Σ_i c_i x_i² + ½ Σ_{i<n−1} (x_i − x_{i+1})², c_i = 10^(3i/(n−1)) spread "
        "evenly in logarithm over [1, 1e3], whose chain of couplings keeps it from being separable "
        "(Hessian 2·diag(c) + the path's Laplacian: eigenvalues in [2, 2004], condition about 1e3), from "
        "x_i = 1; and ENGVAL1 (Bongartz, Conn, Gould and Toint, CUTE, 1995), f = Σ_{i<n−1} (x_i² + "
        "x_{i+1}²)² − 4 x_i + 3, from x_i = 2, whose minimum is about 1.1 n: beside a value that large "
        "a gradient 2-norm of 1e-6 lies at the rounding of f, where the last searches find no strictly "
        "lower value and the libraries end by themselves. n = ";
  for (size_t k = 0; k < sizes.size(); ++k) md << (k ? " and " : "") << sizes[k];
  md << ".\n";
  md << "- The rule that ends every run: the first iterate whose gradient 2-norm is at most "
     << fmt(kGradientTol) << ", seen by each library's per-iterate hook, with the library's own tests "
        "off. liblbfgs: its progress callback, which is given ‖g‖₂ of each iterate; epsilon = 0 (its "
        "gradient test ‖g‖ < ε·max(1, ‖x‖) passes only a zero gradient), past = 0 (its value test off), "
        "max_iterations = 0 (none); Moré–Thuente line search with its defaults. Ceres "
        "GradientProblemSolver: an IterationCallback reading IterationSummary::gradient_norm (its "
        "2-norm), function_tolerance = parameter_tolerance = gradient_tolerance = 0, Wolfe line search "
        "with its defaults, logging SILENT, glog's minloglevel FATAL; single-threaded (the gradient "
        "solver takes no thread count). The harness then evaluates the gradient at the point each "
        "library returns, uncounted, and reports its 2-norm (*final ‖g‖*).\n";
  md << "- valley L-BFGS: valley_minimize(VALLEY_LBFGS) with options.gradient the analytic gradient, "
        "memory = 8 (the default) and 6 (liblbfgs' default), tol_x = tol_f = tol_g = −1 (a negative "
        "tolerance switches its test off), no caps of its own; the rule through options.step, called "
        "after every accepted step with the new point. That callback is not given the gradient, so the "
        "harness's gradient function keeps a copy of its point and the gradient's 2-norm, and the "
        "callback uses that norm when the accepted point is that copy; where it is not (the line search "
        "took a gradient at a later trial point than the one it accepted), the callback takes the "
        "gradient itself, uncounted (*harness gradients* below). This bookkeeping, a copy of x and a "
        "norm per gradient, is inside valley's wall time; the peers hand their hooks the norm.\n";
  md << "- LBFGSpp (header-only, over Eigen): LBFGSSolver with LineSearchNocedalWright (strong Wolfe, "
        "its defaults), past = 0, epsilon_rel = 0 and epsilon = the rule's 1e-6, so that its own gradient "
        "test ‖g‖₂ < ε at each iterate is the rule (it has no per-iterate hook); its line search throws "
        "where it fails, and such a run ends with the point it had (own end).\n";
  md << "- Ceres' L-BFGS takes the identity as the initial inverse Hessian of its two-loop recursion "
        "unless use_approximate_eigenvalue_bfgs_scaling is set (off by default; liblbfgs and valley "
        "scale it by sᵀy/yᵀy of the newest pair): both are shown.\n";
  md << "- Counted: *values* and *gradients*, each call of the objective and of the gradient, which "
        "are separate functions for every library so that each costs the same whoever asks (liblbfgs "
        "asks for both at every point, Ceres may ask for the value alone); *iterations*, the iterates the hook saw. *s*: wall time "
        "of the whole run, the median of "
     << repeats << (repeats == 1 ? " run" : " runs")
     << " with the fastest and the slowest in brackets (every repeat made the same counts unless marked †); *µs / iteration*: that time over the "
        "iterations. *status*: valley_status, lbfgs()'s return value, or Ceres' TerminationType. Caps that "
        "only a broken run would reach: "
     << kMaxIterations << " iterations, " << fmt(kMaxSeconds) << " s, and for LBFGSpp "
     << kMaxLbfgsppValues << " values (its line search can go on without end where f stops falling) or a "
        "value that is not a number. *end*: rule (the gradient rule), "
        "cap, or own end (the library stopped by itself, e.g. a failed line search).\n\n";
  md << "## Results\n\n";
  md << "| problem | n | method | values | gradients | iterations | s (fastest – slowest) | µs / iteration "
        "| final f | final ‖g‖ | end | status |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (const Row &r : rows) {
    md << "| " << r.problem << " | " << r.n << " | " << r.method << " | " << r.values << " | "
       << r.gradients << " | " << r.iterations << (r.consistent ? "" : " †") << " | " << fmt(r.seconds)
       << " (" << fmt(r.fastest, 3) << " – " << fmt(r.slowest, 3) << ")"
       << " | " << (r.iterations > 0 ? fmt(1e6 * r.seconds / r.iterations) : "–") << " | "
       << fmt(r.f, 15) << " | " << fmt(r.final_norm, 3) << " | " << r.end << " | " << r.status << " |\n";
  }
  // The evaluations over every problem and n, per method: shifted
  // geometric means (shift 10), which no single long run dominates.
  md << "\nEvaluations over all " << rows.size() / std::max<size_t>(1, methods.size())
     << " problems and sizes, shifted geometric means (shift 10), and the median of values + gradients:\n\n"
        "| method | values | gradients | values + gradients | median of values + gradients |\n"
        "|---|---|---|---|---|\n";
  for (const Method &m : methods) {
    std::vector<double> values, gradients, both;
    for (const Row &r : rows) {
      if (r.method != m.name) continue;
      values.push_back(static_cast<double>(r.values));
      gradients.push_back(static_cast<double>(r.gradients));
      both.push_back(static_cast<double>(r.values + r.gradients));
    }
    md << "| " << m.name << " | " << fmt(shifted_geometric_mean(values, 10)) << " | "
       << fmt(shifted_geometric_mean(gradients, 10)) << " | " << fmt(shifted_geometric_mean(both, 10))
       << " | " << fmt(median(both)) << " |\n";
  }
  bool any = false;
  for (const Row &r : rows) {
    if (r.end != "own end") continue;
    md << (any ? "" : "\nRuns that ended by the library's own decision:\n\n") << "- " << r.problem
       << ", n = " << r.n << ", " << r.method << ": status " << r.status
       << (r.message.empty() ? "" : ", \"" + r.message + "\"") << ".\n";
    any = true;
  }
  any = false;
  for (const Row &r : rows) {
    if (r.method.rfind("valley", 0) != 0) continue;
    md << (any ? "" : "\nThe harness's bookkeeping inside valley's runs (the copy of x and the norm per "
                      "gradient, the step callback), in the first repeat, and the harness gradients "
                      "(accepted points whose gradient was not the last one taken):\n\n")
       << "- " << r.problem << ", n = " << r.n << ", " << r.method << ": " << fmt(r.bookkeeping, 3)
       << " s, " << r.missed << " harness gradients.\n";
    any = true;
  }
#if !defined(VALLEY_HAVE_LBFGS) || !defined(VALLEY_HAVE_CERES)
  md << "\nPeers missing at configure time:"
#ifndef VALLEY_HAVE_LBFGS
     << " liblbfgs (liblbfgs-dev)"
#endif
#ifndef VALLEY_HAVE_CERES
#ifndef VALLEY_HAVE_LBFGS
     << ","
#endif
     << " Ceres (libceres-dev)"
#endif
     << ".\n";
#endif
  md.close();
  std::printf("wrote %s\n", out.c_str());

  // A run the rule ended must leave a point that passes the harness's own
  // check: anything else means the hook saw another point than the one
  // returned, or another gradient than the point's.
  int failed = 0;
  for (const Row &r : rows) {
    if (r.end == "rule" && !(r.final_norm <= kGradientTol)) {
      std::fprintf(stderr, "%s, n = %d, %s: stopped by the rule, but the final gradient norm is %g\n",
                   r.problem.c_str(), r.n, r.method.c_str(), r.final_norm);
      ++failed;
    }
    if (!r.consistent) {
      std::fprintf(stderr, "%s, n = %d, %s: the repeats made different counts\n", r.problem.c_str(), r.n,
                   r.method.c_str());
      ++failed;
    }
  }
  // ENGVAL1's rule lies at the rounding of its value: there valley's rows
  // must end no higher than every peer's (within 16 epsilons of the value),
  // whoever ends by the rule; elsewhere they must end by the rule.
  for (const Row &r : rows) {
    if (!smoke || r.method.rfind("valley", 0) != 0 || r.problem != "ENGVAL1") continue;
    for (const Row &q : rows)
      if (q.problem == r.problem && q.n == r.n && q.method.rfind("valley", 0) != 0 && std::isfinite(q.f) &&
          !(r.f <= q.f + 16 * std::numeric_limits<double>::epsilon() * std::fabs(q.f))) {
        std::fprintf(stderr, "%s, n = %d, %s: final value %.17g above %s's %.17g\n", r.problem.c_str(),
                     r.n, r.method.c_str(), r.f, q.method.c_str(), q.f);
        ++failed;
      }
  }
  for (const Row &r : rows) {
    if (smoke && r.method.rfind("valley", 0) == 0 && r.end != "rule" && r.problem != "ENGVAL1") {
      std::fprintf(stderr, "%s, n = %d, %s: ended by %s, status %d, final gradient norm %g\n",
                   r.problem.c_str(), r.n, r.method.c_str(), r.end.c_str(), r.status, r.final_norm);
      ++failed;
    }
  }
  if (smoke) std::printf("smoke: %zu runs, %d failed\n", rows.size(), failed);
  return failed ? 1 : 0;
}
