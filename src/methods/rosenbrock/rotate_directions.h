// The rotation of Rosenbrock's direction set between stages
// (rotate_directions.cpp).
#pragma once

namespace valley {

// Rebuilds the n >= 1 orthonormal directions (the columns of `directions`)
// from the signed steps `lambda` of the last stage: directions without a step
// move to the end unchanged, the first direction turns towards the stage's
// total displacement and the others follow by Gram-Schmidt on the partial
// sums, in Palmer's closed form. Sets *proceed to 1 when a new set was built,
// 0 when the steps give no displacement. Works in the scratch of n doubles
// given, which the run owns.
void RotateDirections(double *lambda, double **directions, int n, int *proceed,
                      double *scratch);

}  // namespace valley
