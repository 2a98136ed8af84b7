// Test support: every exported method in the five-argument MinimizeMethod
// shape, so that one table of entry points can drive a test over all of
// them: the drivers with a selector fixed, and Restart over a method.
#pragma once

#include <string>
#include <vector>

#include "valley.h"

namespace vt {

inline double CGrad1(ObjectiveFunc f, double *x, int n, double a, double b) { return CGrad(f, x, n, 1, a, b); }
inline double CGrad2(ObjectiveFunc f, double *x, int n, double a, double b) { return CGrad(f, x, n, 2, a, b); }
inline double CGrad3(ObjectiveFunc f, double *x, int n, double a, double b) { return CGrad(f, x, n, 3, a, b); }
inline double CGrad0(ObjectiveFunc f, double *x, int n, double a, double b) { return CGrad(f, x, n, 0, a, b); }
inline double QuasiNewton1(ObjectiveFunc f, double *x, int n, double a, double b) { return QuasiNewton(f, x, n, 1, a, b); }
inline double QuasiNewton2(ObjectiveFunc f, double *x, int n, double a, double b) { return QuasiNewton(f, x, n, 2, a, b); }
inline double QuasiNewton3(ObjectiveFunc f, double *x, int n, double a, double b) { return QuasiNewton(f, x, n, 3, a, b); }
inline double QuasiNewton0(ObjectiveFunc f, double *x, int n, double a, double b) { return QuasiNewton(f, x, n, 0, a, b); }

template <MinimizeMethod M>
double Repeated(ObjectiveFunc f, double *x, int n, double a, double b) {
  return Restart(M, f, x, n, a, b);
}

// Pointers to the entries of a table of structs with a `name`, for
// INSTANTIATE_TEST_SUITE_P, and the test-name generator that goes with it.
template <class T, std::size_t N>
std::vector<const T *> PointersTo(const T (&table)[N]) {
  std::vector<const T *> all;
  for (const T &entry : table) all.push_back(&entry);
  return all;
}
struct ByName {
  template <class P>
  std::string operator()(const P &info) const {
    return std::string(info.param->name);
  }
};

}  // namespace vt
