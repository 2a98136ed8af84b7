// The header compiles as C++ with C linkage for every name.
#include "valley.h"

#include <type_traits>

// is_same_v allows no conversion: since C++17 even a noexcept on the declaration alone would make
// the types differ.
static_assert(std::is_same_v<decltype(&Rosen), MinimizeMethod>);
static_assert(std::is_same_v<decltype(&Newton), MinimizeMethod>);
static_assert(std::is_same_v<decltype(&Grad), GradFunc>);
static_assert(std::is_same_v<decltype(&Hesse), HesseFunc>);
static_assert(std::is_same_v<decltype(maxiteration), int>);
static_assert(std::is_same_v<decltype(minimize_stop), int>);
static_assert(std::is_same_v<decltype(grad), GradFunc>);
static_assert(std::is_same_v<decltype(hesse), HesseFunc>);
static_assert(std::is_same_v<decltype(Minimize_callback), MinimizeCallBack>);

// The decltype operands above are unevaluated and need no definitions; this call and read make the
// linker resolve a function and a variable.
int main() { return GetMaxIteration() == maxiteration ? 0 : 1; }
