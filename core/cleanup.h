// What a setup does with the outbounds of the configuration it replaced:
// idle pooled transports are closed, and WireGuard outbounds that the new
// configuration does not carry on are closed outright.
#pragma once

#include "engine/tunnel/tunnel.h"

namespace bk::core {

void closeIdleOutbound(const constant::ProxyPtr& p);
void closeIdleOutbounds(const tunnel::ProxyTable& proxies, const tunnel::ProxyProviderTable& providers);
void closeStaleWireGuardOutbounds(const tunnel::ProxyTable& oldProxies,
                                  const tunnel::ProxyProviderTable& oldProviders,
                                  const tunnel::ProxyTable& newProxies,
                                  const tunnel::ProxyProviderTable& newProviders);

// The setup's step after applying: the two clean-ups above, then the
// group shapes and the delay state are reset.
void onSetupApplied(const tunnel::TablesPtr& previous, const tunnel::TablesPtr& current);

}  // namespace bk::core
