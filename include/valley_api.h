/**
 * \file valley_api.h
 * valley's own C API: re-entrant runs with a user-data pointer and a result
 * that says why a run ended.
 *
 * Every run of valley_minimize has its own state: its settings come from the
 * options it is given, its counters and its end go to the result, and it
 * touches none of the process-wide run state of the legacy interface in
 * valley.h (maxiteration, iteration, minerror, minimize_stop, grad, hesse,
 * Minimize_callback). Runs in different threads are independent and may run
 * at the same time; a callback may start another run.
 *
 * What the host's functions (objective, gradient, Hessian, progress and
 * step callbacks) may do inside a run:
 *  - start other runs of valley_minimize, in any thread, nested or not;
 *  - ask the run to stop: return a positive value from a callback, or set
 *    the stop flag (valley_request_stop) from anywhere;
 *  - end their thread: pthread_exit, or a pthread_cancel acted on inside
 *    them; the forced unwinding passes through the run, which releases all
 *    of its storage, and only that thread ends;
 *  - throw a C++ exception: the run ends as VALLEY_CALLBACK_ERROR at once,
 *    with its storage released (valley.hpp carries the exception across).
 * What they must not do: leave the run by longjmp (or a C++ exception
 * thrown past a C frame of the host's own). Nothing is corrupted and later
 * runs are exact, but the storage of the run left behind (and of every run
 * nested inside the callback) is never released. End the run by one of the
 * ways above instead. They must not write to x or keep a pointer to it.
 *
 * A C99 and C++ header. Linking: -lvalley, as for valley.h.
 *
 * \code{.c}
 *   static double bowl(const double *x, int n, void *data) {
 *     const double *centre = data;  (whatever the host needs)
 *     double s = 0;
 *     for (int i = 0; i < n; ++i) s += (x[i] - centre[i]) * (x[i] - centre[i]);
 *     return s;
 *   }
 *   ...
 *   valley_result r;
 *   valley_status st = valley_minimize(VALLEY_FLETCHER, bowl, centre, x, n, NULL, &r);
 * \endcode
 */
#ifndef VALLEY_API_H
#define VALLEY_API_H

#include <stddef.h>
#include <stdio.h>

#include "valley.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The objective at the point x of n doubles; data is the pointer given to
 * valley_minimize, passed on unchanged. x is only read, and it is a scratch
 * array of the library's or the caller's own array; it must not be kept. */
typedef double(VALLEY_CALL *valley_objective)(const double *x, int n, void *data);
/** Writes the gradient at x into g[0..n-1]. */
typedef void(VALLEY_CALL *valley_gradient)(const double *x, double *g, int n, void *data);
/** Writes the Hessian at x into h[0..n*n-1], row-major: h[i*n + j] is the
 * second derivative by x_i and x_j. */
typedef void(VALLEY_CALL *valley_hessian)(const double *x, double *h, int n, void *data);
/** Writes the Hessian at x times the vector v into hv[0..n-1]. x and v are
 * only read, and must not be kept. */
typedef void(VALLEY_CALL *valley_hessp)(const double *x, const double *v, double *hv, int n,
                                        void *data);

/** The methods of valley_minimize (valley_method_describe says what each
 * uses and hands out; docs/methods.md describes them). */
