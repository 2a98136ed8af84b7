/*
 * Runs valley_minimize for every method, VALLEY_SOLVE, VALLEY_BFGS,
 * VALLEY_LBFGS, VALLEY_NONLINEAR_CG, VALLEY_NEWTON_CG and VALLEY_LBFGSB
 * included, on two
 * objectives whose shape comes through the data pointer, once without
 * options (the defaults) and once with the scaled differences and a progress
 * callback (and for VALLEY_LBFGSB a box that cuts the first coordinate half
 * a unit short of the minimiser), and prints each outcome with its doubles
 * as bit patterns, one line per run:
 *
 *   <method> <objective> <defaults|scaled> status=<name> end=<name> f=<bits>
 *       x=<bits>,<bits>... iterations=<n> runs=<n> evaluations=<n>
 *       gradients=<n> hessians=<n> measure=<bits> calls=<n> progress=<bits>
 *       data=<ok|wrong> near=<0|1>
 *
 * (one line in the output). As bits.c does for the legacy interface, the same
 * source is built natively against the Linux library and cross-built for
 * Windows against valley.dll through its import library, and the test
 * compares the outputs: a rounding that differs between the builds shows as
 * a changed bit, and a counter or a status that differs shows as well.
 *
 * "calls" is the host's own count of objective calls, to set against the
 * evaluations the result reports; "progress" folds every value and point the
 * progress callback received (0 where none is installed); "data" says
 * whether the objective and the callback only ever saw the pointer given to
 * valley_minimize. "near" says whether the final point lies within 1e-3 of
 * the known minimum (in the box, for VALLEY_LBFGSB with its box) in every
 * coordinate.
 *
 * The objectives use + - * only, so that no maths library (glibc's or
 * msvcrt's) enters the results.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "valley_api.h"

/* What each objective reads through its data pointer, and what it and the
 * progress callback record there. */
struct Shape {
  double centre[3];
  double weight[3];
  const struct Shape *self; /* the pointer the host passed */
  long calls;
  long foreign; /* calls that saw another pointer or dimension */
  int n;
  uint64_t progress;
};

/* An anisotropic bowl with a cross term, its centre and axis weights from
 * the data; the minimum, 0, is at the centre. */
static double VALLEY_CALL Bowl(const double *x, int n, void *data) {
  struct Shape *s = (struct Shape *)data;
  double a = x[0] - s->centre[0], b = x[1] - s->centre[1], c = x[2] - s->centre[2];
  ++s->calls;
  s->foreign += s->self != s || n != s->n;
  return s->weight[0] * a * a + s->weight[1] * b * b + s->weight[2] * c * c + a * b;
}

/* Rosenbrock's valley moved so that its minimum, 0, lies at the centre:
 * 100 (v - u^2)^2 + (1 - u)^2 with u = x0 - c0 + 1, v = x1 - c1 + 1. */
static double VALLEY_CALL Banana(const double *x, int n, void *data) {
  struct Shape *s = (struct Shape *)data;
  double u = x[0] - s->centre[0] + 1.0, v = x[1] - s->centre[1] + 1.0;
  double a = v - u * u, b = 1.0 - u;
  ++s->calls;
  s->foreign += s->self != s || n != s->n;
  return 100.0 * a * a + b * b;
}

static uint64_t Bits(double v) {
  uint64_t b;
  memcpy(&b, &v, sizeof b);
  return b;
}

static void PrintHex(uint64_t b) {
  printf("%08lx%08lx", (unsigned long)(b >> 32), (unsigned long)(b & 0xffffffffu));
}

/* A non-negative count in decimal, without relying on the C runtime's
 * support for long long conversions (msvcrt's differs from glibc's). */
static void PrintCount(long long v) {
  char digits[24];
  int i = 0;
  if (v < 0) {
    printf("negative");
    return;
  }
  do {
    digits[i++] = (char)('0' + (int)(v % 10));
    v /= 10;
  } while (v > 0);
  while (i > 0) putchar(digits[--i]);
}

static int VALLEY_CALL Progress(const valley_progress *p, void *data) {
  struct Shape *s = (struct Shape *)data;
  int i;
  s->foreign += s->self != s || p->n != s->n;
  /* Order-dependent, so that the same values in another order differ. */
  s->progress = (s->progress << 7 | s->progress >> 57) ^ Bits(p->value);
  for (i = 0; i < p->n; ++i) s->progress = (s->progress << 7 | s->progress >> 57) ^ Bits(p->x[i]);
  s->progress ^= (uint64_t)p->iteration << 32 ^ (uint64_t)p->evaluations;
  return 0;
}

