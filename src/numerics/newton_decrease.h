// The decrease a quadratic model promises: with the Hessian H and the
// gradient g at a point, the Newton step's 1/2 g'H^-1 g, the decrease a
// verdict weighs against the value before it calls a point a minimum.
#pragma once

namespace valley {

// 1/2 g'H^-1 g for the symmetric n x n matrix H (row-major; only its lower
// triangle is read). Where H is positive definite, from its Cholesky
// factors. Otherwise from its eigenvalues (cyclic Jacobi): the directions
// whose curvature is within 1e-9 of the largest are flat to the rounding
// of the estimate and left out; +inf where a curvature below -1e-6 of the
// largest says that the value falls along a direction (a saddle or a
// maximum); 0 for a zero matrix and for n <= 0.
// NaN where an entry of H or g is not finite.
double NewtonDecrease(const double *H, const double *g, int n);

// 1/2 g'H^-1 g where H is positive definite (its Cholesky factors exist);
// NaN otherwise, and where an entry is not finite: the decrease only a model
// with curvature along every direction promises.
double DefiniteNewtonDecrease(const double *H, const double *g, int n);

}  // namespace valley
