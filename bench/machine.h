// What the benchmark pages say of the machine they ran on: the processor,
// for the reader comparing times with a machine of their own, and the
// one-minute load average at a run's start and end, since the machines are
// shared and a busy one stretches every time.
#pragma once

#include <fstream>
#include <string>
#include <thread>

namespace bench {

// /proc/cpuinfo's model name, or "an unknown processor".
inline std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  return "an unknown processor";
}

// The one-minute load average (/proc/loadavg), empty where it cannot be read.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  if (!(in >> first)) return "";
  return first;
}

// The sentence of a page on the load at a run's start and end (empty where
// either is unknown).
inline std::string load_note(const std::string &begin, const std::string &end) {
  if (begin.empty() || end.empty()) return "";
  return " The machine was shared with other work: its one-minute load average "
         "(/proc/loadavg) was " +
         begin + " when the run began and " + end + " when it ended, on " +
         std::to_string(std::thread::hardware_concurrency()) + " processors.";
}

}  // namespace bench
