/*
 * Moves the UDP packets of a flow to its outbound packet connection. Send queues without waiting,
 * and Process takes packets out and passes them to processPacket, which finds the destination,
 * writes and drops the packet. The first packet to a destination records the address mappings that
 * later packets and RestoreReadFrom use. Close ends the flow by flag, context and channel
 * together.
 */
#include "engine/tunnel/packet_sender.h"

#include "engine/log/log.h"
#include "engine/tunnel/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace bk::tunnel {

namespace {
constexpr std::size_t kSenderQueue = 128;
constexpr auto kUdpTimeout = std::chrono::seconds(60);
}  // namespace

packetSender::packetSender(async::Executor ex) : ch_(ex, kSenderQueue) {
  // Derived from the background context, so it ends through cancel_ in Close and not with some
  // caller's request.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

std::shared_ptr<packetSender> newPacketSender(async::Executor ex) { return std::make_shared<packetSender>(ex); }

void packetSender::AddMapping(constant::MetadataPtr origin, constant::MetadataPtr target) {
  std::unique_lock lk(mappingMutex_);
  auto key = origin->String();
  // The first valid mapping wins; an invalid stored address counts as absent and may be replaced.
  if (auto it = originToTarget_.find(key); it == originToTarget_.end() || !it->second.IsValid()) {
    originToTarget_[key] = target->DstIP;
  }
  if (auto it = targetToOrigin_.find(target->DstIP); it == targetToOrigin_.end() || !it->second.IsValid()) {
    targetToOrigin_[target->DstIP] = origin->DstIP;
  }
}

net::IpAddr packetSender::RestoreReadFrom(const net::IpAddr& ip) const {
  std::shared_lock lk(mappingMutex_);
  if (auto it = targetToOrigin_.find(ip); it != targetToOrigin_.end() && it->second.IsValid()) return it->second;
  return ip;
}

void packetSender::Send(constant::PacketAdapterPtr packet) {
  if (cancelled_.load()) {
    packet->Drop();
    return;
  }
  // try_send fails instead of waiting when 128 packets are queued, so a slow outbound costs
  // packets, not the caller's time.
  if (!ch_.try_send(boost::system::error_code{}, packet)) packet->Drop();
}

void packetSender::Close() {
  // The flag goes first so that Send and Process stop taking packets while the queue is emptied;
  // closing the channel last wakes a Process that waits in async_receive.
  cancelled_.store(true);
  cancel_();
  for (;;) {
    constant::PacketAdapterPtr p;
    bool got = ch_.try_receive([&p](boost::system::error_code, constant::PacketAdapterPtr v) { p = std::move(v); });
    if (!got) break;
    if (p) p->Drop();
  }
  ch_.close();
}

constant::awaitable<void> packetSender::Process(constant::PacketConnPtr conn, constant::WriteBackProxyPtr wb) {
  for (;;) {
    auto [ec, packet] = co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || cancelled_.load()) {
      if (packet) packet->Drop();
      co_return;
    }
    if (wb) wb->UpdateWriteBack(packet);
    co_await processPacket(*conn, std::move(packet));
    // Drain what queued meanwhile without suspending for each packet.
    for (int i = 0; i < 128 && !cancelled_.load(std::memory_order_relaxed); ++i) {
      constant::PacketAdapterPtr next;
      if (!ch_.try_receive([&next](boost::system::error_code, constant::PacketAdapterPtr p) { next = std::move(p); })) {
        break;
      }
      if (!next) continue;
      if (wb) wb->UpdateWriteBack(next);
      co_await processPacket(*conn, std::move(next));
    }
  }
}

constant::awaitable<void> packetSender::processPacket(constant::PacketConn& conn, constant::PacketAdapterPtr packet) {
  auto m = packet->Metadata();
  std::shared_ptr<const net::UdpAddr> dst;
  {
    std::shared_lock lk(mappingMutex_);
    if (auto it = originToTarget_.find(m->String()); it != originToTarget_.end() && it->second.IsValid()) {
      dst = std::make_shared<net::UdpAddr>(net::AddrPort(it->second.Unmap(), m->DstPort));
    }
  }
  if (!dst) {
    // Resolving changes the metadata, so it works on a clone: m->String() is the key of the
    // mapping and must stay as the client sent it.
    auto copy = m->Clone();
    (void)preHandleMetadata(*copy);
    copy = constant::Pure(copy);
    if (!copy->Host.empty()) {
      if (auto st = co_await conn.ResolveUDP(ctx_, copy); !st) {
        log::Warnln("[UDP] Resolve Ip error: {}", st.error().Message());
        packet->Drop();
        co_return;
      }
    }
    if (!copy->DstIP.IsValid()) {
      log::Warnln("[UDP] Destination ip not valid: {}", copy->MarshalJSON());
      packet->Drop();
      co_return;
    }
    AddMapping(m, copy);
    dst = std::make_shared<net::UdpAddr>(net::AddrPort(copy->DstIP.Unmap(), copy->DstPort));
  }
  auto w = co_await conn.WriteTo(packet->Data(), dst);
  // A failed write leaves the old deadline, so only successful sends keep the flow open for
  // another 60 seconds.
  if (w) (void)conn.SetReadDeadline(DefaultClock().Now() + kUdpTimeout);
  packet->Drop();
}

}  // namespace bk::tunnel
