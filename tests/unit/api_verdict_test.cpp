// The verdict: converged only where the caller's first-order test holds and
// nothing the run knows promises a meaningful decrease, or where the
// gradient cannot pass the test but the Hessian promises no decrease above
// tol_g^2. Each case records the host's calls and checks the result's counts
// and message against them; and solve goes on where the verdict says a
// decrease remains, at a cost in proportion to L-BFGS's at large n.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "large_problems.h"
#include "mgh.h"
#include "valley_api.h"

namespace {

// A host that counts its calls: the values of an MGH problem, its exact
// gradient where asked for.
struct Host {
  const mgh::Problem *problem = nullptr;
  long long evaluations = 0, gradients = 0;
};

double Value(const double *x, int, void *data) {
  auto *h = static_cast<Host *>(data);
  ++h->evaluations;
  return h->problem->value(x);
}

void Gradient(const double *x, double *g, int, void *data) {
  auto *h = static_cast<Host *>(data);
  ++h->gradients;
  h->problem->gradient(x, g);
}

struct Outcome {
  valley_result r;
  std::vector<double> x;
  Host host;
};

Outcome Minimize(valley_method method, const mgh::Problem &p, bool exact,
             valley_differences differences = VALLEY_DIFFERENCES_FIXED,
             std::vector<double> x0 = {}) {
  Outcome run;
  run.host.problem = &p;
  run.x = x0.empty() ? p.x0 : x0;
  valley_options o;
  valley_options_init(&o);
  if (exact) o.gradient = Gradient;
  o.differences = differences;
  valley_minimize(method, Value, &run.host, run.x.data(), p.n, &o, &run.r);
  EXPECT_EQ(run.r.evaluations, run.host.evaluations);
  EXPECT_EQ(run.r.gradient_calls, exact ? run.host.gradients : run.r.gradient_calls);
  return run;
}

// The decrease the message says remains, or NaN where it names none.
double SaidDecrease(const valley_result &r) {
  const std::string m = r.message;
  const std::size_t at = m.find("further decrease of about ");
  if (at == std::string::npos) return NAN;
  return std::stod(m.substr(at + 26));
}

// Watson's problem at n = 9 ends L-BFGS and BFGS by their gradient tests at
// f = 6.68e-6, where f* = 1.39976e-6: the gradient is small on the absolute
// scale, but a valley too flat for their estimates to see goes on down.
// The Hessian at the end sees it: stalled, with the decrease left.
TEST(Verdict, WatsonNineIsStalledWhereTheGradientTestHeld) {
  const mgh::Problem p = mgh::make_problem(20, 9);
  struct Row {
    valley_method method;
    bool exact;
    valley_differences differences;
  };
  for (const Row &row : {Row{VALLEY_LBFGS, false, VALLEY_DIFFERENCES_FORWARD},
                         Row{VALLEY_BFGS, false, VALLEY_DIFFERENCES_FORWARD},
                         Row{VALLEY_BFGS, true, VALLEY_DIFFERENCES_FIXED}}) {
    SCOPED_TRACE(std::to_string(row.method) + (row.exact ? " exact" : " differences"));
    const Outcome run = Minimize(row.method, p, row.exact, row.differences);
    const double excess = run.r.value - p.fstar;
    ASSERT_GT(excess, 1e-6) << run.r.value;  // where the run ended
    EXPECT_EQ(run.r.end, VALLEY_END_GRADIENT_TEST);
    EXPECT_LE(run.r.gradient_measure, 1e-5);
    EXPECT_EQ(run.r.status, VALLEY_STALLED) << run.r.message;
    // The decrease it names is that excess, to within the error of a
    // Hessian of differences (the values' own: 1.08e-5 for 5.28e-6).
    const double said = SaidDecrease(run.r);
    EXPECT_GT(said, excess / 3) << run.r.message;
    EXPECT_LT(said, excess * 3) << run.r.message;
  }
  // solve does not stop there.
  const Outcome solved = Minimize(VALLEY_SOLVE, p, false);
  EXPECT_EQ(solved.r.status, VALLEY_CONVERGED) << solved.r.message;
  EXPECT_LE(solved.r.value - p.fstar, 1e-8);
}

// The Gaussian problem: solve's first stage ends at f = 1.12798e-8, 5e-13
// above f* = 1.12793e-8, a decrease the curvature there promises; solve's
// polish gets the rest.
TEST(Verdict, SolveTakesTheGaussianProblemToItsMinimum) {
  const mgh::Problem p = mgh::make_problem(9);
  for (bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "exact" : "differences");
    const Outcome run = Minimize(VALLEY_SOLVE, p, exact);
    EXPECT_EQ(run.r.status, VALLEY_CONVERGED) << run.r.message;
    EXPECT_LE(run.r.value - 1.1279327696e-8, 1e-6 * 1.1279327696e-8) << run.r.value;
  }
}

