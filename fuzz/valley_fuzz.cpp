// libFuzzer target for every minimisation entry point of valley: the legacy
// exports and valley_minimize.
//
// Each input describes one complete run: a method, its dimension, a start
// point, the two tolerances, the iteration limit, a stop request (or a throw)
// at some gate, an objective and the gradient and Hessian providers; for
// valley_minimize also the rest of its options. The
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
// valley_minimize gets the same objective and providers through its data
// pointer, and its options from the bytes: every valley_method (and unknown
// ones), tolerances of every kind, the exact iteration limit, an evaluation
// budget, the differences, restart and its bound on the runs, a stop flag,
// L-BFGS's memory, a step limit, a metric array, a final-gradient array, a
// progress callback that at gate k returns a positive or a negative value,
// sets the stop flag or throws, and a step callback that answers the same
// ways at its k-th call; and the size of the host's struct: the whole of
// it, one cut after a field (an older host's, which must read as the
// defaults for the rest; it lies in storage of exactly that size), or a
// size no struct has. Invalid calls (a negative n, an unknown method or
// differences, negative limits, memory or max_runs, a null x, restart with
// solve, a NaN tol_g, a bad size) are fed too.
// The bounded runs (L-BFGS-B, and solve given bounds) are held to the box
// (CheckBox): every point the objective and the host's gradient are given
// lies in it, and so does the point returned, however the call ended; a
// start outside is projected; a box of one point is one evaluation, ended
// converged by its own end; the projected gradient is the measure of
// their gradient test and final check (recomputed from the host's
// gradient); a fixed variable's final gradient from differences is NaN;
// and their ends are their tests' and the gates'.
// CheckApi holds every call to the rules of docs/c-api.md, reading which
// ends are whose, which methods hand out a metric and which arguments are
// refused from the library's own tables and valley_check: the status is the
// result's and one a call returns; INVALID_ARGUMENT exactly where
// valley_check refuses (or x is null), with its message, and then nothing
// evaluated and x, the metric and the final gradient left alone; the
// message terminated, never empty, and the status's sentence; the counters
// equal the calls the harness counted; CONVERGED only at a finite point
// with a measure within tol_g (recomputed from the host's gradient where
// there is one); NON_FINITE exactly where the value or a coordinate is not
// finite; every gate end (limit, budget, stop, stop flag, callback error)
// the one the gates show, with nothing evaluated after it but the final
// gradient; the stop flag's own end, at a gate or between two runs of
// restart; restart's runs within max_runs, each due, and ITERATION_LIMIT
// exactly where the bound cut a repetition that had not settled; the
// gradient-test end of the strong Wolfe drivers (BFGS, L-BFGS, nonlinear
// CG, Newton-CG) converged with their own measure (recomputed from the same
// differences); their every step strictly lower and finite (nonlinear CG's
// and Newton-CG's host gradient never taken at a trial or probe that is not
// finite), and no end but their tests' and the gates'; Newton-CG's curvature from hessp (at the
// iterate, counted with the Hessians), else the host's Hessian, else
// differences of gradients, never more than a pass of its loop allows; the
// metric written only by its methods; the final gradient
// NaN where there is no final point and otherwise the host's gradient or
// the exported differences there, bit for bit; and the legacy run state
// untouched.
//
// Bounding the work of one input. A pure objective and a hard cap were
// chosen over an objective that turns to NaN after a budget: a NaN budget
// would quietly end exactly the runaway loops (a search that never stops
// doubling, a driver that never ends) that the fuzzer is here to find.
// Instead every input is given a finite number of gates: either the
// iteration limit is between 1 and 50, or the callback stops the run at gate
// k <= 64 (forced to gate 64 when the bytes ask for no stop but the limit is
// absent, out of that range, or the method is Restart, whose repetitions end
// only on equal results or the stop flag). valley_minimize is bounded the
// same way, through max_iterations or its progress callback (which counts
// the gates of every run of restart and every stage of solve), and under
// restart also by max_runs runs of at most limit + 1 gates each where that
// product is at most 64; its budget is not relied on as a bound. Solve's three stages take at most 3·50
// limited iterations. Within a gate the library bounds
// the evaluations: a line search makes at most 2100 (2098 doublings from the
// least subnormal step to overflow, or 22 on the contraction side), a
// Rosenbrock search along one direction at most 30 probes plus about 2100
// expansion steps and one parabola point, a gradient 2n and a Hessian
// 4n^2 - n, a strong Wolfe search 20 trials with a gradient each (Newton-CG
// two searches, and 2n products each a gradient or a hessp call). With n <= 8 the costliest iteration is a quasi-Newton cycle of
// 2n + 2 = 18 line searches and gradients, about 38 000 evaluations, so 65
// gates allow some 2.5 million. Reaching kEvaluationCap (5 million, twice
// that) therefore means a loop the library's bounds do not account for, and
// the target aborts instead of stopping the run quietly, which would hide it.
//
// Input format, read front to back (bytes past the end read as 0):
//   [0]  method: byte % 16 -> Rosen, CGrad, Reeves, Pshenichny, SDescent,
//        QuasiNewton, Davidon, Fletcher, Broyden, Newton, Restart; 11 .. 15
//        valley_minimize (its differences from the legacy layout below)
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
// valley_minimize reads the same bytes, with these differences:
//   [1]  valley_method: byte % 12, 11 meaning one past L-BFGS (kMethodsPastLbfgs:
//        nonlinear CG, Newton-CG, an unknown one or L-BFGS-B, by (byte / 12) % 4)
//   [2]  >= 240: a negative n (kBadDimensions); otherwise byte % 9
//   [5]  max_iterations (negative ones are invalid)
//   [6]  stop gate as above; k = 0 sets the stop flag before the call
//   [7]  bits 0-1: the callback's answer at gate k: a positive value, a
//        negative value, valley_request_stop, a throw; bit 2: no progress
//        callback where the limit alone bounds the run; bit 3: the answer
//        is INT_MAX / INT_MIN instead of 1 / -1
//   [11] gradient, [12] Hessian: 0 none (differences), else the host's, with
//        the provider modes above
//   and after [14], before the value table:
//   [15] tol_g: tolerance palette (tol_x, tol_f come from [3], [4])
//   [16] max_evaluations: byte % 16 into kBudgets (15: 8 raw bytes)
//   [17] bits 0-1: differences FIXED, SCALED, FORWARD, unknown; bit 2:
//        restart; bit 3: x null; bit 4: no stop flag (unless one is needed);
//        bits 5-7: memory, index into kMemories (negative ones are invalid)
//   [18] bits 0-3: max_steps, index into kStepLimits (15: 8 raw bytes
//        follow); bit 4: a step callback; bits 5-6: its answer at its call
//        k, as the progress callback's answers; bit 7: a metric array
//   [19] k: byte % 32, 0 meaning the step callback never answers
//   and after the coordinates' bytes (an input that ends before them has
//   the defaults):
//   [t0] max_runs: byte % 16 into kMaxRuns (negative ones are invalid)
//   [t1] bit 0: a final-gradient array; bits 1-5, % 32: the size of the
//        host's struct: 0 the whole, 1 .. 17 kCuts (moved later where the
//        cut would take away what bounds the run), 18 .. 21 kBadSizes,
//        22 a struct without hessp (the one before it was appended), the
//        rest the whole
//   [t2] hessp: byte % 6, 0 none, else the product of the Hessian of that
//        Hessian provider mode with the vector
//   [t3] bounds: bit 0 a lower array, bit 1 an upper array, given to
//        L-BFGS-B and solve; bit 2 given to the other methods too (which
//        refuse them)
//   [t4 .. t4 + n - 1] per coordinate: the lower bound from the low four
//        bits, the upper from the high four, into kBounds (some of which
//        are refused: NaN, a lower +inf, an upper -inf, crossed bounds)
#include <cfenv>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "valley.h"
#include "valley_api.h"

// fuzz/any_method.c: the calls with the method as an int.
extern "C" valley_status fuzz_minimize(int method, valley_objective f, void *data, double *x,
                                       int n, const valley_options *options,
                                       valley_result *result);
