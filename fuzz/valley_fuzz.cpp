// libFuzzer target for every minimisation entry point of valley.
//
// Each input describes one complete run: a method, its dimension, a start
// point, the two tolerances, the iteration limit, a stop request (or a throw)
// at some gate, an objective and the gradient and Hessian providers. The
// objective and the providers are pure functions of the point: a smooth or
// hostile base function, overlaid by a small table of values (NaN, +-inf,
// huge, tiny, raw bytes) that replaces the value at a byte-chosen fraction of
// the points and beyond a byte-chosen radius. Purity matters: the methods'
// termination arguments (a Rosenbrock expansion ends once its trial point
// stops changing, a repeated failed line search fails again) hold only for
// an objective that is a function of the point, so the target never makes a
// value depend on how many evaluations came before (the single exception is
// the optional throw, which ends the run).
//
// What a finding means: ASan/UBSan/LSan report a memory error, undefined
// behaviour or a leak; a timeout (run.sh passes -timeout) is a hang that
// evaluates nothing; abort() with a message is a violated property of the
// run (see Check* below) or an evaluation count far beyond what the
// library's termination bounds allow.
//
// Bounding the work of one input. A pure objective and a hard cap were
// chosen over an objective that turns to NaN after a budget: a NaN budget
// would quietly end exactly the runaway loops (a search that never stops
// doubling, a driver that never ends) that the fuzzer is here to find.
// Instead every input is given a finite number of gates: either the
// iteration limit is between 1 and 50, or the callback stops the run at gate
// k <= 64 (forced to gate 64 when the bytes ask for no stop but the limit is
// absent, out of that range, or the method is Restart, whose repetitions end
// only on equal results or the stop flag). Within a gate the library bounds
// the evaluations: a line search makes at most 2100 (2098 doublings from the
// least subnormal step to overflow, or 22 on the contraction side), a
// Rosenbrock search along one direction at most 30 probes plus about 2100
// expansion steps and one parabola point, a gradient 2n and a Hessian
// 4n^2 - n. With n <= 8 the costliest iteration is a quasi-Newton cycle of
// 2n + 2 = 18 line searches and gradients, about 38 000 evaluations, so 65
// gates allow some 2.5 million. Reaching kEvaluationCap (5 million, twice
// that) therefore means a loop the library's bounds do not account for, and
// the target aborts instead of stopping the run quietly, which would hide it.
//
// Input format, read front to back (bytes past the end read as 0):
//   [0]  method: byte % 11 -> Rosen, CGrad, Reeves, Pshenichny, SDescent,
//        QuasiNewton, Davidon, Fletcher, Broyden, Newton, Restart
//   [1]  CGrad / QuasiNewton: the variant, as a signed byte.
//        Restart: byte % 8 picks the repeated method (Rosen, Reeves,
//        Pshenichny, SDescent, Davidon, Fletcher, Broyden, Newton); bit 3
//        set hands Restart a recording wrapper instead of the export itself
//   [2]  n: byte % 9
//   [3]  tolA, [4] tolB: tolerance palette (index 15: 8 raw bytes follow)
//   [5]  maxiteration palette (index 15: 4 raw bytes follow, little endian)
//   [6]  stop: < 192 -> gate k = byte % 64, k = 0 meaning the stop flag is set
//        before the call; >= 192 -> no stop unless one is needed as a bound
//   [7]  bit 0: at gate k the callback throws instead of calling StopMinimize
//   [8]  base function: byte % 10 (see BaseValue)
//   [9]  overlay rate: a point's value comes from the table with probability
//        byte / 256 (by a hash of the point's bits)
//   [10] radius palette index: beyond it (|x_i| > R, or NaN) the value is
//        table[7]; index 0: no radius
//   [11] gradient provider: byte % 6 (0 is the library's Grad)
//   [12] Hessian provider: byte % 6 (0 is the library's Hesse)
//   [13] >= 240: the objective throws at evaluation 1 + the next 2 bytes
//        (little endian); otherwise it never throws
//   [14] offset b of the base function: byte % 8 into kOffsets
//   then 8 entries of the value table (value palette, 15: 8 raw bytes),
//   then per coordinate: start palette (15: 8 raw bytes), centre byte,
//   scale byte.
#include <cfenv>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "valley.h"

