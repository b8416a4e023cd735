// Internal: the lookup steps and handlers the proxy, group and provider
// routers share.
#pragma once

#include "engine/hub/route/http.h"
#include "engine/hub/route/source.h"

namespace bk::hub::route {

// Request-scoped keys (contextKey names).
inline constexpr std::string_view kCtxProxyName = "proxy name";
inline constexpr std::string_view kCtxProviderName = "provider name";
inline constexpr std::string_view kCtxProxy = "proxy";
inline constexpr std::string_view kCtxProvider = "provider";

Middleware parseProxyName();
Middleware findProxyByName();
awaitable<void> getProxy(Request& req, ResponseWriter& w);
awaitable<void> getProxyDelay(Request& req, ResponseWriter& w);

constant::ProxyPtr ProxyOf(const Request& req);
std::string NameOf(const Request& req, std::string_view key);

}  // namespace bk::hub::route
