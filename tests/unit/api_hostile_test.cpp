// valley_minimize on the hostile cases of hostile_test.cpp: objectives that
// are constant, NaN, infinite, unbounded below or huge, host gradients and
// Hessians that return NaN, infinities or zeros, tolerances that are 0,
// negative, NaN or infinite, and n = 0 and 1, for one method of each kind
// and for solve.
//
// Every call must end within the evaluations the termination bounds allow
// (docs/termination.md) plus what the API adds (solve's probes, the final
// check), count every evaluation, and come out with the status that the
// rules of docs/c-api.md give for how the run ends there:
//  - a final value or coordinate that is not finite is NON_FINITE, whatever
//    ended the run;
//  - the exact iteration limit is ITERATION_LIMIT;
//  - every own end is CONVERGED where the final check holds (with the
//    host's gradient: that gradient is small; with differences: the central
//    gradient is small and no coordinate probe is lower) and STALLED where
//    it does not.
// Each case states, per kind of method, which of these applies and why.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "support/hostile_objectives.h"
#include "support/methods.h"
#include "valley_api.h"

namespace {

using namespace vt::hostile;

// Bounds of one iteration, as hostile_test.cpp derives them: a line search

// Every method of the C API (support/methods.h).
using vt::Kind;
using enum vt::Kind;
using Method = vt::ApiMethod;
constexpr const auto &kMethods = vt::kApiMethods;

// Evaluations one iteration of a kind can cost with differences (an upper
// bound too with a host's gradient, which evaluates nothing). BFGS and
// L-BFGS: at most 20 trials, each with a central gradient, and once more
// along -g after a failed search. Solve's iterations are those of its two
// BFGS stages and its Rosen stage together.
long long IterationBound(Kind kind, long long n) {
  const long long gradient = 2 * n, step = kLineSearch + 1;
  const long long wolfe = 2 * 20 * (1 + gradient);
  switch (kind) {
    case kWolfe: return wolfe;
    // Newton-CG: at most 2n products, each a central gradient, then a
    // search as BFGS's.
    case kNewtonCg: return 2 * n * gradient + wolfe;
    case kRosen: return n * kRosenSearch;
    case kSteepest: return gradient + step;
    case kConjugate: return (n + 2) * (gradient + step);
    case kVariableMetric: return (2 * n + 2) * (gradient + step);
    case kNewton: return (4 * n * n - n) + gradient + step;
    default: return 2 * wolfe + n * kRosenSearch;
  }
}

// ---- The objectives (the rest in support/hostile_objectives.h) ------------

double ElongatedBowl(const double *x) { return (x[0] - 1) * (x[0] - 1) + 10 * x[1] * x[1]; }

// ---- The cases ------------------------------------------------------------

constexpr valley_status C = VALLEY_CONVERGED, S = VALLEY_STALLED, L = VALLEY_ITERATION_LIMIT,
                        N = VALLEY_NON_FINITE;

struct Case {
  const char *name;
  int n;
  double (*f)(const double *);
  double tol_x, tol_f;
  Provider gradient, hessian;
  int max_iterations;
  // Iterations a run can take here: the basis of the evaluation bound.
  int iterations;
  // The status for Rosen, steepest descent, conjugate gradients, variable
  // metric, Newton, solve, BFGS, L-BFGS and nonlinear CG, and Newton-CG.
  valley_status status[kKinds];
  // The kinds (a bit each) whose run must leave x where it started.
  unsigned x_unchanged;
};

constexpr unsigned Bit(Kind k) { return 1u << k; }
constexpr unsigned kNowhere = 0;
constexpr unsigned kEverywhere = (1u << kKinds) - 1;
constexpr unsigned kGradientMethods =
    Bit(kSteepest) | Bit(kConjugate) | Bit(kVariableMetric) | Bit(kNewton) | Bit(kWolfe) |
    Bit(kNewtonCg);

// Why each case comes out as it does (start (0.25, 0.25) for n = 2):
const Case kCases[] = {
    // Nothing is lower anywhere: every method ends at the start by its own
    // test, where every difference is 0: the check holds.
    {"Constant", 2, Constant, 1e-6, 1e-6, Provider::kDefault, Provider::kDefault, 0, 1,
     {C, C, C, C, C, C, C, C}, kEverywhere},
    {"ConstantNegativeTolerances", 2, Constant, -1, -1, Provider::kDefault, Provider::kDefault, 0, 1,
     {C, C, C, C, C, C, C, C}, kEverywhere},
    // A value that is NaN or infinite at the final point: NON_FINITE.
    {"NaNEverywhere", 2, NaNEverywhere, 0, 0, Provider::kDefault, Provider::kDefault, 0, 1,
     {N, N, N, N, N, N, N, N}, kEverywhere},
    {"PosInfEverywhere", 2, PosInfEverywhere, 1e-6, 1e-6, Provider::kDefault, Provider::kDefault, 0, 1,
     {N, N, N, N, N, N, N, N}, kEverywhere},
    {"NegInfEverywhere", 2, NegInfEverywhere, 1e-6, 1e-6, Provider::kDefault, Provider::kDefault, 0, 1,
     {N, N, N, N, N, N, N, N}, kEverywhere},
    // Rosen never accepts a NaN value and creeps up to the border x0 = 0.5,
    // where the bowl's gradient is (-3, 0) (or a probe across the border is
    // NaN): stalled. The older gradient methods step across and end at a NaN
    // value. BFGS and L-BFGS never take a step to a value that is not lower
    // (nor solve, which runs them and then Rosen): their searches close in
    // on the border and fail there, stalled. Newton's estimated Hessian of
    // the quadratic (fixed steps of 1e-8) is rounding noise: it ends at the
    // inversion at the start, stalled there.
    {"NaNInRegion", 2, NaNBeyondHalf, 0, 0, Provider::kDefault, Provider::kDefault, 0, 20,
     {S, N, N, N, S, S, S, S}, Bit(kNewton)},
    // Beyond the border everything is -inf, which every method but Newton,
    // BFGS and L-BFGS reaches and keeps; those two take no step whose
    // gradient is not a number and close in on the border, stalled. Newton's estimated Hessian of this quadratic is
    // rounding noise, it ends at the inversion at the start: stalled there.
    {"NegInfInRegion", 2, NegInfBeyondHalf, 0, 0, Provider::kDefault, Provider::kDefault, 0, 3,
     {N, N, N, N, S, N, S, S}, Bit(kNewton)},
    // -x0 falls without bound: the methods end far out at a finite point
    // where the gradient is still -1 on the scale of the point and the
    // value: stalled (BFGS and L-BFGS at the overflow limit). Newton's
    // Hessian of a linear function is singular at the start.
    {"FallingAlongX0", 2, FallingX0, 0, 0, Provider::kDefault, Provider::kDefault, 0, 3,
     {S, S, S, S, S, S, S, S}, kNowhere},
    // Unbounded below: the gradient methods run out to the overflow limit,
    // where the value is -inf; BFGS and L-BFGS (and solve) stop short of it,
    // at a finite value, stalled. Rosen runs out along -x0 and stops its expansion at the last finite point,
    // near -1.4e308, with a finite value: the differences there are not a
    // number, stalled. Newton's estimated Hessian has no usable pivot at
    // the start.
    {"SaddleUnbelow", 2, Saddle, 0, 0, Provider::kDefault, Provider::kDefault, 0, 3,
     {S, N, N, N, S, S, S, S}, Bit(kNewton)},
    // Rosen's last finite point has an infinite value here: 3·x0 overflows;
    // BFGS, L-BFGS and solve end before it, stalled.
    {"LinearFunction", 2, Linear, 0, 0, Provider::kDefault, Provider::kDefault, 0, 3,
     {N, N, N, N, S, S, S, S}, Bit(kNewton)},
    // Every trial step of the gradient methods overflows: their searches
    // fail at the start, where the gradient is large on the value's scale.
    // Rosen finds the minimiser (1, 0) of the huge bowl; Newton's Hessian at
    // this scale is rounding noise. BFGS's searches fail as well; solve's
    // Rosen stage starts where they end, at the start, and finds it.
    // Newton-CG's first trial, the Newton step from differences of
    // gradients, is finite and lands at the minimiser.
    {"HugeValues", 2, Huge, 0, 0, Provider::kDefault, Provider::kDefault, 0, 3,
     {C, S, S, S, S, C, S, C}, Bit(kSteepest) | Bit(kConjugate) | Bit(kVariableMetric)},
    // The host's gradient is the check's gradient: NaN or infinite, the
    // check fails; zero, it holds wherever the run ends (at the start for
    // every gradient method; Rosen, which does not use it, at the minimiser).
    {"GradientNaN", 2, Bowl, 0, 0, Provider::kNaN, Provider::kIdentity, 0, 3,
     {S, S, S, S, S, S, S, S}, kGradientMethods},
    {"GradientPosInf", 2, Bowl, 0, 0, Provider::kPosInf, Provider::kIdentity, 0, 3,
     {S, S, S, S, S, S, S, S}, kGradientMethods},
    {"GradientNegInf", 2, Bowl, 0, 0, Provider::kNegInf, Provider::kIdentity, 0, 3,
     {S, S, S, S, S, S, S, S}, kGradientMethods},
    {"GradientZero", 2, Bowl, 0, 0, Provider::kZero, Provider::kIdentity, 0, 3,
     {C, C, C, C, C, C, C, C}, kGradientMethods},
    // A host Hessian without a usable pivot ends Newton at the start, where
    // the bowl's gradient is (0.5, 0.5): stalled. Newton-CG takes it once
    // per iteration, finds no usable curvature in it and steps along -g,
    // which reaches the minimiser (0, 0), as do the other methods, which
    // never ask for it.
    {"HessianNaN", 2, Bowl, 1e-10, 1e-10, Provider::kDefault, Provider::kNaN, 0, 5,
     {C, C, C, C, S, C, C, C}, Bit(kNewton)},
    {"HessianPosInf", 2, Bowl, 1e-10, 1e-10, Provider::kDefault, Provider::kPosInf, 0, 5,
     {C, C, C, C, S, C, C, C}, Bit(kNewton)},
    {"HessianZero", 2, Bowl, 1e-10, 1e-10, Provider::kDefault, Provider::kZero, 0, 5,
     {C, C, C, C, S, C, C, C}, Bit(kNewton)},
    // Tolerances 0: the conjugate-gradient tests never pass, so the exact
    // limit ends those runs; the variable-metric and Newton drivers take
    // 1e-4 instead and converge; BFGS and L-BFGS (and solve) end by their
    // gradient test; Rosen ends once a stage moves nothing, at the minimiser.
    {"ToleranceZero", 2, ShiftedBowl, 0, 0, Provider::kDefault, Provider::kDefault, 5, 6,
     {C, L, L, C, C, C, C, C}, kNowhere},
    // Negative tolerances: only the limit ends the older gradient methods;
    // BFGS and L-BFGS (and solve) end by their gradient test, which the
    // tolerances leave on.
    {"ToleranceNegative", 2, ShiftedBowl, -1, -1, Provider::kDefault, Provider::kDefault, 5, 6,
     {C, L, L, L, L, C, C, C}, kNowhere},
    // NaN and +inf tolerances end the variable-metric driver after one step
    // (and every driver, Rosen after one stage, with +inf); on this round
    // bowl the first step (or each coordinate search) is exact, so the run
    // ends at the minimiser. BFGS's first step has length 1, not the exact
    // one: +inf ends it there, stalled (solve goes on to its later stages);
    // NaN switches its tests off. Newton-CG's first step is the exact one.
    {"ToleranceNaN", 2, ShiftedBowl, kNaN, kNaN, Provider::kDefault, Provider::kDefault, 0, 6,
     {C, C, C, C, C, C, C, C}, kNowhere},
    {"ToleranceInfinite", 2, ShiftedBowl, kInf, kInf, Provider::kDefault, Provider::kDefault, 0, 6,
     {C, C, C, C, C, C, S, C}, kNowhere},
    // On an elongated bowl the first gradient step is not: the gradient
    // methods end one step short of the minimiser, stalled. Rosen's
    // coordinate searches are exact on it, and solve's later stages take
    // over from its one BFGS step. Newton's Hessian estimated with fixed
    // steps of 1e-8 has no usable pivot at the start, where the gradient
    // (-1.5, 5) is large: stalled there.
    {"ToleranceInfiniteElongated", 2, ElongatedBowl, kInf, kInf, Provider::kDefault,
     Provider::kDefault, 0, 6, {C, S, S, S, S, C, S, S}, Bit(kNewton)},
    // Tests off and no limit: every method still ends by itself, at rest at
    // the minimiser (1, 0).
    {"UnlimitedToleranceZero", 2, ShiftedBowl, 0, 0, Provider::kDefault, Provider::kDefault, 0, 40,
     {C, C, C, C, C, C, C, C}, kNowhere},
    {"UnlimitedToleranceNegative", 2, ShiftedBowl, -1, -1, Provider::kDefault, Provider::kDefault, 0,
     40, {C, C, C, C, C, C, C, C}, kNowhere},
    {"UnlimitedToleranceTiny", 2, ShiftedBowl, 1e-300, 1e-300, Provider::kDefault, Provider::kDefault,
     0, 40, {C, C, C, C, C, C, C, C}, kNowhere},
    // Nothing to move: the check has no coordinate and holds.
    {"NoVariables", 0, Five, 0, 0, Provider::kDefault, Provider::kDefault, 0, 1, {C, C, C, C, C, C, C, C},
     kEverywhere},
    {"OneVariableConstant", 1, Constant, 0, 0, Provider::kDefault, Provider::kDefault, 0, 1,
     {C, C, C, C, C, C, C, C}, kEverywhere},
    {"OneVariableNaN", 1, NaNEverywhere, 1e-6, 1e-6, Provider::kDefault, Provider::kDefault, 0, 1,
     {N, N, N, N, N, N, N, N}, kEverywhere},
    {"OneVariableFalling", 1, FallingX0, 0, 0, Provider::kDefault, Provider::kDefault, 0, 3,
     {S, S, S, S, S, S, S, S}, kNowhere},
    {"OneVariableToleranceZero", 1, ShiftedParabola, 0, 0, Provider::kDefault, Provider::kDefault, 5, 6,
     {C, L, L, C, C, C, C, C}, kNowhere},
};

// ---- The run --------------------------------------------------------------

struct Host {
  const Case *c = nullptr;
  long long evaluations = 0, gradients = 0, hessians = 0;
  long long limit = 0;  // evaluations allowed
  bool exceeded = false;
};

double VALLEY_CALL Objective(const double *x, int, void *data) {
  auto *h = static_cast<Host *>(data);
  if (++h->evaluations > h->limit) {
    // A search that does not end: the throw abandons the call.
    h->exceeded = true;
    throw 0;
  }
  return h->c->f(x);
}

void VALLEY_CALL Gradient(const double *, double *g, int n, void *data) {
  auto *h = static_cast<Host *>(data);
  ++h->gradients;
  for (int i = 0; i < n; ++i) g[i] = Fill(h->c->gradient);
}

void VALLEY_CALL Hessian(const double *, double *H, int n, void *data) {
  auto *h = static_cast<Host *>(data);
  ++h->hessians;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      H[i * n + j] = h->c->hessian == Provider::kIdentity ? (i == j ? 1.0 : 0.0)
                                                          : Fill(h->c->hessian);
}

struct Param {
  const Method *method;
  const Case *c;
};

std::ostream &operator<<(std::ostream &out, const Param &p) {
  return out << p.c->name << "/" << p.method->name;
}

std::vector<Param> AllParams() {
  std::vector<Param> all;
  for (const Case &c : kCases)
    for (const Method &m : kMethods) all.push_back({&m, &c});
  return all;
}

class ApiHostile : public ::testing::TestWithParam<Param> {};

TEST_P(ApiHostile, EndsWithTheStatusTheRulesGive) {
  const Method &m = *GetParam().method;
  const Case &c = *GetParam().c;
  const long long n = c.n;
  Host host;
  host.c = &c;
  // The method's own iterations (for solve: each of its three stages' start
  // value and gradient too), then the final check's 2n.
  const long long starts = m.kind == kSolve ? 3 * (1 + 2 * n) : 1 + 2 * n;
  // BFGS and L-BFGS step out to the overflow limit where the value falls
  // without bound: each search grows its step up to 4^20-fold, so that takes
  // them (and solve) some 30 iterations more than the other methods.
  const long long iterations =
      m.kind == kWolfe || m.kind == kNewtonCg || m.kind == kSolve ? c.iterations + 32
                                                                   : c.iterations;
  host.limit = starts + iterations * IterationBound(m.kind, n) + 2 * n;

  valley_options o;
  valley_options_init(&o);
  o.tol_x = c.tol_x;
  o.tol_f = c.tol_f;
  o.max_iterations = c.max_iterations;
  if (c.gradient != Provider::kDefault) o.gradient = Gradient;
  if (c.hessian != Provider::kDefault) o.hessian = Hessian;

  // One element more than n, which must stay as it is.
  std::vector<double> x(static_cast<std::size_t>(n) + 1, 0.25);
  const std::vector<double> start = x;
  valley_result r;
  const valley_status status = valley_minimize(m.method, Objective, &host, x.data(), c.n, &o, &r);
  ASSERT_FALSE(host.exceeded) << "no end within " << host.limit << " evaluations";

  EXPECT_EQ(status, r.status);
  EXPECT_EQ(r.status, c.status[m.kind])
      << valley_status_name(r.status) << " (expected " << valley_status_name(c.status[m.kind])
      << "), end " << valley_end_name(r.end) << ", value " << r.value << ", measure "
      << r.gradient_measure << ", x0 " << x[0];
  EXPECT_EQ(r.evaluations, host.evaluations);
  if (o.gradient) {
    EXPECT_EQ(r.gradient_calls, host.gradients);
  }
  if (m.kind != kNewton && m.kind != kNewtonCg) {
    EXPECT_EQ(r.hessian_calls, 0);
    EXPECT_EQ(host.hessians, 0);
  } else if (o.hessian) {
    EXPECT_EQ(r.hessian_calls, host.hessians);
  }
  EXPECT_EQ(x[static_cast<std::size_t>(n)], 0.25) << "written beyond n";
  if (n > 0) {
    EXPECT_TRUE(std::isnan(r.value) ? std::isnan(c.f(x.data())) : r.value == c.f(x.data()))
        << "the value is not the objective's at the final point";
  }
  if (c.x_unchanged & Bit(m.kind)) {
    for (long long i = 0; i < n; ++i) EXPECT_EQ(x[i], start[i]) << i;
  }

  // The rules behind the status, checked on the result itself.
  bool finite = std::isfinite(r.value);
  for (long long i = 0; i < n; ++i) finite = finite && std::isfinite(x[i]);
  EXPECT_EQ(r.status == VALLEY_NON_FINITE, !finite);
  if (r.status == VALLEY_CONVERGED) {
    EXPECT_LE(r.gradient_measure, o.tol_g);
  } else if (r.status == VALLEY_STALLED) {
    EXPECT_FALSE(r.gradient_measure <= o.tol_g);
  } else {
    EXPECT_TRUE(std::isnan(r.gradient_measure));
  }
  if (r.status == VALLEY_ITERATION_LIMIT && m.kind != kSolve) {
    EXPECT_EQ(r.iterations, c.max_iterations);
  }
  if (c.max_iterations > 0 && m.kind != kSolve) {
    EXPECT_LE(r.iterations, c.max_iterations);
  }
}

INSTANTIATE_TEST_SUITE_P(Matrix, ApiHostile, ::testing::ValuesIn(AllParams()),
                         [](const ::testing::TestParamInfo<Param> &info) {
                           return std::string(info.param.c->name) + "_" + info.param.method->name;
                         });

}  // namespace
