// Runs with their tests switched off end. With tolerances of 0, below 0 or
// not a number (and no default taking over) the gradient-based methods used
// to repeat the very same cycle for ever once they came to rest on an
// ordinary smooth objective; now a cycle that starts from the state an
// earlier cycle started from ends the run, with minerror 0.
//
// For every method (and Restart over it), objective and switched-off
// tolerance pair the test checks three things:
//  - the run without an iteration limit ends, within a generous evaluation
//    guard, with minerror 0, at a finite point whose value it returns;
//  - the same run with a limit a few iterations beyond where it ended (the
//    limit leaves the repeat rule out, so this is the run as it went before)
//    evaluates exactly the same points up to that end: nothing before the
//    end is changed;
//  - if that limited run goes on past the end, it only repeats: every gate
//    after the end reports a point and value that an earlier gate reported,
//    and it evaluates no point that it had not evaluated before. So the
//    rule ended a run that could not have ended by itself.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <cstdint>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

#include "support/methods.h"
#include "support/recorder.h"
#include "valley.h"

namespace {

using vt::Point;
using vt::SameBits;
using vt::SamePoint;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The drivers the watch serves, Rosen beside them, and Restart over one
// method of each gradient-based family (support/methods.h).
using Method = vt::LegacyMethod;
const std::vector<Method> kMethods =
    vt::Named(vt::kLegacyMethods,
              {"Reeves", "Pshenichny", "SDescent", "CGrad0", "Davidon", "Fletcher", "Broyden",
               "Newton", "Rosen", "RestartSDescent", "RestartFletcher", "RestartNewton"});

struct Objective {
  const char *name;
  int n;
  double (*f)(const double *);
  Point start;
};
// Flat in floating point at the minimum (the constant 3 swallows the last
// bits of the squares), a curved valley floor, a quartic whose gradient
// fades near the minimum, a badly scaled bowl, and one variable.
const Objective kObjectives[] = {
    {"OffsetBowl", 2,
     [](const double *x) { return (x[0] - 1) * (x[0] - 1) + 10 * (x[1] - 2) * (x[1] - 2) + 3; },
     {0, 0}},
    {"RosenbrockValley", 2,
     [](const double *x) {
       const double a = x[1] - x[0] * x[0], b = 1 - x[0];
       return 100 * a * a + b * b;
     },
     {-1.2, 1}},
    {"Quartic", 2,
     [](const double *x) {
       const double a = x[0] - 1, b = x[1] + 2;
       return a * a * a * a + b * b * b * b;
     },
     {40, -30}},
    {"ScaledBowl", 3,
     [](const double *x) {
       return 50 * (x[0] - 0.5) * (x[0] - 0.5) + (x[1] + 1) * (x[1] + 1) +
              0.2 * (x[2] - 3) * (x[2] - 3) + 1;
     },
     {2, 2, 2}},
    {"Parabola", 1, [](const double *x) { return (x[0] - 0.3) * (x[0] - 0.3) - 7; }, {5}},
};

struct Tolerances {
  const char *name;
  double tolA, tolB;
};
// Pairs that switch the tests off (0 is replaced by 1e-4 in the
// variable-metric and Newton drivers, so those get negative and tiny ones
// too), mixed, and not a number, which passes nothing in the
// conjugate-gradient driver.
const Tolerances kTolerances[] = {
    {"Zero", 0, 0},           {"Negative", -1, -1},      {"NaN", kNaN, kNaN},
    {"ZeroNaN", 0, kNaN},     {"NaNZero", kNaN, 0},      {"TinyZero", 1e-300, 0},
    {"NegativeZero", -1, 0},  {"TinyNegative", 1e-300, -1e-300},
};

struct Param {
  const Method *method;
  const Objective *objective;
  const Tolerances *tolerances;
};

std::vector<Param> AllParams() {
  std::vector<Param> all;
  for (const Method &m : kMethods)
    for (const Objective &o : kObjectives)
      for (const Tolerances &t : kTolerances) all.push_back({&m, &o, &t});
  return all;
}

// Evaluations a run may make before the guard calls it endless. Most of
// these runs end within a few thousand; Fletcher with negative tolerances on
// the offset bowl wanders through the region where the value is exactly 3
// (the differences there are rounding noise) for some 470 000 cycles and 21
// million evaluations before it meets a state it had been in.
constexpr long kGuard = 100000000;

// What a run did, kept small enough for runs of millions of evaluations:
// a digest of the evaluated points in order, and the states the gates
// reported, as hashes of their bits.
struct Trace {
  int n = 0;
  double (*f)(const double *) = nullptr;
  long evaluations = 0;
  long digest_at = -1;  // the evaluation count at which to keep the digest
  std::uint64_t digest = 0, kept_digest = 0;
  std::unordered_set<std::uint64_t> points;  // all evaluated points, up to kPointCap
  bool points_complete = true;
  std::vector<std::uint64_t> gates;  // hash of (value, x) at every gate
};
Trace trace;
constexpr std::size_t kPointCap = 200000;

std::uint64_t Mix(std::uint64_t h, double v) {
  h ^= std::bit_cast<std::uint64_t>(v);
  return h * 0x100000001b3ULL + 0x9e3779b97f4a7c15ULL;
}
std::uint64_t Hash(const double *x, int n, std::uint64_t h = 0xcbf29ce484222325ULL) {
  for (int i = 0; i < n; ++i) h = Mix(h, x[i]);
  return h;
}

struct Endless {};

double Traced(double *x) {
  if (++trace.evaluations > kGuard) throw Endless{};
  const std::uint64_t h = Hash(x, trace.n);
  trace.digest = Mix(trace.digest, std::bit_cast<double>(h));
  if (trace.evaluations == trace.digest_at) trace.kept_digest = trace.digest;
  if (trace.points.size() < kPointCap) {
    trace.points.insert(h);
  } else {
    trace.points_complete = false;
  }
  return trace.f(x);
}
void Gate(double value, double *x, int n) { trace.gates.push_back(Mix(Hash(x, n), value)); }

struct Outcome {
  double result = 0;
  Point x;
  int iteration = 0, minerror = 0;
  Trace trace;
};

class RepeatWatch : public vt::RunStateTest, public ::testing::WithParamInterface<Param> {
 protected:
  // The run with the iteration limit given; digest_at asks for the digest
  // of the first so many evaluations.
  Outcome RunOnce(int limit, long digest_at) {
    const Param &p = GetParam();
    trace = Trace{};
    trace.n = p.objective->n;
    trace.f = p.objective->f;
    trace.digest_at = digest_at;
    SetMinimizeCallBack(Gate);
    SetMaxIteration(limit);
    Outcome r;
    r.x = p.objective->start;
    try {
      r.result = p.method->run(Traced, r.x.data(), p.objective->n, p.tolerances->tolA,
                               p.tolerances->tolB);
    } catch (const Endless &) {
      ADD_FAILURE() << "no end within " << kGuard << " evaluations (limit " << limit << ")";
    }
    r.iteration = iteration;
    r.minerror = minerror;
    r.trace = std::move(trace);
    return r;
  }
};

TEST_P(RepeatWatch, EndsAndChangesNothingBeforeTheEnd) {
  const Outcome unlimited = RunOnce(0, -1);
  if (HasFailure()) return;
  EXPECT_EQ(unlimited.minerror, 0);
  for (double v : unlimited.x) EXPECT_TRUE(std::isfinite(v));
  EXPECT_TRUE(SameBits(unlimited.result, GetParam().objective->f(unlimited.x.data())))
      << "the returned value is not the value at the returned point";

  // Restart runs the method several times, each with its own iteration
  // count; the limited comparison run is made for the plain methods.
  if (GetParam().method->restart) return;

  const int limit = unlimited.iteration + 3;
  const Outcome limited = RunOnce(limit, unlimited.trace.evaluations);
  if (HasFailure()) return;
  ASSERT_GE(limited.trace.evaluations, unlimited.trace.evaluations);
  EXPECT_EQ(limited.trace.kept_digest, unlimited.trace.digest)
      << "the first " << unlimited.trace.evaluations << " evaluations differ";
  ASSERT_GE(limited.trace.gates.size(), unlimited.trace.gates.size());
  for (std::size_t k = 0; k < unlimited.trace.gates.size(); ++k)
    ASSERT_EQ(limited.trace.gates[k], unlimited.trace.gates[k]) << "gate " << k;

  if (limited.minerror == 0) {
    // The run ended by its own tests: the limit changed nothing.
    EXPECT_EQ(limited.trace.evaluations, unlimited.trace.evaluations);
    EXPECT_EQ(limited.iteration, unlimited.iteration);
    EXPECT_TRUE(SamePoint(unlimited.x, limited.x));
    return;
  }
  // Ended by the repeat rule: without it the run went on to the limit, and
  // everything it did after the end it had done before.
  EXPECT_EQ(limited.iteration, limit + 1);
  std::unordered_set<std::uint64_t> states(unlimited.trace.gates.begin(),
                                           unlimited.trace.gates.end());
  states.insert(Mix(Hash(unlimited.x.data(), static_cast<int>(unlimited.x.size())),
                    unlimited.result));
  for (std::size_t k = unlimited.trace.gates.size(); k < limited.trace.gates.size(); ++k)
    EXPECT_TRUE(states.count(limited.trace.gates[k])) << "gate " << k << " reports a new state";
  EXPECT_TRUE(states.count(
      Mix(Hash(limited.x.data(), static_cast<int>(limited.x.size())), limited.result)));
  if (limited.trace.points_complete) {
    EXPECT_EQ(limited.trace.points.size(), unlimited.trace.points.size())
        << "the run evaluated points after the end that it had not evaluated before";
  }
}

INSTANTIATE_TEST_SUITE_P(Matrix, RepeatWatch, ::testing::ValuesIn(AllParams()),
                         [](const ::testing::TestParamInfo<Param> &info) {
                           return std::string(info.param.objective->name) + "_" +
                                  info.param.tolerances->name + "_" + info.param.method->name;
                         });

}  // namespace
