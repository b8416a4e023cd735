/*
 * Builds a TLS client from a preset's hello, lets callers change ALPN or the key-exchange groups
 * on it, then runs the handshake with the edited hello.
 */
#include "engine/transport/tls/uclient.h"

namespace bk::tls {

Result<UClientConnPtr> UClient(net::ConnPtr c, Config cfg, const ClientHelloID& id) {
  BK_TRY(auto spec, SpecFor(id));
  HelloParams p{cfg.ServerName, cfg.NextProtos};
  BK_TRY(auto hello, BuildClientHello(spec, p));
  auto u = std::make_shared<UClientConn>();
  u->conn_ = std::move(c);
  u->cfg_ = std::move(cfg);
  u->hello_ = std::move(hello);
  return u;
}

awaitable<Result<ConnPtr>> UClientConn::Handshake() {
  // Moving conn_ out below leaves it null, so a second call fails here, even after a failed first
  // handshake.
  if (!conn_) co_return Fail("tls: handshake already started");
  auto c = std::move(conn_);
  co_return co_await tls::Handshake(std::move(c), cfg_, std::move(hello_));
}

Status BuildWebsocketHandshakeState(UClientConn& c) {
  c.Hello().SetAlpn({"http/1.1"});
  return Ok();
}

Status BuildRemovedX25519MLKEM768HandshakeState(UClientConn& c) {
  c.Hello().RemoveGroup(kGroupX25519MLKEM768);
  return Ok();
}

ConnectionState GetTLSConnectionState(const net::Conn& c) {
  if (auto* t = dynamic_cast<const Conn*>(&c)) return t->State();
  return {};
}

}  // namespace bk::tls
