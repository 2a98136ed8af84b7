/*
 * Free functions with the library's pointer types copy each call's arguments into one process-wide
 * recorder, then forward to the std::function a test has set or, for derivatives, to the provider
 * saved at set-up. The fixture resets library state and recorder around each test, and Use() must
 * supply dimension and objective before the first evaluation.
 */
#include "recorder.h"

#include <bit>
#include <cstdint>
#include <sstream>

namespace vt {

Recorder &recorder() {
  static Recorder instance;
  return instance;
}

void Recorder::ClearRecords() {
  evaluations.clear();
  callbacks.clear();
  gradient_calls.clear();
  hessian_calls.clear();
}

double RecordingObjective(double *x) {
  Recorder &r = recorder();
  // The check comes before recording: with a limit of 3, the fourth call throws and evaluations
  // stays at 3.
  if (r.evaluation_limit != 0 && r.evaluations.size() >= r.evaluation_limit)
    throw EvaluationLimitExceeded();
  // The signature carries no length, so r.n must match the array behind x.
  r.evaluations.emplace_back(x, x + r.n);
  return r.objective(x);
}

void RecordingCallback(double value, double *x, int n) {
  Recorder &r = recorder();
  r.callbacks.push_back({value, Point(x, x + n), n, GetIteration()});
  if (r.on_callback) r.on_callback(value, x, n);
}

void RecordingGrad(ObjectiveFunc f, double *x, double *g, int n) {
  Recorder &r = recorder();
  r.gradient_calls.push_back({Point(x, x + n), n});
  if (r.gradient)
    r.gradient(x, g);
  else
    r.fallback_grad(f, x, g, n);
}

void RecordingHesse(ObjectiveFunc f, double *x, double **H, int n) {
  Recorder &r = recorder();
  r.hessian_calls.push_back({Point(x, x + n), n});
  if (r.hessian)
    r.hessian(x, H);
  else
    r.fallback_hesse(f, x, H, n);
}

namespace {
void ResetRunState() {
  SetMaxIteration(0);
  SetMinimizeCallBack(nullptr);
  AllowMinimize();
  iteration = 0;
  minerror = 0;
}
}  // namespace

void RunStateTest::SetUp() {
  saved_grad_ = grad;
  saved_hesse_ = hesse;
  ResetRunState();
  Recorder &r = recorder();
  // This clears the fallbacks too, so they are assigned only afterwards; left null, a provider
  // without exact derivatives would call a null pointer.
  r = Recorder{};
  r.fallback_grad = saved_grad_;
  r.fallback_hesse = saved_hesse_;
}

void RunStateTest::TearDown() {
  ResetRunState();
  grad = saved_grad_;
  hesse = saved_hesse_;
  recorder() = Recorder{};
}

// Earlier records stay and still count towards the evaluation limit.
ObjectiveFunc RunStateTest::Use(int dimension, std::function<double(const double *)> f) {
  Recorder &r = recorder();
  r.n = dimension;
  r.objective = std::move(f);
  return RecordingObjective;
}

bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

::testing::AssertionResult SamePoint(const Point &expected, const Point &actual) {
  if (expected.size() != actual.size())
    return ::testing::AssertionFailure()
           << "size " << actual.size() << ", expected " << expected.size();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (!SameBits(expected[i], actual[i])) {
      std::ostringstream out;
      // Seventeen significant digits tell apart finite doubles that differ only in the last bit.
      out.precision(17);
      out << "component " << i << " is " << actual[i] << ", expected " << expected[i];
      return ::testing::AssertionFailure() << out.str();
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vt
