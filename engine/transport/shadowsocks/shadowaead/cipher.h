// AEAD ciphers keyed by a pre-shared key: every salt selects a fresh subkey
// (HKDF-SHA1, info "ss-subkey"), so a cipher object is shared read-only by
// all connections.
#pragma once

#include "engine/transport/shadowsocks/shadowaead/aead.h"

#include <functional>
#include <memory>
#include <vector>

namespace bk::transport::shadowsocks::shadowaead {

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual Result<AEADPtr> Decrypter(std::span<const std::byte> salt) const = 0;
  virtual Result<AEADPtr> Encrypter(std::span<const std::byte> salt) const = 0;
  virtual int KeySize() const = 0;
  virtual int SaltSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// "key size error: need N bytes"
class KeySizeError final : public ErrorNode {
 public:
  explicit KeySizeError(int n);
  int Size() const { return n_; }

 private:
  int n_;
};
Error NewKeySizeError(int n);

Result<CipherPtr> AESGCM(std::span<const std::byte> psk);
Result<CipherPtr> AESCCM(std::span<const std::byte> psk);
Result<CipherPtr> Chacha20Poly1305(std::span<const std::byte> psk);
Result<CipherPtr> XChacha20Poly1305(std::span<const std::byte> psk);
// No ChaCha8 implementation is available here: fails as unsupported.
Result<CipherPtr> Chacha8Poly1305(std::span<const std::byte> psk);
// Takes the 20-round XChaCha20-Poly1305, as peers of this name do.
Result<CipherPtr> XChacha8Poly1305(std::span<const std::byte> psk);

// HKDF-SHA1 of secret with salt and info into out (at most 40 bytes here).
void HKDFSHA1(std::span<const std::byte> secret, std::span<const std::byte> salt, std::string_view info,
              std::span<std::byte> out);

}  // namespace bk::transport::shadowsocks::shadowaead
