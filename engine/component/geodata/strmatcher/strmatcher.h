// String matchers behind the geo site lists: single matchers for the four
// kinds of entry, built once and then only read.
#pragma once

#include "engine/common/errors/error.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace bk::component::geodata::strmatcher {

enum class Type : std::uint8_t {
  Full = 0,    // the name equals the pattern
  Substr = 1,  // the pattern occurs in the name
  Domain = 2,  // the name is the pattern or ends with "." and the pattern
  Regex = 3,   // the expression matches somewhere in the name
};

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view name) const = 0;
  virtual std::string String() const = 0;
};
using MatcherPtr = std::shared_ptr<const Matcher>;

// The single matcher of a kind; a regular expression (RE2 syntax) that
// does not compile is an error. No matcher changes letter case.
Result<MatcherPtr> New(Type type, std::string_view pattern);

}  // namespace bk::component::geodata::strmatcher
