// Turns provider content (downloaded, so untrusted) into proxies: age
// decryption, the YAML document or a share-link list, name filters, kind
// exclusions, the provider's overrides, then one outbound per entry.
#pragma once

#include "engine/common/structure/value.h"
#include "engine/constant/adapters.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bk::provider {

using constant::ProxyPtr;

// Builds one outbound from its map, recording the provider's name in it.
using ParseProxyFn = std::function<Result<ProxyPtr>(const structure::Value& mapping, const std::string& provider)>;

// Applies a provider's "override" section to one proxy map. The engine
// installs the override package's applier; until then maps pass unchanged.
using OverrideFn = std::function<Status(structure::Value& mapping)>;
using OverrideBuilder = std::function<Result<OverrideFn>(const structure::Value& section)>;
void SetOverrideBuilder(OverrideBuilder b);

// Share links (one per line, optionally Base64) to proxy maps.
using ShareLinkConverter = std::function<Result<std::vector<structure::Value>>(std::string_view content)>;
void SetShareLinkConverter(ShareLinkConverter c);

using ProxiesParser = std::function<Result<std::vector<ProxyPtr>>(std::string_view content)>;

struct ProxiesParserOption {
  std::string Name;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string DialerProxy;
  // The "override" section; null when absent.
  structure::Value Override;
  std::string AgeSecretKey;
  ParseProxyFn ParseProxy;
};

Result<ProxiesParser> NewProxiesParser(ProxiesParserOption opt);

// The usage header a subscription server sends with the download.
struct SubscriptionInfo {
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
  std::int64_t Total = 0;
  std::int64_t Expire = 0;
};
SubscriptionInfo NewSubscriptionInfo(std::string_view header);
// {"Upload":..,"Download":..,"Total":..,"Expire":..}
std::string SubscriptionInfoJSON(const SubscriptionInfo& s);

}  // namespace bk::provider
