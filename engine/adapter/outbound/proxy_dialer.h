// Dialers that go through another outbound instead of opening sockets:
// one given directly, and one found by name at the time of each dial (the
// "dialer-proxy" option), so a server can be reached through a chain.
#pragma once

#include "engine/adapter/outbound/base.h"

namespace bk::outbound {

// With statistic the connections are listed in the connection tracker,
// without adding to its totals (the carried traffic is counted already).
constant::DialerPtr NewProxyDialer(constant::ProxyAdapterPtr proxy, bool statistic = false);
constant::DialerPtr NewByNameProxyDialer(std::string name, ProxyLookup lookup);

// An engine dialer for protocol code that names its destination as an IP
// or a domain with a port.
class SingDialer {
 public:
  explicit SingDialer(constant::DialerPtr d) : cDialer_(std::move(d)) {}
  awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, net::SocketAddr destination);
  // A domain in destination is not passed on: only its IP steers the socket.
  awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, net::SocketAddr destination);

 private:
  constant::DialerPtr cDialer_;
};
std::shared_ptr<SingDialer> NewSingDialer(constant::DialerPtr d);

}  // namespace bk::outbound
