// Runs of valley_minimize in several threads at once: each thread minimises
// its own problem through its own data pointer, with every method, and every
// result is bit for bit the result of the same run made alone. A stop
// requested from another thread ends only the run whose flag it is.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/methods.h"
#include "valley_api.h"

namespace {

// A shifted, scaled extended Rosenbrock function: the data pointer says
// where its minimum lies, so that every thread's problem is its own.
struct Problem {
  double shift;
  long evaluations = 0;
};

double VALLEY_CALL Shifted(const double *x, int n, void *data) {
  auto *p = static_cast<Problem *>(data);
  ++p->evaluations;
  double f = 0;
  for (int i = 0; i + 1 < n; i += 2) {
    const double u = x[i] - p->shift, v = x[i + 1] - p->shift;
    const double a = v - u * u, b = 1 - u;
    f += 100 * a * a + b * b;
  }
  return f;
}

struct Outcome {
  valley_result result;
  std::vector<double> x;
  long evaluations;
};

// Every method of the C API in turn (support/methods.h).
constexpr const auto &kMethods = vt::kApiMethods;
constexpr int kMethodCount = sizeof kMethods / sizeof kMethods[0];

Outcome RunOne(int job) {
  constexpr int n = 4;
  Problem problem{0.25 * job};
  Outcome out;
  out.x.assign(n, -1.2 + problem.shift);
  valley_options o;
  valley_options_init(&o);
  o.tol_x = 1e-6;
  o.tol_f = 1e-10;
  o.differences = job % 2 ? VALLEY_DIFFERENCES_SCALED : VALLEY_DIFFERENCES_FIXED;
  valley_minimize(kMethods[job % kMethodCount].method, Shifted, &problem, out.x.data(), n, &o, &out.result);
  out.evaluations = problem.evaluations;
  return out;
}

bool Same(const Outcome &a, const Outcome &b) {
  if (a.result.status != b.result.status || a.result.end != b.result.end ||
      a.result.iterations != b.result.iterations || a.result.evaluations != b.result.evaluations ||
      a.evaluations != b.evaluations || a.result.runs != b.result.runs ||
      a.result.gradient_calls != b.result.gradient_calls || a.result.steps != b.result.steps ||
      std::bit_cast<std::uint64_t>(a.result.gradient_measure) !=
          std::bit_cast<std::uint64_t>(b.result.gradient_measure) ||
      std::bit_cast<std::uint64_t>(a.result.value) != std::bit_cast<std::uint64_t>(b.result.value))
    return false;
  for (std::size_t i = 0; i < a.x.size(); ++i)
    if (std::bit_cast<std::uint64_t>(a.x[i]) != std::bit_cast<std::uint64_t>(b.x[i])) return false;
  return true;
}

TEST(ApiThreads, EightThreadsGiveTheResultsOfTheRunsMadeOneAfterAnother) {
  constexpr int kThreads = 8, kJobsPerThread = kMethodCount;
  std::vector<Outcome> alone;
  for (int job = 0; job < kThreads * kJobsPerThread; ++job) alone.push_back(RunOne(job));

  std::vector<Outcome> together(alone.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &together] {
      for (int k = 0; k < kJobsPerThread; ++k) {
        const int job = t * kJobsPerThread + k;
        together[static_cast<std::size_t>(job)] = RunOne(job);
      }
    });
  for (std::thread &thread : threads) thread.join();

  for (std::size_t job = 0; job < alone.size(); ++job) {
    EXPECT_TRUE(Same(alone[job], together[job])) << "job " << job;
    EXPECT_EQ(alone[job].result.evaluations, alone[job].evaluations) << "job " << job;
  }
}

// A third thread stops one of two runs that go on at the same time: the
// stopped one ends at its next gate, the other is not disturbed. The stopped
// run's objective waits, after its 100th evaluation, until the stop has been
// made, so that the stop certainly lands before the run could end by itself.
struct Watched {
  int *stop = nullptr;
  std::atomic<long> evaluations{0};
};

double VALLEY_CALL Bowl(const double *x, int, void *data) {
  // Badly scaled, so that steepest descent needs many cycles.
  auto *w = static_cast<Watched *>(data);
  if (w->evaluations.fetch_add(1) + 1 == 100 && w->stop)
    while (std::atomic_ref<int>(*w->stop).load() == 0) std::this_thread::yield();
  return (x[0] - 1) * (x[0] - 1) + 1e-3 * (x[1] + 1) * (x[1] + 1);
}

TEST(ApiThreads, AStopFromAnotherThreadEndsOnlyItsRun) {
  int stop_a = 0, stop_b = 0;
  Watched a, b;
  a.stop = &stop_a;
  valley_result ra, rb;
  auto run = [](Watched *data, int *stop, int limit, valley_result *r) {
    valley_options o;
    valley_options_init(&o);
    o.tol_x = -1;  // tests off: only the gate ends these runs
    o.tol_f = -1;
    o.stop = stop;
    o.max_iterations = limit;
    double x[2] = {40, -30};
    valley_minimize(VALLEY_SDESCENT, Bowl, data, x, 2, &o, r);
  };
  // Left alone, run a would end by itself (at rest) only much later.
  {
    Watched dry;
    valley_result r;
    run(&dry, nullptr, 0, &r);
    ASSERT_GT(dry.evaluations.load(), 1000);
  }
  std::thread ta(run, &a, &stop_a, 0, &ra);
  std::thread tb(run, &b, &stop_b, 3, &rb);
  while (a.evaluations.load() < 100) std::this_thread::yield();
  valley_request_stop(&stop_a);
  ta.join();
  tb.join();
  EXPECT_EQ(ra.status, VALLEY_STOPPED);
  EXPECT_EQ(ra.end, VALLEY_END_STOP_REQUEST);
  EXPECT_EQ(stop_b, 0);
  EXPECT_EQ(rb.status, VALLEY_ITERATION_LIMIT);
  EXPECT_EQ(rb.iterations, 3);
}

}  // namespace
