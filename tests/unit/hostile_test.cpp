// Termination on hostile input: every method entry point, and Restart over
// every five-argument method, against objectives that are constant, NaN,
// infinite, unbounded below or huge, providers that return NaN, infinities or
// zeros, tolerances that are 0, negative, NaN or infinite, and n = 0 and 1.
//
// Each run is guarded: the objective throws once the evaluations exceed the
// bound that the code guarantees for the case, so a search that never ends
// fails the test instead of timing out. Where the behaviour fixes the end
// exactly (evaluations, iteration, minerror, x, the result) the case states
// it; otherwise it states the bound.
//
// Where the bounds come from (see docs/termination.md):
//  - LineSearch: the contraction makes 1 + 21 evaluations at most. The
//    expansion doubles only while the doubled step is finite and non-zero;
//    from a finite non-zero entry step (at least 2^-1074 in magnitude) that
//    is at most 2097 doublings, so 1 + 2098 evaluations; an entry step of 0,
//    inf or NaN stops after the second. At most kLineSearch = 2099.
//  - A Rosenbrock search: 15 step sizes of two probes (30) when it fails;
//    otherwise two probes, an expansion that ends before its step or its
//    next trial point would overflow (at most 2098 doublings of a finite
//    step) and the parabola point: at most 2 + 2098 + 1, below
//    kRosenSearch.
//  - Grad: 2n evaluations per call; Hesse: 4n^2 - n.
//  - One iteration: a Rosen stage is n searches; a cycle of steepest descent
//    one search; of the other conjugate-gradient variants up to n + 2
//    searches, of the variable-metric driver up to 2n + 2; a Newton
//    iteration one Hessian, one gradient and one search. Each accepted step
//    costs one evaluation more, each gradient 2n.
// The number of iterations is bounded by each case's objective: each case
// states the iterations it allows (and why) in `iterations`. (Runs whose
// tests are switched off end once they can only repeat themselves; that is
// tested in repeat_watch_test.cpp.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "support/recorder.h"
#include "support/hostile_objectives.h"
#include "support/methods.h"
#include "valley.h"

