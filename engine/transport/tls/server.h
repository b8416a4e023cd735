// A TLS 1.3 server on the same record layer and key schedule as the
// client: full handshakes without resumption or client certificates. It
// answers the groups and suites of its own preference lists, the hybrid
// X25519MLKEM768 group included, and is the base of the servers that must
// see the ClientHello themselves.
#pragma once

#include "engine/transport/tls/client.h"
#include "engine/transport/tls/ech.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace bk::tls {

struct ServerConfig {
  ~ServerConfig();
  STACK_OF(X509)* Chain = nullptr;  // leaf first, owned
  EVP_PKEY* Key = nullptr;          // owned
  std::vector<uint16_t> CipherSuites{kAes128GcmSha256, kAes256GcmSha384, kChaCha20Poly1305Sha256};
  std::vector<uint16_t> Groups{kGroupX25519MLKEM768, kGroupX25519, kGroupP256, kGroupP384};
  std::vector<std::string> NextProtos;  // by preference
  // Signature schemes used even when the hello does not offer them.
  std::vector<uint16_t> ExtraSignatureSchemes;
  std::function<void(const std::string&)> KeyLogWriter;
  // Keys for hellos encrypted to us; unset: ECH is ignored.
  ech::EchKeysFunc GetEncryptedClientHelloKeys;
  // Picks the configuration for one hello (the whole message and its
  // parse); null keeps this one. Servers that answer by the hello use it.
  std::function<std::shared_ptr<const ServerConfig>(ByteView, const ParsedClientHello&)> ConfigForHello;

  // PEM certificate chain and private key.
  static Result<std::shared_ptr<ServerConfig>> FromPem(std::string_view chainPem, std::string_view keyPem);
};

// Runs the server handshake over c; the result owns c. State().ServerName
// is the name the client asked for.
awaitable<Result<ConnPtr>> Server(net::ConnPtr c, std::shared_ptr<const ServerConfig> cfg);

}  // namespace bk::tls
