// The strong Wolfe line search and the BFGS and L-BFGS drivers built on it.
//
// The search is checked on the one-dimensional functions of Moré and
// Thuente's paper from steps far too short and far too long, by the
// conditions the step it hands back meets and by the protocol of its calls:
// a slope only at a trial whose value decreased enough, the kept point the
// one handed back. The drivers are checked through valley_minimize by every
// point they evaluate: trial points on the line of their step and, after a
// trial that decreased enough and only then, one forward difference per
// coordinate; by strictly falling values; by L-BFGS making BFGS's first
// steps, and its two-loop recursion against the matrix
// it stands for; and by the measure and metric they report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "valley_api.h"
#include "methods/bfgs/bfgs.h"
#include "numerics/wolfe_search.h"

namespace {

using Point = std::vector<double>;
using Outcome = valley::wolfe::SearchOutcome;
using valley::wolfe::Settings;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---- The line search on the paper's functions ---------------------------------

struct Phi {
  double value, slope;
};

// Moré and Thuente, ACM TOMS 20(3), 1994, section 5: their six functions
// with the c1 (ftol) and c2 (gtol) they are run with.
struct LineCase {
  const char *name;
  std::function<Phi(double)> phi;
  double c1, c2;
};

Phi Function1(double a) {
  const double beta = 2;
  const double q = a * a + beta;
  return {-a / q, (a * a - beta) / (q * q)};
}

Phi Function2(double a) {
  const double beta = 0.004, u = a + beta;
  return {std::pow(u, 5) - 2 * std::pow(u, 4), 5 * std::pow(u, 4) - 8 * std::pow(u, 3)};
}

Phi Function3(double a) {
  const double beta = 0.01, l = 39;
  double v, d;
  if (a <= 1 - beta) {
    v = 1 - a;
    d = -1;
  } else if (a >= 1 + beta) {
    v = a - 1;
    d = 1;
  } else {
    v = (a - 1) * (a - 1) / (2 * beta) + beta / 2;
    d = (a - 1) / beta;
  }
  const double c = 2 * (1 - beta) / (l * kPi);
  return {v + c * std::sin(l * kPi * a / 2), d + c * (l * kPi / 2) * std::cos(l * kPi * a / 2)};
}

// Yanai, Ozawa and Kaneko's functions, as the paper's 4 to 6.
Phi Yanai(double b1, double b2, double a) {
  auto gamma = [](double b) { return std::sqrt(1 + b * b) - b; };
  const double p = std::sqrt((1 - a) * (1 - a) + b2 * b2), q = std::sqrt(a * a + b1 * b1);
  return {gamma(b1) * p + gamma(b2) * q, -gamma(b1) * (1 - a) / p + gamma(b2) * a / q};
}

const LineCase kLineCases[] = {
    {"function 1", Function1, 1e-3, 0.1},
    {"function 2", Function2, 0.1, 0.1},
    {"function 3", Function3, 0.1, 0.1},
    {"function 4", [](double a) { return Yanai(0.001, 0.001, a); }, 1e-3, 1e-3},
    {"function 5", [](double a) { return Yanai(0.01, 0.001, a); }, 1e-3, 1e-3},
    {"function 6", [](double a) { return Yanai(0.001, 0.01, a); }, 1e-3, 1e-3},
};

// One search, with a log of its calls: 't' a trial, 's' a slope, 'k' a keep.
struct Logged {
  valley::wolfe::SearchResult result;
  std::string calls;
  std::vector<double> trials;
  double kept = kNaN;
};

Logged Search(const std::function<Phi(double)> &phi, double first, Settings settings) {
  Logged log;
  const Phi at0 = phi(0);
  double last = kNaN;
  log.result = valley::wolfe::Search(
      at0.value, at0.slope, first, settings,
      [&](double a) {
        log.calls += 't';
        log.trials.push_back(a);
        last = a;
        return phi(a).value;
      },
      [&] {
        log.calls += 's';
        return phi(last).slope;
      },
      [&] {
        log.calls += 'k';
        log.kept = last;
      });
  return log;
}

TEST(WolfeSearch, MeetsBothConditionsOnThePapersFunctionsFromEveryFirstStep) {
  for (const LineCase &c : kLineCases) {
    for (double first : {1e-3, 1e-1, 1e1, 1e3}) {
      SCOPED_TRACE(std::string(c.name) + ", first step " + std::to_string(first));
      Settings settings;
      settings.c1 = c.c1;
      settings.c2 = c.c2;
      const Logged log = Search(c.phi, first, settings);
      ASSERT_EQ(log.result.outcome, Outcome::kAccepted) << log.calls;
      const double a = log.result.step;
      const Phi at0 = c.phi(0), at = c.phi(a);
      EXPECT_GT(a, 0);
      EXPECT_LE(at.value, at0.value + c.c1 * a * at0.slope);
      EXPECT_LE(std::fabs(at.slope), c.c2 * std::fabs(at0.slope));
      EXPECT_EQ(log.result.trials, static_cast<int>(log.trials.size()));
      // The step handed back is the last one kept, and was a trial.
      EXPECT_TRUE(SameBits(log.kept, a));
      EXPECT_TRUE(SameBits(log.trials.back(), a));
      // A slope only right after a trial that decreased enough; a keep only
      // right after a slope.
      double last = kNaN;
      std::size_t trial = 0;
      for (std::size_t i = 0; i < log.calls.size(); ++i) {
        const char call = log.calls[i];
        if (call == 't') {
          last = log.trials[trial++];
        } else if (call == 's') {
          ASSERT_EQ(log.calls[i - 1], 't');
          const double v = c.phi(last).value;
          EXPECT_TRUE(v < at0.value && (v - at0.value) - c.c1 * last * at0.slope <= 0) << last;
        } else {
          ASSERT_EQ(call, 'k');
          ASSERT_EQ(log.calls[i - 1], 's');
        }
      }
    }
  }
}

// phi = (a - 1)^2 - 1 from a = 5: the first trial fails sufficient
// decrease and gets no slope; the quadratic through psi(0), psi'(0) and
// psi(5) is psi's own minimiser, 1 - c1 (not below a tenth of the interval),
// where the curvature condition holds.
TEST(WolfeSearch, ATrialThatFailsSufficientDecreaseCostsOneValue) {
  const auto phi = [](double a) { return Phi{(a - 1) * (a - 1) - 1, 2 * (a - 1)}; };
  const Settings settings;
  const Logged log = Search(phi, 5, settings);
  EXPECT_EQ(log.calls, "ttsk");
  ASSERT_EQ(log.result.outcome, Outcome::kAccepted);
  EXPECT_NEAR(log.trials[1], 1 - settings.c1, 1e-12);
  EXPECT_EQ(log.result.trials, 2);
}

// (a - 100)^2 from a = 1, c2 = 0.1: while nothing is bracketed each trial
// grows the step by 1.1 to 4 times the last growth.
TEST(WolfeSearch, ExtrapolatesByBoundedFactorsUntilSomethingIsBracketed) {
  const auto phi = [](double a) { return Phi{(a - 100) * (a - 100), 2 * (a - 100)}; };
  Settings settings;
  settings.c2 = 0.1;
  const Logged log = Search(phi, 1, settings);
  ASSERT_EQ(log.result.outcome, Outcome::kAccepted);
  ASSERT_GE(log.trials.size(), 4u);
  double previous = 0;
  for (std::size_t i = 0; i + 1 < log.trials.size() && log.trials[i] < 100; ++i) {
    const double grown = log.trials[i] - previous, next = log.trials[i + 1] - log.trials[i];
    if (log.trials[i + 1] > 100) break;  // bracketed from here on
    EXPECT_GE(next, 1.1 * grown * (1 - 1e-15)) << i;
    EXPECT_LE(next, 4.0 * grown * (1 + 1e-15)) << i;
    previous = log.trials[i];
  }
  EXPECT_NEAR(log.result.step, 100, 10);
}

// Ends of a search that cannot succeed.
struct FailingCase {
  const char *name;
  std::function<Phi(double)> phi;
  Outcome outcome;
};
const FailingCase kFailing[] = {
    // A slope that claims descent where the value only rises: nothing is
    // lower, and no slope is ever taken.
    {"rising", [](double a) { return Phi{a, a == 0 ? -1.0 : 1.0}; }, Outcome::kFailed},
    // Not a number beyond the start: every trial is an upper end.
    {"NaN beyond 0", [](double a) { return Phi{a == 0 ? 0.0 : kNaN, -1}; }, Outcome::kFailed},
    // -inf beyond the start: not a decrease either.
    {"-inf beyond 0",
     [](double a) {
       return Phi{a == 0 ? 0.0 : -std::numeric_limits<double>::infinity(), -1};
     },
     Outcome::kFailed},
    // A plane: every trial decreases enough, none flattens the slope; the
    // search gives up after its trials and hands back the lowest.
    {"falling plane", [](double a) { return Phi{-a, -1}; }, Outcome::kDecreased},
};

TEST(WolfeSearch, EndsWithinItsTrialsWhereNothingMeetsBothConditions) {
  for (const FailingCase &c : kFailing) {
    SCOPED_TRACE(c.name);
    const Settings settings;
    const Logged log = Search(c.phi, 1, settings);
    EXPECT_EQ(log.result.outcome, c.outcome);
    EXPECT_LE(log.result.trials, settings.max_trials);
    if (c.outcome == Outcome::kFailed) {
      EXPECT_EQ(log.result.step, 0.0);
      EXPECT_EQ(log.calls.find('s'), std::string::npos);
      EXPECT_EQ(log.calls.find('k'), std::string::npos);
    } else {
      EXPECT_EQ(log.result.trials, settings.max_trials);
      EXPECT_TRUE(SameBits(log.kept, log.result.step));
      EXPECT_TRUE(SameBits(log.result.step, log.trials.back()));
    }
  }
}

// ---- The drivers, through valley_minimize -------------------------------------

struct Problem {
  const char *name;
  double (*f)(const double *);
  void (*g)(const double *, double *);
  Point x0;
};

double Rosenbrock(const double *x) {
  const double a = 10 * (x[1] - x[0] * x[0]), b = 1 - x[0];
  return a * a + b * b;
}
void RosenbrockGradient(const double *x, double *g) {
  const double a = 10 * (x[1] - x[0] * x[0]), b = 1 - x[0];
  g[0] = -40 * x[0] * a - 2 * b;
  g[1] = 20 * a;
}

// A convex quadratic in 6 variables with coupled coordinates and curvatures
// from 1 to 100: sum_i c_i (x_i - i)^2 + sum_i (x_i - x_{i+1})^2.
constexpr int kQuadraticN = 6;
double Quadratic(const double *x) {
  double s = 0;
  for (int i = 0; i < kQuadraticN; ++i) {
    const double c = std::pow(100.0, i / (kQuadraticN - 1.0));
    s += c * (x[i] - i) * (x[i] - i);
    if (i + 1 < kQuadraticN) s += (x[i] - x[i + 1]) * (x[i] - x[i + 1]);
  }
  return s;
}
void QuadraticGradient(const double *x, double *g) {
  for (int i = 0; i < kQuadraticN; ++i) {
    const double c = std::pow(100.0, i / (kQuadraticN - 1.0));
    g[i] = 2 * c * (x[i] - i);
    if (i + 1 < kQuadraticN) g[i] += 2 * (x[i] - x[i + 1]);
    if (i > 0) g[i] -= 2 * (x[i - 1] - x[i]);
  }
}

double Beale(const double *x) {
  const double u = x[0], v = x[1];
  const double a = 1.5 - u + u * v, b = 2.25 - u + u * v * v, c = 2.625 - u + u * v * v * v;
  return a * a + b * b + c * c;
}

const Problem kProblems[] = {
    {"Rosenbrock", Rosenbrock, RosenbrockGradient, {-1.2, 1}},
    {"quadratic", Quadratic, QuadraticGradient, Point(kQuadraticN, 0.0)},
    {"Beale", Beale, nullptr, {1, 1}},
};

struct Host {
  const Problem *p = nullptr;
  std::vector<Point> points;
  std::vector<double> values;
  std::vector<Point> steps;
  std::vector<double> step_values;
  std::vector<Point> gradients;  // where the host's gradient was taken
};

double VALLEY_CALL Objective(const double *x, int n, void *data) {
  auto *h = static_cast<Host *>(data);
  h->points.emplace_back(x, x + n);
  const double v = h->p->f(x);
  h->values.push_back(v);
  return v;
}

void VALLEY_CALL Gradient(const double *x, double *g, int n, void *data) {
  auto *h = static_cast<Host *>(data);
  h->gradients.emplace_back(x, x + n);
  h->p->g(x, g);
}

int VALLEY_CALL Step(const valley_progress *info, void *data) {
  auto *h = static_cast<Host *>(data);
  h->steps.emplace_back(info->x, info->x + info->n);
  h->step_values.push_back(info->value);
  return 0;
}

valley_result Minimize(valley_method m, Host &host, Point &x, valley_options o) {
  o.step = Step;
  valley_result r;
  valley_minimize(m, Objective, &host, x.data(), static_cast<int>(x.size()), &o, &r);
  return r;
}

// With forward differences every evaluation is a trial point on the line of
// the step being made, or the forward difference of the trial just before
// along one coordinate, in order, a whole block of n of them after a trial
// that decreased f and after no other; each accepted point is a trial with
// its block, lower than the point before.
TEST(QuasiNewtonWolfe, EvaluatesTrialsAndForwardDifferencesOfDecreasingTrialsOnly) {
  for (valley_method m : {VALLEY_BFGS, VALLEY_LBFGS}) {
    for (const Problem &p : kProblems) {
      SCOPED_TRACE(std::string(p.name) + (m == VALLEY_BFGS ? ", BFGS" : ", L-BFGS"));
      Host host;
      host.p = &p;
      Point x = p.x0;
      valley_options o;
      valley_options_init(&o);
      o.differences = VALLEY_DIFFERENCES_FORWARD;
      const valley_result r = Minimize(m, host, x, o);
      ASSERT_EQ(r.status, VALLEY_CONVERGED) << valley_end_name(r.end);
      const std::size_t n = p.x0.size();
      const double h = std::sqrt(std::numeric_limits<double>::epsilon());
      // Walk the record: a block of n forward points follows the start and
      // every decreasing trial.
      std::size_t i = 0, step = 0;
      Point current = host.points[0];
      double current_value = host.values[0];
      auto block_follows = [&](std::size_t at) {
        if (at + n >= host.points.size() + 1) return false;
        for (std::size_t k = 0; k < n; ++k) {
          if (at + 1 + k >= host.points.size()) return false;
          const Point &q = host.points[at + 1 + k];
          for (std::size_t j = 0; j < n; ++j) {
            const Point &base = host.points[at];
            const double expected = j == k ? base[j] + h * std::max(1.0, std::fabs(base[j])) : base[j];
            if (!SameBits(q[j], expected)) return false;
          }
        }
        return true;
      };
      ASSERT_TRUE(block_follows(0));
      i = n + 1;
      while (i < host.points.size()) {
        const Point &t = host.points[i];
        const bool lower = host.values[i] < current_value;
        const bool block = block_follows(i);
        if (!lower) {
          EXPECT_FALSE(block) << "a difference of a trial that did not decrease, " << i << " value "
                              << host.values[i] << " current " << current_value;
        }
        if (block) {
          i += n + 1;
          if (step < host.steps.size() && t == host.steps[step]) {
            EXPECT_LT(host.values[i - n - 1], current_value);
            current = t;
            current_value = host.values[i - n - 1];
            ++step;
          }
        } else {
          ++i;
        }
      }
      EXPECT_EQ(step, host.steps.size()) << "every accepted point was a trial with its block";
      EXPECT_EQ(static_cast<long long>(host.steps.size()), r.steps);
      EXPECT_EQ(r.evaluations, static_cast<long long>(host.points.size()));
      EXPECT_TRUE(x == host.steps.back());
      EXPECT_TRUE(SameBits(r.value, host.step_values.back()));
    }
  }
}

// Every accepted step lowers f, for both methods, with central differences
// and with the host's gradient.
TEST(QuasiNewtonWolfe, EveryStepLowersTheValue) {
  for (valley_method m : {VALLEY_BFGS, VALLEY_LBFGS}) {
    for (const Problem &p : kProblems) {
      for (bool host_gradient : {false, true}) {
        if (host_gradient && !p.g) continue;
        SCOPED_TRACE(std::string(p.name) + (host_gradient ? ", host gradient" : ""));
        Host host;
        host.p = &p;
        Point x = p.x0;
        valley_options o;
        valley_options_init(&o);
        if (host_gradient) o.gradient = Gradient;
        const valley_result r = Minimize(m, host, x, o);
        EXPECT_TRUE(r.status == VALLEY_CONVERGED || r.status == VALLEY_STALLED);
        EXPECT_EQ(r.steps, static_cast<long long>(host.step_values.size()));
        double before = p.f(p.x0.data());
        for (double v : host.step_values) {
          EXPECT_LT(v, before);
          before = v;
        }
      }
    }
  }
}

// The two-loop recursion against the matrix it stands for: H built from the
// newest pair's scaled identity by the BFGS update with each kept pair,
// oldest first, applied to g; and bit for bit against the recursion written
// plainly, a pass for each dot product and each update, with the library's
// dot product (the fused passes must give the same roundings). With 3 pairs
// kept and 7 given the ring has wrapped round twice; pairs without positive
// curvature are left out. n = 1 to 7 run the recursion compiled for their
// length (only the remainder of the dot products' blocks of 8), n = 8 to 31
// the inline passes with whole blocks, n = 33 the vector kernels.
TEST(QuasiNewtonWolfe, TheTwoLoopRecursionAppliesTheMatrixOfTheKeptPairs) {
  using valley::bfgs::Dot;
  for (int n : {1, 2, 3, 5, 7, 8, 10, 15, 16, 21, 33}) {
    SCOPED_TRACE(n);
    constexpr int m = 3;
    valley::bfgs::LimitedInverse inverse(n, m);
    std::vector<Point> kept_s, kept_y;
    // A fixed symmetric positive definite A, y = A s.
    auto A = [](int i, int j) { return i == j ? 2.0 + i : 1.0 / (1 + i + j); };
    for (int k = 0; k < 8; ++k) {
      Point s(n), y(n, 0.0);
      for (int i = 0; i < n; ++i) s[i] = std::sin(1.0 + 3 * k + i);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) y[i] += A(i, j) * s[j];
      if (k == 4) {
        for (double &v : y) v = -v;  // s'y < 0: not kept
      } else {
        kept_s.push_back(s);
        kept_y.push_back(y);
        if (kept_s.size() > static_cast<std::size_t>(m)) {
          kept_s.erase(kept_s.begin());
          kept_y.erase(kept_y.begin());
        }
      }
      inverse.Update(s.data(), y.data());
    }
    const int kept = static_cast<int>(kept_s.size());
    auto dot = [n](const Point &u, const Point &v) { return Dot(u.data(), v.data(), n); };
    const Point &s_new = kept_s.back(), &y_new = kept_y.back();
    const double gamma = dot(s_new, y_new) / dot(y_new, y_new);
    std::vector<Point> H(n, Point(n, 0.0));
    for (int i = 0; i < n; ++i) H[i][i] = gamma;
    for (int k = 0; k < kept; ++k) {
      const Point &s = kept_s[k], &y = kept_y[k];
      const double rho = 1 / dot(s, y);
      // (I - rho s y') H (I - rho y s') + rho s s'
      std::vector<Point> V(n, Point(n)), T(n, Point(n, 0.0)), U(n, Point(n, 0.0));
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) V[i][j] = (i == j ? 1.0 : 0.0) - rho * s[i] * y[j];
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          for (int l = 0; l < n; ++l) T[i][j] += V[i][l] * H[l][j];
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          for (int l = 0; l < n; ++l) U[i][j] += T[i][l] * V[j][l];
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) H[i][j] = U[i][j] + rho * s[i] * s[j];
    }
    Point g(n), d(n);
    for (int i = 0; i < n; ++i) g[i] = std::cos(0.5 + i);
    inverse.Direction(g.data(), d.data());
    for (int i = 0; i < n; ++i) {
      double expected = 0;
      for (int j = 0; j < n; ++j) expected -= H[i][j] * g[j];
      EXPECT_NEAR(d[i], expected, 1e-12 * std::max(1.0, std::fabs(expected))) << i;
    }
    // The plain recursion.
    Point q = g;
    std::vector<double> alpha(kept);
    for (int k = kept - 1; k >= 0; --k) {
      alpha[k] = (1 / dot(kept_s[k], kept_y[k])) * dot(kept_s[k], q);
      for (int i = 0; i < n; ++i) q[i] -= alpha[k] * kept_y[k][i];
    }
    for (int i = 0; i < n; ++i) q[i] *= gamma;
    for (int k = 0; k < kept; ++k) {
      const double b = (1 / dot(kept_s[k], kept_y[k])) * dot(kept_y[k], q);
      for (int i = 0; i < n; ++i) q[i] += (alpha[k] - b) * kept_s[k][i];
    }
    for (int i = 0; i < n; ++i) EXPECT_TRUE(SameBits(d[i], -q[i])) << i;
    // Set back: the plain negative gradient.
    inverse.Reset();
    inverse.Direction(g.data(), d.data());
    for (int i = 0; i < n; ++i) EXPECT_TRUE(SameBits(d[i], -g[i]));
  }
}

