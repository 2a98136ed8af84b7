// The iteration log of the C API: the reports' gradient measure and step
// length against the recorded run, the rows' columns against those reports,
// how much a detail level prints, and the words of numbers that are not
// finite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "valley_api.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

double VALLEY_CALL Rosenbrock(const double *x, int, void *) {
  return 100 * (x[1] - x[0] * x[0]) * (x[1] - x[0] * x[0]) + (1 - x[0]) * (1 - x[0]);
}
void RosenbrockGradient(const double *x, double *g) {
  g[0] = -400 * x[0] * (x[1] - x[0] * x[0]) - 2 * (1 - x[0]);
  g[1] = 200 * (x[1] - x[0] * x[0]);
}
void VALLEY_CALL Gradient(const double *x, double *g, int, void *) { RosenbrockGradient(x, g); }

// A report as the library handed it, its point copied.
struct Report {
  valley_progress progress;
  std::vector<double> x;
};

// The host's data: the log first, so that valley_log_callback may take the
// run's data pointer; the lines the log wrote; the reports seen.
struct Host {
  valley_log log;
  std::vector<std::string> lines;
  std::vector<Report> reports;
};

void VALLEY_CALL Collect(const char *line, void *data) {
  static_cast<Host *>(data)->lines.emplace_back(line);
}

int VALLEY_CALL Record(const valley_progress *p, void *data) {
  Host &host = *static_cast<Host *>(data);
  host.reports.push_back({*p, std::vector<double>(p->x, p->x + p->n)});
  host.reports.back().progress.x = nullptr;
  return valley_log_step(&host.log, p);
}

void Init(Host &host, int every) {
  valley_log_init(&host.log, nullptr, every);
  host.log.write = Collect;
  host.log.data = &host;
}

