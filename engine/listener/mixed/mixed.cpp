/*
 * Serves HTTP and SOCKS clients on one port. The stream listener shared with the http module
 * accepts connections and passes each to HandleConn, which picks the protocol handler. New fills
 * in the default settings and goes through NewWithConfig.
 */
#include "engine/listener/mixed/mixed.h"

#include "engine/adapter/inbound/listen_config.h"
#include "engine/listener/http/server.h"
#include "engine/listener/socks/server.h"

namespace bk::listener::mixed {
namespace inbound = adapter::inbound;
namespace {

// SOCKS clients start with their version number, 4 or 5, while an HTTP request starts with a
// method letter such as 'G' (0x47), so one byte decides. It is only peeked, because each handler
// parses from the first byte.
awaitable<void> HandleConn(net::ConnPtr raw, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                           inbound::Additions additions) {
  auto conn = net::BufferedConn::New(raw);
  auto first = co_await conn->Peek(1);
  if (!first) {
    (void)conn->Close();
    co_return;
  }
  switch (static_cast<std::uint8_t>((*first)[0])) {
    case 4:
      co_await socks::HandleSocks4(conn, tunnel, store, std::move(additions));
      break;
    case 5:
      co_await socks::HandleSocks5(conn, tunnel, store, std::move(additions));
      break;
    default:
      // The peeked byte stays buffered as the start of the request.
      co_await http::HandleConn(conn, tunnel, store, std::move(additions));
  }
}

}  // namespace

awaitable<Result<ListenerPtr>> NewWithConfig(constant::InboundListenConfig& lc, config::AuthServer cfg,
                                             constant::TunnelPtr tunnel, inbound::Additions additions) {
  return http::NewStreamListener(lc, std::move(cfg), std::move(tunnel), std::move(additions), "DEFAULT-MIXED",
                                 HandleConn);
}

awaitable<Result<ListenerPtr>> New(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions) {
  inbound::ListenConfig lc;
  config::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = std::move(addr);
  cfg.AuthStore = auth::DefaultAuthStore();
  // Awaited here because lc is passed by reference and lives in this coroutine's frame.
  co_return co_await NewWithConfig(lc, std::move(cfg), std::move(tunnel), std::move(additions));
}

}  // namespace bk::listener::mixed
