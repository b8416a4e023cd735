// Datagram connections that hand out their next datagram in a pooled buffer
// (WaitReadFrom), plus wrappers that hold an owner alive or serialise
// writes. Every wrapper closes what it wraps.
#pragma once

#include "engine/common/net/conn.h"

#include <functional>
#include <memory>
#include <mutex>

namespace bk::net::packet {

inline constexpr std::size_t kDatagramBufferSize = 16384;

// A datagram connection that reads into storage it asks for (user-space
// IP stacks offer it).
class WithBufferPacketConn : public net::PacketConn {
 public:
  using BufferSource = std::function<std::span<std::byte>(std::size_t)>;
  virtual awaitable<Result<PacketRead>> ReadFromWithBuffer(const BufferSource& source) = 0;
};

// Returns c itself when it already hands out pooled datagrams.
net::EnhancePacketConnPtr NewEnhancePacketConn(net::PacketConnPtr c);
// Holds ref for as long as the connection exists.
net::EnhancePacketConnPtr NewRefPacketConn(net::PacketConnPtr c, std::shared_ptr<void> ref);
// Serialises WriteTo with a lock; reads take none.
net::EnhancePacketConnPtr NewThreadSafePacketConn(net::PacketConnPtr c);

}  // namespace bk::net::packet
