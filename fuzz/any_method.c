/* valley_minimize and valley_check with the method as a plain int, as a C
 * host may pass any int where valley_method is asked for. The target is C++,
 * where an enumeration cannot hold a value outside its range, so the
 * methods past the last one are handed over from here. */
#include "valley_api.h"

valley_status fuzz_minimize(int method, valley_objective f, void *data, double *x, int n,
                            const valley_options *options, valley_result *result) {
  return valley_minimize((valley_method)method, f, data, x, n, options, result);
}

valley_status fuzz_check(int method, int n, const valley_options *options,
                         valley_result *result) {
  return valley_check((valley_method)method, n, options, result);
}
