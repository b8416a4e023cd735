// Connections the engine makes for itself (downloads, fallback targets of
// protocol servers) enter the dispatcher here, as inbound kind Inner with
// the process name "kovrin", so the rules see them like user traffic.
#pragma once

#include "engine/common/net/conn.h"
#include "engine/constant/tunnel.h"

#include <string>
#include <utility>

namespace bk::listener::inner {

// Stores the engine's dispatcher for callers that have none of their own.
void New(constant::TunnelPtr tunnel);
constant::TunnelPtr Tunnel();

// One end of an in-memory stream whose other end the dispatcher takes,
// bound for address (host:port); proxy names an outbound that bypasses
// the rules when not empty.
Result<net::ConnPtr> HandleTcp(const constant::TunnelPtr& tunnel, const std::string& address,
                               const std::string& proxy);

// A datagram connection into the dispatcher; the second value is the
// remote address to write to.
Result<std::pair<net::PacketConnPtr, net::AddrPtr>> HandleUdp(const constant::TunnelPtr& tunnel,
                                                              const std::string& network, const std::string& address,
                                                              const std::string& proxy);

}  // namespace bk::listener::inner
