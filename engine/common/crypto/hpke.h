// Hybrid public-key encryption in base mode: a KEM, HKDF-SHA256 and an AEAD.
// KEMs: DHKEM(X25519, HKDF-SHA256) and the ML-KEM-768 + X25519 hybrid.
#pragma once

#include <cstdint>

#include "engine/common/crypto/aead.h"
#include "engine/common/crypto/bytes.h"
#include "engine/common/errors/error.h"

namespace bk::crypto {

enum class HpkeKem : uint16_t { kX25519HkdfSha256 = 0x0020, kMlKem768X25519 = 0x647a };
enum class HpkeKdf : uint16_t { kHkdfSha256 = 0x0001 };
enum class HpkeAead : uint16_t { kAes128Gcm = 0x0001, kAes256Gcm = 0x0002, kChaCha20Poly1305 = 0x0003 };

struct HpkeSuite {
  HpkeKem kem;
  HpkeKdf kdf = HpkeKdf::kHkdfSha256;
  HpkeAead aead = HpkeAead::kChaCha20Poly1305;
};

// One direction of an HPKE context: sequence-numbered AEAD and the exporter.
class HpkeContext {
 public:
  Result<Bytes> Seal(ByteView plaintext, ByteView aad = {});
  Result<SecretBytes> Open(ByteView ciphertext, ByteView aad = {});
  Result<SecretBytes> Export(ByteView exporter_context, size_t length) const;

  // For tests: the derived schedule values.
  ByteView Key() const { return key_; }
  ByteView BaseNonce() const { return base_nonce_; }
  ByteView ExporterSecret() const { return exporter_secret_; }

 private:
  friend struct HpkeInternal;
  HpkeContext(HpkeSuite suite, Aead aead) : suite_(suite), aead_(std::move(aead)) {}
  Bytes NextNonce() const;

  HpkeSuite suite_;
  Aead aead_;
  SecretBytes key_, base_nonce_, exporter_secret_;
  uint64_t seq_ = 0;
};

struct HpkeSender {
  Bytes enc;
  HpkeContext ctx;
};

// The recipient's public key is 32 bytes for X25519 and 1216 for the hybrid.
// ikm_e fixes the ephemeral key for tests (32 bytes for X25519 key
// derivation, 64 bytes of encapsulation randomness for the hybrid).
Result<HpkeSender> HpkeSetupBaseS(const HpkeSuite& suite, ByteView pk_r, ByteView info, ByteView ikm_e = {});
// The recipient's private key is the 32-byte X25519 scalar or hybrid seed.
Result<HpkeContext> HpkeSetupBaseR(const HpkeSuite& suite, ByteView enc, ByteView sk_r, ByteView info);

// DeriveKeyPair of DHKEM(X25519, HKDF-SHA256): the private scalar from ikm.
SecretArray<32> HpkeDeriveX25519PrivateKey(ByteView ikm);

}  // namespace bk::crypto
