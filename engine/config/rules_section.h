// The rule-providers, sub-rules and rules sections.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/config/proxies.h"
#include "engine/constant/provider/provider.h"
#include "engine/constant/rule.h"
#include "engine/rules/common/payload.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bk::config {

struct RawConfig;

using RuleProviderTable = std::map<std::string, constant::provider::RuleProviderPtr>;
// Shared with the SUB-RULE rules, which look their list up when they match.
using SubRuleTable = std::shared_ptr<rules::common::SubRules>;

Result<RuleProviderTable> parseRuleProviders(const RawConfig& raw);
Result<SubRuleTable> parseSubRules(const RawConfig& raw, const ProxyTable& proxies,
                                   const RuleProviderTable& rule_providers);
Status verifySubRuleCircularReferences(const std::string& name, const rules::common::SubRules& table,
                                       std::vector<std::string> path);
// Top-level rules (label "rules") come back wrapped with counters.
Result<std::vector<constant::RulePtr>> parseRules(const std::vector<std::string>& lines, const ProxyTable& proxies,
                                                  const RuleProviderTable& rule_providers,
                                                  const SubRuleTable& sub_rules, std::string_view label);

}  // namespace bk::config
