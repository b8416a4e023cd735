// The SOCKS server: SOCKS4, SOCKS4a and SOCKS5 on one TCP port, and the
// SOCKS5 UDP relay on a UDP socket of the same address.
#pragma once

#include "engine/common/net/buffered_conn.h"
#include "engine/listener/http/listener.h"

#include <atomic>
#include <string>

namespace bk::listener::socks {

using net::awaitable;
using http::Listener;
using http::ListenerPtr;

awaitable<Result<ListenerPtr>> New(std::string addr, constant::TunnelPtr tunnel,
                                   adapter::inbound::Additions additions = {});
awaitable<Result<ListenerPtr>> NewWithConfig(constant::InboundListenConfig& lc, config::AuthServer cfg,
                                             constant::TunnelPtr tunnel, adapter::inbound::Additions additions);

// One connection whose first byte was 4 or 5.
awaitable<void> HandleSocks4(std::shared_ptr<net::BufferedConn> conn, constant::TunnelPtr tunnel,
                             auth::AuthStorePtr store, adapter::inbound::Additions additions);
awaitable<void> HandleSocks5(std::shared_ptr<net::BufferedConn> conn, constant::TunnelPtr tunnel,
                             auth::AuthStorePtr store, adapter::inbound::Additions additions);

class UDPListener {
 public:
  UDPListener(net::PacketConnPtr pc, std::string addr) : pc_(std::move(pc)), addr_(std::move(addr)) {}
  std::string Address() const;
  const std::string& RawAddress() const { return addr_; }
  Status Close();
  bool Closed() const { return closed_.load(); }
  const net::PacketConnPtr& Socket() const { return pc_; }

 private:
  net::PacketConnPtr pc_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};
using UDPListenerPtr = std::shared_ptr<UDPListener>;

awaitable<Result<UDPListenerPtr>> NewUDP(std::string addr, constant::TunnelPtr tunnel,
                                         adapter::inbound::Additions additions = {});
awaitable<Result<UDPListenerPtr>> NewUDPWithConfig(constant::InboundListenConfig& lc, config::AuthServer cfg,
                                                   constant::TunnelPtr tunnel, adapter::inbound::Additions additions);

// Client addresses with a live UDP ASSOCIATE, by the port of the server
// they associated with (TCP and UDP sides share the listen address).
void Associate(std::uint16_t port, const net::IpAddr& client);
void Dissociate(std::uint16_t port, const net::IpAddr& client);
bool IsAssociated(std::uint16_t port, const net::IpAddr& client);

}  // namespace bk::listener::socks
