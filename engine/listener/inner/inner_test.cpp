/*
 * Tests the engine's internal inbound against a dispatcher that records what it is handed and
 * forwards nothing. The tests then play the dispatcher's part themselves, using the recorded pipe
 * end or packet to answer the connection under test. Coroutines run on the default runtime while
 * the test thread blocks on futures. The packet test is one long sequence on a single connection,
 * so its queue counts and deadline settings depend on the steps before them.
 */
#include "engine/listener/inner/inner.h"

#include "engine/common/async/runtime.h"
#include "engine/common/clock/clock.h"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace bk::listener::inner {
namespace {

namespace asio = boost::asio;

// The stream handover comes from a runtime task while the test thread waits, hence the mutex and
// the condition variable.
class RecordingTunnel final : public constant::Tunnel {
 public:
  void HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    std::lock_guard lk(mu_);
    tcp_.push_back({std::move(conn), std::move(m)});
    cv_.notify_all();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    std::lock_guard lk(mu_);
    udp_.push_back({std::move(p), std::move(m)});
    cv_.notify_all();
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }
  // Gives up after five seconds and returns false, so a missing handover fails the test and does
  // not hang it.
  bool WaitTcp() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return !tcp_.empty(); });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<net::ConnPtr, constant::MetadataPtr>> tcp_;
  std::vector<std::pair<constant::UDPPacketPtr, constant::MetadataPtr>> udp_;
};

// Blocks the calling thread until the coroutine finishes on the runtime, so it is meant for the
// test thread and not for code inside a coroutine.
template <class T>
T Await(net::awaitable<T> a) {
  return asio::co_spawn(async::Runtime::Default().NextExecutor(), std::move(a), asio::use_future).get();
}

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(InnerInbound, StreamsReachTheDispatcherAsInner) {
  EXPECT_EQ(HandleTcp(nullptr, "a.test:1", "").error().Message(), "tunnel uninitialized");
  auto tunnel = std::make_shared<RecordingTunnel>();
  // Fails before any handover, so `tcp_[0]` further down belongs to the next call.
  EXPECT_FALSE(HandleTcp(tunnel, "no-port", ""));
  auto c = HandleTcp(tunnel, "example.test:443", "DIRECT");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(tunnel->WaitTcp());
  auto [theirs, m] = tunnel->tcp_[0];
  EXPECT_EQ(m->Type, constant::Type::INNER);
  EXPECT_EQ(m->Process, "kovrin");
  EXPECT_EQ(m->Host, "example.test");
  EXPECT_EQ(m->DstPort, 443);
  EXPECT_EQ(m->SpecialProxy, "DIRECT");
  // The pipe is unbuffered: the read waits while the write goes through.
  std::array<std::byte, 8> buf{};
  auto reading = asio::co_spawn(async::Runtime::Default().NextExecutor(), theirs->Read(buf), asio::use_future);
  ASSERT_TRUE(Await((*c)->Write(Bytes("hi"))));
  auto n = reading.get();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  (void)(*c)->Close();
  (void)theirs->Close();
}

