/* valley's demo: a small fitting task solved three ways, side by side.
 *
 * The data (examples/data/decay.dat) are 41 made-up readings of an
 * exponential decay, y = A exp(-k t) + B, with noise; the file says how
 * they were made and which parameters they were made with. The fit
 * minimises the sum of squared residuals over (A, k, B). All three
 * parameters must stay non-negative: a decay rate, an amplitude and a
 * background count below zero mean nothing. The readings were made with
 * no background (B = 0), so the noise pulls the unconstrained best fit to
 * a slightly negative B, and the bound B >= 0 is active at the answer.
 *
 * The three runs:
 *  - VALLEY_SOLVE within the bounds, from values only (it takes its own
 *    differences inside the box);
 *  - VALLEY_LBFGSB within the bounds, with the analytic gradient;
 *  - VALLEY_FLETCHER, the legacy BFGS method, which knows no bounds.
 * Each prints its iteration log (valley_log_callback, a row every few
 * accepted steps, then the status line), then a table compares the fitted
 * parameters and the counts, and an SVG file plots the best value so far
 * against the evaluations, one line per method.
 *
 * The demo checks its own answers and exits non-zero where one is wrong:
 * every run converged; each fit is within the noise of the known
 * parameters; the bounded fits agree, keep B >= 0 and never evaluated the
 * objective outside the box; the unconstrained fit is at least as good as
 * the bounded ones.
 *
 *   demo [data file] [SVG file]
 */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "valley_api.h"

#ifndef VALLEY_DEMO_DATA
#define VALLEY_DEMO_DATA "decay.dat"
#endif

enum { kMaxReadings = 200, kMaxTrace = 4096, kParameters = 3 };

/* The best value so far, recorded where it fell: evaluation number, value. */
struct trace {
  long long evaluations[kMaxTrace];
  double best[kMaxTrace];
  int points;
  long long total;
};

/* The run's data pointer. The log comes first, so that valley_log_callback
 * finds it there; the objective finds the readings and its trace. */
struct fit {
  valley_log log;
  int readings;
  double t[kMaxReadings], y[kMaxReadings];
  const double *lower, *upper;  /* the box the run keeps to, or NULL */
  long long outside;            /* evaluations at points outside it */
  struct trace *trace;
};

static double model(const double *p, double t) { return p[0] * exp(-p[1] * t) + p[2]; }

static void record(struct fit *fit, const double *p, double value) {
  struct trace *tr = fit->trace;
  int i;
  ++tr->total;
  if (fit->lower && fit->upper)
    for (i = 0; i < kParameters; ++i)
      if (!(p[i] >= fit->lower[i] && p[i] <= fit->upper[i])) {
        ++fit->outside;
        break;
      }
  if (tr->points > 0 && !(value < tr->best[tr->points - 1])) return;
  if (tr->points == kMaxTrace) --tr->points; /* keep the latest improvement */
  tr->evaluations[tr->points] = tr->total;
  tr->best[tr->points] = value;
  ++tr->points;
}

static double VALLEY_CALL sum_of_squares(const double *p, int n, void *data) {
  struct fit *fit = data;
  double s = 0;
  int i;
  (void)n;
  for (i = 0; i < fit->readings; ++i) {
    const double r = model(p, fit->t[i]) - fit->y[i];
    s += r * r;
  }
  record(fit, p, s);
  return s;
}

static void VALLEY_CALL gradient(const double *p, double *g, int n, void *data) {
  const struct fit *fit = data;
  int i;
  (void)n;
  g[0] = g[1] = g[2] = 0;
  for (i = 0; i < fit->readings; ++i) {
    const double e = exp(-p[1] * fit->t[i]);
    const double r = p[0] * e + p[2] - fit->y[i];
    g[0] += 2 * r * e;
    g[1] -= 2 * r * p[0] * fit->t[i] * e;
    g[2] += 2 * r;
  }
}

/* Reads "t y" lines; '#' lines are comments, and "# known: A = .., k = ..,
 * B = .." gives the parameters the readings were made with. */
static int read_data(const char *path, struct fit *fit, double known[kParameters]) {
  char line[256];
  int have_known = 0;
  FILE *in = fopen(path, "r");
  if (!in) {
    fprintf(stderr, "demo: cannot open %s\n", path);
    return -1;
  }
  fit->readings = 0;
  while (fgets(line, sizeof line, in)) {
    double t, y;
    if (line[0] == '#') {
      if (sscanf(line, "# known: A = %lf, k = %lf, B = %lf", &known[0], &known[1], &known[2]) ==
          3)
        have_known = 1;
    } else if (sscanf(line, "%lf %lf", &t, &y) == 2 && fit->readings < kMaxReadings) {
      fit->t[fit->readings] = t;
      fit->y[fit->readings] = y;
      ++fit->readings;
    }
  }
  fclose(in);
  if (fit->readings < 10 || !have_known) {
    fprintf(stderr, "demo: %s holds %d readings%s\n", path, fit->readings,
            have_known ? "" : " and no \"# known:\" line");
    return -1;
  }
  return 0;
}