struct Method {
  const char *name;
  valley_method method;
};

static const struct Method methods[] = {
    {"rosen", VALLEY_ROSEN},       {"reeves", VALLEY_REEVES},   {"pshenichny", VALLEY_PSHENICHNY},
    {"sdescent", VALLEY_SDESCENT}, {"davidon", VALLEY_DAVIDON}, {"fletcher", VALLEY_FLETCHER},
    {"broyden", VALLEY_BROYDEN},   {"newton", VALLEY_NEWTON},   {"solve", VALLEY_SOLVE},
    {"bfgs", VALLEY_BFGS},         {"lbfgs", VALLEY_LBFGS},
    {"nonlinear_cg", VALLEY_NONLINEAR_CG}, {"newton_cg", VALLEY_NEWTON_CG},
    {"lbfgsb", VALLEY_LBFGSB},
};

struct Objective {
  const char *name;
  valley_objective f;
  int n;
  double start[3], centre[3], weight[3];
  /* The minimiser in VALLEY_LBFGSB's box (x0 <= centre[0] - 0.5): for the
   * bowl x0 on the bound, a = -0.5, and the cross term moves x1 by -a / 20
   * (x2 stays); for the banana (Rosenbrock's function shifted by
   * (0.5, -2)) the point (0.5, 0.25) of the unshifted one. */
  double boxed[3];
};

static const struct Objective objectives[] = {
    {"bowl", Bowl, 3, {4.0, -3.0, 0.5}, {1.5, -0.25, 2.0}, {1.0, 10.0, 3.0}, {1.0, -0.225, 2.0}},
    {"banana", Banana, 2, {-1.2 + 0.5, 1.0 - 2.0, 0.0}, {0.5 + 1.0, -2.0 + 1.0, 0.0}, {0, 0, 0},
     {0.5 + 0.5, -2.0 + 0.25, 0.0}},
};

int main(void) {
  size_t m, o;
  int scaled;
  for (o = 0; o < sizeof objectives / sizeof objectives[0]; ++o) {
    const struct Objective *obj = &objectives[o];
    for (scaled = 0; scaled < 2; ++scaled) {
      for (m = 0; m < sizeof methods / sizeof methods[0]; ++m) {
        struct Shape shape;
        valley_options options;
        valley_result result;
        valley_status status;
        double x[3];
        double lower[3] = {-INFINITY, -INFINITY, -INFINITY};
        double upper[3] = {INFINITY, INFINITY, INFINITY};
        const double *minimiser = obj->centre;
        int i, near = 1;

        memset(&shape, 0, sizeof shape);
        memcpy(shape.centre, obj->centre, sizeof shape.centre);
        memcpy(shape.weight, obj->weight, sizeof shape.weight);
        shape.self = &shape;
        shape.n = obj->n;
        memcpy(x, obj->start, sizeof x);
        valley_options_init(&options);
        options.differences = VALLEY_DIFFERENCES_SCALED;
        options.progress = Progress;
        if (methods[m].method == VALLEY_LBFGSB) {
          upper[0] = obj->centre[0] - 0.5;
          options.lower = lower;
          options.upper = upper;
          if (scaled) minimiser = obj->boxed;
        }
        status = valley_minimize(methods[m].method, obj->f, &shape, x, obj->n,
                                 scaled ? &options : NULL, &result);

        printf("%s %s %s status=%s end=%s f=", methods[m].name, obj->name,
               scaled ? "scaled" : "defaults", valley_status_name(status),
               valley_end_name(result.end));
        PrintHex(Bits(result.value));
        printf(" x=");
        for (i = 0; i < obj->n; ++i) {
          if (i) printf(",");
          PrintHex(Bits(x[i]));
          near = near && fabs(x[i] - minimiser[i]) < 1e-3;
        }
        printf(" iterations=%d runs=%d evaluations=", result.iterations, result.runs);
        PrintCount(result.evaluations);
        printf(" gradients=");
        PrintCount(result.gradient_calls);
        printf(" hessians=");
        PrintCount(result.hessian_calls);
        printf(" measure=");
        PrintHex(Bits(result.gradient_measure));
        printf(" calls=%ld progress=", shape.calls);
        PrintHex(shape.progress);
        printf(" data=%s near=%d\n",
               shape.foreign == 0 && result.status == status ? "ok" : "wrong", near);
      }
    }
  }
  return 0;
}
