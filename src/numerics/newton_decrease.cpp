/*
 * Computes g'z / 2 for the solution z of H z = g, the decrease a quadratic model promises for its
 * Newton step. H is stored row by row and only its lower triangle is read. Both entry points turn
 * non-finite input into NaN and then try a Cholesky solve. Where that fails,
 * DefiniteNewtonDecrease gives NaN, while NewtonDecrease goes on to the eigenvalues and tells
 * clearly negative curvature (infinity) from a nearly singular matrix (a finite sum).
 */
#include "numerics/newton_decrease.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace valley {
namespace {

// Solves L L' z = g in place where the matrix is positive definite; false
// (and z unspecified) where a pivot is not positive.
bool Cholesky(const double *H, std::vector<double> &z, int n) {
  const std::size_t size = static_cast<std::size_t>(n);
  std::vector<double> L(size * size);
  for (int j = 0; j < n; ++j) {
    double d = H[j * size + j];
    for (int k = 0; k < j; ++k) d -= L[j * size + k] * L[j * size + k];
    // Written as a negation so that a NaN pivot is refused as well as a zero or negative one.
    if (!(d > 0)) return false;
    const double pivot = std::sqrt(d);
    L[j * size + j] = pivot;
    for (int i = j + 1; i < n; ++i) {
      double t = H[i * size + j];
      for (int k = 0; k < j; ++k) t -= L[i * size + k] * L[j * size + k];
      L[i * size + j] = t / pivot;
    }
  }
  // Forward substitution with L, then backward with L', whose row i is column i of L; z holds the
  // intermediate result between the two.
  for (int i = 0; i < n; ++i) {
    double t = z[i];
    for (int k = 0; k < i; ++k) t -= L[i * size + k] * z[k];
    z[i] = t / L[i * size + i];
  }
  for (int i = n - 1; i >= 0; --i) {
    double t = z[i];
    for (int k = i + 1; k < n; ++k) t -= L[k * size + i] * z[k];
    z[i] = t / L[i * size + i];
  }
  return true;
}

// Eigenvalues w and eigenvectors (the columns of V) of the symmetric A.
void Jacobi(std::vector<double> A, int n, std::vector<double> &w, std::vector<double> &V) {
  const std::size_t size = static_cast<std::size_t>(n);
  V.assign(size * size, 0.0);
  for (std::size_t i = 0; i < size; ++i) V[i * size + i] = 1.0;
  for (int sweep = 0; sweep < 64; ++sweep) {
    double off = 0.0, diagonal = 0.0;
    for (std::size_t i = 0; i < size; ++i) {
      diagonal += A[i * size + i] * A[i * size + i];
      for (std::size_t j = i + 1; j < size; ++j) off += A[i * size + j] * A[i * size + j];
    }
    // Compares sums of squares, so off-diagonal elements count as gone at about 1e-15 of the
    // diagonal in size. A zero matrix stops here at once.
    if (!(off > 1e-30 * diagonal)) break;
    for (std::size_t p = 0; p < size; ++p) {
      for (std::size_t q = p + 1; q < size; ++q) {
        const double apq = A[p * size + q];
        if (apq == 0.0) continue;
        const double theta = (A[q * size + q] - A[p * size + p]) / (2 * apq);
        // The smaller root of t^2 + 2 theta t - 1 = 0, so |t| <= 1, which zeroes A_pq. For
        // diagonal elements 2, 2 and apq = 1: theta = 0, t = 1, and the diagonal becomes 1 and 3.
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (std::size_t k = 0; k < size; ++k) {
          const double akp = A[k * size + p], akq = A[k * size + q];
          A[k * size + p] = c * akp - s * akq;
          A[k * size + q] = s * akp + c * akq;
        }
        // The rows must be rotated after the columns, from the values just written, to complete
        // the similarity transform that keeps the eigenvalues.
        for (std::size_t k = 0; k < size; ++k) {
          const double apk = A[p * size + k], aqk = A[q * size + k];
          A[p * size + k] = c * apk - s * aqk;
          A[q * size + k] = s * apk + c * aqk;
        }
        for (std::size_t k = 0; k < size; ++k) {
          const double vkp = V[k * size + p], vkq = V[k * size + q];
          V[k * size + p] = c * vkp - s * vkq;
          V[k * size + q] = s * vkp + c * vkq;
        }
      }
    }
  }
  w.resize(size);
  for (std::size_t i = 0; i < size; ++i) w[i] = A[i * size + i];
}

bool Finite(const double *H, const double *g, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (!std::isfinite(g[i])) return false;
    for (std::size_t j = 0; j <= i; ++j)
      if (!std::isfinite(H[i * size + j])) return false;
  }
  return true;
}

// 1/2 g'z for the solution z of H z = g, where H's factors exist.
bool Definite(const double *H, const double *g, int n, double &decrease) {
  const std::size_t size = static_cast<std::size_t>(n);
  std::vector<double> z(g, g + size);
  if (!Cholesky(H, z, n)) return false;
  double sum = 0.0;
  for (std::size_t i = 0; i < size; ++i) sum += g[i] * z[i];
  decrease = sum / 2;
  return true;
}

}  // namespace

double DefiniteNewtonDecrease(const double *H, const double *g, int n) {
  if (n <= 0) return 0.0;
  double decrease;
  if (!Finite(H, g, static_cast<std::size_t>(n)) || !Definite(H, g, n, decrease))
    return std::numeric_limits<double>::quiet_NaN();
  return decrease;
}

double NewtonDecrease(const double *H, const double *g, int n) {
  if (n <= 0) return 0.0;
  const std::size_t size = static_cast<std::size_t>(n);
  if (!Finite(H, g, size)) return std::numeric_limits<double>::quiet_NaN();
  if (double decrease; Definite(H, g, n, decrease)) return decrease;
  std::vector<double> A(size * size);
  // Mirrors the lower triangle, since Jacobi reads and rotates the full matrix.
  for (std::size_t i = 0; i < size; ++i)
    for (std::size_t j = 0; j <= i; ++j) A[i * size + j] = A[j * size + i] = H[i * size + j];
  std::vector<double> w, V;
  Jacobi(std::move(A), n, w, V);
  double largest = 0.0;
  for (double l : w) largest = std::max(largest, std::fabs(l));
  if (!(largest > 0)) return largest == 0 ? 0.0 : std::numeric_limits<double>::quiet_NaN();
  double sum = 0.0;
  for (std::size_t k = 0; k < size; ++k) {
    // Tolerances are relative to the largest |eigenvalue|, so scaling H does not change the
    // verdict.
    if (w[k] < -1e-6 * largest) return std::numeric_limits<double>::infinity();
    // Directions of almost no curvature add nothing, whatever g is along them. With eigenvalues 4
    // and 1e-12 the limit is 4e-9, so only the first counts; c = 2 there gives 4 / 8 = 0.5.
    if (!(w[k] > 1e-9 * largest)) continue;
    double c = 0.0;
    for (std::size_t i = 0; i < size; ++i) c += V[i * size + k] * g[i];
    sum += c * c / (2 * w[k]);
  }
  return sum;
}

}  // namespace valley
