/*
 * Runs one table of patterns, names and expected answers through Match, covering its shortcuts as
 * well as the star backtracking in MatchByString, and prints the failing pair on a mismatch.
 */
#include "engine/rules/wildcard/wildcard.h"

#include <gtest/gtest.h>

namespace bk::rules::wildcard {
namespace {

TEST(Wildcard, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  // After a mismatch the latest star takes in one more byte: for "a*c" and "abbbc" it grows over
  // the three b's until "c" meets index 4. "**" with an empty name skips that loop and is settled
  // by the trailing-star scan.
  const Case cases[] = {
      {"*.example.com", "a.example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "example.com", false},
      {"*example.com", "example.com", true},
      {"*example.com", "badexample.com", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"a*c", "ac", true},
      {"a*c", "abc", true},
      {"a*c", "abbbc", true},
      {"a*", "a", true},
      {"**", "anything", true},
      {"**", "", true},
      {"*a*b", "xaxb", true},
      {"*a*b", "ab", true},
      {"*a*b", "ba", false},
      {"Example.com", "example.com", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "x.y", true},
      // Pattern longer than the name, and "?" at the pattern's end.
      {"abc?", "abc", false},
      {"ab?", "ab", false},
      {"a*?", "a", false},
      {"a*?", "ab", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Match(c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
  }
}

}  // namespace
}  // namespace bk::rules::wildcard