std::vector<std::string> Columns(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// -?d.ddddde[+-]dd(d): the form of a number printed with six significant
// digits.
bool SixDigitForm(const std::string &s) {
  std::size_t i = s.size() > 0 && s[0] == '-' ? 1 : 0;
  auto digits = [&](std::size_t count) {
    for (std::size_t k = 0; k < count; ++k, ++i)
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  if (!digits(1) || i >= s.size() || s[i++] != '.' || !digits(5)) return false;
  if (i >= s.size() || s[i++] != 'e' || i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  ++i;
  const std::size_t exponent = s.size() - i;
  return (exponent == 2 || exponent == 3) && digits(exponent);
}

// A printed number of six significant digits (d.ddddde±XX) that is the
// expected one rounded: within half a unit of its sixth digit; "-" for NaN.
void ExpectSixDigits(const std::string &printed, double expected) {
  if (std::isnan(expected)) {
    EXPECT_EQ(printed, "-");
    return;
  }
  EXPECT_TRUE(SixDigitForm(printed)) << printed;
  const double read = std::strtod(printed.c_str(), nullptr);
  const double unit = std::pow(10.0, std::floor(std::log10(std::fabs(expected))) - 5);
  EXPECT_LE(std::fabs(read - expected), 0.5 * unit * (1 + 1e-12)) << printed << " for " << expected;
}

struct Outcome {
  valley_status status;
  valley_result result;
};

Outcome Minimize(valley_method method, Host &host, bool steps, bool with_gradient,
             valley_progress_callback callback = Record) {
  valley_options o;
  valley_options_init(&o);
  if (with_gradient) o.gradient = Gradient;
  (steps ? o.step : o.progress) = callback;
  double x[2] = {-1.2, 1.0};
  Outcome run{};
  run.status = valley_minimize(method, Rosenbrock, &host, x, 2, &o, &run.result);
  valley_log_end(&host.log, &run.result);
  return run;
}

// The measure of the final check, as its rule reads.
double Measure(const std::vector<double> &x, double f) {
  double g[2];
  RosenbrockGradient(x.data(), g);
  double largest = 0;
  for (int i = 0; i < 2; ++i) largest = std::max(largest, std::fabs(g[i]) * std::max(1.0, std::fabs(x[i])));
  return largest / std::max(1.0, std::fabs(f));
}

// lbfgsb's measure, the projected gradient's largest component: without
// bounds the largest |g_i|.
double ProjectedMeasure(const std::vector<double> &x) {
  double g[2];
  RosenbrockGradient(x.data(), g);
  return std::max(std::fabs(g[0]), std::fabs(g[1]));
}

double Distance(const std::vector<double> &a, const std::vector<double> &b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum);
}

// BFGS with the host's gradient: every step report holds the measure of the
// gradient at its point and the length from the previous point (the start
// at the first); the log has the header, one row per step with the report's
// numbers, and the final line with the status and the message.
TEST(ApiLog, RowsAreTheRecordedStepsOfTheRun) {
  Host host;
  Init(host, 1);
  const Outcome run = Minimize(VALLEY_BFGS, host, true, true);
  ASSERT_EQ(run.status, VALLEY_CONVERGED);
  ASSERT_EQ(host.reports.size(), static_cast<std::size_t>(run.result.steps));
  ASSERT_GT(host.reports.size(), 10u);

  std::vector<double> previous = {-1.2, 1.0};
  for (std::size_t k = 0; k < host.reports.size(); ++k) {
    const Report &r = host.reports[k];
    EXPECT_EQ(r.progress.iteration, static_cast<int>(k + 1));
    EXPECT_EQ(r.progress.value, Rosenbrock(r.x.data(), 2, nullptr));
    EXPECT_EQ(r.progress.gradient_measure, Measure(r.x, r.progress.value)) << "step " << k + 1;
    EXPECT_EQ(r.progress.step_length, Distance(r.x, previous)) << "step " << k + 1;
    previous = r.x;
  }

  ASSERT_EQ(host.lines.size(), host.reports.size() + 2);
  EXPECT_EQ(Columns(host.lines.front()),
            (std::vector<std::string>{"iter", "evals", "f", "gradient", "step"}));
  for (std::size_t k = 0; k < host.reports.size(); ++k) {
    const valley_progress &p = host.reports[k].progress;
    const std::string &line = host.lines[k + 1];
    ASSERT_EQ(line.back(), '\n');
    const std::vector<std::string> c = Columns(line);
    ASSERT_EQ(c.size(), 5u) << line;
    EXPECT_EQ(c[0], std::to_string(p.iteration));
    EXPECT_EQ(c[1], std::to_string(p.evaluations));
    EXPECT_EQ(std::strtod(c[2].c_str(), nullptr), p.value) << "17 digits read back exactly";
    ExpectSixDigits(c[3], p.gradient_measure);
    ExpectSixDigits(c[4], p.step_length);
    // The columns stand where the header's names end.
    EXPECT_EQ(line.size(), host.lines.front().size());
  }
  EXPECT_EQ(host.lines.back(), std::string("status converged: ") + run.result.message + "\n");
  EXPECT_EQ(host.log.rows, static_cast<long long>(host.reports.size()));
}

// Every method that reports steps: the measure is that of the gradient at
// the reported point where the method took one there, else NaN (never a
// stale one), with the library's differences as with the host's gradient.
TEST(ApiLog, EveryStepMeasureIsOfTheGradientAtItsPoint) {
  for (int m = 0; m < valley_method_count(); ++m) {
    const valley_method_info *info = valley_method_describe(static_cast<valley_method>(m));
    if (!info->steps || !info->gradient) continue;
    Host host;
    Init(host, -1);
    Minimize(static_cast<valley_method>(m), host, true, true);
    ASSERT_FALSE(host.reports.empty()) << info->name;
    int measured = 0;
    for (const Report &r : host.reports) {
      if (std::isnan(r.progress.gradient_measure)) continue;
      ++measured;
      EXPECT_EQ(r.progress.gradient_measure,
                m == VALLEY_LBFGSB ? ProjectedMeasure(r.x) : Measure(r.x, r.progress.value))
          << info->name;
    }
    RecordProperty(info->name, measured);
  }
}

// ---- Every report against the recorded run -------------------------------

// Extended Rosenbrock with a coupling term, whose line searches take
// gradients at trials they do not keep. Every gradient call is recorded
// with its point, and every report with the number of gradient calls made
// before it.
struct Recorder {
  struct Call {
    std::vector<double> x, g;
  };
  std::vector<Call> gradients;
  bool wall = false;  // the gradient is NaN beyond x_0 = 0.5, where f still falls
  struct Seen {
    bool step;  // a step report, else a gate's
    valley_progress progress;
    std::vector<double> x;
    std::size_t gradients;  // calls before this report
  };
  std::vector<Seen> reports;
};

double VALLEY_CALL Coupled(const double *x, int n, void *) {
  double f = 0;
  for (int i = 0; i + 1 < n; i += 2) {
    const double a = x[i + 1] - x[i] * x[i], b = 1 - x[i];
    f += 100 * a * a + b * b;
  }
  for (int i = 0; i + 1 < n; ++i) f += 0.5 * (x[i] - x[i + 1]) * (x[i] - x[i + 1]);
  return f;
}
void VALLEY_CALL CoupledGradient(const double *x, double *g, int n, void *data) {
  for (int i = 0; i < n; ++i) g[i] = 0;
  for (int i = 0; i + 1 < n; i += 2) {
    const double a = x[i + 1] - x[i] * x[i];
    g[i] = -400 * x[i] * a - 2 * (1 - x[i]);
    g[i + 1] = 200 * a;
  }
  for (int i = 0; i + 1 < n; ++i) {
    g[i] += x[i] - x[i + 1];
    g[i + 1] -= x[i] - x[i + 1];
  }
  Recorder &rec = *static_cast<Recorder *>(data);
  if (rec.wall && x[0] > 0.5) g[0] = kNaN;
  rec.gradients.push_back({{x, x + n}, {g, g + n}});
}
void See(bool step, const valley_progress *p, void *data) {
  Recorder &rec = *static_cast<Recorder *>(data);
  rec.reports.push_back({step, *p, {p->x, p->x + p->n}, rec.gradients.size()});
}
int VALLEY_CALL SeeStep(const valley_progress *p, void *data) {
  See(true, p, data);
  return 0;
}
int VALLEY_CALL SeeGate(const valley_progress *p, void *data) {
  See(false, p, data);
  return 0;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The measure of the final check from the gradient g at x.
double FirstOrder(const std::vector<double> &g, const std::vector<double> &x, double f) {
  double largest = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double v = std::fabs(g[i]) * std::max(1.0, std::fabs(x[i]));
    if (std::isnan(v) || std::isnan(largest)) return kNaN;
    largest = std::max(largest, v);
  }
  return largest / std::max(1.0, std::fabs(f));
}

// BFGS, L-BFGS and nonlinear CG with every report asked for (progress and
// step callbacks, with and without the final gradient, which the C++ and
// Python front ends always set): each report's measure is that of the last gradient the run
// took, where it was taken at the reported point, else NaN; its length is
// the move from the last report of its kind (a step's from the run's first
// gate at the first step, a gate's none at the first gate); both bit for
// bit. The runs include reports whose last gradient was taken at a trial
// the search did not keep, so that the NaN case is tested too. The final
// gradient is the last one taken where that was at the final point, else
// one more (the final check's, which is then the last call).
TEST(ApiLog, EveryReportIsOfTheLastGradientAndTheLastMove) {
  // to_the_end: every test off, so that the run goes on into the rounding
  // of f; wall: a gradient that is not a number beyond x_0 = 0.5, where f
  // still falls, so that searches take gradients at trials they cannot keep
  // and end, or fail, without another.
  struct Case {
    valley_method method;
    int n;
    bool final_gradient, to_the_end, wall = false;
  };
  const Case cases[] = {
      {VALLEY_LBFGS, 2, false, false},  {VALLEY_LBFGS, 2, true, false},
      {VALLEY_LBFGS, 10, false, false}, {VALLEY_LBFGS, 10, true, false},
      {VALLEY_LBFGS, 40, true, false},  {VALLEY_BFGS, 10, false, false},
      {VALLEY_BFGS, 40, true, false},   {VALLEY_LBFGS, 2, true, true},
      {VALLEY_LBFGS, 10, false, true},  {VALLEY_LBFGS, 40, true, true},
      {VALLEY_BFGS, 10, true, true},    {VALLEY_LBFGS, 2, true, true, true},
      {VALLEY_LBFGS, 10, false, true, true}, {VALLEY_LBFGS, 40, true, true, true},
      {VALLEY_BFGS, 10, true, true, true},
      {VALLEY_NONLINEAR_CG, 2, false, false}, {VALLEY_NONLINEAR_CG, 10, true, false},
      {VALLEY_NONLINEAR_CG, 40, true, true},  {VALLEY_NONLINEAR_CG, 10, false, true, true},
      {VALLEY_NONLINEAR_CG, 40, true, true, true}};
  int elsewhere = 0;  // reports whose last gradient was taken at another point
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(valley_method_describe(c.method)->name) + ", n = " +
                 std::to_string(c.n) + (c.final_gradient ? ", final gradient" : "") +
                 (c.to_the_end ? ", tests off" : "") + (c.wall ? ", wall" : ""));
    Recorder rec;
    rec.wall = c.wall;
    std::vector<double> x(static_cast<std::size_t>(c.n)), final_g(x.size(), kNaN);
    for (int i = 0; i < c.n; ++i) x[i] = i % 2 ? 1.0 : -1.2;
    valley_options o;
    valley_options_init(&o);
    o.gradient = CoupledGradient;
    o.progress = SeeGate;
    o.step = SeeStep;
    if (c.final_gradient) o.final_gradient = final_g.data();
    if (c.to_the_end) {
      o.tol_x = o.tol_f = o.tol_g = -1;
      o.max_steps = 400;
    }
    valley_result r;
    valley_minimize(c.method, Coupled, &rec, x.data(), c.n, &o, &r);
    ASSERT_GT(r.steps, 5);
    ASSERT_EQ(r.gradient_calls, static_cast<long long>(rec.gradients.size()));
    const std::vector<double> *last_step = nullptr, *last_gate = nullptr;
    int steps = 0, gates = 0;
    for (std::size_t k = 0; k < rec.reports.size(); ++k) {
      const Recorder::Seen &seen = rec.reports[k];
      SCOPED_TRACE((seen.step ? "step report " : "gate report ") + std::to_string(k));
      const valley_progress &p = seen.progress;
      ASSERT_EQ(p.n, c.n);
      EXPECT_EQ(p.iteration, seen.step ? ++steps : gates++);
      EXPECT_TRUE(SameBits(p.value, Coupled(seen.x.data(), c.n, nullptr)));
      ASSERT_GT(seen.gradients, 0u);
      const Recorder::Call &last = rec.gradients[seen.gradients - 1];
      const bool here = std::equal(seen.x.begin(), seen.x.end(), last.x.begin());
      elsewhere += !here;
      EXPECT_TRUE(SameBits(p.gradient_measure, here ? FirstOrder(last.g, seen.x, p.value) : kNaN))
          << p.gradient_measure;
      // The first step is measured from the first gate's point.
      const std::vector<double> *from = seen.step ? (last_step ? last_step : last_gate) : last_gate;
      double length = kNaN;
      if (from) {
        double sum = 0;
        for (int i = 0; i < c.n; ++i) sum += (seen.x[i] - (*from)[i]) * (seen.x[i] - (*from)[i]);
        length = std::sqrt(sum);
      }
      EXPECT_TRUE(SameBits(p.step_length, length)) << p.step_length << " for " << length;
      (seen.step ? last_step : last_gate) = &seen.x;
    }
    EXPECT_EQ(steps, r.steps);
    RecordProperty("elsewhere", elsewhere);
    if (c.final_gradient) {
      // The last call at the final point is the final gradient: the
      // record's, or one more (the verdict's Hessian takes its gradients
      // beside that point, after it).
      auto at = std::find_if(rec.gradients.rbegin(), rec.gradients.rend(), [&](const auto &call) {
        return std::equal(x.begin(), x.end(), call.x.begin());
      });
      ASSERT_NE(at, rec.gradients.rend());
      for (int i = 0; i < c.n; ++i) EXPECT_TRUE(SameBits(final_g[i], at->g[i])) << i;
    }
  }
  EXPECT_GT(elsewhere, 0) << "no report followed a gradient at a trial the search did not keep";
}

