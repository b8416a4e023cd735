// Standard TLS client over any stream (a socket or a proxied connection):
// OpenSSL runs over memory buffers and this class moves the bytes.
#pragma once

#include "engine/common/net/conn.h"
#include "engine/component/ca/ca.h"
#include "engine/component/ca/keypair.h"
#include "engine/constant/context.h"

#include <memory>
#include <optional>
#include <string>

namespace bk::ca {

// The request that completes a client TLS configuration.
struct Option {
  std::string ServerName;
  bool InsecureSkipVerify = false;
  std::vector<std::string> NextProtos;
  std::string Fingerprint;
  std::string NameCertVerify;
  bool ZeroTrust = false;
  // Inline PEM or file paths (reloaded when they change).
  std::string Certificate;
  std::string PrivateKey;
};

class ClientConfig {
 public:
  ~ClientConfig();
  SSL_CTX* ctx = nullptr;
  std::string serverName;
  bool skipVerify = false;
  std::optional<std::array<std::uint8_t, 32>> pin;
  std::string nameCertVerify;
  CertPool roots;
  KeyPairLoaderPtr keyPair;
};
using ClientConfigPtr = std::shared_ptr<const ClientConfig>;

Result<ClientConfigPtr> GetTLSConfig(const Option& opt);

// Runs the handshake over c, bounded by ctx; the result owns c.
net::awaitable<Result<net::ConnPtr>> Client(ContextPtr ctx, ClientConfigPtr cfg, net::ConnPtr c);

// The ALPN protocol agreed in the handshake of a connection made by Client;
// empty when none was agreed or c is not such a connection.
std::string NegotiatedProtocol(const net::Conn& c);

}  // namespace bk::ca