typedef enum {
  VALLEY_ROSEN,       /**< Rosenbrock's rotating directions: values only */
  VALLEY_REEVES,      /**< conjugate gradients, Fletcher-Reeves ratio */
  VALLEY_PSHENICHNY,  /**< conjugate gradients, Pshenichny ratio */
  VALLEY_SDESCENT,    /**< steepest descent */
  VALLEY_DAVIDON,     /**< quasi-Newton, Davidon-Fletcher-Powell update */
  VALLEY_FLETCHER,    /**< quasi-Newton, Broyden-Fletcher-Goldfarb-Shanno update */
  VALLEY_BROYDEN,     /**< quasi-Newton, symmetric rank-one update */
  VALLEY_NEWTON,      /**< Newton's method with a line search */
  VALLEY_SOLVE,       /**< a composition of the methods chosen from measurements */
  /** BFGS with a strong Wolfe line search (Moré-Thuente): the dense inverse
   * update, O(n^2) work and storage per step */
  VALLEY_BFGS,
  /** limited-memory BFGS, the same line search: the last options.memory
   * pairs, O(memory·n) per step, for large n */
  VALLEY_LBFGS,
  /** nonlinear conjugate gradients, the Polak-Ribiere ratio kept
   * non-negative (PR+), the same line search: O(n) work and storage per
   * step, and steps free of the scale of the objective */
  VALLEY_NONLINEAR_CG,
  /** truncated Newton (line-search Newton-CG): conjugate gradients on the
   * Newton system to a forcing tolerance, with Hessian-vector products from
   * options.hessp, else options.hessian, else differences of gradients */
  VALLEY_NEWTON_CG,
  /** limited-memory BFGS within the bounds options.lower <= x <= options.upper
   * (L-BFGS-B): the Cauchy point along the projected-gradient path, the
   * subspace step over the free variables, the same line search kept inside
   * the box; the objective, the gradient and every difference are taken
   * inside the box only, and a start outside it is projected into it */
  VALLEY_LBFGSB
} valley_method;

/** How a run came out. The rule of each (docs/c-api.md):
 *  CONVERGED         the method ended by one of its own tests at a finite
 *                    point (BFGS, L-BFGS, nonlinear CG, Newton-CG or
 *                    L-BFGS-B by its gradient test; any method by the value
 *                    or step test, a zero gradient, a failed line search, a
 *                    singular Hessian, a stage or cycle that moved nothing)
 *                    where the verdict holds: the first-order test (the
 *                    gradient test, or the final check: the gradient is
 *                    small on the scale of the point and the value, or no
 *                    Newton step along a coordinate would gain more than
 *                    tol_g^2 of it, and no coordinate probe shows the value
 *                    falling), and nothing the run knows promises a
 *                    meaningful decrease from there: the method's own model
 *                    (-g'd/2 of a quasi-Newton estimate or of Newton-CG's
 *                    step, 1/2 g'Hg of a legacy metric) and, for n <= 12, a
 *                    Hessian at the point (the host's for Newton and
 *                    Newton-CG, else n gradients or 2n^2 + 1 values, counted,
 *                    taken where they cost at most a quarter of the call so
 *                    far or 20 calls) promise no more than
 *                    0.05·tol_g·max(1, |f|) and the rounding of f, and that
 *                    Hessian shows no direction along which the value falls.
 *                    Also where the first-order test fails but that Hessian
 *                    is positive definite and promises at most
 *                    tol_g^2·max(1, |f|): the bottom of a valley so steep
 *                    that the rounding of x leaves the gradient;
 *  STALLED           the same ends where the verdict does not hold; the
 *                    message then says what decrease is promised, or that
 *                    the value falls along some direction;
 *  ITERATION_LIMIT   max_iterations iterations or max_steps steps were
 *                    made, or restart made max_runs runs;
 *  BUDGET_EXHAUSTED  a gate found max_evaluations or more evaluations made;
 *  STOPPED           the progress callback returned a positive value, or
 *                    *stop was found set;
 *  NON_FINITE        the final value or a coordinate is an infinity or NaN;
 *  INVALID_ARGUMENT  n < 0, f or x null (x may be null for n = 0), an
 *                    unknown method, or options that break a rule of
 *                    valley_options; nothing ran, and the result's message
 *                    says which;
 *  OUT_OF_MEMORY     the work storage could not be allocated;
 *  CALLBACK_ERROR    the progress callback returned a negative value. */
typedef enum {
  VALLEY_CONVERGED,
  VALLEY_STALLED,
  VALLEY_ITERATION_LIMIT,
  VALLEY_BUDGET_EXHAUSTED,
  VALLEY_STOPPED,
  VALLEY_NON_FINITE,
  VALLEY_INVALID_ARGUMENT,
  VALLEY_OUT_OF_MEMORY,
  VALLEY_CALLBACK_ERROR,
  /** Never returned: what a result holds that no call has filled (front
   * ends' default results). */
  VALLEY_NOT_RUN
} valley_status;

