// The rules of a valley_minimize call as the library states them: the table
// of option cases that every interface must answer alike, the sizes of the
// structs a host hands in, the method table against what each method does,
// the final gradient, restart's bound, the exported differences, and a
// thread that ends inside a run.
#include <gtest/gtest.h>
#include <pthread.h>
#include <setjmp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/option_cases.h"
#include "valley.h"
#include "valley_api.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool Same(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The objective of the option cases: (x0 - 1)^2 + 10 (x1 - 2)^2, counting
// its calls through the data pointer when there is one.
double VALLEY_CALL Bowl(const double *x, int, void *data) {
  if (data) ++*static_cast<long long *>(data);
  return (x[0] - 1) * (x[0] - 1) + 10 * (x[1] - 2) * (x[1] - 2);
}

void VALLEY_CALL BowlGradient(const double *x, double *g, int, void *data) {
  if (data) ++*static_cast<long long *>(data);
  g[0] = 2 * (x[0] - 1);
  g[1] = 20 * (x[1] - 2);
}

// Rosenbrock's function in two variables, for runs that take a while.
double VALLEY_CALL Banana(const double *x, int, void *data) {
  if (data) ++*static_cast<long long *>(data);
  const double u = 1 - x[0], v = x[1] - x[0] * x[0];
  return u * u + 100 * v * v;
}

int MethodNamed(const std::string &name) {
  for (int m = 0; m < valley_method_count(); ++m)
    if (name == valley_method_describe(static_cast<valley_method>(m))->name) return m;
  return -1;
}

// Sets the named field of o from the text of a value, by the library's
// field table.
bool SetField(valley_options &o, const std::string &name, const std::string &value) {
  int count = 0;
  const valley_field *fields = valley_options_fields(&count);
  for (int i = 0; i < count; ++i) {
    if (name != fields[i].name) continue;
    char *at = reinterpret_cast<char *>(&o) + fields[i].offset;
    switch (fields[i].type) {
      case VALLEY_FIELD_INT: {
        const int v = std::atoi(value.c_str());
        std::memcpy(at, &v, sizeof v);
        return true;
      }
      case VALLEY_FIELD_LONG_LONG: {
        const long long v = std::atoll(value.c_str());
        std::memcpy(at, &v, sizeof v);
        return true;
      }
      case VALLEY_FIELD_DOUBLE: {
        const double v = std::strtod(value.c_str(), nullptr);
        std::memcpy(at, &v, sizeof v);
        return true;
      }
      default: return false;
    }
  }
  return false;
}

TEST(ApiOptions, EveryCaseOfTheTableGetsItsStatusAndMessage) {
  const std::vector<vt::OptionCase> cases = vt::OptionCases();
  ASSERT_GT(cases.size(), 20u);
  for (const vt::OptionCase &c : cases) {
    SCOPED_TRACE(c.method + " " + c.field + " = " + c.value);
    const int method = MethodNamed(c.method);
    ASSERT_GE(method, 0);
    valley_options o;
    valley_options_init(&o);
    if (c.field != "-") {
      ASSERT_TRUE(SetField(o, c.field, c.value));
    }
    double x[2] = {0, 0};
    long long calls = 0;
    valley_result r;
    const valley_status s =
        valley_minimize(static_cast<valley_method>(method), Bowl, &calls, x, 2, &o, &r);
    EXPECT_EQ(s, r.status);
    EXPECT_EQ(c.status, valley_status_name(r.status));
    EXPECT_EQ(c.message, r.message);
    EXPECT_EQ(r.size, sizeof r);
    // valley_check answers as the run does, without a call of the objective.
    valley_result checked;
    const valley_status verdict = valley_check(static_cast<valley_method>(method), 2, &o, &checked);
    if (s == VALLEY_INVALID_ARGUMENT) {
      EXPECT_EQ(calls, 0);
      EXPECT_EQ(verdict, VALLEY_INVALID_ARGUMENT);
      EXPECT_STREQ(checked.message, r.message);
      EXPECT_TRUE(std::isnan(r.value));
    } else {
      EXPECT_EQ(verdict, VALLEY_CONVERGED);
      EXPECT_STREQ(checked.message, "the arguments are valid");
      EXPECT_EQ(calls, r.evaluations);
    }
  }
}