// Gate reports (a method of values only): no gradient, so no measure; the
// length is the move from the previous gate, none at the first.
TEST(ApiLog, GateReportsMeasureTheMoveBetweenGates) {
  Host host;
  Init(host, 1);
  Minimize(VALLEY_ROSEN, host, false, false);
  ASSERT_GT(host.reports.size(), 2u);
  EXPECT_TRUE(std::isnan(host.reports[0].progress.step_length));
  for (std::size_t k = 0; k < host.reports.size(); ++k) {
    const Report &r = host.reports[k];
    EXPECT_EQ(r.progress.iteration, static_cast<int>(k));
    EXPECT_TRUE(std::isnan(r.progress.gradient_measure));
    if (k > 0) {
      EXPECT_EQ(r.progress.step_length, Distance(r.x, host.reports[k - 1].x));
    }
    const std::vector<std::string> c = Columns(host.lines[k + 1]);
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[3], "-");
    if (k == 0) {
      EXPECT_EQ(c[4], "-");
    }
  }
}

// The detail level: which lines a run of BFGS writes for each, counted from
// its step reports.
TEST(ApiLog, EveryChoosesTheRowsAndTheFinalLine) {
  Host all;
  Init(all, 1);
  Minimize(VALLEY_BFGS, all, true, true);
  const std::size_t steps = all.reports.size();
  struct Case {
    int every;
    std::size_t lines;  // header, rows, final line
  };
  const Case cases[] = {
      {-1, 0},
      {-7, 0},
      {0, 1},
      {1, steps + 2},
      {3, steps / 3 + 2},
      {static_cast<int>(steps), 3},
      {static_cast<int>(steps) + 1, 1},  // no row: no header either
  };
  for (const Case &c : cases) {
    Host host;
    Init(host, c.every);
    Minimize(VALLEY_BFGS, host, true, true);
    EXPECT_EQ(host.lines.size(), c.lines) << "every " << c.every;
    if (c.lines == 0) continue;
    EXPECT_EQ(host.lines.back().rfind("status converged: ", 0), 0u) << "every " << c.every;
    for (std::size_t k = 1; k + 1 < host.lines.size(); ++k) {
      const int iteration = std::atoi(Columns(host.lines[k])[0].c_str());
      EXPECT_EQ(iteration, static_cast<int>(k) * c.every) << "every " << c.every;
      EXPECT_EQ(host.lines[k], all.lines[static_cast<std::size_t>(iteration)]);
    }
    if (c.lines > 1) {
      EXPECT_EQ(host.lines.front(), all.lines.front());
    }
  }
}

