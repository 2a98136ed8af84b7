/**
 * \file valley.h
 * The legacy interface, its 29 names: numerical methods for the
 * unconstrained minimisation of a real function of n real variables.
 *
 * Every function has C linkage and the plain C calling convention; integers
 * are 32-bit signed ints and reals are IEEE 754 doubles passed by value.
 * The library keeps one process-wide run state (the data objects below):
 * one run at a time per process, and neither the progress callback nor a
 * provider may start a run.
 *
 * A run of any method: allocate its work storage, set `iteration` and
 * `minerror` to 0, evaluate the objective at the start point, then loop
 * through the iteration gate (progress callback, iteration limit, stop flag,
 * iteration count) and one iteration of the method with its stopping tests.
 * The final point is left in the caller's array and its value is returned.
 */
#ifndef VALLEY_H
#define VALLEY_H

/* Version of this header; the shared library of the same major version
 * (SONAME libvalley.so.0) implements it. */
#define VALLEY_VERSION_MAJOR 0 /**< the major version: the SONAME's number */
#define VALLEY_VERSION_MINOR 3 /**< the minor version */
#define VALLEY_VERSION_PATCH 0 /**< the patch version */

/** \def VALLEY_API
 * Marks an export of the library: __declspec(dllimport) for a Windows host,
 * default visibility where the library is built elsewhere, nothing for a
 * host elsewhere. */
/** \def VALLEY_CALL
 * The calling convention of every function and function pointer: __cdecl
 * on Windows, the platform's plain C convention elsewhere. */
#if defined(_WIN32) || defined(__CYGWIN__)
#  if defined(VALLEY_BUILDING)
/*   The DLL's export table comes from its module-definition file alone,
 *   which spells every name with the leading underscore Windows hosts look
 *   up; __declspec(dllexport) here would put the undecorated names into the
 *   export table as well. */
#    define VALLEY_API
#  else
#    define VALLEY_API __declspec(dllimport)
#  endif
#  define VALLEY_CALL __cdecl
#else
#  if defined(VALLEY_BUILDING)
#    define VALLEY_API __attribute__((visibility("default")))
#  else
#    define VALLEY_API
#  endif
#  define VALLEY_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Function-pointer types ------------------------------------------- */

/** The objective: returns f at the point x (n doubles). It is never told n.
 * It is called with the caller's array or with scratch arrays of the
 * library's own, and must leave the point unchanged. */
typedef double (VALLEY_CALL *ObjectiveFunc)(double *x);

/** Progress report, called at the top of every iteration with the value the
 * method holds for its current point, that point (the caller's own array,
 * for reading only) and n. */
typedef void (VALLEY_CALL *MinimizeCallBack)(double value, double *x, int n);

/** Gradient provider: writes the gradient of f at x into g[0..n-1] and leaves
 * x unchanged. */
typedef void (VALLEY_CALL *GradFunc)(ObjectiveFunc f, double *x, double *g, int n);

/** Hessian provider: writes every element H[i][j], 0 <= i, j < n (n row
 * pointers, each to n doubles) and leaves x unchanged. */
typedef void (VALLEY_CALL *HesseFunc)(ObjectiveFunc f, double *x, double **H, int n);

/** A complete method of the five-argument shape, as `Restart` repeats it. */
typedef double (VALLEY_CALL *MinimizeMethod)(ObjectiveFunc f, double *x, int n,
                                             double tolA, double tolB);

/* ---- Run state ---------------------------------------------------------
 * Seven process-wide variables, statically initialised. A host may read or
 * write them directly as well as through the functions below. */

/** Iteration limit of a run; 0 or below means no limit. Initially 0.
 * With a limit M > 0 a run that no test ends performs M + 1 iterations. */
extern VALLEY_API int maxiteration;

/** Progress callback, or null for none. Initially null. */
extern VALLEY_API MinimizeCallBack Minimize_callback;

/** Gradient provider used by every gradient-based method. Initially `Grad`. */
extern VALLEY_API GradFunc grad;

/** Hessian provider used by `Newton`. Initially `Hesse`. */
extern VALLEY_API HesseFunc hesse;

