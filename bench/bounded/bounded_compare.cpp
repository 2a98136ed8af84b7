// valley's bounded limited-memory method (L-BFGS-B) and LBFGSpp's
// LBFGSBSolver side by side on the bounded Moré-Garbow-Hillstrom problems:
// the benchmark set of tests/problems/ in the boxes of mgh_bounds.tsv
// (written by scipy_bounded.py --make-bounds, which says how they were
// chosen), one row per problem and method in the format of the scipy rows.
//
//   bounded_compare mgh_bounds.tsv > rows
//
// Both get the same gradient: forward differences kept inside the box
// (numerics/box_differences.h), n evaluations per gradient, as
// scipy's default gradient costs. Both run with scipy's defaults: m = 10,
// the projected gradient's largest component at most 1e-5, the relative
// decrease of f at least 2.2e-9, 20 values per line search, and the budget
// of 10000 max(10, n) evaluations. Every evaluation is counted, and so is
// every evaluation outside the box. LBFGSpp ends a run with an exception
// where its line search fails; its point is then the lowest one it
// evaluated inside the box.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "methods/bfgs/bounded.h"
#include "numerics/box_differences.h"
#include "mgh.h"

#ifdef VALLEY_HAVE_LBFGSPP
#include <Eigen/Core>
#include <LBFGSB.h>
#endif

namespace {

struct Box {
  int k = 0;
  std::vector<double> lower, upper;
};

std::vector<Box> ReadBoxes(const char *path) {
  std::vector<Box> boxes;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream cells(line);
    Box b;
    int n = 0;
    cells >> b.k >> n;
    auto read = [&cells]() {
      std::string v;
      cells >> v;
      if (v == "inf") return std::numeric_limits<double>::infinity();
      if (v == "-inf") return -std::numeric_limits<double>::infinity();
      return std::stod(v);
    };
    for (int i = 0; i < n; ++i) b.lower.push_back(read());
    for (int i = 0; i < n; ++i) b.upper.push_back(read());
    boxes.push_back(b);
  }
  return boxes;
}

// The objective with its counts: every call, those outside the box, and
// the lowest value inside it with its point.
struct Counted {
  Counted(const mgh::Problem &p, const Box &b) : problem(p), box(b) {}
  const mgh::Problem &problem;
  const Box &box;
  long long calls = 0, outside = 0;
  double lowest = std::numeric_limits<double>::infinity();
  std::vector<double> lowest_at;

  double operator()(const double *x) {
    ++calls;
    bool inside = true;
    for (int i = 0; i < problem.n; ++i)
      inside = inside && x[i] >= box.lower[i] && x[i] <= box.upper[i];
    if (!inside) ++outside;
    const double f = problem.value(x);
    if (inside && f < lowest) {
      lowest = f;
      lowest_at.assign(x, x + problem.n);
    }
    return f;
  }
};

// The bench's run of valley's driver: counts, the budget at the gate.
struct BenchRun {
  BenchRun(Counted &counted, long long limit) : f(counted), budget(limit) {}
  Counted &f;
  long long budget;
  const double *lower = nullptr, *upper = nullptr;
  std::vector<double> scratch;
  int iterations = 0;

  double Evaluate(double *x) { return f(x); }
  void Gradient(double *x, double fx, double *g, int n) {
    scratch.resize(static_cast<std::size_t>(n));
    valley::BoxForwardGradient(f, x, fx, lower, upper, scratch.data(), g, n);
  }
  void Box(const double *lo, const double *hi, int) {
    lower = lo;
    upper = hi;
  }
  void Begin() {}
  bool Gate(double, double *, int) {
    ++iterations;
    return f.calls < budget;
  }
  bool MayStep() { return true; }
  bool Stepped(const double *, double, int) { return true; }
  void Ended(valley::End) {}
  void Measured(double, const double *, const double *, int) {}
  void Metric(double *const *, int) {}
};

double Seconds(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

void Row(int k, const char *method, double f, long long calls, int iterations, long long outside,
         double seconds) {
  std::printf("%d\t%s\t%.17g\t%lld\t%d\t%lld\t%.6f\n", k, method, f, calls, iterations, outside,
              seconds);
}

void RunValley(const mgh::Problem &p, const Box &box) {
  Counted f(p, box);
  const long long budget = 10000LL * std::max(10, p.n);
  BenchRun run(f, budget);
  std::vector<double> x = p.x0;
  const auto begin = std::chrono::steady_clock::now();
  valley::bounded::BoundedQuasiNewton(run, x.data(), p.n, box.lower.data(), box.upper.data(), 10,
                                      {1e-5, 2.220446049250313e-9, -1});
  const double seconds = Seconds(begin);
  Row(box.k, "valley L-BFGS-B", p.value(x.data()), f.calls, run.iterations, f.outside, seconds);
}

#ifdef VALLEY_HAVE_LBFGSPP
void RunLbfgspp(const mgh::Problem &p, const Box &box) {
  using Vector = Eigen::VectorXd;
  Counted f(p, box);
  const long long budget = 10000LL * std::max(10, p.n);
  LBFGSpp::LBFGSBParam<double> param;
  param.m = 10;
  param.epsilon = 1e-5;
  param.epsilon_rel = 0;
  param.past = 1;
  param.delta = 2.220446049250313e-9;
  param.max_linesearch = 20;
  param.max_iterations = 0;
  LBFGSpp::LBFGSBSolver<double> solver(param);
  std::vector<double> scratch(static_cast<std::size_t>(p.n));
  struct Budget {};
  auto fun = [&](const Vector &x, Vector &g) {
    if (f.calls >= budget) throw Budget{};
    const double fx = f(x.data());
    valley::BoxForwardGradient(f, x.data(), fx, box.lower.data(), box.upper.data(),
                               scratch.data(), g.data(), p.n);
    return fx;
  };
  Vector x = Eigen::Map<const Vector>(p.x0.data(), p.n);
  Vector lb = Eigen::Map<const Vector>(box.lower.data(), p.n);
  Vector ub = Eigen::Map<const Vector>(box.upper.data(), p.n);
  double fx = 0;
  int iterations = -1;
  const auto begin = std::chrono::steady_clock::now();
  double value;
  try {
    iterations = solver.minimize(fun, x, fx, lb, ub);
    value = p.value(x.data());
  } catch (...) {
    value = f.lowest;
  }
  const double seconds = Seconds(begin);
  Row(box.k, "LBFGSpp LBFGSB", value, f.calls, iterations, f.outside, seconds);
}
#endif

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bounded_compare mgh_bounds.tsv\n");
    return 2;
  }
  const std::vector<mgh::Problem> set = mgh::benchmark_set();
  for (const Box &box : ReadBoxes(argv[1])) {
    const mgh::Problem &p = set[static_cast<std::size_t>(box.k)];
    RunValley(p, box);
#ifdef VALLEY_HAVE_LBFGSPP
    RunLbfgspp(p, box);
#endif
  }
  return 0;
}