namespace {

constexpr long long kEvaluationCap = 5'000'000;
constexpr long long kGateCap = 1000;      // 65 at most are armed
constexpr long long kProviderCap = 100'000;
constexpr int kMaxN = 8;
constexpr int kMaxLimit = 50;
constexpr int kForcedStopGate = 64;

// ---- Reading the input ----------------------------------------------------

struct Reader {
  const std::uint8_t *p;
  std::size_t left;
  std::uint8_t Byte() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
  double RawDouble() {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= std::uint64_t{Byte()} << (8 * i);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  std::int32_t RawInt() {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= std::uint32_t{Byte()} << (8 * i);
    std::int32_t v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Values an objective or a provider may return.
const double kValues[15] = {0.0,  -0.0,   1.0,     -1.0,    0.5,     3.0,    kNaN, kInf,
                            -kInf, 1e308, -1e308, 1e-300, 5e-324, 1e-8, -7.25};
// Tolerances: mostly usable ones, and every hostile kind.
const double kTolerances[15] = {0.0,  1e-4, 1e-8, 1e-12, 1e-2,   0.5,  kNaN, kInf,
                                -kInf, -1e-4, -0.0, 1.0,   5e-324, 1e308, 1e-6};
// Start coordinates: the first eight benign.
const double kStarts[15] = {0.0,    1.0,   -1.0, 0.5,  2.0,  -3.0, 1e-8, 1e8,
                            1e300, -1e300, 5e-324, kNaN, kInf, -kInf, -0.0};
const int kLimits[15] = {0, -1, INT_MIN, 1, 2, 3, 5, 10, 20, 50, INT_MAX, 0, 4, 7, 1};
const double kRadii[8] = {0.0 /* none */, 1.0, 10.0, 1e3, 1e10, 1e100, 1e300, kInf};
const double kOffsets[8] = {0.0, 1.0, 0.5, -1.0, 1e6, -1e6, 1e-300, 100.0};
const double kScales[8] = {1.0, 10.0, 0.01, 1e6, -1.0, 0.5, 1e-6, 100.0};

double FromPalette(Reader &in, const double (&palette)[15]) {
  const unsigned i = in.Byte() % 16;
  return i == 15 ? in.RawDouble() : palette[i];
}

enum Method {
  kRosen, kCGrad, kReeves, kPshenichny, kSDescent, kQuasiNewton,
  kDavidon, kFletcher, kBroyden, kNewton, kRestart, kMethodCount
};
const char *const kMethodNames[kMethodCount] = {
    "Rosen",   "CGrad",    "Reeves",   "Pshenichny", "SDescent", "QuasiNewton",
    "Davidon", "Fletcher", "Broyden",  "Newton",     "Restart"};
// The five-argument methods, in the order byte [1] selects them for Restart.
const Method kInner[8] = {kRosen,   kReeves,   kPshenichny, kSDescent,
                          kDavidon, kFletcher, kBroyden,    kNewton};
const MinimizeMethod kInnerFn[8] = {Rosen,   Reeves,   Pshenichny, SDescent,
                                    Davidon, Fletcher, Broyden,    Newton};

enum GradMode { kLibraryGrad, kExactGrad, kExactGradOverlay, kTableGrad, kNegatedGrad, kZeroGrad };
enum HesseMode {
  kLibraryHesse, kExactHesse, kExactHesseOverlay, kTableHesse, kIdentityHesse, kZeroDiagonalHesse
};

// ---- The decoded input and what the run has done so far --------------------

struct ObjectiveThrow {};
struct CallbackThrow {};

struct Context {
  // decoded input
  Method method = kRosen;
  int variant = 0;
  int inner = 0;         // Restart: index into kInner
  bool wrapper = false;  // Restart: repeat the recording wrapper
  int n = 0;
  double tolA = 0, tolB = 0;
  int limit = 0;
  int stop_gate = -1;  // -1: none; 0: set before the call; k: at gate k
  bool throw_at_gate = false;
  int family = 0;
  unsigned rate = 0;
  double radius = 0;
  int grad_mode = 0, hesse_mode = 0;
  long long throw_at = 0;  // evaluation that throws, 0: none
  double offset = 0;
  double table[8] = {};
  double centre[kMaxN] = {}, scale[kMaxN] = {};
  std::vector<double> x0;

  // the run
  double *x = nullptr;
  bool value_is_fx = false;  // the gate's value is f at the gate's point
  long long evaluations = 0, callbacks = 0, grad_calls = 0, hesse_calls = 0;
  long long run_callbacks = 0;  // callbacks of the run in progress (or last)
  bool stop_fired = false;
  // as of the last callback
  double last_value = 0;
  double last_x[kMaxN] = {};
  long long evaluations_at_last = 0, grad_calls_at_last = 0, hesse_calls_at_last = 0;
  // Restart through the wrapper
  std::vector<double> results;
  std::vector<bool> stopped_after;
};

Context ctx;

void Describe(FILE *out) {
  const Context &c = ctx;
  std::fprintf(out, "method %s", kMethodNames[c.method]);
  if (c.method == kCGrad || c.method == kQuasiNewton) std::fprintf(out, " variant %d", c.variant);
  if (c.method == kRestart)
    std::fprintf(out, " of %s%s", kMethodNames[kInner[c.inner]],
                 c.wrapper ? " (through the recording wrapper)" : "");
  std::fprintf(out, ", n %d, tolA %.17g, tolB %.17g, maxiteration %d\n", c.n, c.tolA, c.tolB,
               c.limit);
  if (c.stop_gate == 0)
    std::fprintf(out, "stop flag set before the call\n");
  else if (c.stop_gate > 0)
    std::fprintf(out, "%s at gate %d\n", c.throw_at_gate ? "callback throws" : "StopMinimize",
                 c.stop_gate);
  std::fprintf(out, "start point:");
  for (double v : c.x0) std::fprintf(out, " %.17g", v);
  std::fprintf(out, "\nobjective: base %d, offset %.17g, overlay rate %u/256, radius %.17g\n",
               c.family, c.offset, c.rate, c.radius);
  std::fprintf(out, "centres/scales:");
  for (int i = 0; i < c.n; ++i) std::fprintf(out, " (%g, %g)", c.centre[i], c.scale[i]);
  std::fprintf(out, "\ntable:");
  for (double v : c.table) std::fprintf(out, " %.17g", v);
  std::fprintf(out, "\ngrad mode %d, hesse mode %d, objective throws at evaluation %lld\n",
               c.grad_mode, c.hesse_mode, c.throw_at);
  std::fprintf(out,
               "so far: %lld evaluations, %lld callbacks, %lld gradients, %lld Hessians; "
               "iteration %d, minerror %d, minimize_stop %d\n",
               c.evaluations, c.callbacks, c.grad_calls, c.hesse_calls, iteration, minerror,
               minimize_stop);
}

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "\n==== valley fuzz: %s\n", what);
  Describe(stderr);
  std::fflush(stderr);
  std::abort();
}

#define CHECK(cond)                                                                     \
  do {                                                                                  \
    if (!(cond)) Fail("check failed: " #cond " (" __FILE__ ":" VALLEY_STR(__LINE__) ")"); \
  } while (0)
#define VALLEY_STR2(x) #x
#define VALLEY_STR(x) VALLEY_STR2(x)

// Equal bits, or both not-a-number (a NaN's payload is not part of the
// behaviour).
bool Same(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}
bool SamePoint(const double *a, const double *b, int n) {
  for (int i = 0; i < n; ++i)
    if (!Same(a[i], b[i])) return false;
  return true;
}

// ---- The objective and the providers: pure functions of the point ---------

std::uint64_t Hash(const double *x, int n) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (int i = 0; i < n; ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, &x[i], sizeof bits);
    for (int b = 0; b < 8; ++b) {
      h ^= (bits >> (8 * b)) & 0xff;
      h *= 0x100000001b3ull;
    }
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

double BaseValue(const double *x) {
  const Context &c = ctx;
  const int n = c.n;
  double f = 0.0;
  switch (c.family) {
    case 0:  // quadratic, indefinite when a scale is negative
      for (int i = 0; i < n; ++i) f += c.scale[i] * ((x[i] - c.centre[i]) * (x[i] - c.centre[i]));
      break;
    case 1:  // linear: falls without bound
      for (int i = 0; i < n; ++i) f += c.scale[i] * x[i];
      break;
    case 2:  // constant
      break;
    case 3:  // Rosenbrock's valley, chained
      if (n == 1) f = (1 - x[0]) * (1 - x[0]);
      for (int i = 0; i + 1 < n; ++i) {
        const double a = x[i + 1] - x[i] * x[i], b = 1 - x[i];
        f += 100 * (a * a) + b * b;
      }
      break;
    case 4:  // not differentiable at the centre
      for (int i = 0; i < n; ++i) f += c.scale[i] * std::fabs(x[i] - c.centre[i]);
      break;
    case 5:  // concave
      for (int i = 0; i < n; ++i) f -= x[i] * x[i];
      break;
    case 6:  // piecewise constant
      for (int i = 0; i < n; ++i) f += c.scale[i] * std::floor(x[i] - c.centre[i]);
      break;
    case 7:  // nothing but table values
      return c.table[(Hash(x, n) >> 8) & 7];
    case 8:  // quartic: flat near the minimum, steep far away
      for (int i = 0; i < n; ++i) {
        const double d = (x[i] - c.centre[i]) * (x[i] - c.centre[i]);
        f += c.scale[i] * (d * d);
      }
      break;
    default: {  // coupled quadratic
      double sum = 0.0;
      for (int i = 0; i < n; ++i) sum += x[i];
      const double e = sum - c.centre[0];
      f = e * e;
      for (int i = 0; i < n; ++i) f += c.scale[i] * (x[i] * x[i]);
      break;
    }
  }
  return f + c.offset;
}

double PureValue(const double *x) {
  const Context &c = ctx;
  if (c.radius > 0.0)
    for (int i = 0; i < c.n; ++i)
      if (!(std::fabs(x[i]) <= c.radius)) return c.table[7];
  if (c.rate != 0) {
    const std::uint64_t h = Hash(x, c.n);
    if ((h & 0xff) < c.rate) return c.table[(h >> 8) & 7];
  }
  return BaseValue(x);
}

void ExactGradient(const double *x, double *g) {
  const Context &c = ctx;
  const int n = c.n;
  switch (c.family) {
    case 0:
      for (int i = 0; i < n; ++i) g[i] = 2 * c.scale[i] * (x[i] - c.centre[i]);
      break;
    case 1:
      for (int i = 0; i < n; ++i) g[i] = c.scale[i];
      break;
    case 3:
      for (int i = 0; i < n; ++i) {
        g[i] = 0.0;
        if (i + 1 < n || n == 1) g[i] += -2 * (1 - x[i]);
        if (i + 1 < n) g[i] += -400 * x[i] * (x[i + 1] - x[i] * x[i]);
        if (i > 0) g[i] += 200 * (x[i] - x[i - 1] * x[i - 1]);
      }
      break;
    case 4:
      for (int i = 0; i < n; ++i) {
        const double d = x[i] - c.centre[i];
        g[i] = d > 0 ? c.scale[i] : d < 0 ? -c.scale[i] : 0.0;
      }
      break;
    case 5:
      for (int i = 0; i < n; ++i) g[i] = -2 * x[i];
      break;
    case 7: {
      const std::uint64_t h = Hash(x, n);
      for (int i = 0; i < n; ++i) g[i] = c.table[(h + i) & 7];
      break;
    }
    case 8:
      for (int i = 0; i < n; ++i) {
        const double d = x[i] - c.centre[i];
        g[i] = 4 * c.scale[i] * (d * d * d);
      }
      break;
    case 9: {
      double sum = 0.0;
      for (int i = 0; i < n; ++i) sum += x[i];
      for (int i = 0; i < n; ++i) g[i] = 2 * (sum - c.centre[0]) + 2 * c.scale[i] * x[i];
      break;
    }
    default:  // constant, piecewise constant
      for (int i = 0; i < n; ++i) g[i] = 0.0;
  }
}

void ExactHessian(const double *x, double **H) {
  const Context &c = ctx;
  const int n = c.n;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) H[i][j] = 0.0;
  switch (c.family) {
    case 0:
      for (int i = 0; i < n; ++i) H[i][i] = 2 * c.scale[i];
      break;
    case 3:
      if (n == 1) H[0][0] = 2;
      for (int i = 0; i + 1 < n; ++i) {
        H[i][i] += 1200 * x[i] * x[i] - 400 * x[i + 1] + 2;
        H[i + 1][i + 1] += 200;
        H[i][i + 1] = H[i + 1][i] = -400 * x[i];
      }
      break;
    case 5:
      for (int i = 0; i < n; ++i) H[i][i] = -2;
      break;
    case 7: {
      const std::uint64_t h = Hash(x, n);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) H[i][j] = c.table[(h + i * n + j) & 7];
      break;
    }
    case 8:
      for (int i = 0; i < n; ++i) {
        const double d = x[i] - c.centre[i];
        H[i][i] = 12 * c.scale[i] * (d * d);
      }
      break;
    case 9:
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) H[i][j] = 2 + (i == j ? 2 * c.scale[i] : 0.0);
      break;
    default:  // linear, constant, |.|, floor: no curvature
      break;
  }
}

