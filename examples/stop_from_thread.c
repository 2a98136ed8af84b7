/* A host that stops a long run from a second thread: a run with both
 * tolerances 0 and no iteration limit on a costly, slowly convergent
 * objective goes on until the watchdog thread calls StopMinimize (left to
 * itself it would come to rest at the minimum after some 11 000 evaluations,
 * more than a second of this objective's time); the run then ends at its
 * next iteration gate with GetError() == 1. AllowMinimize re-enables runs. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <time.h>

#include "valley.h"

static volatile long evaluations;

/* A long narrow valley that steepest descent crosses in many small steps,
 * at 100 microseconds an evaluation, as a simulation might take. */
static double valley_floor(double *x) {
  struct timespec cost = {0, 100 * 1000};
  double a = x[1] - x[0] * x[0];
  double b = 1.0 - x[0];
  nanosleep(&cost, NULL);
  ++evaluations;
  return 100.0 * a * a + b * b;
}

static void *watchdog(void *arg) {
  struct timespec pause = {0, 50 * 1000 * 1000}; /* 50 ms */
  (void)arg;
  nanosleep(&pause, NULL);
  StopMinimize();
  return NULL;
}

int main(void) {
  double x[2] = {-1.2, 1.0};
  double f;
  pthread_t thread;
  int stopped;

  AllowMinimize();
  if (pthread_create(&thread, NULL, watchdog, NULL) != 0) return 2;
  f = SDescent(valley_floor, x, 2, 0.0, 0.0);
  pthread_join(thread, NULL);
  stopped = GetError();
  printf("stopped from another thread: f = %.6e after %d iterations, error = %d, "
         "%ld evaluations\n", f, GetIteration(), stopped, evaluations);

  /* The latch holds until cleared: a new run ends at its first gate. */
  f = SDescent(valley_floor, x, 2, 0.0, 0.0);
  printf("while the latch is set: %d iterations, error = %d\n", GetIteration(), GetError());
  if (GetIteration() != 0 || GetError() != 1) return 1;

  AllowMinimize();
  SetMaxIteration(5);
  f = SDescent(valley_floor, x, 2, 0.0, 0.0);
  printf("after AllowMinimize, limited to 5: %d iterations, error = %d\n", GetIteration(),
         GetError());
  return stopped == 1 && GetIteration() == 6 ? 0 : 1;
}
