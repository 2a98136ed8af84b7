// Rosenbrock's rotating-directions search: H. H. Rosenbrock, "An automatic
// method for finding the greatest or least value of a function", The
// Computer Journal 3(3), 1960, with a probe, expand, contract and parabola
// search along each direction and Palmer's rotation between stages.
#include <cmath>

#include "control/control.h"
#include "rosenbrock.h"
#include "valley.h"

namespace valley {
namespace {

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
  RotationScratch scratch;
};

// Search along one direction from the current point x with value F. On
// success moves x, lowers F and records the signed distance moved in *step;
// on failure leaves x and F alone and sets *step to 0.
//
// A value that is not a number never counts as an improvement: every test
// below is written so that NaN takes the "not lower" branch (a probe, an
// expansion point or the parabola point). The expansion therefore ends at
// the first NaN, and the contraction is bounded by its 15 step sizes, so no
// loop runs without end because of such a value.
void SearchDirection(ObjectiveFunc f, double *x, int n, const double *d, double *y,
                     double &F, double *step) {
  double s = *step;
  if (s == 0.0) s = 0.01;
  bool halved = false;
  double a = 0.0, b = 0.0;  // probe values of the last failed pass
  double f1, f2;
  for (int h = 0;;) {
    for (int i = 0; i < n; ++i) y[i] = x[i] + s * d[i];
    f1 = f(y);
    if (f1 < F) {
      if (halved) {
        f2 = a;
        goto parabola;
      }
      goto expansion;
    }
    for (int i = 0; i < n; ++i) y[i] = x[i] - s * d[i];
    const double v = f(y);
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
  // y is the successful probe and f1 its value. No cap on the doublings: a
  // deterministic objective ends them at the latest once the step has
  // overflowed and y stops changing.
  for (;;) {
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
  const double v = f(y);
  if (v <= f1) {
    for (int i = 0; i < n; ++i) x[i] = y[i];
    F = v;
    *step = t;
  } else {
    // The best probe wins, also when the parabola point is not a number.
    for (int i = 0; i < n; ++i) x[i] = x[i] + s * d[i];
    F = f1;
    *step = s;
  }
}
}

// The stage tests: true when the run has converged.
bool StageConverged(double F, double Fs, const double *x, const double *delta, int n,
                    double tolA, double tolB) {
  // Absolute change of the value when |F| >= 1, the value itself otherwise.
  if (std::fabs(F) >= 1.0) {
    if (std::fabs(F - Fs) < tolB) return true;
  } else if (std::fabs(F) < tolB) {
    return true;
  }
  // Every coordinate moved by no more than tolA, relative where |x_i| >= 1.
  for (int i = 0; i < n; ++i) {
    const double change = std::fabs(x[i]) >= 1.0 ? std::fabs(delta[i] / x[i])
                                                 : std::fabs(delta[i]);
    if (change > tolA) return false;
  }
  return true;
}

}  // namespace
}  // namespace valley

extern "C" double Rosen(ObjectiveFunc f, double *x, int n, double tolA, double tolB) {
  using namespace valley;
  RosenWork work(n);
  BeginRun();
  double **D = work.directions;
  double *lambda = work.lambda;
  for (int j = 0; j < n; ++j) lambda[j] = 0.1;
  for (int i = 0; i < n; ++i) work.stage_start[i] = x[i];
  work.directions.SetIdentity();

  double F = f(x);
  while (IterationGate(F, x, n)) {
    const double Fs = F;
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < n; ++i) work.direction[i] = D[i][j];
      SearchDirection(f, x, n, work.direction, work.trial, F, &lambda[j]);
    }
    for (int i = 0; i < n; ++i) {
      work.displacement[i] = x[i] - work.stage_start[i];
      work.stage_start[i] = x[i];
    }
    if (StageConverged(F, Fs, x, work.displacement, n, tolA, tolB)) break;
    int proceed = 0;
    RotateDirections(lambda, D, n, &proceed);
    if (!proceed) break;
  }
  return F;
}
