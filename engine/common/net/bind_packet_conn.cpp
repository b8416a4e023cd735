/*
 * Reads drop the sender that ReadFrom reports and keep only the byte count, so a datagram
 * connection fits the stream interface.
 */
#include "engine/common/net/bind_packet_conn.h"

#include "engine/common/net/addr.h"

namespace bk::net {

awaitable<Result<std::size_t>> BindPacketConn::Read(std::span<std::byte> b) {
  auto r = co_await pc_->ReadFrom(b);
  if (!r) co_return Fail(r.error());
  co_return r->n;
}

AddrPtr BindPacketConn::LocalAddr() const {
  if (auto a = pc_->LocalAddr()) return a;
  // Built on first use and then shared by later calls.
  static const AddrPtr zero = MakeUdpAddr(AddrPort(IpAddr::V4(0, 0, 0, 0), 0));
  return zero;
}

ConnPtr NewBindPacketConn(PacketConnPtr pc, AddrPtr peer) {
  return std::make_shared<BindPacketConn>(std::move(pc), std::move(peer));
}

}  // namespace bk::net