// The arguments outside the options are refused with messages of their own,
// in the order the library checks them.
TEST(ApiOptions, ArgumentsOutsideTheOptionsAreNamed) {
  double x[2] = {0, 0};
  valley_result r;
  struct {
    int method, n;
    valley_objective f;
    double *x;
    const char *message;
  } const cases[] = {
      {42, 2, Bowl, x, "method 42 is not a valley_method (0 to 13)"},
      {-1, 2, Bowl, x, "method -1 is not a valley_method (0 to 13)"},
      {VALLEY_BFGS, -1, Bowl, x, "n must not be negative"},
      {VALLEY_BFGS, 2, nullptr, x, "f must not be NULL"},
      {VALLEY_BFGS, 2, Bowl, nullptr, "x must not be NULL when n > 0"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(valley_minimize(static_cast<valley_method>(c.method), c.f, nullptr, c.x, c.n,
                              nullptr, &r),
              VALLEY_INVALID_ARGUMENT);
    EXPECT_STREQ(r.message, c.message);
  }
  // n = 0 needs no x.
  EXPECT_EQ(valley_minimize(VALLEY_BFGS, [](const double *, int, void *) { return 1.0; }, nullptr,
                            nullptr, 0, nullptr, &r),
            VALLEY_CONVERGED);
}

// The runs of the cube x0^3 + x1^2 from (0.5, 0.5): steepest descent creeps
// towards the saddle at the origin, every run a little lower than the last,
// so only restart's bound ends the repetition.
double VALLEY_CALL Cube(const double *x, int, void *) { return x[0] * x[0] * x[0] + x[1] * x[1]; }

valley_result CubeRuns(const valley_options &o) {
  double x[2] = {0.5, 0.5};
  valley_result r;
  valley_minimize(VALLEY_SDESCENT, Cube, nullptr, x, 2, &o, &r);
  return r;
}

TEST(ApiOptions, RestartStopsAtItsBoundOfRuns) {
  valley_options o;
  valley_options_init(&o);
  o.restart = 1;
  const valley_result unbounded = CubeRuns(o);  // the default bound
  EXPECT_EQ(unbounded.status, VALLEY_ITERATION_LIMIT);
  EXPECT_EQ(unbounded.runs, 10000);
  EXPECT_STREQ(unbounded.message,
               "The iteration limit was reached. Restart made 10000 runs, no two in a row with "
               "the same value.");
  o.max_runs = 3;
  const valley_result three = CubeRuns(o);
  EXPECT_EQ(three.status, VALLEY_ITERATION_LIMIT);
  EXPECT_EQ(three.runs, 3);
  EXPECT_EQ(three.end, VALLEY_END_VALUE_TEST);  // the last run's own end
  // A repetition that settles first is not cut: Rosenbrock's function takes
  // steepest descent hundreds of runs.
  o.max_runs = 0;
  o.tol_x = 1e-4;
  o.tol_f = 1e-6;
  double x[2] = {-1.2, 1};
  valley_result r;
  valley_minimize(VALLEY_SDESCENT,
                  [](const double *p, int, void *) {
                    const double u = 1 - p[0], v = p[1] - p[0] * p[0];
                    return u * u + 100 * v * v;
                  },
                  nullptr, x, 2, &o, &r);
  EXPECT_EQ(r.status, VALLEY_CONVERGED);
  EXPECT_GT(r.runs, 100);
}

// ---- The structs' sizes ------------------------------------------------------

// A host built before final_gradient was added: its struct ends where that
// field begins, and whatever lies past it is not the library's to read (here
// all bits set: a pointer the library would write the gradient through).
constexpr std::size_t kOlderSize = offsetof(valley_options, final_gradient);

TEST(ApiOptions, AShorterOptionsStructRunsWithTheDefaultsOfWhatItLacks) {
  valley_options older;
  std::memset(&older, 0xff, sizeof older);
  ASSERT_EQ(valley_options_init_size(&older, kOlderSize), 0);
  EXPECT_EQ(older.size, kOlderSize);
  EXPECT_EQ(older.max_runs, 0);  // written: within the host's size
  EXPECT_EQ(older.final_gradient, reinterpret_cast<double *>(~std::uintptr_t{0}));  // not written
  valley_options full;
  valley_options_init(&full);
  for (const valley_options *o : {&older, &full}) {
    double x[2] = {0, 0};
    valley_result r;
    valley_minimize(VALLEY_FLETCHER, Bowl, nullptr, x, 2, o, &r);
    EXPECT_EQ(r.status, VALLEY_CONVERGED);
  }
  const valley_result a = CubeRuns(older), b = CubeRuns(full);
  EXPECT_TRUE(Same(a.value, b.value));
  EXPECT_EQ(a.evaluations, b.evaluations);
}

TEST(ApiOptions, OptionsOfAnotherSizeAreRefusedWithTheReason) {
  struct {
    std::size_t size;
    const char *message;
  } const cases[] = {
      {0, "options.size is 0: fill the options with valley_options_init"},
      {sizeof(valley_options) + 8, nullptr},  // a newer host's
      {13, "options.size is 13, which is not the size of a valley_options"},
      {offsetof(valley_options, tol_x) + 3, nullptr},
  };
  for (const auto &c : cases) {
    valley_options o;
    valley_options_init(&o);
    o.size = c.size;
    double x[2] = {0, 0};
    long long calls = 0;
    valley_result r;
    EXPECT_EQ(valley_minimize(VALLEY_BFGS, Bowl, &calls, x, 2, &o, &r), VALLEY_INVALID_ARGUMENT);
    EXPECT_EQ(calls, 0);
    if (c.message) {
      EXPECT_STREQ(r.message, c.message);
    } else {
      EXPECT_NE(std::strstr(r.message, "options.size is"), nullptr) << r.message;
    }
  }
  char buffer[sizeof(valley_options) + 8];
  EXPECT_EQ(valley_options_init_size(reinterpret_cast<valley_options *>(buffer), sizeof buffer), -1);
  EXPECT_EQ(valley_options_init_size(nullptr, sizeof(valley_options)), -1);
}

TEST(ApiOptions, AShorterResultGetsTheFieldsItHasAndNoByteMore) {
  constexpr std::size_t shorter = offsetof(valley_result, message);
  unsigned char bytes[sizeof(valley_result)];
  std::memset(bytes, 0xa5, sizeof bytes);
  valley_result *r = reinterpret_cast<valley_result *>(bytes);
  double x[2] = {0, 0};
  EXPECT_EQ(valley_minimize_size(VALLEY_BFGS, Bowl, nullptr, x, 2, nullptr, r, shorter),
            VALLEY_CONVERGED);
  EXPECT_EQ(r->size, shorter);
  EXPECT_EQ(r->status, VALLEY_CONVERGED);
  EXPECT_GT(r->evaluations, 0);
  for (std::size_t i = shorter; i < sizeof bytes; ++i) ASSERT_EQ(bytes[i], 0xa5) << i;
  // Longer than the library's: refused, nothing evaluated, the library's
  // own fields written with the reason.
  std::vector<unsigned char> longer(sizeof(valley_result) + 16, 0);
  long long calls = 0;
  EXPECT_EQ(valley_minimize_size(VALLEY_BFGS, Bowl, &calls, x, 2, nullptr,
                                 reinterpret_cast<valley_result *>(longer.data()), longer.size()),
            VALLEY_INVALID_ARGUMENT);
  EXPECT_EQ(calls, 0);
  valley_result told;
  std::memcpy(&told, longer.data(), sizeof told);
  EXPECT_EQ(told.size, sizeof(valley_result));
  EXPECT_EQ(told.status, VALLEY_INVALID_ARGUMENT);
  EXPECT_NE(std::strstr(told.message, "result_size is"), nullptr) << told.message;
  // One that cannot even hold its size field is not written.
  std::memset(bytes, 0xa5, sizeof bytes);
  EXPECT_EQ(valley_minimize_size(VALLEY_BFGS, Bowl, &calls, x, 2, nullptr, r, 3),
            VALLEY_INVALID_ARGUMENT);
  for (unsigned char b : bytes) ASSERT_EQ(b, 0xa5);
}

// ---- The tables ---------------------------------------------------------------

// What a method does, recorded: run it on Rosenbrock's function for two
// iterations (a gate ends it,
// so no final check and no final gradient take anything) with every
// provider and output the options have, and see which it used.
struct Used {
  long long gradients = 0, hessians = 0, steps = 0;
};

TEST(ApiOptions, TheMethodTableSaysWhatEachMethodDoes) {
  ASSERT_EQ(valley_method_count(), VALLEY_LBFGSB + 1);
  EXPECT_EQ(valley_method_describe(static_cast<valley_method>(valley_method_count())), nullptr);
  EXPECT_EQ(valley_method_describe(static_cast<valley_method>(-1)), nullptr);
  EXPECT_STREQ(valley_method_name(static_cast<valley_method>(-1)), "unknown");
  for (int m = 0; m < valley_method_count(); ++m) {
    const valley_method_info *info = valley_method_describe(static_cast<valley_method>(m));
    ASSERT_NE(info, nullptr);
    SCOPED_TRACE(info->name);
    EXPECT_STREQ(valley_method_name(static_cast<valley_method>(m)), info->name);
    EXPECT_GT(std::strlen(info->title), 0u);
    Used used;
    valley_options o;
    valley_options_init(&o);
    o.max_iterations = 2;
    o.gradient = [](const double *x, double *g, int, void *data) {
      ++static_cast<Used *>(data)->gradients;
      g[0] = -2 * (1 - x[0]) - 400 * x[0] * (x[1] - x[0] * x[0]);
      g[1] = 200 * (x[1] - x[0] * x[0]);
    };
    o.hessian = [](const double *x, double *h, int, void *data) {
      ++static_cast<Used *>(data)->hessians;
      h[0] = 2 - 400 * x[1] + 1200 * x[0] * x[0];
      h[1] = h[2] = -400 * x[0];
      h[3] = 200;
    };
    o.step = [](const valley_progress *, void *data) {
      ++static_cast<Used *>(data)->steps;
      return 0;
    };
    double metric[4] = {kNaN, kNaN, kNaN, kNaN};
    o.metric = metric;
    double x[2] = {-1.2, 1};
    valley_result r;
    valley_minimize(static_cast<valley_method>(m), [](const double *p, int n, void *) {
      return Banana(p, n, nullptr);
    }, &used, x, 2, &o, &r);
    // Where the method's own test ended the run, the final check took one
    // gradient of the host's.
    const long long checked = valley_end_describe(r.end)->kind == VALLEY_ENDED_BY_TEST;
    EXPECT_EQ(used.gradients - checked > 0, info->gradient != 0);
    EXPECT_EQ(used.hessians > 0, info->hessian != 0);
    // solve's L-BFGS stages report their steps, its Rosen stages do not, so
    // it does not report every step.
    EXPECT_EQ(used.steps > 0, info->steps != 0 || m == VALLEY_SOLVE);
    EXPECT_EQ(!std::isnan(metric[0]), info->metric != 0);
    o.restart = 1;
    EXPECT_EQ(valley_check(static_cast<valley_method>(m), 2, &o, &r) == VALLEY_CONVERGED,
              info->restart != 0);
  }
}

TEST(ApiOptions, EveryStatusAndEndHasANameAMessageAndAKind) {
  ASSERT_EQ(valley_status_count(), VALLEY_NOT_RUN + 1);
  ASSERT_EQ(valley_end_count(), VALLEY_END_ALL_FIXED + 1);
  std::vector<std::string> names;
  for (int s = 0; s < valley_status_count(); ++s) {
    const valley_status_info *info = valley_status_describe(static_cast<valley_status>(s));
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, valley_status_name(static_cast<valley_status>(s)));
    EXPECT_GT(std::strlen(info->message), 0u);
    EXPECT_EQ(info->kind == VALLEY_KIND_CONVERGENCE, s == VALLEY_CONVERGED);
    names.push_back(info->name);
  }
  for (int e = 0; e < valley_end_count(); ++e) {
    const valley_end_info *info = valley_end_describe(static_cast<valley_end>(e));
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, valley_end_name(static_cast<valley_end>(e)));
    EXPECT_GT(std::strlen(info->message), 0u);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(valley_status_describe(static_cast<valley_status>(99)), nullptr);
  EXPECT_STREQ(valley_status_name(static_cast<valley_status>(99)), "unknown");
  EXPECT_STREQ(valley_end_name(static_cast<valley_end>(-3)), "unknown");
}

