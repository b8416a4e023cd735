// Rule lines to rule objects.
#pragma once

#include "engine/rules/common/payload.h"

#include <string>
#include <vector>

namespace bk::rules {

using common::ParseRuleFunc;
using common::ParseRulePayload;
using common::RulePayload;
using common::SubRules;
using common::SubRulesPtr;

// tp must be upper case (ParseRulePayload delivers it so). Fails with
// "missing subsequent parameters: <kind>" for an empty payload (except
// MATCH) and "unsupported rule type: <kind>" for an unknown kind.
Result<constant::RulePtr> ParseRule(const std::string& tp, const std::string& payload, const std::string& target,
                                    const std::vector<std::string>& params, const SubRulesPtr& sub_rules);

}  // namespace bk::rules
