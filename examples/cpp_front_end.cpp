// A C++ host that minimises a closure: a least-squares fit of a line to data
// the lambda captures, with Fletcher's update through the C++ front end, a
// report of why the run ended and what it cost, and the gradient at the end;
// then options the library refuses, which come back as an exception with
// its words.
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "valley.hpp"

int main() {
  const std::vector<double> t{0, 1, 2, 3, 4}, y{1.1, 2.9, 5.2, 7.1, 8.8};
  const auto residual = [&](valley::point p) {
    double sum = 0;
    for (std::size_t i = 0; i < t.size(); ++i) sum += (p[0] * t[i] + p[1] - y[i]) * (p[0] * t[i] + p[1] - y[i]);
    return sum;
  };

  std::vector<double> line{0, 0};  // slope, intercept
  valley::options opts;
  opts.final_gradient = true;
  const valley::result r = valley::minimize(valley::method::fletcher, residual, line, opts);

  std::printf("y = %.6f t + %.6f, residual %.6g: %s after %d iterations, %lld evaluations\n",
              line[0], line[1], r.value, valley::to_string(r.status), r.iterations, r.evaluations);
  std::printf("%s\ngradient there: (%.1e, %.1e)\n", r.message.c_str(), r.gradient[0], r.gradient[1]);
  // The least-squares line through these points is y = 1.96 t + 1.10.
  const bool right = std::abs(line[0] - 1.96) < 1e-6 && std::abs(line[1] - 1.10) < 1e-6 &&
                     std::abs(r.gradient[0]) < 1e-5 && std::abs(r.gradient[1]) < 1e-5;

  opts.max_iterations = -1;
  bool refused = false;
  try {
    valley::minimize(valley::method::fletcher, residual, line, opts);
  } catch (const std::invalid_argument &e) {
    std::printf("refused: %s\n", e.what());
    refused = true;
  }
  return r.status == valley::status::converged && right && refused ? 0 : 1;
}
