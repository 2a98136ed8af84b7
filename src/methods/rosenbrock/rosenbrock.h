// Rosenbrock's rotating-directions search: H. H. Rosenbrock, "An automatic
// method for finding the greatest or least value of a function", The
// Computer Journal 3(3), 1960, with a probe, expand, contract and parabola
// search along each direction and Palmer's rotation between stages.
#pragma once

#include <cmath>
#include <limits>

#include "methods/rosenbrock/rotate_directions.h"
#include "methods/run.h"
#include "numerics/work_storage.h"

namespace valley {
namespace rosen_detail {

// Work storage of one run, allocated before the run state is reset.
struct RosenWork {
  explicit RosenWork(int n)
      : directions(n), lambda(n), direction(n), trial(n), stage_start(n),
        displacement(n), scratch(n) {
    directions.AllocateRows();
  }
  RowMatrix directions;  // column j is direction d_j
  Vector lambda;         // first trial step along d_j, then the distance moved
  Vector direction;      // d_j, copied out of the matrix for its search
  Vector trial;          // every evaluation after the first is made here
  Vector stage_start;
  Vector displacement;
  Vector scratch;        // the rotation works here
};

// Whether the trial points of a search can overflow: carry a coordinate that
// is finite in x out of the finite doubles, to an infinity or a
// not-a-number. (A coordinate that the host started at an infinity or a
// not-a-number is not the search's doing and is left out.) With every |x_i|
// and the step at most 2^1000 and every |d_i| at most 2^10, no point within
// two steps of x can overflow (2^1000 + 2·2^1010 is far below the largest
// double), so the coordinates are checked only outside those bounds. The
// bounds on x and d are kept where x is written and d copied, so an ordinary
// search pays nothing extra per evaluation.
constexpr double kPlainBound = 0x1p1000;
constexpr double kPlainDirection = 0x1p10;

class OverflowCheck {
 public:
  // plain: every |x_i| within kPlainBound and every |d_i| within
  // kPlainDirection.
  OverflowCheck(const double *x, int n, bool plain) : x_(x), n_(n), plain_(plain) {}
  // True when a step of this size may overflow.
  bool Risky(double step) const { return !(plain_ && std::fabs(step) <= kPlainBound); }
  // True when the trial point y, at the step given, has overflowed.
  bool Overflowed(const double *y, double step) const {
    if (!Risky(step)) return false;
    bool overflowed = false;
    for (int i = 0; i < n_; ++i) overflowed |= std::isfinite(x_[i]) && !std::isfinite(y[i]);
    return overflowed;
  }
  // f at the trial point y at the step given; not a number where y has
  // overflowed.
  template <class Objective>
  double Value(Objective &&f, double *y, double step) const {
    const double v = f(y);
    return Overflowed(y, step) ? std::numeric_limits<double>::quiet_NaN() : v;
  }

