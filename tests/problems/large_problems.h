// Unconstrained problems of large n with analytic gradients, for the
// large-n benchmarks (bench/large_n, bench/large_solve) and their unit test
// (tests/unit/large_problems_test.cpp), which checks every gradient against
// differences and every optimal value at its minimiser. Header-only: the
// benchmarks link the library alone.
//
// Sources of the formulas:
//  - extended Rosenbrock: J. J. Moré, B. S. Garbow and K. E. Hillstrom,
//    "Testing unconstrained optimization software", ACM TOMS 7(1), 1981,
//    problem 21;
//  - ENGVAL1, ARWHEAD, TRIDIA, DIXMAANA and DIXMAANE: I. Bongartz, A. R.
//    Conn, N. Gould and Ph. L. Toint, "CUTE: constrained and unconstrained
//    testing environment", ACM TOMS 21(1), 1995, as written out in N. Andrei,
//    "An unconstrained optimization test functions collection", Advanced
//    Modeling and Optimization 10(1), 2008 (the DIXMAAN family from L. C. W.
//    Dixon and Z. Maany, 1988);
//  - the perturbed quadratic: Andrei 2008;
//  - the convex quadratic with a chain of couplings: this project's own.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace large {

enum class Kind {
  rosenbrock,
  quadratic,
  engval1,
  arwhead,
  tridia,
  perturbed_quadratic,
  dixmaana,
  dixmaane
};

struct Problem {
  std::string name;
  Kind kind;
  int n;
  std::vector<double> x0;
  std::vector<double> c;  // the convex quadratic's diagonal weights
  // The optimal value, or NaN where none is known in closed form (ENGVAL1).
  double fstar = std::numeric_limits<double>::quiet_NaN();
};

// Extended Rosenbrock, n even: f = Σ_{j<n/2} 100 (x_{2j+1} − x_{2j}²)² +
// (1 − x_{2j})², from (−1.2, 1, −1.2, 1, ...); f* = 0 at (1, ..., 1).
inline double rosenbrock_value(const double *x, int n) {
  double f = 0;
  for (int i = 0; i + 1 < n; i += 2) {
    const double a = x[i + 1] - x[i] * x[i], b = 1 - x[i];
    f += 100 * a * a + b * b;
  }
  return f;
}
inline void rosenbrock_gradient(const double *x, double *g, int n) {
  for (int i = 0; i + 1 < n; i += 2) {
    const double a = x[i + 1] - x[i] * x[i];
    g[i] = -400 * x[i] * a - 2 * (1 - x[i]);
    g[i + 1] = 200 * a;
  }
}

// The convex quadratic f = Σ c_i x_i² + ½ Σ_{i<n−1} (x_i − x_{i+1})², with
// c_i = 10^(3 i/(n−1)) spread evenly in logarithm over [1, 1e3]; the chain
// of couplings keeps it from being separable, so that no diagonal scaling
// alone solves it. Hessian 2 diag(c) + L (L the path's Laplacian, with
// eigenvalues in [0, 4)): eigenvalues in [2, 2004], condition about 1e3.
// From x_i = 1; f* = 0 at 0.
inline double quadratic_value(const double *x, const double *c, int n) {
  double f = 0;
  for (int i = 0; i < n; ++i) f += c[i] * x[i] * x[i];
  for (int i = 0; i + 1 < n; ++i) {
    const double d = x[i] - x[i + 1];
    f += 0.5 * d * d;
  }
  return f;
}
inline void quadratic_gradient(const double *x, double *g, const double *c, int n) {
  for (int i = 0; i < n; ++i) g[i] = 2 * c[i] * x[i];
  for (int i = 0; i + 1 < n; ++i) {
    const double d = x[i] - x[i + 1];
    g[i] += d;
    g[i + 1] -= d;
  }
}

// ENGVAL1: f = Σ_{i<n−1} (x_i² + x_{i+1}²)² − 4 x_i + 3, from x_i = 2. Its
// minimum is about 1.1 n, so the value is large beside the changes of the
// last iterations: a run that asks for a small gradient ends on the
// rounding of f, where line searches stop finding lower values.
inline double engval1_value(const double *x, int n) {
  double f = 0;
  for (int i = 0; i + 1 < n; ++i) {
    const double t = x[i] * x[i] + x[i + 1] * x[i + 1];
    f += t * t - 4 * x[i] + 3;
  }
  return f;
}
inline void engval1_gradient(const double *x, double *g, int n) {
  for (int i = 0; i < n; ++i) g[i] = 0;
  for (int i = 0; i + 1 < n; ++i) {
    const double t = x[i] * x[i] + x[i + 1] * x[i + 1];
    g[i] += 4 * t * x[i] - 4;
    g[i + 1] += 4 * t * x[i + 1];
  }
}

