#include "engine/rules/wildcard/wildcard.h"

namespace bk::rules::wildcard {

bool Match(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern == "*") return true;
  if (pattern == name) return true;
  return MatchByString(pattern, name);
}

bool MatchByString(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = 0;
  std::size_t mark = 0;
  bool seen_star = false;
  while (n < name.size()) {
    // Every step checks the pattern bound first, so a used-up pattern
    // falls through to the star backtrack instead of reading past it.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p;
      mark = n;
      seen_star = true;
      ++p;
      continue;
    }
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
      continue;
    }
    if (!seen_star) return false;
    ++mark;
    n = mark;
    p = star + 1;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace bk::rules::wildcard
