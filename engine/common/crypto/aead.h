// AEAD ciphers on OpenSSL: ChaCha20-Poly1305 and AES-GCM, all with 12-byte
// nonces and 16-byte tags. The key is set once; the context is reused for
// every message, which matters for chunked streams.
#pragma once

#include <memory>
#include <optional>

#include "engine/common/crypto/bytes.h"

namespace bk::crypto {

class Aead {
 public:
  enum class Kind { kChaCha20Poly1305, kAes128Gcm, kAes256Gcm };
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  // nullopt when the key has the wrong size for the kind.
  static std::optional<Aead> Create(Kind kind, ByteView key);
  static size_t KeySize(Kind kind);

  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  // Writes plaintext.size() + 16 bytes to out.
  bool Seal(ByteView nonce, ByteView plaintext, ByteView aad, uint8_t* out);
  // Writes ciphertext.size() - 16 bytes to out; false when the tag fails.
  bool Open(ByteView nonce, ByteView ciphertext, ByteView aad, uint8_t* out);

  Bytes Seal(ByteView nonce, ByteView plaintext, ByteView aad = {});
  std::optional<SecretBytes> Open(ByteView nonce, ByteView ciphertext, ByteView aad = {});

 private:
  struct State;
  explicit Aead(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace bk::crypto
