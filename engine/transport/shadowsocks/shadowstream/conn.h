// The stream-cipher byte stream (a random IV per direction, then XORed
// bytes) and its datagram form (a random IV per datagram).
#pragma once

#include "engine/common/net/conn.h"
#include "engine/transport/shadowsocks/shadowstream/cipher.h"

#include <array>
#include <optional>
#include <vector>

namespace bk::transport::shadowsocks::shadowstream {

using net::awaitable;

// Size of the scratch arrays inside Writer and Reader. It also sets how a long write is cut: 5000
// bytes leave as pieces of 2048, 2048 and 904.
inline constexpr std::size_t kBufSize = 2048;
inline constexpr std::size_t kMaxPacketSize = 64 * 1024;

// "short packet"
const Error& ErrShortPacket();

// Keeps a bare pointer to the connection, so whoever builds a Writer must keep that connection
// alive for longer. The cipher stream moves forward with the bytes it handles, so data has to pass
// through one Writer in the order it is sent.
class Writer {
 public:
  Writer(net::Conn* dst, StreamPtr s) : dst_(dst), s_(std::move(s)) {}
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b);
  awaitable<Result<std::size_t>> ReadFrom(net::Conn& src);

 private:
  net::Conn* dst_;
  StreamPtr s_;
  std::array<std::byte, kBufSize> buf_;
};

class Reader {
 public:
  Reader(net::Conn* src, StreamPtr s) : src_(src), s_(std::move(s)) {}
  awaitable<Result<std::size_t>> Read(std::span<std::byte> b);
  awaitable<Result<std::size_t>> WriteTo(net::Conn& dst);

 private:
  net::Conn* src_;
  StreamPtr s_;
  std::array<std::byte, kBufSize> buf_;
};

class Conn final : public net::Conn {
 public:
  Conn(net::ConnPtr c, CipherPtr cipher) : c_(std::move(c)), cipher_(std::move(cipher)) {}

  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override;
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override;
  awaitable<Result<std::size_t>> ReadFrom(net::Conn& src);
  awaitable<Result<std::size_t>> WriteTo(net::Conn& dst);

  // The IV this connection sends first, drawn on first use.
  Result<std::span<const std::byte>> ObtainWriteIV();
  // The peer's IV, read from the connection on first use.
  awaitable<Result<std::span<const std::byte>>> ObtainReadIV();

  Status Close() override { return c_->Close(); }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetReadDeadline(net::Time t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return c_->SetWriteDeadline(t); }
  std::optional<Status> CloseWrite() override { return c_->CloseWrite(); }
  // The layer below carries the IV and ciphertext, so code that takes bytes from it directly must
  // do the cipher work itself.
  net::Unwrappable* Upstream() const override { return c_.get(); }

  int IVSize() const { return cipher_->IVSize(); }

 private:
  awaitable<Status> InitReader();
  awaitable<Status> InitWriter();
  // Declared ahead of r_ and w_: members are destroyed in reverse order, so bare connection
  // pointers held there do not outlive what c_ keeps.
  net::ConnPtr c_;
  CipherPtr cipher_;
  std::unique_ptr<Reader> r_;
  std::unique_ptr<Writer> w_;
  std::vector<std::byte> readIV_;
  std::vector<std::byte> writeIV_;
};

// dst needs room for the IV plus the plaintext: with a 12-byte IV, 5 bytes of text make 17, and a
// 10-byte dst fails with ErrShortBuffer. The result is a view, not a copy.
Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& c);
// Decrypts inside pkt, so the ciphertext there is overwritten. A packet of exactly the IV size
// gives an empty plaintext; one byte less gives ErrShortPacket.
Result<std::span<std::byte>> UnpackInplace(std::span<std::byte> pkt, const Cipher& c);

// Datagrams carry no authentication, so when a server address is given,
// datagrams from any other sender are dropped unread.
class PacketConn final : public net::EnhancePacketConn {
 public:
  PacketConn(net::EnhancePacketConnPtr pc, CipherPtr cipher, net::AddrPtr server = nullptr)
      : pc_(std::move(pc)), cipher_(std::move(cipher)), server_(std::move(server)) {}

  awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const net::AddrPtr& to) override;
  awaitable<Result<net::PacketRead>> ReadFrom(std::span<std::byte> b) override;
  awaitable<Result<net::PacketData>> WaitReadFrom() override;

  Status Close() override { return pc_->Close(); }
  net::AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
  Status SetReadDeadline(net::Time t) override { return pc_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return pc_->SetWriteDeadline(t); }
  net::Unwrappable* Upstream() const override { return pc_.get(); }

 private:
  bool FromServer(const net::AddrPtr& from) const;
  net::EnhancePacketConnPtr pc_;
  CipherPtr cipher_;
  net::AddrPtr server_;
};

}  // namespace bk::transport::shadowsocks::shadowstream
