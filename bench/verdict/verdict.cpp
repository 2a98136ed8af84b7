// valley_verdict: how often the status of a run tells the truth. Every
// method of the C API (valley_method 0 .. valley_method_count() - 1, solve
// and lbfgsb without bounds included) runs on the Moré-Garbow-Hillstrom
// problems of bench/compare twice, once with the host's exact gradient and
// once with the library's differences, and each run is put in one of four
// cells by two questions: did the status say converged, and did the run end
// at a minimum (solved by bench/compare's rule, or at a known local
// minimum of the problem)? A converged run that is at no minimum is a false
// success of the verdict; a run at a minimum that is not converged is a
// false failure. Writes verdict.md and verdict.csv.
//
// Usage: valley_verdict [--out DIR] [--smoke] [--jobs N] [--time-limit SEC]
//                       [--differences fixed|scaled|forward] [--check]
//
// --check: exit 1 where a target of the page is missed (a false success of
// any method in either mode, or false failures above 2 % of a method's
// runs in a mode). Every run also checks the library's own account: the
// result's value must be the objective at the point left in x, bit for bit,
// and a run whose value is not is listed (and fails --check and --smoke).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mgh.h"
#include "mgh_solved.h"
#include "valley_api.h"

namespace {

using Clock = std::chrono::steady_clock;

// The evaluation budget of bench/compare: 10000 * max(10, n) (2000 for
// --smoke).
long budget_for(int n, bool smoke) { return (smoke ? 2000L : 10000L) * std::max(10, n); }
// The false failures a method may have, as a share of its runs in a mode.
constexpr double kFalseFailureShare = 0.02;

// The order of the values is used: the sort of the runs compares modes with <, so exact rows come
// before differences, the same order as the modes array in main that drives the tables.
enum class Mode { exact, differences };
const char *mode_name(Mode m) { return m == Mode::exact ? "exact gradient" : "differences"; }

// What one run sees: the problem, the deadline.
struct Host {
  // Not owned: run_one points it at a problem its caller keeps alive for the whole of the run.
  const mgh::Problem *problem;
  Clock::time_point deadline;
  // Set only by progress, so that the reports can tell a run cut off by the clock from one that
  // ended in another way.
  bool out_of_time = false;
};

// The C callbacks carry no state of their own, so the problem travels in data, which run_one sets
// to its Host. The dimension argument is ignored because the problem already knows its size.
double VALLEY_CALL objective(const double *x, int, void *data) {
  return static_cast<Host *>(data)->problem->value(x);
}
// Installed only in exact mode. It writes the components into g, which the caller provides.
void VALLEY_CALL gradient(const double *x, double *g, int, void *data) {
  static_cast<Host *>(data)->problem->gradient(x, g);
}
// The wall-time cap: the run is told to stop at its next gate.
int VALLEY_CALL progress(const valley_progress *, void *data) {
  // The clock is read only when the library calls back here, so a run can overshoot its deadline
  // by the time between two such calls. Returning 1 asks for the stop and 0 lets the run go on.
  Host &host = *static_cast<Host *>(data);
  if (Clock::now() > host.deadline) {
    host.out_of_time = true;
    return 1;
  }
  return 0;
}

// One row of the results. run_one fills it on a worker thread; after the join the rows are sorted
// and then only read, and everything in both reports is derived from them.
struct Run {
  size_t problem = 0;
  int method = 0;
  Mode mode = Mode::exact;
  // The defaults of status and end mean that nothing has run yet; run_one overwrites both from the
  // library's result.
  valley_status status = VALLEY_NOT_RUN;
  valley_end end = VALLEY_END_NONE;
  double f = 0.0;         // the objective at the returned point, afresh
  double returned = 0.0;  // the result's value
  long long evaluations = 0, gradient_calls = 0;
  int iterations = 0;
  // The library's own figure, which in differences mode does not come from the exact gradient. It
  // is kept beside exact_measure so that the two can be compared in the CSV.
  double measure = 0.0;        // the result's gradient_measure
  double grad_inf = 0.0;       // max |g_i| of the exact gradient at the end
  double exact_measure = 0.0;  // the check's first-order measure from it
  double seconds = 0.0;
  bool out_of_time = false;
  // The second-order test at the end (mgh::second_order_test).
  mgh::SecondOrder second_order = mgh::SecondOrder::not_finite;
};

// Runs one method on one problem and then measures the end point independently of the library:
// value, gradient and second-order test are all computed again from the problem itself. It touches
// no shared results, so workers may call it at once provided each passes a problem of its own.
Run run_one(const mgh::Problem &p, size_t index, int method, Mode mode, bool smoke,
            double time_limit, valley_differences differences) {
  Run r;
  r.problem = index;
  r.method = method;
  r.mode = mode;
  // A copy, because valley_minimize overwrites the point in place and the same problem's x0 serves
  // the other methods and the other mode.
  std::vector<double> x = p.x0;
  // The limit is given in seconds as a double, while the clock counts in its own ticks, hence the
  // cast before it can be added to a time point.
  Host host{&p, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(time_limit))};
  valley_options o;
  valley_options_init(&o);
  // The budget has a floor for small problems: n = 2 gives 10000 * 10 = 100000 evaluations, n = 20
  // gives 200000, and with --smoke the first becomes 20000.
  o.max_evaluations = budget_for(p.n, smoke);
  o.progress = progress;
  // In differences mode o.gradient keeps the value valley_options_init gave it, and only the kind
  // of difference is chosen. In exact mode the differences option is left at its default, whatever
  // --differences says.
  if (mode == Mode::exact) o.gradient = gradient;
  else o.differences = differences;
  valley_result res;
  const auto start = Clock::now();
  valley_minimize(static_cast<valley_method>(method), objective, &host, x.data(), p.n, &o, &res);
  // Taken before the checks below, so the time covers the minimisation with its callbacks and not
  // the extra evaluations made to judge it.
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.status = res.status;
  r.end = res.end;
  r.returned = res.value;
  // Evaluated anew at the returned x and not copied from res.value: main compares the two bit for
  // bit, and the verdict on the run rests on this one.
  r.f = p.value(x);
  r.evaluations = res.evaluations;
  r.gradient_calls = res.gradient_calls;
  r.iterations = res.iterations;
  r.measure = res.gradient_measure;
  r.out_of_time = host.out_of_time;
  std::vector<double> g(p.n);
  // The exact gradient is used in both modes, so that runs made with differences are judged by the
  // same yardstick as the others.
  p.gradient(x.data(), g.data());
  double inf = 0.0, measure = 0.0;
  for (int i = 0; i < p.n; ++i) {
    // A NaN component is stored explicitly, and it then stays: std::max(inf, y) returns its first
    // argument when the comparison is false, as it is for a NaN. One undefined component therefore
    // shows in the report as nan.
    inf = std::isnan(g[i]) ? g[i] : std::max(inf, std::fabs(g[i]));
    measure = std::max(measure, std::fabs(g[i]) * std::max(1.0, std::fabs(x[i])));
  }
  r.grad_inf = inf;
  // A relative measure, with each component scaled by max(1, |x_i|) and the whole by max(1, |f|).
  // With a single component g = 1e-4 at x = 50 and f = 200 it is 1e-4 * 50 / 200 = 2.5e-5. The
  // floors of 1 keep it meaningful when x or f is near zero.
  r.exact_measure = measure / std::max(1.0, std::fabs(r.f));
  r.second_order = mgh::second_order_test(p, x);
  return r;
}

