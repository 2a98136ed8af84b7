// The iteration log: the header, the row of a report and the final line of
// a run, formatted here once for the C printer, valley.hpp's stream and the
// Python package.
#include <cmath>
#include <cstdio>
#include <string>

#include "valley_api.h"

namespace {

constexpr const char *kHeader = "%6s %9s %24s %12s %12s\n";
constexpr const char *kRow = "%6d %9lld %24s %12s %12s\n";

// A number in a column: printf's %.*e, and the same words on every platform
// where it is not finite (printf's own differ: "-nan", "nan(ind)");
// missing: what a NaN reads as there.
void Number(char (&out)[32], double v, int digits, const char *missing) {
  if (std::isnan(v))
    std::snprintf(out, sizeof out, "%s", missing);
  else if (std::isinf(v))
    std::snprintf(out, sizeof out, "%s", v > 0 ? "inf" : "-inf");
  else
    std::snprintf(out, sizeof out, "%.*e", digits, v);
}

void Write(valley_log *log, const char *line) {
  if (log->write)
    log->write(line, log->data);
  else if (log->file)
    std::fputs(line, log->file);
}

}  // namespace

extern "C" {

void valley_log_init(valley_log *log, FILE *file, int every) {
  if (!log) return;
  *log = valley_log{};
  log->file = file;
  log->every = every;
}

int valley_log_format_header(char *buffer, size_t size) {
  return std::snprintf(buffer, size, kHeader, "iter", "evals", "f", "gradient", "step");
}

int valley_log_format_row(const valley_progress *p, char *buffer, size_t size) {
  if (!p) return std::snprintf(buffer, size, "%s", "");
  char value[32], measure[32], length[32];
  Number(value, p->value, 16, "nan");
  Number(measure, p->gradient_measure, 5, "-");
  Number(length, p->step_length, 5, "-");
  return std::snprintf(buffer, size, kRow, p->iteration, p->evaluations, value, measure, length);
}

int valley_log_format_end(const valley_result *r, char *buffer, size_t size) {
  if (!r) return std::snprintf(buffer, size, "%s", "");
  return std::snprintf(buffer, size, "status %s: %.*s\n", valley_status_name(r->status),
                       static_cast<int>(sizeof r->message), r->message);
}

int valley_log_step(valley_log *log, const valley_progress *progress) {
  if (!log || !progress || log->every <= 0 || progress->iteration % log->every != 0) return 0;
  char line[128];
  if (log->rows == 0) {
    valley_log_format_header(line, sizeof line);
    Write(log, line);
  }
  valley_log_format_row(progress, line, sizeof line);
  Write(log, line);
  ++log->rows;
  return 0;
}

void valley_log_end(valley_log *log, const valley_result *result) {
  if (!log || !result || log->every < 0) return;
  char line[sizeof result->message + 64];
  valley_log_format_end(result, line, sizeof line);
  Write(log, line);
}

int valley_log_callback(const valley_progress *progress, void *data) {
  return valley_log_step(static_cast<valley_log *>(data), progress);
}

}  // extern "C"
