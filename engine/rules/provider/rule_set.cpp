/*
 * A rule here owns no entries: it keeps a provider name and asks the installed lookup for that
 * provider at each match. Replacing the lookup or a provider therefore takes effect on existing
 * rules at once, and an unknown name is a miss.
 */
#include "engine/rules/provider/rule_set.h"

#include <atomic>

namespace bk::rules::provider {
namespace {

std::atomic<std::shared_ptr<const RuleProvidersFunc>> g_providers;

}  // namespace

void SetRuleProviders(RuleProvidersFunc f) {
  // An empty function is stored as null, so the null check in FindRuleProvider covers it too.
  g_providers.store(f ? std::make_shared<const RuleProvidersFunc>(std::move(f)) : nullptr);
}

constant::provider::RuleProviderPtr FindRuleProvider(const std::string& name) {
  // The local copy keeps the function alive if another thread replaces it during the call.
  const auto f = g_providers.load();
  if (f == nullptr) return nullptr;
  return (*f)(name);
}

// The adapter is returned on a miss too, so callers must check the flag first.
std::pair<bool, std::string> RuleSet::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  const auto p = FindRuleProvider(rule_provider_name_);
  if (p == nullptr) return {false, adapter_};
  constant::RuleMatchHelper inner = helper;
  if (is_src_ || no_resolve_ip_) inner.ResolveIP = nullptr;
  if (!is_src_) return {p->Match(metadata, inner), adapter_};
  metadata.SwapSrcDst();
  // Swaps back after the result is computed, even when Match throws.
  struct SwapBack {
    constant::Metadata& m;
    ~SwapBack() { m.SwapSrcDst(); }
  } back{metadata};
  return {p->Match(metadata, inner), adapter_};
}

bool RuleSet::MatchDomain(const std::string& domain) const {
  const auto p = FindRuleProvider(rule_provider_name_);
  if (p == nullptr) return false;
  constant::Metadata m;
  m.Host = domain;
  return p->Match(m, {});
}

bool RuleSet::MatchIp(const net::IpAddr& ip) const {
  const auto p = FindRuleProvider(rule_provider_name_);
  if (p == nullptr) return false;
  constant::Metadata m;
  m.DstIP = ip;
  return p->Match(m, {});
}

std::shared_ptr<RuleSet> NewRuleSet(std::string provider_name, std::string adapter, bool is_src, bool no_resolve) {
  return std::make_shared<RuleSet>(std::move(provider_name), std::move(adapter), is_src, is_src || no_resolve);
}

}  // namespace bk::rules::provider