// The kinds of ends are what decides the verdicts: an end of the gate gives
// its status with no final check, an end by the method's test the final
// check's verdict, the gradient test its own.
TEST(ApiOptions, TheKindOfAnEndDecidesHowTheVerdictIsReached) {
  struct {
    valley_method method;
    void (*set)(valley_options &, int *);
    valley_end end;
    valley_status status;
  } const cases[] = {
      {VALLEY_FLETCHER, [](valley_options &o, int *) { o.max_iterations = 1; },
       VALLEY_END_ITERATION_LIMIT, VALLEY_ITERATION_LIMIT},
      {VALLEY_FLETCHER, [](valley_options &o, int *) { o.max_evaluations = 1; }, VALLEY_END_BUDGET,
       VALLEY_BUDGET_EXHAUSTED},
      {VALLEY_FLETCHER,
       [](valley_options &o, int *) { o.progress = [](const valley_progress *, void *) { return 1; }; },
       VALLEY_END_STOPPED, VALLEY_STOPPED},
      {VALLEY_FLETCHER,
       [](valley_options &o, int *) { o.progress = [](const valley_progress *, void *) { return -1; }; },
       VALLEY_END_CALLBACK_ERROR, VALLEY_CALLBACK_ERROR},
      {VALLEY_FLETCHER, [](valley_options &o, int *flag) { *flag = 1, o.stop = flag; },
       VALLEY_END_STOP_REQUEST, VALLEY_STOPPED},
      {VALLEY_FLETCHER, [](valley_options &, int *) {}, VALLEY_END_VALUE_TEST, VALLEY_CONVERGED},
      {VALLEY_BFGS, [](valley_options &, int *) {}, VALLEY_END_GRADIENT_TEST, VALLEY_CONVERGED},
  };
  for (const auto &c : cases) {
    valley_options o;
    valley_options_init(&o);
    int flag = 0;
    c.set(o, &flag);
    double x[2] = {-1.2, 1};
    valley_result r;
    EXPECT_EQ(valley_minimize(c.method, Banana, nullptr, x, 2, &o, &r), c.status);
    ASSERT_EQ(r.end, c.end);
    const valley_end_kind kind = valley_end_describe(r.end)->kind;
    // The final check's measure is there exactly where the verdict came from
    // a check (the gradient test's is the method's own).
    EXPECT_EQ(!std::isnan(r.gradient_measure), kind != VALLEY_ENDED_BY_GATE) << r.message;
    EXPECT_EQ(kind == VALLEY_ENDED_BY_GATE, c.status != VALLEY_CONVERGED);
  }
}

