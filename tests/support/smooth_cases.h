// Smooth functions with exact derivatives for the drivers' tests: the
// chained Rosenbrock function (scipy's rosen, with its gradient, Hessian and
// Hessian-vector product) and Himmelblau's function.
#pragma once

#include <vector>

namespace vt {

// f = sum_{i<n-1} 100 (x_{i+1} - x_i^2)^2 + (1 - x_i)^2.
inline double Rosen(const double *x, int n) {
  double f = 0;
  for (int i = 0; i + 1 < n; ++i) {
    const double a = x[i + 1] - x[i] * x[i], b = 1 - x[i];
    f += 100 * a * a + b * b;
  }
  return f;
}

inline void RosenGradient(const double *x, double *g, int n) {
  for (int i = 0; i < n; ++i) g[i] = 0;
  for (int i = 0; i + 1 < n; ++i) {
    const double a = x[i + 1] - x[i] * x[i];
    g[i] += -400 * x[i] * a - 2 * (1 - x[i]);
    g[i + 1] += 200 * a;
  }
}

inline void RosenHessian(const double *x, double **H, int n) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) H[i][j] = 0;
  for (int i = 0; i + 1 < n; ++i) {
    H[i][i] += 1200 * x[i] * x[i] - 400 * x[i + 1] + 2;
    H[i][i + 1] += -400 * x[i];
    H[i + 1][i] += -400 * x[i];
    H[i + 1][i + 1] += 200;
  }
}

inline void RosenHessianTimes(const double *x, const double *v, double *hv, int n) {
  std::vector<double> row(static_cast<std::size_t>(n));
  std::vector<double *> rows(static_cast<std::size_t>(n));
  std::vector<double> H(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) rows[static_cast<std::size_t>(i)] = &H[static_cast<std::size_t>(i * n)];
  RosenHessian(x, rows.data(), n);
  for (int i = 0; i < n; ++i) {
    double s = 0;
    for (int j = 0; j < n; ++j) s += rows[static_cast<std::size_t>(i)][j] * v[j];
    hv[i] = s;
  }
}

// Himmelblau: (x^2 + y - 11)^2 + (x + y^2 - 7)^2; four minima of value 0,
// (3, 2) among them; at (0, 0) the Hessian is diag(-42, -26).
inline double Himmelblau(const double *x) {
  const double a = x[0] * x[0] + x[1] - 11, b = x[0] + x[1] * x[1] - 7;
  return a * a + b * b;
}

inline void HimmelblauGradient(const double *x, double *g) {
  const double a = x[0] * x[0] + x[1] - 11, b = x[0] + x[1] * x[1] - 7;
  g[0] = 4 * x[0] * a + 2 * b;
  g[1] = 2 * a + 4 * x[1] * b;
}

inline void HimmelblauHessian(const double *x, double **H) {
  H[0][0] = 12 * x[0] * x[0] + 4 * x[1] - 42;
  H[0][1] = H[1][0] = 4 * (x[0] + x[1]);
  H[1][1] = 4 * x[0] + 12 * x[1] * x[1] - 26;
}

}  // namespace vt