struct run {
  const char *label;    /* as the table and the plot show it */
  valley_method method;
  int bounded, analytic_gradient;
  const char *colour;
  double p[kParameters];
  valley_result result;
  long long outside;
  struct trace trace;
};

/* The plot: log10 of the best value so far over the evaluations made. */
static int write_svg(const char *path, struct run *runs, int count) {
  const double width = 820, height = 460, left = 80, right = 250, top = 50, bottom = 60;
  const double plot_w = width - left - right, plot_h = height - top - bottom;
  long long most = 1, x_tick = 1;
  double low = HUGE_VAL, high = -HUGE_VAL;
  int lo, hi, k, i;
  FILE *out = fopen(path, "w");
  if (!out) {
    fprintf(stderr, "demo: cannot write %s\n", path);
    return -1;
  }
  for (k = 0; k < count; ++k) {
    const struct trace *tr = &runs[k].trace;
    if (tr->total > most) most = tr->total;
    for (i = 0; i < tr->points; ++i) {
      if (tr->best[i] < low) low = tr->best[i];
      if (tr->best[i] > high) high = tr->best[i];
    }
  }
  if (!(low > 0 && high < HUGE_VAL)) {
    fprintf(stderr, "demo: no positive finite values to plot\n");
    fclose(out);
    return -1;
  }
  lo = (int)floor(log10(low));
  hi = (int)ceil(log10(high));
  if (hi <= lo) hi = lo + 1;
  while (most / x_tick > 10) x_tick *= (most / x_tick > 50) ? 10 : (most / x_tick > 20 ? 5 : 2);
  most = (most + x_tick - 1) / x_tick * x_tick;

#define X(e) (left + plot_w * (double)(e) / (double)most)
#define Y(v) (top + plot_h * (hi - log10(v)) / (double)(hi - lo))
  fprintf(out,
          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
          "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"13\">\n",
          width, height, width, height);
  fprintf(out, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
  fprintf(out,
          "<text x=\"%.0f\" y=\"28\" font-size=\"15\">Fitting y = A exp(-k t) + B: the best sum "
          "of squares so far</text>\n",
          left);
  for (i = lo; i <= hi; ++i) {
    fprintf(out,
            "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
            "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">1e%d</text>\n",
            left, Y(pow(10, i)), left + plot_w, Y(pow(10, i)), left - 8, Y(pow(10, i)) + 4, i);
  }
  for (i = 0; (long long)i * x_tick <= most; ++i) {
    const double x = X((long long)i * x_tick);
    fprintf(out,
            "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
            "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%lld</text>\n",
            x, top, x, top + plot_h, x, top + plot_h + 18, (long long)i * x_tick);
  }
  fprintf(out,
          "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
          "stroke=\"black\"/>\n",
          left, top, plot_w, plot_h);
  fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">objective evaluations</text>\n",
          left + plot_w / 2, height - 18);
  fprintf(out,
          "<text transform=\"translate(22 %.1f) rotate(-90)\" text-anchor=\"middle\">sum of "
          "squares (log scale)</text>\n",
          top + plot_h / 2);
  for (k = 0; k < count; ++k) {
    const struct trace *tr = &runs[k].trace;
    if (tr->points == 0) continue; /* a run that evaluated nothing */
    fprintf(out, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"2\" points=\"",
            runs[k].colour);
    /* A step line: the best value holds until the evaluation that lowers it. */
    for (i = 0; i < tr->points; ++i) {
      if (i > 0) fprintf(out, " %.2f,%.2f", X(tr->evaluations[i]), Y(tr->best[i - 1]));
      fprintf(out, " %.2f,%.2f", X(tr->evaluations[i]), Y(tr->best[i]));
    }
    fprintf(out, " %.2f,%.2f\"/>\n", X(tr->total), Y(tr->best[tr->points - 1]));
    fprintf(out,
            "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
            "stroke-width=\"3\"/><text x=\"%.1f\" y=\"%.1f\">%s</text>\n",
            left + plot_w + 14, top + 14 + 22.0 * k, left + plot_w + 40, top + 14 + 22.0 * k,
            runs[k].colour, left + plot_w + 46, top + 18 + 22.0 * k, runs[k].label);
  }
#undef X
#undef Y
  fprintf(out, "</svg>\n");
  return fclose(out) == 0 ? 0 : -1;
}

static int failures;

static void check(int holds, const char *label, const char *what) {
  if (holds) return;
  printf("FAILED: %s: %s\n", label, what);
  ++failures;
}

