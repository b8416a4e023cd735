// What the engine asks of age: decrypting armored profiles and provider
// contents with given and process-wide secret keys, encrypting to public
// keys, and key pairs for the app's key tools.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/error.h"

namespace bk::age {

// Decrypts armored data with the given secret-key texts, then the
// process-wide ones; data that does not begin with the armor's begin line
// comes back unchanged.
Result<std::string> DecryptBytes(std::string_view data, std::span<const std::string> secret_keys);
// Encrypts to every public key of the texts and returns armored data.
Result<std::string> EncryptBytes(std::string_view data, std::span<const std::string> public_keys);
// The public key of every secret key in the texts, in order.
Result<std::vector<std::string>> ToPublicKeys(std::span<const std::string> secret_keys);

// A generated pair; the secret-key text is wiped when the pair goes away.
struct KeyPair {
  std::string secret_key;
  std::string public_key;
  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair(KeyPair&&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  KeyPair& operator=(KeyPair&&) = default;
  ~KeyPair();
};
Result<KeyPair> GenX25519KeyPair();
Result<KeyPair> GenHybridKeyPair();

// Replaces the process-wide secret-key list with a copy of the given list;
// an empty list clears it. Readers keep the list they started with.
void SetGlobalSecretKeys(std::span<const std::string> secret_keys);
// Parses each text in order; the first parse error, or none.
Status VeritySecretKeys(std::span<const std::string> secret_keys);

}  // namespace bk::age