// Rosenbrock's chained function of 10 variables from zero, with the exact
// gradient: L-BFGS ends by its value test at f = 1.6e-13 with max |g_i| =
// 1.1e-5, above tol_g, at the bottom of a valley so steep that the rounding
// of x leaves that gradient; the Hessian there (n more gradients, counted)
// promises no decrease above tol_g^2: converged.
double Chain(const double *x, int n, void *data) {
  ++static_cast<Host *>(data)->evaluations;
  double s = 0;
  for (int i = 0; i + 1 < n; ++i) {
    const double a = x[i + 1] - x[i] * x[i], b = 1 - x[i];
    s += 100 * a * a + b * b;
  }
  return s;
}
void ChainGradient(const double *x, double *g, int n, void *data) {
  ++static_cast<Host *>(data)->gradients;
  for (int i = 0; i < n; ++i) g[i] = 0;
  for (int i = 0; i + 1 < n; ++i) {
    const double a = x[i + 1] - x[i] * x[i];
    g[i] += -400 * x[i] * a - 2 * (1 - x[i]);
    g[i + 1] += 200 * a;
  }
}

TEST(Verdict, ASteepValleysBottomConvergesWhereTheGradientCannotPass) {
  Host host;
  std::vector<double> x(10, 0.0);
  valley_options o;
  valley_options_init(&o);
  o.gradient = ChainGradient;
  valley_result r;
  valley_minimize(VALLEY_LBFGS, Chain, &host, x.data(), 10, &o, &r);
  EXPECT_EQ(r.end, VALLEY_END_VALUE_TEST);
  EXPECT_LT(r.value, 1e-12);
  EXPECT_GT(r.gradient_measure, o.tol_g);  // the first-order test fails
  EXPECT_EQ(r.status, VALLEY_CONVERGED) << r.message;
  EXPECT_EQ(r.gradient_calls, host.gradients);
  EXPECT_EQ(r.evaluations, host.evaluations);

  // The same run with tol_g = 0: no test to pass, no Hessian taken.
  Host strict;
  std::vector<double> y(10, 0.0);
  o.tol_g = 0;
  valley_result s;
  valley_minimize(VALLEY_LBFGS, Chain, &strict, y.data(), 10, &o, &s);
  EXPECT_EQ(s.status, VALLEY_STALLED);
  // The Hessian's n gradients are the difference (the gradient test never
  // holds on this path, so both runs take the same steps).
  EXPECT_EQ(host.gradients - strict.gradients, 10);
  EXPECT_EQ(s.value, r.value);
}

