// The tables of methods, statuses and ends, and the exported functions that
// read them.
#include "api/tables.h"

#include <iterator>

namespace valley::api {
namespace {

// Indexed by valley_method. gradient, hessian: what the method takes (its
// providers or differences); metric: writes options.metric; restart: may be
// repeated; steps: reports every accepted step through options.step and
// counts it against options.max_steps.
constexpr valley_method_info kMethods[] = {
    {"rosen", "Rosenbrock's rotating directions, function values only", 0, 0, 0, 1, 0},
    {"reeves", "conjugate gradients with the Fletcher-Reeves ratio", 1, 0, 0, 1, 1},
    {"pshenichny", "conjugate gradients with the Pshenichny ratio", 1, 0, 0, 1, 1},
    {"sdescent", "steepest descent", 1, 0, 0, 1, 1},
    {"davidon", "quasi-Newton with the Davidon-Fletcher-Powell update", 1, 0, 1, 1, 1},
    {"fletcher", "quasi-Newton with the Broyden-Fletcher-Goldfarb-Shanno update", 1, 0, 1, 1, 1},
    {"broyden", "quasi-Newton with the symmetric rank-one update", 1, 0, 1, 1, 1},
    {"newton", "Newton's method with a line search", 1, 1, 0, 1, 1},
    // Its stages are L-BFGS and Rosen: it repeats them itself, and only the
    // L-BFGS stages report their steps, so not every step is reported.
    {"solve", "a composition of the methods, chosen from measurements", 1, 0, 0, 0, 0},
    {"bfgs", "BFGS with a strong Wolfe line search", 1, 0, 1, 1, 1},
    {"lbfgs", "limited-memory BFGS with a strong Wolfe line search", 1, 0, 0, 1, 1},
    {"nonlinear_cg", "nonlinear conjugate gradients (PR+) with a strong Wolfe line search", 1, 0,
     0, 1, 1},
    // Its Hessian-vector products come from hessp, else the Hessian, else
    // differences of gradients: it never takes a Hessian by differences.
    {"newton_cg", "truncated Newton: line-search Newton-CG", 1, 1, 0, 1, 1},
    {"lbfgsb", "limited-memory BFGS within bounds on the variables (L-BFGS-B)", 1, 0, 0, 1, 1},
};
static_assert(std::size(kMethods) == VALLEY_LBFGSB + 1, "a row for every valley_method");

// Indexed by valley_status.
constexpr valley_status_info kStatuses[] = {
    {"converged", "Converged: the gradient is small at the point.", VALLEY_KIND_CONVERGENCE},
    {"stalled",
     "Stalled: the method ended by its own test, but the point is not a verified minimum.",
     VALLEY_KIND_NO_CONVERGENCE},
    {"iteration_limit", "The iteration limit was reached.", VALLEY_KIND_NO_CONVERGENCE},
    {"budget_exhausted", "The evaluation budget was used up.", VALLEY_KIND_NO_CONVERGENCE},
    {"stopped", "The run was stopped on request.", VALLEY_KIND_USER},
    {"non_finite", "The final value or a coordinate is not finite.", VALLEY_KIND_FAILURE},
    {"invalid_argument", "The arguments were refused; nothing ran.", VALLEY_KIND_FAILURE},
    {"out_of_memory", "The work storage could not be allocated.", VALLEY_KIND_FAILURE},
    {"callback_error", "A callback reported an error; the run was abandoned.", VALLEY_KIND_USER},
    {"not_run", "No run has filled this result.", VALLEY_KIND_FAILURE},
};
static_assert(std::size(kStatuses) == VALLEY_NOT_RUN + 1, "a row for every valley_status");

// Indexed by valley_end. The message completes "The run ended because ...".
constexpr valley_end_info kEnds[] = {
    {"none", "no run was made", VALLEY_ENDED_BY_NOTHING},
    {"value_test", "the change of the value fell below tol_f", VALLEY_ENDED_BY_TEST},
    {"step_test", "every coordinate's change fell below tol_x", VALLEY_ENDED_BY_TEST},
    {"zero_gradient", "the gradient was zero or not a number", VALLEY_ENDED_BY_TEST},
    {"line_search", "a line search failed without progress", VALLEY_ENDED_BY_TEST},
    {"singular_hessian", "the Hessian had no usable diagonal pivot", VALLEY_ENDED_BY_TEST},
    {"no_progress", "a Rosenbrock stage moved nothing", VALLEY_ENDED_BY_TEST},
    {"repeated", "a cycle would have repeated an earlier one", VALLEY_ENDED_BY_TEST},
    {"iteration_limit", "max_iterations iterations or max_steps steps were made",
     VALLEY_ENDED_BY_GATE},
    {"budget", "max_evaluations evaluations were made", VALLEY_ENDED_BY_GATE},
    {"stopped", "a callback asked to stop", VALLEY_ENDED_BY_GATE},
    {"callback_error", "a callback returned a negative value", VALLEY_ENDED_BY_GATE},
    {"gradient_test", "the gradient test held at the point", VALLEY_ENDED_CONVERGED},
    {"stop_request", "the stop flag was set", VALLEY_ENDED_BY_GATE},
    {"all_fixed", "every variable is fixed by its bounds", VALLEY_ENDED_CONVERGED},
    {"stage_limit", "a stage of solve made all it is allowed", VALLEY_ENDED_BY_TEST},
};
static_assert(std::size(kEnds) == VALLEY_END_STAGE_LIMIT + 1, "a row for every valley_end");

template <class T, std::size_t N>
const T *Row(const T (&table)[N], int index) {
  return index >= 0 && static_cast<std::size_t>(index) < N ? &table[index] : nullptr;
}

}  // namespace

const valley_method_info *MethodInfo(int method) { return Row(kMethods, method); }
const valley_status_info *StatusInfo(int status) { return Row(kStatuses, status); }
const valley_end_info *EndInfo(int end) { return Row(kEnds, end); }

valley_end_kind EndKind(valley_end end) {
  const valley_end_info *info = EndInfo(RawValue(end));
  return info ? info->kind : VALLEY_ENDED_BY_NOTHING;
}

valley_status GateStatus(valley_end end) {
  switch (end) {
    case VALLEY_END_ITERATION_LIMIT: return VALLEY_ITERATION_LIMIT;
    case VALLEY_END_BUDGET: return VALLEY_BUDGET_EXHAUSTED;
    case VALLEY_END_STOPPED:
    case VALLEY_END_STOP_REQUEST: return VALLEY_STOPPED;
    default: return VALLEY_CALLBACK_ERROR;
  }
}

}  // namespace valley::api