extern "C" valley_status fuzz_check(int method, int n, const valley_options *options,
                                    valley_result *result);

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
  std::int64_t RawInt64() {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= std::uint64_t{Byte()} << (8 * i);
    std::int64_t v;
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

// valley_minimize: methods beyond the enum, negative dimensions, budgets and
// differences, to reach the argument check from every side.
// (Unknown values stay within the range the C++ enumerations can hold: a
// C++ caller cannot form any other without undefined behaviour.)
// The numbers past L-BFGS that byte [1] reaches: nonlinear CG and Newton-CG,
// then two that no valley_method has (the same numbers, 11, 12, 15 and 13,
// as before those methods were added, so that every input selects what it
// always did).
// VALLEY_LBFGSB (13) is the last: its bounds come from the bytes after
// the coordinates' ([t3] on).
const int kMethodsPastLbfgs[4] = {VALLEY_NONLINEAR_CG, VALLEY_NEWTON_CG, 15, VALLEY_LBFGSB};
// Bounds: none, ordinary ones on either side, equal ones (where a lower and
// an upper pick the same), huge and tiny ones, and the refused kinds.
const double kBounds[16] = {-kInf, -1.0, 0.0,   0.5,  1.0,   2.0,    -3.0,  1e8,
                            -1e300, kNaN, kInf,  -0.0, 1e-8, 5e-324, 3.0,  -1e-8};
const int kBadDimensions[4] = {-1, -2, -kMaxN, INT_MIN};
const long long kBudgets[15] = {0,    1,         2,         5,         10,
                                30,   100,       1000,      10'000,    100'000,
                                -1,   LLONG_MIN, LLONG_MAX, 3,         50};
// L-BFGS pairs: 0 is the default, the negative ones invalid for every method;
// INT_MAX is valid and must cost no more than the pairs actually held.
const int kMemories[8] = {0, 1, 2, 8, 50, INT_MAX, -1, INT_MIN};
const long long kStepLimits[15] = {0, 0, 0, 0, 1, 2, 3, 5, 10, 30, -1, LLONG_MIN, LLONG_MAX, 0, 100};
const int kDifferences[4] = {VALLEY_DIFFERENCES_FIXED, VALLEY_DIFFERENCES_SCALED,
                             VALLEY_DIFFERENCES_FORWARD, 3};
// Restart's bound on its runs: mostly small ones that cut a repetition, the
// default (0), and the negative ones that are refused.
const int kMaxRuns[16] = {0, 1, 2, 3, 4, 6, 10, 0, -1, INT_MIN, INT_MAX, 0, 1, 2, 1, 3};

// The end of a field of valley_options: a struct of that size is one that a
// host built before the fields after it were appended.
#define VALLEY_END_OF(field) (offsetof(valley_options, field) + sizeof(valley_options{}.field))
// Where a host's shorter struct may end: after each field from tol_g on,
// and where an int field is followed by padding, after that padding too.
const std::size_t kCuts[17] = {
    VALLEY_END_OF(tol_g),          VALLEY_END_OF(max_iterations),
    offsetof(valley_options, max_evaluations), VALLEY_END_OF(max_evaluations),
    VALLEY_END_OF(gradient),       VALLEY_END_OF(hessian),
    VALLEY_END_OF(differences),    offsetof(valley_options, progress),
    VALLEY_END_OF(progress),       VALLEY_END_OF(restart),
    offsetof(valley_options, stop), VALLEY_END_OF(stop),
    VALLEY_END_OF(metric),         VALLEY_END_OF(step),
    VALLEY_END_OF(max_steps),      VALLEY_END_OF(memory),
    VALLEY_END_OF(max_runs)};
// Sizes that no version of the struct has: none at all, one inside a field,
// one byte short of this struct, and a newer host's longer one.
const std::size_t kBadSizes[4] = {0, 13, sizeof(valley_options) - 1, sizeof(valley_options) + 8};

double FromPalette(Reader &in, const double (&palette)[15]) {
  const unsigned i = in.Byte() % 16;
  return i == 15 ? in.RawDouble() : palette[i];
}

enum Method {
  kRosen, kCGrad, kReeves, kPshenichny, kSDescent, kQuasiNewton,
  kDavidon, kFletcher, kBroyden, kNewton, kRestart,
  kApi,  // valley_minimize, with the method and options of its own bytes
  kMethodCount
};
const char *const kMethodNames[kMethodCount] = {
    "Rosen",   "CGrad",    "Reeves",   "Pshenichny", "SDescent", "QuasiNewton",
    "Davidon", "Fletcher", "Broyden",  "Newton",     "Restart",    "valley_minimize"};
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

// What valley_minimize's progress callback answers at gate k.
enum Answer { kAnswerStop, kAnswerError, kAnswerFlag, kAnswerThrow };
const char *const kAnswerNames[4] = {"returns a positive value", "returns a negative value",
                                     "sets the stop flag", "throws"};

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

  // valley_minimize (method kApi)
  int api_method = 0;  // a valley_method, or one of kMethodsPastLbfgs
  valley_options options{};
  bool null_x = false;
  bool null_stop = false;  // no stop flag, where none is needed
  Answer answer = kAnswerStop;
  bool extreme_answer = false;  // INT_MAX / INT_MIN instead of 1 / -1
  bool progress = true;
  int stop_flag = 0;
  // the run as the progress callback saw it
  long long run_starts = 0;  // gates at iteration 0: one per run of a method
  long long run_gates = 0;   // gates of the run in progress (or last)
  int last_iteration = -1;
  bool answered = false, objective_threw = false;
  int answer_iteration = -1;    // the iteration of the gate that answered
  long long answer_run = 0;     // and its run, counted from 1
  // the step callback
  bool step_callback = false;
  Answer step_answer = kAnswerStop;
  int step_at = 0;  // the call of the step callback that answers; 0: none
  long long step_calls = 0;
  bool step_answered = false;
  double step_bound = 0;  // BFGS family: every step lowers f below this
  // the metric array, n*n doubles, or none
  bool want_metric = false;
  double *metric = nullptr;
  // the final gradient's array, n doubles, or none
  bool want_final_gradient = false;
  // hessp: 0 none, else a Hessian provider mode whose Hessian it multiplies
  int hessp_mode = 0;
  long long hessp_calls = 0;
  // bounds: the arrays the host passes (empty: NULL), and the box the
  // library must keep to, where the call runs the bounded method
  std::vector<double> lower, upper;
  bool boxed = false;
  double box_lower[kMaxN] = {}, box_upper[kMaxN] = {};
  std::vector<double> projected_x0;  // x0 in the box
  double *final_gradient = nullptr;
  // The options as the host's struct holds them (every field the bytes
  // set) and its size; `options` above is what the library is to read of
  // them: the fields within the size, the defaults for the rest.
  valley_options host_options{};
  std::size_t options_size = sizeof(valley_options);
  int size_choice = 0;  // 0: the whole struct; 1 .. 17: kCuts; 18 .. 21: kBadSizes; 22: no hessp
  bool bad_size = false;     // a size the library must refuse
  bool runs_bound = false;   // restart's runs are bounded by max_runs (and the limit)
  // restart: the value at the first gate of each run, in order
  std::vector<double> run_start_values;
  // as of the last callback of either kind (gate or step)
  long long evaluations_at_event = 0, grad_calls_at_event = 0, hesse_calls_at_event = 0;
  long long hessp_calls_at_event = 0;
  double event_value = 0;
  double event_x[kMaxN] = {};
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
  if (c.method == kApi) {
    const valley_options &o = c.options;
    std::fprintf(out,
                 "valley_method %d (%s), tol_g %.17g, max_evaluations %lld, differences %d, "
                 "restart %d, "
                 "x %s, stop flag %s, progress %s, memory %d, max_steps %lld, metric %s\n",
                 c.api_method, valley_method_name(static_cast<valley_method>(c.api_method)), o.tol_g,
                 o.max_evaluations, static_cast<int>(o.differences), o.restart,
                 c.null_x ? "null" : "given", c.null_stop ? "none" : "given",
                 c.progress ? "given" : "none", o.memory, o.max_steps,
                 c.want_metric ? "given" : "none");
    std::fprintf(out, "max_runs %d, final gradient %s, options size %zu of %zu%s\n", o.max_runs,
                 c.want_final_gradient ? "given" : "none", c.options_size,
                 sizeof(valley_options), c.bad_size ? " (refused)" : "");
    std::fprintf(out, "hessp mode %d (%lld products so far)\n", c.hessp_mode, c.hessp_calls);
    if (!c.lower.empty() || !c.upper.empty()) {
      std::fprintf(out, "bounds%s:", c.boxed ? " (the box of the run)" : "");
      for (int i = 0; i < c.n; ++i)
        std::fprintf(out, " [%.17g, %.17g]", c.lower.empty() ? -kInf : c.lower[i],
                     c.upper.empty() ? kInf : c.upper[i]);
      std::fprintf(out, "\n");
    }
    if (c.step_callback)
      std::fprintf(out, "step callback%s%s%s\n", c.step_at > 0 ? ", at its call k: " : "",
                   c.step_at > 0 ? kAnswerNames[c.step_answer] : "",
                   c.step_at > 0 ? "" : " that never answers");
    if (c.step_callback && c.step_at > 0) std::fprintf(out, "k = %d\n", c.step_at);
    if (c.stop_gate > 0)
      std::fprintf(out, "at gate %d the callback %s%s\n", c.stop_gate, kAnswerNames[c.answer],
                   c.extreme_answer ? " (INT_MAX / INT_MIN)" : "");
  }
  if (c.stop_gate == 0)
    std::fprintf(out, "stop flag set before the call\n");
  else if (c.stop_gate > 0 && c.method != kApi)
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

// The gradient of a provider mode at x: a pure function of the point.
void ProviderGradient(int mode, const double *x, double *g, int n) {
  const Context &c = ctx;
  switch (mode) {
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

void FuzzGrad(ObjectiveFunc f, double *x, double *g, int n) {
  CheckProviderCall(f, x, n);
  if (++ctx.grad_calls > kProviderCap) Fail("gradient provider called without bound");
  ProviderGradient(ctx.grad_mode, x, g, n);
}

void CountingGrad(ObjectiveFunc f, double *x, double *g, int n) {
  CheckProviderCall(f, x, n);
  if (++ctx.grad_calls > kProviderCap) Fail("gradient provider called without bound");
  Grad(f, x, g, n);
}

// The Hessian of a provider mode at x: a pure function of the point.
void ProviderHessian(int mode, const double *x, double **H, int n) {
  const Context &c = ctx;
  switch (mode) {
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

void FuzzHesse(ObjectiveFunc f, double *x, double **H, int n) {
  CheckProviderCall(f, x, n);
  if (++ctx.hesse_calls > kProviderCap) Fail("Hessian provider called without bound");
  ProviderHessian(ctx.hesse_mode, x, H, n);
}

void CountingHesse(ObjectiveFunc f, double *x, double **H, int n) {
  CheckProviderCall(f, x, n);
  if (++ctx.hesse_calls > kProviderCap) Fail("Hessian provider called without bound");
  Hesse(f, x, H, n);
}

// ---- valley_minimize's host functions -------------------------------------

// The drivers over the strong Wolfe search: BFGS, L-BFGS, nonlinear CG,
// Newton-CG, and solve, whose stages that step are L-BFGS. Every accepted
// step lowers f strictly to a finite value; each run makes its tests
// (the gradient test, a zero gradient) before its gate, so it may end at
// its start point without any gate, and only these have a gradient test.
// (No column of the method table says this.)
bool WolfeFamily(int m) {
  return m == VALLEY_BFGS || m == VALLEY_LBFGS || m == VALLEY_SOLVE ||
         m == VALLEY_NONLINEAR_CG || m == VALLEY_NEWTON_CG;
}

// Whether x lies in the box of a bounded run (a NaN coordinate does not).
// A coordinate without a bound on either side has nothing to be outside
// of (L-BFGS-B without bound arrays takes a NaN start, as L-BFGS does).
bool InBox(const double *x) {
  const Context &c = ctx;
  for (int i = 0; i < c.n; ++i) {
    if (c.box_lower[i] == -kInf && c.box_upper[i] == kInf) continue;
    if (!(x[i] >= c.box_lower[i] && x[i] <= c.box_upper[i])) return false;
  }
  return true;
}

// |P(x - g) - x|_inf of the box, NaN where a component of g is: the bounded
// method's measure, written out from its definition.
double ProjectedMeasure(const double *x, const double *g) {
  const Context &c = ctx;
  double largest = 0.0;
  for (int i = 0; i < c.n; ++i) {
    if (std::isnan(g[i])) return kNaN;
    double p = g[i];
    if (g[i] > 0) p = std::min(g[i], x[i] - c.box_lower[i]);
    if (g[i] < 0) p = std::max(g[i], x[i] - c.box_upper[i]);
    largest = std::max(largest, std::fabs(p));
  }
  return largest;
}

bool Fixed(int i) { return !(ctx.box_lower[i] < ctx.box_upper[i]); }
bool AllFixed() {
  for (int i = 0; i < ctx.n; ++i)
    if (!Fixed(i)) return false;
  return ctx.n > 0;
}
int FreeCount() {
  int free = 0;
  for (int i = 0; i < ctx.n; ++i) free += !Fixed(i);
  return free;
}

// Newton-CG's products by differences of gradients: neither hessp nor the
// host's Hessian is read.
bool GradientProducts() {
  return ctx.api_method == VALLEY_NEWTON_CG && !ctx.options.hessp && !ctx.options.hessian;
}

// The same pure functions, reached through the data pointer, which must be
// the one the harness passed.

double VALLEY_CALL ApiObjective(const double *x, int n, void *data) {
  CHECK(data == &ctx);
  CHECK(n == ctx.n);
  if (++ctx.evaluations > kEvaluationCap)
    Fail("evaluation cap exceeded: a loop the termination bounds do not allow");
  // A bounded run evaluates inside its box only (the start projected
  // first, every difference and trial kept in).
  if (ctx.boxed) CHECK(InBox(x));
  if (ctx.throw_at != 0 && ctx.evaluations == ctx.throw_at) {
    ctx.objective_threw = true;
    throw ObjectiveThrow{};
  }
  return PureValue(x);
}

// Each host function checks that the options the library reads hold it: a
// struct cut before its field leaves it out, and a library that read past
// the size would call it.
void VALLEY_CALL ApiGradient(const double *x, double *g, int n, void *data) {
  CHECK(data == &ctx);
  CHECK(n == ctx.n);
  CHECK(ctx.options.gradient != nullptr);
  if (++ctx.grad_calls > kProviderCap) Fail("gradient provider called without bound");
  // The strong Wolfe drivers take the gradient at their point (the
  // caller's array: at a run's start, and in the final check) or at a trial
  // of the line search, which gets one only where its value fell below the
  // point's to a finite value; the point moves only after the search.
  // Newton-CG without the host's curvature also takes gradients at probes
  // beside its point, for the differences of its products. Nonlinear CG and
  // Newton-CG hand the host neither a trial nor a probe that is not finite
  // (BFGS's own search does evaluate such a trial: from a start point with
  // an infinite coordinate every trial has one).
  const int m = ctx.api_method;
  if (ctx.boxed) CHECK(InBox(x));
  // The verdict's Hessian at the end point takes the host's gradient there
  // and beside it, one coordinate moved by sqrt(eps)·max(1, |x_j|).
  auto beside_end = [&] {
    int moved = 0;
    for (int i = 0; i < n; ++i) {
      if (Same(x[i], ctx.x[i])) continue;
      const double h = std::sqrt(std::numeric_limits<double>::epsilon()) *
                       std::max(1.0, std::fabs(ctx.x[i]));
      if (!Same(x[i], ctx.x[i] + h)) return false;
      ++moved;
    }
    return moved == 1;
  };
  if (WolfeFamily(m) && x != ctx.x && !beside_end()) {
    if (m == VALLEY_NONLINEAR_CG || m == VALLEY_NEWTON_CG)
      for (int i = 0; i < n; ++i) CHECK(std::isfinite(x[i]));
    if (!GradientProducts()) {
      const double trial = PureValue(x), here = PureValue(ctx.x);
      CHECK(std::isfinite(trial) && trial < here);
    }
  }
  ProviderGradient(ctx.grad_mode, x, g, n);
}

void VALLEY_CALL ApiHessian(const double *x, double *h, int n, void *data) {
  CHECK(data == &ctx);
  CHECK(n == ctx.n);
  CHECK(ctx.options.hessian != nullptr);
  if (++ctx.hesse_calls > kProviderCap) Fail("Hessian provider called without bound");
  // Newton-CG takes the host's Hessian only where hessp is not given, once
  // per iterate, before its search moves the point.
  if (ctx.api_method == VALLEY_NEWTON_CG) {
    CHECK(ctx.options.hessp == nullptr);
    CHECK(SamePoint(x, ctx.x, n));
  }
  double *rows[kMaxN];
  for (int i = 0; i < n; ++i) rows[i] = h + static_cast<std::ptrdiff_t>(i) * n;
  ProviderHessian(ctx.hesse_mode, x, rows, n);
}

// hessp: the Hessian of a provider mode at x times v. Only Newton-CG calls
// it, at most 2 max(n, 1) times per iterate, at the iterate (a copy of it:
// the search has not moved the caller's array yet).
void VALLEY_CALL ApiHessp(const double *x, const double *v, double *hv, int n, void *data) {
  Context &c = ctx;
  CHECK(data == &ctx);
  CHECK(n == c.n);
  CHECK(c.options.hessp != nullptr);
  CHECK(c.api_method == VALLEY_NEWTON_CG);
  CHECK(n > 0);  // no product is needed without a variable
  if (++c.hessp_calls > kProviderCap) Fail("hessp called without bound");
  CHECK(SamePoint(x, c.x, n));
  CHECK(v != hv && x != hv);
  double storage[kMaxN * kMaxN];
  double *rows[kMaxN];
  for (int i = 0; i < n; ++i) rows[i] = storage + static_cast<std::ptrdiff_t>(i) * n;
  ProviderHessian(c.hessp_mode, x, rows, n);
  const std::vector<double> copy(v, v + n);  // hv may not alias v, but v is only read
  for (int i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int j = 0; j < n; ++j) sum += rows[i][j] * copy[static_cast<std::size_t>(j)];
    hv[i] = sum;
  }
  CHECK(SamePoint(v, copy.data(), n));
}

// The value valley_minimize holds for a point is the objective's there, bit
// for bit, for the gradient drivers. Rosen (alone or in solve) holds the
// value of the trial point it accepted, while its x is that point formed
// again from x and the step, which may round to a neighbour: on the
// overlaid objectives a neighbour has an unrelated value, so Rosen is not
// held to this.
void CheckApiValue(double value, const double *x) {
  if (ctx.value_is_fx) CHECK(Same(value, PureValue(x)));
}

// The objective without the counting, for recomputing a gradient.
double LegacyPure(double *x) { return PureValue(x); }


// What the host saw at its last callback, gate or step: a run that a
// callback's answer or a limit ended evaluates nothing after it.
void RecordEvent(const valley_progress *p) {
  Context &c = ctx;
  c.evaluations_at_event = c.evaluations;
  c.grad_calls_at_event = c.grad_calls;
  c.hesse_calls_at_event = c.hesse_calls;
  c.hessp_calls_at_event = c.hessp_calls;
  c.event_value = p->value;
  if (c.n > 0) std::memcpy(c.event_x, p->x, sizeof(double) * static_cast<std::size_t>(c.n));
}

int VALLEY_CALL ApiProgress(const valley_progress *p, void *data) {
  Context &c = ctx;
  CHECK(data == &ctx);
  CHECK(c.options.progress != nullptr);
  if (++c.callbacks > kGateCap) Fail("gates without bound");
  CHECK(p->x == c.x);  // the caller's array, never a scratch copy
  CHECK(p->n == c.n);
  CHECK(p->evaluations == c.evaluations);
  CHECK(p->iteration >= 0);
  if (p->iteration == 0) {
    ++c.run_starts;
    c.run_gates = 0;
    if (c.run_start_values.size() < static_cast<std::size_t>(kGateCap))
      c.run_start_values.push_back(p->value);
  } else {
    // Within a run the gates count up one by one, and the gate before this
    // one let its iteration begin: neither the limit nor the budget had
    // been reached there.
    CHECK(c.run_gates > 0);
    CHECK(p->iteration == c.last_iteration + 1);
    if (c.options.max_iterations > 0) CHECK(c.last_iteration < c.options.max_iterations);
    if (c.options.max_evaluations > 0)
      CHECK(c.evaluations_at_last < c.options.max_evaluations);
  }
  // Per run, and per stage of solve, each of which has the caller's limit.
  if (c.options.max_iterations > 0) CHECK(p->iteration <= c.options.max_iterations);
  ++c.run_gates;
  c.last_iteration = p->iteration;
  c.last_value = p->value;
  if (c.n > 0) std::memcpy(c.last_x, p->x, sizeof(double) * static_cast<std::size_t>(c.n));
  c.evaluations_at_last = c.evaluations;
  c.grad_calls_at_last = c.grad_calls;
  c.hesse_calls_at_last = c.hesse_calls;
  RecordEvent(p);
  CheckApiValue(p->value, p->x);
  if (c.callbacks != c.stop_gate) return 0;
  c.answered = true;
  c.answer_iteration = p->iteration;
  c.answer_run = c.run_starts;
  switch (c.answer) {
    case kAnswerStop: return c.extreme_answer ? INT_MAX : 1;
    case kAnswerError: return c.extreme_answer ? INT_MIN : -1;
    case kAnswerFlag: valley_request_stop(&c.stop_flag); return 0;
    default: throw CallbackThrow{};
  }
}

// The step callback: after every accepted step of a gradient-based method,
// with the new point (the caller's array) and its value, the steps of the
// call so far as the iteration.
int VALLEY_CALL ApiStep(const valley_progress *p, void *data) {
  Context &c = ctx;
  CHECK(data == &ctx);
  CHECK(c.options.step != nullptr);
  // Only the methods whose row says steps report them, and solve, whose
  // L-BFGS stages do (its row does not say steps: not all of its are).
  CHECK(c.api_method == VALLEY_SOLVE ||
        valley_method_describe(static_cast<valley_method>(c.api_method))->steps);
  if (++c.step_calls > kGateCap * 100) Fail("steps without bound");
  CHECK(p->x == c.x);
  CHECK(p->n == c.n);
  CHECK(p->evaluations == c.evaluations);
  CHECK(p->iteration == std::min<long long>(c.step_calls, INT_MAX));
  if (c.options.max_steps > 0) CHECK(c.step_calls <= c.options.max_steps);
  // Solve steps only in its L-BFGS stages, which hold f at the point.
  CHECK(Same(p->value, PureValue(p->x)));
  if (c.boxed) CHECK(InBox(p->x));
  if (WolfeFamily(c.api_method) || c.boxed) {
    // Below the start value and every earlier step's, also across the runs
    // of restart and the stages of solve, each of which starts where the
    // one before it ended.
    CHECK(std::isfinite(p->value));
    CHECK(p->value < c.step_bound);
    c.step_bound = p->value;
  }
  RecordEvent(p);
  if (c.step_calls != c.step_at) return 0;
  c.step_answered = true;
  switch (c.step_answer) {
    case kAnswerStop: return 1;
    case kAnswerError: return -1;
    case kAnswerFlag: valley_request_stop(&c.stop_flag); return 0;
    default: throw CallbackThrow{};
  }
}

// The legacy run state, which no run of valley_minimize may read or write:
// set to values no legacy run leaves, with providers that fail when called.
void LegacyCalled(double, double *, int) { Fail("valley_minimize called the legacy callback"); }
void LegacyGrad(ObjectiveFunc, double *, double *, int) {
  Fail("valley_minimize called the legacy gradient provider");
}
void LegacyHesse(ObjectiveFunc, double *, double **, int) {
  Fail("valley_minimize called the legacy Hessian provider");
}
constexpr int kSentinelIteration = 12345, kSentinelError = 3, kSentinelLimit = 7;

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

// The bytes of valley_minimize's own: the method from [1], a negative
// dimension from [2], and [15] .. [17] after the objective's bytes.
void DecodeApi(Reader &in, std::uint8_t sel, std::uint8_t dimension) {
  Context &c = ctx;
  c.api_method = sel % 12 < 11 ? sel % 12 : kMethodsPastLbfgs[(sel / 12) % 4];
  if (dimension >= 240) c.n = kBadDimensions[dimension % 4];
  valley_options &o = c.options;
  o.tol_g = FromPalette(in, kTolerances);
  const unsigned bi = in.Byte() % 16;
  o.max_evaluations = bi == 15 ? in.RawInt64() : kBudgets[bi];
  const std::uint8_t flags = in.Byte();
  o.differences = static_cast<valley_differences>(kDifferences[flags % 4]);
  o.restart = (flags & 4) != 0;
  c.null_x = (flags & 8) != 0;
  c.null_stop = (flags & 16) != 0;
  o.memory = kMemories[flags >> 5];
  const std::uint8_t steps = in.Byte();
  const unsigned si = steps % 16;
  o.max_steps = si == 15 ? in.RawInt64() : kStepLimits[si];
  c.step_callback = (steps & 16) != 0;
  c.step_answer = static_cast<Answer>((steps >> 5) & 3);
  c.want_metric = (steps & 128) != 0;
  c.step_at = in.Byte() % 32;
}

// valley_minimize's bytes after the coordinates' (an input that ends before
// them has max_runs 0, no final gradient, the whole struct and no hessp).
void DecodeApiTail(Reader &in) {
  Context &c = ctx;
  c.options.max_runs = kMaxRuns[in.Byte() % 16];
  const std::uint8_t flags = in.Byte();
  c.want_final_gradient = (flags & 1) != 0;
  c.size_choice = (flags >> 1) % 32;
  c.hessp_mode = in.Byte() % 6;
  const std::uint8_t bounds = in.Byte();
  const bool takes_bounds = c.api_method == VALLEY_LBFGSB || c.api_method == VALLEY_SOLVE;
  if (c.n > 0 && (takes_bounds || (bounds & 4) != 0)) {
    if (bounds & 1) c.lower.assign(static_cast<std::size_t>(c.n), 0.0);
    if (bounds & 2) c.upper.assign(static_cast<std::size_t>(c.n), 0.0);
  }
  for (int i = 0; i < c.n; ++i) {
    const std::uint8_t b = in.Byte();
    if (!c.lower.empty()) c.lower[static_cast<std::size_t>(i)] = kBounds[b & 15];
    if (!c.upper.empty()) c.upper[static_cast<std::size_t>(i)] = kBounds[b >> 4];
  }
  c.options.lower = c.lower.empty() ? nullptr : c.lower.data();
  c.options.upper = c.upper.empty() ? nullptr : c.upper.data();
}

// The size of the host's struct, and what the library is to read of it. A
// cut never takes away what bounds the run (the limit, the progress
// callback that stops it, the stop flag it sets, restart's bound) nor the
// flag set before the call; it may take away everything else, which the
// library must then read as the defaults.
void ApplySize() {
  Context &c = ctx;
  c.host_options = c.options;
  std::size_t size = sizeof(valley_options);
  if (c.size_choice >= 1 && c.size_choice <= 17) {
    size = kCuts[c.size_choice - 1];
    if (c.stop_gate > 0)
      size = std::max(size, VALLEY_END_OF(progress));
    else
      size = std::max(size, VALLEY_END_OF(max_iterations));
    if (c.stop_gate == 0 || (c.stop_gate > 0 && c.answer == kAnswerFlag))
      size = std::max(size, VALLEY_END_OF(stop));
    if (c.runs_bound && c.stop_gate <= 0) size = std::max(size, VALLEY_END_OF(max_runs));
  } else if (c.size_choice >= 18 && c.size_choice <= 21) {
    size = kBadSizes[c.size_choice - 18];
    c.bad_size = true;
  } else if (c.size_choice == 22) {
    size = VALLEY_END_OF(final_gradient);  // a host from before hessp
  }
  c.options_size = size;
  c.host_options.size = size;
  if (c.bad_size) return;  // refused: nothing is read but the size
  valley_options read;
  valley_options_init(&read);
  std::memcpy(static_cast<void *>(&read), &c.host_options, size);
  read.size = sizeof read;
  c.options = read;
  // What the harness expects to be called follows what is read.
  c.progress = read.progress != nullptr;
  c.step_callback = read.step != nullptr;
  c.null_stop = read.stop == nullptr;
  if (!read.gradient) c.grad_mode = 0;
  if (!read.hessian) c.hesse_mode = 0;
  if (!read.hessp) c.hessp_mode = 0;
  // The box of a bounded run: L-BFGS-B's (infinite where an array is not
  // given), and solve's where it is given bounds (it is unbounded
  // otherwise).
  c.boxed = c.n >= 0 && (c.api_method == VALLEY_LBFGSB ||
                         (c.api_method == VALLEY_SOLVE && (read.lower || read.upper)));
  for (int i = 0; i < c.n; ++i) {
    c.box_lower[i] = read.lower ? read.lower[i] : -kInf;
    c.box_upper[i] = read.upper ? read.upper[i] : kInf;
  }
  if (c.boxed)
    for (int i = 0; i < c.n; ++i)
      c.projected_x0.push_back(std::min(std::max(c.x0[static_cast<std::size_t>(i)], c.box_lower[i]),
                                        c.box_upper[i]));
}

// Whether the struct the library reads holds the field that ends at `end`.
bool Holds(std::size_t end) { return !ctx.bad_size && ctx.options_size >= end; }

void Decode(const std::uint8_t *data, std::size_t size) {
  Reader in{data, size};
  Context &c = ctx;
  c = Context{};
  valley_options_init(&c.options);
  const unsigned method = in.Byte() % 16;
  c.method = method < kApi ? static_cast<Method>(method) : kApi;
  const std::uint8_t sel = in.Byte();
  c.variant = static_cast<std::int8_t>(sel);
  c.inner = sel % 8;
  c.wrapper = (sel & 8) != 0;
  const std::uint8_t dimension = in.Byte();
  c.n = dimension % (kMaxN + 1);
  c.tolA = FromPalette(in, kTolerances);
  c.tolB = FromPalette(in, kTolerances);
  const unsigned li = in.Byte() % 16;
  c.limit = li == 15 ? in.RawInt() : kLimits[li];
  const std::uint8_t stop = in.Byte();
  const std::uint8_t gate_flags = in.Byte();
  c.throw_at_gate = (gate_flags & 1) != 0;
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
  if (c.method == kApi) DecodeApi(in, sel, dimension);
  for (double &v : c.table) v = FromPalette(in, kValues);
  for (int i = 0; i < c.n; ++i) {
    c.x0.push_back(FromPalette(in, kStarts));
    c.centre[i] = static_cast<int>(in.Byte() % 11) - 5;
    c.scale[i] = kScales[in.Byte() % 8];
  }
  if (c.method == kApi) DecodeApiTail(in);
  // A finite number of gates for every input (see the top of this file).
  const bool restart = c.method == kRestart || (c.method == kApi && c.options.restart);
  const bool limited = c.limit >= 1 && c.limit <= kMaxLimit;
  // valley_minimize's restart is bounded by max_runs runs of at most
  // limit + 1 gates each, kept within the gates a stop would allow.
  c.runs_bound = c.method == kApi && restart && limited && c.options.max_runs >= 1 &&
                 static_cast<long long>(c.options.max_runs) * (c.limit + 1) <= kForcedStopGate;
  const bool bounded = (!restart && limited) || c.runs_bound;
  if (stop < 192)
    c.stop_gate = stop % 64;
  else
    c.stop_gate = bounded ? -1 : kForcedStopGate;
  if (c.stop_gate == 0) c.throw_at_gate = false;
  if (c.method == kApi) {
    c.answer = static_cast<Answer>(gate_flags & 3);
    c.extreme_answer = (gate_flags & 8) != 0;
    // Without the callback only the limit bounds the gates.
    c.progress = !((gate_flags & 4) != 0 && bounded && c.stop_gate <= 0);
    valley_options &o = c.options;
    o.tol_x = c.tolA;
    o.tol_f = c.tolB;
    o.max_iterations = c.limit;
    o.gradient = c.grad_mode == 0 ? nullptr : ApiGradient;
    o.hessian = c.hesse_mode == 0 ? nullptr : ApiHessian;
    o.hessp = c.hessp_mode == 0 ? nullptr : ApiHessp;
    o.progress = c.progress ? ApiProgress : nullptr;
    o.step = c.step_callback ? ApiStep : nullptr;
    const bool flag_needed = c.stop_gate == 0 || (c.stop_gate > 0 && c.answer == kAnswerFlag) ||
                             (c.step_callback && c.step_at > 0 && c.step_answer == kAnswerFlag);
    if (flag_needed) c.null_stop = false;
    o.stop = c.null_stop ? nullptr : &c.stop_flag;
    ApplySize();
  }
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


// ---- valley_minimize ------------------------------------------------------
// Which ends are whose, which methods hand out a metric and which
// arguments are refused come from the library's own tables and
// valley_check; the properties below hold the calls to them.

valley_end_kind KindOf(valley_end e) {
  const valley_end_info *info = valley_end_describe(e);
  CHECK(info != nullptr);
  return info->kind;
}
bool GateEnd(valley_end e) { return KindOf(e) == VALLEY_ENDED_BY_GATE; }
// The method's own tests: the final check's verdict, or the gradient test's.
bool OwnEnd(valley_end e) {
  const valley_end_kind kind = KindOf(e);
  return kind == VALLEY_ENDED_BY_TEST || kind == VALLEY_ENDED_CONVERGED;
}
bool KnownMethod(int m) { return m >= 0 && m < valley_method_count(); }
bool MetricMethod(int m) {
  return KnownMethod(m) && valley_method_describe(static_cast<valley_method>(m))->metric;
}

// A NaN with a payload no arithmetic makes: an entry that still holds it
// was not written.
constexpr std::uint64_t kMetricSentinel = 0x7ff4'dead'beef'0001ull;
bool Untouched(const double &v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits == kMetricSentinel;
}

// An array of `count` doubles (one where count < 1), each the sentinel.
double *Sentinels(long long count) {
  const std::size_t size = count > 0 ? static_cast<std::size_t>(count) : 1;
  double *v = new double[size];
  for (std::size_t i = 0; i < size; ++i) std::memcpy(&v[i], &kMetricSentinel, sizeof(double));
  return v;
}

bool AllUntouched(const double *v, long long count) {
  for (long long i = 0; i < std::max(count, 1LL); ++i)
    if (!Untouched(v[i])) return false;
  return true;
}

// A result's message: terminated within its array, and not empty.
bool Told(const valley_result &r) {
  const void *end = std::memchr(r.message, '\0', sizeof r.message);
  return end != nullptr && r.message[0] != '\0';
}

void CheckMetric(valley_status status, const valley_result &r) {
  const Context &c = ctx;
  const int n = c.n;
  if (!c.metric) return;
  // The array RunApi made: n*n doubles, one where n < 1.
  const std::size_t size =
      n > 0 ? static_cast<std::size_t>(n) * static_cast<std::size_t>(n) : 0;
  if (status == VALLEY_INVALID_ARGUMENT || !c.options.metric || !MetricMethod(c.api_method)) {
    for (std::size_t i = 0; i < std::max<std::size_t>(size, 1); ++i)
      CHECK(Untouched(c.metric[i]));
    return;
  }
  if (n == 0) CHECK(Untouched(c.metric[0]));  // no entry to write
  // However the run ended (a throw included), the method's last estimate.
  for (std::size_t i = 0; i < size; ++i) CHECK(!Untouched(c.metric[i]));
  if (c.api_method != VALLEY_BFGS) return;
  // BFGS's update is symmetric element by element, and without a step
  // there was no update: the identity.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double v = c.metric[i * n + j];
      CHECK(Same(v, c.metric[j * n + i]));
      if (r.steps == 0) CHECK(v == (i == j ? 1.0 : 0.0));
    }
}

// Whether the scaled differences at the final point are forward ones: the
// method's own gradient where its gradient test ended the run (forward for
// a FORWARD run and solve's first stage), central ones everywhere else (the
// final check's, and the one taken for the final gradient).
bool ForwardAtEnd(const valley_result &r) {
  const Context &c = ctx;
  if (r.end != VALLEY_END_GRADIENT_TEST) return false;
  return c.api_method == VALLEY_SOLVE ? r.runs == 1
                                      : c.options.differences == VALLEY_DIFFERENCES_FORWARD;
}

// The scaled differences of the pure objective at the final point, as the
// library exports them.
void DifferencesAtEnd(const valley_result &r, double *g) {
  const Context &c = ctx;
  if (c.n <= 0) return;
  std::vector<double> p(c.x, c.x + c.n);
  if (ForwardAtEnd(r))
    valley_scaled_forward_gradient(LegacyPure, p.data(), g, c.n);
  else
    valley_scaled_gradient(LegacyPure, p.data(), g, c.n);
}

// options.final_gradient: untouched where the call was refused (or the
// options read do not hold it), NaN where the point is not finite or the
// call was abandoned, and otherwise the gradient at the final point, bit
// for bit: the host's (a pure function of the point, whichever call of it
// was handed out), or the same differences the library exports.
void CheckFinalGradient(valley_status status, const valley_result &r) {
  const Context &c = ctx;
  const int n = c.n;
  if (!c.final_gradient) return;
  if (status == VALLEY_INVALID_ARGUMENT || !c.options.final_gradient || n == 0) {
    CHECK(AllUntouched(c.final_gradient, n));
    return;
  }
  if (status == VALLEY_NON_FINITE || status == VALLEY_CALLBACK_ERROR ||
      status == VALLEY_OUT_OF_MEMORY) {
    for (int i = 0; i < n; ++i) CHECK(std::isnan(c.final_gradient[i]));
    for (int i = 0; i < n; ++i) CHECK(!Untouched(c.final_gradient[i]));
    return;
  }
  double g[kMaxN] = {};
  if (c.boxed && !c.options.gradient) {
    // Differences kept in the box: a fixed variable's entry is not
    // estimated (NaN), every other one is written.
    for (int i = 0; i < n; ++i) {
      CHECK(!Untouched(c.final_gradient[i]));
      if (Fixed(i)) CHECK(std::isnan(c.final_gradient[i]));
    }
    return;
  }
  if (c.options.gradient)
    ProviderGradient(c.grad_mode, c.x, g, n);
  else
    DifferencesAtEnd(r, g);
  // Under restart a stop found between two runs hides the last run's own
  // end: where that was the gradient test of a FORWARD run, the final
  // gradient is the forward one the test passed on, whose measure is then
  // within tol_g; otherwise the central one taken for it.
  if (!c.options.gradient && c.options.restart && WolfeFamily(c.api_method) &&
      r.end == VALLEY_END_STOP_REQUEST &&
      c.options.differences == VALLEY_DIFFERENCES_FORWARD &&
      !SamePoint(c.final_gradient, g, n)) {
    std::vector<double> p(c.x, c.x + n);
    valley_scaled_forward_gradient(LegacyPure, p.data(), g, n);
    double m = 0.0;
    for (int i = 0; i < n; ++i) {
      const double v = std::fabs(g[i]) * std::max(1.0, std::fabs(c.x[i]));
      m = std::isnan(v) || std::isnan(m) ? std::numeric_limits<double>::quiet_NaN() : std::max(m, v);
    }
    CHECK(m / std::max(1.0, std::fabs(r.value)) <= c.options.tol_g);
  }
  for (int i = 0; i < n; ++i) CHECK(Same(c.final_gradient[i], g[i]));
}

// The status is the result's and one valley_minimize returns; the message
// says something and is terminated, and begins with the status's sentence
// (the refusal's rule for INVALID_ARGUMENT); where a run's end is given,
// it says that end too, except where restart's bound may have made the
// status (the message then tells of the runs instead).
void CheckMessage(valley_status status, const valley_result &r, const valley_result &check) {
  CHECK(Told(r));
  if (status == VALLEY_INVALID_ARGUMENT) {
    if (check.status == VALLEY_INVALID_ARGUMENT) CHECK(std::strcmp(r.message, check.message) == 0);
    return;
  }
  const valley_status_info *info = valley_status_describe(status);
  CHECK(std::strncmp(r.message, info->message, std::strlen(info->message)) == 0);
  const valley_options &o = ctx.options;
  const bool run_limit = status == VALLEY_ITERATION_LIMIT && o.restart &&
                         r.runs == (o.max_runs > 0 ? o.max_runs : 10000);
  if (r.end != VALLEY_END_NONE && !run_limit)
    CHECK(std::strstr(r.message, valley_end_describe(r.end)->message) != nullptr);
}

// The properties of a call of valley_minimize: its status against the rules
// of docs/c-api.md, its counters against the harness's, and its end against
// the gates the callback saw. check: valley_check's answer to the same
// arguments.
void CheckApi(valley_status status, const valley_result &r, const valley_result &check,
              const double *untouched) {
  const Context &c = ctx;
  const valley_options &o = c.options;
  const int n = c.n;
  const bool solve = c.api_method == VALLEY_SOLVE;
  const bool newton = c.api_method == VALLEY_NEWTON;
  const bool newton_cg = c.api_method == VALLEY_NEWTON_CG;
  // A method that takes no gradient (its row of the table), Rosen: its
  // only gradients are the final check's and the final gradient's.
  const bool rosen = KnownMethod(c.api_method) &&
                     !valley_method_describe(static_cast<valley_method>(c.api_method))->gradient;
  // Whether the method takes curvature at all, from its row of the table.
  const bool curvature =
      KnownMethod(c.api_method) &&
      valley_method_describe(static_cast<valley_method>(c.api_method))->hessian;
  // The strong Wolfe drivers make their tests before the gate: a run may end
  // at its start point without any gate, by its gradient test or a zero
  // gradient.
  const bool wolfe = WolfeFamily(c.api_method);
  const bool step_threw = c.step_answered && c.step_answer == kAnswerThrow;
  const bool threw = c.objective_threw || (c.answered && c.answer == kAnswerThrow) || step_threw;

  CHECK(status == r.status);
  const valley_status_info *status_info = valley_status_describe(status);
  CHECK(status_info != nullptr && status != VALLEY_NOT_RUN);
  CHECK(r.size == sizeof r);
  // Refused exactly where valley_check refuses, or for a null x, which it
  // is not given; sizes no struct has are refused.
  const bool refused = check.status == VALLEY_INVALID_ARGUMENT;
  // valley_minimize sees x, which valley_check does not: with bounds a NaN
  // start is refused.
  bool nan_start = false;
  if (!c.null_x && (o.lower || o.upper))
    for (int i = 0; i < n; ++i) nan_start = nan_start || std::isnan(c.x0[static_cast<std::size_t>(i)]);
  CHECK((status == VALLEY_INVALID_ARGUMENT) == (refused || (c.null_x && n > 0) || nan_start));
  if (c.bad_size) CHECK(refused);
  CheckMessage(status, r, check);
  CheckMetric(status, r);
  CheckFinalGradient(status, r);
  if (status == VALLEY_INVALID_ARGUMENT) {
    // Nothing ran: nothing evaluated, no callable called, x untouched.
    CHECK(c.evaluations == 0 && c.callbacks == 0 && c.grad_calls == 0 && c.hesse_calls == 0);
    CHECK(c.step_calls == 0 && c.hessp_calls == 0);
    CHECK(r.evaluations == 0 && r.gradient_calls == 0 && r.hessian_calls == 0 && r.steps == 0);
    CHECK(r.runs == 0 && r.iterations == 0 && r.end == VALLEY_END_NONE);
    CHECK(std::isnan(r.value) && std::isnan(r.gradient_measure));
    if (untouched) CHECK(SamePoint(c.x, untouched, n > 0 ? n : kMaxN));
    return;
  }
  CHECK(status != VALLEY_OUT_OF_MEMORY);  // the fuzzer's runs allocate little

  // Every call of a host function is counted, also in a run abandoned by a
  // throw.
  CHECK(r.evaluations == c.evaluations);
  if (o.gradient) CHECK(r.gradient_calls == c.grad_calls);
  if (o.hessian && newton) CHECK(r.hessian_calls == c.hesse_calls);
  // Newton-CG's curvature: hessp's products (counted as Hessians), else the
  // host's Hessian, else differences of gradients, which are gradients
  // (it never takes a Hessian by differences of values).
  if (newton_cg) {
    if (o.hessp) CHECK(r.hessian_calls == c.hessp_calls && c.hesse_calls == 0);
    else if (o.hessian) CHECK(r.hessian_calls == c.hesse_calls);
    else CHECK(r.hessian_calls == 0);
  }
  if (!curvature) CHECK(r.hessian_calls == 0 && c.hesse_calls == 0);
  if (!newton_cg) CHECK(c.hessp_calls == 0);
  if (!o.gradient) CHECK(c.grad_calls == 0);
  if (!o.hessian) CHECK(c.hesse_calls == 0);
  if (!o.hessp) CHECK(c.hessp_calls == 0);
  // Every accepted step is counted and shown to the step callback; none
  // beyond max_steps.
  if (c.step_callback) CHECK(r.steps == c.step_calls);
  if (!c.step_callback) CHECK(c.step_calls == 0);
  CHECK(r.steps >= 0);
  if (o.max_steps > 0) CHECK(r.steps <= o.max_steps);
  if (rosen) CHECK(r.steps == 0);

  // A callback error is a negative answer or a throw, and nothing else.
  const bool negative = c.answered && c.answer == kAnswerError;
  const bool step_negative = c.step_answered && c.step_answer == kAnswerError;
  const bool step_positive = c.step_answered && c.step_answer == kAnswerStop;
  const bool step_flag = c.step_answered && c.step_answer == kAnswerFlag;
  // The step callback's answer ended the run right there.
  const bool step_ended = step_negative || step_positive;
  CHECK((status == VALLEY_CALLBACK_ERROR) == (negative || threw || step_negative));
  // However a bounded run ended, its point is in the box.
  if (c.boxed) CHECK(InBox(c.x));
  if (c.answered) CHECK(c.callbacks == c.stop_gate);  // none after it
  if (c.step_answered && c.step_answer != kAnswerFlag) CHECK(c.step_calls == c.step_at);
  if (step_ended || step_threw) CHECK(!c.answered);  // nor a gate after it
  if (threw) {
    CHECK(std::isnan(r.gradient_measure));
    CHECK(std::isnan(r.value) && r.end == VALLEY_END_NONE);
    return;
  }

  // One Hessian, or at most 2 max(n, 1) products, per pass of Newton-CG's
  // loop (none at a zero gradient, so none where n = 0); a run makes at most
  // one pass more than it counts iterations (the pass whose test or gate
  // ends it), and every pass but a run's last reaches a gate.
  if (newton_cg) {
    // (The verdict may take one host Hessian more at the end point, where
    // no products came from hessp.)
    const long long per = o.hessp ? 2LL * std::max(n, 1) : 1;
    const long long verdict = o.hessp ? 0 : r.runs;
    if (!o.restart) CHECK(r.hessian_calls <= per * (r.iterations + 1LL) + verdict);
    if (c.progress) CHECK(r.hessian_calls <= per * (c.callbacks + r.runs) + verdict);
    if (n == 0) CHECK(r.hessian_calls == 0);
  }

  bool finite = std::isfinite(r.value);
  for (int i = 0; i < n; ++i) finite = finite && std::isfinite(c.x[i]);
  if (status != VALLEY_CALLBACK_ERROR) CHECK((status == VALLEY_NON_FINITE) == !finite);
  // The value is the objective's at the point left in x.
  CheckApiValue(r.value, c.x);
  // The final gradient, where one was handed out.
  const bool final_gradient =
      o.final_gradient && finite && status != VALLEY_CALLBACK_ERROR;
  // Restart: where every run opened with a gate, whose value is f where it
  // began, which is what the run before it returned (these methods return
  // f at their point), the values of the runs are known: v[k] is run k's
  // (k >= 1), r.value the last one's. The repetition settles where the last
  // two are equal (a NaN equal to anything).
  const std::vector<double> &v = c.run_start_values;
  const bool values_known = o.restart && c.value_is_fx && c.progress &&
                            v.size() == static_cast<std::size_t>(r.runs);
  const bool settled = values_known && v.size() >= 2 && !Unequal(v[v.size() - 1], r.value);

  // Statuses and ends. A run that ran says what ended it; the kind of its
  // end decides how the verdict is reached: a gate's end gives its status
  // and no check, the method's tests the final check's verdict or the
  // gradient test's, unless the point is not finite, a callback error
  // came, or restart's bound cut the repetition.
  CHECK(valley_end_describe(r.end) != nullptr);
  CHECK(r.end != VALLEY_END_NONE);
  const valley_end_kind kind = KindOf(r.end);
  CHECK(kind != VALLEY_ENDED_BY_NOTHING);
  const bool checked = status == VALLEY_CONVERGED || status == VALLEY_STALLED;
  if (checked) CHECK(OwnEnd(r.end));
  if (!checked) CHECK(std::isnan(r.gradient_measure));
  if (kind == VALLEY_ENDED_BY_GATE) CHECK(!checked);
  const int max_runs = o.max_runs > 0 ? o.max_runs : 10000;
  // restart's bound, reached: the last run's own end stays.
  const bool run_limit = status == VALLEY_ITERATION_LIMIT && OwnEnd(r.end);
  if (run_limit) CHECK(o.restart && r.runs == max_runs);
  if (OwnEnd(r.end))
    CHECK(checked || status == VALLEY_NON_FINITE || run_limit);
  // The verdict's second half may stall a gradient test's end, and says so.
  const std::string message = r.message;
  const bool decrease_said = message.find("further decrease") != std::string::npos ||
                             message.find("falls along some direction") != std::string::npos;
  if (status == VALLEY_STALLED && r.end == VALLEY_END_GRADIENT_TEST) CHECK(decrease_said);
  if (kind == VALLEY_ENDED_CONVERGED)
    CHECK(status == VALLEY_CONVERGED || status == VALLEY_NON_FINITE || run_limit ||
          (status == VALLEY_STALLED && decrease_said));
  // Only the strong Wolfe drivers have a gradient test; a run it ends is
  // converged without the final check, with the method's own measure at
  // the point, which passed tol_g. Their other ends are their value, step
  // and zero-gradient tests, a failed search, and the gates.
  const bool boxed = c.boxed;
  if (!wolfe && !boxed) CHECK(r.end != VALLEY_END_GRADIENT_TEST);
  if (!boxed) CHECK(r.end != VALLEY_END_ALL_FIXED);
  // The bounded method's ends: its tests, a box of one point, the gates.
  if (boxed)
    CHECK(r.end == VALLEY_END_GRADIENT_TEST || r.end == VALLEY_END_VALUE_TEST ||
          r.end == VALLEY_END_STEP_TEST || r.end == VALLEY_END_ZERO_GRADIENT ||
          r.end == VALLEY_END_LINE_SEARCH || r.end == VALLEY_END_ALL_FIXED || GateEnd(r.end));
  if (wolfe && !solve)
    CHECK(r.end == VALLEY_END_GRADIENT_TEST || r.end == VALLEY_END_VALUE_TEST ||
          r.end == VALLEY_END_STEP_TEST || r.end == VALLEY_END_ZERO_GRADIENT ||
          r.end == VALLEY_END_LINE_SEARCH || GateEnd(r.end));
  if (r.end == VALLEY_END_GRADIENT_TEST && status == VALLEY_CONVERGED)
    CHECK(r.gradient_measure >= 0 && r.gradient_measure <= o.tol_g);
  // With the host's gradient the check is the first-order test alone. With
  // differences a converged point may instead pass by its Newton decreases
  // (the measure is then above tol_g but a number), and a stalled one may
  // fail by a probe that found the value falling (the measure may then be
  // small).
  if (status == VALLEY_CONVERGED) {
    CHECK(finite);
    CHECK(!std::isnan(r.gradient_measure));
    // (A box of one point converges with a measure of 0 whatever tol_g;
    // a gradient above tol_g converges only where the Hessian promises no
    // decrease above tol_g^2, which the message says, for n <= 12 and the
    // library's own measure.)
    if (o.gradient && r.end != VALLEY_END_ALL_FIXED && !(r.gradient_measure <= o.tol_g)) {
      CHECK(message.find("promises no decrease above") != std::string::npos);
      CHECK(n <= 12 && o.gradient_norm == 0 && o.tol_g > 0);
    }
  }
  // A stalled end whose gradient passed says what decrease remains.
  if (status == VALLEY_STALLED && o.gradient && r.gradient_measure <= o.tol_g && !boxed)
    CHECK(decrease_said);
  if (status == VALLEY_STALLED && o.gradient && boxed)
    CHECK(!(r.gradient_measure <= o.tol_g) || decrease_said);
  if (checked && boxed) {
    // The bounded method's measure is the projected gradient's, from the
    // host's gradient where it gives one; the differences' estimate passes
    // tol_g where the gradient test ended the run; a box of one point
    // measures 0 without a gradient.
    if (r.end == VALLEY_END_ALL_FIXED) {
      CHECK(r.gradient_measure == 0.0 && status == VALLEY_CONVERGED);
    } else if (o.gradient) {
      double g[kMaxN] = {};
      ProviderGradient(c.grad_mode, c.x, g, n);
      CHECK(Same(r.gradient_measure, ProjectedMeasure(c.x, g)));
    } else if (r.end == VALLEY_END_GRADIENT_TEST) {
      CHECK(r.gradient_measure <= o.tol_g);
    }
    // (Without a finite bound the verdict's second half applies, and says
    // what stalled a point whose gradient passed.)
    if (status == VALLEY_STALLED) CHECK(!(r.gradient_measure <= o.tol_g) || decrease_said);
  }
  if (checked && o.gradient && !boxed) {
    // With the host's gradient the measure (of the check, or of the
    // gradient test, whose gradient is the host's too) follows from the
    // (pure) gradient at the final point.
    double g[kMaxN] = {};
    ProviderGradient(c.grad_mode, c.x, g, n);
    // The largest term; a NaN term makes the measure NaN.
    double m = 0.0;
    for (int i = 0; i < n; ++i) {
      const double v = std::fabs(g[i]) * std::max(1.0, std::fabs(c.x[i]));
      m = std::isnan(v) || std::isnan(m) ? std::numeric_limits<double>::quiet_NaN() : std::max(m, v);
    }
    CHECK(Same(r.gradient_measure, m / std::max(1.0, std::fabs(r.value))));
  }
  if (checked && !o.gradient) CHECK(std::isnan(r.gradient_measure) || r.gradient_measure >= 0);
  if (status == VALLEY_CONVERGED && r.end == VALLEY_END_GRADIENT_TEST && !o.gradient && !boxed) {
    // The method's own gradient was taken at this very point by the scaled
    // differences that the library also exports: forward or central ones,
    // which for solve depends on the stage whose end stands (its second
    // start may leave the first stage's).
    auto measure_of = [&](bool forward) {
      double g[kMaxN] = {};
      std::vector<double> p(c.x, c.x + n);
      if (n > 0) {
        if (forward)
          valley_scaled_forward_gradient(LegacyPure, p.data(), g, n);
        else
          valley_scaled_gradient(LegacyPure, p.data(), g, n);
      }
      double m = 0.0;
      for (int i = 0; i < n; ++i) {
        const double v = std::fabs(g[i]) * std::max(1.0, std::fabs(c.x[i]));
        m = std::isnan(v) || std::isnan(m) ? std::numeric_limits<double>::quiet_NaN() : std::max(m, v);
      }
      return m / std::max(1.0, std::fabs(r.value));
    };
    if (solve && r.runs >= 2)
      CHECK(Same(r.gradient_measure, measure_of(true)) ||
            Same(r.gradient_measure, measure_of(false)));
    else
      CHECK(Same(r.gradient_measure, measure_of(ForwardAtEnd(r))));
  }
  if (checked && n == 0) CHECK(r.gradient_measure == 0.0);  // nothing to differentiate
  // Rosen's only gradient is the check's, or the one taken for the final
  // gradient (the check's where there was one).
  // (And the n of the verdict's Hessian where the host gives the gradient,
  // for n <= 12.)
  if (rosen)
    CHECK(r.gradient_calls == (checked || final_gradient ? 1 : 0) ||
          (checked && o.gradient && n <= 12 && r.gradient_calls == 1 + n));
  // With the host's gradient a gradient-test end takes no gradient after
  // the method's own: the last one was at the final point, taken in the
  // search before the step was shown (a failed search after it, where one
  // came, gave no trial a gradient). The final gradient is that one.
  // (Newton-CG's products by differences of gradients come after it, at
  // probes beside the point; so do the n of the verdict's Hessian, for
  // n <= 12.)
  if (r.end == VALLEY_END_GRADIENT_TEST && wolfe && !solve && !o.restart && o.gradient &&
      !GradientProducts() && c.step_callback && r.steps > 0)
    CHECK(c.grad_calls == c.grad_calls_at_event ||
          (n <= 12 && c.grad_calls == c.grad_calls_at_event + n));
  // Which limit ended the run: the iteration limit at a gate (whose
  // iteration then is max_iterations), or the step limit before a step.
  const bool gate_limited = r.end == VALLEY_END_ITERATION_LIMIT && c.progress &&
                            o.max_iterations > 0 && c.last_iteration == o.max_iterations;
  const bool step_limited = r.end == VALLEY_END_ITERATION_LIMIT && c.progress && !gate_limited;
  if (status == VALLEY_ITERATION_LIMIT && !run_limit) {
    CHECK(r.end == VALLEY_END_ITERATION_LIMIT);
    CHECK(o.max_iterations > 0 || o.max_steps > 0);
    const bool steps_reached = o.max_steps > 0 && r.steps == o.max_steps;
    if (solve)
      CHECK(r.iterations >= o.max_iterations || steps_reached);
    else
      CHECK(r.iterations == o.max_iterations || steps_reached);
  }
  if (step_limited) CHECK(o.max_steps > 0 && r.steps == o.max_steps);
  if (status == VALLEY_BUDGET_EXHAUSTED) {
    CHECK(r.end == VALLEY_END_BUDGET);
    CHECK(o.max_evaluations > 0 && r.evaluations >= o.max_evaluations);
  }
  // The stop flag (read only where the options hold it) ends a run with an
  // end of its own, at a gate or between two runs of restart; a positive
  // answer of a callback with VALLEY_END_STOPPED.
  const bool flag_set =
      o.stop && (c.stop_gate == 0 || (c.answered && c.answer == kAnswerFlag) || step_flag);
  const bool positive = c.answered && c.answer == kAnswerStop;
  if (status == VALLEY_STOPPED)
    CHECK(r.end == VALLEY_END_STOPPED || r.end == VALLEY_END_STOP_REQUEST);
  if (r.end == VALLEY_END_STOPPED) {
    CHECK(positive || step_positive);
    CHECK(status == VALLEY_STOPPED || status == VALLEY_NON_FINITE);
  }
  if (r.end == VALLEY_END_STOP_REQUEST) {
    CHECK(flag_set);
    CHECK(status == VALLEY_STOPPED || status == VALLEY_NON_FINITE);
  }
  if (r.end == VALLEY_END_CALLBACK_ERROR) CHECK(status == VALLEY_CALLBACK_ERROR);
  if (r.end == VALLEY_END_BUDGET)
    CHECK(status == VALLEY_BUDGET_EXHAUSTED || status == VALLEY_NON_FINITE);
  if (r.end == VALLEY_END_ITERATION_LIMIT)
    CHECK(status == VALLEY_ITERATION_LIMIT || status == VALLEY_NON_FINITE);
  if (positive || step_positive) CHECK(r.end == VALLEY_END_STOPPED);
  if (negative || step_negative) CHECK(r.end == VALLEY_END_CALLBACK_ERROR);
  // Set at a gate, the flag ends the run at that gate unless the limit or
  // the budget is found there first; under restart the limit's end lets
  // the repetition go on, to find the flag before another run, unless the
  // repetition settled with that run.
  if (c.answered && c.answer == kAnswerFlag)
    CHECK(r.end == VALLEY_END_STOP_REQUEST || r.end == VALLEY_END_BUDGET ||
          (r.end == VALLEY_END_ITERATION_LIMIT &&
           (!o.restart || status == VALLEY_NON_FINITE || !values_known || settled)));
  // A stop found between two runs of restart, where the last run ended by
  // its own test or its limit: it did not end at a gate of its own.
  const bool between_runs = o.restart && r.end == VALLEY_END_STOP_REQUEST && c.progress &&
                            !(c.run_starts == r.runs && r.iterations == c.run_gates - 1);

  // The strong Wolfe drivers move x only by their accepted steps, each of which
  // lowers f: without one the call ends at the start point, with one below
  // the start value, at the value of the last step shown.
  if (wolfe && !solve) {
    if (r.steps == 0) {
      CHECK(SamePoint(c.x, c.x0.data(), n));
      CHECK(Same(r.value, PureValue(c.x0.data())));
    } else {
      CHECK(r.value < PureValue(c.x0.data()));
      if (c.step_callback) CHECK(Same(r.value, c.step_bound));
    }
  }
  // So does the bounded method, from the start projected into the box (also
  // as solve's stages).
  if (boxed) {
    const double *start = c.projected_x0.data();
    if (r.steps == 0) {
      CHECK(SamePoint(c.x, start, n));
      if (!solve) CHECK(Same(r.value, PureValue(start)));
    } else {
      CHECK(r.value < PureValue(start));
      if (c.step_callback) CHECK(Same(r.value, c.step_bound));
    }
    // A box of one point: the start's value, once per run, and nothing
    // else (the final gradient by differences takes no point either).
    if (AllFixed() && !o.restart) {
      CHECK(r.end == VALLEY_END_ALL_FIXED);
      CHECK(status == (finite ? VALLEY_CONVERGED : VALLEY_NON_FINITE));
      CHECK(r.evaluations == 1 && r.runs == 1 && r.iterations == 0 && r.steps == 0);
      CHECK(c.callbacks == 0);
    }
    if (AllFixed()) CHECK(r.evaluations == r.runs);
  }

  // Iterations and runs.
  CHECK(r.runs >= 1);
  if (!solve && !o.restart) CHECK(r.runs == 1);
  if (o.restart) CHECK(r.runs <= max_runs);
  if (solve && boxed) {
    // With bounds, L-BFGS-B with forward then with central differences:
    // the first ends the call by its gradient test, a box of one point or
    // a gate.
    CHECK(r.runs <= 2);
    if (r.runs == 1) CHECK(KindOf(r.end) == VALLEY_ENDED_CONVERGED || GateEnd(r.end));
  }
  if (solve && !boxed) {
    // L-BFGS, the polish, Rosen, the second start: a call of one stage
    // ended where solve accepted the first stage's end (converged) or at a
    // gate; a stalled call went on past its first stage.
    CHECK(r.runs <= 4);
    if (r.runs == 1)
      CHECK(status == VALLEY_CONVERGED || GateEnd(r.end) || status == VALLEY_NON_FINITE ||
            status == VALLEY_CALLBACK_ERROR);
    if (status == VALLEY_STALLED) CHECK(r.runs >= 2);
  }
  if (values_known) {
    // A repetition was due after each run whose value differed from the
    // one before it, and is cut by the bound only where it has not settled.
    for (std::size_t k = 1; k + 1 < v.size(); ++k) CHECK(Unequal(v[k], v[k + 1]));
    if (run_limit) CHECK(!settled);
    // A repetition that ended by a run's own test and found no stop after
    // it either settled or reached the bound (where the point is not
    // finite the stop leaves that end).
    if (OwnEnd(r.end) && !(status == VALLEY_NON_FINITE && flag_set))
      CHECK(settled || r.runs == max_runs);
    if (OwnEnd(r.end) && !settled && r.runs == max_runs && finite)
      CHECK(status == VALLEY_ITERATION_LIMIT);
  }
  if (o.max_iterations > 0)
    CHECK(r.iterations <= (solve ? 4LL * o.max_iterations : o.max_iterations));
  // One step at most per iteration of the strong Wolfe drivers (a failed
  // search along the quasi-Newton or conjugate direction begins another
  // iteration without one; Newton-CG tries -g within the same iteration).
  if ((wolfe || boxed) && !o.restart) CHECK(r.steps <= r.iterations);
  // Ended at a gate: that gate did not begin an iteration.
  const bool ended_at_gate = GateEnd(r.end) && !step_ended && !step_limited && !between_runs;
  if (c.progress) {
    // Every run of a method that reaches its first gate opens with one.
    if (wolfe || boxed)
      CHECK(r.runs >= c.run_starts);
    else
      CHECK(r.runs == c.run_starts);
    const long long gates = solve ? c.callbacks : c.run_gates;
    const bool gateless_last = (wolfe || boxed) && r.runs > c.run_starts && r.iterations == 0 &&
                               (r.end == VALLEY_END_GRADIENT_TEST ||
                                r.end == VALLEY_END_ZERO_GRADIENT ||
                                r.end == VALLEY_END_ALL_FIXED ||
                                (o.restart && r.end == VALLEY_END_STOP_REQUEST));
    CHECK(r.iterations == gates - (ended_at_gate ? 1 : 0) || gateless_last);
    if (ended_at_gate && r.end == VALLEY_END_BUDGET)
      CHECK(c.evaluations_at_last >= o.max_evaluations);
  }
  // A callback's answer or a limit ended the run: nothing is evaluated
  // after the host's last callback (the step limit ends the legacy drivers
  // right after a step, BFGS right after a gate), and the result holds the
  // value and the point that callback reported. The final gradient may add
  // one gradient there: one call of the host's, or the 2n evaluations of
  // the central differences.
  const bool seen_last = (ended_at_gate && c.progress) || step_ended ||
                         (step_limited && (wolfe || c.step_callback));
  if (seen_last) {
    const long long evaluations = c.evaluations - c.evaluations_at_event;
    const long long gradients = c.grad_calls - c.grad_calls_at_event;
    if (final_gradient && o.gradient)
      CHECK(evaluations == 0 && (gradients == 0 || gradients == 1));
    else if (final_gradient)  // within a box, none along a fixed variable
      CHECK(evaluations == 0 || evaluations == 2LL * (boxed ? FreeCount() : n));
    else
      CHECK(evaluations == 0 && gradients == 0);
    CHECK(c.hesse_calls == c.hesse_calls_at_event);
    CHECK(c.hessp_calls == c.hessp_calls_at_event);
    CHECK(Same(r.value, c.event_value));
    CHECK(SamePoint(c.x, c.event_x, n));
  }
  if (c.stop_gate == 0) {
    // The flag was set before the call: the first gate ends it, unless the
    // budget is found spent there first. The strong Wolfe drivers may end
    // at the start point before their first gate; under restart the flag is then
    // found before a second run.
    const bool before_gate =
        (wolfe || boxed) &&
        (r.end == VALLEY_END_GRADIENT_TEST || r.end == VALLEY_END_ZERO_GRADIENT ||
         r.end == VALLEY_END_ALL_FIXED ||
         (o.restart && r.end == VALLEY_END_STOP_REQUEST && c.callbacks == 0));
    CHECK(r.end == VALLEY_END_STOP_REQUEST || r.end == VALLEY_END_BUDGET || before_gate);
    CHECK(r.iterations == 0);
    CHECK(r.steps == 0);
    if (!solve) CHECK(r.runs == 1);
    if (c.progress) CHECK(c.callbacks == (before_gate ? 0 : 1));
  }
  // A zero gradient from the host ends a gradient method's first iteration
  // where it starts; the strong Wolfe drivers end before their first gate
  // (Newton-CG with no product taken).
  if (n > 0 && !rosen && !solve && c.grad_mode == kZeroGrad && c.stop_gate != 0 && boxed) {
    // The bounded method: the projected gradient is zero too, so that its
    // gradient test (or, with a negative tol_g, its zero-gradient test) ends
    // each run at the projected start before any gate.
    CHECK(SamePoint(c.x, c.projected_x0.data(), n));
    CHECK(r.steps == 0 && c.callbacks == 0 && r.iterations == 0);
    CHECK(r.end == VALLEY_END_GRADIENT_TEST || r.end == VALLEY_END_ZERO_GRADIENT ||
          r.end == VALLEY_END_ALL_FIXED);
    CHECK(r.evaluations == r.runs);
  }
  if (n > 0 && !rosen && !solve && c.grad_mode == kZeroGrad && c.stop_gate != 0 && !boxed) {
    CHECK(SamePoint(c.x, c.x0.data(), n));
    CHECK(r.steps == 0);
    if (!o.restart) CHECK(r.iterations <= 1);
    if (wolfe) {
      CHECK(r.end == VALLEY_END_ZERO_GRADIENT && c.callbacks == 0 && r.iterations == 0);
      CHECK(r.evaluations == r.runs);  // the start value of each run, no more
    }
    // Newton-CG takes no curvature at a zero gradient; the verdict may take
    // the host's Hessian there, once a run.
    if (newton_cg)
      CHECK(r.hessian_calls <= r.runs && c.hesse_calls == r.hessian_calls && c.hessp_calls == 0);
  }
}

void RunApi() {
  Context &c = ctx;
  // The legacy run state as no legacy run leaves it.
  SetMaxIteration(kSentinelLimit);
  SetMinimizeCallBack(LegacyCalled);
  SetGrad(LegacyGrad);
  SetHesse(LegacyHesse);
  StopMinimize();
  iteration = kSentinelIteration;
  minerror = kSentinelError;

  // Exactly n doubles, so that any access past them is an ASan report; for a
  // negative n a few doubles that must stay as they are.
  std::vector<double> untouched;
  if (c.null_x) {
    c.x = nullptr;
  } else if (c.n < 0) {
    c.x = new double[kMaxN];
    for (int i = 0; i < kMaxN; ++i) c.x[i] = 0.25 * i;
    untouched.assign(c.x, c.x + kMaxN);
  } else {
    c.x = new double[c.n];
    for (int i = 0; i < c.n; ++i) c.x[i] = c.x0[i];
    untouched = c.x0;
  }
  c.value_is_fx = c.api_method != VALLEY_ROSEN && c.api_method != VALLEY_SOLVE;
  if (c.stop_gate == 0) c.stop_flag = 1;
  if (c.n >= 0) c.step_bound = PureValue(c.boxed ? c.projected_x0.data() : c.x0.data());
  // The metric (n*n doubles) and the final gradient (n), each entry a
  // sentinel that no method writes; the library is given them only where
  // the options it reads hold their fields.
  const long long n = std::max(c.n, 0);
  if (c.want_metric) {
    c.metric = Sentinels(n * n);
    c.host_options.metric = c.metric;
    if (Holds(VALLEY_END_OF(metric))) c.options.metric = c.metric;
  }
  if (c.want_final_gradient) {
    c.final_gradient = Sentinels(n);
    c.host_options.final_gradient = c.final_gradient;
    if (Holds(VALLEY_END_OF(final_gradient))) c.options.final_gradient = c.final_gradient;
  }
  // The host's struct in storage of exactly its size (at least its size
  // field's): the library reads nothing past it.
  const std::size_t bytes = std::max(c.options_size, sizeof(std::size_t));
  unsigned char *host = new unsigned char[bytes]();
  std::memcpy(host, &c.host_options, std::min(bytes, sizeof(valley_options)));
  std::memcpy(host, &c.options_size, sizeof(std::size_t));
  const valley_options *options = reinterpret_cast<const valley_options *>(host);

  // The check without a run: it calls nothing and writes nothing but its
  // result.
  valley_result check;
  std::memset(&check, 0xa5, sizeof check);
  const valley_status checked =
      fuzz_check(c.api_method, c.n, options, &check);
  CHECK(checked == check.status);
  CHECK(checked == VALLEY_CONVERGED || checked == VALLEY_INVALID_ARGUMENT);
  CHECK(check.size == sizeof check);
  CHECK(Told(check));
  CHECK(c.evaluations == 0 && c.callbacks == 0 && c.grad_calls == 0 && c.hesse_calls == 0);
  CHECK(c.step_calls == 0);
  if (!untouched.empty()) CHECK(SamePoint(c.x, untouched.data(), c.n > 0 ? c.n : kMaxN));
  if (c.metric) CHECK(AllUntouched(c.metric, n * n));
  if (c.final_gradient) CHECK(AllUntouched(c.final_gradient, n));

  valley_result r;
  std::memset(&r, 0xa5, sizeof r);  // every field must be written
  const FpEnv env = SaveEnv();
  const valley_status status =
      fuzz_minimize(c.api_method, ApiObjective, &ctx, c.x, c.n, options, &r);
  CheckEnv(env);
  static const bool verbose = std::getenv("VALLEY_FUZZ_VERBOSE") != nullptr;
  if (verbose)
    std::printf("status %s, end %s, value %.17g, iterations %d, runs %d, %lld evaluations, "
                "measure %.17g, %lld steps, %lld gradients, %lld Hessians; harness: %lld "
                "evaluations, %lld gates, %lld steps, %lld gradients, %lld Hessians, %lld "
                "products\n"
                "message: %.256s\ncheck: %s, %.256s\n",
                valley_status_name(status), valley_end_name(r.end), r.value, r.iterations,
                r.runs, r.evaluations, r.gradient_measure, r.steps, r.gradient_calls,
                r.hessian_calls, c.evaluations, c.callbacks, c.step_calls, c.grad_calls,
                c.hesse_calls, c.hessp_calls, r.message, valley_status_name(checked), check.message);
  if (verbose) std::fflush(stdout);

  CHECK(iteration == kSentinelIteration);
  CHECK(minerror == kSentinelError);
  CHECK(maxiteration == kSentinelLimit);
  CHECK(minimize_stop == 1);
  CHECK(Minimize_callback == LegacyCalled && grad == LegacyGrad && hesse == LegacyHesse);
  CheckApi(status, r, check, untouched.empty() ? nullptr : untouched.data());

  delete[] host;
  delete[] c.x;
  c.x = nullptr;
  delete[] c.metric;
  c.metric = nullptr;
  delete[] c.final_gradient;
  c.final_gradient = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Decode(data, size);
  Context &c = ctx;
  static const bool verbose = std::getenv("VALLEY_FUZZ_VERBOSE") != nullptr;
  if (verbose) Describe(stdout);
  if (verbose) std::fflush(stdout);
  if (c.method == kApi) {
    RunApi();
    AllowMinimize();
    SetMaxIteration(0);
    SetMinimizeCallBack(nullptr);
    SetGrad(Grad);
    SetHesse(Hesse);
    iteration = minerror = 0;
    return 0;
  }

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