// ---- The final gradient -------------------------------------------------------

struct Gradients {
  valley_result result;
  std::vector<double> x, gradient;
};

Gradients WithFinalGradient(valley_method method, valley_options o, bool wanted) {
  Gradients out;
  out.x = {-1.2, 1};
  out.gradient = {kNaN, kNaN};
  if (wanted) o.final_gradient = out.gradient.data();
  valley_minimize(method, Banana, nullptr, out.x.data(), 2, &o, &out.result);
  return out;
}

std::vector<double> ScaledGradientAt(const std::vector<double> &x) {
  std::vector<double> g(2);
  EXPECT_EQ(
      valley_estimate_gradient(VALLEY_DIFFERENCES_SCALED, Banana, nullptr, x.data(), g.data(), 2), 4);
  return g;
}

TEST(ApiOptions, TheFinalGradientIsTheOneTakenAtThePointOrOneMore) {
  valley_options o;
  valley_options_init(&o);
  // The final check's differences, handed out at no cost.
  Gradients plain = WithFinalGradient(VALLEY_FLETCHER, o, false);
  Gradients with = WithFinalGradient(VALLEY_FLETCHER, o, true);
  EXPECT_EQ(with.result.evaluations, plain.result.evaluations);
  EXPECT_EQ(with.result.gradient_calls, plain.result.gradient_calls);
  std::vector<double> expected = ScaledGradientAt(with.x);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(Same(with.gradient[i], expected[i]));
  // A gate's end: one gradient more, as the check takes it, counted.
  o.max_iterations = 1;
  plain = WithFinalGradient(VALLEY_FLETCHER, o, false);
  with = WithFinalGradient(VALLEY_FLETCHER, o, true);
  EXPECT_EQ(with.result.evaluations, plain.result.evaluations + 4);
  EXPECT_EQ(with.result.gradient_calls, plain.result.gradient_calls + 1);
  expected = ScaledGradientAt(with.x);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(Same(with.gradient[i], expected[i]));
  // The host's gradient where the method took it at the point: no call more.
  o.max_iterations = 0;
  long long calls = 0;
  o.gradient = BowlGradient;
  Gradients host;
  host.x = {0, 0};
  host.gradient = {kNaN, kNaN};
  o.final_gradient = host.gradient.data();
  valley_minimize(VALLEY_BFGS, Bowl, &calls, host.x.data(), 2, &o, &host.result);
  EXPECT_EQ(host.result.end, VALLEY_END_GRADIENT_TEST);
  EXPECT_EQ(calls, host.result.evaluations + host.result.gradient_calls);
  double exact[2];
  BowlGradient(host.x.data(), exact, 2, nullptr);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(Same(host.gradient[i], exact[i]));
}