/** Which test or event ended the (last) run of the method. */
typedef enum {
  VALLEY_END_NONE,             /**< no run was made */
  VALLEY_END_VALUE_TEST,       /**< the change of the value was below tol_f */
  VALLEY_END_STEP_TEST,        /**< every coordinate's change was below tol_x */
  VALLEY_END_ZERO_GRADIENT,    /**< the gradient was zero or not a number */
  VALLEY_END_LINE_SEARCH,      /**< a line search failed without progress */
  VALLEY_END_SINGULAR_HESSIAN, /**< the Hessian had no usable diagonal pivot */
  VALLEY_END_NO_PROGRESS,      /**< a Rosenbrock stage moved nothing */
  VALLEY_END_REPEATED,         /**< a cycle would have repeated an earlier one */
  VALLEY_END_ITERATION_LIMIT,
  VALLEY_END_BUDGET,
  VALLEY_END_STOPPED,          /**< the progress or step callback asked to stop */
  VALLEY_END_CALLBACK_ERROR,
  /** BFGS, L-BFGS, nonlinear CG, Newton-CG: the first-order measure of
   * the final check was at most tol_g at the point, from the method's own
   * gradient there; L-BFGS-B: the projected gradient's largest component,
   * |P(x - g) - x|_inf, was at most tol_g */
  VALLEY_END_GRADIENT_TEST,
  /** the stop flag (options.stop) was found set at a gate or between runs */
  VALLEY_END_STOP_REQUEST,
  /** L-BFGS-B: every variable has equal bounds, so that the start point,
   * projected into them, is the only point of the box; it was evaluated
   * once, and nothing else was done (converged, with a measure of 0) */
  VALLEY_END_ALL_FIXED,
  /** VALLEY_SOLVE: its polish made the iterations it is allowed (twice its
   * first stage's, at least 100), or its second start the evaluations (five
   * times the call's before it); the verdict at the point decides */
  VALLEY_END_STAGE_LIMIT
} valley_end;

/** Finite differences for a run without its own gradient or Hessian. BFGS,
 * L-BFGS, nonlinear CG, Newton-CG and L-BFGS-B always take the scaled
 * ones: FORWARD as below, and central (as SCALED) for SCALED and FIXED;
 * L-BFGS-B keeps them inside the box, one-sided towards the inside at a
 * bound. */
typedef enum {
  /** The library's Grad and Hesse: fixed step 1e-8, as the legacy methods. */
  VALLEY_DIFFERENCES_FIXED,
  /** Central differences with steps cbrt(eps)·max(1, |x_i|) for the
   * gradient (2n evaluations) and eps^(1/4)·max(1, |x_i|) for the Hessian
   * (2n^2 + 1), each divided by the represented step. */
  VALLEY_DIFFERENCES_SCALED,
  /** Forward differences, sqrt(eps)·max(1, |x_i|), n + 1 evaluations, for
   * the gradient; the scaled central Hessian. */
  VALLEY_DIFFERENCES_FORWARD
} valley_differences;

/** What the progress callback sees at the top of every iteration. */
typedef struct {
  double value;           /**< the value held for the current point */
  const double *x;        /**< the current point (the caller's array) */
  int n;                  /**< the number of variables */
  int iteration;          /**< iterations begun before this gate: 0 at the first */
  long long evaluations;  /**< objective calls of this valley_minimize so far */
  /** The first-order measure of the final check, max_i |g_i|·max(1, |x_i|)
   * / max(1, |f|), of the last gradient the run took, where it was taken at
   * this very point (VALLEY_LBFGSB: the projected gradient's largest
   * component, |P(x - g) - x|_inf); NaN where the run holds no gradient at
   * x (methods of values only, and the methods that take the gradient after
   * reporting). */
  double gradient_measure;
  /** The Euclidean length of the move from the point of the last report of
   * the same kind in this run of the method: a step report's from the
   * previous step's point (at the first, from the run's first gate), a
   * gate's from the previous gate's; NaN where there is none. */
  double step_length;
} valley_progress;

/** Called at every gate, before the limits are tested. Returns 0 to go on, a
 * positive value to stop the run there (VALLEY_STOPPED), a negative value to
 * abandon it (VALLEY_CALLBACK_ERROR). */