double Objective(double *x) {
  if (++ctx.evaluations > kEvaluationCap)
    Fail("evaluation cap exceeded: a loop the termination bounds do not allow");
  if (ctx.throw_at != 0 && ctx.evaluations == ctx.throw_at) throw ObjectiveThrow{};
  return PureValue(x);
}

void CheckProviderCall(ObjectiveFunc f, double *x, int n) {
  CHECK(f == Objective);
  CHECK(x == ctx.x);  // the drivers hand the providers the caller's array
  CHECK(n == ctx.n);
}

void FuzzGrad(ObjectiveFunc f, double *x, double *g, int n) {
  CheckProviderCall(f, x, n);
  if (++ctx.grad_calls > kProviderCap) Fail("gradient provider called without bound");
  const Context &c = ctx;
  switch (c.grad_mode) {
    case kExactGrad:
      ExactGradient(x, g);
      break;
    case kExactGradOverlay: {
      ExactGradient(x, g);
      const std::uint64_t h = Hash(x, n);
      if (((h >> 16) & 0xff) < c.rate)
        for (int i = 0; i < n; ++i) g[i] = c.table[(h + 3 * i) & 7];
      break;
    }
    case kTableGrad: {
      const std::uint64_t h = Hash(x, n);
      for (int i = 0; i < n; ++i) g[i] = c.table[(h + i) & 7];
      break;
    }
    case kNegatedGrad:
      ExactGradient(x, g);
      for (int i = 0; i < n; ++i) g[i] = -g[i];
      break;
    default:
      for (int i = 0; i < n; ++i) g[i] = 0.0;
  }
}

