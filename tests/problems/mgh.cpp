#include "mgh.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace mgh {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

using std::atan;
using std::cos;
using std::exp;
using std::fabs;
using std::pow;
using std::sin;
using std::sqrt;

}  // namespace

// A value and its derivative along one direction. The residuals below are
// written once, over the scalar type: with double they give the values, with
// Dual their exact derivatives (forward-mode differentiation, rounded as
// the operations are), which Problem::gradient sums into the gradient.
struct Dual {
  double v = 0.0;  // the value
  double d = 0.0;  // its derivative along the direction
  Dual() = default;
  Dual(double value) : v(value) {}  // NOLINT: a constant, derivative 0
  Dual(double value, double derivative) : v(value), d(derivative) {}
  Dual &operator+=(const Dual &b) { return *this = {v + b.v, d + b.d}; }
  Dual &operator-=(const Dual &b) { return *this = {v - b.v, d - b.d}; }
  Dual &operator*=(const Dual &b) { return *this = {v * b.v, d * b.v + v * b.d}; }
  Dual &operator/=(const Dual &b) { return *this = {v / b.v, (d * b.v - v * b.d) / (b.v * b.v)}; }
};

namespace {

Dual operator+(Dual a, const Dual &b) { return a += b; }
Dual operator-(Dual a, const Dual &b) { return a -= b; }
Dual operator*(Dual a, const Dual &b) { return a *= b; }
Dual operator/(Dual a, const Dual &b) { return a /= b; }
Dual operator-(const Dual &a) { return {-a.v, -a.d}; }
bool operator>(const Dual &a, double b) { return a.v > b; }
bool operator<(const Dual &a, double b) { return a.v < b; }
Dual exp(const Dual &a) {
  const double e = std::exp(a.v);
  return {e, e * a.d};
}
Dual sqrt(const Dual &a) {
  const double s = std::sqrt(a.v);
  return {s, a.d / (2.0 * s)};
}
Dual sin(const Dual &a) { return {std::sin(a.v), std::cos(a.v) * a.d}; }
Dual cos(const Dual &a) { return {std::cos(a.v), -std::sin(a.v) * a.d}; }
Dual atan(const Dual &a) { return {std::atan(a.v), a.d / (1.0 + a.v * a.v)}; }
Dual fabs(const Dual &a) { return a.v < 0.0 ? -a : a; }
// a^b with both varying: d(a^b) = a^b (b' ln a + b a'/a), for a > 0.
Dual pow(const Dual &a, const Dual &b) {
  const double p = std::pow(a.v, b.v);
  return {p, p * (b.d * std::log(a.v) + b.v * a.d / a.v)};
}

// ---- Residuals, in the paper's order. x and r are 0-based; i, j in the
// comments are the paper's 1-based indices. ------------------------------

// 1. Rosenbrock.
template <class T>
void rosenbrock(int, int, const T *x, T *r) {
  r[0] = 10.0 * (x[1] - x[0] * x[0]);
  r[1] = 1.0 - x[0];
}

// 2. Freudenstein and Roth.
template <class T>
void freudenstein_roth(int, int, const T *x, T *r) {
  r[0] = -13.0 + x[0] + ((5.0 - x[1]) * x[1] - 2.0) * x[1];
  r[1] = -29.0 + x[0] + ((x[1] + 1.0) * x[1] - 14.0) * x[1];
}

// 3. Powell badly scaled.
template <class T>
void powell_badly_scaled(int, int, const T *x, T *r) {
  r[0] = 1e4 * x[0] * x[1] - 1.0;
  r[1] = exp(-x[0]) + exp(-x[1]) - 1.0001;
}

// 4. Brown badly scaled.
template <class T>
void brown_badly_scaled(int, int, const T *x, T *r) {
  r[0] = x[0] - 1e6;
  r[1] = x[1] - 2e-6;
  r[2] = x[0] * x[1] - 2.0;
}

// 5. Beale: f_i = y_i - x1 (1 - x2^i).
template <class T>
void beale(int, int, const T *x, T *r) {
  static const double y[3] = {1.5, 2.25, 2.625};
  T power = 1.0;
  for (int i = 0; i < 3; ++i) {
    power *= x[1];
    r[i] = y[i] - x[0] * (1.0 - power);
  }
}

// 6. Jennrich and Sampson: f_i = 2 + 2i - (exp(i x1) + exp(i x2)).
template <class T>
void jennrich_sampson(int, int m, const T *x, T *r) {
  for (int k = 0; k < m; ++k) {
    const double i = k + 1;
    r[k] = 2.0 + 2.0 * i - (exp(i * x[0]) + exp(i * x[1]));
  }
}

// 7. Helical valley. theta lies in (-1/4, 3/4): arctan(x2/x1)/2pi, plus 1/2
// for x1 < 0; on the x2 axis the limit 1/4 sign(x2).
template <class T>
void helical_valley(int, int, const T *x, T *r) {
  T theta;
  if (x[0] > 0.0) {
    theta = atan(x[1] / x[0]) / (2.0 * kPi);
  } else if (x[0] < 0.0) {
    theta = atan(x[1] / x[0]) / (2.0 * kPi) + 0.5;
  } else {
    theta = x[1] > 0.0 ? 0.25 : (x[1] < 0.0 ? -0.25 : 0.0);
  }
  r[0] = 10.0 * (x[2] - 10.0 * theta);
  r[1] = 10.0 * (sqrt(x[0] * x[0] + x[1] * x[1]) - 1.0);
  r[2] = x[2];
}

// 8. Bard: f_i = y_i - (x1 + u_i / (v_i x2 + w_i x3)), u_i = i, v_i = 16 - i,
// w_i = min(u_i, v_i).
template <class T>
void bard(int, int, const T *x, T *r) {
  static const double y[15] = {0.14, 0.18, 0.22, 0.25, 0.29, 0.32, 0.35, 0.39,
                               0.37, 0.58, 0.73, 0.96, 1.34, 2.10, 4.39};
  for (int k = 0; k < 15; ++k) {
    const double u = k + 1, v = 16 - (k + 1), w = std::min(u, v);
    r[k] = y[k] - (x[0] + u / (v * x[1] + w * x[2]));
  }
}

// 9. Gaussian: f_i = x1 exp(-x2 (t_i - x3)^2 / 2) - y_i, t_i = (8 - i)/2.
template <class T>
void gaussian(int, int, const T *x, T *r) {
  static const double y[15] = {0.0009, 0.0044, 0.0175, 0.0540, 0.1295,
                               0.2420, 0.3521, 0.3989, 0.3521, 0.2420,
                               0.1295, 0.0540, 0.0175, 0.0044, 0.0009};
  for (int k = 0; k < 15; ++k) {
    const double t = (8.0 - (k + 1)) / 2.0;
    const T d = t - x[2];
    r[k] = x[0] * exp(-x[1] * d * d / 2.0) - y[k];
  }
}

// 10. Meyer: f_i = x1 exp(x2 / (t_i + x3)) - y_i, t_i = 45 + 5i.
template <class T>
void meyer(int, int, const T *x, T *r) {
  static const double y[16] = {34780, 28610, 23650, 19630, 16370, 13720,
                               11540, 9744,  8261,  7030,  6005,  5147,
                               4427,  3820,  3307,  2872};
  for (int k = 0; k < 16; ++k) {
    const double t = 45.0 + 5.0 * (k + 1);
    r[k] = x[0] * exp(x[1] / (t + x[2])) - y[k];
  }
}

// 11. Gulf research and development: f_i = exp(-|y_i - x2|^x3 / x1) - t_i,
// t_i = i/100, y_i = 25 + (-50 ln t_i)^(2/3).
template <class T>
void gulf(int, int m, const T *x, T *r) {
  for (int k = 0; k < m; ++k) {
    const double t = (k + 1) / 100.0;
    const double y = 25.0 + std::pow(-50.0 * std::log(t), 2.0 / 3.0);
    r[k] = exp(-pow(fabs(y - x[1]), x[2]) / x[0]) - t;
  }
}

// 12. Box three-dimensional: f_i = exp(-t_i x1) - exp(-t_i x2)
// - x3 (exp(-t_i) - exp(-10 t_i)), t_i = 0.1 i.
template <class T>
void box3d(int, int m, const T *x, T *r) {
  for (int k = 0; k < m; ++k) {
    const double t = 0.1 * (k + 1);
    r[k] = exp(-t * x[0]) - exp(-t * x[1]) -
           x[2] * (exp(-t) - exp(-10.0 * t));
  }
}

// 13. Powell singular, and 22. Extended Powell singular, block by block.
template <class T>
void extended_powell(int n, int, const T *x, T *r) {
  const double s5 = sqrt(5.0), s10 = sqrt(10.0);
  for (int b = 0; b + 3 < n; b += 4) {
    const T a = x[b] - x[b + 3];
    const T c = x[b + 1] - 2.0 * x[b + 2];
    r[b] = x[b] + 10.0 * x[b + 1];
    r[b + 1] = s5 * (x[b + 2] - x[b + 3]);
    r[b + 2] = c * c;
    r[b + 3] = s10 * a * a;
  }
}

// 14. Wood.
template <class T>
void wood(int, int, const T *x, T *r) {
  r[0] = 10.0 * (x[1] - x[0] * x[0]);
  r[1] = 1.0 - x[0];
  r[2] = sqrt(90.0) * (x[3] - x[2] * x[2]);
  r[3] = 1.0 - x[2];
  r[4] = sqrt(10.0) * (x[1] + x[3] - 2.0);
  r[5] = (x[1] - x[3]) / sqrt(10.0);
}

// 15. Kowalik and Osborne: f_i = y_i - x1 (u_i^2 + u_i x2) /
// (u_i^2 + u_i x3 + x4).
template <class T>
void kowalik_osborne(int, int, const T *x, T *r) {
  static const double y[11] = {0.1957, 0.1947, 0.1735, 0.1600, 0.0844, 0.0627,
                               0.0456, 0.0342, 0.0323, 0.0235, 0.0246};
  static const double u[11] = {4.0,   2.0,   1.0,    0.5,    0.25,  0.167,
                               0.125, 0.1,   0.0833, 0.0714, 0.0625};
  for (int k = 0; k < 11; ++k) {
    const double uu = u[k] * u[k];
    r[k] = y[k] - x[0] * (uu + u[k] * x[1]) / (uu + u[k] * x[2] + x[3]);
  }
}

// 16. Brown and Dennis: f_i = (x1 + t_i x2 - exp t_i)^2
// + (x3 + x4 sin t_i - cos t_i)^2, t_i = i/5.
template <class T>
void brown_dennis(int, int m, const T *x, T *r) {
  for (int k = 0; k < m; ++k) {
    const double t = (k + 1) / 5.0;
    const T a = x[0] + t * x[1] - exp(t);
    const T b = x[2] + x[3] * sin(t) - cos(t);
    r[k] = a * a + b * b;
  }
}

// 17. Osborne 1: f_i = y_i - (x1 + x2 exp(-t_i x4) + x3 exp(-t_i x5)),
// t_i = 10 (i - 1).
template <class T>
void osborne1(int, int, const T *x, T *r) {
  static const double y[33] = {
      0.844, 0.908, 0.932, 0.936, 0.925, 0.908, 0.881, 0.850, 0.818, 0.784, 0.751,
      0.718, 0.685, 0.658, 0.628, 0.603, 0.580, 0.558, 0.538, 0.522, 0.506, 0.490,
      0.478, 0.467, 0.457, 0.448, 0.438, 0.431, 0.424, 0.420, 0.414, 0.411, 0.406};
  for (int k = 0; k < 33; ++k) {
    const double t = 10.0 * k;
    r[k] = y[k] - (x[0] + x[1] * exp(-t * x[3]) + x[2] * exp(-t * x[4]));
  }
}

// 18. Biggs EXP6: f_i = x3 exp(-t_i x1) - x4 exp(-t_i x2) + x6 exp(-t_i x5)
// - y_i, t_i = 0.1 i, y_i = exp(-t_i) - 5 exp(-10 t_i) + 3 exp(-4 t_i).
template <class T>
void biggs_exp6(int, int m, const T *x, T *r) {
  for (int k = 0; k < m; ++k) {
    const double t = 0.1 * (k + 1);
    const double y = exp(-t) - 5.0 * exp(-10.0 * t) + 3.0 * exp(-4.0 * t);
    r[k] = x[2] * exp(-t * x[0]) - x[3] * exp(-t * x[1]) +
           x[5] * exp(-t * x[4]) - y;
  }
}

// 19. Osborne 2: f_i = y_i - (x1 exp(-t_i x5) + x2 exp(-(t_i - x9)^2 x6)
// + x3 exp(-(t_i - x10)^2 x7) + x4 exp(-(t_i - x11)^2 x8)), t_i = (i - 1)/10.
template <class T>
void osborne2(int, int, const T *x, T *r) {
  static const double y[65] = {
      1.366, 1.191, 1.112, 1.013, 0.991, 0.885, 0.831, 0.847, 0.786, 0.725,
      0.746, 0.679, 0.608, 0.655, 0.616, 0.606, 0.602, 0.626, 0.651, 0.724,
      0.649, 0.649, 0.694, 0.644, 0.624, 0.661, 0.612, 0.558, 0.533, 0.495,
      0.500, 0.423, 0.395, 0.375, 0.372, 0.391, 0.396, 0.405, 0.428, 0.429,
      0.523, 0.562, 0.607, 0.653, 0.672, 0.708, 0.633, 0.668, 0.645, 0.632,
      0.591, 0.559, 0.597, 0.625, 0.739, 0.710, 0.729, 0.720, 0.636, 0.581,
      0.428, 0.292, 0.162, 0.098, 0.054};
  for (int k = 0; k < 65; ++k) {
    const double t = k / 10.0;
    const T a = t - x[8], b = t - x[9], c = t - x[10];
    r[k] = y[k] - (x[0] * exp(-t * x[4]) + x[1] * exp(-a * a * x[5]) +
                   x[2] * exp(-b * b * x[6]) + x[3] * exp(-c * c * x[7]));
  }
}

// 20. Watson: for 1 <= i <= 29, t_i = i/29 and
// f_i = sum_{j=2..n} (j-1) x_j t_i^(j-2) - (sum_{j=1..n} x_j t_i^(j-1))^2 - 1;
// f_30 = x1, f_31 = x2 - x1^2 - 1.
template <class T>
void watson(int n, int, const T *x, T *r) {
  for (int k = 0; k < 29; ++k) {
    const double t = (k + 1) / 29.0;
    T s1 = 0.0;
    double power = 1.0;  // power = t^(j-2) for j = 2.. n
    for (int j = 1; j < n; ++j) {
      s1 += j * x[j] * power;
      power *= t;
    }
    T s2 = 0.0;
    power = 1.0;  // t^(j-1) for j = 1..n
    for (int j = 0; j < n; ++j) {
      s2 += x[j] * power;
      power *= t;
    }
    r[k] = s1 - s2 * s2 - 1.0;
  }
  r[29] = x[0];
  r[30] = x[1] - x[0] * x[0] - 1.0;
}

// 21. Extended Rosenbrock.
template <class T>
void extended_rosenbrock(int n, int, const T *x, T *r) {
  for (int b = 0; b + 1 < n; b += 2) {
    r[b] = 10.0 * (x[b + 1] - x[b] * x[b]);
    r[b + 1] = 1.0 - x[b];
  }
}

// 23. Penalty I: f_i = sqrt(a) (x_i - 1), 1 <= i <= n, a = 1e-5;
// f_{n+1} = sum x_j^2 - 1/4.
template <class T>
void penalty1(int n, int, const T *x, T *r) {
  const double sa = sqrt(1e-5);
  T s = 0.0;
  for (int j = 0; j < n; ++j) {
    r[j] = sa * (x[j] - 1.0);
    s += x[j] * x[j];
  }
  r[n] = s - 0.25;
}

// 24. Penalty II: f_1 = x1 - 0.2;
// f_i = sqrt(a) (exp(x_i/10) + exp(x_{i-1}/10) - y_i), 2 <= i <= n,
//   y_i = exp(i/10) + exp((i-1)/10);
// f_i = sqrt(a) (exp(x_{i-n+1}/10) - exp(-1/10)), n < i < 2n;
// f_2n = sum_{j=1..n} (n - j + 1) x_j^2 - 1; a = 1e-5.
template <class T>
void penalty2(int n, int, const T *x, T *r) {
  const double sa = sqrt(1e-5);
  r[0] = x[0] - 0.2;
  for (int i = 2; i <= n; ++i) {
    const double y = exp(i / 10.0) + exp((i - 1) / 10.0);
    r[i - 1] = sa * (exp(x[i - 1] / 10.0) + exp(x[i - 2] / 10.0) - y);
  }
  for (int i = n + 1; i < 2 * n; ++i) {
    r[i - 1] = sa * (exp(x[i - n] / 10.0) - exp(-0.1));
  }
  T s = 0.0;
  for (int j = 1; j <= n; ++j) s += (n - j + 1) * x[j - 1] * x[j - 1];
  r[2 * n - 1] = s - 1.0;
}

// 25. Variably dimensioned: f_i = x_i - 1, 1 <= i <= n;
// f_{n+1} = sum j (x_j - 1); f_{n+2} = (sum j (x_j - 1))^2.
template <class T>
void variably_dimensioned(int n, int, const T *x, T *r) {
  T s = 0.0;
  for (int j = 0; j < n; ++j) {
    r[j] = x[j] - 1.0;
    s += (j + 1) * (x[j] - 1.0);
  }
  r[n] = s;
  r[n + 1] = s * s;
}

// 26. Trigonometric: f_i = n - sum cos x_j + i (1 - cos x_i) - sin x_i.
template <class T>
void trigonometric(int n, int, const T *x, T *r) {
  T s = 0.0;
  for (int j = 0; j < n; ++j) s += cos(x[j]);
  for (int i = 0; i < n; ++i) {
    r[i] = n - s + (i + 1) * (1.0 - cos(x[i])) - sin(x[i]);
  }
}

// 27. Brown almost-linear: f_i = x_i + sum x_j - (n + 1), 1 <= i < n;
// f_n = prod x_j - 1.
template <class T>
void brown_almost_linear(int n, int, const T *x, T *r) {
  T s = 0.0, p = 1.0;
  for (int j = 0; j < n; ++j) {
    s += x[j];
    p *= x[j];
  }
  for (int i = 0; i + 1 < n; ++i) r[i] = x[i] + s - (n + 1);
  r[n - 1] = p - 1.0;
}

// 28. Discrete boundary value: f_i = 2 x_i - x_{i-1} - x_{i+1}
// + h^2 (x_i + t_i + 1)^3 / 2, h = 1/(n+1), t_i = i h, x_0 = x_{n+1} = 0.
template <class T>
void discrete_boundary_value(int n, int, const T *x, T *r) {
  const double h = 1.0 / (n + 1);
  for (int i = 0; i < n; ++i) {
    const double t = (i + 1) * h;
    const T left = i > 0 ? x[i - 1] : 0.0;
    const T right = i + 1 < n ? x[i + 1] : 0.0;
    const T c = x[i] + t + 1.0;
    r[i] = 2.0 * x[i] - left - right + h * h * c * c * c / 2.0;
  }
}

// 29. Discrete integral equation: f_i = x_i + h [(1 - t_i) sum_{j<=i} t_j
// (x_j + t_j + 1)^3 + t_i sum_{j>i} (1 - t_j) (x_j + t_j + 1)^3] / 2.
template <class T>
void discrete_integral_equation(int n, int, const T *x, T *r) {
  const double h = 1.0 / (n + 1);
  for (int i = 0; i < n; ++i) {
    const double ti = (i + 1) * h;
    T lower = 0.0, upper = 0.0;
    for (int j = 0; j < n; ++j) {
      const double tj = (j + 1) * h;
      const T c = x[j] + tj + 1.0;
      if (j <= i) {
        lower += tj * c * c * c;
      } else {
        upper += (1.0 - tj) * c * c * c;
      }
    }
    r[i] = x[i] + h * ((1.0 - ti) * lower + ti * upper) / 2.0;
  }
}

// 30. Broyden tridiagonal: f_i = (3 - 2 x_i) x_i - x_{i-1} - 2 x_{i+1} + 1,
// x_0 = x_{n+1} = 0.
template <class T>
void broyden_tridiagonal(int n, int, const T *x, T *r) {
  for (int i = 0; i < n; ++i) {
    const T left = i > 0 ? x[i - 1] : 0.0;
    const T right = i + 1 < n ? x[i + 1] : 0.0;
    r[i] = (3.0 - 2.0 * x[i]) * x[i] - left - 2.0 * right + 1.0;
  }
}

// 31. Broyden banded: f_i = x_i (2 + 5 x_i^2) + 1 - sum_{j in J_i} x_j (1 + x_j),
// J_i = {j != i : max(1, i - 5) <= j <= min(n, i + 1)}.
template <class T>
void broyden_banded(int n, int, const T *x, T *r) {
  for (int i = 0; i < n; ++i) {
    T s = 0.0;
    const int lo = std::max(0, i - 5), hi = std::min(n - 1, i + 1);
    for (int j = lo; j <= hi; ++j) {
      if (j != i) s += x[j] * (1.0 + x[j]);
    }
    r[i] = x[i] * (2.0 + 5.0 * x[i] * x[i]) + 1.0 - s;
  }
}

// 32. Linear function, full rank: f_i = x_i - (2/m) sum x_j - 1, i <= n;
// f_i = -(2/m) sum x_j - 1, n < i <= m.
template <class T>
void linear_full_rank(int n, int m, const T *x, T *r) {
  T s = 0.0;
  for (int j = 0; j < n; ++j) s += x[j];
  const T c = 2.0 / m * s + 1.0;
  for (int i = 0; i < m; ++i) r[i] = (i < n ? x[i] : 0.0) - c;
}

// 33. Linear function, rank 1: f_i = i (sum_j j x_j) - 1.
template <class T>
void linear_rank1(int n, int m, const T *x, T *r) {
  T s = 0.0;
  for (int j = 0; j < n; ++j) s += (j + 1) * x[j];
  for (int i = 0; i < m; ++i) r[i] = (i + 1) * s - 1.0;
}

// 34. Linear function, rank 1 with zero columns and rows: f_1 = f_m = -1;
// f_i = (i - 1) (sum_{j=2..n-1} j x_j) - 1, 2 <= i <= m - 1.
template <class T>
void linear_rank1_zero(int n, int m, const T *x, T *r) {
  T s = 0.0;
  for (int j = 2; j <= n - 1; ++j) s += j * x[j - 1];
  r[0] = -1.0;
  for (int i = 2; i <= m - 1; ++i) r[i - 1] = (i - 1) * s - 1.0;
  r[m - 1] = -1.0;
}

// 35. Chebyquad: f_i = (1/n) sum_j T_i(x_j) - integral_0^1 T_i, with T_i the
// Chebyshev polynomial shifted to [0, 1]; the integral is 0 for odd i and
// -1/(i^2 - 1) for even i.
template <class T>
void chebyquad(int n, int m, const T *x, T *r) {
  for (int i = 0; i < m; ++i) r[i] = 0.0;
  for (int j = 0; j < n; ++j) {
    const T y = 2.0 * x[j] - 1.0;
    T t_prev = 1.0, t = y;  // T_0, T_1
    for (int i = 0; i < m; ++i) {
      r[i] += t;
      const T t_next = 2.0 * y * t - t_prev;
      t_prev = t;
      t = t_next;
    }
  }
  for (int i = 0; i < m; ++i) {
    r[i] /= n;
    const int degree = i + 1;
    if (degree % 2 == 0) r[i] += 1.0 / (static_cast<double>(degree) * degree - 1.0);
  }
}

// Each problem's residuals over double and over Dual.
struct Residuals {
  ResidualFunc value;
  DualResidualFunc dual;
};
const Residuals kResiduals[] = {
    {rosenbrock<double>, rosenbrock<Dual>},
    {freudenstein_roth<double>, freudenstein_roth<Dual>},
    {powell_badly_scaled<double>, powell_badly_scaled<Dual>},
    {brown_badly_scaled<double>, brown_badly_scaled<Dual>},
    {beale<double>, beale<Dual>},
    {jennrich_sampson<double>, jennrich_sampson<Dual>},
    {helical_valley<double>, helical_valley<Dual>},
    {bard<double>, bard<Dual>},
    {gaussian<double>, gaussian<Dual>},
    {meyer<double>, meyer<Dual>},
    {gulf<double>, gulf<Dual>},
    {box3d<double>, box3d<Dual>},
    {extended_powell<double>, extended_powell<Dual>},
    {wood<double>, wood<Dual>},
    {kowalik_osborne<double>, kowalik_osborne<Dual>},
    {brown_dennis<double>, brown_dennis<Dual>},
    {osborne1<double>, osborne1<Dual>},
    {biggs_exp6<double>, biggs_exp6<Dual>},
    {osborne2<double>, osborne2<Dual>},
    {watson<double>, watson<Dual>},
    {extended_rosenbrock<double>, extended_rosenbrock<Dual>},
    {penalty1<double>, penalty1<Dual>},
    {penalty2<double>, penalty2<Dual>},
    {variably_dimensioned<double>, variably_dimensioned<Dual>},
    {trigonometric<double>, trigonometric<Dual>},
    {brown_almost_linear<double>, brown_almost_linear<Dual>},
    {discrete_boundary_value<double>, discrete_boundary_value<Dual>},
    {discrete_integral_equation<double>, discrete_integral_equation<Dual>},
    {broyden_tridiagonal<double>, broyden_tridiagonal<Dual>},
    {broyden_banded<double>, broyden_banded<Dual>},
    {linear_full_rank<double>, linear_full_rank<Dual>},
    {linear_rank1<double>, linear_rank1<Dual>},
    {linear_rank1_zero<double>, linear_rank1_zero<Dual>},
    {chebyquad<double>, chebyquad<Dual>},
};

DualResidualFunc DualOf(ResidualFunc f) {
  for (const Residuals &r : kResiduals)
    if (r.value == f) return r.dual;
  return nullptr;
}

[[noreturn]] void reject(int number, int n, int m, const char *why) {
  throw std::invalid_argument("MGH problem " + std::to_string(number) + " at n=" +
                              std::to_string(n) + ", m=" + std::to_string(m) + ": " + why);
}

std::vector<double> filled(int n, double v) { return std::vector<double>(n, v); }

}  // namespace

