// Accepts traffic that netfilter's TPROXY target delivers to a local port
// with its destination untouched: TCP on a transparent listening socket
// (the accepted socket's local address is the destination), UDP with the
// destination read from each datagram's ancillary data. Replies to UDP
// clients leave from the destination address through per-flow transparent
// sockets kept in the dispatcher's NAT table.
#pragma once

#include "engine/adapter/inbound/addition.h"
#include "engine/common/net/packet/udp_conn.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/constant/tunnel.h"

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace bk::listener::tproxy {

using net::awaitable;

class Listener {
 public:
  Listener(net::ListenerPtr l, std::string addr) : l_(std::move(l)), addr_(std::move(addr)) {}
  std::string Address() const;
  const std::string& RawAddress() const { return addr_; }
  Status Close();
  bool Closed() const { return closed_.load(); }
  const net::ListenerPtr& Socket() const { return l_; }

 private:
  net::ListenerPtr l_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

class UDPListener {
 public:
  UDPListener(std::shared_ptr<net::packet::UdpConn> pc, std::string addr)
      : pc_(std::move(pc)), addr_(std::move(addr)) {}
  std::string Address() const;
  const std::string& RawAddress() const { return addr_; }
  Status Close();
  bool Closed() const { return closed_.load(); }
  const std::shared_ptr<net::packet::UdpConn>& Socket() const { return pc_; }

 private:
  std::shared_ptr<net::packet::UdpConn> pc_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};
using UDPListenerPtr = std::shared_ptr<UDPListener>;

awaitable<Result<ListenerPtr>> New(std::string addr, constant::TunnelPtr tunnel,
                                   adapter::inbound::Additions additions = {});
awaitable<Result<UDPListenerPtr>> NewUDP(std::string addr, constant::TunnelPtr tunnel,
                                         adapter::inbound::Additions additions = {});

// A bound transparent socket (listening for TCP) as a descriptor, made in
// the calling thread's network namespace.
Result<int> ListenTransparent(const std::string& addr, bool udp);
// Serve a descriptor from ListenTransparent (it is taken over).
awaitable<Result<ListenerPtr>> Serve(int fd, std::string addr, constant::TunnelPtr tunnel,
                                     adapter::inbound::Additions additions);
awaitable<Result<UDPListenerPtr>> ServeUDP(int fd, std::string addr, constant::TunnelPtr tunnel,
                                           adapter::inbound::Additions additions);

// The transparent options on a socket; ipv6 adds the IPv6 ones.
Status SetTransparentOptions(int fd, bool ipv6);

// Parsers of recvmsg ancillary data.
Result<net::AddrPort> GetOrigDst(std::span<const std::byte> oob);
std::uint8_t GetDSCP(std::span<const std::byte> oob);

// The per-flow reply socket of (client, destination): looked up in the NAT
// table, made once when missing while concurrent callers wait for it.
awaitable<Result<net::PacketConnPtr>> CreateOrGetLocalConn(net::AddrPort destination, net::AddrPort client,
                                                           constant::TunnelPtr tunnel,
                                                           adapter::inbound::Additions additions);

// Makes the per-flow reply descriptor: a transparent UDP socket bound to
// bind_to and connected to connect_to. Tests whose clients live in another
// network namespace make it there; nullptr restores the default.
Result<int> DialUDP(const net::AddrPort& bind_to, const net::AddrPort& connect_to);
using ReplySocketDialer = std::function<Result<int>(const net::AddrPort&, const net::AddrPort&)>;
void SetReplySocketDialer(ReplySocketDialer dialer);

}  // namespace bk::listener::tproxy
