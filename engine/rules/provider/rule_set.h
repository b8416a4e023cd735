// The RULE-SET rule: asks a rule provider, looked up by name at match time.
#pragma once

#include "engine/constant/provider/provider.h"
#include "engine/constant/rule.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace bk::rules::provider {

// Finds the current provider of a name, or null.
using RuleProvidersFunc = std::function<constant::provider::RuleProviderPtr(const std::string& name)>;

// The dispatcher installs the lookup of its current providers; until then
// no provider is found. Replacing it is safe while rules match.
void SetRuleProviders(RuleProvidersFunc f);
constant::provider::RuleProviderPtr FindRuleProvider(const std::string& name);

class RuleSet : public constant::Rule, public constant::DomainMatcher, public constant::IpMatcher {
 public:
  RuleSet(std::string provider_name, std::string adapter, bool is_src, bool no_resolve)
      : rule_provider_name_(std::move(provider_name)),
        adapter_(std::move(adapter)),
        is_src_(is_src),
        no_resolve_ip_(no_resolve) {}

  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return rule_provider_name_; }
  std::vector<std::string> ProviderNames() const override { return {rule_provider_name_}; }
  constant::RuleType RuleType() const override { return constant::RuleType::RuleSet; }

  bool MatchDomain(const std::string& domain) const override;
  bool MatchIp(const net::IpAddr& ip) const override;

 private:
  std::string rule_provider_name_;
  std::string adapter_;
  bool is_src_;
  bool no_resolve_ip_;
};

// "src" sets both flags.
std::shared_ptr<RuleSet> NewRuleSet(std::string provider_name, std::string adapter, bool is_src, bool no_resolve);

}  // namespace bk::rules::provider
