/* Compile-time check of the interface: every exported name is assigned to a
 * pointer of exactly its documented type, and the header compiles as strict
 * C99. A changed signature fails the build with -pedantic-errors. */
#include "valley.h"

#if !defined(VALLEY_VERSION_MAJOR) || !defined(VALLEY_VERSION_MINOR) || \
    !defined(VALLEY_VERSION_PATCH)
#error "the version macros are missing"
#endif

/* The additional int after the dimension is what separates this shape from MinimizeMethod, so
   CGrad and QuasiNewton need a type of their own. */
typedef double (*Method6)(ObjectiveFunc, double *, int, int, double, double);
/* Spelled out rather than taken from the header, so that assigning Rosen to it tests the signature
   independently of MinimizeMethod. */
typedef double (*Method5)(ObjectiveFunc, double *, int, double, double);

/* The function-pointer types themselves. */
static double objective(double *x) { return x[0]; }
static void callback(double value, double *x, int n) { (void)value; (void)x; (void)n; }
static void gradient(ObjectiveFunc f, double *x, double *g, int n) { (void)f; (void)x; (void)g; (void)n; }
static void hessian(ObjectiveFunc f, double *x, double **H, int n) { (void)f; (void)x; (void)H; (void)n; }
static double method(ObjectiveFunc f, double *x, int n, double a, double b) {
  (void)f; (void)x; (void)n; (void)a; (void)b;
  return 0.0;
}

int main(void) {
  /* Assigning functions with written-out signatures tests the header's typedefs themselves; the
     later checks that use these typedefs rely on that. */
  ObjectiveFunc of = objective;
  MinimizeCallBack cb = callback;
  GradFunc gf = gradient;
  HesseFunc hf = hessian;
  MinimizeMethod mm = method;

  /* The (void) lists matter: in C99 an empty () leaves the parameters unspecified, and a getter
     that gained an int parameter would still be accepted. */
  void (*set_int)(int) = SetMaxIteration;
  int (*get_max)(void) = GetMaxIteration;
  int (*get_iteration)(void) = GetIteration;
  int (*get_error)(void) = GetError;
  void (*stop)(void) = StopMinimize;
  void (*allow)(void) = AllowMinimize;
  void (*set_callback)(MinimizeCallBack) = SetMinimizeCallBack;
  void (*set_grad)(GradFunc) = SetGrad;
  void (*set_hesse)(HesseFunc) = SetHesse;
  GradFunc default_grad = Grad;
  HesseFunc default_hesse = Hesse;
  double (*restart)(MinimizeMethod, ObjectiveFunc, double *, int, double, double) = Restart;
  Method6 cgrad = CGrad, quasi = QuasiNewton;
  /* One array for eight methods: a caller can swap them freely only while all share
     MinimizeMethod. */
  MinimizeMethod shaped[8];

  /* Addresses are taken because pointers must match in type. Copying the value would convert
     silently: a long maxiteration would still initialise an int, but its address does not fit int
     *. */
  int *max_p = &maxiteration;
  MinimizeCallBack *callback_p = &Minimize_callback;
  GradFunc *grad_p = &grad;
  HesseFunc *hesse_p = &hesse;
  int *iteration_p = &iteration;
  int *minerror_p = &minerror;
  int *stop_p = &minimize_stop;

  Method5 five = Rosen;
  shaped[0] = Rosen;
  shaped[1] = Reeves;
  shaped[2] = Pshenichny;
  shaped[3] = SDescent;
  shaped[4] = Davidon;
  shaped[5] = Fletcher;
  shaped[6] = Broyden;
  shaped[7] = Newton;

  (void)of; (void)cb; (void)gf; (void)hf; (void)mm; (void)set_int; (void)get_max;
  (void)get_iteration; (void)get_error; (void)stop; (void)allow; (void)set_callback;
  (void)set_grad; (void)set_hesse; (void)default_grad; (void)default_hesse; (void)restart;
  (void)cgrad; (void)quasi; (void)shaped; (void)max_p; (void)callback_p; (void)grad_p;
  (void)hesse_p; (void)iteration_p; (void)minerror_p; (void)stop_p; (void)five;
  /* Nothing above is called or compared at run time, so the exit status carries no verdict; the
     checking is done once this compiles. */
  return 0;
}
