// A matcher group that answers exact and domain-suffix entries through a
// minimal perfect hash table (two arrays of 32-bit numbers beside the
// keys), keywords through an automaton and regular expressions last.
#pragma once

#include "engine/component/geodata/strmatcher/ac_automaton_matcher.h"
#include "engine/component/geodata/strmatcher/strmatcher.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace bk::component::geodata::strmatcher {

// Rolling hash from the last byte to the first.
constexpr std::uint32_t kPrimeRK = 16777619;
std::uint32_t RollingHash(std::string_view s);
// Seeded 64-bit string hash placing keys in the table; never stored.
std::uint64_t memhashFallback(std::string_view s, std::uint64_t seed);

class MphMatcherGroup {
 public:
  MphMatcherGroup() = default;

  // The pattern's id; a regular expression that does not compile is an error.
  Result<std::uint32_t> AddPattern(std::string_view pattern, Type type);
  void Build();
  bool Lookup(std::uint32_t hash, std::string_view text) const;
  // {1} when anything matches, empty otherwise; the caller lower-cases.
  std::vector<std::uint32_t> Match(std::string_view name) const;

  const std::vector<std::uint32_t>& level0() const { return level0_; }

 private:
  struct Other {
    MatcherPtr m;
    std::uint32_t id;
  };
  std::unique_ptr<ACAutomaton> ac_;
  std::vector<Other> otherMatchers_;
  std::vector<std::string> rules_;
  std::vector<std::uint32_t> level0_;
  std::uint32_t level0Mask_ = 0;
  std::vector<std::uint32_t> level1_;
  std::uint32_t level1Mask_ = 0;
  std::uint32_t count_ = 1;
  std::unordered_map<std::string, std::uint32_t> ruleMap_;
};

}  // namespace bk::component::geodata::strmatcher