// The ready-made callback with a FILE*: the same bytes as the write callback
// wrote, the run's data pointer being the host struct that starts with the
// log.
TEST(ApiLog, FilePrinterWritesTheSameLines) {
  Host lines;
  Init(lines, 2);
  Minimize(VALLEY_LBFGS, lines, true, true);
  std::string expected;
  for (const std::string &line : lines.lines) expected += line;

  std::FILE *file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  Host host;
  valley_log_init(&host.log, file, 2);
  Minimize(VALLEY_LBFGS, host, true, true, valley_log_callback);
  std::rewind(file);
  std::string written;
  for (int c; (c = std::fgetc(file)) != EOF;) written += static_cast<char>(c);
  std::fclose(file);
  EXPECT_EQ(written, expected);
  EXPECT_EQ(host.log.rows, lines.log.rows);
}

// Numbers that are not finite read the same on every platform; a NaN
// measure or length is "-", a NaN value "nan".
TEST(ApiLog, NonFiniteColumns) {
  struct Case {
    double value, measure, length;
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      {kNaN, kNaN, kNaN, {"3", "12", "nan", "-", "-"}},
      {-kNaN, -kNaN, -kNaN, {"3", "12", "nan", "-", "-"}},
      {kInf, kInf, kInf, {"3", "12", "inf", "inf", "inf"}},
      {-kInf, 0.0, 0.0, {"3", "12", "-inf", "0.00000e+00", "0.00000e+00"}},
      {-0.5, 1e-300, 12345.678, {"3", "12", "-5.0000000000000000e-01", "1.00000e-300",
                                 "1.23457e+04"}},
  };
  for (const Case &c : cases) {
    const double x[1] = {0};
    valley_progress p{c.value, x, 1, 3, 12, c.measure, c.length};
    char line[128];
    const int length = valley_log_format_row(&p, line, sizeof line);
    EXPECT_EQ(length, static_cast<int>(std::strlen(line)));
    EXPECT_EQ(Columns(line), c.columns);
  }
}

