// Runs of valley_minimize in parallel threads against the same runs made one
// after another on one thread: 256 minimisations of an objective that costs a
// few microseconds, each with its own data pointer, and the wall-clock
// speed-up of 1, 2, 4 and 8 threads. Every threaded result is checked to be
// bit for bit the sequential one.
//
// Usage: threads [jobs] [work]   (defaults 256 and 200: 200 repetitions of a
// 16-variable extended Rosenbrock sum per evaluation, a few microseconds)
#include <atomic>
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "valley_api.h"

namespace {

struct Job {
  double shift;
  int work;
};

double VALLEY_CALL Costly(const double *x, int n, void *data) {
  const Job *job = static_cast<const Job *>(data);
  double total = 0;
  for (int r = 0; r < job->work; ++r) {
    double f = 0;
    for (int i = 0; i + 1 < n; i += 2) {
      const double u = x[i] - job->shift, v = x[i + 1] - job->shift;
      const double a = v - u * u, b = 1 - u;
      f += 100 * a * a + b * b;
    }
    total += f;
  }
  return total / job->work;
}

struct Outcome {
  double value = 0;
  long long evaluations = 0;
  std::vector<double> x;
};

Outcome Run(const Job &job) {
  constexpr int n = 16;
  Outcome out;
  out.x.assign(n, -1.2 + job.shift);
  valley_options o;
  valley_options_init(&o);
  o.tol_x = 1e-6;
  o.tol_f = 1e-10;
  valley_result r;
  valley_minimize(VALLEY_FLETCHER, Costly, const_cast<Job *>(&job), out.x.data(), n, &o, &r);
  out.value = r.value;
  out.evaluations = r.evaluations;
  return out;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char **argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 256;
  const int work = argc > 2 ? std::atoi(argv[2]) : 200;
  std::vector<Job> todo;
  for (int k = 0; k < jobs; ++k) todo.push_back({0.01 * k, work});

  // The machine may be shared: every figure is the best of kRepeats passes,
  // after a first pass that warms the caches and the allocator up.
  constexpr int kRepeats = 5;
  std::vector<Outcome> alone;
  for (const Job &job : todo) alone.push_back(Run(job));
  long long evaluations = 0;
  for (const Outcome &o : alone) evaluations += o.evaluations;
  double sequential = 1e300;
  for (int rep = 0; rep < kRepeats; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const Job &job : todo) Run(job);
    sequential = std::min(sequential, Seconds(t0));
  }
  std::printf("%d runs, %lld evaluations, %.2f us per evaluation, sequential %.3f s\n", jobs,
              evaluations, 1e6 * sequential / static_cast<double>(evaluations), sequential);
  std::printf("hardware threads: %u\n", std::thread::hardware_concurrency());

  int mismatches = 0;
  for (int threads : {1, 2, 4, 8}) {
    std::vector<Outcome> together(todo.size());
    double wall = 1e300;
    for (int rep = 0; rep < kRepeats; ++rep) {
      const auto t0 = std::chrono::steady_clock::now();
      // Each thread takes the next job not yet taken, so that the runs of
      // different lengths spread evenly.
      std::atomic<std::size_t> next{0};
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
          for (std::size_t k; (k = next.fetch_add(1)) < todo.size();) together[k] = Run(todo[k]);
        });
      for (std::thread &thread : pool) thread.join();
      wall = std::min(wall, Seconds(t0));
    }
    for (std::size_t k = 0; k < todo.size(); ++k) {
      bool same = std::bit_cast<std::uint64_t>(together[k].value) ==
                      std::bit_cast<std::uint64_t>(alone[k].value) &&
                  together[k].evaluations == alone[k].evaluations;
      for (std::size_t i = 0; same && i < alone[k].x.size(); ++i)
        same = std::bit_cast<std::uint64_t>(together[k].x[i]) ==
               std::bit_cast<std::uint64_t>(alone[k].x[i]);
      mismatches += !same;
    }
    std::printf("%d threads: %.3f s, speed-up %.2fx\n", threads, wall, sequential / wall);
  }
  std::printf("results identical to the sequential runs: %s\n", mismatches ? "NO" : "yes");
  return mismatches ? 1 : 0;
}