double Problem::value(const double *x) const {
  scratch_.resize(static_cast<std::size_t>(m));
  residuals(n, m, x, scratch_.data());
  double f = 0.0;
  for (int i = 0; i < m; ++i) f += scratch_[i] * scratch_[i];
  return f;
}

void Problem::gradient(const double *x, double *g) const {
  // f = sum r_i^2, so df/dx_j = sum 2 r_i dr_i/dx_j: one pass of the
  // residuals over Dual per coordinate, along e_j.
  std::vector<Dual> point(x, x + n), r(static_cast<std::size_t>(m));
  for (int j = 0; j < n; ++j) {
    point[j].d = 1.0;
    dual_residuals(n, m, point.data(), r.data());
    double s = 0.0;
    for (int i = 0; i < m; ++i) s += r[i].v * r[i].d;
    g[j] = 2.0 * s;
    point[j].d = 0.0;
  }
}

std::string Problem::label() const {
  return std::to_string(number) + " " + name + " (n=" + std::to_string(n) + ")";
}

Problem make_problem(int number, int n, int m) {
  Problem p;
  p.number = number;
  auto fixed = [&](const char *name, int dim, int res, ResidualFunc f,
                   std::vector<double> x0, double fstar) {
    if (n != 0 && n != dim) reject(number, n, m, "the problem has a fixed dimension");
    if (m != 0 && m != res) reject(number, n, m, "the problem has a fixed residual count");
    p.name = name;
    p.n = dim;
    p.m = res;
    p.residuals = f;
    p.x0 = std::move(x0);
    p.fstar = fstar;
  };
  // A fixed dimension with a choice of residual counts: m = 0 takes the
  // paper's default count, any other m must lie in [least, most] (most = 0:
  // no upper bound).
  auto fixed_n = [&](const char *name, int dim, int default_res, int least, int most,
                     ResidualFunc f, std::vector<double> x0, double fstar) {
    if (n != 0 && n != dim)
      reject(number, n, m, ("the problem has n = " + std::to_string(dim)).c_str());
    const int res = m == 0 ? default_res : m;
    if (res < least || (most != 0 && res > most)) {
      const std::string bound = most == 0 ? "needs m >= " + std::to_string(least)
                                          : "needs " + std::to_string(least) +
                                                " <= m <= " + std::to_string(most);
      reject(number, n, m, bound.c_str());
    }
    p.name = name;
    p.n = dim;
    p.m = res;
    p.residuals = f;
    p.x0 = std::move(x0);
    p.fstar = fstar;
  };
  switch (number) {
    case 1: fixed("Rosenbrock", 2, 2, rosenbrock, {-1.2, 1.0}, 0.0); break;
    case 2: fixed("Freudenstein and Roth", 2, 2, freudenstein_roth, {0.5, -2.0}, 0.0); break;
    case 3: fixed("Powell badly scaled", 2, 2, powell_badly_scaled, {0.0, 1.0}, 0.0); break;
    case 4: fixed("Brown badly scaled", 2, 3, brown_badly_scaled, {1.0, 1.0}, 0.0); break;
    case 5: fixed("Beale", 2, 3, beale, {1.0, 1.0}, 0.0); break;
    case 6:
      fixed("Jennrich and Sampson", 2, 10, jennrich_sampson, {0.3, 0.4}, 124.362);
      break;
    case 7: fixed("Helical valley", 3, 3, helical_valley, {-1.0, 0.0, 0.0}, 0.0); break;
    case 8: fixed("Bard", 3, 15, bard, {1.0, 1.0, 1.0}, 8.21487e-3); break;
    case 9: fixed("Gaussian", 3, 15, gaussian, {0.4, 1.0, 0.0}, 1.12793e-8); break;
    case 10: fixed("Meyer", 3, 16, meyer, {0.02, 4000.0, 250.0}, 87.9458); break;
    case 11:
      // 3 <= m <= 100; the value at the minimiser (50, 25, 1.5) is 0 for
      // every m. m = 99 by default.
      fixed_n("Gulf research and development", 3, 99, 3, 100, gulf, {5.0, 2.5, 0.15}, 0.0);
      break;
    case 12:
      fixed_n("Box three-dimensional", 3, 10, 3, 0, box3d, {0.0, 10.0, 20.0}, 0.0);
      break;
    case 13:
      fixed("Powell singular", 4, 4, extended_powell, {3.0, -1.0, 0.0, 1.0}, 0.0);
      break;
    case 14: fixed("Wood", 4, 6, wood, {-3.0, -1.0, -3.0, -1.0}, 0.0); break;
    case 15:
      fixed("Kowalik and Osborne", 4, 11, kowalik_osborne, {0.25, 0.39, 0.415, 0.39},
            3.07505e-4);
      break;
    case 16:
      fixed_n("Brown and Dennis", 4, 20, 4, 0, brown_dennis, {25.0, 5.0, -5.0, -1.0},
              m == 0 || m == 20 ? 85822.2 : kNaN);
      break;
    case 17:
      fixed("Osborne 1", 5, 33, osborne1, {0.5, 1.5, -1.0, 0.01, 0.02}, 5.46489e-5);
      break;
    case 18:
      fixed_n("Biggs EXP6", 6, 13, 6, 0, biggs_exp6, {1.0, 2.0, 1.0, 1.0, 1.0, 1.0}, 0.0);
      break;
    case 19:
      fixed("Osborne 2", 11, 65, osborne2,
            {1.3, 0.65, 0.65, 0.7, 0.6, 3.0, 5.0, 7.0, 2.0, 4.5, 5.5}, 4.01377e-2);
      break;
    case 20: {
      const int dim = n == 0 ? 6 : n;
      if (dim < 2 || dim > 31) reject(number, n, m, "needs 2 <= n <= 31");
      if (m != 0 && m != 31) reject(number, n, m, "the problem has m = 31");
      p.name = "Watson";
      p.n = dim;
      p.m = 31;
      p.residuals = watson;
      p.x0 = filled(dim, 0.0);
      p.fstar = dim == 6 ? 2.28767e-3 : dim == 9 ? 1.39976e-6 : dim == 12 ? 4.72238e-10 : kNaN;
      break;
    }
    case 21: {
      const int dim = n == 0 ? 2 : n;
      if (dim < 2 || dim % 2 != 0) reject(number, n, m, "needs an even n");
      p.name = "Extended Rosenbrock";
      p.n = p.m = dim;
      p.residuals = extended_rosenbrock;
      for (int j = 0; j < dim; ++j) p.x0.push_back(j % 2 == 0 ? -1.2 : 1.0);
      p.fstar = 0.0;
      break;
    }
    case 22: {
      const int dim = n == 0 ? 4 : n;
      if (dim < 4 || dim % 4 != 0) reject(number, n, m, "needs n a multiple of 4");
      p.name = "Extended Powell singular";
      p.n = p.m = dim;
      p.residuals = extended_powell;
      static const double block[4] = {3.0, -1.0, 0.0, 1.0};
      for (int j = 0; j < dim; ++j) p.x0.push_back(block[j % 4]);
      p.fstar = 0.0;
      break;
    }
    case 23: {
      const int dim = n == 0 ? 4 : n;
      if (dim < 1) reject(number, n, m, "needs n >= 1");
      p.name = "Penalty I";
      p.n = dim;
      p.m = dim + 1;
      p.residuals = penalty1;
      for (int j = 1; j <= dim; ++j) p.x0.push_back(j);
      p.fstar = dim == 4 ? 2.24997e-5 : dim == 10 ? 7.08765e-5 : kNaN;
      break;
    }
    case 24: {
      const int dim = n == 0 ? 4 : n;
      if (dim < 1) reject(number, n, m, "needs n >= 1");
      p.name = "Penalty II";
      p.n = dim;
      p.m = 2 * dim;
      p.residuals = penalty2;
      p.x0 = filled(dim, 0.5);
      p.fstar = dim == 4 ? 9.37629e-6 : dim == 10 ? 2.93660e-4 : kNaN;
      break;
    }
    case 25: {
      const int dim = n == 0 ? 10 : n;
      if (dim < 1) reject(number, n, m, "needs n >= 1");
      p.name = "Variably dimensioned";
      p.n = dim;
      p.m = dim + 2;
      p.residuals = variably_dimensioned;
      for (int j = 1; j <= dim; ++j) p.x0.push_back(1.0 - static_cast<double>(j) / dim);
      p.fstar = 0.0;
      break;
    }
    case 26:
    case 27:
    case 28:
    case 29:
    case 30:
    case 31: {
      const int dim = n == 0 ? 10 : n;
      if (dim < 1) reject(number, n, m, "needs n >= 1");
      p.n = p.m = dim;
      p.fstar = 0.0;
      const double h = 1.0 / (dim + 1);
      switch (number) {
        case 26:
          p.name = "Trigonometric";
          p.residuals = trigonometric;
          p.x0 = filled(dim, 1.0 / dim);
          break;
        case 27:
          p.name = "Brown almost-linear";
          p.residuals = brown_almost_linear;
          p.x0 = filled(dim, 0.5);
          break;
        case 28:
        case 29:
          p.name = number == 28 ? "Discrete boundary value" : "Discrete integral equation";
          p.residuals = number == 28 ? discrete_boundary_value<double> : discrete_integral_equation<double>;
          for (int j = 1; j <= dim; ++j) {
            const double t = j * h;
            p.x0.push_back(t * (t - 1.0));
          }
          break;
        case 30:
          p.name = "Broyden tridiagonal";
          p.residuals = broyden_tridiagonal;
          p.x0 = filled(dim, -1.0);
          break;
        default:
          p.name = "Broyden banded";
          p.residuals = broyden_banded;
          p.x0 = filled(dim, -1.0);
          break;
      }
      break;
    }
    case 32:
    case 33:
    case 34: {
      // m >= n; m = 2n unless given.
      const int dim = n == 0 ? 10 : n;
      const int res = m == 0 ? 2 * dim : m;
      if (dim < 1 || res < dim) reject(number, n, m, "needs 1 <= n <= m");
      if (number == 34 && dim < 3) reject(number, n, m, "needs n >= 3");
      p.n = dim;
      p.m = res;
      p.x0 = filled(dim, 1.0);
      const double mm = res;
      if (number == 32) {
        p.name = "Linear function, full rank";
        p.residuals = linear_full_rank;
        p.fstar = mm - dim;
      } else if (number == 33) {
        p.name = "Linear function, rank 1";
        p.residuals = linear_rank1;
        p.fstar = mm * (mm - 1.0) / (2.0 * (2.0 * mm + 1.0));
      } else {
        p.name = "Linear function, rank 1 with zero columns and rows";
        p.residuals = linear_rank1_zero;
        p.fstar = (mm * mm + 3.0 * mm - 6.0) / (2.0 * (2.0 * mm - 3.0));
      }
      break;
    }
    case 35: {
      const int dim = n == 0 ? 8 : n;
      const int res = m == 0 ? dim : m;
      if (dim < 1 || res < dim) reject(number, n, m, "needs 1 <= n <= m");
      p.name = "Chebyquad";
      p.n = dim;
      p.m = res;
      p.residuals = chebyquad;
      for (int j = 1; j <= dim; ++j) p.x0.push_back(static_cast<double>(j) / (dim + 1));
      if (res == dim && (dim <= 7 || dim == 9)) {
        p.fstar = 0.0;
      } else if (res == dim && dim == 8) {
        p.fstar = 3.51687e-3;
      } else if (res == dim && dim == 10) {
        p.fstar = 6.50395e-3;
      } else {
        p.fstar = kNaN;
      }
      break;
    }
    default: reject(number, n, m, "no such problem");
  }
  p.dual_residuals = DualOf(p.residuals);
  return p;
}

std::vector<Problem> benchmark_set() {
  std::vector<Problem> set;
  for (int number = 1; number <= 19; ++number) set.push_back(make_problem(number));
  for (int n : {6, 9, 12}) set.push_back(make_problem(20, n));
  for (int n : {10, 100}) {
    set.push_back(make_problem(21, n));
    set.push_back(make_problem(22, n == 10 ? 12 : n));
    for (int number = 23; number <= 34; ++number) set.push_back(make_problem(number, n));
  }
  set.push_back(make_problem(35, 10));
  return set;
}

std::vector<Problem> smoke_set() {
  return {make_problem(1), make_problem(5), make_problem(7), make_problem(14),
          make_problem(21, 10), make_problem(30, 10)};
}

}  // namespace mgh
