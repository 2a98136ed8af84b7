// What a method run works on besides its own arithmetic: the objective, the
// gradient and Hessian providers, the run start, the gate that opens every
// iteration, and where the run reports how it ended.
//
// The drivers are written once, as templates over a run type with this
// shape:
//
//   double Evaluate(double *x);                  // the objective at x
//   void Gradient(double *x, double *g, int n);  // a gradient at x
//   void Hessian(double *x, double **H, int n);  // a Hessian at x
//   void Begin();                                // the run start
//   bool Gate(double value, double *x, int n);   // false: the run ends
//   bool Unlimited() const;                      // no iteration limit set
//   std::uintptr_t Providers(int which) const;  // for RepeatWatch
//   void Ended(End why);                         // the method's own end
//   void Metric(double *const *H, int n);  // the final quasi-Newton metric (null: none yet)
//   bool Stepped(const double *x, double value, int n);
//       // after each accepted step of a gradient-based method, before its
//       // tests; false: the run ends there
//   bool MayStep();  // before a gradient-based method's next step; false: the run ends
//
// LegacyRun binds a run to the process-wide run state of the exported
// interface: every setting is read from the exported variables at the very
// moment the method needs it, so a host that changes maxiteration, grad or
// minimize_stop in the middle of a run sees exactly what it always did, and
// the objective is called through its plain pointer, as before. The library's
// own API binds runs to a state of their own (src/api).
#pragma once

#include <cstdint>

#include "control/control.h"
#include "kernels/kernels.h"
#include "valley.h"

namespace valley {

// How a method's run ended by its own tests, as the core knows it. The gate
// ends are the gate's business and reported by the run type itself.
enum class End {
  kValueTest,        // the change of the value was below its tolerance
  kStepTest,         // every coordinate's change was below its tolerance
  kZeroGradient,     // the gradient was zero (or not a number)
  kLineSearch,       // a line search failed where the run had not moved
  kSingularHessian,  // the Hessian had no usable diagonal pivot
  kNoProgress,       // a Rosenbrock stage moved nothing (the rotation's end)
  kRepeated,         // a cycle would have repeated an earlier one exactly
  kGradientTest,     // the gradient was small on the scale of the point and the value
};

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
