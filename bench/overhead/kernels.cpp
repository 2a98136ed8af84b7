// Microbenchmarks of the dense kernels at n = 500 (and FletcherUpdate at
// 1000): FletcherUpdate against the plain i-j-k loops and against two
// single-threaded OpenBLAS dgemm calls of the same size, and InvertMatrix
// against the plain exchange steps, each kernel on its AVX2 and its AVX-512
// variant. Each benchmark works on storage published in the work slots, as
// in a run. The Peak benchmarks measure what the core can do at best with
// the operations the kernels are restricted to: separate multiplies and
// adds (no FMA), and divides.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "methods/newton/invert_matrix.h"
#include "methods/newton/newton_work.h"
#include "methods/variable_metric/metric_updates.h"
#include "methods/variable_metric/metric_work.h"
#include "numerics/dense.h"
#include "support/plain_kernels.h"

#ifdef VALLEY_BENCH_HAVE_OPENBLAS
#include <cblas.h>
#include <dlfcn.h>
#endif

namespace {

// The kernel variant of a benchmark: its second argument, 2 for AVX2 and 3
// for AVX-512 (0 or absent: the automatic choice). Skips when the processor
// lacks it, rather than timing a fallback under the wrong name.
bool SelectIsa(benchmark::State &state, int arg) {
  const int isa = state.range(arg);
  if (isa == 3 && !valley::KernelAvx512Available()) {
    state.SkipWithError("no AVX-512 on this processor");
    return false;
  }
  if (isa == 2 && !valley::KernelAvx2Available()) {
    state.SkipWithError("no AVX2 on this processor");
    return false;
  }
  valley::SetKernelIsa(isa == 3   ? valley::KernelIsa::kAvx512
                       : isa == 2 ? valley::KernelIsa::kAvx2
                                  : valley::KernelIsa::kAuto);
  state.SetLabel(isa == 3 ? "avx512" : isa == 2 ? "avx2" : "auto");
  return true;
}

#if defined(__x86_64__) && defined(__GNUC__)
// Peak rate of separate multiplies and adds: twelve independent chains, each
// step a multiply into a temporary and an add of it into the chain's
// accumulator, as the product kernels do. Twelve chains exceed the add
// latency times the adds issued per cycle on current cores, so the ports,
// not the latency, bound the loop. Written in assembly so that no compiler
// can hoist, fuse or drop the operations; every register stays 0, so no
// subnormal slows it down. Counted as flops of 8 (zmm) or 4 (ymm) lanes.
#define VALLEY_MULADD_STEP(reg, t, acc) \
  "vmulpd %%" reg "31, %%" reg "30, %%" reg t "\n\t" \
  "vaddpd %%" reg t ", %%" reg acc ", %%" reg acc "\n\t"
#define VALLEY_MULADD_BLOCK(reg)                                                        \
  VALLEY_MULADD_STEP(reg, "16", "0") VALLEY_MULADD_STEP(reg, "17", "1")                 \
  VALLEY_MULADD_STEP(reg, "18", "2") VALLEY_MULADD_STEP(reg, "19", "3")                 \
  VALLEY_MULADD_STEP(reg, "20", "4") VALLEY_MULADD_STEP(reg, "21", "5")                 \
  VALLEY_MULADD_STEP(reg, "22", "6") VALLEY_MULADD_STEP(reg, "23", "7")                 \
  VALLEY_MULADD_STEP(reg, "24", "8") VALLEY_MULADD_STEP(reg, "25", "9")                 \
  VALLEY_MULADD_STEP(reg, "26", "10") VALLEY_MULADD_STEP(reg, "27", "11")
#define VALLEY_CLOBBERS                                                                  \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",        \
      "xmm10", "xmm11", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22",    \
      "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", "xmm30", "xmm31", "cc"

constexpr long kPeakSteps = 1 << 20;  // loop trips per iteration, 12 pairs each

__attribute__((target("avx512f"))) void MulAddLoopZmm(long trips) {
  __asm__ volatile(
      "vpxorq %%zmm30, %%zmm30, %%zmm30\n\tvpxorq %%zmm31, %%zmm31, %%zmm31\n\t"
      "1:\n\t" VALLEY_MULADD_BLOCK("zmm") "dec %0\n\tjnz 1b"
      : "+r"(trips)
      :
      : VALLEY_CLOBBERS);
}

__attribute__((target("avx512f,avx512vl"))) void MulAddLoopYmm(long trips) {
  __asm__ volatile(
      "vpxorq %%ymm30, %%ymm30, %%ymm30\n\tvpxorq %%ymm31, %%ymm31, %%ymm31\n\t"
      "1:\n\t" VALLEY_MULADD_BLOCK("ymm") "dec %0\n\tjnz 1b"
      : "+r"(trips)
      :
      : VALLEY_CLOBBERS);
}

// Peak rate of divides: twelve independent divides per trip (1 / 1, so the
// operands are normal and the result never changes).
#define VALLEY_DIV_STEP(reg, t) "vdivpd %%" reg "31, %%" reg "30, %%" reg t "\n\t"
#define VALLEY_DIV_BLOCK(reg)                                                             \
  VALLEY_DIV_STEP(reg, "16") VALLEY_DIV_STEP(reg, "17") VALLEY_DIV_STEP(reg, "18")        \
  VALLEY_DIV_STEP(reg, "19") VALLEY_DIV_STEP(reg, "20") VALLEY_DIV_STEP(reg, "21")        \
  VALLEY_DIV_STEP(reg, "22") VALLEY_DIV_STEP(reg, "23") VALLEY_DIV_STEP(reg, "24")        \
  VALLEY_DIV_STEP(reg, "25") VALLEY_DIV_STEP(reg, "26") VALLEY_DIV_STEP(reg, "27")

__attribute__((target("avx512f"))) void DivLoopZmm(long trips, const double *one) {
  __asm__ volatile(
      "vbroadcastsd (%1), %%zmm30\n\tvbroadcastsd (%1), %%zmm31\n\t"
      "1:\n\t" VALLEY_DIV_BLOCK("zmm") "dec %0\n\tjnz 1b"
      : "+r"(trips)
      : "r"(one)
      : VALLEY_CLOBBERS, "memory");
}

__attribute__((target("avx512f,avx512vl"))) void DivLoopYmm(long trips, const double *one) {
  __asm__ volatile(
      "vbroadcastsd (%1), %%ymm30\n\tvbroadcastsd (%1), %%ymm31\n\t"
      "1:\n\t" VALLEY_DIV_BLOCK("ymm") "dec %0\n\tjnz 1b"
      : "+r"(trips)
      : "r"(one)
      : VALLEY_CLOBBERS, "memory");
}

// The unfused multiply-add peak in flops per second, measured now as
// BM_PeakMulAdd/8 measures it (the mean rate of the zmm loop over a tenth of
// a second), so that a kernel's benchmark can give its rate as a fraction of
// what the core manages at the same moment (the machine is shared, and both
// figures move with its load).
double MeasuredMulAddPeak() {
  long loops = 0;
  const auto t0 = std::chrono::steady_clock::now();
  std::chrono::duration<double> elapsed{};
  do {
    MulAddLoopZmm(kPeakSteps);
    ++loops;
    elapsed = std::chrono::steady_clock::now() - t0;
  } while (elapsed.count() < 0.1);
  return 2.0 * 12 * 8 * kPeakSteps * loops / elapsed.count();
}
#endif

// Counters of an n-by-n update's 4 n^3 flops over `seconds` of wall time
// for all iterations: the rate, and where the processor has AVX-512, the
// rate as a fraction of the unfused multiply-add peak (zmm) measured just
// before, "of_peak".
void CountUpdateFlops(benchmark::State &state, int n, double peak, double seconds) {
  const double flops = 4.0 * n * n * n;
  state.counters["flops"] =
      benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
  if (peak > 0 && seconds > 0)
    state.counters["of_peak"] = flops * static_cast<double>(state.iterations()) / seconds / peak;
}

// Wall time of the benchmark loop, from the first iteration to the last.
class LoopClock {
 public:
  void Start() { t0_ = std::chrono::steady_clock::now(); }
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
  }

