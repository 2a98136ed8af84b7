// The instruction-set variants of the kernels as the exactness tests see
// them: a variant runs where the processor has it, unless the environment
// variable VALLEY_TEST_HIDE_ISA hides it, so that a machine with AVX-512
// also shows what a machine without it prints. VALLEY_TEST_HIDE_ISA is a
// comma-separated list of avx2 and avx512; hiding avx2 hides both, since
// the AVX-512 variant needs AVX2 as well.
#ifndef VALLEY_TESTS_SUPPORT_ISA_CASES_H
#define VALLEY_TESTS_SUPPORT_ISA_CASES_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>

#include "numerics/dense.h"

namespace valley_test {

inline bool IsaHidden(const char *name) {
  const char *hidden = std::getenv("VALLEY_TEST_HIDE_ISA");
  if (!hidden) return false;
  std::istringstream list(hidden);
  std::string item;
  while (std::getline(list, item, ','))
    if (item == name) return true;
  return false;
}

inline bool IsaAvailable(valley::KernelIsa isa) {
  switch (isa) {
    case valley::KernelIsa::kAvx2:
      return valley::KernelAvx2Available() && !IsaHidden("avx2");
    case valley::KernelIsa::kAvx512:
      return valley::KernelAvx512Available() && !IsaHidden("avx2") && !IsaHidden("avx512");
    default:
      return true;
  }
}

// As the skip message and the test suite's one-line summary name it.
inline const char *IsaTitle(valley::KernelIsa isa) {
  switch (isa) {
    case valley::KernelIsa::kAvx2:
      return "AVX2";
    case valley::KernelIsa::kAvx512:
      return "AVX-512";
    default:
      return "generic";
  }
}

}  // namespace valley_test

namespace valley {
// gtest prints a case's parameters with the test's name (and ctest's name
// of the case shows them): the variant by name, not as its bytes.
inline void PrintTo(KernelIsa isa, std::ostream *os) { *os << ::valley_test::IsaTitle(isa); }
}  // namespace valley

// Skips the current test where the variant cannot run.
#define VALLEY_SKIP_UNLESS_ISA(isa)                                                    \
  do {                                                                                 \
    if (!::valley_test::IsaAvailable(isa))                                             \
      GTEST_SKIP() << ::valley_test::IsaTitle(isa) << " not available on this CPU";    \
  } while (0)

#endif  // VALLEY_TESTS_SUPPORT_ISA_CASES_H
