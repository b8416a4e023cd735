// The proxies, proxy-groups and proxy-providers sections: built-in
// outbounds, the document's outbounds, groups in dependency order, the
// reserved "default" provider and the GLOBAL selector.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/structure/value.h"
#include "engine/constant/adapters.h"
#include "engine/constant/provider/provider.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bk::config {

struct RawConfig;

using ProxyTable = std::map<std::string, constant::ProxyPtr>;
using ProviderTable = std::map<std::string, constant::provider::ProxyProviderPtr>;

// What the outbound and group packages offer this section. The engine
// fills it at start-up; a function left empty fails with
// "<what> is not supported in this build".
struct ProxyBuilders {
  // One of the six built-in outbounds by name, wrapped with its history.
  std::function<Result<constant::ProxyPtr>(const std::string& name)> builtin;
  std::function<Result<constant::ProxyPtr>(const structure::Value& mapping)> parse_proxy;
  // May add the group's own provider to providers.
  std::function<Result<constant::ProxyPtr>(const structure::Value& mapping, const ProxyTable& proxies,
                                           ProviderTable& providers, const std::vector<std::string>& all_proxies,
                                           const std::vector<std::string>& all_providers)>
      parse_group;
  std::function<Result<constant::provider::ProxyProviderPtr>(const std::string& name, const structure::Value& mapping)>
      parse_provider;
  // The reserved provider over fixed outbounds (lazy health check, 5000 ms
  // timeout, no test URL, no interval).
  std::function<Result<constant::provider::ProxyProviderPtr>(const std::string& name,
                                                             const std::vector<constant::ProxyPtr>& proxies)>
      compatible_provider;
  // A selector named name over the providers, offering empty_fallback while
  // it has no member.
  std::function<Result<constant::ProxyPtr>(const std::string& name,
                                           const std::vector<constant::provider::ProxyProviderPtr>& providers,
                                           const constant::ProxyPtr& empty_fallback)>
      selector;
};

void SetProxyBuilders(ProxyBuilders b);
ProxyBuilders GetProxyBuilders();

inline constexpr const char* kBuiltinOutbounds[] = {"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS", "PASS-RULE"};

struct ProxiesSection {
  ProxyTable proxies;
  ProviderTable providers;
};

Result<ProxiesSection> parseProxies(const RawConfig& raw);

// Reorders groups so that every group comes after each group it names;
// fails on duplicate names and on loops (naming the groups on them).
Status proxyGroupsDagSort(std::vector<structure::Value>& groups);

// Every dialer-proxy must name an entry of the table, and the chains must
// not loop.
Status validateDialerProxies(const ProxyTable& proxies);

}  // namespace bk::config
