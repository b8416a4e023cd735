/*
 * Turns the text of the rule sections into rule objects and checks the names they refer to. Call
 * order follows the arguments: parseRuleProviders first, then parseSubRules with its table, then
 * parseRules for the top-level lines with both tables. parseSubRules itself runs parseRules on
 * each list. The first error ends the work, so no partial result comes back.
 */
#include "engine/config/rules_section.h"

#include "engine/config/raw_config.h"
#include "engine/rules/parser.h"
#include "engine/rules/provider/parse.h"
#include "engine/rules/wrapper/wrapper.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace bk::config {

Result<RuleProviderTable> parseRuleProviders(const RawConfig& raw) {
  RuleProviderTable out;
  for (const auto& [name, mapping] : raw.rule_providers) {
    BK_TRY(auto p, rules::provider::ParseRuleProvider(name, mapping, rules::ParseRule));
    out[name] = std::move(p);
  }
  return out;
}

// Checks run in a fixed order per line: target present, target known, rule parses, providers
// known. MATCH alone has no target and stops at the first.
Result<std::vector<constant::RulePtr>> parseRules(const std::vector<std::string>& lines, const ProxyTable& proxies,
                                                  const RuleProviderTable& rule_providers,
                                                  const SubRuleTable& sub_rules, std::string_view label) {
  std::vector<constant::RulePtr> out;
  out.reserve(lines.size());
  rules::common::SubRulesPtr subs = sub_rules;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    auto p = rules::ParseRulePayload(line, true);
    if (p.target.empty()) return Failf("{}[{}] [{}] error: format invalid", label, i, line);
    if (!proxies.contains(p.target)) {
      // A target that is no proxy is accepted only for SUB-RULE with an entry in sub_rules; a null
      // table counts as having none.
      if (p.tp == "SUB-RULE") {
        if (!sub_rules || !sub_rules->contains(p.target)) {
          return Failf("{}[{}] [{}] error: sub-rule [{}] not found", label, i, line, p.target);
        }
      } else {
        return Failf("{}[{}] [{}] error: proxy [{}] not found", label, i, line, p.target);
      }
    }
    auto rule = rules::ParseRule(p.tp, p.payload, p.target, p.params, subs);
    if (!rule) return Failf("{}[{}] [{}] error: {}", label, i, line, rule.error().Message());
    for (const auto& name : (*rule)->ProviderNames()) {
      if (!rule_providers.contains(name)) {
        return Failf("{}[{}] [{}] error: rule set [{}] not found", label, i, line, name);
      }
    }
    // The label is also a switch: only the exact text "rules" gets wrappers, so "sub-rules[s1]"
    // yields bare rules.
    if (label == "rules") {
      out.push_back(rules::wrapper::NewRuleWrapper(std::move(*rule)));
    } else {
      out.push_back(std::move(*rule));
    }
  }
  return out;
}

// Walks depth first. path is taken by value and holds just the names from the start to here, so
// two rules may share a target without counting as a loop. Each deeper call adds a new name, so
// the table size bounds the depth. With s1->s2->s1, the second call finds s1 already in path.
Status verifySubRuleCircularReferences(const std::string& name, const rules::common::SubRules& table,
                                       std::vector<std::string> path) {
  path.push_back(name);
  auto it = table.find(name);
  if (it == table.end()) return Ok();
  for (std::size_t i = 0; i < it->second.size(); ++i) {
    const auto& rule = it->second[i];
    if (rule->RuleType() != constant::RuleType::SubRules) continue;
    std::string target = rule->Adapter();
    if (!table.contains(target)) return Failf("sub-rule[{}:{}] error: [{}] not found", i, name, target);
    if (std::find(path.begin(), path.end(), target) != path.end()) {
      path.push_back(target);
      return Failf("sub-rule error: circular references [{}]", fmt::join(path, "->"));
    }
    BK_CHECK(verifySubRuleCircularReferences(target, table, path));
  }
  return Ok();
}

Result<SubRuleTable> parseSubRules(const RawConfig& raw, const ProxyTable& proxies,
                                   const RuleProviderTable& rule_providers) {
  auto table = std::make_shared<rules::common::SubRules>();
  // Enter the names first with empty lists, or a SUB-RULE aimed at a list parsed later would be
  // refused as not found.
  for (const auto& [name, lines] : raw.sub_rules) (*table)[name] = {};
  for (const auto& [name, lines] : raw.sub_rules) {
    if (name.empty()) return Fail("sub-rule name is empty");
    BK_TRY(auto list, parseRules(lines, proxies, rule_providers, table, fmt::format("sub-rules[{}]", name)));
    (*table)[name] = std::move(list);
  }
  for (const auto& [name, list] : *table) {
    BK_CHECK(verifySubRuleCircularReferences(name, *table, {}));
  }
  return table;
}

}  // namespace bk::config
