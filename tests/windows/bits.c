/*
 * Runs every method on two objectives and prints each outcome with its
 * doubles as bit patterns, one line per run:
 *
 *   <method> <objective> f=<bits> x=<bits>,<bits>... iterations=<n> error=<e>
 *       calls=<objective calls> progress=<bits> near=<0|1>
 *
 * (one line in the output). The same source is built natively against the
 * Linux library and cross-built for Windows against valley.dll; the test
 * compares the outputs, so any rounding the two builds do differently shows
 * as a changed bit somewhere in the run. The doubles the progress callback
 * receives are folded into one pattern ("progress"), which also covers the
 * values passed from the library to the host by value.
 *
 * "near" says whether the final point lies within 1e-3 of the known minimum
 * in every coordinate: the check for a host whose own arithmetic may round
 * differently (the 32-bit x87 build), whose bits need not match.
 *
 * The objectives use + - * only, so that no maths library (glibc's or
 * msvcrt's) enters the results.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "valley.h"

static long calls;

static double VALLEY_CALL Banana(double *x) {
  double a = x[1] - x[0] * x[0], b = 1.0 - x[0];
  ++calls;
  return 100.0 * a * a + b * b;
}

/* Newton's default Hessian (second differences with a step of 1e-8) cannot
 * resolve curvature away from the minimum; the exact Hessians let Newton
 * run a real course, with the library's gradient still in the loop. */
static void VALLEY_CALL BananaHessian(ObjectiveFunc f, double *x, double **h, int n) {
  (void)f;
  (void)n;
  h[0][0] = 1200.0 * x[0] * x[0] - 400.0 * x[1] + 2.0;
  h[0][1] = -400.0 * x[0];
  h[1][0] = -400.0 * x[0];
  h[1][1] = 200.0;
}

/* A strongly convex quartic in three variables, minimum 0 at (1, 0.5, 0.5). */
static double VALLEY_CALL Quartic(double *x) {
  double a = x[0] - 1.0, b = x[0] - 2.0 * x[1], c = x[1] + x[2] - 1.0;
  ++calls;
  return a * a + b * b + c * c + 0.5 * a * a * a * a + 3.0 * (x[2] - 0.5) * (x[2] - 0.5);
}

static void VALLEY_CALL QuarticHessian(ObjectiveFunc f, double *x, double **h, int n) {
  double a = x[0] - 1.0;
  (void)f;
  (void)n;
  h[0][0] = 4.0 + 6.0 * a * a;
  h[0][1] = h[1][0] = -4.0;
  h[0][2] = h[2][0] = 0.0;
  h[1][1] = 10.0;
  h[1][2] = h[2][1] = 2.0;
  h[2][2] = 8.0;
}

static uint64_t Bits(double v) {
  uint64_t b;
  memcpy(&b, &v, sizeof b);
  return b;
}

static void PrintBits(double v) {
  uint64_t b = Bits(v);
  printf("%08lx%08lx", (unsigned long)(b >> 32), (unsigned long)(b & 0xffffffffu));
}

static uint64_t progress;
static void VALLEY_CALL Progress(double value, double *x, int n) {
  int i;
  /* Order-dependent, so that the same values in another order differ. */
  progress = (progress << 7 | progress >> 57) ^ Bits(value);
  for (i = 0; i < n; ++i) progress = (progress << 7 | progress >> 57) ^ Bits(x[i]);
}

static double VALLEY_CALL RestartDavidon(ObjectiveFunc f, double *x, int n, double tolA,
                                         double tolB) {
  return Restart(Davidon, f, x, n, tolA, tolB);
}

struct Method {
  const char *name;
  MinimizeMethod run;
};

static const struct Method methods[] = {
    {"Rosen", Rosen},     {"Reeves", Reeves},       {"Pshenichny", Pshenichny},
    {"SDescent", SDescent}, {"Davidon", Davidon},   {"Fletcher", Fletcher},
    {"Broyden", Broyden}, {"Newton", Newton},       {"Restart(Davidon)", RestartDavidon},
};

struct Objective {
  const char *name;
  ObjectiveFunc f;
  HesseFunc hessian;
  int n;
  double start[3], minimum[3];
};

static const struct Objective objectives[] = {
    {"banana", Banana, BananaHessian, 2, {-1.2, 1.0, 0.0}, {1.0, 1.0, 0.0}},
    {"quartic", Quartic, QuarticHessian, 3, {3.0, -2.0, 1.0}, {1.0, 0.5, 0.5}},
};

int main(void) {
  size_t m, o;
  SetMinimizeCallBack(Progress);
  for (o = 0; o < sizeof objectives / sizeof objectives[0]; ++o) {
    const struct Objective *obj = &objectives[o];
    SetHesse(obj->hessian);
    for (m = 0; m < sizeof methods / sizeof methods[0]; ++m) {
      double x[3], f;
      int i, near = 1;
      memcpy(x, obj->start, sizeof x);
      calls = 0;
      progress = 0;
      /* The iteration limit keeps a slow method's run short and is itself
       * part of what is compared (error=1 where it ends a run). */
      SetMaxIteration(2000);
      f = methods[m].run(obj->f, x, obj->n, 1e-9, 1e-15);
      printf("%s %s f=", methods[m].name, obj->name);
      PrintBits(f);
      printf(" x=");
      for (i = 0; i < obj->n; ++i) {
        if (i) printf(",");
        PrintBits(x[i]);
        near = near && fabs(x[i] - obj->minimum[i]) < 1e-3;
      }
      printf(" iterations=%d error=%d calls=%ld progress=", GetIteration(), GetError(), calls);
      printf("%08lx%08lx", (unsigned long)(progress >> 32),
             (unsigned long)(progress & 0xffffffffu));
      printf(" near=%d\n", near);
    }
  }
  SetHesse(NULL);
  SetMaxIteration(0);
  SetMinimizeCallBack(NULL);
  return 0;
}