TEST(ApiOptions, TheFinalGradientIsNaNWhereThereIsNoPointAndUntouchedWhenRefused) {
  valley_options o;
  valley_options_init(&o);
  double g[2] = {7, 7};
  o.final_gradient = g;
  double x[2] = {0, 0};
  valley_result r;
  // A run that walks off to an infinite value.
  valley_minimize(VALLEY_SDESCENT, [](const double *p, int, void *) { return -p[0] * p[0] * p[0]; },
                  nullptr, x, 2, &o, &r);
  EXPECT_EQ(r.status, VALLEY_NON_FINITE);
  EXPECT_TRUE(std::isnan(g[0]) && std::isnan(g[1]));
  g[0] = g[1] = 7;
  o.tol_g = kNaN;
  EXPECT_EQ(valley_minimize(VALLEY_SDESCENT, Bowl, nullptr, x, 2, &o, &r), VALLEY_INVALID_ARGUMENT);
  EXPECT_EQ(g[0], 7);
  EXPECT_EQ(g[1], 7);
}

// ---- The exported differences -------------------------------------------------

double VALLEY_CALL Curved(const double *x, int n, void *data) {
  if (data) ++*static_cast<long long *>(data);
  double s = 0;
  for (int i = 0; i < n; ++i) s += std::exp(0.3 * (i + 1) * x[i]) + x[i] * x[i] * x[(i + 1) % n];
  return s;
}

