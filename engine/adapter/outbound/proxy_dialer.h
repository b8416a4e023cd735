// A dialer that goes through another outbound, found by name at the time
// of each dial, so that a server can be reached through a chain.
#pragma once

#include "engine/adapter/outbound/base.h"

namespace bk::outbound {

constant::DialerPtr NewByNameProxyDialer(std::string name, ProxyLookup lookup);

}  // namespace bk::outbound
