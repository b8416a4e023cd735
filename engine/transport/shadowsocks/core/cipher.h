// Cipher selection by name: the AEAD and stream registries, their aliases,
// the pass-through cipher, and the password-to-key derivation.
#pragma once

#include "engine/common/net/conn.h"
#include "engine/transport/shadowsocks/shadowaead/cipher.h"
#include "engine/transport/shadowsocks/shadowstream/cipher.h"

#include <memory>
#include <string_view>
#include <vector>

namespace bk::transport::shadowsocks::core {

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual net::EnhancePacketConnPtr PacketConn(net::EnhancePacketConnPtr pc) const = 0;
  virtual net::ConnPtr StreamConn(net::ConnPtr c) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

class AeadCipher final : public Cipher, public std::enable_shared_from_this<AeadCipher> {
 public:
  AeadCipher(shadowaead::CipherPtr c, std::vector<std::byte> key) : c_(std::move(c)), Key(std::move(key)) {}
  net::EnhancePacketConnPtr PacketConn(net::EnhancePacketConnPtr pc) const override;
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  const shadowaead::CipherPtr& Aead() const { return c_; }
  int SaltSize() const { return c_->SaltSize(); }

 private:
  shadowaead::CipherPtr c_;

 public:
  const std::vector<std::byte> Key;
};

class StreamCipher final : public Cipher {
 public:
  StreamCipher(shadowstream::CipherPtr c, std::vector<std::byte> key) : c_(std::move(c)), Key(std::move(key)) {}
  net::EnhancePacketConnPtr PacketConn(net::EnhancePacketConnPtr pc) const override;
  // Datagrams from senders other than server are dropped.
  net::EnhancePacketConnPtr PacketConn(net::EnhancePacketConnPtr pc, net::AddrPtr server) const;
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  const shadowstream::CipherPtr& Stream() const { return c_; }
  int IVSize() const { return c_->IVSize(); }

 private:
  shadowstream::CipherPtr c_;

 public:
  const std::vector<std::byte> Key;
};

// Passes connections through unchanged.
class DummyCipher final : public Cipher {
 public:
  net::EnhancePacketConnPtr PacketConn(net::EnhancePacketConnPtr pc) const override { return pc; }
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
};

// "cipher not supported"
const Error& ErrCipherNotSupported();

// Name matched without letter case; an empty key means Kdf(password).
Result<CipherPtr> PickCipher(std::string_view name, std::span<const std::byte> key, std::string_view password);

// EVP_BytesToKey with MD5, one round, no salt.
std::vector<std::byte> Kdf(std::string_view password, std::size_t keyLen);

}  // namespace bk::transport::shadowsocks::core