// ARWHEAD: f = Σ_{i<n−1} (x_i² + x_{n−1}²)² − 4 x_i + 3, from x_i = 1; f* = 0
// at x_i = 1 (i < n − 1), x_{n−1} = 0. Every term couples with the last
// variable (an arrowhead Hessian).
inline double arwhead_value(const double *x, int n) {
  double f = 0;
  const double last = x[n - 1] * x[n - 1];
  for (int i = 0; i + 1 < n; ++i) {
    const double t = x[i] * x[i] + last;
    f += t * t - 4 * x[i] + 3;
  }
  return f;
}
inline void arwhead_gradient(const double *x, double *g, int n) {
  const double last = x[n - 1] * x[n - 1];
  double s = 0;
  for (int i = 0; i + 1 < n; ++i) {
    const double t = x[i] * x[i] + last;
    g[i] = 4 * t * x[i] - 4;
    s += t;
  }
  g[n - 1] = 4 * s * x[n - 1];
}

// TRIDIA: f = γ (δ x_0 − 1)² + Σ_{i=1}^{n−1} (i + 1) (α x_i − β x_{i−1})²
// with α = 2, β = 1, γ = 1, δ = 1 (the paper's 1-based weight i), from
// x_i = 1; f* = 0 at x_i = 2^−i. A tridiagonal Hessian whose condition
// grows with n.
inline double tridia_value(const double *x, int n) {
  const double d = x[0] - 1;
  double f = d * d;
  for (int i = 1; i < n; ++i) {
    const double r = 2 * x[i] - x[i - 1];
    f += (i + 1) * r * r;
  }
  return f;
}
inline void tridia_gradient(const double *x, double *g, int n) {
  g[0] = 2 * (x[0] - 1);
  for (int i = 1; i < n; ++i) g[i] = 0;
  for (int i = 1; i < n; ++i) {
    const double r = 2 * (i + 1) * (2 * x[i] - x[i - 1]);
    g[i] += 2 * r;
    g[i - 1] -= r;
  }
}

// The perturbed quadratic: f = Σ_i (i + 1) x_i² + (Σ_i x_i)² / 100, from
// x_i = 0.5; f* = 0 at 0. Condition about n.
inline double perturbed_quadratic_value(const double *x, int n) {
  double f = 0, s = 0;
  for (int i = 0; i < n; ++i) {
    f += (i + 1) * x[i] * x[i];
    s += x[i];
  }
  return f + s * s / 100;
}
inline void perturbed_quadratic_gradient(const double *x, double *g, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += x[i];
  for (int i = 0; i < n; ++i) g[i] = 2 * (i + 1) * x[i] + s / 50;
}

// The DIXMAAN family, n = 3m, weights w_i = ((i + 1)/n)^k:
// f = 1 + Σ_i α x_i² w^k1 + Σ_{i<n−1} β x_i² (x_{i+1} + x_{i+1}²)² w^k2
//       + Σ_{i<2m} γ x_i² x_{i+m}⁴ w^k3 + Σ_{i<m} δ x_i x_{i+2m} w^k4,
// from x_i = 2; f* = 1 at 0. DIXMAANA: α = 1, β = 0, γ = δ = 0.125, every
// k = 0; DIXMAANE: the same with k1 = k4 = 1, which spreads the curvature
// over [1/n, 1] (condition about n).
struct Dixmaan {
  double alpha, beta, gamma, delta;
  int k1, k2, k3, k4;
};
inline constexpr Dixmaan kDixmaanA{1.0, 0.0, 0.125, 0.125, 0, 0, 0, 0};
inline constexpr Dixmaan kDixmaanE{1.0, 0.0, 0.125, 0.125, 1, 0, 0, 1};
inline double dixmaan_weight(int i, int n, int k) {
  return k == 0 ? 1.0 : std::pow(static_cast<double>(i + 1) / n, k);
}
inline double dixmaan_value(const Dixmaan &d, const double *x, int n) {
  const int m = n / 3;
  double f = 1;
  for (int i = 0; i < n; ++i) f += d.alpha * x[i] * x[i] * dixmaan_weight(i, n, d.k1);
  for (int i = 0; i + 1 < n; ++i) {
    const double t = x[i + 1] + x[i + 1] * x[i + 1];
    f += d.beta * x[i] * x[i] * t * t * dixmaan_weight(i, n, d.k2);
  }
  for (int i = 0; i < 2 * m; ++i) {
    const double y = x[i + m] * x[i + m];
    f += d.gamma * x[i] * x[i] * y * y * dixmaan_weight(i, n, d.k3);
  }
  for (int i = 0; i < m; ++i) f += d.delta * x[i] * x[i + 2 * m] * dixmaan_weight(i, n, d.k4);
  return f;
}
inline void dixmaan_gradient(const Dixmaan &d, const double *x, double *g, int n) {
  const int m = n / 3;
  for (int i = 0; i < n; ++i) g[i] = 2 * d.alpha * x[i] * dixmaan_weight(i, n, d.k1);
  for (int i = 0; i + 1 < n; ++i) {
    const double t = x[i + 1] + x[i + 1] * x[i + 1], w = d.beta * dixmaan_weight(i, n, d.k2);
    g[i] += 2 * w * x[i] * t * t;
    g[i + 1] += 2 * w * x[i] * x[i] * t * (1 + 2 * x[i + 1]);
  }
  for (int i = 0; i < 2 * m; ++i) {
    const double y = x[i + m], w = d.gamma * dixmaan_weight(i, n, d.k3);
    g[i] += 2 * w * x[i] * y * y * y * y;
    g[i + m] += 4 * w * x[i] * x[i] * y * y * y;
  }
  for (int i = 0; i < m; ++i) {
    const double w = d.delta * dixmaan_weight(i, n, d.k4);
    g[i] += w * x[i + 2 * m];
    g[i + 2 * m] += w * x[i];
  }
}

