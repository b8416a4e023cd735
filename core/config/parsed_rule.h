// One line of a profile's rule list split into its parts, for the patch
// steps that rewrite targets.
#pragma once

#include <string>
#include <string_view>

namespace bk::core::config {

struct parsedRule {
  std::string ruleType;
  std::string payload;
  std::string target;
  bool hasTarget = false;
  std::string subRuleTarget;  // SUB-RULE only: stands where the target is
  bool noResolve = false;
  bool src = false;

  // Joined with "," and no spaces; the src and no-resolve options are kept
  // only for the IP rule types.
  std::string String() const;
};

// Never fails; the target is the part after the last comma, so logic rule
// payloads keep their commas.
parsedRule parseRule(std::string_view line);

}  // namespace bk::core::config
