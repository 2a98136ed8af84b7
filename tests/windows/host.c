/*
 * A Windows host that loads valley.dll at run time, as hosts written for the
 * DLL do: LoadLibraryA, then GetProcAddress by the underscored export names.
 * Argument: none (the DLL is loaded from this program's directory).
 *
 * It checks, and prints as one line for the test to compare:
 *  - every name resolves, and neither the undecorated nor a doubly
 *    underscored spelling does;
 *  - the data objects hold their initial values (grad is Grad, hesse is
 *    Hesse, no callback, no limit);
 *  - Rosen minimises a quadratic with its minimum at (1, -0.5);
 *  - a value written through the _maxiteration pointer is what
 *    _GetMaxIteration returns, and _SetMaxIteration writes that object;
 *  - a limit of 3 with a callback installed through the _Minimize_callback
 *    pointer gives 4 iterations, error 1 and 5 callbacks;
 *  - loading, running, a thread start and exit (attach and detach
 *    notifications) leave the floating-point control state (rounding,
 *    precision, exception masks, flush-to-zero) as the host set it: a
 *    non-default one, with flush-to-zero on, so that a library that reset
 *    the environment would show;
 *  - FreeLibrary succeeds.
 */
#include <float.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>
#if defined(__x86_64__) || defined(__SSE__)
#include <xmmintrin.h>
#define HAVE_MXCSR 1
#endif

#include "valley.h"

typedef void (*VoidFunc)(void);
typedef int(VALLEY_CALL *IntFunc)(void);
typedef void(VALLEY_CALL *SetIntFunc)(int);
typedef double(VALLEY_CALL *MethodFunc)(ObjectiveFunc, double *, int, double, double);

#define VALLEY_FUNCTION(name) #name,
#define VALLEY_DATA(name) #name,
static const char *const names[] = {
#include "valley_names.h"
};
#undef VALLEY_FUNCTION
#undef VALLEY_DATA

static HMODULE dll;

/* The address of the export "_<name>", or null. Through void (*)(void),
 * the generic function pointer type, to which any function pointer converts
 * and back. */
static VoidFunc Resolve(const char *name) {
  char decorated[64];
  snprintf(decorated, sizeof decorated, "_%s", name);
  return (VoidFunc)GetProcAddress(dll, decorated);
}

/* A data export's address comes back as FARPROC; copied, not cast, since C
 * has no conversion between function and object pointers. */
static void *ResolveData(const char *name) {
  VoidFunc p = Resolve(name);
  void *object;
  memcpy(&object, &p, sizeof object);
  return object;
}

static double VALLEY_CALL Quadratic(double *x) {
  return (x[0] - 1.0) * (x[0] - 1.0) + 4.0 * (x[1] + 0.5) * (x[1] + 0.5);
}

static double VALLEY_CALL Banana(double *x) {
  double a = x[1] - x[0] * x[0], b = 1.0 - x[0];
  return 100.0 * a * a + b * b;
}

static int callbacks;
static void VALLEY_CALL Count(double value, double *x, int n) {
  (void)value;
  (void)x;
  (void)n;
  ++callbacks;
}

static DWORD WINAPI Idle(LPVOID arg) {
  (void)arg;
  return 0;
}

struct FpState {
  unsigned control;
  unsigned mxcsr;
};

static struct FpState ReadFp(void) {
  struct FpState s;
  s.control = _controlfp(0, 0);
#ifdef HAVE_MXCSR
  /* The control bits only: the low six are status flags, which arithmetic
   * (the host's own objective included) raises as a matter of course. */
  s.mxcsr = _mm_getcsr() & ~0x3fu;
#else
  s.mxcsr = 0;
#endif
  return s;
}

int main(void) {
  char path[MAX_PATH];
  char *slash;
  unsigned count = sizeof names / sizeof names[0], resolved = 0, undecorated = 0,
           doubled = 0, i;
  struct FpState before, after;

  /* A non-default floating-point state, for the library to keep. */
#ifdef HAVE_MXCSR
  _mm_setcsr(_mm_getcsr() | 0x8000); /* flush to zero */
#endif
  before = ReadFp();

  if (!GetModuleFileNameA(NULL, path, sizeof path) || !(slash = strrchr(path, '\\'))) {
    printf("no module path\n");
    return 1;
  }
  strcpy(slash + 1, "valley.dll");
  dll = LoadLibraryA(path);
  if (!dll) {
    printf("LoadLibraryA(%s) failed: %lu\n", path, (unsigned long)GetLastError());
    return 1;
  }

  for (i = 0; i < count; ++i) {
    char doubled_name[64];
    resolved += Resolve(names[i]) != NULL;
    undecorated += GetProcAddress(dll, names[i]) != NULL;
    snprintf(doubled_name, sizeof doubled_name, "__%s", names[i]);
    doubled += GetProcAddress(dll, doubled_name) != NULL;
  }
  if (resolved != count) {
    printf("resolved %u/%u\n", resolved, count);
    return 1;
  }

  {
    int *maxiteration_p = (int *)ResolveData("maxiteration");
    int *iteration_p = (int *)ResolveData("iteration");
    int *minerror_p = (int *)ResolveData("minerror");
    GradFunc *grad_p = (GradFunc *)ResolveData("grad");
    HesseFunc *hesse_p = (HesseFunc *)ResolveData("hesse");
    MinimizeCallBack *callback_p = (MinimizeCallBack *)ResolveData("Minimize_callback");
    IntFunc get_max = (IntFunc)Resolve("GetMaxIteration");
    IntFunc get_iteration = (IntFunc)Resolve("GetIteration");
    IntFunc get_error = (IntFunc)Resolve("GetError");
    SetIntFunc set_max = (SetIntFunc)Resolve("SetMaxIteration");
    MethodFunc rosen = (MethodFunc)Resolve("Rosen");
    double x[2] = {0.0, 0.0}, f, b[2] = {-1.2, 1.0};
    int initial_ok, written, set_read, limited_iteration, limited_error;
    HANDLE thread;

    initial_ok = *grad_p == (GradFunc)Resolve("Grad") &&
                 *hesse_p == (HesseFunc)Resolve("Hesse") && *callback_p == NULL &&
                 *maxiteration_p == 0;

    f = rosen(Quadratic, x, 2, 1e-10, 1e-14);

    printf("resolved %u/%u undecorated %u doubled %u | initial %s | "
           "rosen x=(%.4f,%.4f) small=%d error=%d iterations=%s | ",
           resolved, count, undecorated, doubled, initial_ok ? "ok" : "wrong", x[0], x[1],
           f < 1e-8, get_error(), get_iteration() > 0 && *iteration_p == get_iteration() ? "counted" : "wrong");

    *maxiteration_p = 7;
    written = get_max();
    set_max(3);
    set_read = *maxiteration_p;
    *callback_p = Count;
    callbacks = 0;
    rosen(Banana, b, 2, 1e-15, 1e-30);
    limited_iteration = get_iteration();
    limited_error = *minerror_p;
    *callback_p = NULL;
    set_max(0);
    printf("maxiteration 7->%d set 3->%d | limited iteration=%d error=%d callbacks=%d | ",
           written, set_read, limited_iteration, limited_error, callbacks);

    thread = CreateThread(NULL, 0, Idle, NULL, 0, NULL);
    if (thread) {
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
    }
  }

  after = ReadFp();
  printf("fpenv %s | ", before.control == after.control && before.mxcsr == after.mxcsr
                            ? "kept" : "changed");
  printf("%s\n", FreeLibrary(dll) ? "unloaded" : "not unloaded");
  return 0;
}
