// Exceptions thrown by host code inside a run: the objective, the gradient
// provider, the Hessian provider and the progress callback. The library
// catches nothing, so the host's exception must arrive unchanged; whatever
// the run had allocated must be released on the way out (the sanitizer build
// runs this file under LeakSanitizer), and the run state must be what the
// last gate left.
//
// Also a negative n, which is outside the interface: the work storage cannot
// be sized, and every method (and Grad and Hesse) leaves with the allocation
// exception before it touches the run state or calls the objective.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "support/recorder.h"
#include "support/methods.h"
#include "valley.h"

namespace {

// A host's own exception type, not derived from std::exception, carrying a
// value that must survive the trip through the library.
struct HostError {
  int payload;
};

// Every legacy entry point and Restart over every five-argument method
// (support/methods.h). All but Rosen ask `grad` for gradients, Newton asks
// `hesse` for Hessians as well.
using Method = vt::LegacyMethod;
constexpr const auto &kMethods = vt::kLegacyMethods;
bool AsksGradients(const Method &m) { return m.kind != vt::kRosen; }
bool AsksHessians(const Method &m) { return m.kind == vt::kNewton; }

enum class Source { kObjective, kGradient, kHessian, kCallback };
const char *Name(Source s) {
  switch (s) {
    case Source::kObjective: return "Objective";
    case Source::kGradient: return "Gradient";
    case Source::kHessian: return "Hessian";
    case Source::kCallback: return "Callback";
  }
  return "";
}

struct Param {
  const Method *method;
  Source source;
};

// Printed by name; the default byte dump would read the struct's padding.
void PrintTo(const Param &p, std::ostream *out) {
  *out << p.method->name << "/" << Name(p.source);
}

std::vector<Param> AllParams() {
  std::vector<Param> all;
  for (const Method &m : kMethods) {
    all.push_back({&m, Source::kObjective});
    all.push_back({&m, Source::kCallback});
    if (AsksGradients(m)) all.push_back({&m, Source::kGradient});
    if (AsksHessians(m)) all.push_back({&m, Source::kHessian});
  }
  return all;
}


// Rosenbrock's valley from (-1.2, 1): every method needs several iterations,
// so a throw armed at the second gate happens inside the second iteration.
double Banana(const double *x) {
  return 100 * (x[1] - x[0] * x[0]) * (x[1] - x[0] * x[0]) + (1 - x[0]) * (1 - x[0]);
}

class HostThrows : public vt::RunStateTest, public ::testing::WithParamInterface<Param> {};

TEST_P(HostThrows, ReachesTheCallerUnchangedAndReleasesEverything) {
  const Method &m = *GetParam().method;
  const Source source = GetParam().source;
  bool armed = false;
  int thrown_iteration = -1, thrown_error = -1;
  auto throw_now = [&](int payload) {
    thrown_iteration = GetIteration();
    thrown_error = GetError();
    throw HostError{payload};
  };

  ObjectiveFunc f = Use(2, [&](const double *x) {
    if (armed && source == Source::kObjective) throw_now(11);
    return Banana(x);
  });
  // The providers estimate by central differences (the installed defaults).
  rec().gradient = [&, fallback = grad, f](const double *x, double *g) {
    if (armed && source == Source::kGradient) throw_now(22);
    fallback(f, const_cast<double *>(x), g, 2);
  };
  rec().hessian = [&, fallback = hesse, f](const double *x, double **H) {
    if (armed && source == Source::kHessian) throw_now(33);
    fallback(f, const_cast<double *>(x), H, 2);
  };
  rec().on_callback = [&](double, const double *, int) {
    if (GetIteration() == 1) {
      armed = true;
      if (source == Source::kCallback) throw_now(44);
    }
  };
  SetGrad(vt::RecordingGrad);
  SetHesse(vt::RecordingHesse);
  SetMinimizeCallBack(vt::RecordingCallback);
  // A previous run's state, which the run start resets.
  iteration = 9;
  minerror = 1;

  double x[2] = {-1.2, 1.0};
  const int expected_payload = source == Source::kObjective  ? 11
                               : source == Source::kGradient ? 22
                               : source == Source::kHessian  ? 33
                                                             : 44;
  try {
    m.run(f, x, 2, 1e-12, 1e-12);
    FAIL() << "the run ended without the host's exception";
  } catch (const HostError &e) {
    EXPECT_EQ(e.payload, expected_payload);
  }
  // The callback throws at the second gate before the gate counts the
  // iteration; the other sources throw inside the second iteration, which
  // that gate counted. Nothing had ended the run, so minerror is 0.
  ASSERT_EQ(rec().callbacks.size(), 2u);
  EXPECT_EQ(thrown_iteration, source == Source::kCallback ? 1 : 2);
  EXPECT_EQ(iteration, thrown_iteration);
  EXPECT_EQ(minerror, 0);
  EXPECT_EQ(thrown_error, 0);
}

INSTANTIATE_TEST_SUITE_P(AllMethods, HostThrows, ::testing::ValuesIn(AllParams()),
                         [](const ::testing::TestParamInfo<Param> &info) {
                           return std::string(info.param.method->name) + "_" +
                                  Name(info.param.source);
                         });

// ---- Negative n ----------------------------------------------------------

class NegativeDimension : public vt::RunStateTest,
                          public ::testing::WithParamInterface<const Method *> {};

TEST_P(NegativeDimension, ThrowsAtEntryBeforeTheRunStateIsReset) {
  const Method &m = *GetParam();
  ObjectiveFunc f = Use(0, [](const double *) { return 1.0; });
  SetMinimizeCallBack(vt::RecordingCallback);
  iteration = 7;
  minerror = 1;
  double x[2] = {0.5, 0.5};
  for (int n : {-1, -2, -1000000}) {
    SCOPED_TRACE(n);
    EXPECT_THROW(m.run(f, x, n, 1e-6, 1e-6), std::bad_alloc);
    EXPECT_EQ(iteration, 7);
    EXPECT_EQ(minerror, 1);
    EXPECT_TRUE(rec().evaluations.empty());
    EXPECT_TRUE(rec().callbacks.empty());
    EXPECT_EQ(x[0], 0.5);
    EXPECT_EQ(x[1], 0.5);
  }
}

INSTANTIATE_TEST_SUITE_P(AllMethods, NegativeDimension,
                         ::testing::ValuesIn(vt::PointersTo(kMethods)), vt::ByName());

using NegativeDimensionProviders = vt::RunStateTest;

TEST_F(NegativeDimensionProviders, GradAndHesseThrowBeforeEvaluatingOrWriting) {
  ObjectiveFunc f = Use(0, [](const double *) { return 1.0; });
  double x[2] = {0.5, 0.5}, g[2] = {3.0, 3.0};
  double row0[2] = {4.0, 4.0}, row1[2] = {4.0, 4.0};
  double *H[2] = {row0, row1};
  for (int n : {-1, -3}) {
    SCOPED_TRACE(n);
    EXPECT_THROW(Grad(f, x, g, n), std::bad_alloc);
    EXPECT_THROW(Hesse(f, x, H, n), std::bad_alloc);
  }
  EXPECT_TRUE(rec().evaluations.empty());
  EXPECT_EQ(g[0], 3.0);
  EXPECT_EQ(g[1], 3.0);
  EXPECT_EQ(row0[0], 4.0);
  EXPECT_EQ(row1[1], 4.0);
}

}  // namespace