 private:
  const double *x_;
  int n_;
  bool plain_;
};

// x = y, keeping track of whether x stays within kPlainBound.
inline bool MoveTo(double *x, const double *y, int n) {
  bool plain = true;
  for (int i = 0; i < n; ++i) {
    x[i] = y[i];
    plain = plain & (std::fabs(y[i]) <= kPlainBound);
  }
  return plain;
}

// Search along one direction from the current point x with value F. On
// success moves x, lowers F and records the signed distance moved in *step;
// on failure leaves x and F alone and sets *step to 0.
//
// A value that is not a number never counts as an improvement: every test
// below is written so that NaN takes the "not lower" branch (a probe, an
// expansion point or the parabola point). The expansion therefore ends at
// the first NaN, and the contraction is bounded by its 15 step sizes, so no
// loop runs without end because of such a value.
//
// Where the arithmetic overflows, the search keeps x finite and F the value
// of the point in x:
//  - a probe or parabola point that has overflowed (see OverflowCheck) is
//    evaluated as any other, but its value counts as not a number, so it is
//    never accepted;
//  - the expansion ends before a trial point that would overflow, or once
//    the step itself is no longer finite, at the best trial point found:
//    that very point becomes x and its value F, with no parabola. So every
//    expansion ends within the finite doublings of its step, whatever the
//    objective answers (one that keeps falling from call to call included);
//  - if the best probe wins after an expansion and x + s d, recomputed,
//    would overflow, the search fails instead.
// None of this changes a search in which nothing overflows.
//
// x_plain says whether every |x_i| is within kPlainBound and is kept true
// to x; d_plain whether every |d_i| is within kPlainDirection.
template <class Objective>
void SearchDirection(Objective &&f, double *x, int n, const double *d, double *y,
                     double &F, double *step, bool &x_plain, bool d_plain) {
  double s = *step;
  if (s == 0.0) s = 0.01;
  const OverflowCheck check(x, n, x_plain && d_plain);
  bool halved = false;
  bool expanded = false;
  double a = 0.0, b = 0.0;  // probe values of the last failed pass
  double f1, f2;
  for (int h = 0;;) {
    for (int i = 0; i < n; ++i) y[i] = x[i] + s * d[i];
    f1 = check.Value(f, y, s);
    if (f1 < F) {
      if (halved) {
        f2 = a;
        goto parabola;
      }
      goto expansion;
    }
    for (int i = 0; i < n; ++i) y[i] = x[i] - s * d[i];
    const double v = check.Value(f, y, s);
    if (v < F) {
      s = -s;
      f1 = v;
      if (halved) {
        f2 = b;
        goto parabola;
      }
      goto expansion;
    }
    s = s / 2;
    if (++h == 15) {
      *step = 0.0;
      return;
    }
    // For the halved s these are the values at x + 2s d and x - 2s d.
    a = f1;
    b = v;
    halved = true;
  }

expansion:
  // y is the best trial point so far, f1 its value and s its step from x.
  expanded = true;
  for (;;) {
    bool next_overflows = !std::isfinite(s);
    if (check.Risky(2 * s))
      for (int i = 0; i < n && !next_overflows; ++i)
        next_overflows = std::isfinite(x[i]) && !std::isfinite(y[i] + s * d[i]);
    if (next_overflows) {
      x_plain = MoveTo(x, y, n);
      F = f1;
      *step = s;
      return;
    }
    for (int i = 0; i < n; ++i) y[i] = y[i] + s * d[i];
    f2 = f(y);
    if (!(f2 < f1)) break;
    s = 2 * s;
    f1 = f2;
  }

parabola : {
  // F, f1 and f2 are the values at x, x + s d and x + 2s d.
  const double q = F + f2 - 2 * f1;
  double t = s;
  if (q != 0.0) {
    t = s * (3 * F + f2 - 4 * f1) / (2 * q);
    if (t == 0.0) {
      *step = 0.0;
      return;
    }
  }
  for (int i = 0; i < n; ++i) y[i] = x[i] + t * d[i];
  const double v = check.Value(f, y, t);
  if (v <= f1) {
    x_plain = MoveTo(x, y, n);
    F = v;
    *step = t;
  } else {
    // The best probe wins, also when the parabola point is not a number.
    // Without an expansion x + s d is the probe itself, bit for bit.
    if (expanded) {
      for (int i = 0; i < n; ++i) y[i] = x[i] + s * d[i];
      if (check.Overflowed(y, s)) {
        *step = 0.0;
        return;
      }
    }
    bool plain = true;
    for (int i = 0; i < n; ++i) {
      x[i] = x[i] + s * d[i];
      plain = plain & (std::fabs(x[i]) <= kPlainBound);
    }
    x_plain = plain;
    F = f1;
    *step = s;
  }
}
}

// The stage tests: which of them ends the run, if any.
enum class StageTest { kNone, kValue, kCoordinates };
inline StageTest StageConverged(double F, double Fs, const double *x, const double *delta,
                                int n, double tolA, double tolB) {
  // Absolute change of the value when |F| >= 1, the value itself otherwise.
  if (std::fabs(F) >= 1.0) {
    if (std::fabs(F - Fs) < tolB) return StageTest::kValue;
  } else if (std::fabs(F) < tolB) {
    return StageTest::kValue;
  }
  // Every coordinate moved by no more than tolA, relative where |x_i| >= 1.
  for (int i = 0; i < n; ++i) {
    const double change = std::fabs(x[i]) >= 1.0 ? std::fabs(delta[i] / x[i])
                                                 : std::fabs(delta[i]);
    if (change > tolA) return StageTest::kNone;
  }
  return StageTest::kCoordinates;
}

}  // namespace rosen_detail

// Rosenbrock's method over a run (see methods/run.h).
template <class Run>
double Rosenbrock(Run &run, double *x, int n, double tolA, double tolB) {
  using namespace rosen_detail;
  RosenWork work(n);
  run.Begin();
  double **D = work.directions;
  double *lambda = work.lambda;
  for (int j = 0; j < n; ++j) lambda[j] = 0.1;
  for (int i = 0; i < n; ++i) work.stage_start[i] = x[i];
  work.directions.SetIdentity();

  double F = run.Evaluate(x);
  auto f = [&run](double *y) { return run.Evaluate(y); };
  bool x_plain = true;
  for (int i = 0; i < n; ++i) x_plain = x_plain & (std::fabs(x[i]) <= kPlainBound);
  while (run.Gate(F, x, n)) {
    const double Fs = F;
    for (int j = 0; j < n; ++j) {
      bool d_plain = true;
      for (int i = 0; i < n; ++i) {
        work.direction[i] = D[i][j];
        d_plain = d_plain & (std::fabs(D[i][j]) <= kPlainDirection);
      }
      SearchDirection(f, x, n, work.direction, work.trial, F, &lambda[j], x_plain, d_plain);
    }
    for (int i = 0; i < n; ++i) {
      work.displacement[i] = x[i] - work.stage_start[i];
      work.stage_start[i] = x[i];
    }
    const StageTest passed = StageConverged(F, Fs, x, work.displacement, n, tolA, tolB);
    if (passed != StageTest::kNone) {
      run.Ended(passed == StageTest::kValue ? End::kValueTest : End::kStepTest);
      break;
    }
    int proceed = 0;
    RotateDirections(lambda, D, n, &proceed, work.scratch);
    if (!proceed) {
      run.Ended(End::kNoProgress);
      break;
    }
  }
  return F;
}

}  // namespace valley
