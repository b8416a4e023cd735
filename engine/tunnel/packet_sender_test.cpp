/*
 * Tests the sender's queue limit, its release of packets and its address mappings. Process is not
 * started here, so what Send accepts stays queued until Close.
 */
#include "engine/tunnel/packet_sender.h"

#include "engine/constant/packet_adapter.h"

#include <gtest/gtest.h>

#include <atomic>

namespace bk::tunnel {
namespace {

// Counts Drop calls in a counter owned by the test, which outlives the packet.
class CountingPacket : public constant::UDPPacket {
 public:
  explicit CountingPacket(std::atomic<int>* drops) : drops_(drops) {}
  std::span<const std::byte> Data() const override { return {}; }
  void Drop() override { drops_->fetch_add(1); }
  net::AddrPtr LocalAddr() const override { return net::MakeUdpAddr(net::AddrPort(net::IpAddr::V4(10, 0, 0, 1), 9)); }
  constant::awaitable<Result<std::size_t>> WriteBack(std::span<const std::byte> b, net::AddrPtr) override {
    co_return b.size();
  }

 private:
  std::atomic<int>* drops_;
};

TEST(PacketSenderTest, QueueBoundAndClose) {
  boost::asio::io_context io;
  auto s = newPacketSender(io.get_executor());
  std::atomic<int> drops{0};
  auto meta = std::make_shared<constant::Metadata>();
  for (int i = 0; i < 130; ++i) {
    s->Send(constant::NewPacketAdapter(std::make_shared<CountingPacket>(&drops), meta));
  }
  // 130 packets are sent and 128 fit. Close then drops those 128, which makes 130, and a packet
  // sent after Close is dropped at once, which makes 131.
  EXPECT_EQ(drops.load(), 2);  // the 129th and 130th
  s->Close();
  EXPECT_EQ(drops.load(), 130);
  s->Send(constant::NewPacketAdapter(std::make_shared<CountingPacket>(&drops), meta));
  EXPECT_EQ(drops.load(), 131);
}

TEST(PacketSenderTest, MappingsAreNeverOverwritten) {
  boost::asio::io_context io;
  auto s = newPacketSender(io.get_executor());
  auto fake = net::IpAddr::V4(198, 18, 0, 1);
  auto real = net::IpAddr::V4(93, 184, 216, 34);
  auto origin = std::make_shared<constant::Metadata>();
  origin->Host = "example.com";
  origin->DstIP = fake;
  auto target = std::make_shared<constant::Metadata>();
  target->DstIP = real;
  s->AddMapping(origin, target);
  auto other = std::make_shared<constant::Metadata>();
  other->DstIP = net::IpAddr::V4(198, 18, 0, 2);
  // A second origin maps to the same target; the reverse entry keeps the first, so replies still
  // show 198.18.0.1. An address without a mapping comes back as it is.
  s->AddMapping(other, target);
  EXPECT_EQ(s->RestoreReadFrom(real), fake);
  EXPECT_EQ(s->RestoreReadFrom(net::IpAddr::V4(1, 1, 1, 1)), net::IpAddr::V4(1, 1, 1, 1));
}

}  // namespace
}  // namespace bk::tunnel
