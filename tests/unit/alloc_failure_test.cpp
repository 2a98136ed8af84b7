// Allocation failure at entry. This executable replaces the global operator
// new and operator new[] with versions that count what they hand out and can
// be told to fail at the k-th allocation, so that every allocation a method
// makes at entry can be made to fail in turn. Such a failure must leave the
// method as std::bad_alloc before the run state is reset (iteration and
// minerror keep the previous run's values), before the objective is called
// and without touching x, and everything allocated before the failing block
// must be released again.
//
// The counting is armed only around the call under test: gtest allocates as
// well, and its allocations must neither fail nor be counted.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "support/methods.h"
#include "valley.h"
#include "valley_api.h"

namespace {

struct AllocationControl {
  bool armed = false;
  long fail_at = -1;  // index of the armed allocation that fails; -1: none
  long allocations = 0;
  long deallocations = 0;
  // Armed requests larger than this fail too, and the largest one made is
  // kept: a test of what a call asks for never has the memory handed out.
  std::size_t refuse_above = static_cast<std::size_t>(-1);
  std::size_t largest = 0;
};
AllocationControl control;

void *Allocate(std::size_t size) {
  if (control.armed) {
    if (control.allocations == control.fail_at) throw std::bad_alloc();
    if (size > control.largest) control.largest = size;
    if (size > control.refuse_above) throw std::bad_alloc();
    ++control.allocations;
  }
  if (void *p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void Release(void *p) noexcept {
  if (!p) return;
  if (control.armed) ++control.deallocations;
  std::free(p);
}

}  // namespace

void *operator new(std::size_t size) { return Allocate(size); }
void *operator new[](std::size_t size) { return Allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void *p) noexcept { Release(p); }
void operator delete[](void *p) noexcept { Release(p); }
void operator delete(void *p, std::size_t) noexcept { Release(p); }
void operator delete[](void *p, std::size_t) noexcept { Release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { Release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { Release(p); }

namespace {

constexpr int kN = 3;

// Every legacy entry point and Restart over every five-argument method
// (support/methods.h).
using Method = vt::LegacyMethod;
constexpr const auto &kMethods = vt::kLegacyMethods;

// The blocks each method allocates at entry for n variables: the
// conjugate-gradient driver five vectors; the variable-metric driver six
// vectors, three row-pointer arrays, the packing buffer of its matrix
// products and 3n rows; Newton five vectors, the
// row-pointer array, the pivot list and n rows; Rosen its direction
// matrix (row pointers and n rows), five vectors and the rotation scratch.
// The gradient-based drivers then allocate one block more, the saved
// states with which they recognise a run that can only repeat itself.
constexpr long kWatch = 1;
long EntryBlocks(const Method &m) {
  switch (m.kind) {
    case vt::kRosen: return 1 + kN + 5 + 1;
    case vt::kSteepest:
    case vt::kConjugate: return 5 + kWatch;
    case vt::kVariableMetric: return 6 + 3 + 1 + 3 * kN + kWatch;
    case vt::kNewton: return 5 + 1 + 1 + kN + kWatch;
    default: std::abort();  // the C API's own families have no legacy entry
  }
}

// Objective and providers that allocate nothing themselves, so that every
// armed allocation is the library's. The providers are the defaults, which
// allocate one scratch vector per call.
long evaluations = 0, provider_calls = 0;
long allocations_at_first_evaluation = -1;
double Bowl(double *x) {
  if (evaluations++ == 0) allocations_at_first_evaluation = control.allocations;
  double s = 0;
  for (int i = 0; i < kN; ++i) s += (x[i] - i) * (x[i] - i);
  return s;
}
void CountingGrad(ObjectiveFunc f, double *x, double *g, int n) {
  ++provider_calls;
  Grad(f, x, g, n);
}
void CountingHesse(ObjectiveFunc f, double *x, double **H, int n) {
  ++provider_calls;
  Hesse(f, x, H, n);
}


class AllocationFailure : public ::testing::TestWithParam<const Method *> {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer replaces operator new itself";
#endif
    SetGrad(CountingGrad);
    SetHesse(CountingHesse);
    SetMaxIteration(0);
    SetMinimizeCallBack(nullptr);
    AllowMinimize();
  }
  void TearDown() override {
    control = AllocationControl{};
    SetGrad(Grad);
    SetHesse(Hesse);
  }
  // Runs the method armed, failing at allocation `fail_at` (or none).
  // Returns true when std::bad_alloc came out.
  bool RunArmed(double *x, long fail_at) {
    control = AllocationControl{};
    control.fail_at = fail_at;
    evaluations = provider_calls = 0;
    allocations_at_first_evaluation = -1;
    bool threw = false;
    control.armed = true;
    try {
      GetParam()->run(Bowl, x, kN, 1e-8, 1e-8);
    } catch (const std::bad_alloc &) {
      threw = true;
    }
    control.armed = false;
    return threw;
  }
};

// Without a failure: the method allocates its blocks before the first
// evaluation, and inside the run only the providers allocate (one scratch
// vector per call), so the drivers allocate nothing in their loops; all of it
// is released again.
TEST_P(AllocationFailure, EntryAllocatesEverythingTheRunNeeds) {
  double x[kN] = {0.5, 0.5, 0.5};
  ASSERT_FALSE(RunArmed(x, -1));
  EXPECT_EQ(allocations_at_first_evaluation, EntryBlocks(*GetParam()));
  // Restart runs the method more than once, each run allocating afresh.
  if (std::string(GetParam()->name).rfind("Restart", 0) != 0) {
    EXPECT_EQ(control.allocations, EntryBlocks(*GetParam()) + provider_calls);
  }
  EXPECT_EQ(control.allocations, control.deallocations);
}

TEST_P(AllocationFailure, EachEntryAllocationFailsCleanly) {
  const long blocks = EntryBlocks(*GetParam());
  for (long k = 0; k < blocks; ++k) {
    SCOPED_TRACE(k);
    // The previous run's state, which a failure at entry must leave alone.
    iteration = 5;
    minerror = 1;
    double x[kN] = {0.5, -1.5, 2.5};
    ASSERT_TRUE(RunArmed(x, k)) << "no std::bad_alloc from allocation " << k;
    EXPECT_EQ(control.allocations, k);
    EXPECT_EQ(control.deallocations, k) << "blocks allocated before the failure leaked";
    EXPECT_EQ(evaluations, 0);
    EXPECT_EQ(iteration, 5);
    EXPECT_EQ(minerror, 1);
    EXPECT_EQ(x[0], 0.5);
    EXPECT_EQ(x[1], -1.5);
    EXPECT_EQ(x[2], 2.5);
  }
}

INSTANTIATE_TEST_SUITE_P(AllMethods, AllocationFailure,
                         ::testing::ValuesIn(vt::PointersTo(kMethods)), vt::ByName());

// The providers allocate their scratch vector before anything else: a failure
// there leaves g and H untouched and calls no objective.
TEST(ProviderAllocationFailure, GradAndHesseFailBeforeWriting) {
  double x[kN] = {0.5, 0.5, 0.5}, g[kN] = {7, 7, 7};
  double r0[kN] = {7, 7, 7}, r1[kN] = {7, 7, 7}, r2[kN] = {7, 7, 7};
  double *H[kN] = {r0, r1, r2};
  evaluations = 0;
  for (int which = 0; which < 2; ++which) {
    control = AllocationControl{};
    control.fail_at = 0;
    bool threw = false;
    control.armed = true;
    try {
      if (which == 0) {
        Grad(Bowl, x, g, kN);
      } else {
        Hesse(Bowl, x, H, kN);
      }
    } catch (const std::bad_alloc &) {
      threw = true;
    }
    control.armed = false;
    EXPECT_TRUE(threw);
  }
  control = AllocationControl{};
  EXPECT_EQ(evaluations, 0);
  for (int i = 0; i < kN; ++i) {
    EXPECT_EQ(g[i], 7);
    EXPECT_EQ(r0[i] + r1[i] + r2[i], 21);
  }
}

// valley_minimize turns an allocation that fails anywhere in the call, at
// entry or inside a run (the differences' scratch, the final check), into
// VALLEY_OUT_OF_MEMORY: nothing unwinds out of it, and everything allocated
// before the failure is released again. A failure before the first
// evaluation leaves x as it was.
double VALLEY_CALL ApiBowl(const double *x, int n, void *) {
  if (evaluations++ == 0) allocations_at_first_evaluation = control.allocations;
  double s = 0;
  for (int i = 0; i < n; ++i) s += (x[i] - i) * (x[i] - i);
  return s;
}

TEST(ApiAllocationFailure, EveryAllocationFailsCleanly) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer replaces operator new itself";
#endif
  for (valley_method m : {VALLEY_ROSEN, VALLEY_SDESCENT, VALLEY_FLETCHER, VALLEY_NEWTON,
                          VALLEY_SOLVE, VALLEY_BFGS, VALLEY_LBFGS}) {
    SCOPED_TRACE(m);
    auto run = [m](double *x, long fail_at) {
      control = AllocationControl{};
      control.fail_at = fail_at;
      evaluations = 0;
      allocations_at_first_evaluation = -1;
      valley_options o;
      valley_options_init(&o);
      o.differences = VALLEY_DIFFERENCES_SCALED;
      valley_result r;
      control.armed = true;
      const valley_status status = valley_minimize(m, ApiBowl, nullptr, x, kN, &o, &r);
      control.armed = false;
      EXPECT_EQ(status, r.status);
      return status;
    };
    double x[kN] = {0.5, 0.5, 0.5};
    ASSERT_EQ(run(x, -1), VALLEY_CONVERGED);
    const long total = control.allocations;
    const long at_entry = allocations_at_first_evaluation;
    ASSERT_GT(total, 0);
    EXPECT_EQ(control.allocations, control.deallocations);
    for (long k = 0; k < total; ++k) {
      SCOPED_TRACE(k);
      double y[kN] = {0.5, -1.5, 2.5};
      EXPECT_EQ(run(y, k), VALLEY_OUT_OF_MEMORY);
      EXPECT_EQ(control.allocations, control.deallocations) << "blocks leaked";
      if (k < at_entry) {
        EXPECT_EQ(evaluations, 0);
        EXPECT_EQ(y[0], 0.5);
        EXPECT_EQ(y[1], -1.5);
        EXPECT_EQ(y[2], 2.5);
      }
    }
  }
}

// L-BFGS's storage grows with the pairs it holds, not with the memory it
// may hold: a memory of INT_MAX (valid: any memory >= 0 is) runs as any
// memory above the steps made, the same run bit for bit, with no block
// larger than a few of n doubles.
TEST(ApiAllocationFailure, LimitedMemoryAllocatesForThePairsHeld) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer replaces operator new itself";
#endif
  auto run = [](int memory, double *x, valley_result &r) {
    control = AllocationControl{};
    control.refuse_above = 1 << 16;
    evaluations = 0;
    valley_options o;
    valley_options_init(&o);
    o.memory = memory;
    control.armed = true;
    const valley_status status = valley_minimize(VALLEY_LBFGS, ApiBowl, nullptr, x, kN, &o, &r);
    control.armed = false;
    return status;
  };
  double x[kN] = {0.5, -1.5, 2.5}, y[kN] = {0.5, -1.5, 2.5};
  valley_result huge, enough;
  ASSERT_EQ(run(INT_MAX, x, huge), VALLEY_CONVERGED);
  EXPECT_LT(control.largest, 1024u);
  EXPECT_EQ(control.allocations, control.deallocations);
  ASSERT_EQ(run(64, y, enough), VALLEY_CONVERGED);
  ASSERT_LT(enough.steps, 64);
  EXPECT_EQ(huge.evaluations, enough.evaluations);
  EXPECT_EQ(huge.steps, enough.steps);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(huge.value), std::bit_cast<std::uint64_t>(enough.value));
  for (int i = 0; i < kN; ++i)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(x[i]), std::bit_cast<std::uint64_t>(y[i])) << i;
}

}  // namespace