 private:
  std::chrono::steady_clock::time_point t0_;
};

double PeakIfAvailable() {
#if defined(__x86_64__) && defined(__GNUC__)
  if (valley::KernelAvx512Available()) return MeasuredMulAddPeak();
#endif
  return 0.0;
}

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
  if (!SelectIsa(state, 1)) return;
  valley::MetricWork work(n);
  const valley::WorkSlots &work_slots = work.slots();
  FillMetricInputs(work_slots, n);
  const double peak = PeakIfAvailable();
  LoopClock clock;
  clock.Start();
  for (auto _ : state) {
    valley::FletcherUpdate(work_slots, n);
    benchmark::ClobberMemory();
  }
  valley::SetKernelIsa(valley::KernelIsa::kAuto);
  CountUpdateFlops(state, n, peak, clock.Seconds());
}
BENCHMARK(BM_FletcherUpdate)
    ->ArgsProduct({{500, 1000}, {2, 3}})
    ->Unit(benchmark::kMillisecond);

void BM_FletcherUpdatePlain(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  valley::MetricWork work(n);
  const valley::WorkSlots &work_slots = work.slots();
  FillMetricInputs(work_slots, n);
  const double peak = PeakIfAvailable();
  LoopClock clock;
  clock.Start();
  for (auto _ : state) {
    plain::FletcherUpdate(n, work_slots.s, work_slots.y, work_slots.H, work_slots.A, work_slots.B);
    benchmark::ClobberMemory();
  }
  CountUpdateFlops(state, n, peak, clock.Seconds());
}
BENCHMARK(BM_FletcherUpdatePlain)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