void CountingGrad(ObjectiveFunc f, double *x, double *g, int n) {
  CheckProviderCall(f, x, n);
  if (++ctx.grad_calls > kProviderCap) Fail("gradient provider called without bound");
  Grad(f, x, g, n);
}

void FuzzHesse(ObjectiveFunc f, double *x, double **H, int n) {
  CheckProviderCall(f, x, n);
  if (++ctx.hesse_calls > kProviderCap) Fail("Hessian provider called without bound");
  const Context &c = ctx;
  switch (c.hesse_mode) {
    case kExactHesse:
      ExactHessian(x, H);
      break;
    case kExactHesseOverlay: {
      ExactHessian(x, H);
      const std::uint64_t h = Hash(x, n);
      if (n > 0 && ((h >> 24) & 0xff) < c.rate)
        H[h % n][(h >> 32) % n] = c.table[(h >> 40) & 7];
      break;
    }
    case kTableHesse: {
      const std::uint64_t h = Hash(x, n);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) H[i][j] = c.table[(h + i * n + j) & 7];
      break;
    }
    case kIdentityHesse:
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) H[i][j] = i == j ? 1.0 : 0.0;
      break;
    default: {  // zero (or not-a-number) diagonal: no diagonal pivot at all
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
          const double v = c.table[(i + 2 * j) & 7];
          H[i][j] = i != j ? v : std::isnan(v) ? v : 0.0;
        }
    }
  }
}

