// ML-KEM-768, the module-lattice key encapsulation mechanism. Secret-dependent
// code paths avoid branches and table look-ups on secret values.
#pragma once

#include <array>
#include <optional>

#include "engine/common/crypto/bytes.h"

namespace bk::crypto {

class MlKem768 {
 public:
  static constexpr size_t kSeedSize = 64;  // d || z
  static constexpr size_t kEncapsulationKeySize = 1184;
  static constexpr size_t kDecapsulationKeySize = 2400;
  static constexpr size_t kCiphertextSize = 1088;
  static constexpr size_t kSharedKeySize = 32;

  using EncapsulationKey = std::array<uint8_t, kEncapsulationKeySize>;
  using Ciphertext = std::array<uint8_t, kCiphertextSize>;
  using SharedKey = SecretArray<kSharedKeySize>;

  struct KeyPair {
    EncapsulationKey ek;
    SecretArray<kDecapsulationKeySize> dk;
  };

  // Deterministic key generation from the 32-byte d and z seeds.
  static KeyPair KeyGen(ByteView d, ByteView z);
  // Key generation from the 32-byte rho and sigma that the seed hash of d
  // gives; KeyGen is this after that hash. Known-answer tests of earlier
  // drafts, which hashed d alone, enter here.
  static KeyPair KeyGenFromRhoSigma(ByteView rho, ByteView sigma, ByteView z);
  // Encapsulation with the given 32-byte randomness m; nullopt when ek is
  // not a valid encapsulation key (coefficients not reduced).
  static std::optional<std::pair<Ciphertext, SharedKey>> Encapsulate(ByteView ek, ByteView m);
  // Encapsulation with fresh randomness.
  static std::optional<std::pair<Ciphertext, SharedKey>> Encapsulate(ByteView ek);
  // Decapsulation; nullopt only when dk or c have the wrong size or dk fails
  // its hash check. A wrong ciphertext yields the implicit-rejection key.
  static std::optional<SharedKey> Decapsulate(ByteView dk, ByteView c);
};

}  // namespace bk::crypto