typedef int(VALLEY_CALL *valley_progress_callback)(const valley_progress *progress,
                                                   void *data);

/** The settings of a run. Fill them with valley_options_init, which writes
 * every default below and the size of the struct the host was compiled
 * with; then change what the run needs. The library reads only the first
 * `size` bytes: a host built with an older, shorter struct gets the defaults
 * for the fields it does not have, and a struct longer than the library's
 * own (a host built with a newer header) is refused with
 * VALLEY_INVALID_ARGUMENT. Fields are only ever appended, so that each
 * version's struct is longer than the last. Every rule of a field is checked before anything
 * is evaluated (valley_check checks without running); a refusal's message
 * names the field and the rule. */
struct valley_options {
  size_t size;   /**< set by valley_options_init; 0 or not a field boundary: refused */
  double tol_x;  /**< the methods' coordinate tolerance (tolA); default 1e-8 */
  double tol_f;  /**< the methods' value tolerance (tolB); default 1e-12 */
  /** The final check: every |g_i|·max(1, |x_i|) at most
   * tol_g·max(1, |f|) (docs/c-api.md has the whole rule); default 1e-5;
   * must not be NaN. */
  double tol_g;
  int max_iterations;         /**< exact, per run of the method; 0 (default): none; >= 0 */
  long long max_evaluations;  /**< checked at every gate; 0 (default): none; >= 0 */
  valley_gradient gradient;   /**< NULL (default): finite differences */
  valley_hessian hessian;     /**< NULL (default): finite differences (Newton only) */
  /** default VALLEY_DIFFERENCES_FIXED; VALLEY_SOLVE chooses its own (forward,
   * then central differences in its stages) and does not read it */
  valley_differences differences;
  valley_progress_callback progress; /**< NULL (default): none */
  /** Nonzero: repeat the method from the point it reached until two runs
   * return the same value, at most max_runs runs (not with VALLEY_SOLVE).
   * Default 0. */
  int restart;
  /** Not NULL: the run stops at the next gate after *stop becomes nonzero.
   * Set it with valley_request_stop, from any thread. Default NULL. */
  int *stop;
  /** Not NULL: for the methods whose valley_method_info says metric (the
   * quasi-Newton methods DAVIDON, FLETCHER, BROYDEN and BFGS), n*n doubles
   * that receive the final metric, the method's estimate of the inverse
   * Hessian, row-major (the identity if no cycle began or no correction was
   * made; under restart, the last run's). Untouched by the other methods.
   * Default NULL. */
  double *metric;
  /** The gradient-based methods (valley_method_info's steps) also report
   * every accepted step: step, if not NULL, is called after each with the
   * new point and value (iteration: the steps so far), before the method's
   * tests, with the answers of progress; max_steps > 0 ends the run
   * (VALLEY_ITERATION_LIMIT) before a further step once that many were
   * made. Default NULL and 0; max_steps >= 0. */
  valley_progress_callback step;
  long long max_steps;  /**< see step */
  /** VALLEY_LBFGS: the pairs kept, >= 0; 0 (the default) means 8. */
  int memory;
  /** restart: the runs made at most, >= 0; 0 (the default) means 10000. A
   * repetition that reaches it ends with VALLEY_ITERATION_LIMIT. */
  int max_runs;
  /** Not NULL: n doubles that receive the gradient at the final point: the
   * one the final check or the method's gradient test took there, or
   * the host's gradient where the method took it last at that point; where
   * the run ended without any of these (a limit, a stop), one gradient more,
   * taken as the final check takes it and counted in the result. NaN where
   * the point is not finite or the run was abandoned (VALLEY_CALLBACK_ERROR,
   * VALLEY_OUT_OF_MEMORY); untouched where the call is refused. Within
   * bounds (VALLEY_LBFGSB, VALLEY_SOLVE) a fixed variable's entry is NaN
   * unless the gradient is the host's: the differences take no point along
   * it. Default NULL. */
  double *final_gradient;
  /** VALLEY_NEWTON_CG: the Hessian at x times a vector, one call per product
   * (counted in the result's hessian_calls); NULL (default): the products
   * come from options.hessian where it is set (one Hessian per iteration),
   * else from forward differences of gradients. The other methods do not
   * call it. */
  valley_hessp hessp;
  /** VALLEY_LBFGSB and VALLEY_SOLVE (whose stages are then L-BFGS-B's, with
   * forward and then central differences inside the box): the bounds
   * lower[i] <= x[i] <= upper[i], n doubles each,
   * -INFINITY and +INFINITY where a coordinate has no bound; NULL (the
   * default): no bound on that side. Equal bounds fix a variable. Refused:
   * a NaN bound, a lower bound of +inf or an upper one of -inf, a lower
   * bound above the upper one, a NaN start coordinate, and either array
   * with any other method ("lower and upper apply only to lbfgsb and
   * solve"). The final check and final_gradient take their
   * differences inside the box, and the check measures the projected
   * gradient |P(x - g) - x|_inf against tol_g. Where every variable is
   * fixed (n > 0), the projected start is evaluated once and the run ends
   * there, VALLEY_CONVERGED with VALLEY_END_ALL_FIXED and a measure of 0. */
  const double *lower;
  const double *upper;  /**< see lower */
  /** The gradient test of BFGS, L-BFGS, nonlinear CG and Newton-CG and the
   * final check of every method. 0 (default): the scaled measure above
   * (tol_g). Otherwise the caller's own test, ||g||_p <= tol_g with
   * p = gradient_norm (INFINITY: max_i |g_i|), and nothing else: a point
   * that meets it converges and no other does (no scaling, no model
   * decrease, no probe of the value's fall). VALLEY_LBFGSB keeps its own
   * test, the projected gradient's inf-norm. 0, >= 1 or +infinity. */
  double gradient_norm;
  /** The gradient differences of VALLEY_DIFFERENCES_SCALED and _FORWARD (and
   * so of BFGS, L-BFGS, nonlinear CG and Newton-CG) and of the final check:
   * > 0, this absolute step along every coordinate; 0 (default), the scaled
   * steps above. VALLEY_LBFGSB's differences in its box (and its final
   * check's) take it too, one-sided towards the inside where the box leaves
   * no room for it. The Hessians and Newton-CG's products keep their own.
   * Finite and >= 0. */
  double difference_step;
  /** Not NULL: VALLEY_LBFGS writes the pairs it holds at the end here,
   * 2·m·n doubles for m pairs kept (memory, or 8 for 0): s_0 .. s_{k-1}
   * from the start, oldest first, each n doubles, and y_0 .. y_{k-1} from
   * m·n on; result.pairs says k (under restart, the last run's). The other
   * methods, solve's L-BFGS stages included, leave it alone. Default
   * NULL. */
  double *lbfgs_pairs;
};
typedef struct valley_options valley_options; /**< struct valley_options */