// L-BFGS's first two steps are BFGS's: both scale the identity by the first
// pair and correct it with that pair; from the third on L-BFGS rescales by
// the newest pair and the paths part.
TEST(QuasiNewtonWolfe, LimitedMemoryMakesBfgsFirstTwoSteps) {
  const Problem &p = kProblems[1];
  Host dense, limited;
  dense.p = limited.p = &p;
  Point xd = p.x0, xl = p.x0;
  valley_options o;
  valley_options_init(&o);
  o.gradient = Gradient;
  Minimize(VALLEY_BFGS, dense, xd, o);
  Minimize(VALLEY_LBFGS, limited, xl, o);
  ASSERT_GE(dense.steps.size(), 3u);
  ASSERT_GE(limited.steps.size(), 3u);
  for (std::size_t k = 0; k < 2; ++k)
    for (int i = 0; i < kQuadraticN; ++i)
      EXPECT_NEAR(dense.steps[k][i], limited.steps[k][i],
                  1e-12 * std::max(1.0, std::fabs(dense.steps[k][i])))
          << "step " << k << ", coordinate " << i;
  EXPECT_NE(dense.steps[2], limited.steps[2]);
}

// The measure of a gradient-test end is the method's own, from the host's
// gradient at the final point: no final check is made.
TEST(QuasiNewtonWolfe, AGradientTestEndReportsItsOwnMeasureWithoutAFinalCheck) {
  const Problem &p = kProblems[0];
  for (valley_method m : {VALLEY_BFGS, VALLEY_LBFGS}) {
    Host host;
    host.p = &p;
    Point x = p.x0;
    valley_options o;
    valley_options_init(&o);
    o.gradient = Gradient;
    const valley_result r = Minimize(m, host, x, o);
    ASSERT_EQ(r.end, VALLEY_END_GRADIENT_TEST);
    double g[2];
    RosenbrockGradient(x.data(), g);
    const double f = Rosenbrock(x.data());
    const double measure =
        std::max(std::fabs(g[0]) * std::max(1.0, std::fabs(x[0])),
                 std::fabs(g[1]) * std::max(1.0, std::fabs(x[1]))) /
        std::max(1.0, std::fabs(f));
    EXPECT_TRUE(SameBits(r.gradient_measure, measure));
    EXPECT_LE(r.gradient_measure, o.tol_g);
    // The start's gradient and one per trial that decreased f (each step is
    // one of those), and no more: the final point's was taken once, in the
    // search that reached it, where a final check would take it again.
    EXPECT_GE(r.gradient_calls, r.steps + 1);
    EXPECT_LE(r.gradient_calls, r.evaluations);
    EXPECT_EQ(r.gradient_calls, static_cast<long long>(host.gradients.size()));
    EXPECT_EQ(std::count(host.gradients.begin(), host.gradients.end(), x), 1);
  }
}