// A buffer too short: the line is cut and terminated, the length is the
// whole line's; the header and the final line alike.
TEST(ApiLog, ShortBuffersAreCutAndTerminated) {
  char whole[128], cut[10];
  const int header = valley_log_format_header(whole, sizeof whole);
  EXPECT_EQ(valley_log_format_header(cut, sizeof cut), header);
  EXPECT_EQ(std::string(cut), std::string(whole, sizeof cut - 1));

  valley_result r{};
  r.status = VALLEY_STALLED;
  std::snprintf(r.message, sizeof r.message, "%s", "a message");
  EXPECT_EQ(valley_log_format_end(&r, whole, sizeof whole), 26);
  EXPECT_STREQ(whole, "status stalled: a message\n");
  EXPECT_EQ(valley_log_format_end(&r, cut, sizeof cut), 26);
  EXPECT_STREQ(cut, "status st");
}

// The layout table names the two new fields at the struct's end, where a
// binding finds them.
TEST(ApiLog, ProgressFieldsEndWithTheMeasureAndTheLength) {
  int count = 0;
  const valley_field *fields = valley_progress_fields(&count);
  ASSERT_GE(count, 2);
  EXPECT_STREQ(fields[count - 2].name, "gradient_measure");
  EXPECT_EQ(fields[count - 2].offset, offsetof(valley_progress, gradient_measure));
  EXPECT_STREQ(fields[count - 1].name, "step_length");
  EXPECT_EQ(fields[count - 1].offset, offsetof(valley_progress, step_length));
  EXPECT_EQ(fields[count - 1].type, VALLEY_FIELD_DOUBLE);
}

}  // namespace
