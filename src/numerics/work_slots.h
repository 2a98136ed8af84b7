// The work slots of a variable-metric or Newton run: pointers to the
// vectors and matrices that the run's work owner (MetricWork, NewtonWork)
// holds, handed to the routines that work in them (the metric updates, the
// matrix inversion's pivot list). Each run has its own, so runs in different
// threads never share storage.
#pragma once

namespace valley {

struct WorkSlots {
  double *y = nullptr;  // gradient change g_new - g_old
  double *w = nullptr;  // work vector: trial points, update temporaries
  double *s = nullptr;  // last accepted step
  double *d = nullptr;  // search direction
  double *g = nullptr;  // gradient at the current point
  double *p = nullptr;  // saved point
  double **H = nullptr;  // metric, or the Hessian and then its inverse
  double **A = nullptr;  // factor matrix of the product-form update
  double **B = nullptr;  // product matrix of the product-form update
  double *pack = nullptr;  // packed blocks of the factors of its matrix products
  int *pivots = nullptr;  // pivot list of the matrix inversion
};

}  // namespace valley