TEST(InnerInbound, PacketConnection) {
  auto tunnel = std::make_shared<RecordingTunnel>();
  EXPECT_EQ(HandleUdp(nullptr, "udp", "1.2.3.4:53", "").error().Message(), "tunnel uninitialized");
  EXPECT_EQ(HandleUdp(tunnel, "tcp", "1.2.3.4:53", "").error().Message(), "unsupported network tcp");
  EXPECT_EQ(HandleUdp(tunnel, "udp", "nohost", "").error().Message(), "invalid target address nohost");

  auto a = HandleUdp(tunnel, "udp", "dns.test:53", "");
  auto b = HandleUdp(tunnel, "udp4", "dns.test:53", "");
  ASSERT_TRUE(a && b);
  // `inner-udp-` is ten characters long, so substr(10) leaves the number. The counter is shared by
  // the whole process, so the test compares with `na` and `na + 1` and not with fixed values.
  auto na = std::stoull(a->first->LocalAddr()->String().substr(10));
  EXPECT_EQ(a->first->LocalAddr()->String(), fmt::format("inner-udp-{}", na));
  EXPECT_EQ(b->first->LocalAddr()->String(), fmt::format("inner-udp-{}", na + 1));
  EXPECT_EQ(a->second->String(), "dns.test:53");

  auto& pc = a->first;
  // A null target is refused before a packet is made, which is why exactly one packet is recorded
  // after the next write.
  EXPECT_FALSE(Await(pc->WriteTo(Bytes("q"), nullptr)));
  ASSERT_TRUE(Await(pc->WriteTo(Bytes("query"), a->second)));
  // No wait is needed: WriteTo calls the dispatcher before it completes.
  ASSERT_EQ(tunnel->udp_.size(), 1u);
  auto [packet, m] = tunnel->udp_[0];
  EXPECT_EQ(m->Type, constant::Type::INNER);
  EXPECT_EQ(m->Process, "kovrin");
  EXPECT_EQ(m->Host, "dns.test");
  EXPECT_EQ(packet->LocalAddr()->String(), pc->LocalAddr()->String());  // the NAT key

  // 128 replies queue, the 129th is dropped; reading one makes room.
  auto from = net::MakeUdpAddr(*net::AddrPort::Parse("1.2.3.4:53"));
  for (int i = 0; i < 129; ++i) {
    auto w = Await(packet->WriteBack(Bytes(fmt::format("r{}", i)), from));
    // Holds for the 129th reply too, because a dropped reply still reports success.
    ASSERT_TRUE(w);
  }
  std::array<std::byte, 512> buf{};
  auto r = Await(pc->ReadFrom(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r->n), "r0");
  EXPECT_EQ(r->addr->String(), "1.2.3.4:53");
  // Reading `r0` left 127 queued, so this large reply takes the 128th and last place.
  ASSERT_TRUE(Await(packet->WriteBack(Bytes(std::string(1500, 'x')), from)));
  // Takes `r1` to `r127`, the 127 small replies still queued; `r128` was the dropped one.
  for (int i = 1; i < 128; ++i) ASSERT_TRUE(Await(pc->ReadFrom(buf)));
  auto big = Await(pc->ReadFrom(buf));  // the reply queued after the read
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrShortBuffer()));

  // A reader waits for a reply, and a past deadline ends a wait at once.
  auto ex = async::Runtime::Default().NextExecutor();
  auto pending = asio::co_spawn(ex, pc->ReadFrom(buf), asio::use_future);
  // The result is the same if this reply lands before the read starts: the read then finds it in
  // the queue.
  ASSERT_TRUE(Await(packet->WriteBack(Bytes("late"), from)));
  auto late = pending.get();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->n, 4u);
  ASSERT_TRUE(pc->SetReadDeadline(DefaultClock().Now() - std::chrono::seconds(1)));
  auto timed = Await(pc->ReadFrom(buf));
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().IsTimeout());
  // Clears the past deadline, so the next read waits for Close and does not time out.
  ASSERT_TRUE(pc->SetReadDeadline({}));

  // Closing wakes a waiting reader; afterwards everything is refused.
  auto waiting = asio::co_spawn(ex, pc->ReadFrom(buf), asio::use_future);
  // Whether the reader is already waiting or starts after this, it ends with the closed error.
  ASSERT_TRUE(pc->Close());
  auto closed = waiting.get();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrNetClosed()));
  EXPECT_FALSE(Await(pc->WriteTo(Bytes("x"), a->second)));
  EXPECT_FALSE(Await(packet->WriteBack(Bytes("x"), from)));
  // Closing a second time reports success.
  EXPECT_TRUE(pc->Close());
  packet->Drop();
  (void)b->first->Close();
}

TEST(InnerInbound, KeepsTheEngineDispatcher) {
  auto tunnel = std::make_shared<RecordingTunnel>();
  New(tunnel);
  EXPECT_EQ(Tunnel(), tunnel);
  // Also clears the process-wide dispatcher, so this recording one does not stay behind after the
  // test.
  New(nullptr);
  EXPECT_EQ(Tunnel(), nullptr);
}

}  // namespace
}  // namespace bk::listener::inner
