/*
 * A Windows host that loads valley.dll at run time, as hosts written for the
 * DLL do: LoadLibraryA, then GetProcAddress by the underscored export names
 * of valley.h and by the plain C names of valley_api.h.
 * Argument: none (the DLL is loaded from this program's directory).
 *
 * It checks, and prints as one line for the test to compare:
 *  - every legacy name resolves, and neither the undecorated nor a doubly
 *    underscored spelling does;
 *  - every valley_ name resolves as it is spelled in C, and its underscored
 *    spelling does not;
 *  - the data objects hold their initial values (grad is Grad, hesse is
 *    Hesse, no callback, no limit);
 *  - Rosen minimises a quadratic with its minimum at (1, -0.5);
 *  - a value written through the _maxiteration pointer is what
 *    _GetMaxIteration returns, and _SetMaxIteration writes that object;
 *  - a limit of 3 with a callback installed through the _Minimize_callback
 *    pointer gives 4 iterations, error 1 and 5 callbacks;
 *  - through the resolved valley_ functions: the version is the header's,
 *    valley_options_init_size fills the documented defaults and the size,
 *    valley_minimize_size
 *    (Fletcher, no options) finds the centre of a bowl that only the data
 *    pointer tells the objective, which sees that pointer on every call and
 *    counts the evaluations the result reports; a stop requested with
 *    valley_request_stop before a run ends it at its first gate, so the
 *    options structure is read by the DLL as the host laid it out;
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
#include "valley_api.h"

typedef void (*VoidFunc)(void);
typedef int(VALLEY_CALL *IntFunc)(void);
typedef void(VALLEY_CALL *SetIntFunc)(int);
typedef double(VALLEY_CALL *MethodFunc)(ObjectiveFunc, double *, int, double, double);

#define VALLEY_FUNCTION(name) #name,
#define VALLEY_DATA(name) #name,
#define VALLEY_API_FUNCTION(name)
static const char *const names[] = {
#include "valley_names.h"
};
#undef VALLEY_FUNCTION
#undef VALLEY_DATA
#undef VALLEY_API_FUNCTION
#define VALLEY_FUNCTION(name)
#define VALLEY_DATA(name)
#define VALLEY_API_FUNCTION(name) #name,
static const char *const api_names[] = {
#include "valley_names.h"
};
#undef VALLEY_FUNCTION
#undef VALLEY_DATA
#undef VALLEY_API_FUNCTION

typedef const char *(VALLEY_CALL *VersionFunc)(void);
typedef int(VALLEY_CALL *OptionsInitFunc)(valley_options *, size_t);
typedef valley_status(VALLEY_CALL *ApiMinimizeFunc)(valley_method, valley_objective, void *,
                                                    double *, int, const valley_options *,
                                                    valley_result *, size_t);
typedef const char *(VALLEY_CALL *StatusNameFunc)(valley_status);
typedef void(VALLEY_CALL *RequestStopFunc)(int *);

static HMODULE dll;

/* The address of the export "_<name>", or null. Through void (*)(void),
 * the generic function pointer type, to which any function pointer converts
 * and back. */
static VoidFunc Resolve(const char *name) {
  char decorated[64];
  snprintf(decorated, sizeof decorated, "_%s", name);
  return (VoidFunc)GetProcAddress(dll, decorated);
}

/* The address of the export "<name>", spelled as given, or null. */
static VoidFunc ResolvePlain(const char *name) { return (VoidFunc)GetProcAddress(dll, name); }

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

/* What the bowl's data pointer points to: its centre, and what the
 * objective saw. */
struct Bowl {
  double centre[2];
  const struct Bowl *self;
  long evaluations, foreign;
};

static double VALLEY_CALL BowlValue(const double *x, int n, void *data) {
  struct Bowl *bowl = (struct Bowl *)data;
  double a = x[0] - bowl->centre[0], b = x[1] - bowl->centre[1];
  ++bowl->evaluations;
  bowl->foreign += bowl->self != bowl || n != 2;
  return a * a + 4.0 * b * b;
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
  unsigned api_count = sizeof api_names / sizeof api_names[0], api_resolved = 0,
           underscored = 0;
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
  for (i = 0; i < api_count; ++i) {
    char underscored_name[64];
    api_resolved += ResolvePlain(api_names[i]) != NULL;
    snprintf(underscored_name, sizeof underscored_name, "_%s", api_names[i]);
    underscored += ResolvePlain(underscored_name) != NULL;
  }
  if (resolved != count || api_resolved != api_count) {
    printf("resolved %u/%u api %u/%u\n", resolved, count, api_resolved, api_count);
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
  }

  {
    VersionFunc version = (VersionFunc)ResolvePlain("valley_version");
    OptionsInitFunc options_init = (OptionsInitFunc)ResolvePlain("valley_options_init_size");
    ApiMinimizeFunc minimize = (ApiMinimizeFunc)ResolvePlain("valley_minimize_size");
    StatusNameFunc status_name = (StatusNameFunc)ResolvePlain("valley_status_name");
    RequestStopFunc request_stop = (RequestStopFunc)ResolvePlain("valley_request_stop");
    char header_version[32];
    struct Bowl bowl = {{1.0, -0.5}, NULL, 0, 0};
    double x[2] = {-3.0, 2.0};
    valley_options options;
    valley_result result;
    valley_status status;
    int stop = 0, defaults;

    snprintf(header_version, sizeof header_version, "%d.%d.%d", VALLEY_VERSION_MAJOR,
             VALLEY_VERSION_MINOR, VALLEY_VERSION_PATCH);
    memset(&options, 0xff, sizeof options);
    options_init(&options, sizeof options);
    defaults = options.tol_x == 1e-8 && options.tol_f == 1e-12 && options.tol_g == 1e-5 &&
               options.max_iterations == 0 && options.max_evaluations == 0 &&
               options.gradient == NULL && options.hessian == NULL &&
               options.differences == VALLEY_DIFFERENCES_FIXED && options.progress == NULL &&
               options.restart == 0 && options.stop == NULL && options.size == sizeof options;

    bowl.self = &bowl;
    status = minimize(VALLEY_FLETCHER, BowlValue, &bowl, x, 2, NULL, &result, sizeof result);
    printf("api resolved %u/%u underscored %u | version %s defaults %s | "
           "fletcher %s x=(%.4f,%.4f) data=%s | ",
           api_resolved, api_count, underscored,
           strcmp(version(), header_version) == 0 ? "ok" : version(), defaults ? "ok" : "wrong",
           status_name(status), x[0], x[1],
           bowl.foreign == 0 && bowl.evaluations == result.evaluations &&
                   result.status == status ? "ok" : "wrong");

    request_stop(&stop);
    options.stop = &stop;
    x[0] = -3.0;
    x[1] = 2.0;
    status = minimize(VALLEY_FLETCHER, BowlValue, &bowl, x, 2, &options, &result, sizeof result);
    printf("requested stop %d %s iterations=%d | ", stop, status_name(status),
           result.iterations);
  }

  {
    HANDLE thread = CreateThread(NULL, 0, Idle, NULL, 0, NULL);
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
