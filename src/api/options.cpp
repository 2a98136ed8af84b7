// Defaults, layout and validation of valley_options, and the layout tables
// of both structs.
#include "api/options.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "api/tables.h"

namespace valley::api {
namespace {

// Builds one table row: the field's name as text, its offset, its size and its kind. S{} stands
// inside sizeof, so no object is ever built. The kind is taken as written; Complete compares only
// offsets and sizes.
#define VALLEY_FIELD(S, name, type) \
  valley_field { #name, offsetof(S, name), sizeof(S{}.name), type }

// Kept in order of offset, because WholeFields stops at the first field that does not fit and
// treats everything before it as present. A host built with fewer fields is read as a prefix of
// this list, so a new field belongs at the end.
constexpr valley_field kOptionFields[] = {
    VALLEY_FIELD(valley_options, size, VALLEY_FIELD_SIZE),
    VALLEY_FIELD(valley_options, tol_x, VALLEY_FIELD_DOUBLE),
    VALLEY_FIELD(valley_options, tol_f, VALLEY_FIELD_DOUBLE),
    VALLEY_FIELD(valley_options, tol_g, VALLEY_FIELD_DOUBLE),
    VALLEY_FIELD(valley_options, max_iterations, VALLEY_FIELD_INT),
    VALLEY_FIELD(valley_options, max_evaluations, VALLEY_FIELD_LONG_LONG),
    VALLEY_FIELD(valley_options, gradient, VALLEY_FIELD_FUNCTION),
    VALLEY_FIELD(valley_options, hessian, VALLEY_FIELD_FUNCTION),
    VALLEY_FIELD(valley_options, differences, VALLEY_FIELD_INT),
    VALLEY_FIELD(valley_options, progress, VALLEY_FIELD_FUNCTION),
    VALLEY_FIELD(valley_options, restart, VALLEY_FIELD_INT),
    VALLEY_FIELD(valley_options, stop, VALLEY_FIELD_POINTER),
    VALLEY_FIELD(valley_options, metric, VALLEY_FIELD_POINTER),
    VALLEY_FIELD(valley_options, step, VALLEY_FIELD_FUNCTION),
    VALLEY_FIELD(valley_options, max_steps, VALLEY_FIELD_LONG_LONG),
    VALLEY_FIELD(valley_options, memory, VALLEY_FIELD_INT),
    VALLEY_FIELD(valley_options, max_runs, VALLEY_FIELD_INT),
    VALLEY_FIELD(valley_options, final_gradient, VALLEY_FIELD_POINTER),
    VALLEY_FIELD(valley_options, hessp, VALLEY_FIELD_FUNCTION),
    VALLEY_FIELD(valley_options, lower, VALLEY_FIELD_POINTER),
    VALLEY_FIELD(valley_options, upper, VALLEY_FIELD_POINTER),
    VALLEY_FIELD(valley_options, gradient_norm, VALLEY_FIELD_DOUBLE),
    VALLEY_FIELD(valley_options, difference_step, VALLEY_FIELD_DOUBLE),
    VALLEY_FIELD(valley_options, lbfgs_pairs, VALLEY_FIELD_POINTER),
};

// The same prefix rule holds here: ResultBytes measures a host's result struct against these rows.
constexpr valley_field kResultFields[] = {
    VALLEY_FIELD(valley_result, size, VALLEY_FIELD_SIZE),
    VALLEY_FIELD(valley_result, value, VALLEY_FIELD_DOUBLE),
    VALLEY_FIELD(valley_result, status, VALLEY_FIELD_INT),
    VALLEY_FIELD(valley_result, end, VALLEY_FIELD_INT),
    VALLEY_FIELD(valley_result, iterations, VALLEY_FIELD_INT),
    VALLEY_FIELD(valley_result, runs, VALLEY_FIELD_INT),
    VALLEY_FIELD(valley_result, evaluations, VALLEY_FIELD_LONG_LONG),
    VALLEY_FIELD(valley_result, gradient_calls, VALLEY_FIELD_LONG_LONG),
    VALLEY_FIELD(valley_result, hessian_calls, VALLEY_FIELD_LONG_LONG),
    VALLEY_FIELD(valley_result, steps, VALLEY_FIELD_LONG_LONG),
    VALLEY_FIELD(valley_result, gradient_measure, VALLEY_FIELD_DOUBLE),
    VALLEY_FIELD(valley_result, message, VALLEY_FIELD_CHARS),
    VALLEY_FIELD(valley_result, pairs, VALLEY_FIELD_LONG_LONG),
};

// Unlike the other two structs, this one carries no size field, and no prefix of it is measured.
constexpr valley_field kProgressFields[] = {
    VALLEY_FIELD(valley_progress, value, VALLEY_FIELD_DOUBLE),
    VALLEY_FIELD(valley_progress, x, VALLEY_FIELD_POINTER),
    VALLEY_FIELD(valley_progress, n, VALLEY_FIELD_INT),
    VALLEY_FIELD(valley_progress, iteration, VALLEY_FIELD_INT),
    VALLEY_FIELD(valley_progress, evaluations, VALLEY_FIELD_LONG_LONG),
    VALLEY_FIELD(valley_progress, gradient_measure, VALLEY_FIELD_DOUBLE),
    VALLEY_FIELD(valley_progress, step_length, VALLEY_FIELD_DOUBLE),
};

#undef VALLEY_FIELD

// Every field listed, in order: the last one ends where the struct's tail
// padding begins (none on 64-bit targets; on 32-bit ones a pointer may leave
// four bytes).
template <std::size_t N>
constexpr bool Complete(const valley_field (&fields)[N], std::size_t size, std::size_t align) {
  std::size_t end = 0;
  for (const valley_field &f : fields) {
    // A field that starts before the previous one ended is out of order or overlaps it.
    if (f.offset < end) return false;
    end = f.offset + f.size;
  }
  // The first test also guards the second: with end past size, the unsigned subtraction would wrap
  // to a huge number.
  return end <= size && size - end < align;
}
static_assert(Complete(kOptionFields, sizeof(valley_options), alignof(valley_options)),
              "every option field listed");
static_assert(Complete(kResultFields, sizeof(valley_result), alignof(valley_result)),
              "every result field listed");
static_assert(Complete(kProgressFields, sizeof(valley_progress), alignof(valley_progress)),
              "every progress field listed");

// The bytes of a struct of `size` bytes that hold whole fields: the end of
// the last field that fits. A struct that a host's compiler laid out with
// fewer fields ends at that field, plus at most the padding up to the
// struct's alignment, which is never read.
template <std::size_t N>
std::size_t WholeFields(const valley_field (&fields)[N], std::size_t size, std::size_t align) {
  std::size_t end = 0;
  for (const valley_field &f : fields) {
    // Stopping at the first misfit is enough because the rows ascend by offset, so no later field
    // could fit either.
    if (f.offset + f.size > size) break;
    end = f.offset + f.size;
  }
  // Rounds end up to the alignment. With align 8 and a last whole field ending at 36, padded is
  // 40: sizes 36 to 40 yield 36, while a size of 42 that still cuts the next field short yields 0
  // and is refused.
  const std::size_t padded = (end + align - 1) / align * align;
  return end > 0 && size <= padded ? end : 0;
}

}  // namespace

void Say(Message &message, const char *format, ...) {
  std::va_list args;
  va_start(args, format);
  // Message is an array taken by reference, so sizeof gives its full capacity rather than a
  // pointer's size.
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
}

void Defaults(valley_options &o) {
  // Has to come first: it clears the whole struct, and would wipe any default set before it.
  o = valley_options{};
  o.size = sizeof(valley_options);
  o.tol_x = 1e-8;
  o.tol_f = 1e-12;
  o.tol_g = 1e-5;
  o.differences = VALLEY_DIFFERENCES_FIXED;
  // max_iterations, max_evaluations, max_steps: 0, no limit; memory and
  // max_runs: 0, kDefaultMemory and kDefaultMaxRuns; no callbacks, no
  // providers, no output arrays; gradient_norm 0, the scaled measure;
  // difference_step 0, the scaled steps.
}

bool ReadOptions(const valley_options *host, valley_options &options, Message &message) {
  // Filling everything first lets a null host return at once, and leaves defaults in the fields
  // that the copy below does not reach.
  Defaults(options);
  if (!host) return true;
  // The only field read before the size is checked; the rest of the host's struct may not exist
  // yet as far as this code knows.
  const std::size_t size = host->size;
  if (size == 0) {
    Say(message, "options.size is 0: fill the options with valley_options_init");
    return false;
  }
  if (size > sizeof(valley_options)) {
    Say(message,
        "options.size is %llu, more than the %llu bytes of this library's valley_options: the "
        "host was built with a newer valley_api.h",
        static_cast<unsigned long long>(size),
        static_cast<unsigned long long>(sizeof(valley_options)));
    return false;
  }
  const std::size_t bytes = WholeFields(kOptionFields, size, alignof(valley_options));
  // Reached by a size too small for even the first field, or one that ends inside a later field.
  if (bytes == 0) {
    Say(message, "options.size is %llu, which is not the size of a valley_options",
        static_cast<unsigned long long>(size));
    return false;
  }
  // Copies only whole fields, so neither the host's tail padding nor memory past its struct is
  // read.
  std::memcpy(static_cast<void *>(&options), host, bytes);
  // The copy brought the host's own size along; the struct is complete here, so it gets the full
  // size back.
  options.size = sizeof(valley_options);
  return true;
}

bool CheckArguments(int method, int n, const valley_options &o, Message &message) {
  // Looked up first because the restart rule below needs the method's row.
  const valley_method_info *info = MethodInfo(method);
  if (!info) {
    Say(message, "method %d is not a valley_method (0 to %d)", method, valley_method_count() - 1);
    return false;
  }
  if (n < 0) {
    Say(message, "n must not be negative");
    return false;
  }
  // The chain keeps the first broken rule only, so its order decides which message a host sees
  // when several are broken.
  const char *broken = nullptr;
  // Read as a plain int, so that a host's value outside the enumeration can be compared and
  // refused.
  const int differences = RawValue(o.differences);
  if (std::isnan(o.tol_g))
    broken = "tol_g must not be NaN";
  else if (o.max_iterations < 0)
    broken = "max_iterations must not be negative";
  else if (o.max_evaluations < 0)
    broken = "max_evaluations must not be negative";
  else if (differences != VALLEY_DIFFERENCES_FIXED && differences != VALLEY_DIFFERENCES_SCALED &&
           differences != VALLEY_DIFFERENCES_FORWARD)
    broken = "differences must be VALLEY_DIFFERENCES_FIXED, _SCALED or _FORWARD";
  else if (o.restart && !info->restart)
    broken = "restart does not apply to solve, which repeats its stages itself";
  else if (o.max_steps < 0)
    broken = "max_steps must not be negative";
  else if (o.memory < 0)
    broken = "memory must not be negative";
  else if (o.max_runs < 0)
    broken = "max_runs must not be negative";
  else if (!(o.gradient_norm == 0 || o.gradient_norm >= 1))
    broken = "gradient_norm must be 0 (the scaled measure), at least 1, or infinity";
  else if (!(o.difference_step >= 0) || std::isinf(o.difference_step))
    broken = "difference_step must be finite and not negative";
  else if ((o.lower || o.upper) && method != VALLEY_LBFGSB && method != VALLEY_SOLVE)
    broken = "lower and upper apply only to lbfgsb and solve";
  // The negated comparisons above also catch NaN, which fails every comparison. A gradient_norm of
  // 0.5 or NaN is refused while infinity passes; for difference_step, infinity needs its own test.
  if (broken) {
    Say(message, "%s", broken);
    return false;
  }
  // Runs last, once n is known not to be negative. With both bounds null every coordinate passes.
  return CheckBounds(o.lower, o.upper, n, message);
}

bool CheckBounds(const double *lower, const double *upper, int n, Message &message) {
  for (int i = 0; i < n; ++i) {
    // A missing array counts as unbounded on that side, so one set of tests serves all four
    // combinations.
    const double lo = lower ? lower[i] : -INFINITY, hi = upper ? upper[i] : INFINITY;
    // The NaN tests are needed separately: lo > hi is false when either is NaN, and the pair would
    // pass.
    if (std::isnan(lo)) {
      Say(message, "lower[%d] must not be NaN", i);
    } else if (std::isnan(hi)) {
      Say(message, "upper[%d] must not be NaN", i);
    } else if (lo == INFINITY) {
      Say(message, "lower[%d] must not be +inf", i);
    } else if (hi == -INFINITY) {
      Say(message, "upper[%d] must not be -inf", i);
    } else if (lo > hi) {
      // Equal bounds pass and fix the variable; 2 above 1 is refused. Seventeen digits keep two
      // bounds that differ only in the last place distinct in the message.
      Say(message,
          "lower[%d] (%.17g) must not exceed upper[%d] (%.17g): no point lies within these "
          "bounds",
          i, lo, i, hi);
    } else {
      // The one branch for a coordinate that keeps the rules; every other branch has written its
      // message and falls through to return false.
      continue;
    }
    return false;
  }
  return true;
}

bool CheckStart(const double *x, int n, const valley_options &o, Message &message) {
  // Without bounds nothing is projected, so x is not looked at here.
  if (!o.lower && !o.upper) return true;
  for (int i = 0; i < n; ++i) {
    // Only NaN is refused; an infinite coordinate passes this test.
    if (std::isnan(x[i])) {
      Say(message, "x[%d] must not be NaN: a start within bounds is projected into them", i);
      return false;
    }
  }
  return true;
}

// A size larger than this library's struct also gives 0, as does one that ends inside a field
// after the first, beyond its permitted padding.
std::size_t ResultBytes(std::size_t result_size) {
  return result_size > sizeof(valley_result)
             ? 0
             : WholeFields(kResultFields, result_size, alignof(valley_result));
}

}  // namespace valley::api

extern "C" {

// Takes the size as an argument because the struct is not yet filled and its size field cannot be
// read. Returns 0, or -1 without writing anything when the pointer is null or the size is refused.
int valley_options_init_size(valley_options *options, size_t size) {
  if (!options) return -1;
  const std::size_t bytes = valley::api::WholeFields(valley::api::kOptionFields, size,
                                                     alignof(valley_options));
  if (size > sizeof(valley_options) || bytes == 0) return -1;
  // Built in a full local struct, since the caller's may be shorter and Defaults writes every
  // field.
  valley_options defaults;
  valley::api::Defaults(defaults);
  std::memcpy(options, &defaults, bytes);
  // Replaces the library's size, which the copy brought in, with the caller's own. ReadOptions
  // later trusts this number to decide how many bytes to read, and the larger one would take it
  // past the end of a shorter struct.
  options->size = size;
  return 0;
}

// Hands out the static table itself, valid for as long as the library is loaded and not to be
// freed. count may be null.
const valley_field *valley_options_fields(int *count) {
  if (count) *count = static_cast<int>(std::size(valley::api::kOptionFields));
  return valley::api::kOptionFields;
}

const valley_field *valley_result_fields(int *count) {
  if (count) *count = static_cast<int>(std::size(valley::api::kResultFields));
  return valley::api::kResultFields;
}

const valley_field *valley_progress_fields(int *count) {
  if (count) *count = static_cast<int>(std::size(valley::api::kProgressFields));
  return valley::api::kProgressFields;
}

}  // extern "C"