void CountingHesse(ObjectiveFunc f, double *x, double **H, int n) {
  CheckProviderCall(f, x, n);
  if (++ctx.hesse_calls > kProviderCap) Fail("Hessian provider called without bound");
  Hesse(f, x, H, n);
}

void Callback(double value, double *x, int n) {
  Context &c = ctx;
  if (++c.callbacks > kGateCap) Fail("gates without bound");
  CHECK(x == c.x);
  CHECK(n == c.n);
  const int it = GetIteration();
  if (it == 0 && c.run_callbacks > 0) {
    // Only Restart begins another run; its run start resets the count.
    CHECK(c.method == kRestart);
    c.run_callbacks = 0;
  }
  CHECK(it == c.run_callbacks);  // the iterations begun before this gate
  ++c.run_callbacks;
  c.last_value = value;
  std::memcpy(c.last_x, x, sizeof(double) * n);
  c.evaluations_at_last = c.evaluations;
  c.grad_calls_at_last = c.grad_calls;
  c.hesse_calls_at_last = c.hesse_calls;
  if (c.value_is_fx) CHECK(Same(value, PureValue(x)));
  if (c.callbacks == c.stop_gate) {
    if (c.throw_at_gate) throw CallbackThrow{};
    StopMinimize();
    c.stop_fired = true;
  }
}

