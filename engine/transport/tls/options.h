// The TLS feature records nested in outbound entries ("reality-opts",
// "ech-opts") and what they turn into.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/structure/structure.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bk::tls {

struct RealityConfig {
  std::array<uint8_t, 32> PublicKey{};
  std::array<uint8_t, 8> ShortID{};
  bool SupportX25519MLKEM768 = false;
};

struct RealityOptions {
  std::string PublicKey;
  std::string ShortID;
  bool SupportX25519MLKEM768 = false;

  // nullopt when REALITY is off (no public key).
  Result<std::optional<RealityConfig>> Parse() const;
};
BK_STRUCTURE(RealityOptions, BK_FIELD(PublicKey, R"(proxy:"public-key")"),
             BK_FIELD(ShortID, R"(proxy:"short-id,omitempty")"),
             BK_FIELD(SupportX25519MLKEM768, R"(proxy:"support-x25519mlkem768,omitempty")"));

// Where a handshake's ECHConfigList comes from: fixed bytes, or a DNS
// lookup of QueryServerName (the TLS server name when empty).
struct EchConfigSource {
  std::optional<std::vector<uint8_t>> Fixed;
  std::string QueryServerName;
};

struct ECHOptions {
  bool Enable = false;
  std::string Config;
  std::string QueryServerName;

  // nullopt when ECH is off.
  Result<std::optional<EchConfigSource>> Parse() const;
};
BK_STRUCTURE(ECHOptions, BK_FIELD(Enable, R"(proxy:"enable,omitempty" obfs:"enable,omitempty")"),
             BK_FIELD(Config, R"(proxy:"config,omitempty" obfs:"config,omitempty")"),
             BK_FIELD(QueryServerName, R"(proxy:"query-server-name,omitempty" obfs:"query-server-name,omitempty")"));

// Base64 decoders: standard alphabet with padding, URL-safe without.
Result<std::vector<uint8_t>> DecodeStdBase64(std::string_view s);
Result<std::vector<uint8_t>> DecodeRawUrlBase64(std::string_view s);

}  // namespace bk::tls
