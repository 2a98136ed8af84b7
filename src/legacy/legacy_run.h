// The run type of the legacy interface (see methods/run.h for what a run
// type offers the drivers).
//
// LegacyRun binds a run to the process-wide run state of the exported
// interface: every setting is read from the exported variables at the very
// moment the method needs it, so a host that changes maxiteration, grad or
// minimize_stop in the middle of a run sees exactly what it always did, and
// the objective is called through its plain pointer, as before. The library's
// own API binds runs to a state of their own (src/api/api_run.h).
#pragma once

#include <cstdint>

#include "legacy/run_state.h"
#include "methods/run.h"
#include "valley.h"

namespace valley {

// Every gradient and Hessian a driver needs goes through the installed
// provider, read afresh at each call. A null provider, which the setters
// accept like any other value, stands for the library's own estimate: a run
// with a cleared provider computes what it would have computed by default
// instead of calling through a null pointer.
inline void ProvideGradient(ObjectiveFunc f, double *x, double *g, int n) {
  const GradFunc provider = grad;
  (provider ? provider : Grad)(f, x, g, n);
}
inline void ProvideHessian(ObjectiveFunc f, double *x, double **H, int n) {
  const HesseFunc provider = hesse;
  (provider ? provider : Hesse)(f, x, H, n);
}

struct LegacyRun {
  ObjectiveFunc f;

  double Evaluate(double *x) const { return f(x); }
  void Gradient(double *x, double *g, int n) const { ProvideGradient(f, x, g, n); }
  void Hessian(double *x, double **H, int n) const { ProvideHessian(f, x, H, n); }
  void Begin() const { BeginRun(); }
  bool Gate(double value, double *x, int n) const { return IterationGate(value, x, n); }
  bool Unlimited() const { return maxiteration <= 0; }
  // The providers a cycle would use, read as the drivers will read them.
  std::uintptr_t Providers(int which) const {
    return which == 0 ? reinterpret_cast<std::uintptr_t>(grad)
                      : reinterpret_cast<std::uintptr_t>(hesse);
  }
  void Ended(End) const {}
  void Metric(double *const *, int) const {}
  bool Stepped(const double *, double, int) const { return true; }
  bool MayStep() const { return true; }
};

}  // namespace valley