namespace {

using vt::Point;
using vt::SameBits;
using vt::SamePoint;

using namespace vt::hostile;

// ---- The methods --------------------------------------------------------

// Every legacy entry point and Restart over every five-argument method
// (support/methods.h).
using Kind = vt::Kind;
using Method = vt::LegacyMethod;
constexpr const auto &kMethods = vt::kLegacyMethods;

bool UsesGradient(Kind k) { return k != Kind::kRosen; }

// Evaluations one iteration can cost with the default providers (an upper
// bound also with providers that evaluate nothing).
long IterationBound(Kind kind, long n) {
  const long gradient = 2 * n, step = kLineSearch + 1;
  switch (kind) {
    case Kind::kRosen: return n * kRosenSearch;
    case Kind::kSteepest: return gradient + step;
    case Kind::kConjugate: return (n + 2) * (gradient + step);
    case Kind::kVariableMetric: return (2 * n + 2) * (gradient + step);
    case Kind::kNewton: return (4 * n * n - n) + gradient + step;
    default: break;  // the C API's own families have no legacy entry
  }
  return 0;
}

// ---- The cases ----------------------------------------------------------

struct Outcome {
  const Method &method;
  int n;
  Point start, x;
  double result;
  long evaluations;
  long gradients, hessians;
  long runs;  // gates that found iteration 0: one per run of the method
  int iteration, minerror;
  double (*f)(const double *);
};

using Expectation = void (*)(const Outcome &);

struct Case {
  const char *name;
  int n;
  double (*f)(const double *);
  double tolA, tolB;
  Provider gradient = Provider::kDefault;
  Provider hessian = Provider::kDefault;
  int maxiteration = 0;
  // Iterations a run can take on this objective: the basis of the
  // evaluation bound.
  int iterations = 1;
  Expectation expect = nullptr;
};


long Runs(const Outcome &o) { return o.method.restart ? 2 : 1; }

// Nothing is lower than the start value anywhere (constant, NaN, +inf, or
// -inf, which nothing undercuts, and whose differences are NaN): the run ends
// in its first iteration with x unchanged. Rosen fails every search (30
// evaluations each) and its tests stop it; the estimated gradient is 0 or
// NaN, which ends the gradient methods at the first gate's gradient; the
// estimated Hessian has a zero or NaN diagonal, so Newton ends at the
// inversion before any gradient. Restart sees the same value twice (or NaN)
// and stops after the second run.
void EndsAtStart(const Outcome &o) {
  const long n = o.n;
  long per_run = 0, gradients = 0, hessians = 0;
  switch (o.method.kind) {
    case Kind::kRosen: per_run = 1 + 30 * n; break;
    case Kind::kNewton: per_run = 1 + 4 * n * n - n; hessians = 1; break;
    default: per_run = 1 + 2 * n; gradients = 1; break;
  }
  EXPECT_EQ(o.evaluations, Runs(o) * per_run);
  EXPECT_EQ(o.gradients, Runs(o) * gradients);
  EXPECT_EQ(o.hessians, Runs(o) * hessians);
  EXPECT_EQ(o.runs, Runs(o));
  EXPECT_EQ(o.iteration, 1);
  EXPECT_EQ(o.minerror, 0);
  EXPECT_TRUE(SamePoint(o.start, o.x));
  EXPECT_TRUE(SameBits(o.result, o.f(o.start.data())));
}

// A provider that gives no usable direction: a zero or NaN gradient ends the
// gradient methods at the first gate (the conjugate-gradient zero test; the
// variable-metric and Newton drivers form a NaN direction, whose search fails
// without an evaluation at the saved point). An infinite gradient gives the
// conjugate-gradient driver the direction -g = -inf: its search contracts 21
// times at infinite trial points and fails, 22 evaluations; the other drivers
// form -H g with an identity H, and 0 * inf makes that NaN. Rosen never calls
// a provider.
void NoDirection(const Outcome &o, long conjugate_search) {
  if (o.method.kind == Kind::kRosen) {
    EXPECT_EQ(o.gradients, 0);
    EXPECT_EQ(o.hessians, 0);
    EXPECT_EQ(o.minerror, 0);
    EXPECT_LE(o.result, o.f(o.start.data()));
    return;
  }
  const bool conjugate = o.method.kind == Kind::kSteepest || o.method.kind == Kind::kConjugate;
  EXPECT_EQ(o.evaluations, Runs(o) * (1 + (conjugate ? conjugate_search : 0)));
  EXPECT_EQ(o.gradients, Runs(o));
  EXPECT_EQ(o.hessians, o.method.kind == Kind::kNewton ? Runs(o) : 0);
  EXPECT_EQ(o.runs, Runs(o));
  EXPECT_EQ(o.iteration, 1);
  EXPECT_EQ(o.minerror, 0);
  EXPECT_TRUE(SamePoint(o.start, o.x));
}
void ZeroOrNaNGradient(const Outcome &o) { NoDirection(o, 0); }
void InfiniteGradient(const Outcome &o) { NoDirection(o, 22); }

// A Hessian with a zero, NaN or (after the first exchange) NaN diagonal:
// Newton ends at the inversion, before any gradient, with x unchanged. No
// other method asks for a Hessian.
void NoHessian(const Outcome &o) {
  EXPECT_EQ(o.minerror, 0);
  if (o.method.kind != Kind::kNewton) {
    EXPECT_EQ(o.hessians, 0);
    return;
  }
  EXPECT_EQ(o.evaluations, Runs(o));
  EXPECT_EQ(o.hessians, Runs(o));
  EXPECT_EQ(o.gradients, 0);
  EXPECT_EQ(o.iteration, 1);
  EXPECT_TRUE(SamePoint(o.start, o.x));
}

// Values that overflow at every trial point: the gradient estimate is finite
// (about 1e300) but every trial of the first search, down to 21 halvings of
// the step, is +inf, so the search fails at the start point and the run ends.
void Overflowing(const Outcome &o) {
  EXPECT_EQ(o.minerror, 0);
  switch (o.method.kind) {
    case Kind::kSteepest:
    case Kind::kConjugate:
    case Kind::kVariableMetric:
      EXPECT_EQ(o.evaluations, Runs(o) * (1 + 2 * o.n + 22));
      EXPECT_EQ(o.iteration, 1);
      EXPECT_TRUE(SamePoint(o.start, o.x));
      break;
    default:
      // Rosen finds the lower values near (1, 0) and never accepts a higher
      // one; Newton's estimated Hessian at this scale is rounding noise.
      EXPECT_LE(o.result, o.f(o.start.data()));
  }
}

// NaN beyond the border x0 = 0.5: Rosen never accepts a NaN value, so it
// ends on the near side with a value no higher than the start's. The other
// methods may accept a step into the region (a step is accepted whatever its
// value); a NaN value there passes the value test and ends the run at once.
void NaNRegion(const Outcome &o) {
  EXPECT_EQ(o.minerror, 0);
  if (o.method.kind == Kind::kRosen) {
    EXPECT_FALSE(std::isnan(o.result));
    EXPECT_LE(o.x[0], 0.5);
    EXPECT_LE(o.result, o.f(o.start.data()));
  }
}

// -inf beyond the border along the descent direction: the first search of a
// gradient method steps into it and doubles (-inf is never above -inf) until
// the doubled step overflows, then takes the last finite step: x0 ends far
// out and the value is -inf. Rosen accepts the -inf value and keeps it (F
// never increases).
void NegInfRegion(const Outcome &o) {
  EXPECT_EQ(o.minerror, 0);
  if (o.method.kind == Kind::kNewton) return;  // ends at the noisy Hessian
  EXPECT_EQ(o.result, -kInf);
  EXPECT_GT(o.x[0], 0.5);
  if (o.method.kind != Kind::kRosen) {
    EXPECT_GT(o.x[0], 1e307);
  }
}

// f = -x0 falls without bound along e0. A gradient method's first search
// doubles the step from 0.1 until the doubling overflows: x0 ends near 1e308
// (0.1 * 2^1027 is the last finite step), x1 is untouched (its difference
// quotient is exactly 0), and there the estimate x0 +- 1e-8 == x0 gives a
// zero gradient, which ends the run. Rosen's expansion ends before its
// trial point overflows, at the last finite one, which becomes x: x0 ends
// beyond 1e308, finite, and F is its value -x0.
void FallingAlongX0(const Outcome &o) {
  EXPECT_EQ(o.minerror, 0);
  if (o.method.kind == Kind::kNewton) {
    // The estimated Hessian of a linear function has a zero diagonal here.
    EXPECT_TRUE(SamePoint(o.start, o.x));
    return;
  }
  EXPECT_GT(o.x[0], 1e308);
  EXPECT_TRUE(std::isfinite(o.x[0]));
  if (o.n > 1) {
    EXPECT_TRUE(SameBits(o.x[1], o.start[1]));
  }
  EXPECT_TRUE(SameBits(o.result, -o.x[0]));
}

// Unbounded below along some direction, the descent methods run to the
// overflow limit; the value there is -inf (the saddle) or the linear
// function's value at an infinite point. Rosen stops every expansion at its
// last finite trial point, so its x stays finite (the generic check below
// asserts that, and that F is the value there); the value at that point is
// far below any finite start, or -inf where the objective's own arithmetic
// overflows (the linear function's 3 x0).
void Unbounded(const Outcome &o) {
  EXPECT_EQ(o.minerror, 0);
  if (o.method.kind == Kind::kNewton) return;
  if (o.method.kind == Kind::kRosen) {
    EXPECT_LT(o.result, -1e307);
    return;
  }
  EXPECT_EQ(o.result, -kInf);
}

// Tolerance 0 or negative: the value and step tests of the gradient methods
// never pass on finite values, and the quadratic's estimated gradient does
// not vanish near the minimiser, so only the gate ends them: iteration M + 1,
// minerror 1. The variable-metric and Newton drivers replace a zero tolA by
// 1e-4 (tolB with it) and end by their own tests. Rosen ends by its own tests
// (or its rotation) once a stage moves nothing.
void OnlyTheGate(const Outcome &o, bool defaulted) {
  const bool own_end = o.method.kind == Kind::kRosen ||
                       (defaulted && (o.method.kind == Kind::kVariableMetric ||
                                      o.method.kind == Kind::kNewton));
  if (o.method.restart) {
    // Each run ends at the gate too (or by its own tests); Restart repeats
    // until two results are equal or the stop flag is set, which here the
    // callback does after a fixed number of gates.
    return;
  }
  if (own_end) {
    EXPECT_EQ(o.minerror, 0);
    EXPECT_LE(o.iteration, 5);
  } else {
    EXPECT_EQ(o.minerror, 1);
    EXPECT_EQ(o.iteration, 6);
  }
}
void ZeroTolerance(const Outcome &o) { OnlyTheGate(o, true); }
void NegativeTolerance(const Outcome &o) { OnlyTheGate(o, false); }

// A +inf tolerance makes the value test pass at the first accepted step
// (every change is below inf), so a gradient method ends after one step,
// having taken one gradient. So does a NaN tolerance in the variable-metric
// driver, which ends unless the change is at least the tolerance, while the
// conjugate-gradient driver passes a test only when the change is below it
// (or is itself NaN): with NaN tolerances it goes on to the minimiser (1, 0)
// and ends there by itself. Newton reads a NaN tolA as 0 and uses the
// defaults instead. Rosen's tests pass after its first stage (no change is
// above NaN; every value is below inf).
void OneStep(const Outcome &o, bool newton_defaults) {
  EXPECT_EQ(o.minerror, 0);
  if (o.method.restart) return;
  if (o.method.kind == Kind::kNewton && newton_defaults) return;
  const bool conjugate = o.method.kind == Kind::kSteepest || o.method.kind == Kind::kConjugate;
  if (conjugate && newton_defaults) {  // the NaN tolerances
    EXPECT_GT(o.gradients, 1);
    EXPECT_NEAR(o.x[0], 1, 1e-6);
    EXPECT_NEAR(o.x[1], 0, 1e-6);
    return;
  }
  EXPECT_EQ(o.iteration, 1);
  EXPECT_FALSE(SamePoint(o.start, o.x));
  if (UsesGradient(o.method.kind)) {
    EXPECT_EQ(o.gradients, 1);
  }
}
void NaNTolerance(const Outcome &o) { OneStep(o, true); }

// Tests switched off (0, negative, NaN, tiny or mixed) and no iteration
// limit: every method still ends by itself, the gradient methods once a
// cycle would start from the state an earlier one started from (they have
// come to rest at the minimiser (1, 0)), Rosen by its tests or its rotation.
void EndsWithoutALimit(const Outcome &o) {
  EXPECT_EQ(o.minerror, 0);
  if (o.method.kind == Kind::kRosen) return;
  EXPECT_NEAR(o.x[0], 1, 1e-4);
  EXPECT_NEAR(o.x[1], 0, 1e-4);
}
void InfiniteTolerance(const Outcome &o) { OneStep(o, false); }

// n = 0: one evaluation, one gate, then the tests (Rosen) or the zero
// gradient (all others; Newton inverts the empty Hessian first) end the run;
// the point array is never touched.
void NoVariables(const Outcome &o) {
  const bool newton = o.method.kind == Kind::kNewton;
  EXPECT_EQ(o.evaluations, Runs(o));
  EXPECT_EQ(o.gradients, UsesGradient(o.method.kind) ? Runs(o) : 0);
  EXPECT_EQ(o.hessians, newton ? Runs(o) : 0);
  EXPECT_EQ(o.runs, Runs(o));
  EXPECT_EQ(o.iteration, 1);
  EXPECT_EQ(o.minerror, 0);
  EXPECT_TRUE(SameBits(o.result, 5.0));
}

const Case kCases[] = {
    // name, n, f, tolA, tolB, gradient, hessian, maxiteration, iterations, expect
    {"Constant", 2, Constant, 1e-6, 1e-6, Provider::kDefault, Provider::kDefault, 0, 1, EndsAtStart},
    {"ConstantNegativeTolerances", 2, Constant, -1, -1, Provider::kDefault, Provider::kDefault, 0, 1, EndsAtStart},
    {"NaNEverywhere", 2, NaNEverywhere, 0, 0, Provider::kDefault, Provider::kDefault, 0, 1, EndsAtStart},
    {"PosInfEverywhere", 2, PosInfEverywhere, 1e-6, 1e-6, Provider::kDefault, Provider::kDefault, 0, 1, EndsAtStart},
    {"NegInfEverywhere", 2, NegInfEverywhere, 1e-6, 1e-6, Provider::kDefault, Provider::kDefault, 0, 1, EndsAtStart},
    // Rosen needs a dozen stages to creep up to the border; the gradient
    // methods stop within two cycles at the first NaN value.
    {"NaNInRegion", 2, NaNBeyondHalf, 0, 0, Provider::kDefault, Provider::kDefault, 0, 20, NaNRegion},
    // Once at the overflow limit, every difference is NaN: the next
    // direction is NaN or zero and its search fails without movement.
    {"NegInfInRegion", 2, NegInfBeyondHalf, 0, 0, Provider::kDefault, Provider::kDefault, 0, 3, NegInfRegion},
    {"FallingAlongX0", 2, FallingX0, 0, 0, Provider::kDefault, Provider::kDefault, 0, 3, FallingAlongX0},
    {"SaddleUnbelow", 2, Saddle, 0, 0, Provider::kDefault, Provider::kDefault, 0, 3, Unbounded},
    {"LinearFunction", 2, Linear, 0, 0, Provider::kDefault, Provider::kDefault, 0, 3, Unbounded},
    {"HugeValues", 2, Huge, 0, 0, Provider::kDefault, Provider::kDefault, 0, 3, Overflowing},
    {"GradientNaN", 2, Bowl, 0, 0, Provider::kNaN, Provider::kIdentity, 0, 3, ZeroOrNaNGradient},
    {"GradientPosInf", 2, Bowl, 0, 0, Provider::kPosInf, Provider::kIdentity, 0, 3, InfiniteGradient},
    {"GradientNegInf", 2, Bowl, 0, 0, Provider::kNegInf, Provider::kIdentity, 0, 3, InfiniteGradient},
    {"GradientZero", 2, Bowl, 0, 0, Provider::kZero, Provider::kIdentity, 0, 3, ZeroOrNaNGradient},
    // The other methods reach the bowl's minimiser (0, 0) exactly, where the
    // estimated gradient is exactly 0.
    {"HessianNaN", 2, Bowl, 1e-10, 1e-10, Provider::kDefault, Provider::kNaN, 0, 5, NoHessian},
    {"HessianPosInf", 2, Bowl, 1e-10, 1e-10, Provider::kDefault, Provider::kPosInf, 0, 5, NoHessian},
    {"HessianZero", 2, Bowl, 1e-10, 1e-10, Provider::kDefault, Provider::kZero, 0, 5, NoHessian},
    {"ToleranceZero", 2, ShiftedBowl, 0, 0, Provider::kDefault, Provider::kDefault, 5, 6, ZeroTolerance},
    {"ToleranceNegative", 2, ShiftedBowl, -1, -1, Provider::kDefault, Provider::kDefault, 5, 6, NegativeTolerance},
    {"ToleranceNaN", 2, ShiftedBowl, kNaN, kNaN, Provider::kDefault, Provider::kDefault, 0, 6, NaNTolerance},
    {"ToleranceInfinite", 2, ShiftedBowl, kInf, kInf, Provider::kDefault, Provider::kDefault, 0, 6, InfiniteTolerance},
    {"UnlimitedToleranceZero", 2, ShiftedBowl, 0, 0, Provider::kDefault, Provider::kDefault, 0, 40, EndsWithoutALimit},
    {"UnlimitedToleranceNegative", 2, ShiftedBowl, -1, -1, Provider::kDefault, Provider::kDefault, 0, 40, EndsWithoutALimit},
    {"UnlimitedToleranceNaN", 2, ShiftedBowl, kNaN, kNaN, Provider::kDefault, Provider::kDefault, 0, 40, EndsWithoutALimit},
    {"UnlimitedToleranceTiny", 2, ShiftedBowl, 1e-300, 1e-300, Provider::kDefault, Provider::kDefault, 0, 40, EndsWithoutALimit},
    {"UnlimitedToleranceMixed", 2, ShiftedBowl, -1, 0, Provider::kDefault, Provider::kDefault, 0, 40, EndsWithoutALimit},
    {"NoVariables", 0, Five, 0, 0, Provider::kDefault, Provider::kDefault, 0, 1, NoVariables},
    {"OneVariableConstant", 1, Constant, 0, 0, Provider::kDefault, Provider::kDefault, 0, 1, EndsAtStart},
    {"OneVariableNaN", 1, NaNEverywhere, 1e-6, 1e-6, Provider::kDefault, Provider::kDefault, 0, 1, EndsAtStart},
    {"OneVariableFalling", 1, FallingX0, 0, 0, Provider::kDefault, Provider::kDefault, 0, 3, FallingAlongX0},
    {"OneVariableToleranceZero", 1, ShiftedParabola, 0, 0, Provider::kDefault, Provider::kDefault, 5, 6, ZeroTolerance},
};

// Restart has no bound of its own: it repeats until two results are equal.
// The callback stops it after this many gates, which no case needs; where a
// case needs the gate to end its runs, the stop is what ends Restart.
constexpr std::size_t kRestartGateCap = 200;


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

class Hostile : public vt::RunStateTest, public ::testing::WithParamInterface<Param> {};

TEST_P(Hostile, EndsAsTheBehaviourDetermines) {
  const Method &m = *GetParam().method;
  const Case &c = *GetParam().c;
  const int n = c.n;
  ObjectiveFunc f = Use(n, [&c](const double *x) { return c.f(x); });

  if (c.gradient != Provider::kDefault)
    rec().gradient = [&c, n](const double *, double *g) {
      for (int i = 0; i < n; ++i) g[i] = Fill(c.gradient);
    };
  if (c.hessian != Provider::kDefault)
    rec().hessian = [&c, n](const double *, double **H) {
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          H[i][j] = c.hessian == Provider::kIdentity ? (i == j ? 1.0 : 0.0) : Fill(c.hessian);
    };
  SetGrad(vt::RecordingGrad);
  SetHesse(vt::RecordingHesse);
  SetMinimizeCallBack(vt::RecordingCallback);
  SetMaxIteration(c.maxiteration);
  if (m.restart)
    rec().on_callback = [this](double, const double *, int) {
      if (rec().callbacks.size() >= kRestartGateCap) StopMinimize();
    };

  const long per_run = 1 + c.iterations * IterationBound(m.kind, n);
  const long runs_allowed = m.restart ? static_cast<long>(kRestartGateCap) : 1;
  rec().evaluation_limit = static_cast<std::size_t>(per_run * runs_allowed);

  // One element more than n, so that n = 0 still has an array to check.
  Point x = {0.25, 0.25};
  x.resize(static_cast<std::size_t>(n) + 1, 0.25);
  const Point start = x;
  double result = 0.0;
  try {
    result = m.run(f, x.data(), n, c.tolA, c.tolB);
  } catch (const vt::EvaluationLimitExceeded &) {
    FAIL() << "no end within " << rec().evaluation_limit << " evaluations";
  }

  Outcome o{m, n, Point(start.begin(), start.begin() + n), Point(x.begin(), x.begin() + n),
            result, static_cast<long>(rec().evaluations.size()),
            static_cast<long>(rec().gradient_calls.size()),
            static_cast<long>(rec().hessian_calls.size()), 0, iteration, minerror, c.f};
  for (const auto &cb : rec().callbacks) o.runs += cb.iteration == 0;

  // Every run ends within the evaluations its iterations allow, and leaves
  // in x the point whose value it returns.
  EXPECT_LE(o.evaluations, o.runs * per_run);
  EXPECT_LE(o.iteration, c.maxiteration > 0 ? c.maxiteration + 1 : c.iterations);
  if (m.restart && rec().callbacks.size() < kRestartGateCap) {
    EXPECT_GE(o.runs, 2);
  }
  EXPECT_TRUE(SameBits(x[static_cast<std::size_t>(n)], 0.25)) << "written beyond n";
  if (n > 0) {
    EXPECT_TRUE(SameBits(result, c.f(x.data())));
  }
  // Rosen evaluates trial points only, and keeps x among the finite ones.
  if (m.kind == Kind::kRosen) {
    for (int i = 0; i < n; ++i) EXPECT_TRUE(std::isfinite(x[static_cast<std::size_t>(i)])) << i;
  }
  if (m.restart && c.maxiteration == 0) {
    EXPECT_LT(rec().callbacks.size(), kRestartGateCap) << "Restart needed the stop";
  }
  c.expect(o);
}

INSTANTIATE_TEST_SUITE_P(Matrix, Hostile, ::testing::ValuesIn(AllParams()),
                         [](const ::testing::TestParamInfo<Param> &info) {
                           return std::string(info.param.c->name) + "_" + info.param.method->name;
                         });

}  // namespace
