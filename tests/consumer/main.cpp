// A user's C++ program: the installed valley.hpp, in a project that asks for
// C++11 (the C++17 valley.hpp needs comes with valley::valley), minimising a
// closure.
#include <cmath>
#include <cstdio>
#include <vector>

#include <valley.hpp>

#if __cplusplus < 201703L
#error "valley::valley did not bring C++17"
#endif

int main() {
  const double a = 1.0, b = 100.0;
  std::vector<double> x{-1.2, 1.0};
  const valley::result r = valley::minimize(valley::method::fletcher, [&](valley::point p) {
    return (a - p[0]) * (a - p[0]) + b * (p[1] - p[0] * p[0]) * (p[1] - p[0] * p[0]);
  }, x);
  std::printf("valley %s: %s at (%.6f, %.6f), f = %.3g\n", valley_version(),
              valley::to_string(r.status), x[0], x[1], r.value);
  const bool there = std::abs(x[0] - 1) < 1e-4 && std::abs(x[1] - 1) < 1e-4;
  return r.status == valley::status::converged && there ? 0 : 1;
}
