// Fills the configuration parser's seam with the group and provider
// parsers, the compatible provider and the GLOBAL selector. wrap turns a
// built group into the engine's latency-tracking Proxy; parseProxy builds a
// provider's entries.
#pragma once

#include "engine/adapter/provider/proxies_parser.h"
#include "engine/config/proxies.h"

#include <functional>

namespace bk::outboundgroup {

using WrapFn = std::function<constant::ProxyPtr(constant::ProxyAdapterPtr)>;

void FillGroupBuilders(config::ProxyBuilders& b, WrapFn wrap, provider::ParseProxyFn parseProxy);

// Adds the group and provider fields to the registered builders, with the
// engine's Proxy record and kind table, and gives providers the override
// applier and the share-link converter; call after the outbound builders.
void RegisterGroupBuilders();

}  // namespace bk::outboundgroup
