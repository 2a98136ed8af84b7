// Microbenchmarks of the dense kernels at n = 500: FletcherUpdate against
// the plain i-j-k loops and against two single-threaded OpenBLAS dgemm calls
// of the same size, and InvertMatrix against the plain exchange steps. Each
// benchmark works on storage published in the work slots, as in a run.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "newton/newton.h"
#include "quasinewton/quasinewton.h"
#include "support/plain_kernels.h"

#ifdef VALLEY_BENCH_HAVE_OPENBLAS
#include <cblas.h>
#include <dlfcn.h>
#endif

namespace {

// A symmetric positive definite metric and a step with s'y > 0, as a
// variable-metric run would have them.
void FillMetricInputs(const valley::WorkSlots &work_slots, int n) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int i = 0; i < n; ++i) {
    work_slots.s[i] = u(rng);
    work_slots.y[i] = work_slots.s[i] + 0.1 * u(rng);
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      const double v = i == j ? 2.0 + u(rng) : 0.01 * u(rng);
      work_slots.H[i][j] = v;
      work_slots.H[j][i] = v;
    }
}

void BM_FletcherUpdate(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  valley::MetricWork work(n);
  const valley::WorkSlots &work_slots = work.slots();
  FillMetricInputs(work_slots, n);
  for (auto _ : state) {
    valley::FletcherUpdate(work_slots, n);
    benchmark::ClobberMemory();
  }
  state.counters["flops"] = benchmark::Counter(4.0 * n * n * n, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FletcherUpdate)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_FletcherUpdatePlain(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  valley::MetricWork work(n);
  const valley::WorkSlots &work_slots = work.slots();
  FillMetricInputs(work_slots, n);
  for (auto _ : state) {
    plain::FletcherUpdate(n, work_slots.s, work_slots.y, work_slots.H, work_slots.A, work_slots.B);
    benchmark::ClobberMemory();
  }
  state.counters["flops"] = benchmark::Counter(4.0 * n * n * n, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FletcherUpdatePlain)->Arg(500)->Unit(benchmark::kMillisecond);

#ifdef VALLEY_BENCH_HAVE_OPENBLAS
// The two products of the update as two dgemm calls on contiguous
// row-major matrices: B = H A and H = A' B.
void BM_TwoDgemm(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  openblas_set_num_threads(1);
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> H(n * n), A(n * n), B(n * n);
  for (auto &v : H) v = u(rng);
  for (auto &v : A) v = u(rng);
  for (auto _ : state) {
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0, H.data(), n, A.data(),
                n, 0.0, B.data(), n);
    cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, n, n, n, 1.0, A.data(), n, B.data(), n,
                0.0, H.data(), n);
    benchmark::ClobberMemory();
    // Keep the values bounded from one iteration to the next.
    const double scale = 1.0 / (std::abs(H[0]) + 1.0);
    for (auto &v : H) v *= scale;
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&cblas_dgemm), &info) && info.dli_fname)
    state.SetLabel(info.dli_fname);
  state.counters["flops"] = benchmark::Counter(4.0 * n * n * n, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TwoDgemm)->Arg(500)->Unit(benchmark::kMillisecond);
#endif

// A diagonally dominant matrix, refilled before every inversion (outside
// the timing).
void FillDominant(double **M, int n, std::mt19937_64 &rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) M[i][j] = i == j ? n + u(rng) : u(rng);
}

void BM_InvertMatrix(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  valley::NewtonWork work(n);
  const valley::WorkSlots &work_slots = work.slots();
  std::mt19937_64 rng(7);
  int ok = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FillDominant(work_slots.H, n, rng);
    state.ResumeTiming();
    valley::InvertMatrix(work_slots.H, n, &ok, work_slots.pivots);
    benchmark::ClobberMemory();
  }
  if (!ok) state.SkipWithError("inversion failed");
}
BENCHMARK(BM_InvertMatrix)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_InvertMatrixPlain(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  valley::NewtonWork work(n);
  const valley::WorkSlots &work_slots = work.slots();
  std::vector<int> list(n);
  std::mt19937_64 rng(7);
  int ok = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FillDominant(work_slots.H, n, rng);
    state.ResumeTiming();
    plain::InvertMatrix(work_slots.H, n, &ok, list.data());
    benchmark::ClobberMemory();
  }
  if (!ok) state.SkipWithError("inversion failed");
}
BENCHMARK(BM_InvertMatrixPlain)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
