// Internal interface of Rosenbrock's method: the rotation of the direction
// set between stages, and the module-level scratch it works in.
#pragma once

#include "kernels/work_storage.h"

namespace valley {

// Rebuilds the n >= 1 orthonormal directions (the columns of `directions`)
// from the signed steps `lambda` of the last stage: directions without a step
// move to the end unchanged, the first direction turns towards the stage's
// total displacement and the others follow by Gram-Schmidt on the partial
// sums, in Palmer's closed form. Sets *proceed to 1 when a new set was built,
// 0 when the steps give no displacement. Works in the rotation scratch, which
// a RotationScratch must hold for the duration of the call.
void RotateDirections(double *lambda, double **directions, int n, int *proceed);

// Holds the module-level rotation scratch (n doubles) for its lifetime. Rosen
// keeps one for the whole run; only one may exist at a time.
class RotationScratch {
 public:
  explicit RotationScratch(int n);
  RotationScratch(const RotationScratch &) = delete;
  RotationScratch &operator=(const RotationScratch &) = delete;
  ~RotationScratch();

 private:
  Vector storage_;
};

}  // namespace valley
