// A datagram connection bound to one peer, used as a stream connection.
#pragma once

#include "engine/common/net/conn.h"

namespace bk::net {

class BindPacketConn final : public Conn {
 public:
  BindPacketConn(PacketConnPtr pc, AddrPtr peer) : pc_(std::move(pc)), peer_(std::move(peer)) {}
  // Reads the next datagram; the sender is not checked against the peer.
  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override;
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override { return pc_->WriteTo(b, peer_); }
  Status Close() override { return pc_->Close(); }
  // 0.0.0.0:0 over UDP when the datagram connection has none.
  AddrPtr LocalAddr() const override;
  AddrPtr RemoteAddr() const override { return peer_; }
  Status SetDeadline(Time t) override { return pc_->SetDeadline(t); }
  Status SetReadDeadline(Time t) override { return pc_->SetReadDeadline(t); }
  Status SetWriteDeadline(Time t) override { return pc_->SetWriteDeadline(t); }
  Unwrappable* Upstream() const override { return pc_.get(); }
  const PacketConnPtr& PacketConnection() const { return pc_; }

 private:
  PacketConnPtr pc_;
  AddrPtr peer_;
};

ConnPtr NewBindPacketConn(PacketConnPtr pc, AddrPtr peer);

}  // namespace bk::net
