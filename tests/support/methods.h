// Test support: the one table of the library's methods that the tests run
// over. Every exported legacy method in the five-argument MinimizeMethod
// shape (the drivers with each selector fixed, and Restart over each
// five-argument method), and every method of valley_api.h, each with its
// name and the family whose bounds and expectations it shares. A test that
// needs data of its own per method keeps it beside an entry of this table.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "valley.h"
#include "valley_api.h"

namespace vt {

inline double CGrad1(ObjectiveFunc f, double *x, int n, double a, double b) { return CGrad(f, x, n, 1, a, b); }
inline double CGrad2(ObjectiveFunc f, double *x, int n, double a, double b) { return CGrad(f, x, n, 2, a, b); }
inline double CGrad3(ObjectiveFunc f, double *x, int n, double a, double b) { return CGrad(f, x, n, 3, a, b); }
inline double CGrad0(ObjectiveFunc f, double *x, int n, double a, double b) { return CGrad(f, x, n, 0, a, b); }
inline double QuasiNewton1(ObjectiveFunc f, double *x, int n, double a, double b) { return QuasiNewton(f, x, n, 1, a, b); }
inline double QuasiNewton2(ObjectiveFunc f, double *x, int n, double a, double b) { return QuasiNewton(f, x, n, 2, a, b); }
inline double QuasiNewton3(ObjectiveFunc f, double *x, int n, double a, double b) { return QuasiNewton(f, x, n, 3, a, b); }
inline double QuasiNewton0(ObjectiveFunc f, double *x, int n, double a, double b) { return QuasiNewton(f, x, n, 0, a, b); }

template <MinimizeMethod M>
double Repeated(ObjectiveFunc f, double *x, int n, double a, double b) {
  return Restart(M, f, x, n, a, b);
}

// The families: what a method's iterations cost and how it ends. CGrad with
// selector 3 is steepest descent, with any other selector but 2 the
// Fletcher-Reeves ratio; QuasiNewton with any selector a variable-metric
// method. kKinds counts them.
enum Kind : int {
  kRosen,
  kSteepest,
  kConjugate,
  kVariableMetric,
  kNewton,
  kSolve,  // the C API's staged solve
  kWolfe,  // BFGS, L-BFGS, nonlinear CG and L-BFGS-B (C API only)
  kNewtonCg,  // truncated Newton (C API only)
  kKinds
};

struct LegacyMethod {
  const char *name;
  Kind kind;
  MinimizeMethod run;
  bool restart;  // Restart over the method
};

inline constexpr LegacyMethod kLegacyMethods[] = {
    {"Rosen", kRosen, Rosen, false},
    {"CGrad1", kConjugate, CGrad1, false},
    {"CGrad2", kConjugate, CGrad2, false},
    {"CGrad3", kSteepest, CGrad3, false},
    {"CGrad0", kConjugate, CGrad0, false},
    {"Reeves", kConjugate, Reeves, false},
    {"Pshenichny", kConjugate, Pshenichny, false},
    {"SDescent", kSteepest, SDescent, false},
    {"QuasiNewton1", kVariableMetric, QuasiNewton1, false},
    {"QuasiNewton2", kVariableMetric, QuasiNewton2, false},
    {"QuasiNewton3", kVariableMetric, QuasiNewton3, false},
    {"QuasiNewton0", kVariableMetric, QuasiNewton0, false},
    {"Davidon", kVariableMetric, Davidon, false},
    {"Fletcher", kVariableMetric, Fletcher, false},
    {"Broyden", kVariableMetric, Broyden, false},
    {"Newton", kNewton, Newton, false},
    {"RestartRosen", kRosen, Repeated<Rosen>, true},
    {"RestartReeves", kConjugate, Repeated<Reeves>, true},
    {"RestartPshenichny", kConjugate, Repeated<Pshenichny>, true},
    {"RestartSDescent", kSteepest, Repeated<SDescent>, true},
    {"RestartDavidon", kVariableMetric, Repeated<Davidon>, true},
    {"RestartFletcher", kVariableMetric, Repeated<Fletcher>, true},
    {"RestartBroyden", kVariableMetric, Repeated<Broyden>, true},
    {"RestartNewton", kNewton, Repeated<Newton>, true},
};

struct ApiMethod {
  const char *name;
  Kind kind;
  valley_method method;
  MinimizeMethod legacy;  // the legacy export that runs the same driver; null if none
};

inline constexpr ApiMethod kApiMethods[] = {
    {"Rosen", kRosen, VALLEY_ROSEN, Rosen},
    {"Reeves", kConjugate, VALLEY_REEVES, Reeves},
    {"Pshenichny", kConjugate, VALLEY_PSHENICHNY, Pshenichny},
    {"SDescent", kSteepest, VALLEY_SDESCENT, SDescent},
    {"Davidon", kVariableMetric, VALLEY_DAVIDON, Davidon},
    {"Fletcher", kVariableMetric, VALLEY_FLETCHER, Fletcher},
    {"Broyden", kVariableMetric, VALLEY_BROYDEN, Broyden},
    {"Newton", kNewton, VALLEY_NEWTON, Newton},
    {"Solve", kSolve, VALLEY_SOLVE, nullptr},
    {"BFGS", kWolfe, VALLEY_BFGS, nullptr},
    {"LBFGS", kWolfe, VALLEY_LBFGS, nullptr},
    {"NonlinearCg", kWolfe, VALLEY_NONLINEAR_CG, nullptr},
    {"NewtonCg", kNewtonCg, VALLEY_NEWTON_CG, nullptr},
    {"LBFGSB", kWolfe, VALLEY_LBFGSB, nullptr},
};

// The entry of a table with the name given, and the entries with the names
// given, in that order; a name the table lacks is a mistake in the test and
// ends the program.
template <class T, std::size_t N>
const T &Find(const T (&table)[N], const char *name) {
  for (const T &entry : table)
    if (std::strcmp(entry.name, name) == 0) return entry;
  std::abort();
}
template <class T, std::size_t N>
std::vector<T> Named(const T (&table)[N], std::initializer_list<const char *> names) {
  std::vector<T> chosen;
  for (const char *name : names) chosen.push_back(Find(table, name));
  return chosen;
}

// Pointers to the entries of a table (an array or a vector) of structs with
// a `name`, for INSTANTIATE_TEST_SUITE_P, and the test-name generator that
// goes with it.
template <class Table>
auto PointersTo(const Table &table) {
  std::vector<const std::remove_reference_t<decltype(*std::begin(table))> *> all;
  for (const auto &entry : table) all.push_back(&entry);
  return all;
}
struct ByName {
  template <class P>
  std::string operator()(const P &info) const {
    return std::string(info.param->name);
  }
};

}  // namespace vt
