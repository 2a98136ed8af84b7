// The process-wide work slots of the variable-metric and Newton drivers.
//
// Both drivers keep their run's vectors and matrices here for the duration
// of a run, so that the routines they call (the metric updates, the matrix
// inversion's pivot list) reach them without arguments. The slots only point
// at storage that the running driver owns; they are null between runs. As
// the run state, they allow one run at a time per process.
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
  int *pivots = nullptr;  // pivot list of the matrix inversion
};

extern WorkSlots work_slots;

}  // namespace valley