double VALLEY_CALL CurvedLegacy(double *x) { return Curved(x, 3, nullptr); }

TEST(ApiOptions, TheExportedDifferencesAreTheRunsOwnBitForBit) {
  const double x[3] = {0.3, -1.7, 250.0};
  double p[3] = {0.3, -1.7, 250.0};
  struct {
    valley_differences kind;
    GradFunc legacy;
    long long evaluations;
  } const gradients[] = {
      {VALLEY_DIFFERENCES_FIXED, Grad, 6},
      {VALLEY_DIFFERENCES_SCALED, valley_scaled_gradient, 6},
      {VALLEY_DIFFERENCES_FORWARD, valley_scaled_forward_gradient, 4},
  };
  for (const auto &c : gradients) {
    double g[3], expected[3];
    long long calls = 0;
    EXPECT_EQ(valley_estimate_gradient(c.kind, Curved, &calls, x, g, 3), c.evaluations);
    EXPECT_EQ(calls, c.evaluations);
    c.legacy(CurvedLegacy, p, expected, 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Same(g[i], expected[i])) << c.kind << " " << i;
  }
  struct {
    valley_differences kind;
    HesseFunc legacy;
    long long evaluations;
  } const hessians[] = {
      {VALLEY_DIFFERENCES_FIXED, Hesse, 4 * 9 - 3},
      {VALLEY_DIFFERENCES_SCALED, valley_scaled_hessian, 2 * 9 + 1},
      {VALLEY_DIFFERENCES_FORWARD, valley_scaled_hessian, 2 * 9 + 1},
  };
  for (const auto &c : hessians) {
    double h[9], rows[3][3];
    double *H[3] = {rows[0], rows[1], rows[2]};
    long long calls = 0;
    EXPECT_EQ(valley_estimate_hessian(c.kind, Curved, &calls, x, h, 3), c.evaluations);
    EXPECT_EQ(calls, c.evaluations);
    c.legacy(CurvedLegacy, p, H, 3);
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(Same(h[i], rows[i / 3][i % 3])) << c.kind << " " << i;
  }
  double g[3];
  EXPECT_EQ(valley_estimate_gradient(static_cast<valley_differences>(3), Curved, nullptr, x, g, 3), -1);
  EXPECT_EQ(valley_estimate_gradient(VALLEY_DIFFERENCES_SCALED, nullptr, nullptr, x, g, 3), -1);
  EXPECT_EQ(valley_estimate_hessian(VALLEY_DIFFERENCES_SCALED, Curved, nullptr, x, nullptr, 3), -1);
  EXPECT_EQ(valley_estimate_gradient(VALLEY_DIFFERENCES_SCALED, Curved, nullptr, x, g, -1), -1);
  EXPECT_EQ(valley_estimate_gradient(VALLEY_DIFFERENCES_SCALED, Curved, nullptr, nullptr, nullptr, 0), 0);
}