int main(int argc, char **argv) {
  static struct fit fit;
  static struct run runs[] = {
      {"solve (bounds)", VALLEY_SOLVE, 1, 0, "#1b6ac9", {0}, {0}, 0, {{0}, {0}, 0, 0}},
      {"lbfgsb (bounds, gradient)", VALLEY_LBFGSB, 1, 1, "#d9480f", {0}, {0}, 0,
       {{0}, {0}, 0, 0}},
      {"fletcher (legacy, no bounds)", VALLEY_FLETCHER, 0, 0, "#2b8a3e", {0}, {0}, 0,
       {{0}, {0}, 0, 0}},
  };
  const int count = (int)(sizeof runs / sizeof runs[0]);
  const char *data_path = argc > 1 ? argv[1] : VALLEY_DEMO_DATA;
  const char *svg_path = argc > 2 ? argv[2] : "convergence.svg";
  /* A rough first guess, and the box: every parameter non-negative. */
  const double start[kParameters] = {1.0, 1.0, 1.0};
  const double lower[kParameters] = {0.0, 0.0, 0.0};
  const double upper[kParameters] = {INFINITY, INFINITY, INFINITY};
  /* Within the noise: a few standard errors of each parameter of this fit. */
  const double tolerance[kParameters] = {0.1, 0.02, 0.02};
  const char *names[kParameters] = {"A", "k", "B"};
  double known[kParameters];
  int k, i;

  if (read_data(data_path, &fit, known) != 0) return 2;
  printf("valley %s: fitting y = A exp(-k t) + B to the %d readings of %s\n", valley_version(),
         fit.readings, data_path);
  printf("from A = %g, k = %g, B = %g; bounds A, k, B >= 0 for the first two runs\n", start[0],
         start[1], start[2]);

  for (k = 0; k < count; ++k) {
    struct run *run = &runs[k];
    valley_options o;
    valley_options_init(&o);
    o.step = valley_log_callback;
    if (run->bounded) {
      o.lower = lower;
      o.upper = upper;
    }
    if (run->analytic_gradient) o.gradient = gradient;
    memcpy(run->p, start, sizeof start);
    valley_log_init(&fit.log, stdout, 5);
    fit.lower = run->bounded ? lower : NULL;
    fit.upper = run->bounded ? upper : NULL;
    fit.outside = 0;
    fit.trace = &run->trace;
    printf("\n== %s: %s\n", run->label, valley_method_describe(run->method)->title);
    valley_minimize(run->method, sum_of_squares, &fit, run->p, kParameters, &o, &run->result);
    valley_log_end(&fit.log, &run->result);
    run->outside = fit.outside;
  }

  printf("\n%-28s %-10s %-13s %9s %9s %10s %12s %6s %6s %5s %6s %5s\n", "method", "status",
         "end", "A", "k", "B", "f", "evals", "grads", "iter", "steps", "runs");
  for (k = 0; k < count; ++k) {
    const struct run *run = &runs[k];
    const valley_result *r = &run->result;
    printf("%-28s %-10s %-13s %9.5f %9.6f %10.6f %12.6e %6lld %6lld %5d %6lld %5d\n",
           run->label, valley_status_name(r->status), valley_end_name(r->end), run->p[0], run->p[1],
           run->p[2], r->value, r->evaluations, r->gradient_calls, r->iterations, r->steps,
           r->runs);
  }
  printf("%-28s %-10s %-13s %9g %9g %10g\n", "known (made with)", "", "", known[0], known[1],
         known[2]);

  /* The demo's own checks. */
  for (k = 0; k < count; ++k) {
    const struct run *run = &runs[k];
    char what[128];
    check(run->result.status == VALLEY_CONVERGED, run->label, "the run did not converge");
    check(run->trace.total == run->result.evaluations, run->label,
          "the result's evaluations differ from the objective's own count");
    for (i = 0; i < kParameters; ++i) {
      snprintf(what, sizeof what, "%s = %g is not within %g of %g", names[i], run->p[i],
               tolerance[i], known[i]);
      check(fabs(run->p[i] - known[i]) <= tolerance[i], run->label, what);
    }
    if (run->bounded) {
      check(run->outside == 0, run->label, "evaluated the objective outside the box");
      for (i = 0; i < kParameters; ++i)
        check(run->p[i] >= lower[i], run->label, "left a parameter below its bound");
    }
  }
  for (i = 0; i < kParameters; ++i)
    check(fabs(runs[0].p[i] - runs[1].p[i]) <= 1e-4 * (1 + fabs(runs[1].p[i])), "solve",
          "its fit differs from lbfgsb's");
  check(runs[2].result.value <= runs[1].result.value, "fletcher",
        "the fit without bounds is worse than the one within them");
  check(runs[2].p[2] < 0, "fletcher",
        "the fit without bounds does not show the negative background the bounds keep out");
  check(runs[1].p[2] == 0, "lbfgsb", "the background is not at its bound");

  if (write_svg(svg_path, runs, count) != 0) ++failures;
  else printf("\nconvergence plot (best f against evaluations): %s\n", svg_path);
  if (failures) {
    printf("demo FAILED: %d check%s\n", failures, failures == 1 ? "" : "s");
    return 1;
  }
  printf("demo passed: every run converged, each fit is within the noise of the known\n"
         "parameters, and the bounded runs kept to the box\n");
  return 0;
}
