// The chunked AEAD byte stream: a salt once per direction, then chunks of a
// sealed 2-byte length and a sealed payload of at most 16383 bytes. Chunks
// are sealed and opened in place in one pooled buffer.
#pragma once

#include "engine/common/net/conn.h"
#include "engine/common/pool/pool.h"
#include "engine/transport/shadowsocks/shadowaead/cipher.h"

#include <array>
#include <optional>

namespace bk::transport::shadowsocks::shadowaead {

using net::awaitable;

inline constexpr std::size_t kPayloadSizeMask = 0x3FFF;
inline constexpr std::size_t kBufSize = 17408;  // 2 + tag + 16383 + tag, rounded up

// "zero chunk": the peer ended its byte stream for the current request.
const Error& ErrZeroChunk();
// "short packet"
const Error& ErrShortPacket();

// Adds one to a little-endian counter.
void Increment(std::span<std::byte> nonce);

class Writer {
 public:
  Writer(net::Conn* dst, AEADPtr aead) : dst_(dst), aead_(std::move(aead)) {}
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b);
  // Copies src until it ends; every read becomes one chunk (an empty read a
  // zero chunk with an empty payload block).
  awaitable<Result<std::size_t>> ReadFrom(net::Conn& src);

 private:
  // Seals the payload already at buf[2+tag..2+tag+n) and writes the chunk.
  awaitable<Status> WriteChunk(std::byte* buf, std::size_t n);
  net::Conn* dst_;
  AEADPtr aead_;
  std::array<std::byte, 32> nonce_{};
};

class Reader {
 public:
  Reader(net::Conn* src, AEADPtr aead) : src_(src), aead_(std::move(aead)) {}
  awaitable<Result<std::size_t>> Read(std::span<std::byte> b);
  awaitable<Result<std::size_t>> WriteTo(net::Conn& dst);

 private:
  // Decodes the next chunk into b (at least tag + 16383 bytes); returns the
  // payload length.
  awaitable<Result<std::size_t>> ReadChunk(std::span<std::byte> b);
  net::Conn* src_;
  AEADPtr aead_;
  std::array<std::byte, 32> nonce_{};
  pool::Block buf_;
  std::size_t off_ = 0;
};

class Conn final : public net::Conn {
 public:
  Conn(net::ConnPtr c, CipherPtr cipher) : c_(std::move(c)), cipher_(std::move(cipher)) {}

  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override;
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override;
  awaitable<Result<std::size_t>> ReadFrom(net::Conn& src);
  awaitable<Result<std::size_t>> WriteTo(net::Conn& dst);

  Status Close() override { return c_->Close(); }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetReadDeadline(net::Time t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return c_->SetWriteDeadline(t); }
  std::optional<Status> CloseWrite() override { return c_->CloseWrite(); }
  net::Unwrappable* Upstream() const override { return c_.get(); }

  const Cipher& GetCipher() const { return *cipher_; }

 private:
  awaitable<Status> InitReader();
  awaitable<Status> InitWriter();
  net::ConnPtr c_;
  CipherPtr cipher_;
  std::optional<Reader> r_;
  std::optional<Writer> w_;
};

}  // namespace bk::transport::shadowsocks::shadowaead