// BFGS hands out its estimate of the inverse Hessian: symmetric bit for bit,
// and meeting the secant equation H y = s of its last step, the correction
// it made last.
TEST(QuasiNewtonWolfe, BfgsHandsOutItsInverseHessianEstimate) {
  const Problem &p = kProblems[1];
  Host host;
  host.p = &p;
  Point x = p.x0;
  std::vector<double> metric(kQuadraticN * kQuadraticN, kNaN);
  valley_options o;
  valley_options_init(&o);
  o.gradient = Gradient;
  o.metric = metric.data();
  const valley_result r = Minimize(VALLEY_BFGS, host, x, o);
  ASSERT_EQ(r.status, VALLEY_CONVERGED);
  ASSERT_GE(host.steps.size(), 2u);
  const Point &x1 = host.steps.back(), &x0 = host.steps[host.steps.size() - 2];
  Point g0(kQuadraticN), g1(kQuadraticN);
  QuadraticGradient(x0.data(), g0.data());
  QuadraticGradient(x1.data(), g1.data());
  for (int i = 0; i < kQuadraticN; ++i) {
    double hy = 0;
    for (int k = 0; k < kQuadraticN; ++k) hy += metric[i * kQuadraticN + k] * (g1[k] - g0[k]);
    const double s = x1[i] - x0[i];
    EXPECT_NEAR(hy, s, 1e-9 * std::max(std::fabs(s), 1e-12)) << i;
    EXPECT_GT(metric[i * kQuadraticN + i], 0);
    for (int j = 0; j < kQuadraticN; ++j)
      EXPECT_TRUE(SameBits(metric[i * kQuadraticN + j], metric[j * kQuadraticN + i]));
  }
  // L-BFGS has no matrix to hand out.
  std::fill(metric.begin(), metric.end(), kNaN);
  x = p.x0;
  Minimize(VALLEY_LBFGS, host, x, o);
  for (double v : metric) EXPECT_TRUE(std::isnan(v));
}

TEST(QuasiNewtonWolfe, ANegativeMemoryIsRefused) {
  Host host;
  host.p = &kProblems[0];
  Point x = kProblems[0].x0;
  valley_options o;
  valley_options_init(&o);
  o.memory = -1;
  const valley_result r = Minimize(VALLEY_LBFGS, host, x, o);
  EXPECT_EQ(r.status, VALLEY_INVALID_ARGUMENT);
  EXPECT_TRUE(host.points.empty());
  EXPECT_TRUE(x == kProblems[0].x0);
}

}  // namespace
