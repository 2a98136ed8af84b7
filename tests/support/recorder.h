// Test support: an objective, a progress callback and providers that record
// every call the library makes to them, so that tests can compare the exact
// sequence of evaluation points, callbacks and provider calls with what the
// behaviour must be.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <vector>

#include "valley.h"

namespace vt {

using Point = std::vector<double>;

struct CallbackRecord {
  double value;
  Point x;
  int n;
  int iteration;  // GetIteration() as seen from inside the callback
};

struct ProviderRecord {
  Point x;
  int n;
};

// The one recorder of the process: ObjectiveFunc carries no context, so the
// trampolines below reach it through a global, as any host must.
struct Recorder {
  int n = 0;  // dimension the objective records points with
  std::function<double(const double *)> objective;
  // Exact derivatives for RecordingGrad / RecordingHesse. When unset, those
  // providers fall back to the provider that was installed before the test.
  std::function<void(const double *, double *)> gradient;
  std::function<void(const double *, double **)> hessian;
  // Extra action run inside the progress callback after it is recorded.
  std::function<void(double, const double *, int)> on_callback;
  // Guard for tests whose fault would be a search that never ends: once this
  // many evaluations are recorded, the next one throws
  // EvaluationLimitExceeded (0: no limit).
  std::size_t evaluation_limit = 0;

  std::vector<Point> evaluations;
  std::vector<CallbackRecord> callbacks;
  std::vector<ProviderRecord> gradient_calls;
  std::vector<ProviderRecord> hessian_calls;

  GradFunc fallback_grad = nullptr;
  HesseFunc fallback_hesse = nullptr;

  void ClearRecords();
};

Recorder &recorder();

struct EvaluationLimitExceeded : std::runtime_error {
  EvaluationLimitExceeded() : std::runtime_error("objective evaluation limit exceeded") {}
};

// Trampolines with the library's function-pointer types.
double RecordingObjective(double *x);
void RecordingCallback(double value, double *x, int n);
void RecordingGrad(ObjectiveFunc f, double *x, double *g, int n);
void RecordingHesse(ObjectiveFunc f, double *x, double **H, int n);

// Base fixture: every test starts and ends with the run state as the library
// initialises it (no limit, no callback, the stop latch clear, counters 0),
// the providers restored to what they were, and an empty recorder. The
// recorder is installed as objective with dimension n by Use().
class RunStateTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Sets the recorder's objective and dimension; returns the trampoline.
  ObjectiveFunc Use(int dimension, std::function<double(const double *)> f);

  Recorder &rec() { return recorder(); }

 private:
  GradFunc saved_grad_ = nullptr;
  HesseFunc saved_hesse_ = nullptr;
};

// The bits of a double, for exact comparisons that also hold for NaN and for
// the sign of zero.
bool SameBits(double a, double b);
::testing::AssertionResult SamePoint(const Point &expected, const Point &actual);

}  // namespace vt