// ---- A thread that ends inside a run ------------------------------------------

// Extended Rosenbrock in three variables: long enough a run for every method
// to reach the moment the thread ends.
double VALLEY_CALL Valley3(const double *x, int n, void *) {
  double s = 0;
  for (int i = 0; i + 1 < n; ++i) {
    const double a = x[i + 1] - x[i] * x[i], b = 1 - x[i];
    s += 100 * a * a + b * b;
  }
  return s;
}

enum class Ending { kExitInObjective, kExitInProgress, kCancelInObjective };

struct Ender {
  valley_method method;
  Ending how;
  long long evaluations = 0;
  bool returned = false;  // valley_minimize came back: the ending did not happen
};

void *EndInsideARun(void *arg) {
  auto *e = static_cast<Ender *>(arg);
  valley_options o;
  valley_options_init(&o);
  o.progress = [](const valley_progress *p, void *data) {
    auto *ender = static_cast<Ender *>(data);
    if (ender->how == Ending::kExitInProgress && p->iteration == 2) pthread_exit(nullptr);
    return 0;
  };
  std::vector<double> x(3, -1.0);
  valley_result r;
  valley_minimize(e->method, [](const double *p, int n, void *data) {
    auto *ender = static_cast<Ender *>(data);
    if (++ender->evaluations == 40) {
      if (ender->how == Ending::kExitInObjective) pthread_exit(nullptr);
      if (ender->how == Ending::kCancelInObjective) {
        pthread_cancel(pthread_self());
        pthread_testcancel();
      }
    }
    return Valley3(p, n, nullptr);
  }, e, x.data(), 3, &o, &r);
  e->returned = true;
  return nullptr;
}

