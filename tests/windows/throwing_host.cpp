// A C++ Windows host, built with the compiler's defaults (libgcc and
// libstdc++ as DLLs) and linked through the import library, that meets
// exceptions coming out of valley.dll. For each method:
//
//  - its objective throws an exception type of its own, at two points of a
//    run: the exception has to unwind through the library's frames
//    (releasing the run's storage) back to the host's handler, with its type
//    and payload intact, and leave the host's count of exceptions in flight
//    as it was;
//  - a call with n = -1, for which the library's own allocation throws
//    std::bad_array_new_length: an exception raised inside the DLL, which
//    the host catches as std::bad_alloc;
//  - after each, the same run as before any exception returns the same
//    value, point, iteration count and error, and that point is the minimum.
//
// On 32-bit Windows both exceptions depend on the host and the DLL sharing
// one unwinder (libgcc as a DLL); with a private copy in either module the
// exception finds no handler and the process is terminated.
//
// The DLL keeps its own static libstdc++, so an exception it raises is
// counted as in flight by that copy and taken off by the host's when caught:
// the host's std::uncaught_exceptions() ends one lower per such catch. Only
// exceptions raised inside the library (the allocation failure) do that,
// which is why the count is checked around the host's own exceptions only.
//
// Prints one line per method and a summary; exits non-zero if any check
// failed.
#include <cmath>
#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "valley.h"

namespace {

// The host's own exception type, with a payload the handler checks.
class ObjectiveGaveUp : public std::runtime_error {
 public:
  explicit ObjectiveGaveUp(int calls)
      : std::runtime_error("objective gave up after " + std::to_string(calls) + " calls"),
        calls_(calls) {}
  int calls() const { return calls_; }

