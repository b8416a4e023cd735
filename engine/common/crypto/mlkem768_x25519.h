// The ML-KEM-768 + X25519 hybrid KEM. A private key is a 32-byte seed
// expanded with SHAKE256 into the ML-KEM seeds and the X25519 scalar; the
// shared secret binds both component secrets to the X25519 transcript with
// SHA3-256, so it stays secret while either component holds.
#pragma once

#include <array>
#include <optional>

#include "engine/common/crypto/bytes.h"
#include "engine/common/crypto/mlkem768.h"
#include "engine/common/crypto/x25519.h"

namespace bk::crypto {

class MlKem768X25519 {
 public:
  static constexpr size_t kSeedSize = 32;
  static constexpr size_t kPublicKeySize = MlKem768::kEncapsulationKeySize + X25519::kKeySize;  // 1216
  static constexpr size_t kCiphertextSize = MlKem768::kCiphertextSize + X25519::kKeySize;       // 1120
  static constexpr size_t kSharedSecretSize = 32;
  static constexpr size_t kEncapsulationSeedSize = 64;

  using PublicKey = std::array<uint8_t, kPublicKeySize>;
  using Ciphertext = std::array<uint8_t, kCiphertextSize>;
  using SharedSecret = SecretArray<kSharedSecretSize>;

  // The expanded private key; its parts are wiped when it goes away.
  struct PrivateKey {
    SecretArray<kSeedSize> seed;
    SecretArray<MlKem768::kDecapsulationKeySize> dk_m;
    SecretArray<X25519::kKeySize> sk_x;
    PublicKey pk;
  };

  // nullopt only for a seed of the wrong size.
  static std::optional<PrivateKey> FromSeed(ByteView seed);
  static std::optional<PrivateKey> Generate();

  // With 64 bytes of encapsulation randomness (ML-KEM m, then the X25519
  // ephemeral scalar), or fresh randomness when eseed is empty. nullopt for
  // an invalid public key.
  static std::optional<std::pair<Ciphertext, SharedSecret>> Encapsulate(ByteView pk, ByteView eseed = {});
  // nullopt for a ciphertext of the wrong size or a low-order X25519 share.
  static std::optional<SharedSecret> Decapsulate(const PrivateKey& sk, ByteView ct);
};

}  // namespace bk::crypto
