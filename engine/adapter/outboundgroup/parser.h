// Builds one proxy-groups entry: decodes the common options, resolves the
// members and providers by name, gives listed proxies a compatible provider
// of their own (stored in the provider table under the group's name) and
// builds the group of the requested kind.
#pragma once

#include "engine/adapter/outboundgroup/group_base.h"
#include "engine/common/structure/value.h"

#include <map>

namespace bk::outboundgroup {

using ProxyTable = std::map<std::string, ProxyPtr>;
using ProviderTable = std::map<std::string, ProxyProviderPtr>;

// "unsupported type"
const Error& ErrUnsupportedType();

// allProxies and allProviders are sorted ascending.
Result<std::shared_ptr<GroupBase>> ParseProxyGroup(const structure::Value& mapping, const ProxyTable& proxies,
                                                   ProviderTable& providers,
                                                   const std::vector<std::string>& allProxies,
                                                   const std::vector<std::string>& allProviders);

}  // namespace bk::outboundgroup
