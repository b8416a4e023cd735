// Backtracking regular expressions (look-around, back-references, inline
// options) for rule payloads. Expressions come from profiles and downloaded
// rule sets, so every match runs under match and depth limits: a limit hit
// counts as no match and is logged once per expression.
#pragma once

#include "engine/common/errors/error.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bk::rules::common {

class Regexp {
 public:
  static Result<std::shared_ptr<const Regexp>> Compile(std::string_view pattern, bool caseless);
  ~Regexp();
  Regexp(const Regexp&) = delete;
  Regexp& operator=(const Regexp&) = delete;

  // True when the expression matches anywhere in subject.
  bool Find(std::string_view subject) const;
  const std::string& String() const { return source_; }

  // Every non-overlapping match from the left: per match the start and end
  // offsets of group 0, 1, ... (-1 for a group that did not take part). An
  // empty match moves the scan on by one character. Hitting a limit is an
  // error here, since a partial list would change the caller's result.
  using MatchOffsets = std::vector<std::ptrdiff_t>;
  Result<std::vector<MatchOffsets>> FindAllIndex(std::string_view subject) const;
  // The number of a named group, or -1.
  int GroupNumber(std::string_view name) const;
  // Every match replaced by replacement in PCRE2's substitution syntax
  // ($1, ${1}, ${name}, $$); unknown and unset groups insert nothing.
  Result<std::string> ReplaceAll(std::string_view subject, std::string_view replacement) const;

  // Limits applied to every match; settable for tests.
  static void SetLimits(std::uint32_t match_limit, std::uint32_t depth_limit);

 private:
  Regexp() = default;
  std::string source_;
  void* code_ = nullptr;  // pcre2_code_8
  mutable std::atomic<bool> limit_logged_{false};
};
using RegexpPtr = std::shared_ptr<const Regexp>;

}  // namespace bk::rules::common
