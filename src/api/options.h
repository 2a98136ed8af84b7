// The options of a run: their defaults, the layout a host's struct is read
// by, and every rule they must keep, each with the message that names the
// field and the rule. valley_options_init, valley_minimize and valley_check
// all read them from here.
#pragma once

#include <cstddef>

#include "valley_api.h"

namespace valley::api {

// L-BFGS keeps this many pairs unless the options say otherwise: within the
// usual 5 to 20, where the evaluations of the benchmark problems stop
// falling (docs/methods.md).
constexpr int kDefaultMemory = 8;
// restart makes at most this many runs unless the options say otherwise: a
// method that never settles would otherwise repeat for ever (steepest
// descent on x0^3 + x1^2 from (0.5, 0.5) creeps towards the saddle at the
// origin, each run a little lower than the last: 100000 runs, 1.15 million
// evaluations, 24 ms). Runs that do settle take a handful to some hundreds
// (steepest descent on Rosenbrock's function from (-1.2, 1), tolerances
// 1e-4 and 1e-6: 646).
constexpr int kDefaultMaxRuns = 10000;

using Message = char[sizeof(valley_result{}.message)];

// Writes the formatted text into message, cut to fit and terminated.
void Say(Message &message, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Every default, and size = sizeof(valley_options).
void Defaults(valley_options &options);

// The host's options as the run reads them: the defaults where host is
// null, and for the fields past the host's size. False, with the message,
// where the size is refused.
bool ReadOptions(const valley_options *host, valley_options &options, Message &message);

// Every rule of the arguments but the size: the method, n and the options,
// in the order written here. False, with the message, at the first broken.
bool CheckArguments(int method, int n, const valley_options &options, Message &message);

// The rules of the bounds (lower and upper may each be null): no NaN, no
// lower bound of +inf nor upper one of -inf, none above its upper bound; the
// message names the first coordinate that breaks one. Part of
// CheckArguments, for lbfgsb.
bool CheckBounds(const double *lower, const double *upper, int n, Message &message);

// The rule of the start point that only valley_minimize sees: where bounds
// are given, no coordinate is NaN (it has no projection into the box).
bool CheckStart(const double *x, int n, const valley_options &options, Message &message);

// The bytes of a valley_result a host of result_size bytes gets: the fields
// that fit in it whole. 0 where not even the size field fits.
std::size_t ResultBytes(std::size_t result_size);

}  // namespace valley::api
