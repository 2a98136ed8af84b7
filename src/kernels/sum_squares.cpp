/*
 * Accumulates squares in one running total: {3, 4} gives 9, then 25.
 */
#include "kernels.h"

namespace valley {

double SumSquares(const double *v, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s = v[i] * v[i] + s;
  return s;
}

}  // namespace valley
