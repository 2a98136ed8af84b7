// Internal interface of the gradient-descent family.
#pragma once

namespace valley {

// The selector values of CGrad; any other value gives steepest-descent
// directions in cycles of up to n + 2 line searches.
enum CGradVariant : int {
  kFletcherReeves = 1,
  kPshenichny = 2,
  kSteepestDescent = 3,
};

}  // namespace valley
