// Stream ciphers: a keystream from the key and a per-direction IV is XORed
// over the bytes. There is no integrity check.
#pragma once

#include "engine/common/errors/error.h"

#include <cstddef>
#include <memory>
#include <span>

namespace bk::transport::shadowsocks::shadowstream {

class Stream {
 public:
  virtual ~Stream() = default;
  // dst and src have n bytes; dst may equal src.
  virtual void XORKeyStream(std::byte* dst, const std::byte* src, std::size_t n) = 0;
};
using StreamPtr = std::unique_ptr<Stream>;

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual StreamPtr Decrypter(std::span<const std::byte> iv) const = 0;
  virtual StreamPtr Encrypter(std::span<const std::byte> iv) const = 0;
  virtual int IVSize() const = 0;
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

Result<CipherPtr> AESCTR(std::span<const std::byte> key);
Result<CipherPtr> AESCFB(std::span<const std::byte> key);
Result<CipherPtr> RC4MD5(std::span<const std::byte> key);
Result<CipherPtr> ChaCha20(std::span<const std::byte> key);
Result<CipherPtr> Chacha20IETF(std::span<const std::byte> key);
Result<CipherPtr> Xchacha20(std::span<const std::byte> key);

}  // namespace bk::transport::shadowsocks::shadowstream
