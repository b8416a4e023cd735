// AEAD datagrams: a fresh salt per datagram, the payload sealed with the
// all-zero nonce. Received datagrams are opened in place.
#pragma once

#include "engine/common/net/conn.h"
#include "engine/transport/shadowsocks/shadowaead/cipher.h"

namespace bk::transport::shadowsocks::shadowaead {

using net::awaitable;

inline constexpr std::size_t kMaxPacketSize = 64 * 1024;

// Seals plaintext into dst; returns the datagram (a prefix of dst).
Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& c);
// Opens pkt into dst (which may start at pkt's payload); returns the
// plaintext (a prefix of dst).
Result<std::span<std::byte>> Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt, const Cipher& c);

class PacketConn final : public net::EnhancePacketConn {
 public:
  PacketConn(net::EnhancePacketConnPtr pc, CipherPtr cipher) : pc_(std::move(pc)), cipher_(std::move(cipher)) {}

  awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const net::AddrPtr& to) override;
  awaitable<Result<net::PacketRead>> ReadFrom(std::span<std::byte> b) override;
  awaitable<Result<net::PacketData>> WaitReadFrom() override;

  Status Close() override { return pc_->Close(); }
  net::AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
  Status SetReadDeadline(net::Time t) override { return pc_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return pc_->SetWriteDeadline(t); }
  net::Unwrappable* Upstream() const override { return pc_.get(); }

 private:
  net::EnhancePacketConnPtr pc_;
  CipherPtr cipher_;
};

}  // namespace bk::transport::shadowsocks::shadowaead