 private:
  int calls_;
};

int calls = 0;
int throw_at = 0;  // 0: never

double VALLEY_CALL Bowl(double *x) {
  if (++calls == throw_at) throw ObjectiveGaveUp(calls);
  return (x[0] - 1.0) * (x[0] - 1.0) + 4.0 * (x[1] + 0.5) * (x[1] + 0.5);
}

double VALLEY_CALL RestartFletcher(ObjectiveFunc f, double *x, int n, double tolA,
                                   double tolB) {
  return Restart(Fletcher, f, x, n, tolA, tolB);
}

struct Method {
  const char *name;
  MinimizeMethod run;
};

const Method methods[] = {
    {"Rosen", Rosen},         {"Reeves", Reeves},   {"Pshenichny", Pshenichny},
    {"SDescent", SDescent},   {"Davidon", Davidon}, {"Fletcher", Fletcher},
    {"Broyden", Broyden},     {"Newton", Newton},   {"Restart(Fletcher)", RestartFletcher},
};

// Where the objective throws, counted in calls of the run: 3 is inside the
// first gradient estimate of the gradient methods (the library's Grad, 2n
// calls after the start value) and inside Rosen's first search; 7 is in a
// line search, or a later search for Rosen. Either way all of the run's
// storage is allocated when the exception leaves.
constexpr int kThrowAt[] = {3, 7};

std::string failures;

void Fail(const char *method, const std::string &what) {
  failures += std::string(" ") + method + ": " + what + ";";
}

// Newton's default Hessian, second differences with a step of 1e-8, sees
// nothing of this bowl's curvature; the exact one lets Newton find the
// minimum like the other methods.
void VALLEY_CALL BowlHessian(ObjectiveFunc, double *, double **h, int) {
  h[0][0] = 2.0;
  h[0][1] = 0.0;
  h[1][0] = 0.0;
  h[1][1] = 8.0;
}

struct Outcome {
  double f, x0, x1;
  int iterations, error;
  bool operator==(const Outcome &) const = default;
};

// An ordinary run from (0, 0).
Outcome Run(const Method &m) {
  calls = 0;
  throw_at = 0;
  double x[2] = {0.0, 0.0};
  double f = m.run(Bowl, x, 2, 1e-10, 1e-14);
  return {f, x[0], x[1], GetIteration(), GetError()};
}

bool AtMinimum(const Outcome &o) {
  return o.error == 0 && o.f < 1e-8 && std::fabs(o.x0 - 1.0) < 1e-4 &&
         std::fabs(o.x1 + 0.5) < 1e-4;
}

// The objective throws at its call number `at`; returns what the host saw,
// for the printed line.
std::string ObjectiveThrows(const Method &m, int at) {
  calls = 0;
  throw_at = at;
  double x[2] = {0.0, 0.0};
  std::string seen = "nothing thrown";
  const int pending = std::uncaught_exceptions();
  try {
    m.run(Bowl, x, 2, 1e-10, 1e-14);
    Fail(m.name, "the run returned instead of throwing");
  } catch (const ObjectiveGaveUp &e) {
    seen = "ObjectiveGaveUp(" + std::to_string(e.calls()) + ")";
    const std::string expected = "objective gave up after " + std::to_string(at) + " calls";
    if (e.calls() != at || e.what() != expected)
      Fail(m.name, std::string("wrong payload: ") + e.what());
    if (calls != at) Fail(m.name, "the objective was called after it threw");
  } catch (const std::exception &e) {
    seen = std::string("std::exception ") + typeid(e).name();
    Fail(m.name, "caught as the wrong type " + seen);
  } catch (...) {
    seen = "unknown";
    Fail(m.name, "caught as an unknown type");
  }
  // Thrown and caught by the host's own runtime, only unwound through the
  // library: the host's count of exceptions in flight is as it was.
  if (std::uncaught_exceptions() != pending)
    Fail(m.name, "uncaught_exceptions() went from " + std::to_string(pending) + " to " +
                     std::to_string(std::uncaught_exceptions()));
  throw_at = 0;
  return seen;
}

// n = -1: the library's allocation throws inside the DLL.
std::string NegativeSizeThrows(const Method &m) {
  calls = 0;
  throw_at = 0;
  double x[2] = {0.0, 0.0};
  std::string seen = "nothing thrown";
  try {
    m.run(Bowl, x, -1, 1e-10, 1e-14);
    Fail(m.name, "n = -1 returned instead of throwing");
  } catch (const std::bad_alloc &e) {
    // The host's std::bad_alloc and std::bad_array_new_length are its own
    // libstdc++'s; the thrown object's type information is the DLL's. Both
    // the catch above and the cast below match them by name.
    seen = dynamic_cast<const std::bad_array_new_length *>(&e) ? "bad_array_new_length"
                                                                : "bad_alloc";
    if (seen != "bad_array_new_length") Fail(m.name, "a bad_alloc other than bad_array_new_length");
    if (calls != 0) Fail(m.name, "the objective was called before the allocation");
  } catch (...) {
    seen = "other";
    Fail(m.name, "n = -1 threw something other than std::bad_alloc");
  }
  return seen;
}

}  // namespace

int main() {
  // Unbuffered, so that a host terminated by an exception that found no
  // handler still shows how far it got.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  SetHesse(BowlHessian);
  int passed = 0;
  const int count = static_cast<int>(sizeof methods / sizeof methods[0]);
  for (const Method &m : methods) {
    const std::size_t before = failures.size();
    const Outcome first = Run(m);
    if (!AtMinimum(first)) Fail(m.name, "the first run missed the minimum");
    std::printf("%s:", m.name);
    // A throw in the first derivative estimate (or Rosen's first search)
    // and one further into the run; then the allocation failure. After each,
    // the same run again must give exactly what the first one gave.
    for (int at : kThrowAt) {
      std::printf(" objective %s", ObjectiveThrows(m, at).c_str());
      if (!(Run(m) == first)) Fail(m.name, "a different run after the objective threw");
    }
    std::printf(" | n=-1 %s", NegativeSizeThrows(m).c_str());
    if (!(Run(m) == first)) Fail(m.name, "a different run after n = -1");
    std::printf(" | %s\n", failures.size() == before ? "reruns identical" : "FAILED");
    if (failures.size() == before) ++passed;
  }
  std::printf("exceptions %d/%d%s\n", passed, count, failures.c_str());
  return passed == count ? 0 : 1;
}