bool Unequal(double a, double b) { return a < b || b < a; }

// Restart's method when the input asks for the wrapper: the export itself,
// with a record of what Restart handed it and what each run returned.
double Wrapper(ObjectiveFunc f, double *x, int n, double tolA, double tolB) {
  Context &c = ctx;
  CHECK(f == Objective);
  CHECK(x == c.x);
  CHECK(n == c.n);
  CHECK(std::memcmp(&tolA, &c.tolA, sizeof tolA) == 0);
  CHECK(std::memcmp(&tolB, &c.tolB, sizeof tolB) == 0);
  CHECK(c.results.size() < 1000);
  c.run_callbacks = 0;
  const double r = kInnerFn[c.inner](f, x, n, tolA, tolB);
  c.results.push_back(r);
  c.stopped_after.push_back(minimize_stop != 0);
  return r;
}

// The floating-point environment, which no run may change.
struct FpEnv {
  int rounding;
  std::fenv_t env;
};
FpEnv SaveEnv() {
  FpEnv e;
  e.rounding = std::fegetround();
  std::fegetenv(&e.env);
  return e;
}
void CheckEnv(const FpEnv &before) {
  CHECK(std::fegetround() == before.rounding);
#if defined(__x86_64__)
  std::fenv_t now;
  std::fegetenv(&now);
  // Control words only: exception flags are raised by ordinary arithmetic.
  CHECK(now.__control_word == before.env.__control_word);
  CHECK((now.__mxcsr & ~0x3fu) == (before.env.__mxcsr & ~0x3fu));
#endif
}

void Decode(const std::uint8_t *data, std::size_t size) {
  Reader in{data, size};
  Context &c = ctx;
  c = Context{};
  c.method = static_cast<Method>(in.Byte() % kMethodCount);
  const std::uint8_t sel = in.Byte();
  c.variant = static_cast<std::int8_t>(sel);
  c.inner = sel % 8;
  c.wrapper = (sel & 8) != 0;
  c.n = in.Byte() % (kMaxN + 1);
  c.tolA = FromPalette(in, kTolerances);
  c.tolB = FromPalette(in, kTolerances);
  const unsigned li = in.Byte() % 16;
  c.limit = li == 15 ? in.RawInt() : kLimits[li];
  const std::uint8_t stop = in.Byte();
  c.throw_at_gate = (in.Byte() & 1) != 0;
  c.family = in.Byte() % 10;
  c.rate = in.Byte();
  c.radius = kRadii[in.Byte() % 8];
  c.grad_mode = in.Byte() % 6;
  c.hesse_mode = in.Byte() % 6;
  if (in.Byte() >= 240) {
    const long long low = in.Byte();
    const long long high = in.Byte();
    c.throw_at = 1 + (low | (high << 8));
  }
  c.offset = kOffsets[in.Byte() % 8];
  for (double &v : c.table) v = FromPalette(in, kValues);
  for (int i = 0; i < c.n; ++i) {
    c.x0.push_back(FromPalette(in, kStarts));
    c.centre[i] = static_cast<int>(in.Byte() % 11) - 5;
    c.scale[i] = kScales[in.Byte() % 8];
  }
  // A finite number of gates for every input (see the top of this file).
  const bool bounded = c.method != kRestart && c.limit >= 1 && c.limit <= kMaxLimit;
  if (stop < 192)
    c.stop_gate = stop % 64;
  else
    c.stop_gate = bounded ? -1 : kForcedStopGate;
  if (c.stop_gate == 0) c.throw_at_gate = false;
}

