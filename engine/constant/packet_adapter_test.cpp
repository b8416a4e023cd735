/*
 * Checks the packet adapter with fake packets that count the calls reaching them. The tests build
 * an adapter over such a packet, drive its coroutines to the end through RunTask, and then read
 * the fake's counters to see what was forwarded. RejectingPacket adds a refusal of its own, so
 * both outcomes of Reject are covered.
 */
#include "engine/constant/packet_adapter.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace bk::constant {
namespace {

// Runs a coroutine to completion on a private io_context. run() returns once no work is left, so
// get() finds the result ready; an exception from the coroutine is rethrown there.
template <class T>
T RunTask(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

class FakePacket : public UDPPacket {
 public:
  explicit FakePacket(net::AddrPtr local) : local_(std::move(local)) {}
  std::span<const std::byte> Data() const override { return payload; }
  void Drop() override { ++drops; }
  net::AddrPtr LocalAddr() const override {
    ++local_calls;
    return local_;
  }
  awaitable<Result<std::size_t>> WriteBack(std::span<const std::byte> b, net::AddrPtr addr) override {
    written += b.size();
    last_to = addr ? addr->String() : "";
    co_return b.size();
  }

  std::vector<std::byte> payload{std::byte{1}, std::byte{2}, std::byte{3}};
  int drops = 0;
  // Mutable because LocalAddr is const and its calls still have to be counted.
  mutable int local_calls = 0;
  std::size_t written = 0;
  std::string last_to;

 private:
  net::AddrPtr local_;
};

class RejectingPacket : public FakePacket, public PacketRejector {
 public:
  using FakePacket::FakePacket;
  awaitable<Status> Reject() override {
    ++rejects;
    // A failure with its own text shows that the adapter passes this result on instead of
    // replacing it.
    co_return Fail("port unreachable");
  }
  int rejects = 0;
};

net::AddrPtr Udp(std::string_view ap) { return net::MakeUdpAddr(net::AddrPort::Parse(ap).value()); }

TEST(PacketAdapterTest, KeyIsTheClientAddressComputedOnce) {
  auto md = std::make_shared<Metadata>();
  auto p1 = std::make_shared<FakePacket>(Udp("[2001:db8::7]:5353"));
  auto p2 = std::make_shared<FakePacket>(Udp("[2001:db8::7]:5353"));
  auto a1 = NewPacketAdapter(p1, md);
  auto a2 = NewPacketAdapter(p2, md);
  EXPECT_EQ(a1->Key(), "[2001:db8::7]:5353");
  EXPECT_EQ(a1->Key(), a2->Key());
  (void)a1->Key();
  // One call, made by the constructor; the Key calls above added none.
  EXPECT_EQ(p1->local_calls, 1);
  EXPECT_EQ(a1->Metadata(), md);
  EXPECT_NE(a1->Key(), NewPacketAdapter(std::make_shared<FakePacket>(Udp("10.0.0.1:1")), md)->Key());
}

TEST(PacketAdapterTest, ForwardsToThePacket) {
  auto p = std::make_shared<FakePacket>(Udp("10.0.0.1:1000"));
  auto a = NewPacketAdapter(p, std::make_shared<Metadata>());
  EXPECT_EQ(a->Data().size(), 3u);
  // Equal pointers show that the view is forwarded without copying the payload.
  EXPECT_EQ(a->Data().data(), p->payload.data());
  auto n = RunTask(a->WriteBack(p->payload, Udp("8.8.8.8:53")));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(p->last_to, "8.8.8.8:53");
  a->Drop();
  EXPECT_EQ(p->drops, 1);
}

TEST(PacketAdapterTest, RejectUsesThePacketsOwnRejection) {
  auto plain = std::make_shared<FakePacket>(Udp("10.0.0.1:1000"));
  auto a = NewPacketAdapter(plain, std::make_shared<Metadata>());
  // NewPacketAdapter returns the PacketAdapter side, so the rejector is reached by a cast across
  // the two bases.
  auto* rej = dynamic_cast<PacketRejector*>(a.get());
  ASSERT_NE(rej, nullptr);
  EXPECT_TRUE(RunTask(rej->Reject()).has_value());
  EXPECT_EQ(plain->written, 0u) << "nothing is sent";

  auto rejecting = std::make_shared<RejectingPacket>(Udp("10.0.0.1:1000"));
  auto b = NewPacketAdapter(rejecting, std::make_shared<Metadata>());
  auto st = RunTask(dynamic_cast<PacketRejector*>(b.get())->Reject());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "port unreachable");
  EXPECT_EQ(rejecting->rejects, 1);
}

}  // namespace
}  // namespace bk::constant