// Where the gradient is zero the first-order test holds, but the value may
// fall along another direction: the Hessian says so, and the run stalls.
double Saddle(const double *x, int, void *data) {
  ++static_cast<Host *>(data)->evaluations;
  return x[0] * x[0] - x[1] * x[1];
}
void SaddleGradient(const double *x, double *g, int, void *data) {
  ++static_cast<Host *>(data)->gradients;
  g[0] = 2 * x[0];
  g[1] = -2 * x[1];
}
// 1 - exp(-|x|^2) at |x| = 5: a plateau far from its minimum at 0, where
// the gradient is 1.4e-10 and the curvature along x0 is negative.
double Plateau(const double *x, int, void *data) {
  ++static_cast<Host *>(data)->evaluations;
  return 1 - std::exp(-(x[0] * x[0] + x[1] * x[1]));
}
void PlateauGradient(const double *x, double *g, int, void *data) {
  ++static_cast<Host *>(data)->gradients;
  const double e = std::exp(-(x[0] * x[0] + x[1] * x[1]));
  g[0] = 2 * x[0] * e;
  g[1] = 2 * x[1] * e;
}

TEST(Verdict, ASaddleAndAPlateauAreNoMinimum) {
  struct Row {
    const char *name;
    valley_objective f;
    valley_gradient g;
    std::vector<double> x0;
    valley_end end;
  };
  const Row rows[] = {
      {"saddle", Saddle, SaddleGradient, {1, 0}, VALLEY_END_ZERO_GRADIENT},
      {"plateau", Plateau, PlateauGradient, {5, 0}, VALLEY_END_GRADIENT_TEST},
  };
  for (const Row &row : rows) {
    for (valley_method m : {VALLEY_BFGS, VALLEY_LBFGS, VALLEY_NONLINEAR_CG}) {
      SCOPED_TRACE(std::string(row.name) + " " + std::to_string(m));
      Host host;
      std::vector<double> x = row.x0;
      valley_options o;
      valley_options_init(&o);
      o.gradient = row.g;
      valley_result r;
      valley_minimize(m, row.f, &host, x.data(), 2, &o, &r);
      EXPECT_EQ(r.end, row.end);
      EXPECT_LE(r.gradient_measure, o.tol_g);
      EXPECT_EQ(r.status, VALLEY_STALLED) << r.message;
      EXPECT_NE(std::string(r.message).find("falls"), std::string::npos) << r.message;
      EXPECT_EQ(r.gradient_calls, host.gradients);
    }
  }
}

// solve at large n with the host's gradient: where L-BFGS's step test ends
// it short of the minimum (TRIDIA) or at it (ARWHEAD), solve's polish costs
// at most twice more; no stage keeps an n x n matrix, so n = 1e5 runs in the
// storage L-BFGS needs.
struct LargeHost {
  large::Problem problem;
};
double LargeValue(const double *x, int, void *data) {
  return large::value_of(static_cast<LargeHost *>(data)->problem, x);
}
void LargeGradient(const double *x, double *g, int, void *data) {
  large::gradient_of(static_cast<LargeHost *>(data)->problem, x, g);
}

TEST(Verdict, SolveAtLargeNCostsInProportionToLbfgs) {
  for (large::Kind kind : {large::Kind::arwhead, large::Kind::tridia}) {
    for (int n : {1000, 100000}) {
      LargeHost host{large::make_problem(kind, n)};
      SCOPED_TRACE(host.problem.name + " n = " + std::to_string(n));
      valley_options o;
      valley_options_init(&o);
      o.gradient = LargeGradient;
      std::vector<double> x = host.problem.x0, y = host.problem.x0;
      valley_result plain, solve;
      valley_minimize(VALLEY_LBFGS, LargeValue, &host, x.data(), n, &o, &plain);
      valley_minimize(VALLEY_SOLVE, LargeValue, &host, y.data(), n, &o, &solve);
      ASSERT_NE(solve.status, VALLEY_OUT_OF_MEMORY);
      EXPECT_LE(solve.evaluations, 3 * plain.evaluations);
      EXPECT_LE(solve.value, plain.value);
      EXPECT_LE(solve.value - host.problem.fstar, 1e-8);
      EXPECT_LE(solve.runs, 2);
    }
  }
}

}  // namespace
