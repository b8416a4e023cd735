// Glob matching for domain and process patterns: "*" is any run of bytes
// (dots included), "?" exactly one byte. Case-sensitive; callers lower both
// sides where case must not matter.
#pragma once

#include <string_view>

namespace bk::rules::wildcard {

bool Match(std::string_view pattern, std::string_view name);

// The glob walk without Match's shortcuts.
bool MatchByString(std::string_view pattern, std::string_view name);

}  // namespace bk::rules::wildcard