/** What a run produced. The library writes the first result_size bytes that
 * the call is given (valley_minimize passes the size of the host's struct):
 * a host built with a shorter struct gets the fields it has. */
struct valley_result {
  size_t size;               /**< the bytes the library wrote */
  double value;              /**< the objective value at the point left in x */
  valley_status status;      /**< how the run came out (valley_status) */
  valley_end end;            /**< what ended the last run of the method */
  int iterations;            /**< iterations of the last run (all stages for solve) */
  int runs;                  /**< runs of the method: 1, more with restart or solve */
  /** every objective call, differences and check included, also in a call
   * abandoned by an exception or a failed allocation */
  long long evaluations;
  long long gradient_calls;  /**< gradients taken (provider or differences) */
  long long hessian_calls;   /**< Hessians taken, and options.hessp's products */
  long long steps;           /**< accepted steps of the gradient-based methods (all runs) */
  /** The final check's first-order measure, max_i |g_i|·max(1, |x_i|) /
   * max(1, |f|) (for VALLEY_LBFGSB the projected gradient's largest
   * component, |P(x - g) - x|_inf; with options.gradient_norm, ||g||_p), or
   * NaN where no check was made. */
  double gradient_measure;
  /** Why the run ended, in words: the status's message and the end's, or for
   * VALLEY_INVALID_ARGUMENT the argument and the rule it breaks
   * ("tol_g must not be NaN"). Always terminated. */
  char message[256];
  /** The pairs VALLEY_LBFGS wrote to options.lbfgs_pairs; 0 otherwise. */
  long long pairs;
};
typedef struct valley_result valley_result; /**< struct valley_result */

