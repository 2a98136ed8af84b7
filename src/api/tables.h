// The library's tables of methods, statuses and ends: the one place where
// a method's properties, a status's or an end's name and text, and which
// ends are whose are written. The exported describe functions hand them to
// hosts and front ends; the run reads them from here.
#pragma once

#include <cstring>

#include "valley_api.h"

namespace valley::api {

// The value a host stored in an enumeration, read as the int it is: a C
// host may store any int there, which C++ may not read as the enumeration.
template <class E>
int RawValue(const E &e) {
  static_assert(sizeof(E) == sizeof(int));
  int raw;
  std::memcpy(&raw, &e, sizeof raw);
  return raw;
}

// Null for a value outside the enumeration.
const valley_method_info *MethodInfo(int method);
const valley_status_info *StatusInfo(int status);
const valley_end_info *EndInfo(int end);

// The end's kind (VALLEY_ENDED_BY_NOTHING for an unknown value).
valley_end_kind EndKind(valley_end end);
// The status a gate's end gives the call: a limit, the budget, a stop, a
// callback's error.
valley_status GateStatus(valley_end end);

}  // namespace valley::api
