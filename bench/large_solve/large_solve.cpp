// large_solve: VALLEY_SOLVE against plain VALLEY_LBFGS on problems of large
// n (tests/problems/large_problems.h: ARWHEAD, TRIDIA, the perturbed
// quadratic, ENGVAL1, extended Rosenbrock, DIXMAANA, DIXMAANE and a convex
// quadratic) at n = 1e3 and 1e5, with the host's analytic gradient and the
// library's default options. Every run is made in a process of its own,
// forked for it, so that a runaway cannot hang the benchmark: the parent
// kills a run that passes the time cap, and at n = 1e5 the child runs under
// an address-space limit (setrlimit RLIMIT_AS, as `ulimit -v` sets it), so
// that an allocation of n × n doubles fails at once (the library's
// VALLEY_OUT_OF_MEMORY) instead of swapping. The peak resident set of each
// run is the child's ru_maxrss. Writes large-solve.md and large-solve.csv.
//
// Usage: large_solve [--out DIR] [--smoke] [--check] [--time-limit SEC]
//                    [--memory-limit GIB]
//
// --smoke: n = 100 and 1000, a 20 s cap (CI); the program then fails where
// a child dies without a report (a crash, not the cap), or where a run
// leaves a point whose value is not the result's. --check: exit 1 where a
// target of the page is missed.
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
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
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "large_problems.h"
#include "valley_api.h"
#include "machine.h"