/** Fills the defaults above into the first `size` bytes of *options
 * (size: sizeof(valley_options) as the host was compiled, at most the
 * library's own), and sets options->size. Returns 0, or -1 (and writes
 * nothing) where size is not a field boundary of the library's struct.
 * Hosts call valley_options_init. */
VALLEY_API int VALLEY_CALL valley_options_init_size(valley_options *options, size_t size);

/** Minimises f from x (n doubles, updated in place to the final point).
 * options NULL: the defaults; result NULL: not wanted; result_size: the
 * size of the host's valley_result. Returns the status, also written to
 * result->status. Nothing unwinds out of this function, except the forced
 * unwinding by which a thread is cancelled or ends (pthread_cancel,
 * pthread_exit from a callback), which passes through and releases the
 * call's storage. Hosts call valley_minimize. */
VALLEY_API valley_status VALLEY_CALL valley_minimize_size(valley_method method, valley_objective f,
                                                         void *data, double *x, int n,
                                                         const valley_options *options,
                                                         valley_result *result,
                                                         size_t result_size);

/** Checks method, n and the options as valley_minimize does, and runs
 * nothing: VALLEY_CONVERGED ("the arguments are valid") when they would be
 * accepted, VALLEY_INVALID_ARGUMENT with the message otherwise. Hosts call
 * valley_check. */
VALLEY_API valley_status VALLEY_CALL valley_check_size(valley_method method, int n,
                                                      const valley_options *options,
                                                      valley_result *result,
                                                      size_t result_size);

/** Fills *options with the defaults, for the struct the host was compiled
 * with: valley_options_init_size with sizeof *options. */
static inline void valley_options_init(valley_options *options) {
  (void)valley_options_init_size(options, sizeof *options);
}

/** Minimises f from x: valley_minimize_size with the size of the host's
 * valley_result (which says everything of the call). */
static inline valley_status valley_minimize(valley_method method, valley_objective f, void *data,
                                            double *x, int n, const valley_options *options,
                                            valley_result *result) {
  return valley_minimize_size(method, f, data, x, n, options, result, sizeof *result);
}

/** Checks the arguments without running: valley_check_size with the size
 * of the host's valley_result. */
static inline valley_status valley_check(valley_method method, int n,
                                         const valley_options *options, valley_result *result) {
  return valley_check_size(method, n, options, result, sizeof *result);
}

/** The status's name ("converged", ...), or "unknown". */
VALLEY_API const char *VALLEY_CALL valley_status_name(valley_status status);
/** The method's name ("rosen" and so on, as valley_method_describe), or "unknown". */
VALLEY_API const char *VALLEY_CALL valley_method_name(valley_method method);
/** The end's name ("value_test", ...), or "unknown". */
VALLEY_API const char *VALLEY_CALL valley_end_name(valley_end end);

/* ---- The library's tables: what front ends and hosts read instead of
 * restating. Each returns NULL for a value outside its enumeration. */

/** A method: its name, what it uses, what it hands out. */
typedef struct {
  const char *name;   /**< "rosen", "reeves", ..., "bfgs", "lbfgs", "nonlinear_cg", "newton_cg" */
  const char *title;  /**< a line that says what it is */
  int gradient;       /**< nonzero: uses a gradient (options.gradient or differences) */
  int hessian;        /**< nonzero: uses a Hessian (options.hessian or differences) */
  int metric;         /**< nonzero: writes options.metric */
  int restart;        /**< nonzero: may be repeated with options.restart */
  int steps;          /**< nonzero: reports every accepted step (options.step,
                       * max_steps); solve's L-BFGS stages report theirs */
} valley_method_info;

/** The number of methods: valley_method values are 0 to count - 1. */
VALLEY_API int VALLEY_CALL valley_method_count(void);
/** The method's entry of the table, or NULL outside valley_method. */
VALLEY_API const valley_method_info *VALLEY_CALL valley_method_describe(valley_method method);