// The problem of this kind at n (DIXMAAN: n rounded down to a multiple of
// 3; extended Rosenbrock: to an even n).
inline Problem make_problem(Kind kind, int n) {
  Problem p;
  p.kind = kind;
  p.n = n;
  switch (kind) {
    case Kind::rosenbrock:
      p.name = "extended Rosenbrock";
      p.n = n - n % 2;
      p.x0.resize(p.n);
      for (int i = 0; i < p.n; ++i) p.x0[i] = i % 2 ? 1.0 : -1.2;
      p.fstar = 0;
      break;
    case Kind::engval1:
      p.name = "ENGVAL1";
      p.x0.assign(n, 2.0);
      break;
    case Kind::quadratic:
      p.name = "convex quadratic";
      p.x0.assign(n, 1.0);
      p.c.resize(n);
      for (int i = 0; i < n; ++i) p.c[i] = std::pow(10.0, 3.0 * i / std::max(1, n - 1));
      p.fstar = 0;
      break;
    case Kind::arwhead:
      p.name = "ARWHEAD";
      p.x0.assign(n, 1.0);
      p.fstar = 0;
      break;
    case Kind::tridia:
      p.name = "TRIDIA";
      p.x0.assign(n, 1.0);
      p.fstar = 0;
      break;
    case Kind::perturbed_quadratic:
      p.name = "perturbed quadratic";
      p.x0.assign(n, 0.5);
      p.fstar = 0;
      break;
    case Kind::dixmaana:
    case Kind::dixmaane:
      p.name = kind == Kind::dixmaana ? "DIXMAANA" : "DIXMAANE";
      p.n = n - n % 3;
      p.x0.assign(p.n, 2.0);
      p.fstar = 1;
      break;
  }
  return p;
}

inline double value_of(const Problem &p, const double *x) {
  switch (p.kind) {
    case Kind::rosenbrock: return rosenbrock_value(x, p.n);
    case Kind::quadratic: return quadratic_value(x, p.c.data(), p.n);
    case Kind::engval1: return engval1_value(x, p.n);
    case Kind::arwhead: return arwhead_value(x, p.n);
    case Kind::tridia: return tridia_value(x, p.n);
    case Kind::perturbed_quadratic: return perturbed_quadratic_value(x, p.n);
    case Kind::dixmaana: return dixmaan_value(kDixmaanA, x, p.n);
    case Kind::dixmaane: return dixmaan_value(kDixmaanE, x, p.n);
  }
  return std::numeric_limits<double>::quiet_NaN();
}
inline void gradient_of(const Problem &p, const double *x, double *g) {
  switch (p.kind) {
    case Kind::rosenbrock: rosenbrock_gradient(x, g, p.n); break;
    case Kind::quadratic: quadratic_gradient(x, g, p.c.data(), p.n); break;
    case Kind::engval1: engval1_gradient(x, g, p.n); break;
    case Kind::arwhead: arwhead_gradient(x, g, p.n); break;
    case Kind::tridia: tridia_gradient(x, g, p.n); break;
    case Kind::perturbed_quadratic: perturbed_quadratic_gradient(x, g, p.n); break;
    case Kind::dixmaana: dixmaan_gradient(kDixmaanA, x, g, p.n); break;
    case Kind::dixmaane: dixmaan_gradient(kDixmaanE, x, g, p.n); break;
  }
}
inline double norm2(const double *v, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += v[i] * v[i];
  return std::sqrt(s);
}

}  // namespace large