/** Iterations the current or last run has begun: set to 0 at run start and
 * incremented each time the gate lets the run proceed. */
extern VALLEY_API int iteration;

/** 1 when the gate ended the last run (iteration limit or stop flag), 0 for
 * every other end: convergence, a zero gradient, a failed line search, a
 * Hessian that cannot be inverted. */
extern VALLEY_API int minerror;

/** Stop request, a latch: non-zero ends every run at its next gate until
 * `AllowMinimize` clears it. No method clears it. */
extern VALLEY_API int minimize_stop;

/* ---- Run control -------------------------------------------------------
 * The setters store their argument unchanged and validate nothing. */

/** maxiteration = limit. */
VALLEY_API void VALLEY_CALL SetMaxIteration(int limit);
/** Returns maxiteration as it stands. */
VALLEY_API int VALLEY_CALL GetMaxIteration(void);
/** Returns iteration as it stands: the iterations begun by the current or
 * last run (from the callback: those begun before the current gate). */
VALLEY_API int VALLEY_CALL GetIteration(void);
/** Returns minerror as it stands. */
VALLEY_API int VALLEY_CALL GetError(void);
/** minimize_stop = 1. May be called from the callback or another thread; the
 * running method ends at its next gate with minerror = 1. */
VALLEY_API void VALLEY_CALL StopMinimize(void);
/** minimize_stop = 0, so that the next run may proceed. */
VALLEY_API void VALLEY_CALL AllowMinimize(void);
/** Minimize_callback = cb; null removes the callback. */
VALLEY_API void VALLEY_CALL SetMinimizeCallBack(MinimizeCallBack cb);
/** grad = provider. A null provider stands for the default: runs use Grad. */
VALLEY_API void VALLEY_CALL SetGrad(GradFunc provider);
/** hesse = provider. A null provider stands for the default: runs use Hesse. */
VALLEY_API void VALLEY_CALL SetHesse(HesseFunc provider);

/* ---- Derivative estimates --------------------------------------------- */

/** The default gradient provider (the initial value of `grad`): central
 * differences g[i] = (f(x + h e_i) - f(x - h e_i)) / 2h with the fixed step
 * h = 1e-8, the lower point evaluated first. 2n evaluations of f, always at
 * a scratch copy of x; x is never written. */
VALLEY_API void VALLEY_CALL Grad(ObjectiveFunc f, double *x, double *g, int n);

/** The default Hessian provider (the initial value of `hesse`): central
 * second differences with the fixed step h = 1e-8, row by row, both
 * triangles computed and not symmetrised. H[i][i] = ((f(+h) - 2f(0)) +
 * f(-h)) / h / h; H[i][j] from the four corners (+i,+j), (-i,+j), (-i,-j),
 * (+i,-j) over 4h^2. 4n^2 - n evaluations of f at a scratch copy of x. */
VALLEY_API void VALLEY_CALL Hesse(ObjectiveFunc f, double *x, double **H, int n);

/* ---- Methods ------------------------------------------------------------
 * Each takes the objective, the caller's point x (start point in, final
 * point out) and n >= 0, then the coordinate tolerance tolA and the value
 * tolerance tolB, and returns the objective value at the final point. */

/** Rosenbrock's rotating-directions search, function values only. One
 * iteration is one stage: a search along each of n orthonormal directions.
 * Stops when |F| >= 1 and the stage changed F by less than tolB, when
 * |F| < 1 and |F| < tolB, or when no coordinate moved by more than tolA
 * (relative where |x_i| >= 1); also when a stage moved nothing at all.
 * Each failed search along a direction costs 30 evaluations. */
VALLEY_API double VALLEY_CALL Rosen(ObjectiveFunc f, double *x, int n,
                                    double tolA, double tolB);

