// Test support: the rows of tests/support/option_cases.tsv, the option cases
// that the C, C++ and Python interfaces must answer alike (the file's
// header says what each column holds). The path comes from the build
// (VALLEY_OPTION_CASES).
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vt {

struct OptionCase {
  std::string method, field, python, value, status, message;
};

inline std::vector<OptionCase> OptionCases() {
  std::ifstream in(VALLEY_OPTION_CASES);
  std::vector<OptionCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    OptionCase c;
    std::getline(row, c.method, '\t');
    std::getline(row, c.field, '\t');
    std::getline(row, c.python, '\t');
    std::getline(row, c.value, '\t');
    std::getline(row, c.status, '\t');
    std::getline(row, c.message, '\t');
    cases.push_back(c);
  }
  return cases;
}

}  // namespace vt
