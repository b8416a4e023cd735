// A TCP server of the local proxy kinds: listens through an inbound listen
// configuration, filters accepted peers, and runs one handler task per
// connection. The HTTP, SOCKS and mixed servers differ only in the handler
// and the default inbound name.
#pragma once

#include "engine/adapter/inbound/addition.h"
#include "engine/constant/listener.h"
#include "engine/constant/tunnel.h"
#include "engine/listener/auth/auth_store.h"
#include "engine/listener/config/auth_server.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace bk::listener::http {

using net::awaitable;

using ConnHandler = std::function<awaitable<void>(net::ConnPtr, constant::TunnelPtr, auth::AuthStorePtr,
                                                  adapter::inbound::Additions)>;

class Listener {
 public:
  Listener(net::ListenerPtr l, std::string addr) : listener_(std::move(l)), addr_(std::move(addr)) {}
  // The bound address (with the port the system chose for port 0).
  std::string Address() const;
  // The listen text as configured.
  const std::string& RawAddress() const { return addr_; }
  // Stops accepting; connections already accepted keep running.
  Status Close();
  bool Closed() const { return closed_.load(); }
  const net::ListenerPtr& Socket() const { return listener_; }

 private:
  net::ListenerPtr listener_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

// Listens on cfg.Listen and starts the accept task on ex. Without
// additions, the connections are named default_name.
awaitable<Result<ListenerPtr>> NewStreamListener(constant::InboundListenConfig& lc, config::AuthServer cfg,
                                                 constant::TunnelPtr tunnel, adapter::inbound::Additions additions,
                                                 std::string default_name, ConnHandler handler);

}  // namespace bk::listener::http