Method EffectiveMethod() { return ctx.method == kRestart ? kInner[ctx.inner] : ctx.method; }

double Run() {
  Context &c = ctx;
  double *x = c.x;
  const int n = c.n;
  switch (c.method) {
    case kRosen: return Rosen(Objective, x, n, c.tolA, c.tolB);
    case kCGrad: return CGrad(Objective, x, n, c.variant, c.tolA, c.tolB);
    case kReeves: return Reeves(Objective, x, n, c.tolA, c.tolB);
    case kPshenichny: return Pshenichny(Objective, x, n, c.tolA, c.tolB);
    case kSDescent: return SDescent(Objective, x, n, c.tolA, c.tolB);
    case kQuasiNewton: return QuasiNewton(Objective, x, n, c.variant, c.tolA, c.tolB);
    case kDavidon: return Davidon(Objective, x, n, c.tolA, c.tolB);
    case kFletcher: return Fletcher(Objective, x, n, c.tolA, c.tolB);
    case kBroyden: return Broyden(Objective, x, n, c.tolA, c.tolB);
    case kNewton: return Newton(Objective, x, n, c.tolA, c.tolB);
    default:
      return Restart(c.wrapper ? Wrapper : kInnerFn[c.inner], Objective, x, n, c.tolA, c.tolB);
  }
}

