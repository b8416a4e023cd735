// The per-flow sender of the UDP road: a bounded queue towards the
// outbound packet connection and the address mappings that let replies
// carry the source the client addressed.
#pragma once

#include "engine/common/async/runtime.h"
#include "engine/constant/tunnel.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <map>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace bk::tunnel {

class packetSender final : public constant::PacketSender, public std::enable_shared_from_this<packetSender> {
 public:
  explicit packetSender(async::Executor ex);

  void AddMapping(constant::MetadataPtr origin, constant::MetadataPtr target) override;
  void Close() override;
  Status DoSniff(constant::MetadataPtr) override { return Ok(); }
  constant::awaitable<void> Process(constant::PacketConnPtr conn, constant::WriteBackProxyPtr wb) override;
  net::IpAddr RestoreReadFrom(const net::IpAddr& ip) const override;
  void Send(constant::PacketAdapterPtr packet) override;

 private:
  constant::awaitable<void> processPacket(constant::PacketConn& conn, constant::PacketAdapterPtr packet);

  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, constant::PacketAdapterPtr)>;
  std::atomic<bool> cancelled_{false};
  std::shared_ptr<const Context> ctx_;
  CancelFunc cancel_;
  Channel ch_;
  mutable std::shared_mutex mappingMutex_;
  std::unordered_map<std::string, net::IpAddr> originToTarget_;
  std::map<net::IpAddr, net::IpAddr> targetToOrigin_;
};

std::shared_ptr<packetSender> newPacketSender(async::Executor ex);
// max(4, usable processors).
std::size_t UdpWorkerCount();
bool shouldRejectIPv6UDP(const constant::Metadata& m);
// The per-packet road, on the packet's worker.
constant::awaitable<void> handleUDPConn(constant::PacketAdapterPtr packet);

}  // namespace bk::tunnel
