// Compiled as C++17 and linked into a C++20 test program, to show that the
// two standards' instances of the front end live side by side in one
// program and that a run of either may be made inside a run of the other.
#include <vector>

#include "smooth_functions.h"
#include "valley.hpp"

static_assert(VALLEY_HPP_STD_SPAN == 0, "this file must be compiled as C++17");

valley::result MinimizeRosenbrockFromCxx17(std::vector<double> &x) {
  valley::options o;
  o.tol_x = 1e-9;
  o.tol_f = 1e-13;
  return valley::minimize(
      valley::method::fletcher, [](valley::point p) { return smooth::RosenbrockValue(p.data()); },
      x, o);
}
