// Direction-set rotation of Rosenbrock's method, in the closed form of
// J. R. Palmer, "An improved procedure for orthogonalising the search vectors
// in Rosenbrock's and Swann's direct search optimisation methods", The
// Computer Journal 12(1), 1969: Gram-Schmidt on the partial sums of the
// stage's steps, computed from running sums of squared steps without any
// inner products.
#include <cmath>

#include "methods/rosenbrock/rotate_directions.h"

namespace valley {

void RotateDirections(double *lambda, double **d, int n, int *proceed, double *scratch) {
  double *g = scratch;
  *proceed = 1;

  // Move every direction without a step to the end, scanning from the back;
  // each column travels with its step, exchanged through the scratch.
  int k = n - 1;
  for (int i = n - 1; i >= 0; --i) {
    if (lambda[i] != 0.0) continue;
    const double step = lambda[i];
    lambda[i] = lambda[k];
    lambda[k] = step;
    for (int r = 0; r < n; ++r) g[r] = d[r][i];
    for (int r = 0; r < n; ++r) d[r][i] = d[r][k];
    for (int r = 0; r < n; ++r) d[r][k] = g[r];
    --k;
  }
  const int last = k;  // index of the last non-zero step
  if (last < 0) {
    *proceed = 0;
    return;
  }

  // Rebuild from the last non-zero step towards the first. After the update
  // at j, S is the sum of lambda_i^2 and g the sum of lambda_i d_i over
  // i = j .. last, both taken with the columns not yet replaced.
  for (int r = 0; r < n; ++r) g[r] = 0.0;
  double S = 0.0;
  for (int j = last;; --j) {
    S = S + lambda[j] * lambda[j];
    for (int r = 0; r < n; ++r) g[r] = g[r] + lambda[j] * d[r][j];
    if (j == 0) break;
    const double prev = lambda[j - 1];
    const double norm = std::sqrt((prev * prev + S) * S);
    // A zero normaliser means the squared steps underflowed: keep the column.
    if (norm != 0.0)
      for (int r = 0; r < n; ++r) d[r][j] = (S * d[r][j - 1] - prev * g[r]) / norm;
  }
  const double norm = std::sqrt(S);
  if (norm == 0.0) {
    *proceed = 0;
    return;
  }
  for (int r = 0; r < n; ++r) d[r][0] = g[r] / norm;
}

}  // namespace valley