/** How a status reads to a host (the termination types of the peers). */
typedef enum {
  VALLEY_KIND_CONVERGENCE,     /**< converged */
  VALLEY_KIND_NO_CONVERGENCE,  /**< stalled, a limit, the budget */
  VALLEY_KIND_USER,            /**< the host asked: stopped, callback_error */
  VALLEY_KIND_FAILURE          /**< non_finite, invalid_argument, out_of_memory */
} valley_status_kind;

/** A status: its name, its message, its kind. */
typedef struct {
  const char *name;     /**< "converged" and so on, as valley_status_name */
  const char *message;  /**< a sentence */
  valley_status_kind kind;  /**< how it reads to a host */
} valley_status_info;

/** The number of statuses: valley_status values are 0 to count - 1. */
VALLEY_API int VALLEY_CALL valley_status_count(void);
/** The status's entry of the table, or NULL outside valley_status. */
VALLEY_API const valley_status_info *VALLEY_CALL valley_status_describe(valley_status status);

/** Who ended a run, and so what decides its verdict. */
typedef enum {
  VALLEY_ENDED_BY_NOTHING,  /**< no run was made */
  VALLEY_ENDED_BY_TEST,     /**< one of the method's own tests: the final check decides */
  VALLEY_ENDED_CONVERGED,   /**< the method's test that is itself the verdict's first half
                             * (the gradient test), or the whole verdict (every variable
                             * fixed) */
  VALLEY_ENDED_BY_GATE      /**< a limit, a stop request or a callback's answer */
} valley_end_kind;

/** An end: its name, its phrase, who ended the run. */
typedef struct {
  const char *name;     /**< "value_test" and so on, as valley_end_name */
  const char *message;  /**< a phrase */
  valley_end_kind kind;  /**< who ended the run */
} valley_end_info;

/** The number of ends: valley_end values are 0 to count - 1. */
VALLEY_API int VALLEY_CALL valley_end_count(void);
/** The end's entry of the table, or NULL outside valley_end. */
VALLEY_API const valley_end_info *VALLEY_CALL valley_end_describe(valley_end end);

/** The layout of valley_options, valley_result and valley_progress as this
 * library has it,
 * for bindings that lay the structs out themselves (ctypes, cffi) and check
 * them. */
typedef enum {
  VALLEY_FIELD_SIZE,       /**< size_t */
  VALLEY_FIELD_INT,        /**< int, also the enumerations */
  VALLEY_FIELD_LONG_LONG,  /**< long long */
  VALLEY_FIELD_DOUBLE,     /**< double */
  VALLEY_FIELD_POINTER,    /**< a data pointer */
  VALLEY_FIELD_FUNCTION,   /**< a function pointer */
  VALLEY_FIELD_CHARS       /**< a char array of `size` bytes */
} valley_field_type;

/** One field of a struct, as this library lays it out. */
typedef struct {
  const char *name;  /**< the C name of the field */
  size_t offset;     /**< its offset from the start of the struct, in bytes */
  size_t size;       /**< its size in bytes */
  valley_field_type type;  /**< what it holds */
} valley_field;

/** The fields of valley_options, valley_result or valley_progress in order;
 * *count receives their number.
 * @{ */
VALLEY_API const valley_field *VALLEY_CALL valley_options_fields(int *count);
VALLEY_API const valley_field *VALLEY_CALL valley_result_fields(int *count);
VALLEY_API const valley_field *VALLEY_CALL valley_progress_fields(int *count);
/** @} */

/* ---- The iteration log: a header, a row per report and a final line, the
 * same text for every front end.
 *
 *     iter     evals                        f     gradient         step
 *        1        11   1.1294687962917623e+01  8.62027e+00  3.06371e-01
 *      ...
 *   status converged: <the result's message>
 *
 * A row: the report's iteration (steps so far for a step report), the
 * evaluations, the value to 17 digits, the gradient measure and the step
 * length to 6 ("-" where NaN). Each line ends with a newline. */
/** Receives each line of a log (valley_log.write): line, ending in its
 * newline, and the log's data. */
typedef void(VALLEY_CALL *valley_log_write)(const char *line, void *data);
/** Where the lines of a run's log go, and how many (valley_log_init fills
 * it). */
