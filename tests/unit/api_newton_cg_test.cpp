// Newton-CG through valley_minimize: where its Hessian-vector products come
// from (options.hessp before options.hessian before differences of
// gradients), what each source costs, counted by the host and by the
// result alike, and the gradient handed out at the final point.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "valley_api.h"

namespace {

struct Host {
  long long values = 0, gradients = 0, hessians = 0, products = 0;
  bool finite = true;  // every point the host saw was finite
};

void See(Host &h, const double *x, int n) {
  for (int i = 0; i < n; ++i) h.finite = h.finite && std::isfinite(x[i]);
}

double VALLEY_CALL Banana(const double *x, int n, void *data) {
  auto &h = *static_cast<Host *>(data);
  ++h.values;
  See(h, x, n);
  return 100 * (x[1] - x[0] * x[0]) * (x[1] - x[0] * x[0]) + (1 - x[0]) * (1 - x[0]);
}

void VALLEY_CALL BananaGradient(const double *x, double *g, int n, void *data) {
  auto &h = *static_cast<Host *>(data);
  ++h.gradients;
  See(h, x, n);
  g[0] = -2 * (1 - x[0]) - 400 * x[0] * (x[1] - x[0] * x[0]);
  g[1] = 200 * (x[1] - x[0] * x[0]);
}

void Hessian(const double *x, double *h) {
  h[0] = 2 - 400 * x[1] + 1200 * x[0] * x[0];
  h[1] = h[2] = -400 * x[0];
  h[3] = 200;
}

void VALLEY_CALL BananaHessian(const double *x, double *h, int n, void *data) {
  auto &host = *static_cast<Host *>(data);
  ++host.hessians;
  See(host, x, n);
  Hessian(x, h);
}

void VALLEY_CALL BananaHessp(const double *x, const double *v, double *hv, int n, void *data) {
  auto &host = *static_cast<Host *>(data);
  ++host.products;
  See(host, x, n);
  See(host, v, n);
  double h[4];
  Hessian(x, h);
  hv[0] = h[0] * v[0] + h[1] * v[1];
  hv[1] = h[2] * v[0] + h[3] * v[1];
}

// Rosenbrock's function from (-1.2, 1) with the host's gradient and, in
// turn, a hessp and a Hessian (hessp wins: the Hessian is never called), a
// Hessian alone (one per iteration, and one at the final point, where the
// gradient test ends the run after the direction is known), and neither
// (no Hessian at all; the products are differences of the host's gradient,
// so it is called more than once per iteration). Each reaches (1, 1) by its
// gradient test, the result's counts are the host's, and the final gradient
// is the host's at the final point.
TEST(ApiNewtonCg, TakesItsProductsFromHesspThenTheHessianThenGradients) {
  enum Source { kHessp, kHessian, kNeither };
  for (Source source : {kHessp, kHessian, kNeither}) {
    SCOPED_TRACE(source == kHessp ? "hessp" : source == kHessian ? "hessian" : "neither");
    Host host;
    valley_options o;
    valley_options_init(&o);
    o.gradient = BananaGradient;
    if (source == kHessp) {
      o.hessp = BananaHessp;
      o.hessian = BananaHessian;
    }
    if (source == kHessian) o.hessian = BananaHessian;
    double final_gradient[2] = {NAN, NAN};
    o.final_gradient = final_gradient;
    double x[2] = {-1.2, 1};
    valley_result r;
    ASSERT_EQ(valley_minimize(VALLEY_NEWTON_CG, Banana, &host, x, 2, &o, &r), VALLEY_CONVERGED);
    EXPECT_EQ(r.end, VALLEY_END_GRADIENT_TEST);
    EXPECT_NEAR(x[0], 1, 1e-4);
    EXPECT_NEAR(x[1], 1, 1e-4);
    EXPECT_TRUE(host.finite);
    EXPECT_EQ(r.evaluations, host.values);
    EXPECT_EQ(r.gradient_calls, host.gradients);
    EXPECT_EQ(r.hessian_calls, host.hessians + host.products);
    switch (source) {
      case kHessp:
        EXPECT_GT(host.products, r.iterations);
        EXPECT_EQ(host.hessians, 0);
        break;
      case kHessian:
        EXPECT_EQ(host.hessians, r.iterations + 1);
        EXPECT_EQ(host.products, 0);
        break;
      case kNeither:
        EXPECT_EQ(host.hessians + host.products, 0);
        EXPECT_GT(host.gradients, 2 * (r.iterations + 1));
        break;
    }
    double g[2];
    Host scratch;
    BananaGradient(x, g, 2, &scratch);
    EXPECT_EQ(final_gradient[0], g[0]);
    EXPECT_EQ(final_gradient[1], g[1]);
  }
}

// The other methods never call hessp, even where it is set.
TEST(ApiNewtonCg, NoOtherMethodCallsHessp) {
  for (int m = 0; m < valley_method_count(); ++m) {
    if (m == VALLEY_NEWTON_CG) continue;
    SCOPED_TRACE(valley_method_describe(static_cast<valley_method>(m))->name);
    Host host;
    valley_options o;
    valley_options_init(&o);
    o.gradient = BananaGradient;
    o.hessp = BananaHessp;
    o.max_iterations = 20;
    double x[2] = {-1.2, 1};
    valley_result r;
    valley_minimize(static_cast<valley_method>(m), Banana, &host, x, 2, &o, &r);
    EXPECT_EQ(host.products, 0);
  }
}

}  // namespace
