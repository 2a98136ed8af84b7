// valley.hpp's log: options::log takes a stream, onto which the C API's
// printer writes the very lines it writes for a C host (the step reports of
// the methods that make them, the gates of the others), as log_every says;
// the step callable still hears of every step, with the report's measure
// and length; a stream that throws ends the call with its exception.
#include <gtest/gtest.h>

#include <ios>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "valley.hpp"

namespace {

double VALLEY_CALL RosenbrockC(const double *x, int, void *) {
  return 100 * (x[1] - x[0] * x[0]) * (x[1] - x[0] * x[0]) + (1 - x[0]) * (1 - x[0]);
}
double Rosenbrock(valley::point x) { return RosenbrockC(x.data(), 2, nullptr); }

// The C host's log of the same run: its data pointer is the log, its
// lines are appended to a string.
struct CLog {
  valley_log log;
  std::string text;
  std::vector<valley_progress> reports;
};

void VALLEY_CALL Append(const char *line, void *data) { static_cast<CLog *>(data)->text += line; }

int VALLEY_CALL RecordAndLog(const valley_progress *p, void *data) {
  static_cast<CLog *>(data)->reports.push_back(*p);
  return valley_log_callback(p, data);
}

CLog LogOfC(valley_method method, int every) {
  CLog c;
  valley_log_init(&c.log, nullptr, every);
  c.log.write = Append;
  c.log.data = &c;
  valley_options o;
  valley_options_init(&o);
  (valley_method_describe(method)->steps ? o.step : o.progress) = RecordAndLog;
  double x[2] = {-1.2, 1.0};
  valley_result r;
  valley_minimize(method, RosenbrockC, &c, x, 2, &o, &r);
  valley_log_end(&c.log, &r);
  return c;
}

std::string LogOfCpp(valley::method m, int every, valley::options opts = {}) {
  std::ostringstream out;
  opts.log = &out;
  opts.log_every = every;
  std::vector<double> x = {-1.2, 1.0};
  valley::minimize(m, Rosenbrock, x, opts);
  return out.str();
}

// The stream receives what the C printer writes, byte for byte, for a
// method of steps and one of gates, at each detail level.
TEST(CppLog, TheStreamHoldsTheCPrintersLines) {
  struct Case {
    valley::method m;
    int every;
  };
  const Case cases[] = {{valley::method::bfgs, 1},   {valley::method::bfgs, 4},
                        {valley::method::bfgs, 0},   {valley::method::bfgs, -1},
                        {valley::method::rosen, 1},  {valley::method::rosen, 10},
                        {valley::method::fletcher, 1}, {valley::method::newton_cg, 2}};
  for (const Case &c : cases) {
    const CLog expected = LogOfC(static_cast<valley_method>(c.m), c.every);
    EXPECT_EQ(LogOfCpp(c.m, c.every), expected.text)
        << valley_method_name(static_cast<valley_method>(c.m)) << " every " << c.every;
  }
  EXPECT_EQ(LogOfCpp(valley::method::bfgs, -1), "");
  EXPECT_EQ(LogOfCpp(valley::method::bfgs, 0).rfind("status converged: ", 0), 0u);
}

// With a log, the step callable hears of every step as before, with the
// report's gradient measure and step length.
TEST(CppLog, TheStepCallableSeesEveryReportBesideTheLog) {
  const CLog c = LogOfC(VALLEY_LBFGS, 1);
  std::vector<valley::progress_info> seen;
  valley::options opts;
  opts.step = [&](const valley::progress_info &p) {
    seen.push_back(p);
    return valley::control::proceed;
  };
  EXPECT_EQ(LogOfCpp(valley::method::lbfgs, 1, opts), c.text);
  ASSERT_EQ(seen.size(), c.reports.size());
  for (std::size_t k = 0; k < seen.size(); ++k) {
    EXPECT_EQ(seen[k].iteration, c.reports[k].iteration);
    EXPECT_EQ(seen[k].evaluations, c.reports[k].evaluations);
    EXPECT_EQ(seen[k].gradient_measure, c.reports[k].gradient_measure);
    EXPECT_EQ(seen[k].step_length, c.reports[k].step_length);
  }
}

// A stream that throws on writing: the run ends, and minimize throws what
// the stream threw, with nothing more written.
class Refusing : public std::streambuf {
 protected:
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char *, std::streamsize) override { return 0; }
};

TEST(CppLog, AStreamThatThrowsEndsTheCall) {
  Refusing buffer;
  std::ostream out(&buffer);
  out.exceptions(std::ios_base::badbit);
  int steps = 0;
  valley::options opts;
  opts.log = &out;
  opts.step = [&](const valley::progress_info &) {
    ++steps;
    return valley::control::proceed;
  };
  std::vector<double> x = {-1.2, 1.0};
  EXPECT_THROW(valley::minimize(valley::method::bfgs, Rosenbrock, x, opts), std::ios_base::failure);
  EXPECT_EQ(steps, 0) << "the header failed before the first step's callable";
}

}  // namespace