extern "C" {

int valley_method_count(void) { return static_cast<int>(std::size(valley::api::kMethods)); }
const valley_method_info *valley_method_describe(valley_method method) {
  return valley::api::MethodInfo(valley::api::RawValue(method));
}

int valley_status_count(void) { return static_cast<int>(std::size(valley::api::kStatuses)); }
const valley_status_info *valley_status_describe(valley_status status) {
  return valley::api::StatusInfo(valley::api::RawValue(status));
}

int valley_end_count(void) { return static_cast<int>(std::size(valley::api::kEnds)); }
const valley_end_info *valley_end_describe(valley_end end) {
  return valley::api::EndInfo(valley::api::RawValue(end));
}

// The names read the host's value as the int it is, as the describe
// functions do: passing it on as the enumeration would read a value outside
// the enumeration's range as the enumeration.
const char *valley_method_name(valley_method method) {
  const valley_method_info *info = valley::api::MethodInfo(valley::api::RawValue(method));
  return info ? info->name : "unknown";
}

const char *valley_status_name(valley_status status) {
  const valley_status_info *info = valley::api::StatusInfo(valley::api::RawValue(status));
  return info ? info->name : "unknown";
}

const char *valley_end_name(valley_end end) {
  const valley_end_info *info = valley::api::EndInfo(valley::api::RawValue(end));
  return info ? info->name : "unknown";
}

}  // extern "C"
