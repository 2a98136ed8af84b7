// Smooth test functions with exact first and second derivatives, shared by
// the front-end tests and the provider-accuracy report. Each value, gradient
// and Hessian is written out by hand from the formula in its comment.
#pragma once

#include <cmath>
#include <string>
#include <vector>

namespace smooth {

struct Function {
  std::string name;
  int n;
  double (*value)(const double *x);
  void (*gradient)(const double *x, double *g);
  void (*hessian)(const double *x, double **H);
};

// f = 100 (x1 - x0^2)^2 + (1 - x0)^2
inline double RosenbrockValue(const double *x) {
  const double a = x[1] - x[0] * x[0], b = 1 - x[0];
  return 100 * a * a + b * b;
}
inline void RosenbrockGradient(const double *x, double *g) {
  const double a = x[1] - x[0] * x[0];
  g[0] = -400 * a * x[0] - 2 * (1 - x[0]);
  g[1] = 200 * a;
}
inline void RosenbrockHessian(const double *x, double **H) {
  H[0][0] = 1200 * x[0] * x[0] - 400 * x[1] + 2;
  H[0][1] = H[1][0] = -400 * x[0];
  H[1][1] = 200;
}

// f = exp(x0 / 2) cos(x1) + x0 x1
inline double ExpCosValue(const double *x) { return std::exp(x[0] / 2) * std::cos(x[1]) + x[0] * x[1]; }
inline void ExpCosGradient(const double *x, double *g) {
  const double e = std::exp(x[0] / 2);
  g[0] = e * std::cos(x[1]) / 2 + x[1];
  g[1] = -e * std::sin(x[1]) + x[0];
}
inline void ExpCosHessian(const double *x, double **H) {
  const double e = std::exp(x[0] / 2);
  H[0][0] = e * std::cos(x[1]) / 4;
  H[0][1] = H[1][0] = -e * std::sin(x[1]) / 2 + 1;
  H[1][1] = -e * std::cos(x[1]);
}

// f = log(1 + q), q = sum (x_i / s_i)^2 with s = (1, 1e3, 1e5): variables of
// very different magnitudes.
constexpr double kScale[3] = {1, 1e3, 1e5};
inline double LogScaledValue(const double *x) {
  double q = 0;
  for (int i = 0; i < 3; ++i) q += (x[i] / kScale[i]) * (x[i] / kScale[i]);
  return std::log(1 + q);
}
inline void LogScaledGradient(const double *x, double *g) {
  double q = 0;
  for (int i = 0; i < 3; ++i) q += (x[i] / kScale[i]) * (x[i] / kScale[i]);
  for (int i = 0; i < 3; ++i) g[i] = 2 * x[i] / (kScale[i] * kScale[i]) / (1 + q);
}
inline void LogScaledHessian(const double *x, double **H) {
  double q = 0;
  for (int i = 0; i < 3; ++i) q += (x[i] / kScale[i]) * (x[i] / kScale[i]);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const double si = kScale[i] * kScale[i], sj = kScale[j] * kScale[j];
      H[i][j] = (i == j ? 2 / si / (1 + q) : 0.0) - 4 * x[i] * x[j] / (si * sj) / ((1 + q) * (1 + q));
    }
}

// f = sum_i w_i (x_i - c_i)^2 + (x0 + x1 + x2 + x3)^4 / 10, w = (1, 2, 3, 4),
// c = (1, -2, 3, -4): convex, with a non-quadratic coupling.
constexpr double kWeight[4] = {1, 2, 3, 4};
constexpr double kCentre[4] = {1, -2, 3, -4};
inline double CoupledValue(const double *x) {
  double f = 0, s = 0;
  for (int i = 0; i < 4; ++i) {
    f += kWeight[i] * (x[i] - kCentre[i]) * (x[i] - kCentre[i]);
    s += x[i];
  }
  return f + s * s * s * s / 10;
}
inline void CoupledGradient(const double *x, double *g) {
  const double s = x[0] + x[1] + x[2] + x[3];
  for (int i = 0; i < 4; ++i) g[i] = 2 * kWeight[i] * (x[i] - kCentre[i]) + 0.4 * s * s * s;
}
inline void CoupledHessian(const double *x, double **H) {
  const double s = x[0] + x[1] + x[2] + x[3];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) H[i][j] = (i == j ? 2 * kWeight[i] : 0.0) + 1.2 * s * s;
}

inline const std::vector<Function> &Functions() {
  static const std::vector<Function> all{
      {"Rosenbrock", 2, RosenbrockValue, RosenbrockGradient, RosenbrockHessian},
      {"exp-cos", 2, ExpCosValue, ExpCosGradient, ExpCosHessian},
      {"log-scaled", 3, LogScaledValue, LogScaledGradient, LogScaledHessian},
      {"coupled quartic", 4, CoupledValue, CoupledGradient, CoupledHessian},
  };
  return all;
}

// The points at which the providers are compared: ordinary ones and ones far
// from the origin, where a fixed absolute step is out of proportion.
struct Sample {
  const Function *function;
  std::vector<double> x;
};

inline std::vector<Sample> Samples() {
  const auto &f = Functions();
  return {
      {&f[0], {-1.2, 1.0}},         {&f[0], {0.5, -0.3}},          {&f[0], {150.0, -2.0e4}},
      {&f[1], {0.7, -0.3}},         {&f[1], {30.0, 4.0}},          {&f[2], {0.5, 2.0e3, -3.0e5}},
      {&f[2], {-0.02, 40.0, 7.0e3}}, {&f[3], {0.3, -0.7, 1.1, 0.2}}, {&f[3], {12.0, -30.0, 45.0, -2.0}},
  };
}

// max_i |a_i - e_i| / max_i |e_i|; NaN if any approximation is NaN.
inline double RelativeError(const std::vector<double> &approx, const std::vector<double> &exact) {
  double err = 0, scale = 0;
  for (std::size_t i = 0; i < exact.size(); ++i) {
    const double d = std::fabs(approx[i] - exact[i]);
    if (!(d <= err)) err = d;
    scale = std::fmax(scale, std::fabs(exact[i]));
  }
  return err / scale;
}

}  // namespace smooth