/** Conjugate gradients and steepest descent, with every gradient taken from
 * `grad`. variant 1: Fletcher-Reeves ratio; 2: Pshenichny ratio; 3: steepest
 * descent, one line search per cycle; any other value: steepest-descent
 * directions in cycles of up to n + 2 line searches. One iteration is one
 * cycle, which starts from the negative gradient and the step 0.1. Ends when
 * the squared gradient length is zero or not a number (tested with the
 * gradient of the cycle start; Fletcher-Reeves also after every step), when a
 * step changes the value by less than tolB (relative where |f| > 1), when
 * every coordinate's step is below tolA (relative where |x_i| > 1), or when a
 * line search fails without any movement since the start point or the last
 * failure. No default tolerances: 0 or below turns a test off. */
VALLEY_API double VALLEY_CALL CGrad(ObjectiveFunc f, double *x, int n, int variant,
                                    double tolA, double tolB);
/** CGrad with variant 1 (Fletcher-Reeves). */
VALLEY_API double VALLEY_CALL Reeves(ObjectiveFunc f, double *x, int n, double tolA,
                                     double tolB);
/** CGrad with variant 2 (Pshenichny). */
VALLEY_API double VALLEY_CALL Pshenichny(ObjectiveFunc f, double *x, int n, double tolA,
                                         double tolB);
/** CGrad with variant 3 (steepest descent): one iteration per line search. */
VALLEY_API double VALLEY_CALL SDescent(ObjectiveFunc f, double *x, int n, double tolA,
                                       double tolB);

/** Quasi-Newton: steps along -H g with an inverse-Hessian estimate H that is
 * the identity at every cycle start and is corrected after each step, every
 * gradient taken from `grad`. variant 2: Fletcher (BFGS) update; 3: Broyden
 * (symmetric rank-one) update; any other value: Davidon (DFP) update. One
 * iteration is one cycle of up to 2n + 2 steps. tolA == 0 selects 1e-4 for
 * both tolerances. Ends when the gradient is zero, when a step changes the
 * value by less than tolB (relative where |f| > 1), when every coordinate's
 * step is below tolA (relative where |x_i| > 1), or when a line search fails
 * without any movement since the start point or the last failure. */
VALLEY_API double VALLEY_CALL QuasiNewton(ObjectiveFunc f, double *x, int n, int variant,
                                          double tolA, double tolB);
/** QuasiNewton with the Davidon-Fletcher-Powell update. */
VALLEY_API double VALLEY_CALL Davidon(ObjectiveFunc f, double *x, int n, double tolA,
                                      double tolB);
/** QuasiNewton with the Broyden-Fletcher-Goldfarb-Shanno update. */
VALLEY_API double VALLEY_CALL Fletcher(ObjectiveFunc f, double *x, int n, double tolA,
                                       double tolB);
/** QuasiNewton with the symmetric rank-one update. */
VALLEY_API double VALLEY_CALL Broyden(ObjectiveFunc f, double *x, int n, double tolA,
                                      double tolB);

/** Newton's method with a line search: every iteration takes the Hessian from
 * `hesse`, inverts it in place with diagonal pivots, takes the gradient from
 * `grad` and searches along -H^-1 g from the step 0.1. One iteration is one
 * step. tolA == 0 (or NaN) selects 1e-4 for both tolerances. Ends when no
 * diagonal pivot is usable, when the gradient is zero or not a number, when
 * a step changes the value by less than tolB (relative where |f| > 1), when
 * every coordinate's step is below tolA (relative where |x_i| > 1), or when
 * a line search fails without any movement since the start point or the last
 * failure. With the
 * default providers an iteration costs 4n^2 + n evaluations besides the line
 * search's and one at the accepted point. */
VALLEY_API double VALLEY_CALL Newton(ObjectiveFunc f, double *x, int n, double tolA,
                                     double tolB);

/* ---- Repeated runs ----------------------------------------------------- */

/** Runs method(f, x, n, tolA, tolB) again and again, each run from the point
 * the previous one left, until two successive runs return the same value (or
 * one returns NaN), or the stop flag is set when a repetition is due; the
 * stop flag is not read before the first run. Returns the last run's value;
 * `iteration` and `minerror` describe the last run only. */
VALLEY_API double VALLEY_CALL Restart(MinimizeMethod method, ObjectiveFunc f, double *x,
                                      int n, double tolA, double tolB);

#ifdef __cplusplus
}
#endif

#endif /* VALLEY_H */
