// Dialers that go through another outbound instead of opening sockets:
// one given directly, and one found by name at the time of each dial (the
// "dialer-proxy" option), so a server can be reached through a chain.
#pragma once

#include "engine/adapter/outbound/base.h"

namespace bk::outbound {

constant::DialerPtr NewProxyDialer(constant::ProxyAdapterPtr proxy);
constant::DialerPtr NewByNameProxyDialer(std::string name, ProxyLookup lookup);

}  // namespace bk::outbound
