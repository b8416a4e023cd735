// AND, OR, NOT and SUB-RULE: rules built from parenthesised nested rules.
#pragma once

#include "engine/rules/common/payload.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace bk::rules::logic {

using common::ParseRuleFunc;
using common::SubRulesPtr;
using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RulePtr;

// Deeper nesting of logic rules is refused.
inline constexpr int kMaxNestingDepth = 32;

class Logic : public constant::Rule {
 public:
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  // AND/OR/NOT: formatted from the nested rules once, on first use.
  std::string Payload() const override;
  std::vector<std::string> ProviderNames() const override;
  constant::RuleType RuleType() const override { return rule_type_; }
  const std::vector<RulePtr>& Rules() const { return rules_; }

 private:
  friend Result<std::shared_ptr<Logic>> NewLogic(constant::RuleType, std::string_view, std::string, SubRulesPtr,
                                                 const ParseRuleFunc&);
  std::pair<bool, std::string> MatchSubRules(const std::string& name, Metadata& metadata,
                                             const RuleMatchHelper& helper) const;

  mutable std::string payload_;
  std::string adapter_;
  constant::RuleType rule_type_ = constant::RuleType::AND;
  std::vector<RulePtr> rules_;
  // The configuration owns the map, whose lists hold this rule: a strong
  // reference here would keep both alive forever.
  std::weak_ptr<const common::SubRules> sub_rules_;
  mutable std::once_flag payload_once_;
};

Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string adapter, const ParseRuleFunc& parse);
Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string adapter, const ParseRuleFunc& parse);
Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string adapter, const ParseRuleFunc& parse);
// adapter names the sub-rule list that decides once the condition matched.
Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string adapter, SubRulesPtr sub_rules,
                                          const ParseRuleFunc& parse);

}  // namespace bk::rules::logic
