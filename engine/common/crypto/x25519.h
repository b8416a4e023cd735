// X25519 key agreement on OpenSSL.
#pragma once

#include <array>
#include <optional>

#include "engine/common/crypto/bytes.h"

namespace bk::crypto {

struct X25519 {
  static constexpr size_t kKeySize = 32;
  using PublicKey = std::array<uint8_t, kKeySize>;
  using PrivateKey = SecretArray<kKeySize>;

  static std::optional<PrivateKey> GeneratePrivateKey();
  static std::optional<PublicKey> PublicFromPrivate(ByteView priv);
  // The shared secret; nullopt for bad sizes and for the all-zero result of
  // a low-order peer point.
  static std::optional<SecretArray<kKeySize>> Agree(ByteView priv, ByteView peer_public);
};

}  // namespace bk::crypto
