// The option cases of tests/support/option_cases.tsv through the C++ front
// end: every row set on valley::options by the field's name, run on the
// objective and start the C test uses, with the row's status and message,
// a refusal thrown as std::invalid_argument with the row's message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/option_cases.h"
#include "valley.hpp"

namespace {

// (x0 - 1)^2 + 10 (x1 - 2)^2 from (0, 0), as in tests/unit/api_options_test.cpp.
double Bowl(valley::point x) { return (x[0] - 1) * (x[0] - 1) + 10 * (x[1] - 2) * (x[1] - 2); }

using Setter = std::function<void(valley::options &, const std::string &)>;

// None of these three parsers reports an error: text that does not start with a number reads as 0,
// so a mistyped value in the table would run as 0 instead of failing here.
int Int(const std::string &v) { return std::atoi(v.c_str()); }
long long LongLong(const std::string &v) { return std::atoll(v.c_str()); }
// strtod also reads "nan" and "inf", so a row can set a tolerance that is not finite.
double Double(const std::string &v) { return std::strtod(v.c_str(), nullptr); }

// The members of valley::options that take a number, by their C names.
const std::map<std::string, Setter> &NumericMembers() {
  // Built on the first call and shared afterwards. The case test compares an iterator from one
  // call with end() from another, which is valid only because both calls return the same map.
  static const std::map<std::string, Setter> members = {
      {"tol_x", [](valley::options &o, const std::string &v) { o.tol_x = Double(v); }},
      {"tol_f", [](valley::options &o, const std::string &v) { o.tol_f = Double(v); }},
      {"tol_g", [](valley::options &o, const std::string &v) { o.tol_g = Double(v); }},
      {"max_iterations", [](valley::options &o, const std::string &v) { o.max_iterations = Int(v); }},
      {"max_evaluations",
       [](valley::options &o, const std::string &v) { o.max_evaluations = LongLong(v); }},
      {"differences",
       [](valley::options &o, const std::string &v) {
         // The cast checks no range, so a number that names no enumerator goes on to the library
         // as it stands.
         o.differences = static_cast<valley::differences>(Int(v));
       }},
      {"restart", [](valley::options &o, const std::string &v) { o.restart = Int(v); }},
      {"max_steps", [](valley::options &o, const std::string &v) { o.max_steps = LongLong(v); }},
      {"memory", [](valley::options &o, const std::string &v) { o.memory = Int(v); }},
      {"max_runs", [](valley::options &o, const std::string &v) { o.max_runs = Int(v); }},
      {"gradient_norm",
       [](valley::options &o, const std::string &v) { o.gradient_norm = Double(v); }},
      {"difference_step",
       [](valley::options &o, const std::string &v) { o.difference_step = Double(v); }},
  };
  return members;
}

valley::method MethodNamed(const std::string &name) {
  // Relies on the methods being numbered from 0 without gaps, in the library's own order.
  for (int m = 0; m < valley_method_count(); ++m)
    if (name == valley::to_string(static_cast<valley::method>(m))) return static_cast<valley::method>(m);
  ADD_FAILURE() << "no method " << name;
  // ADD_FAILURE does not leave the function, so some method must be returned; the test has already
  // failed by then.
  return valley::method::rosen;
}

// Every number the C options take has a member of the same name here.
TEST(CppOptionCases, EveryNumericFieldOfTheLibraryHasAMember) {
  int count = 0;
  const valley_field *fields = valley_options_fields(&count);
  int numeric = 0;
  for (int i = 0; i < count; ++i) {
    const valley_field_type t = fields[i].type;
    if (t != VALLEY_FIELD_INT && t != VALLEY_FIELD_LONG_LONG && t != VALLEY_FIELD_DOUBLE) continue;
    ++numeric;
    EXPECT_EQ(NumericMembers().count(fields[i].name), 1u) << fields[i].name;
  }
  // The loop finds each numeric field in the map; equal totals also rule out extra entries. With
  // the 12 members above, a 13th that the library lacks would give 12 against 13.
  EXPECT_EQ(numeric, static_cast<int>(NumericMembers().size()));
}

TEST(CppOptionCases, EveryCaseOfTheTableGetsItsStatusAndMessage) {
  const std::vector<vt::OptionCase> cases = vt::OptionCases();
  // An empty or truncated table would otherwise pass without testing anything.
  ASSERT_GT(cases.size(), 20u);
  for (const vt::OptionCase &c : cases) {
    SCOPED_TRACE(c.method + " " + c.field + " = " + c.value);
    valley::options o;
    // A field of "-" leaves the options at their defaults.
    if (c.field != "-") {
      const auto member = NumericMembers().find(c.field);
      // Ends the whole test, later rows included, since the end iterator must not be dereferenced.
      ASSERT_NE(member, NumericMembers().end());
      member->second(o, c.value);
    }
    std::vector<double> x{0, 0};
    long long calls = 0;
    const auto f = [&](valley::point p) {
      ++calls;
      return Bowl(p);
    };
    if (c.status == "invalid_argument") {
      try {
        valley::minimize(MethodNamed(c.method), f, x, o);
        ADD_FAILURE() << "nothing was thrown";
      } catch (const std::invalid_argument &e) {
        EXPECT_EQ(e.what(), c.message);
      }
      // The refusal has to come before the first evaluation.
      EXPECT_EQ(calls, 0);
      continue;
    }
    const valley::result r = valley::minimize(MethodNamed(c.method), f, x, o);
    EXPECT_EQ(valley::to_string(r.status), c.status);
    EXPECT_EQ(r.message, c.message);
    // The reported count must match the calls the lambda really received.
    EXPECT_EQ(r.evaluations, calls);
  }
}

}  // namespace
