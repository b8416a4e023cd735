// Fills the configuration parser's seam with the group parser, the
// compatible provider and the GLOBAL selector. wrap turns a built group
// into the engine's latency-tracking Proxy.
#pragma once

#include "engine/config/proxies.h"

#include <functional>

namespace bk::outboundgroup {

using WrapFn = std::function<constant::ProxyPtr(constant::ProxyAdapterPtr)>;

void FillGroupBuilders(config::ProxyBuilders& b, WrapFn wrap);

}  // namespace bk::outboundgroup
