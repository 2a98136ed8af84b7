// Dense matrix and vector kernels of the variable-metric and Newton drivers.
//
// Every kernel gives each element exactly the sequence of roundings of the
// plain loop it replaces: a sum over k is still accumulated into one value
// from 0.0, for k ascending, one product at a time; a quotient is still a
// division; no multiply-add is fused. Only the order in which independent
// elements are computed changes (several rows or columns at once, blocks
// over rows and columns, partial sums kept in memory between blocks of k),
// which is what lets the work run in vector registers. Results are therefore
// the same bit for bit on every x86-64, with or without AVX2 or AVX-512; NaN
// payloads may differ, since operand order of a commutative operation is not
// fixed.
//
// Matrices are n row pointers to rows of n doubles; distinct matrices and
// vectors must not overlap.
#pragma once

namespace valley {

// Instruction set of the kernels: chosen once from the processor (AVX-512
// when the processor has AVX-512F, VL and DQ and the operating system saves
// the ZMM state, else AVX2 when available, otherwise SSE2), or forced by the
// tests, which check every path against the plain loops. Forcing a path the
// processor lacks falls back to the best one below it.
enum class KernelIsa { kAuto, kGeneric, kAvx2, kAvx512 };
void SetKernelIsa(KernelIsa isa);
// True when the processor can run the AVX2 path at all.
bool KernelAvx2Available();
// True when the processor and the operating system can run the AVX-512 path.
bool KernelAvx512Available();

// Doubles of work storage the matrix products take at order n: packed
// copies of blocks of both factors, up to 128 rows of R padded to whole
// panels of 24 columns and 192 rows by 128 of the left factor (1.2 MB at
// n = 1000). The same on every path, so that a caller can allocate it once
// before it knows which path will run.
long ProductWorkSize(int n);
// C = L R: C_ij = 0 + L_i0 R_0j + L_i1 R_1j + ... (k ascending). `work`
// holds ProductWorkSize(n) doubles; its contents are overwritten.
void MultiplyInto(double *const *C, double *const *L, double *const *R, int n, double *work);
// C = L' R: C_ij = 0 + L_0i R_0j + L_1i R_1j + ... (k ascending).
void MultiplyTransposedInto(double *const *C, double *const *L, double *const *R, int n,
                            double *work);

// out_i = 0 + H_i0 v_0 + H_i1 v_1 + ... (j ascending).
void MatrixVector(double *out, double *const *H, const double *v, int n);
// out_i = 0 - H_i0 v_0 - H_i1 v_1 - ... (j ascending): the direction -H g.
void NegatedMatrixVector(double *out, double *const *H, const double *v, int n);

// H_ij = u_i u_j / den + H_ij.
void AddOuterQuotient(double *const *H, const double *u, double den, int n);
// H_ij = (s_i s_j / rho - w_i w_j / gamma) + H_ij.
void AddOuterDifference(double *const *H, const double *s, double rho, const double *w,
                        double gamma, int n);
// A_ij = -(y_i s_j) / rho off the diagonal, A_ii = 1 - y_i s_i / rho.
void FormProductFactor(double *const *A, const double *y, const double *s, double rho, int n);

// Every A_ij outside row r and column c: A_ij - (A_rj A_ic) / A_rc.
void EliminateOutsidePivot(double *const *A, int n, int r, int c);
// row_j = -row_j / p for every j.
void NegateDivide(double *row, double p, int n);

// The vector kernels of L-BFGS's two-loop recursion, its line search and
// its pair update. Each sum over i is the one of the plain loop over eight
// interleaved partial sums: term i goes into sum i mod 8 while whole blocks
// of eight remain, the remaining terms into sums 0, 1, ... in turn; every
// sum starts at 0.0 and takes its terms in ascending i, and the result is
// ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)). d may be the same array
// as p; the other arrays must not overlap d.
//
// a'b.
double PairDot(const double *a, const double *b, int n);
// d_i = p_i - a y_i; returns w'd.
double SubtractDot(double *d, const double *p, double a, const double *y, const double *w, int n);
// d_i = (p_i - a y_i) gamma; returns w'd.
double SubtractScaleDot(double *d, const double *p, double a, const double *y, double gamma,
                        const double *w, int n);
// d_i = d_i + c s_i; returns w'd.
double AddDot(double *d, double c, const double *s, const double *w, int n);
// d_i = -(d_i + c s_i); returns w'd.
double AddNegateDot(double *d, double c, const double *s, const double *w, int n);
// d_i = -p_i; returns w'd.
double NegateDot(double *d, const double *p, const double *w, int n);
// t_i = x_i + a d_i.
void Along(double *t, const double *x, double a, const double *d, int n);
// The step from x to bx and the gradient change from g to bg: s_i = bx_i -
// x_i, y_i = bg_i - g_i, then x_i = bx_i; sums = {s's, y'y, s'y, bg'bg}.
void StepPair(double *s, double *y, double *x, const double *bx, const double *g,
              const double *bg, int n, double *sums);
// The same with the slope of the old gradient along the step besides:
// sums = {s's, y'y, s'y, bg'bg, g's}.
void StepPairSlope(double *s, double *y, double *x, const double *bx, const double *g,
                   const double *bg, int n, double *sums);
// The trial point of a direction and the step it makes: p_i = x_i + d_i,
// then d_i = p_i - x_i; returns g'd of the new d.
double PointStepDot(double *p, double *d, const double *x, const double *g, int n);
// The same within the box lower <= p <= upper: p_i = min(max(x_i + d_i,
// lower_i), upper_i), then d_i = p_i - x_i; returns g'd of the new d.
double BoxPointStepDot(double *p, double *d, const double *x, const double *lower,
                       const double *upper, const double *g, int n);
// The bounded method's measure |P(x - g) - x|_inf for the projection P onto
// the box, each component as ProjectedGradientNorm takes it (0 for n = 0;
// NaN where some g_i is NaN), and in *held whether some variable is fixed
// or stands on a bound that g pushes it against (or g_i = 0 there): true
// where g has a NaN. The largest of numbers is the same in any order. The
// bounds are never NaN, a lower one never +inf, an upper one never -inf.
// Besides: *largest_g = max_i |g_i|, *nearest = the least of x_i - l_i and
// u_i - x_i (+inf for an infinite bound; a NaN, of an infinite x_i on an
// infinite bound, is passed over); both left alone where g has a NaN.
double MeasureAndHeld(const double *x, const double *g, const double *lower, const double *upper,
                      int n, bool *held, double *largest_g, double *nearest);
// The bounded method's breakpoint test, where no variable is held: whether
// t < t_i for every breakpoint t_i < inf of the path x - t g
// (t_i = (x_i - u_i) / g_i where g_i < 0 and u_i is finite, (x_i - l_i) /
// g_i where g_i > 0 and l_i is finite). Blocks of lanes where t |g_i| is
// below |x_i - b_i| by 2^-40 of it (both normal) pass without dividing;
// the others are divided element by element.
bool BeforeBreaks(const double *x, const double *g, const double *lower, const double *upper,
                  int n, double t);
// The bounded method's trial point: t_i = min(max(x_i + a d_i, l_i), u_i),
// with the comparisons of std::min and std::max.
void BoxAlong(double *t, const double *x, double a, const double *d, const double *lower,
              const double *upper, int n);
// max_i |g_i| max(1, |x_i|) (0 for n = 0), NaN where any term is NaN.
double LargestScaled(const double *g, const double *x, int n);
// row_j += factor (si s_j) - rho (hyi s_j + si Hy_j) for every j.
void RankTwoRow(double *row, const double *s, const double *Hy, double si, double hyi,
                double factor, double rho, int n);

}  // namespace valley