namespace {

using Clock = std::chrono::steady_clock;
using large::Kind;

// Solved: f - f* <= kSolvedTol · max(1, |f*|), bench/compare's rule.
constexpr double kSolvedTol = 1e-6;
// The target: solve's evaluations (and gradients) at most this many times
// L-BFGS's where L-BFGS solves.
constexpr double kRatioTarget = 3.0;

// What a child sends back through its pipe.
struct Outcome {
  int status = -1;  // valley_status
  int end = 0;      // valley_end
  int iterations = 0;
  int runs = 0;
  long long evaluations = 0, gradient_calls = 0;
  double f = 0.0;         // the objective at the returned point, afresh
  double returned = 0.0;  // the result's value
  double gradient_norm = 0.0;  // the analytic gradient's 2-norm there
  double measure = 0.0;        // the result's gradient_measure
  double seconds = 0.0;        // valley_minimize alone
};

struct Row {
  std::string problem;
  Kind kind;
  int size = 0;  // the n asked for
  int n = 0;     // the problem's (DIXMAAN: rounded down to a multiple of 3)
  std::string method;
  bool reported = false;  // the child sent its outcome
  bool killed = false;    // the time cap ended the child
  int signal = 0;         // the signal that ended the child, if any
  Outcome o;
  double wall = 0.0;      // the child's whole life, as the parent saw it
  long peak_kib = 0;      // ru_maxrss of the child
  double fstar = 0.0;
  bool solved = false;
};

const large::Problem *g_problem = nullptr;
double VALLEY_CALL value(const double *x, int, void *) { return large::value_of(*g_problem, x); }
void VALLEY_CALL gradient(const double *x, double *g, int, void *) {
  large::gradient_of(*g_problem, x, g);
}

// The child: the run, its outcome into fd. method < 0: only the problem is
// built, for the baseline of the resident set.
[[noreturn]] void child(const large::Problem &p, int method, int fd) {
  Outcome o;
  if (method >= 0) {
    g_problem = &p;
    std::vector<double> x = p.x0;
    valley_options options;
    valley_options_init(&options);
    options.gradient = gradient;
    valley_result r;
    const auto start = Clock::now();
    valley_minimize(static_cast<valley_method>(method), value, nullptr, x.data(), p.n, &options, &r);
    o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    o.status = r.status;
    o.end = r.end;
    o.iterations = r.iterations;
    o.runs = r.runs;
    o.evaluations = r.evaluations;
    o.gradient_calls = r.gradient_calls;
    o.returned = r.value;
    o.measure = r.gradient_measure;
    o.f = large::value_of(p, x.data());
    std::vector<double> g(p.n);
    large::gradient_of(p, x.data(), g.data());
    o.gradient_norm = large::norm2(g.data(), p.n);
  }
  const ssize_t written = write(fd, &o, sizeof o);
  _exit(written == static_cast<ssize_t>(sizeof o) ? 0 : 1);
}

Row run_in_child(const large::Problem &p, int method, double time_limit, double memory_gib) {
  Row row;
  row.problem = p.name;
  row.kind = p.kind;
  row.n = p.n;
  row.method = method < 0 ? "(problem only)" : valley_method_name(static_cast<valley_method>(method));
  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  std::fflush(nullptr);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    close(fds[0]);
    if (memory_gib > 0) {
      const rlim_t bytes = static_cast<rlim_t>(memory_gib * 1024 * 1024 * 1024);
      const struct rlimit limit{bytes, bytes};
      setrlimit(RLIMIT_AS, &limit);
    }
    child(p, method, fds[1]);
  }
  close(fds[1]);
  int status = 0;
  struct rusage usage{};
  for (;;) {
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (std::chrono::duration<double>(Clock::now() - start).count() > time_limit) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      row.killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  row.wall = std::chrono::duration<double>(Clock::now() - start).count();
  row.peak_kib = usage.ru_maxrss;
  if (WIFSIGNALED(status)) row.signal = WTERMSIG(status);
  if (!row.killed && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    row.reported = read(fds[0], &row.o, sizeof row.o) == static_cast<ssize_t>(sizeof row.o);
  }
  close(fds[0]);
  return row;
}

std::string fmt(double v, int digits = 4) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

std::string outcome_text(const Row &r) {
  if (r.killed) return "killed at the time cap";
  if (!r.reported) return r.signal ? "ended by signal " + std::to_string(r.signal) : "no report";
  return valley_status_name(static_cast<valley_status>(r.o.status));
}


int usage(const char *argv0) {
  std::fprintf(stderr,
               "usage: %s [--out DIR] [--smoke] [--time-limit SECONDS] [--memory-limit GIB]\n",
               argv0);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::filesystem::path out = "docs/benchmarks";
  bool smoke = false, check = false;
  double time_limit = 0, memory_gib = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--smoke") {
      smoke = true;
    } else if (a == "--check") {
      check = true;
    } else if (a == "--time-limit" && i + 1 < argc) {
      time_limit = std::atof(argv[++i]);
    } else if (a == "--memory-limit" && i + 1 < argc) {
      memory_gib = std::atof(argv[++i]);
    } else {
      return usage(argv[0]);
    }
  }
  if (time_limit <= 0) time_limit = smoke ? 20 : 120;
  const std::vector<int> sizes = smoke ? std::vector<int>{100, 1000} : std::vector<int>{1000, 100000};
  // The address-space limit applies at the largest n, where an n × n
  // allocation cannot be met.
  const int limited_n = sizes.back();
  const Kind kinds[] = {Kind::arwhead,  Kind::tridia,     Kind::perturbed_quadratic,
                        Kind::engval1,  Kind::rosenbrock, Kind::dixmaana,
                        Kind::dixmaane, Kind::quadratic};
  const int methods[] = {VALLEY_SOLVE, VALLEY_LBFGS};

  std::vector<Row> rows, baselines;
  const auto started = Clock::now();
  for (int n : sizes) {
    for (Kind kind : kinds) {
      const large::Problem p = large::make_problem(kind, n);
      const double memory = n == limited_n ? memory_gib : 0;
      baselines.push_back(run_in_child(p, -1, time_limit, memory));
      for (int m : methods) {
        Row r = run_in_child(p, m, time_limit, memory);
        r.size = n;
        std::printf("%-20s n = %-6d %-6s %-24s %8lld values %8lld gradients %9.3f s %8.1f MiB\n",
                    r.problem.c_str(), r.n, r.method.c_str(), outcome_text(r).c_str(),
                    r.o.evaluations, r.o.gradient_calls, r.o.seconds, r.peak_kib / 1024.0);
        std::fflush(stdout);
        rows.push_back(r);
      }
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();

  // f*: the problem's own, or (ENGVAL1) the lowest value a run of this page
  // reached at that n.
  for (Row &r : rows) {
    const large::Problem p = large::make_problem(r.kind, r.n);
    double fstar = p.fstar;
    if (std::isnan(fstar)) {
      fstar = std::numeric_limits<double>::infinity();
      for (const Row &s : rows)
        if (s.kind == r.kind && s.n == r.n && s.reported && std::isfinite(s.o.f))
          fstar = std::min(fstar, s.o.f);
    }
    r.fstar = fstar;
    r.solved = r.reported && std::isfinite(r.o.f) && r.o.f - fstar <= kSolvedTol * std::max(1.0, std::fabs(fstar));
  }

  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  {
    std::ofstream csv(out / "large-solve.csv");
    csv << "problem,n,method,outcome,end,f,fstar,solved,evaluations,gradient_calls,iterations,runs,"
           "gradient_norm,gradient_measure,seconds,peak_rss_kib,baseline_rss_kib\n";
    for (size_t k = 0; k < rows.size(); ++k) {
      const Row &r = rows[k];
      const Row &b = baselines[k / 2];
      csv << r.problem << ',' << r.n << ',' << r.method << ',' << outcome_text(r) << ','
          << (r.reported ? valley_end_name(static_cast<valley_end>(r.o.end)) : "") << ','
          << fmt(r.o.f, 17) << ',' << fmt(r.fstar, 17) << ',' << (r.solved ? 1 : 0) << ','
          << r.o.evaluations << ',' << r.o.gradient_calls << ',' << r.o.iterations << ',' << r.o.runs
          << ',' << fmt(r.o.gradient_norm, 6) << ',' << fmt(r.o.measure, 6) << ','
          << fmt(r.o.seconds, 6) << ',' << r.peak_kib << ',' << b.peak_kib << '\n';
    }
  }

  std::ostringstream md;
  int failures = 0;  // for --smoke
  md << "# solve against L-BFGS at large n\n\n";
  md << "Generated by `bench/run_verdict.sh` (" << (smoke ? "smoke pass" : "full run")
     << ") with bench/large_solve: " << rows.size() << " runs, one at a time, each in a process "
        "of its own, in "
     << fmt(wall, 3) << " s on " << bench::cpu_model() << ". Every run is in [large-solve.csv](large-solve.csv).\n\n";
  md << "## Settings\n\n";
  md << "- Problems (tests/problems/large_problems.h, with analytic gradients), each from its "
        "standard start: ARWHEAD, TRIDIA (α = 2, β = 1, γ = δ = 1), ENGVAL1, DIXMAANA and DIXMAANE "
        "(n rounded down to a multiple of 3) from CUTE (Bongartz, Conn, Gould and Toint, ACM TOMS "
        "21, 1995) as written out in Andrei, \"An unconstrained optimization test functions "
        "collection\" (AMO 10(1), 2008); the perturbed quadratic of Andrei 2008; extended "
        "Rosenbrock (Moré, Garbow and Hillstrom 1981, problem 21); and bench/large_n's convex "
        "quadratic with a chain of couplings (condition about 1e3). f* = 0 (DIXMAAN: 1); ENGVAL1 "
        "has no closed form, and its f* here is the lowest value a run of this page reached at "
        "that n.\n";
  md << "- Methods: `valley_minimize(VALLEY_SOLVE, ...)` and `valley_minimize(VALLEY_LBFGS, ...)`, "
        "options.gradient the analytic gradient, every other option `valley_options_init`'s "
        "default (no evaluation budget, no iteration limit).\n";
  md << "- Each run in a forked process: killed at " << fmt(time_limit) << " s of wall time; at "
        "n = "
     << limited_n << " under an address-space limit of " << fmt(memory_gib)
     << " GiB (setrlimit RLIMIT_AS, what `ulimit -v` sets), so that n × n doubles ("
     << fmt(8.0 * limited_n * limited_n / (1024.0 * 1024 * 1024), 3)
     << " GiB) cannot be allocated and the library answers `out_of_memory` at once. Peak RSS: "
        "the child's ru_maxrss (wait4), the forked parent's pages included; *baseline* is that of "
        "a child that only builds the problem.\n";
  md << "- Evaluations and gradients: the result's counters (evaluations, gradient_calls). Time: "
        "valley_minimize alone, one run, on a machine shared with other work: read it as an order "
        "of magnitude, the counts as exact. Solved: f − f* ≤ 1e-6·max(1, |f*|), bench/compare's "
        "rule. |g|₂: the analytic gradient at the returned point.\n";
  md << "- Targets: solve's evaluations at most " << fmt(kRatioTarget)
     << "× L-BFGS's wherever L-BFGS solves (gradients shown beside them); no `out_of_memory` at "
        "n = "
     << limited_n << ".\n\n";
  for (int n : sizes) {
    md << "## n = " << n << "\n\n";
    md << "| problem | method | status | end | f | solved | evaluations | gradients | iterations "
          "(runs) | |g|₂ | time (s) | peak RSS (MiB) | baseline RSS (MiB) |\n"
          "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (size_t k = 0; k < rows.size(); ++k) {
      const Row &r = rows[k];
      if (r.size != n) continue;
      const Row &b = baselines[k / 2];
      md << "| " << r.problem << (r.n != n ? " (n = " + std::to_string(r.n) + ")" : "") << " | "
         << r.method << " | " << outcome_text(r) << " | "
         << (r.reported ? valley_end_name(static_cast<valley_end>(r.o.end)) : "–") << " | "
         << (r.reported ? fmt(r.o.f, 9) : "–") << " | " << (r.solved ? "yes" : "no") << " | "
         << r.o.evaluations << " | " << r.o.gradient_calls << " | " << r.o.iterations << " ("
         << r.o.runs << ") | " << (r.reported ? fmt(r.o.gradient_norm, 3) : "–") << " | "
         << (r.reported ? fmt(r.o.seconds, 3) : fmt(r.wall, 3) + " (wall)") << " | "
         << fmt(r.peak_kib / 1024.0, 4) << " | " << fmt(b.peak_kib / 1024.0, 4) << " |\n";
    }
    md << "\n";
  }
  md << "## solve against L-BFGS\n\n| problem | n | L-BFGS solves | solve solves | evaluations, "
        "solve / L-BFGS | gradients, solve / L-BFGS | peak RSS, solve / L-BFGS | target |\n"
        "|---|---|---|---|---|---|---|---|\n";
  int met = 0, judged = 0, out_of_memory = 0;
  for (size_t k = 0; k + 1 < rows.size(); k += 2) {
    const Row &s = rows[k], &l = rows[k + 1];
    const double ev = l.o.evaluations ? static_cast<double>(s.o.evaluations) / l.o.evaluations : NAN;
    const double gr = l.o.gradient_calls ? static_cast<double>(s.o.gradient_calls) / l.o.gradient_calls : NAN;
    std::string target = "– (L-BFGS does not solve)";
    if (l.solved) {
      ++judged;
      // A run that could not get its storage has not done the work.
      const bool whole = s.reported && s.o.status != VALLEY_OUT_OF_MEMORY;
      const bool ok = whole && ev <= kRatioTarget;
      met += ok;
      target = ok ? "met" : whole ? "**missed**" : "**missed** (out_of_memory)";
      if (!ok)
        std::printf("missed: solve on %s (n = %d): %s, %.3g times L-BFGS's evaluations\n",
                    s.problem.c_str(), s.n, outcome_text(s).c_str(), ev);
    }
    if (s.size == limited_n) {
      out_of_memory += s.reported && s.o.status == VALLEY_OUT_OF_MEMORY;
      out_of_memory += l.reported && l.o.status == VALLEY_OUT_OF_MEMORY;
    }
    md << "| " << s.problem << " | " << s.n << " | " << (l.solved ? "yes" : "no") << " | "
       << (s.solved ? "yes" : "no") << " | " << fmt(ev, 3) << " | " << fmt(gr, 3) << " | "
       << fmt(static_cast<double>(s.peak_kib) / std::max(1L, l.peak_kib), 3) << " | " << target
       << " |\n";
  }
  md << "\nsolve within " << fmt(kRatioTarget) << "× L-BFGS's evaluations on " << met << " of the "
     << judged << " problems L-BFGS solves; `out_of_memory` at n = " << limited_n << ": "
     << out_of_memory << " runs.\n";
  for (const Row &r : rows) {
    if (r.killed)
      md << "\nKilled at the time cap: " << r.method << " on " << r.problem << " (n = " << r.n << ").\n";
    if (!r.killed && !r.reported) {
      md << "\nEnded without a report (" << outcome_text(r) << "): " << r.method << " on "
         << r.problem << " (n = " << r.n << ").\n";
      ++failures;
    }
    if (r.reported && r.o.status != VALLEY_OUT_OF_MEMORY &&
        std::memcmp(&r.o.f, &r.o.returned, sizeof(double)) != 0) {
      md << "\nThe result's value is not f at the returned point: " << r.method << " on "
         << r.problem << " (n = " << r.n << "), " << fmt(r.o.returned, 17) << " against "
         << fmt(r.o.f, 17) << ".\n";
      ++failures;
    }
  }
  const bool targets_met = met == judged && out_of_memory == 0;
  md << "\nTargets: " << (targets_met ? "met" : "missed") << ".\n";
  std::ofstream(out / "large-solve.md") << md.str();
  std::printf("wrote %s/large-solve.md, large-solve.csv (%.0f s); targets %s\n", out.c_str(), wall,
              targets_met ? "met" : "missed");
  if (smoke) {
    const size_t passed = rows.size() - std::min(rows.size(), static_cast<size_t>(failures));
    std::printf("smoke: %zu passed, %d failed\n", passed, failures);
  }
  return failures ? 1 : check && !targets_met ? 1 : 0;
}
