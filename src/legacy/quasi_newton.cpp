// The exported variable-metric methods (QuasiNewton with its selector, and
// Davidon, Fletcher and Broyden with their update fixed), run on the
// process-wide run state.
#include "legacy/legacy_run.h"
#include "methods/variable_metric/metric_updates.h"
#include "methods/variable_metric/variable_metric.h"
#include "valley.h"

namespace {

double Run(ObjectiveFunc f, double *x, int n, valley::MetricUpdate update, double tolA,
           double tolB) {
  valley::LegacyRun run{f};
  return valley::VariableMetric(run, x, n, update, tolA, tolB);
}

}  // namespace

extern "C" double QuasiNewton(ObjectiveFunc f, double *x, int n, int variant, double tolA,
                              double tolB) {
  return Run(f, x, n, valley::SelectedUpdate(variant), tolA, tolB);
}

extern "C" double Davidon(ObjectiveFunc f, double *x, int n, double tolA, double tolB) {
  return Run(f, x, n, valley::DavidonUpdate, tolA, tolB);
}

extern "C" double Fletcher(ObjectiveFunc f, double *x, int n, double tolA, double tolB) {
  return Run(f, x, n, valley::FletcherUpdate, tolA, tolB);
}

extern "C" double Broyden(ObjectiveFunc f, double *x, int n, double tolA, double tolB) {
  return Run(f, x, n, valley::BroydenUpdate, tolA, tolB);
}
