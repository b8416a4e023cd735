// Accepts connections that netfilter REDIRECT or DNAT diverted to a local
// port and hands them over with their destination before the diversion.
#pragma once

#include "engine/adapter/inbound/addition.h"
#include "engine/constant/tunnel.h"
#include "engine/transport/socks5/socks5.h"

#include <atomic>
#include <memory>
#include <string>

namespace bk::listener::redir {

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

awaitable<Result<ListenerPtr>> New(std::string addr, constant::TunnelPtr tunnel,
                                   adapter::inbound::Additions additions = {});
// Serves an already listening socket (one opened in another namespace, say).
awaitable<ListenerPtr> Serve(net::ListenerPtr sock, std::string addr, constant::TunnelPtr tunnel,
                             adapter::inbound::Additions additions);

// The destination before the redirect, in SOCKS form.
Result<transport::socks5::Addr> ParserPacket(net::Conn& c);

}  // namespace bk::listener::redir