#if defined(__x86_64__) && defined(__GNUC__)
// Argument: lanes per register (8: zmm, 4: ymm).
void BM_PeakMulAdd(benchmark::State &state) {
  const int lanes = static_cast<int>(state.range(0));
  if (!valley::KernelAvx512Available()) {
    state.SkipWithError("needs AVX-512 (for the 32 vector registers)");
    return;
  }
  for (auto _ : state) (lanes == 8 ? MulAddLoopZmm : MulAddLoopYmm)(kPeakSteps);
  // A multiply and an add per lane and step: 2 flops, as FletcherUpdate counts.
  state.counters["flops"] = benchmark::Counter(2.0 * 12 * lanes * kPeakSteps,
                                               benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PeakMulAdd)->Arg(8)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_PeakDivide(benchmark::State &state) {
  const int lanes = static_cast<int>(state.range(0));
  if (!valley::KernelAvx512Available()) {
    state.SkipWithError("needs AVX-512 (for the 32 vector registers)");
    return;
  }
  const double one = 1.0;
  for (auto _ : state) (lanes == 8 ? DivLoopZmm : DivLoopYmm)(kPeakSteps / 16, &one);
  state.counters["divides"] = benchmark::Counter(12.0 * lanes * (kPeakSteps / 16),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PeakDivide)->Arg(8)->Arg(4)->Unit(benchmark::kMillisecond);
#endif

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

// Divides counted: (n-1)^2 outside the pivot row and column, n in the
// pivot row, n in the pivot column and the reciprocal, per exchange step.
double InversionDivides(int n) {
  const double m = n - 1.0;
  return n * (m * m + 2.0 * n + 1.0);
}

void BM_InvertMatrix(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  if (!SelectIsa(state, 1)) return;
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
  valley::SetKernelIsa(valley::KernelIsa::kAuto);
  if (!ok) state.SkipWithError("inversion failed");
  state.counters["divides"] =
      benchmark::Counter(InversionDivides(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_InvertMatrix)->ArgsProduct({{500}, {2, 3}})->Unit(benchmark::kMillisecond);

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
