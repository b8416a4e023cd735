// Encrypted Client Hello: the ECHConfigList wire format, the server's
// "ECH KEYS" PEM block, where a client's list comes from, and the
// outer/inner hello pair both ends of this library speak.
#pragma once

#include "engine/common/crypto/bytes.h"
#include "engine/common/errors/error.h"
#include "engine/constant/context.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bk::tls {
struct Config;
struct ServerConfig;
}  // namespace bk::tls

namespace bk::tls::ech {

using crypto::ByteView;
using crypto::Bytes;

inline constexpr uint16_t kVersion = 0xFE0D;
inline constexpr uint16_t kKemX25519HkdfSha256 = 0x0020;

struct ECHCipher {
  uint16_t KDFID = 0;
  uint16_t AEADID = 0;
};

struct ECHExtension {
  uint16_t Type = 0;
  Bytes Data;
};

struct ECHConfig {
  Bytes raw;  // header and contents, as sent
  uint16_t Version = 0;
  uint16_t Length = 0;
  uint8_t ConfigID = 0;
  uint16_t KemID = 0;
  Bytes PublicKey;
  std::vector<ECHCipher> SymmetricCipherSuite;
  uint8_t MaxNameLength = 0;
  Bytes PublicName;
  std::vector<ECHExtension> Extensions;
};

// A malformed configuration, naming the field that failed (may be empty).
class EchConfigErr : public ErrorNode {
 public:
  explicit EchConfigErr(std::string field)
      : ErrorNode(field.empty() ? "tls: malformed ECHConfig"
                                : fmt::format("tls: malformed ECHConfig, invalid {} field", field),
                  nullptr),
        field_(std::move(field)) {}
  const std::string& Field() const { return field_; }

 private:
  std::string field_;
};

struct ParsedECHConfig {
  bool skipped = false;  // another version; only raw, Version and Length are set
  ECHConfig config;
};
// b runs from the start of one configuration to the end of the list.
Result<ParsedECHConfig> ParseECHConfig(ByteView b);
Result<std::vector<ECHConfig>> ParseECHConfigList(ByteView b);

// What a server decrypts with: one encoded ECHConfig and its private key.
struct EchKey {
  Bytes Config;
  Bytes PrivateKey;
  bool SendAsRetry = false;
};
using EchKeysFunc = std::function<std::vector<EchKey>()>;

Result<std::vector<EchKey>> UnmarshalECHKeys(ByteView b);
// Exactly one "ECH KEYS" PEM block.
Result<std::vector<EchKey>> ParseECHKeysPem(std::string_view pem);
// Inline PEM, else a path under the home directory or the safe paths that
// is watched so a valid rewrite replaces the keys. Empty text: nothing.
Status LoadECHKey(const std::string& key, ServerConfig& cfg);

// Where a client's ECHConfigList comes from. A null Config means ECH is off.
struct Config {
  std::function<Result<Bytes>(ContextPtr, const std::string& serverName)> GetEncryptedClientHelloConfigList;

  // Puts the list for cfg.ServerName into cfg just before a handshake.
  Status ClientHandle(ContextPtr ctx, tls::Config& cfg) const;
  // The fingerprinted client takes the same configuration.
  Status ClientHandleUTLS(ContextPtr ctx, tls::Config& cfg) const { return ClientHandle(std::move(ctx), cfg); }
};
using ConfigPtr = std::shared_ptr<const Config>;

// The first configuration of list this client can use, or an error when the
// list offers none.
Result<ECHConfig> PickConfig(ByteView list);

}  // namespace bk::tls::ech
