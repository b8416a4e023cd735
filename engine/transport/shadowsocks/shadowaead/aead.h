// Authenticated encryption for the chunked stream and datagram codec. Each
// instance is keyed once with a per-direction subkey and reused for every
// chunk; sealing and opening run in place.
#pragma once

#include "engine/common/errors/error.h"

#include <cstddef>
#include <memory>
#include <span>

namespace bk::transport::shadowsocks::shadowaead {

class AEAD {
 public:
  virtual ~AEAD() = default;
  virtual std::size_t NonceSize() const = 0;
  virtual std::size_t Overhead() const = 0;
  // Writes src.size() + Overhead() bytes to dst; dst may be src.data().
  virtual Status Seal(std::byte* dst, std::span<const std::byte> nonce, std::span<const std::byte> src) = 0;
  // Writes src.size() - Overhead() bytes to dst; dst may be src.data().
  virtual Status Open(std::byte* dst, std::span<const std::byte> nonce, std::span<const std::byte> src) = 0;
};
using AEADPtr = std::unique_ptr<AEAD>;

enum class AEADKind { kAesGcm, kAesCcm, kChacha20Poly1305, kXChacha20Poly1305 };

// An AEAD of the kind over key; fails for key lengths the kind does not take.
Result<AEADPtr> NewAEAD(AEADKind kind, std::span<const std::byte> key);

// "cipher: message authentication failed"
const Error& ErrOpen();

}  // namespace bk::transport::shadowsocks::shadowaead
