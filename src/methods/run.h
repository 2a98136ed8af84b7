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
// The BFGS and L-BFGS driver (bfgs/bfgs.h) asks two things more, which only
// the API run offers: Gradient(x, fx, g, n), the gradient at a point whose
// value is known, and Measured(m, x, g, n), the measure of its gradient
// test with the point and the gradient it was taken from. So do
// the nonlinear conjugate-gradient and Newton-CG drivers (nonlinear_cg/,
// truncated_newton/); Newton-CG also asks where its Hessian-vector products
// come from:
//
//   Curvature CurvatureSource() const;  // kProducts, kHessian or kDifferences
//   void HessianTimes(double *x, const double *v, double *hv, int n);
//       // hv = H(x) v from the host (kProducts only)
//
// and with kHessian takes Hessian(x, H, n) once per iteration, with
// kDifferences a Gradient(x, g, n) per product.
//
// A run type may also let BFGS, L-BFGS and nonlinear CG hand its reports
// what they hold instead of having it copy every gradient and reported
// point (ApiRun does; bfgs::HoldsGradients detects it):
//
//   void Hold();     // from now on the last gradient's arrays are the driver's
//   void Release();  // as the driver ends: the record copied once
//   void Drop();     // as it is left by an exception whose copy failed too
//   const double *HeldGradient() const;  // the array of the last gradient held
//   bool GateAfter(double value, double *x, int n, const double *moved);
//       // Gate, told the step since the last gate (null: none)
//   bool SteppedBy(const double *x, double value, int n, const double *step);
//       // Stepped, told the step just made
//
// The bounded driver (bfgs/bounded.h) asks the same two as BFGS, and to be
// told the box once, before it evaluates anything:
//
//   void Box(const double *lower, const double *upper, int n);
//       // every later difference the run takes stays inside [lower, upper]
//
// Two run types exist: LegacyRun (src/legacy/legacy_run.h) binds a run to
// the process-wide run state of the exported legacy interface, ApiRun
// (src/api/api_run.h) to the options and counters of one valley_minimize
// call. Both include this header; nothing here includes either.
#pragma once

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
  kAllFixed,         // every variable is fixed by its bounds: nothing to move (L-BFGS-B)
};

}  // namespace valley