typedef struct {
  FILE *file;              /**< where the lines go when write is NULL; NULL: nowhere */
  valley_log_write write;  /**< not NULL: called with each line instead */
  void *data;              /**< handed to write unchanged */
  /** How much: > 0, the header, the rows of the reports whose iteration is a
   * multiple of every, and the final line; 0, the final line alone; < 0,
   * nothing. */
  int every;
  long long rows;          /**< rows written so far; the header goes before the first */
} valley_log;

/** Fills *log: file, every, no write callback, no rows yet. */
VALLEY_API void VALLEY_CALL valley_log_init(valley_log *log, FILE *file, int every);
/** Format the header, the row of a report and the final line of a result
 * into buffer (size bytes, always terminated where size > 0), each with its
 * newline. Return the length of the whole line, as snprintf (the line is
 * cut where that is size or more). The header:
 * @{ */
VALLEY_API int VALLEY_CALL valley_log_format_header(char *buffer, size_t size);
/** @} */
/** The row of the report *progress, formatted as valley_log_format_header
 * formats the header. */
VALLEY_API int VALLEY_CALL valley_log_format_row(const valley_progress *progress, char *buffer,
                                                 size_t size);
/** The final line of *result, "status <status name>: <message>",
 * formatted as valley_log_format_header formats the header. */
VALLEY_API int VALLEY_CALL valley_log_format_end(const valley_result *result, char *buffer,
                                                 size_t size);
/** Writes the report's row where log->every says so (the header first, once)
 * and counts it in log->rows. Returns 0, so that a host's callback may
 * return its answer. */
VALLEY_API int VALLEY_CALL valley_log_step(valley_log *log, const valley_progress *progress);
/** Writes the final line where log->every >= 0. */
VALLEY_API void VALLEY_CALL valley_log_end(valley_log *log, const valley_result *result);
/** A ready-made callback for options.step or options.progress: valley_log_step
 * on data, which must be a valley_log *, or point to a host struct whose
 * first member is a valley_log (the run's data pointer, shared with the
 * objective). Returns 0. */
VALLEY_API int VALLEY_CALL valley_log_callback(const valley_progress *progress, void *data);

/** The library's finite differences of f at x, as a run takes them where it
 * has no provider: VALLEY_DIFFERENCES_FIXED, SCALED or FORWARD as described
 * there (the gradient into g[0..n-1]; the Hessian into h[0..n*n-1],
 * row-major). f is called at a scratch copy of x, which is only read.
 * Return the number of evaluations made, or -1 for an unknown kind, n < 0
 * or a NULL pointer (n > 0), -2 where the scratch could not be allocated.
 * @{ */
VALLEY_API long long VALLEY_CALL valley_estimate_gradient(valley_differences kind,
                                                          valley_objective f, void *data,
                                                          const double *x, double *g, int n);
VALLEY_API long long VALLEY_CALL valley_estimate_hessian(valley_differences kind,
                                                         valley_objective f, void *data,
                                                         const double *x, double *h, int n);
/** @} */

/** The scaled differences as providers of the legacy shape (GradFunc,
 * HesseFunc), for SetGrad and SetHesse: the estimates a run of
 * valley_minimize takes with VALLEY_DIFFERENCES_SCALED (central, 2n
 * evaluations; the Hessian 2n^2 + 1) and VALLEY_DIFFERENCES_FORWARD (n + 1).
 * Like Grad and Hesse they evaluate f at a scratch copy of x.
 * @{ */
VALLEY_API void VALLEY_CALL valley_scaled_gradient(ObjectiveFunc f, double *x, double *g, int n);
VALLEY_API void VALLEY_CALL valley_scaled_forward_gradient(ObjectiveFunc f, double *x, double *g,
                                                           int n);
VALLEY_API void VALLEY_CALL valley_scaled_hessian(ObjectiveFunc f, double *x, double **H, int n);
/** @} */

/** *stop = 1, atomically: safe from any thread while runs read it. */
VALLEY_API void VALLEY_CALL valley_request_stop(int *stop);

/** The library's version, "major.minor.patch" as VALLEY_VERSION_* say. */
VALLEY_API const char *VALLEY_CALL valley_version(void);

#ifdef __cplusplus
}
#endif

#endif /* VALLEY_API_H */
