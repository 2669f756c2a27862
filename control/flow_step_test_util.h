// Test support: the rows a step-table runner reported, read back from its log
// lines as "index(name)", so that tests compare which rows ran in which
// order. Stateless.
#pragma once

#include <string>
#include <vector>

// "index(name)" following marker in every line that also holds tail, in order.
inline std::vector<std::string> flowRowsLogged(const std::vector<std::string> &lines,
                                               const std::string &marker, const std::string &tail) {
  std::vector<std::string> rows;
  for (const std::string &line : lines) {
    size_t at = line.find(marker);
    if (at == std::string::npos || line.find(tail) == std::string::npos) {
      continue;
    }
    size_t begin = at + marker.size();
    size_t end = line.find(')', begin);
    rows.push_back(line.substr(begin, end == std::string::npos ? std::string::npos : end + 1 - begin));
  }
  return rows;
}
