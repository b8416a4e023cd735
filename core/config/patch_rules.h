// Rule-list steps of the patch pipeline: the user's system-explicit rule
// categories, proxy entry fixes, direct retargeting, the MATCH tail and the
// GLOBAL pick.
#pragma once

#include "core/config/parsed_rule.h"
#include "core/config/patch_groups.h"

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bk::core::config {

std::string explicitRuleCategory(std::string_view line);
bool explicitSafetyBlockRule(std::string_view line);
std::vector<std::string> removeExplicitRuleCategories(const std::vector<std::string>& rules,
                                                      const std::vector<std::string>& explicitRules);
std::vector<std::string> replaceExplicitRuleCategories(const std::vector<std::string>& rules,
                                                       const std::vector<std::string>& explicitRules);
// Drops the prepended lines whose category the user's explicit rules already cover. With no
// explicit rules the list comes back unchanged.
std::vector<std::string> removeGeneratedExplicitRuleCategories(const std::vector<std::string>& prepend,
                                                               const std::vector<std::string>& explicitRules);
bool explicitChinaDnsCIDR(std::string_view prefix);
bool explicitLanCIDR(std::string_view prefix);

void patchProxies(::bk::config::RawConfig& raw);
std::string firstProxyChoiceTarget(const proxyChoiceIndex& idx, const std::vector<Value>& groups,
                                   const std::set<std::string>& disabled);
bool directRuleTarget(std::string_view target, const proxyChoiceIndex& idx, const std::set<std::string>& disabled);
bool isChinaOrPrivateRule(const parsedRule& r);
bool cidrIsPrivate(std::string_view text);
// Rewrites rules in place; returns the number of rewritten lines.
std::size_t retargetDirectRules(std::vector<std::string>& rules, const ::bk::config::RawConfig& raw,
                                const std::set<std::string>& disabled);
// False when the user's explicit rules bring their own MATCH line, which leaves the tail as the
// user set it.
bool tailGuardArmed(const ::bk::config::RawConfig& raw, const std::vector<std::string>& explicitRules);
std::vector<std::string> enforceChinaRoutingTail(std::vector<std::string> rules, const ::bk::config::RawConfig& raw,
                                                 const std::set<std::string>& disabled);
bool matchTargetCarriesProxy(std::string_view target, const proxyChoiceIndex& idx,
                             const std::set<std::string>& disabled);
// An empty group list gives an empty string, even when a MATCH rule names a target.
std::string selectGlobalTarget(const std::vector<Value>& groups, const std::vector<std::string>& rules);

}  // namespace bk::core::config
