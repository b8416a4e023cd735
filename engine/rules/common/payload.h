// Splitting of rule lines, and the rule-building function handed to the
// rule kinds that build nested rules.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/constant/rule.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bk::rules::common {

// Sub-rule list name -> its rules in order; owned by the configuration.
using SubRules = std::map<std::string, std::vector<constant::RulePtr>>;
using SubRulesPtr = std::shared_ptr<const SubRules>;

// (kind, payload, target, parameters, sub-rules) -> rule.
using ParseRuleFunc = std::function<Result<constant::RulePtr>(const std::string& tp, const std::string& payload,
                                                               const std::string& target,
                                                               const std::vector<std::string>& params,
                                                               const SubRulesPtr& sub_rules)>;

struct RulePayload {
  std::string tp;  // upper case
  std::string payload;
  std::string target;
  std::vector<std::string> params;
};

// KIND,PAYLOAD[,TARGET][,PARAM...]; the logic and regex kinds keep the
// commas of their payload. needs_target is false inside logic rules and
// rule sets. Never fails.
RulePayload ParseRulePayload(std::string_view line, bool needs_target);

}  // namespace bk::rules::common
