// Fingerprinted clients: a connection whose hello follows a browser preset
// and can still be edited before the handshake sends it.
#pragma once

#include "engine/transport/tls/client.h"
#include "engine/transport/tls/fingerprint.h"

namespace bk::tls {

class UClientConn {
 public:
  ClientHelloState& Hello() { return hello_; }
  // Sends the hello as it stands and runs the handshake; once only.
  awaitable<Result<ConnPtr>> Handshake();

 private:
  friend Result<std::shared_ptr<UClientConn>> UClient(net::ConnPtr, Config, const ClientHelloID&);
  net::ConnPtr conn_;
  Config cfg_;
  ClientHelloState hello_;
};
using UClientConnPtr = std::shared_ptr<UClientConn>;

// A client that will send the preset's hello; an error for a preset that
// is not available.
Result<UClientConnPtr> UClient(net::ConnPtr c, Config cfg, const ClientHelloID& id);

// A WebSocket upgrade is HTTP/1.1: the hello offers nothing else.
Status BuildWebsocketHandshakeState(UClientConn& c);
// For servers without the hybrid group: no X25519MLKEM768 offer or share.
Status BuildRemovedX25519MLKEM768HandshakeState(UClientConn& c);

// The state of a TLS connection of this library; the empty state for any
// other connection.
ConnectionState GetTLSConnectionState(const net::Conn& c);

}  // namespace bk::tls
