/*
 * Opens a TCP socket from the given configuration and spawns a coroutine that accepts peers until
 * the listener is closed. NewStreamListener checks the settings, then packs listener, tunnel,
 * additions and handler into one AcceptState, which AcceptLoop keeps alive through its shared
 * pointer. A connection that passes the address check gets an auth store and runs in a handler
 * task of its own.
 */
#include "engine/listener/http/listener.h"

#include "engine/adapter/inbound/accept_backoff.h"
#include "engine/adapter/inbound/inbound.h"
#include "engine/common/async/runtime.h"
#include "engine/common/clock/clock.h"

namespace bk::listener::http {
namespace asio = boost::asio;
namespace inbound = adapter::inbound;
namespace {

struct AcceptState {
  ListenerPtr listener;
  config::AuthServer cfg;
  constant::TunnelPtr tunnel;
  inbound::Additions additions;
  bool default_server = false;
  ConnHandler handler;
};

awaitable<void> AcceptLoop(std::shared_ptr<AcceptState> s) {
  inbound::AcceptBackoff backoff;
  for (;;) {
    auto c = co_await s->listener->Socket()->Accept();
    if (!c) {
      if (s->listener->Closed()) co_return;
      co_await backoff.Failed(c.error());
      continue;
    }
    backoff.Succeeded();
    auto conn = std::move(*c);
    auto store = s->cfg.AuthStore ? s->cfg.AuthStore : auth::DefaultAuthStore();
    // The address checks cover listeners without additions of their own and those on the default
    // store; a listener with both its own additions and its own store skips them.
    if (s->default_server || store == auth::DefaultAuthStore()) {
      if (!inbound::IsRemoteAddrDisAllowed(conn->RemoteAddr())) {
        (void)conn->Close();
        continue;
      }
      if (inbound::SkipAuthRemoteAddr(conn->RemoteAddr())) store = auth::NilAuthStore();
    }
    auto ex = co_await asio::this_coro::executor;
    async::Spawn(ex, s->handler(std::move(conn), s->tunnel, std::move(store), s->additions));
  }
}

}  // namespace

std::string Listener::Address() const {
  auto a = listener_->Addr();
  return a ? a->String() : addr_;
}

Status Listener::Close() {
  // Set before the socket is closed, so that the accept which fails because of it finds Closed()
  // true and AcceptLoop ends instead of backing off and retrying.
  closed_.store(true);
  return listener_->Close();
}

awaitable<Result<ListenerPtr>> NewStreamListener(constant::InboundListenConfig& lc, config::AuthServer cfg,
                                                 constant::TunnelPtr tunnel, inbound::Additions additions,
                                                 std::string default_name, ConnHandler handler) {
  auto s = std::make_shared<AcceptState>();
  if (additions.empty()) {
    additions = {inbound::WithInName(std::move(default_name)), inbound::WithSpecialRules("")};
    s->default_server = true;
  }
  // Unsupported settings are refused before Listen, so a rejected configuration opens no socket.
  if (!cfg.RealityConfig.PrivateKey.empty()) {
    if (!cfg.Certificate.empty()) co_return Fail("certificate is unavailable in reality");
    co_return Fail("unsupported: reality inbound servers are not available yet");
  }
  if (!cfg.Certificate.empty() || !cfg.PrivateKey.empty()) {
    co_return Fail("unsupported: tls inbound servers are not available yet");
  }
  BK_CO_TRY(auto l, co_await lc.Listen(Context::Background(), "tcp", cfg.Listen));
  s->listener = std::make_shared<Listener>(std::move(l), cfg.Listen);
  s->cfg = std::move(cfg);
  s->tunnel = std::move(tunnel);
  s->additions = std::move(additions);
  s->handler = std::move(handler);
  auto ex = co_await asio::this_coro::executor;
  // Taken now because s is moved into the loop next.
  auto out = s->listener;
  async::Spawn(ex, AcceptLoop(std::move(s)));
  co_return out;
}

}  // namespace bk::listener::http