// The properties of a run that ended normally.
void CheckEnd(double result) {
  const Context &c = ctx;
  const int n = c.n;
  const Method m = EffectiveMethod();
  const bool restart = c.method == kRestart;

  CHECK(minerror == 0 || minerror == 1);
  CHECK(iteration >= 0);
  // Every gate calls the callback; those that let the run go on count it.
  CHECK(c.run_callbacks == iteration + minerror);
  if (c.limit > 0) CHECK(iteration <= 1LL + c.limit);
  if (minerror == 1) {
    CHECK((c.limit > 0 && iteration == 1LL + c.limit) || minimize_stop != 0);
    // The gate ended the run: nothing is evaluated after it, and the run
    // returns the value and leaves the point that the gate reported.
    CHECK(c.evaluations == c.evaluations_at_last);
    CHECK(c.grad_calls == c.grad_calls_at_last);
    CHECK(c.hesse_calls == c.hesse_calls_at_last);
    CHECK(Same(result, c.last_value));
    CHECK(SamePoint(c.x, c.last_x, n));
  }
  if (c.stop_fired) {
    CHECK(minerror == 1);
    CHECK(c.callbacks == c.stop_gate);  // Restart repeats nothing after it
  }
  // The gradient-based drivers return f at the final point.
  if (m != kRosen) CHECK(Same(result, PureValue(c.x)));
  // Which providers each method may use.
  if (m == kRosen) CHECK(c.grad_calls == 0);
  if (m != kNewton) CHECK(c.hesse_calls == 0);

  if (c.stop_gate == 0) {
    // Stopped before it began: one evaluation at the start point, one gate.
    CHECK(c.evaluations == 1);
    CHECK(c.callbacks == 1);
    CHECK(iteration == 0);
    CHECK(minerror == 1);
    CHECK(SamePoint(c.x, c.x0.data(), n));
    CHECK(Same(result, PureValue(c.x0.data())));
    CHECK(c.grad_calls == 0 && c.hesse_calls == 0);
  } else if (n == 0) {
    // Nothing to move: every run ends in its first iteration, by its own
    // test unless the stop arrives at that very gate; Restart's second run
    // returns the same value.
    const long long runs = !restart || c.stop_gate == 1 ? 1 : 2;
    const bool stopped = c.stop_gate >= 1 && c.stop_gate <= runs;
    CHECK(c.evaluations == runs);
    CHECK(c.callbacks == runs);
    CHECK(iteration == (stopped ? 0 : 1));
    CHECK(minerror == (stopped ? 1 : 0));
    CHECK(Same(result, PureValue(c.x)));
  }
  if (n > 0 && m != kRosen && c.stop_gate != 0 &&
      (c.grad_mode == kZeroGrad || (m == kNewton && c.hesse_mode == kZeroDiagonalHesse))) {
    // A zero gradient, or a Hessian without a usable diagonal pivot, ends
    // the first iteration of every run where it starts.
    CHECK(SamePoint(c.x, c.x0.data(), n));
    CHECK(Same(result, PureValue(c.x0.data())));
    CHECK(iteration <= 1);
    if (m == kNewton && c.hesse_mode == kZeroDiagonalHesse) CHECK(c.grad_calls == 0);
  }

  if (restart && c.wrapper) {
    const std::size_t runs = c.results.size();
    CHECK(runs >= 1);
    CHECK(Same(result, c.results.back()));
    if (c.stopped_after[0]) CHECK(runs == 1);
    // Every repetition was due: the results before it differed and no stop
    // was set; the last run ended the repetition by an equal result (or a
    // NaN) or by the stop flag.
    for (std::size_t j = 1; j + 1 < runs; ++j) {
      CHECK(Unequal(c.results[j - 1], c.results[j]));
      CHECK(!c.stopped_after[j]);
    }
    if (runs >= 2)
      CHECK(!Unequal(c.results[runs - 2], c.results[runs - 1]) || c.stopped_after[runs - 1]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Decode(data, size);
  Context &c = ctx;
  static const bool verbose = std::getenv("VALLEY_FUZZ_VERBOSE") != nullptr;
  if (verbose) Describe(stdout);

  // Every input starts from the run state as a fresh process has it.
  AllowMinimize();
  SetMaxIteration(c.limit);
  SetMinimizeCallBack(Callback);
  SetGrad(c.grad_mode == kLibraryGrad ? CountingGrad : FuzzGrad);
  SetHesse(c.hesse_mode == kLibraryHesse ? CountingHesse : FuzzHesse);
  if (c.stop_gate == 0) StopMinimize();

  // Exactly n doubles, so that any access past them is an ASan report.
  c.x = new double[c.n];
  for (int i = 0; i < c.n; ++i) c.x[i] = c.x0[i];
  c.value_is_fx = EffectiveMethod() != kRosen;

  const FpEnv env = SaveEnv();
  bool threw = false, gate_threw = false;
  double result = 0;
  try {
    result = Run();
  } catch (const ObjectiveThrow &) {
    threw = true;
  } catch (const CallbackThrow &) {
    threw = gate_threw = true;
  }
  CheckEnv(env);
  if (verbose)
    std::printf("%s: result %.17g, iteration %d, minerror %d, %lld evaluations, %lld gates\n",
                threw ? "threw" : "returned", result, iteration, minerror, c.evaluations,
                c.callbacks);

  if (threw) {
    // The exception passed through unchanged, and the run state is what the
    // last gate left: a throw inside the callback comes before that gate's
    // count, one from the objective after it.
    CHECK(minerror == 0);
    if (gate_threw) {
      CHECK(c.callbacks == c.stop_gate);
      CHECK(iteration == c.run_callbacks - 1);
    } else if (c.method != kRestart || c.wrapper) {
      CHECK(iteration == c.run_callbacks);
    } else {
      // The throw may come from the first evaluation of a repetition,
      // before its first gate.
      CHECK(iteration == c.run_callbacks || iteration == 0);
    }
  } else {
    CheckEnd(result);
  }

  delete[] c.x;
  c.x = nullptr;
  AllowMinimize();
  SetMaxIteration(0);
  SetMinimizeCallBack(nullptr);
  SetGrad(Grad);
  SetHesse(Hesse);
  return 0;
}
