// Fixed-target port forwards: every connection or datagram accepted on the
// address goes to one destination, optionally through a named proxy.
#pragma once

#include "engine/adapter/inbound/addition.h"
#include "engine/constant/listener.h"
#include "engine/constant/tunnel.h"

#include <atomic>
#include <memory>
#include <string>

namespace bk::listener::tunnel {

using net::awaitable;

// An open stream socket plus the address text it was requested with. The caller and the accept
// loop share it.
class Listener {
 public:
  Listener(net::ListenerPtr l, std::string addr) : l_(std::move(l)), addr_(std::move(addr)) {}
  // The bound address if the socket reports one, else the requested text.
  std::string Address() const;
  const std::string& RawAddress() const { return addr_; }
  Status Close();
  bool Closed() const { return closed_.load(); }
  const net::ListenerPtr& Socket() const { return l_; }

 private:
  net::ListenerPtr l_;
  std::string addr_;
  // Atomic because Close may run on a different thread from the loop that reads it; it never goes
  // back to false.
  std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

// The datagram counterpart of Listener, shared with the read loop in the same way.
class PacketConn {
 public:
  PacketConn(net::PacketConnPtr pc, std::string addr) : pc_(std::move(pc)), addr_(std::move(addr)) {}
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
using PacketConnPtr = std::shared_ptr<PacketConn>;

// Forwarding has been started when this succeeds. lc is held by reference, so it must outlive the
// awaited call. Dropping the returned pointer does not stop the forward; only Close does.
awaitable<Result<ListenerPtr>> New(std::string addr, std::string target, std::string proxy,
                                   constant::InboundListenConfig& lc, constant::TunnelPtr tunnel,
                                   adapter::inbound::Additions additions);
awaitable<Result<PacketConnPtr>> NewUDP(std::string addr, std::string target, std::string proxy,
                                        constant::InboundListenConfig& lc, constant::TunnelPtr tunnel,
                                        adapter::inbound::Additions additions);

}  // namespace bk::listener::tunnel
