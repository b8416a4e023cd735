// Whole-file read and overwrite for test fixtures; errors show up as the
// test's own mismatches.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace bk::support {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const std::string& path, std::string_view s) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << s;
}

}  // namespace bk::support
