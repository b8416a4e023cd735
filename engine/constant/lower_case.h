// ASCII lower-casing for the kinds' text parsers.
#pragma once

#include <string>
#include <string_view>

namespace bk::constant {

inline std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

}  // namespace bk::constant
