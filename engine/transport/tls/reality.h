// REALITY client: a browser-shaped hello whose session id carries a token
// sealed to the proxy server's static X25519 key; the proxy answers with a
// certificate keyed to the same secret, anyone else is the real site.
#pragma once

#include "engine/transport/tls/client.h"
#include "engine/transport/tls/fingerprint.h"
#include "engine/transport/tls/options.h"

namespace bk::tls {

// The handshake keys on success. When the real site answered, a fallback
// task that looks like a browser takes the connection, closes it after a
// few seconds, and the dial fails with "REALITY authentication failed".
// roots replaces the system roots for the real site's certificate (tests).
awaitable<Result<ConnPtr>> GetRealityConn(ContextPtr ctx, net::ConnPtr conn, std::string serverName,
                                          RealityConfig cfg, ClientHelloID id, ca::CertPool roots = nullptr);

// The HMAC-SHA-512 that a REALITY certificate carries as its signature.
Bytes RealityCertSignature(ByteView authKey, ByteView ed25519Public);
// HKDF-SHA-256 of the shared secret, salted with the first 20 bytes of the
// hello random.
Bytes RealityAuthKey(ByteView shared, ByteView helloRandom);

}  // namespace bk::tls
