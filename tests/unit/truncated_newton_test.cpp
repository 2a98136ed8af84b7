// The truncated Newton driver (methods/truncated_newton/truncated_newton.h),
// through a run that records every call: the inner iteration as conjugate
// gradients on the Newton system (conjugate products, stopped at the
// forcing tolerance), its exits on negative and on zero curvature (at
// Himmelblau's start, where the Hessian is negative definite, the exact
// first step), singular Hessians, products from the host's Hessian, from
// its Hessian-vector product and from differences of gradients alike;
// scaled objectives from 1e-50 to 1e50; no non-finite point evaluated or
// accepted; the chained Rosenbrock function from zero and the
// Moré-Garbow-Hillstrom problems beside scipy's Newton-CG, whose figures are
// scipy 1.10.1's (bench/compare/scipy_cg_newton.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "methods/truncated_newton/truncated_newton.h"
#include "mgh.h"
#include "support/method_run.h"
#include "support/smooth_cases.h"

namespace {

using Point = std::vector<double>;
using valley::End;
using valley::methods::Curvature;
using valley::methods::NewtonCgTolerances;
using valley::methods::TruncatedNewton;

constexpr NewtonCgTolerances kDefaults{1e-8, 1e-12, 1e-5};

bool Finite(const Point &p) {
  return std::all_of(p.begin(), p.end(), [](double v) { return std::isfinite(v); });
}

double Dot(const Point &a, const Point &b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

double Norm(const Point &a) { return std::sqrt(Dot(a, a)); }

bool OwnEnd(const vt::MethodRun &run) { return run.end.has_value() && !run.gate_ended; }

// The three sources of curvature, set on a run from exact derivatives.
enum class Source { kHessian, kProducts, kDifferences };
const Source kSources[] = {Source::kHessian, Source::kProducts, Source::kDifferences};
const char *Name(Source s) {
  return s == Source::kHessian ? "Hessian" : s == Source::kProducts ? "hessp" : "differences";
}

void Provide(vt::MethodRun &run, Source source,
             std::function<void(const double *, double **)> hessian) {
  const int n = run.n;
  if (source == Source::kHessian) run.hessian = hessian;
  if (source == Source::kProducts) {
    run.hessp = [n, hessian](const double *x, const double *v, double *hv) {
      std::vector<double> storage(static_cast<std::size_t>(n * n));
      std::vector<double *> rows(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) rows[static_cast<std::size_t>(i)] = &storage[static_cast<std::size_t>(i * n)];
      hessian(x, rows.data());
      for (int i = 0; i < n; ++i) {
        double s = 0;
        for (int j = 0; j < n; ++j) s += rows[static_cast<std::size_t>(i)][j] * v[j];
        hv[i] = s;
      }
    };
  }
}

// ---- The inner iteration ----------------------------------------------------

// f = x'Ax / 2 - b'x with A tridiagonal (4 on the diagonal, -1 beside it), n
// = 8, the products from a hessp. The directions of the first outer
// iteration's products are A-conjugate and start at -g; the first trial
// point x0 + p leaves a residual |Ap + g| within the forcing tolerance
// min(0.5, sqrt|g|) |g|, which the inner iteration reached within 2n
// products; and the products go exactly to the iterates.
TEST(TruncatedNewton, TheInnerIterationIsConjugateGradientsToTheForcingTolerance) {
  const int n = 8;
  auto times = [n](const double *v, double *av) {
    for (int i = 0; i < n; ++i)
      av[i] = 4 * v[i] - (i > 0 ? v[i - 1] : 0) - (i + 1 < n ? v[i + 1] : 0);
  };
  // A small right-hand side: |g| at the start is about 0.02, so the forcing
  // tolerance min(0.5, sqrt|g|) |g| asks for several inner steps.
  auto b = [](int i) { return 1e-3 * (1.0 + i); };
  vt::MethodRun run(n, [&](const double *x) {
    Point ax(n);
    times(x, ax.data());
    double f = 0;
    for (int i = 0; i < n; ++i) f += x[i] * ax[i] / 2 - b(i) * x[i];
    return f;
  });
  run.gradient = [&](const double *x, double *g) {
    times(x, g);
    for (int i = 0; i < n; ++i) g[i] -= b(i);
  };
  run.hessp = [&](const double *, const double *v, double *hv) { times(v, hv); };
  Point x(n, 0.0);
  const Point x0 = x;
  TruncatedNewton(run, x.data(), n, kDefaults);
  ASSERT_TRUE(OwnEnd(run));
  EXPECT_EQ(*run.end, End::kGradientTest);

  Point g0(n);
  run.gradient(x0.data(), g0.data());
  std::vector<Point> first;  // the directions of the first inner iteration
  for (const auto &product : run.products)
    if (product.x == x0) first.push_back(product.v);
  ASSERT_GE(first.size(), 2u);
  EXPECT_LE(first.size(), 2u * n);
  for (int i = 0; i < n; ++i) EXPECT_EQ(first[0][i], -g0[i]);
  for (std::size_t i = 0; i < first.size(); ++i)
    for (std::size_t j = 0; j < i; ++j) {
      Point aj(n);
      times(first[j].data(), aj.data());
      EXPECT_NEAR(Dot(first[i], aj), 0, 1e-9 * Norm(first[i]) * Norm(aj)) << i << ", " << j;
    }
  // The first trial: x0 + p, at the step 1.
  const Point &p = run.evaluated.at(1);
  Point residual(n);
  times(p.data(), residual.data());
  for (int i = 0; i < n; ++i) residual[i] += g0[i];
  const double gnorm = Norm(g0);
  EXPECT_LE(Norm(residual), std::min(0.5, std::sqrt(gnorm)) * gnorm);
  // Every product was taken at an iterate: the start or an accepted step.
  for (const auto &product : run.products)
    EXPECT_TRUE(product.x == x0 ||
                std::find(run.steps.begin(), run.steps.end(), product.x) != run.steps.end());
}

// Himmelblau's function from (0, 0), where the Hessian is diag(-42, -26):
// the first direction -g = (14, 22) has curvature -20816, so the inner
// iteration exits at once and the first trial is -g scaled by
// |g|^2 / 20816 = 680 / 20816. From there the run reaches a minimiser (value
// 0), with each of the three sources. scipy 1.10.1's Newton-CG, given the
// Hessian, reaches (3, 2) with 13 values and 13 gradients.
TEST(TruncatedNewton, HimmelblausNegativeDefiniteStartTakesTheCurvaturesStep) {
  for (Source source : kSources) {
    SCOPED_TRACE(Name(source));
    vt::MethodRun run(2, vt::Himmelblau);
    run.gradient = vt::HimmelblauGradient;
    Provide(run, source, vt::HimmelblauHessian);
    Point x = {0, 0};
    const double f = TruncatedNewton(run, x.data(), 2, kDefaults);
    ASSERT_TRUE(OwnEnd(run));
    EXPECT_EQ(*run.end, End::kGradientTest);
    EXPECT_LT(f, 1e-12);
    ASSERT_GE(run.evaluated.size(), 2u);
    const double a = 680.0 / 20816.0;
    const double tolerance = source == Source::kDifferences ? 1e-6 : 1e-15;
    EXPECT_NEAR(run.evaluated[1][0], a * 14, tolerance);
    EXPECT_NEAR(run.evaluated[1][1], a * 22, tolerance);
    for (std::size_t k = 1; k < run.step_values.size(); ++k)
      EXPECT_LT(run.step_values[k], run.step_values[k - 1]);
    if (source == Source::kHessian) {
      EXPECT_LE(run.evaluated.size(), 13u);
      EXPECT_LE(run.gradient_at.size(), 13u);
    }
  }
}

// Singular Hessians. f = (x1 + x2 + x3 - 3)^2, of rank one: the inner
// iteration solves along the one direction there is, and the first trial is
// the minimiser nearest the start, (1, 1, 1). f = x^4 / 4 - x from 0, where
// f'' = 0: the curvature along -g is zero, and the first trial is -g at the
// length 1 of a first step, x = 1, the minimiser. f = x1^4 + x2^4 from
// (1, 2), singular at its minimiser: the run ends near it by its own test.
TEST(TruncatedNewton, SingularHessiansStillGiveDescentSteps) {
  for (Source source : kSources) {
    SCOPED_TRACE(Name(source));
    {
      vt::MethodRun run(3, [](const double *x) {
        const double r = x[0] + x[1] + x[2] - 3;
        return r * r;
      });
      run.gradient = [](const double *x, double *g) {
        const double r = x[0] + x[1] + x[2] - 3;
        g[0] = g[1] = g[2] = 2 * r;
      };
      Provide(run, source, [](const double *, double **H) {
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) H[i][j] = 2;
      });
      Point x = {0, 0, 0};
      const double f = TruncatedNewton(run, x.data(), 3, kDefaults);
      ASSERT_TRUE(OwnEnd(run));
      EXPECT_LT(f, 1e-20);
      for (double v : run.evaluated.at(1)) EXPECT_NEAR(v, 1.0, 1e-6);
    }
    {
      vt::MethodRun run(1, [](const double *x) { return x[0] * x[0] * x[0] * x[0] / 4 - x[0]; });
      run.gradient = [](const double *x, double *g) { g[0] = x[0] * x[0] * x[0] - 1; };
      Provide(run, source, [](const double *x, double **H) { H[0][0] = 3 * x[0] * x[0]; });
      Point x = {0};
      TruncatedNewton(run, x.data(), 1, kDefaults);
      ASSERT_TRUE(OwnEnd(run));
      if (source != Source::kDifferences) {
        EXPECT_EQ(run.evaluated.at(1)[0], 1.0);
      }
      EXPECT_NEAR(x[0], 1.0, 1e-6);
    }
    {
      vt::MethodRun run(2, [](const double *x) {
        return x[0] * x[0] * x[0] * x[0] + x[1] * x[1] * x[1] * x[1];
      });
      run.gradient = [](const double *x, double *g) {
        g[0] = 4 * x[0] * x[0] * x[0];
        g[1] = 4 * x[1] * x[1] * x[1];
      };
      Provide(run, source, [](const double *x, double **H) {
        H[0][0] = 12 * x[0] * x[0];
        H[1][1] = 12 * x[1] * x[1];
        H[0][1] = H[1][0] = 0;
      });
      Point x = {1, 2};
      const double f = TruncatedNewton(run, x.data(), 2, kDefaults);
      ASSERT_TRUE(OwnEnd(run));
      EXPECT_LT(f, 1e-8);
      for (std::size_t k = 1; k < run.step_values.size(); ++k)
        EXPECT_LT(run.step_values[k], run.step_values[k - 1]);
    }
  }
}

// ---- Scale and non-finite points ------------------------------------------

// f = s (x - 1)^2 from -1 for s from 1e-50 to 1e50 (the gradient tolerance
// scaled with s below 1, as scipy's test scales it): the Newton step is
// exact, so the first trial is the minimiser whatever the scale, and no
// trial leaves |x| <= 1e4.
TEST(TruncatedNewton, ScaledObjectivesFrom1em50To1e50TakeTheNewtonStep) {
  for (Source source : kSources) {
    for (double scale : {1e-50, 1e-12, 1e-1, 1.0, 1e1, 1e12, 1e50}) {
      SCOPED_TRACE(std::string(Name(source)) + ", scale " + std::to_string(std::log10(scale)));
      vt::MethodRun run(1, [scale](const double *x) { return scale * (x[0] - 1) * (x[0] - 1); });
      run.gradient = [scale](const double *x, double *g) { g[0] = 2 * scale * (x[0] - 1); };
      Provide(run, source, [scale](const double *, double **H) { H[0][0] = 2 * scale; });
      Point x = {-1};
      TruncatedNewton(run, x.data(), 1, {-1, -1, std::min(1.0, scale) * 1e-8});
      ASSERT_TRUE(OwnEnd(run));
      EXPECT_NEAR(run.evaluated.at(1)[0], 1.0, source == Source::kDifferences ? 1e-8 : 1e-15);
      for (const Point &p : run.evaluated) EXPECT_LE(std::fabs(p[0]), 1e4);
      EXPECT_NEAR(x[0], 1.0, 1e-8);
      EXPECT_LE(run.gates, 2);
    }
  }
}

// Objectives that fall without end or end at a wall: a plane, -exp(-x)
// (whose values overflow to -inf) and -log(2 - x) (NaN beyond x = 2), each
// with the products from differences of gradients. No point with a
// non-finite coordinate is evaluated, every accepted value is finite, and
// the run ends by its own test.
TEST(TruncatedNewton, NeverEvaluatesNorAcceptsANonFinitePoint) {
  struct Case {
    const char *name;
    double (*f)(const double *);
    void (*g)(const double *, double *);
  };
  const Case cases[] = {
      {"plane", [](const double *x) { return -x[0] + 0.5 * x[1]; },
       [](const double *, double *g) {
         g[0] = -1;
         g[1] = 0.5;
       }},
      {"-exp(-x)", [](const double *x) { return -std::exp(-x[0]) + x[1] * x[1]; },
       [](const double *x, double *g) {
         g[0] = std::exp(-x[0]);
         g[1] = 2 * x[1];
       }},
      {"-log(2 - x)", [](const double *x) { return -std::log(2 - x[0]) + x[1] * x[1]; },
       [](const double *x, double *g) {
         g[0] = 1 / (2 - x[0]);
         g[1] = 2 * x[1];
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vt::MethodRun run(2, c.f);
    run.gradient = c.g;
    run.max_iterations = 100000;
    Point x = {0, 1};
    const double f = TruncatedNewton(run, x.data(), 2, kDefaults);
    ASSERT_TRUE(OwnEnd(run));
    for (const Point &p : run.evaluated) ASSERT_TRUE(Finite(p));
    for (const Point &p : run.gradient_at) ASSERT_TRUE(Finite(p));
    for (double v : run.step_values) ASSERT_TRUE(std::isfinite(v));
    EXPECT_TRUE(Finite(x));
    EXPECT_TRUE(std::isfinite(f));
  }
}

// A host Hessian-vector product that answers NaN: the inner iteration
// treats it as no usable curvature and steps along -g, so the run still
// reaches the minimiser of a bowl, and never hands the NaN on as a point.
TEST(TruncatedNewton, ANaNProductFallsBackToTheGradient) {
  vt::MethodRun run(2, [](const double *x) { return x[0] * x[0] + 3 * x[1] * x[1]; });
  run.gradient = [](const double *x, double *g) {
    g[0] = 2 * x[0];
    g[1] = 6 * x[1];
  };
  run.hessp = [](const double *, const double *, double *hv) {
    hv[0] = hv[1] = std::numeric_limits<double>::quiet_NaN();
  };
  Point x = {1, 1};
  const double f = TruncatedNewton(run, x.data(), 2, kDefaults);
  ASSERT_TRUE(OwnEnd(run));
  EXPECT_LT(f, 1e-9);
  for (const Point &p : run.evaluated) ASSERT_TRUE(Finite(p));
}

// ---- Published problems ---------------------------------------------------

// scipy's rosen at n = 10 from zero with exact derivatives. scipy 1.10.1's
// Newton-CG: with rosen_hess 62 values, 62 gradients and 52 Hessians; with
// rosen_hess_prod 62 values, 62 gradients, 252 products; with differences
// of gradients 63 values and 577 gradients. The driver stays within a fifth
// more than each of these (67, 66, 57 and 288 with 71 and 370 when this was
// written: scipy's inner tolerance, on the 1-norm of the gradient, is the
// looser one).
TEST(TruncatedNewton, ChainedRosenbrockTenFromZeroNearScipysCounts) {
  const int n = 10;
  struct Peer {
    Source source;
    std::size_t values, gradients, curvature;  // Hessians, products, or 0
  };
  const Peer peers[] = {{Source::kHessian, 62, 62, 52},
                        {Source::kProducts, 62, 62, 252},
                        {Source::kDifferences, 63, 577, 0}};
  for (const Peer &peer : peers) {
    SCOPED_TRACE(Name(peer.source));
    vt::MethodRun run(n, [](const double *x) { return vt::Rosen(x, 10); });
    run.gradient = [](const double *x, double *g) { vt::RosenGradient(x, g, 10); };
    Provide(run, peer.source, [](const double *x, double **H) { vt::RosenHessian(x, H, 10); });
    Point x(n, 0.0);
    const double f = TruncatedNewton(run, x.data(), n, kDefaults);
    ASSERT_TRUE(OwnEnd(run));
    EXPECT_EQ(*run.end, End::kGradientTest);
    EXPECT_LT(f, 1e-10);
    for (double v : x) EXPECT_NEAR(v, 1.0, 1e-5);
    std::printf("%s: %zu values, %zu gradients, %zu Hessians, %zu products\n", Name(peer.source),
                run.evaluated.size(), run.gradient_at.size(), run.hessian_at.size(),
                run.products.size());
    auto within = [](std::size_t ours, std::size_t theirs) { return 5 * ours <= 6 * theirs; };
    EXPECT_TRUE(within(run.evaluated.size(), peer.values));
    EXPECT_TRUE(within(run.gradient_at.size(), peer.gradients));
    if (peer.source == Source::kHessian) {
      EXPECT_TRUE(within(run.hessian_at.size(), peer.curvature));
    }
    if (peer.source == Source::kProducts) {
      EXPECT_TRUE(within(run.products.size(), peer.curvature));
    }
  }
}

// The peer's figure on one problem: scipy 1.10.1's minimize(method=
// "Newton-CG") given the forward differences a run without a gradient takes,
// its products its own differences of that gradient, every call of f
// counted.
struct PeerFigure {
  int index;  // in mgh::benchmark_set()
  double f;   // f at scipy's final point
  long long evaluations;
};

const PeerFigure kScipyNewtonCg[] = {
    {0, 1.7218812551057277e-11, 863},  // 1 Rosenbrock (n=2)
    {1, 87.86766793309147, 295},  // 2 Freudenstein and Roth (n=2)
    {2, 0.08968420943028606, 47},  // 3 Powell badly scaled (n=2)
    {3, 554507291191.8218, 486},  // 4 Brown badly scaled (n=2)
    {4, 4.4403801438789055e-06, 705},  // 5 Beale (n=2)
    {5, 124.3621823655511, 131},  // 6 Jennrich and Sampson (n=2)
    {6, 3.7759628697692746e-12, 437},  // 7 Helical valley (n=3)
    {7, 0.009983736639869322, 567},  // 8 Bard (n=3)
    {8, 1.1766819896470856e-08, 31},  // 9 Gaussian (n=3)
    {9, 1693607809.4361455, 481},  // 10 Meyer (n=3)
    {10, 6.621211350446201, 513},  // 11 Gulf research and development (n=3)
    {11, 0.00010172610921403195, 850},  // 12 Box three-dimensional (n=3)
    {12, 1.0004593727745412e-08, 1758},  // 13 Powell singular (n=4)
    {13, 7.87696597217691, 705},  // 14 Wood (n=4)
    {14, 0.0008048098986677499, 625},  // 15 Kowalik and Osborne (n=4)
    {15, 85822.64781639137, 448},  // 16 Brown and Dennis (n=4)
    {16, 8.424528004589028e-05, 608},  // 17 Osborne 1 (n=5)
    {17, 0.2947310382308466, 1710},  // 18 Biggs EXP6 (n=6)
    {18, 0.2507261013250598, 6334},  // 19 Osborne 2 (n=11)
    {19, 0.010901946801935427, 1841},  // 20 Watson (n=6)
    {20, 0.008828607222777625, 3949},  // 20 Watson (n=9)
    {21, 0.008829718511157129, 7165},  // 20 Watson (n=12)
    {22, 5.30940763283398e-11, 2425},  // 21 Extended Rosenbrock (n=10)
    {23, 3.1521388517172787e-07, 11330},  // 22 Extended Powell singular (n=12)
    {24, 7.446660041202013e-05, 4722},  // 23 Penalty I (n=10)
    {25, 0.0002939469415695205, 4923},  // 24 Penalty II (n=10)
    {26, 3.709467378552217e-15, 334},  // 25 Variably dimensioned (n=10)
    {27, 0.0070757594662228356, 4401},  // 26 Trigonometric (n=10)
    {28, 3.027789473053901e-05, 4447},  // 27 Brown almost-linear (n=10)
    {29, 3.440344853394534e-10, 6561},  // 28 Discrete boundary value (n=10)
    {30, 2.8742275112481653e-09, 5938},  // 29 Discrete integral equation (n=10)
    {31, 6.457810277711951e-14, 660},  // 30 Broyden tridiagonal (n=10)
    {32, 3.076893892910928e-11, 307},  // 31 Broyden banded (n=10)
    {33, 16.149370811763966, 105},  // 32 Linear function, full rank (n=10)
    {34, 4.634146341473269, 58},  // 33 Linear function, rank 1 (n=10)
    {35, 6.135135135141076, 58},  // 34 Linear function, rank 1 with zero columns and rows (n=10)
};

bool Solved(double f, double fstar) {
  return std::isfinite(f) && f - fstar <= 1e-6 * std::max(1.0, std::fabs(fstar));
}

// The problems of up to 12 variables, each from the paper's start, with the
// forward differences a run without a gradient takes, the products from
// differences of those gradients, and the budget of the benchmark comparison
// (10000 max(10, n) evaluations): every problem scipy's Newton-CG solves is
// solved, and over the problems both solve the median of the evaluations is
// no higher than scipy's.
TEST(TruncatedNewton, SolvesWhatScipysNewtonCgSolvesOnTheMghProblemsWithNoMoreEvaluations) {
  const std::vector<mgh::Problem> set = mgh::benchmark_set();
  std::vector<long long> ours, theirs;
  int solved = 0, peer_solved = 0;
  for (const PeerFigure &peer : kScipyNewtonCg) {
    const mgh::Problem &p = set[static_cast<std::size_t>(peer.index)];
    SCOPED_TRACE(p.label());
    vt::MethodRun run(p.n, [&p](const double *x) { return p.value(x); });
    run.max_evaluations = 10000LL * std::max(10, p.n);
    Point x = p.x0;
    TruncatedNewton(run, x.data(), p.n, kDefaults);
    const double f = p.value(x);
    const bool we = Solved(f, p.fstar), they = Solved(peer.f, p.fstar);
    solved += we;
    peer_solved += they;
    if (they) {
      EXPECT_TRUE(we) << "f = " << f << ", f* = " << p.fstar;
    }
    if (we && they) {
      ours.push_back(static_cast<long long>(run.evaluated.size()));
      theirs.push_back(peer.evaluations);
    }
    std::printf("%-50s f %-12.6g evaluations %6zu | scipy Newton-CG f %-12.6g evaluations %6lld\n",
                p.label().c_str(), f, run.evaluated.size(), peer.f, peer.evaluations);
  }
  ASSERT_FALSE(ours.empty());
  auto median = [](std::vector<long long> v) {
    std::sort(v.begin(), v.end());
    const std::size_t h = v.size() / 2;
    return v.size() % 2 ? double(v[h]) : (double(v[h - 1]) + double(v[h])) / 2;
  };
  std::printf(
      "solved %d, scipy Newton-CG %d; median evaluations on the %zu common: %g, scipy %g\n",
      solved, peer_solved, ours.size(), median(ours), median(theirs));
  EXPECT_GE(solved, peer_solved);
  EXPECT_LE(median(ours), median(theirs));
}

}  // namespace
