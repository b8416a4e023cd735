// The outbound names a connection passed through, innermost first: element
// 0 dialled, each wrapping group appended its name after it.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

namespace bk::constant {

class Chain : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;

  // "" for none, the name for one, "outermost[innermost]" for more.
  std::string String() const;
  // The hop that dialled (element 0), "" when empty.
  std::string Last() const;
};

}  // namespace bk::constant

template <>
struct fmt::formatter<bk::constant::Chain> : fmt::formatter<std::string_view> {
  auto format(const bk::constant::Chain& v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
