// Opens the listening sockets of inbound servers: routing mark, Fast Open
// and multipath switches, keep-alive of accepted sockets, and "localhost"
// mapped to the loopback address (host names are never resolved here).
#pragma once

#include "engine/constant/listener.h"

#include <string>

namespace bk::adapter::inbound {
using net::awaitable;

class ListenConfig final : public constant::InboundListenConfig {
 public:
  ListenConfig() = default;
  explicit ListenConfig(int route_mark) : route_mark_(route_mark) {}
  void SetRouteMark(int mark) { route_mark_ = mark; }
  int RouteMark() const { return route_mark_; }

  awaitable<Result<net::ListenerPtr>> Listen(ContextPtr ctx, std::string network, std::string address) override;
  awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network,
                                                     std::string address) override;

 private:
  int route_mark_ = 0;
};

// The address to bind: "localhost" becomes the loopback address of the
// network's family; any other non-empty host must be an IP literal.
Result<std::string> PreResolve(std::string_view network, std::string_view address);

// A listener whose accepted sockets follow the keep-alive settings.
net::ListenerPtr WithKeepAlive(net::ListenerPtr l);

}  // namespace bk::adapter::inbound
