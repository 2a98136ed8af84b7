// Test support: the hostile objectives and providers that the termination
// tests of the legacy exports and of valley_minimize both run every method
// against, and the evaluation bounds the code guarantees per search (see
// docs/termination.md).
#pragma once

#include <limits>

namespace vt::hostile {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A line search makes at most 2099 evaluations, a Rosenbrock search 2103.
constexpr long long kLineSearch = 2099;
constexpr long long kRosenSearch = 2103;

inline double Constant(const double *) { return 3.0; }
inline double NaNEverywhere(const double *) { return kNaN; }
inline double PosInfEverywhere(const double *) { return kInf; }
inline double NegInfEverywhere(const double *) { return -kInf; }
// Minimiser (2, 0) beyond a border that the searches must cross.
inline double NaNBeyondHalf(const double *x) {
  return x[0] > 0.5 ? kNaN : (x[0] - 2) * (x[0] - 2) + x[1] * x[1];
}
inline double NegInfBeyondHalf(const double *x) {
  return x[0] > 0.5 ? -kInf : (x[0] - 2) * (x[0] - 2) + x[1] * x[1];
}
inline double FallingX0(const double *x) { return -x[0]; }
inline double Saddle(const double *x) { return x[0] - 100 * x[1] * x[1]; }
inline double Linear(const double *x) { return 3 * x[0] - 2 * x[1] + 1; }
inline double Huge(const double *x) {
  return 1e300 * (1 + (x[0] - 1) * (x[0] - 1) + x[1] * x[1]);
}
inline double Bowl(const double *x) { return x[0] * x[0] + x[1] * x[1]; }
inline double ShiftedBowl(const double *x) { return (x[0] - 1) * (x[0] - 1) + x[1] * x[1]; }
inline double ShiftedParabola(const double *x) { return (x[0] - 1) * (x[0] - 1); }
inline double Five(const double *) { return 5.0; }

// What a hostile provider fills its output with (kDefault: no provider of
// the test's own; kIdentity: an identity Hessian).
enum class Provider { kDefault, kNaN, kPosInf, kNegInf, kZero, kIdentity };

inline double Fill(Provider p) {
  switch (p) {
    case Provider::kNaN: return kNaN;
    case Provider::kPosInf: return kInf;
    case Provider::kNegInf: return -kInf;
    default: return 0.0;
  }
}

}  // namespace vt::hostile