// The thread ends, the process goes on, and a run made afterwards is exactly
// a run made before (the storage of the ended run is released on the way
// out, which the sanitizer and valgrind passes check).
TEST(ApiOptions, AThreadEndedInsideARunEndsAloneAndLeavesLaterRunsExact) {
#if defined(__SANITIZE_ADDRESS__)
  // A forced unwinding that glibc starts from a plain C callback runs the
  // run's cleanups before anything tells AddressSanitizer that the frames
  // below are gone (a C++ frame that catches and rethrows, as valley.hpp's
  // trampolines do, would); GCC 12's runtime then reports its own
  // sigaltstack call as a stack-use-after-scope. The valgrind pass checks
  // this test for leaks instead, and cpp_forced_unwind_test runs under
  // AddressSanitizer.
  GTEST_SKIP() << "AddressSanitizer misreads a forced unwinding started from C frames";
#endif
  for (int m = 0; m < valley_method_count(); ++m) {
    const auto method = static_cast<valley_method>(m);
    double before[3] = {-1, -1, -1};
    valley_result clean;
    valley_minimize(method, Valley3, nullptr, before, 3, nullptr, &clean);
    for (Ending how : {Ending::kExitInObjective, Ending::kExitInProgress, Ending::kCancelInObjective}) {
      SCOPED_TRACE(std::string(valley_method_describe(method)->name) + " " +
                   std::to_string(static_cast<int>(how)));
      Ender ender{method, how};
      pthread_t thread;
      ASSERT_EQ(pthread_create(&thread, nullptr, EndInsideARun, &ender), 0);
      void *value = nullptr;
      ASSERT_EQ(pthread_join(thread, &value), 0);
      EXPECT_FALSE(ender.returned);
      if (how == Ending::kCancelInObjective) {
        EXPECT_EQ(value, PTHREAD_CANCELED);
      }
      double after[3] = {-1, -1, -1};
      valley_result again;
      valley_minimize(method, Valley3, nullptr, after, 3, nullptr, &again);
      EXPECT_TRUE(Same(again.value, clean.value));
      EXPECT_EQ(again.evaluations, clean.evaluations);
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(Same(after[i], before[i]));
    }
  }
}

// Leaving a run by longjmp is outside what a host may do: the run's storage
// is lost (so the sanitizer and valgrind passes, which would report it, skip
// this test). What is promised is that nothing else is harmed: later runs,
// of every method, are exact.
jmp_buf escape;
long long calls_before_escape;

// Starts a run of the method whose objective leaves it by longjmp at its
// 30th call; true when it was left so.
[[gnu::noinline]] bool RunLeftByLongjmp(valley_method method) {
  calls_before_escape = 0;
  if (setjmp(escape) != 0) return true;
  double left[3] = {-1, -1, -1};
  valley_result r;
  valley_minimize(method, [](const double *p, int n, void *) {
    if (++calls_before_escape == 30) longjmp(escape, 1);
    return Valley3(p, n, nullptr);
  }, nullptr, left, 3, nullptr, &r);
  return false;
}

TEST(ApiOptions, AfterALongjmpOutOfACallbackLaterRunsAreExact) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the run left by longjmp leaks its storage, as documented";
#endif
  for (int m = 0; m < valley_method_count(); ++m) {
    const auto method = static_cast<valley_method>(m);
    SCOPED_TRACE(valley_method_describe(method)->name);
    double before[3] = {-1, -1, -1};
    valley_result clean;
    valley_minimize(method, Valley3, nullptr, before, 3, nullptr, &clean);
    EXPECT_TRUE(RunLeftByLongjmp(method));
    double after[3] = {-1, -1, -1};
    valley_result again;
    valley_minimize(method, Valley3, nullptr, after, 3, nullptr, &again);
    EXPECT_TRUE(Same(again.value, clean.value));
    EXPECT_EQ(again.evaluations, clean.evaluations);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Same(after[i], before[i]));
  }
}

}  // namespace