// Digits are significant ones, not decimals: 1234.5678 with 6 gives 1234.57. Callers that need the
// exact double back pass 17, which is enough to tell any two doubles apart.
std::string fmt(double v, int digits = 6) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

// Quotes a field only when it holds a comma or a quote, and doubles the quotes inside: a "b", c
// becomes "a ""b"", c". Other strings pass through unchanged.
std::string csv_quote(const std::string &s) {
  if (s.find_first_of(",\"") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// The default branch covers not_finite, which is also the value a Run starts with.
const char *second_order_name(mgh::SecondOrder s) {
  switch (s) {
    case mgh::SecondOrder::minimum: return "at a minimum";
    case mgh::SecondOrder::not_positive_definite: return "Hessian not positive definite";
    case mgh::SecondOrder::newton_step_long: return "Newton step long";
    case mgh::SecondOrder::newton_step_lowers: return "a step lowers f";
    default: return "not made (not finite)";
  }
}

// The cells.
enum class Cell { right_success, false_success, false_failure, right_failure };

// Returns 2 so that main can write return usage(...); the status differs from the 1 used for
// missed targets and for an output directory that cannot be made.
int usage(const char *argv0) {
  std::fprintf(stderr,
               "usage: %s [--out DIR] [--smoke] [--jobs N] [--time-limit SECONDS] "
               "[--differences fixed|scaled|forward] [--check]\n",
               argv0);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::filesystem::path out = "docs/benchmarks";
  bool smoke = false, check = false;
  int jobs = 1;
  double time_limit = 60.0;
  valley_differences differences;
  {
    // The default is read from the library instead of being repeated here, so the page stays right
    // if valley_options_init changes its choice.
    valley_options defaults;
    valley_options_init(&defaults);
    differences = defaults.differences;
  }
  std::string differences_name = "valley_options_init's default, ";
  // An option that takes a value is matched only if another argument follows. A trailing --out
  // thus falls through to the last branch and prints the usage.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--smoke") {
      smoke = true;
    } else if (a == "--check") {
      check = true;
    } else if (a == "--jobs" && i + 1 < argc) {
      // std::atoi gives 0 for text that is no number, and the lower bound turns that, as well as a
      // negative count, into one worker. With no worker the runs would stay at their defaults.
      jobs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--time-limit" && i + 1 < argc) {
      time_limit = std::atof(argv[++i]);
    } else if (a == "--differences" && i + 1 < argc) {
      const std::string d = argv[++i];
      if (d == "fixed") differences = VALLEY_DIFFERENCES_FIXED;
      else if (d == "scaled") differences = VALLEY_DIFFERENCES_SCALED;
      else if (d == "forward") differences = VALLEY_DIFFERENCES_FORWARD;
      else return usage(argv[0]);
      // Drops the words about the default, so that the page names just the kind once the user has
      // chosen it.
      differences_name = "";
    } else {
      return usage(argv[0]);
    }
  }
  // Only ever shortens the cap: the default 60 becomes 10, while --time-limit 3 stays at 3.
  if (smoke) time_limit = std::min(time_limit, 10.0);
  differences_name += differences == VALLEY_DIFFERENCES_FIXED    ? "fixed"
                      : differences == VALLEY_DIFFERENCES_SCALED ? "scaled"
                                                                 : "forward";

  // This list stays unchanged from here on, since jobs and runs refer to a problem by its index in
  // it.
  const std::vector<mgh::Problem> problems = smoke ? mgh::smoke_set() : mgh::benchmark_set();
  const int M = valley_method_count();
  const Mode modes[] = {Mode::exact, Mode::differences};
  struct Job {
    size_t problem;
    int method;
    Mode mode;
  };
  std::vector<Job> work;
  // Every combination of mode, method and problem is entered exactly once, which later makes
  // (mode, method, problem) a unique sort key.
  for (Mode mode : modes)
    for (int m = 0; m < M; ++m)
      for (size_t p = 0; p < problems.size(); ++p) work.push_back({p, m, mode});
  // The longest runs first (large n), so that the workers end together.
  std::stable_sort(work.begin(), work.end(), [&](const Job &a, const Job &b) {
    // Problems of equal n keep the order in which they were entered, because the sort is stable.
    return problems[a.problem].n > problems[b.problem].n;
  });
  // Sized in full before the threads start: each worker writes its own element, so no lock is
  // needed and no growth can move the storage under another thread.
  std::vector<Run> runs(work.size());
  std::atomic<size_t> next{0};
  std::mutex print;
  const auto started = Clock::now();
  auto worker = [&] {
    // A copy of the problems per thread: a problem keeps scratch storage.
    const std::vector<mgh::Problem> mine = problems;
    // fetch_add hands out each index once, whatever the number of workers. A worker leaves when
    // its index is past the end, so the counter finishes above work.size().
    for (size_t k; (k = next.fetch_add(1)) < work.size();) {
      const Job &j = work[k];
      runs[k] = run_one(mine[j.problem], j.problem, j.method, j.mode, smoke, time_limit,
                        differences);
      // Slow runs are reported as they happen. The lock is needed only for this output, since the
      // results themselves go to separate elements.
      if (runs[k].seconds > 5) {
        std::lock_guard<std::mutex> lock(print);
        std::fprintf(stderr, "%s on %s (%s): %.1f s\n", valley_method_name(static_cast<valley_method>(j.method)),
                     problems[j.problem].label().c_str(), mode_name(j.mode), runs[k].seconds);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < jobs; ++t) threads.emplace_back(worker);
  // Nothing below may read runs before this loop is done: the joins are what make the workers'
  // writes visible to the main thread.
  for (std::thread &t : threads) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  // The workers' processing order is undone here. As no two rows share all three keys, the order
  // of the reports does not depend on the number of threads.
  std::sort(runs.begin(), runs.end(), [](const Run &a, const Run &b) {
    if (a.mode != b.mode) return a.mode < b.mode;
    if (a.method != b.method) return a.method < b.method;
    return a.problem < b.problem;
  });

  // f* of each problem: the published one, or the lowest value any run
  // reached where the paper gives none at that n.
  const size_t P = problems.size();
  // This needs the complete set of runs, since a missing f* is taken from all methods and both
  // modes together. The run that reached the lowest value then has f - f* = 0. If no run ended at
  // a finite value, f* stays at infinity.
  std::vector<double> fstar(P);
  std::vector<bool> published(P);
  for (size_t p = 0; p < P; ++p) {
    published[p] = !std::isnan(problems[p].fstar);
    double best = std::numeric_limits<double>::infinity();
    for (const Run &r : runs)
      if (r.problem == p && std::isfinite(r.f)) best = std::min(best, r.f);
    fstar[p] = published[p] ? problems[p].fstar : best;
  }
  // Takes the problem's published flag as well as f*, because a rounded published value is given a
  // wider tolerance than one taken from the runs.
  auto solved = [&](const Run &r) {
    return mgh::is_solved(problems[r.problem], r.f, fstar[r.problem], published[r.problem]);
  };
  // Null for a solved run, so that a global minimum is not counted again as a local one. The tests
  // are tried in a fixed order: solved, then a published local minimum, then the second-order
  // test.
  auto local = [&](const Run &r) {
    return solved(r) ? nullptr : mgh::local_minimum_at(problems[r.problem], r.f);
  };
  // Not solved, at no published local minimum, but a local minimum by the
  // second-order test.
  auto verified = [&](const Run &r) { return !solved(r) && local(r) == nullptr && r.second_order == mgh::SecondOrder::minimum; };
  // Any status other than VALLEY_CONVERGED counts as not converged, including a stop by the clock
  // or a callback error. Such a run becomes a false failure if its end point nevertheless passes
  // one of the three tests for a minimum.
  auto cell = [&](const Run &r) {
    const bool converged = r.status == VALLEY_CONVERGED;
    const bool minimum = solved(r) || local(r) != nullptr || verified(r);
    return converged ? (minimum ? Cell::right_success : Cell::false_success)
                     : (minimum ? Cell::false_failure : Cell::right_failure);
  };
  // Who decided a run that did not converge: the final check (the run ended
  // by a test of its own) or a cap (a gate).
  auto capped = [](const Run &r) {
    // An end without a description counts as not capped, so its false failure goes into the
    // stalled column.
    const valley_end_info *e = valley_end_describe(r.end);
    return e != nullptr && e->kind == VALLEY_ENDED_BY_GATE;
  };
  // Indexed by the numeric value of Cell, so the order here must follow the enum. The counts in
  // the method table rely on the same numbering.
  const char *cell_names[] = {"converged, at a minimum", "false success", "false failure",
                              "not converged, at no minimum"};
  auto method_name = [](int m) { return std::string(valley_method_name(static_cast<valley_method>(m))); };
  // The library's account: the returned value is f at the returned x.
  std::vector<const Run *> inconsistent;
  for (const Run &r : runs) {
    // Comparing bytes is stricter than ==: 0.0 and -0.0 differ here. Two NaNs are accepted as
    // equal whatever their bits, which == would refuse.
    const bool same = std::memcmp(&r.f, &r.returned, sizeof(double)) == 0 ||
                      (std::isnan(r.f) && std::isnan(r.returned));
    // Runs that ended in a callback error or out of memory are exempt from the account. The others
    // are kept as pointers into runs, which must therefore not be sorted or resized from here on.
    if (!same && r.status != VALLEY_CALLBACK_ERROR && r.status != VALLEY_OUT_OF_MEMORY)
      inconsistent.push_back(&r);
  }

  std::error_code ec;
  // With the error code the call does not throw, and a directory that already exists is no error.
  // It must come before the two output files are opened.
  std::filesystem::create_directories(out, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }
  {
    // The enclosing block closes the file before the Markdown page is built.
    std::ofstream csv(out / "verdict.csv");
    csv << "mode,method,problem,number,n,m,status,end,f,returned,fstar,fstar_source,solved,"
           "local_minimum,second_order,cell,evaluations,gradient_calls,iterations,gradient_measure,"
           "exact_grad_inf,exact_measure,seconds,out_of_time\n";
    for (const Run &r : runs) {
      const mgh::Problem &p = problems[r.problem];
      const mgh::LocalMinimum *lm = local(r);
      // f and the returned value are written with 17 digits, so a mismatch in the last bit can
      // still be seen in the file; the measures need only a few digits.
      csv << mode_name(r.mode) << ',' << method_name(r.method) << ',' << csv_quote(p.name) << ','
          << p.number << ',' << p.n << ',' << p.m << ',' << valley_status_name(r.status) << ','
          << valley_end_name(r.end) << ',' << fmt(r.f, 17) << ',' << fmt(r.returned, 17) << ','
          << fmt(fstar[r.problem], 10) << ',' << (published[r.problem] ? "published" : "best run")
          << ',' << (solved(r) ? 1 : 0) << ',' << (lm ? fmt(lm->f) : "") << ',' << second_order_name(r.second_order) << ','
          << cell_names[static_cast<int>(cell(r))] << ',' << r.evaluations << ','
          << r.gradient_calls << ',' << r.iterations << ',' << fmt(r.measure, 6) << ','
          << fmt(r.grad_inf, 6) << ',' << fmt(r.exact_measure, 6) << ',' << fmt(r.seconds, 4)
          << ',' << (r.out_of_time ? 1 : 0) << '\n';
    }
  }

  // Starts from the account of the value, and the method tables can only turn it to false. It is
  // therefore final only after both modes have been tabulated.
  bool targets_met = inconsistent.empty();
  // The page is collected in memory because the verdict on the targets is written last; the file
  // is opened once, at the end.
  std::ostringstream md;
  md << "# The verdict of a run against where it ended\n\n";
  md << "Generated by `bench/run_verdict.sh` (" << (smoke ? "smoke pass" : "full run") << "): "
     << P << " problem instances, " << M << " methods, 2 modes, " << runs.size()
     << " runs in " << fmt(wall, 3) << " s of wall time on " << jobs
     << " threads. Every run is in [verdict.csv](verdict.csv).\n\n";
  md << "## What is counted\n\n";
  md << "- Problems: the Moré–Garbow–Hillstrom set of bench/compare (tests/problems/mgh.cpp), from "
        "the standard start points.\n";
  md << "- Methods: every value of `valley_method` (`valley_method_count()` = " << M
     << "), through `valley_minimize`; solve as the library runs it, lbfgsb without bounds.\n";
  md << "- Options: `valley_options_init`'s defaults (tol_x, tol_f, tol_g and the rest), with "
        "max_evaluations = "
     << (smoke ? "2000" : "10000")
     << "·max(10, n), bench/compare's budget, and a wall-time cap of " << fmt(time_limit)
     << " s per run (the progress callback asks the run to stop; such runs are `stopped`).\n";
  md << "- Modes: *exact gradient*: options.gradient is the problem's exact gradient, "
        "differentiated from the residuals' formulas (forward-mode, tests/problems/mgh.cpp; Newton's "
        "Hessians and Newton-CG's products are then the library's differences of it); "
        "*differences*: no gradient, options.differences = "
     << differences_name
     << " (the legacy methods' fixed-step central differences; BFGS, L-BFGS, nonlinear CG, "
        "Newton-CG and L-BFGS-B take scaled central differences for fixed and scaled, forward "
        "ones for forward; solve chooses its own, forward then central). "
        "`build/bench/bench/verdict/valley_verdict --differences forward` (or `scaled`) runs "
        "the table with the other kinds.\n";
  md << "- Converged: the status is `converged`. At a minimum: *solved* by bench/compare's rule, "
        "f − f* ≤ 1e-6·max(1, |f*|) (plus half a unit of the sixth digit of a rounded published "
        "f*), with f evaluated afresh at the returned point and f* the published value (the lowest "
        "value any run of this page reached where the paper gives none at that n), **or at a known "
        "local minimum**: (a) f within the same tolerance of the value of a local minimum "
        "published for the problem (table below), or (b) at a local minimum by the second-order "
        "test: the Hessian at the end point (central differences of the exact gradient g, steps "
        "cbrt(eps)·max(1, |x_j|), made symmetric) is positive definite (a Cholesky factorisation "
        "H = LLᵀ succeeds), the Newton step −H⁻¹g is short (every component at most "
        "1e-3·max(1, max_i |x_i|), where the quadratic model can be trusted to place the "
        "minimiser), and neither that step nor the steepest descent −g/|g| lowers f by more "
        "than 1e-6·max(1, |f|) at any step 2^k, k = 10 … −40, so that f is as close to the "
        "local minimum's value as *solved* asks of the global one. A run that stops at a true local minimum has found a minimum, and its "
        "verdict `converged` is right; a run that stops at a saddle (the test's Hessian not "
        "positive definite) or on a slope has not.\n";
  md << "- False success: converged, at no minimum. False failure: at a minimum, not converged; "
        "*stalled* ones are the final check's decision, *capped* ones ended by a gate (the "
        "budget, the time cap, an iteration limit) and were never checked.\n";
  md << "- Targets: no false success for any method in either mode; false failures at most "
     << fmt(100 * kFalseFailureShare) << " % of a method's runs in each mode.\n\n";

  md << "## Known local minima\n\n| problem | n | f there | where | source |\n|---|---|---|---|---|\n";
  for (const mgh::LocalMinimum &lm : mgh::kLocalMinima) {
    std::string name;
    for (const mgh::Problem &p : problems)
      if (p.number == lm.number) name = p.name;
    // The table of local minima is listed in full even when the chosen set, such as the smoke set,
    // lacks one of its problems; the number then stands in for the name.
    if (name.empty()) name = "problem " + std::to_string(lm.number);
    md << "| " << lm.number << " " << name << " | " << (lm.n ? std::to_string(lm.n) : "any") << " | "
       << fmt(lm.f) << " | " << lm.where << " | " << lm.source << " |\n";
  }

  std::vector<std::string> missed;
  for (Mode mode : modes) {
    md << "\n## " << (mode == Mode::exact ? "Exact gradient" : "Differences") << "\n\n";
    md << "| method | runs | converged, at a minimum | false successes | false failures "
          "(stalled + capped) | share | not converged, at no minimum | at a published local "
          "minimum | at a second-order local minimum | targets |\n|---|---|---|---|---|---|---|---|---|---|\n";
    for (int m = 0; m < M; ++m) {
      // count is indexed by Cell: 1 is false success and 2 is false failure. stalled and cap split
      // the latter, so they add up to count[2].
      int count[4] = {0, 0, 0, 0}, total = 0, stalled = 0, cap = 0, at_local = 0, at_second = 0;
      for (const Run &r : runs) {
        if (r.mode != mode || r.method != m) continue;
        ++total;
        const Cell c = cell(r);
        ++count[static_cast<int>(c)];
        if (c == Cell::false_failure) (capped(r) ? cap : stalled) += 1;
        // Both local counts ignore the status, so they include converged and unconverged runs
        // alike. A run adds to at most one of them, as verified requires local to be null.
        at_local += local(r) != nullptr;
        at_second += verified(r);
      }
      // The share is taken over the method's runs in this mode, and the limit itself still passes:
      // 1 false failure in 50 runs gives 0.02 and meets it, 2 in 50 give 0.04 and miss it. A
      // single false success fails the method whatever the share.
      const double share = total ? static_cast<double>(count[2]) / total : 0.0;
      const bool ok = count[1] == 0 && share <= kFalseFailureShare;
      if (!ok) {
        targets_met = false;
        missed.push_back(method_name(m) + " (" + mode_name(mode) + ")");
      }
      md << "| " << method_name(m) << " | " << total << " | " << count[0] << " | " << count[1]
         << " | " << count[2] << " (" << stalled << " + " << cap << ") | "
         << fmt(100 * share, 3) << " % | " << count[3] << " | " << at_local << " | " << at_second << " | "
         << (ok ? "met" : "**missed**") << " |\n";
    }
  }

  // Appends to md at the moment it is called, so the order of the calls is the order of the
  // sections. An empty listing gets a row of its own, which shows that the cell was examined and
  // nothing found.
  auto listing = [&](Cell which, const char *title) {
    md << "\n## " << title << "\n\n";
    md << "| mode | method | problem | f reached | f* | max |g_i| at the end (exact) | "
          "measure (library) | second-order test | status | end | evaluations |\n"
          "|---|---|---|---|---|---|---|---|---|---|---|\n";
    int rows = 0;
    for (const Run &r : runs) {
      if (cell(r) != which) continue;
      ++rows;
      md << "| " << mode_name(r.mode) << " | " << method_name(r.method) << " | "
         << problems[r.problem].label() << " | " << fmt(r.f, 9) << " | " << fmt(fstar[r.problem])
         << (published[r.problem] ? "" : " (best run)") << " | " << fmt(r.grad_inf, 3) << " | "
         << fmt(r.measure, 3) << " | "
         << second_order_name(r.second_order)
         << " | " << valley_status_name(r.status)
         << (r.out_of_time ? " (time cap)" : "") << " | " << valley_end_name(r.end) << " | "
         << r.evaluations << " |\n";
    }
    if (rows == 0) md << "| none | | | | | | | | | | |\n";
  };
  listing(Cell::false_success, "False successes (converged, at no minimum)");
  listing(Cell::false_failure, "False failures (at a minimum, not converged)");

  md << "\n## Runs that ended at a published local minimum\n\n";
  {
    // Marks whether an entry has been written: it puts the separator before the second and later
    // ones, and picks the closing full stop or the word None.
    bool any = false;
    for (const Run &r : runs) {
      const mgh::LocalMinimum *lm = local(r);
      if (lm == nullptr) continue;
      md << (any ? "; " : "") << method_name(r.method) << " (" << mode_name(r.mode) << ") on "
         << problems[r.problem].label() << ", f = " << fmt(r.f, 9) << ", "
         << valley_status_name(r.status);
      any = true;
    }
    md << (any ? "." : "None.") << "\n";
  }
  md << "\n## Runs that ended at a local minimum by the second-order test\n\n";
  {
    bool any = false;
    for (const Run &r : runs) {
      if (!verified(r)) continue;
      md << (any ? "; " : "") << method_name(r.method) << " (" << mode_name(r.mode) << ") on "
         << problems[r.problem].label() << ", f = " << fmt(r.f, 9) << ", "
         << valley_status_name(r.status);
      any = true;
    }
    md << (any ? "." : "None.") << "\n";
  }
  md << "\n## The library's account of the value\n\n";
  if (inconsistent.empty()) {
    md << "In every run the result's value is the objective at the point left in x, bit for "
          "bit.\n";
  } else {
    md << "Runs whose result's value is not the objective at the point left in x:\n\n";
    for (const Run *r : inconsistent)
      md << "- " << method_name(r->method) << " (" << mode_name(r->mode) << ") on "
         << problems[r->problem].label() << ": returned " << fmt(r->returned, 17) << ", f(x) = "
         << fmt(r->f, 17) << "\n";
  }
  md << "\n## Targets\n\n"
     << (targets_met ? "All met." : "Missed by: ");
  // Methods are separated by commas and the value account follows after a semicolon, as in "Missed
  // by: a (differences), b (differences); the value account." If only the account failed, missed
  // is empty and the semicolon is left out.
  for (size_t k = 0; k < missed.size(); ++k) md << (k ? ", " : "") << missed[k];
  if (!targets_met && !inconsistent.empty()) md << (missed.empty() ? "" : "; ") << "the value account";
  md << (targets_met ? "\n" : ".\n");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the console summary announces it.
  std::ofstream(out / "verdict.md") << md.str();

  for (Mode mode : modes) {
    for (int m = 0; m < M; ++m) {
      int fs = 0, ff = 0, total = 0;
      for (const Run &r : runs) {
        if (r.mode != mode || r.method != m) continue;
        ++total;
        // Counted afresh with the same cell lambda as the tables, so the console figures agree
        // with the page.
        fs += cell(r) == Cell::false_success;
        ff += cell(r) == Cell::false_failure;
      }
      std::printf("%-15s %-14s false successes %2d, false failures %2d of %d\n", mode_name(mode),
                  method_name(m).c_str(), fs, ff, total);
    }
  }
  std::printf("wrote %s/verdict.md, verdict.csv (%.0f s); targets %s\n", out.c_str(), wall,
              targets_met ? "met" : "missed");
  if (smoke) {
    // The smoke pass fails on a broken account of the value, or where no
    // method both converges and ends at a minimum on some problem, which no
    // correct build does on this set.
    int failed = inconsistent.empty() ? 0 : 1;
    for (size_t p = 0; p < P; ++p) {
      bool any = false;
      // A success in either mode is enough. For a problem without a published f*, the lowest run
      // counts as having reached it, so what remains to be shown there is that such a run also
      // converged.
      for (const Run &r : runs) any = any || (r.problem == p && cell(r) == Cell::right_success);
      if (!any) {
        std::fprintf(stderr, "smoke: no method converged at a minimum of %s\n",
                     problems[p].label().c_str());
        ++failed;
      }
    }
    // There are P + 1 checks, one for each problem and one for the account of the value: with P =
    // 5 and one problem failing, this prints 5 passed, 1 failed.
    std::printf("smoke: %zu passed, %d failed\n", P + 1 - failed, failed);
    if (failed) return 1;
  }
  // Without --check missed targets are only reported and the exit status is 0. A failed smoke pass
  // has already returned 1 above, whether or not --check was given.
  return check && !targets_met ? 1 : 0;
}
