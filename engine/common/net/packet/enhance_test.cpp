/*
 * Checks which wrapper each factory returns and what the reads through it deliver. A scripted
 * source covers the generic adapter, while two loopback sockets cover the UDP path with real
 * datagrams, an empty one and an expired deadline. The last test checks how an IPv6 scope
 * identifier turns into a zone.
 */
#include "engine/common/net/packet/enhance.h"

#include "engine/common/net/packet/udp_conn.h"
#include "engine/common/net/test_util.h"

#include <gtest/gtest.h>

namespace bk::net::packet {
namespace {

using net::testing::Bytes;
using net::testing::RunCo;
namespace asio = boost::asio;

// Scripted datagram source: hands out queued results.
class ScriptedPacketConn final : public net::PacketConn {
 public:
  // One entry is consumed per read and the front is taken unchecked, so a test must queue as many
  // results as it reads. Each string must also fit the buffer passed in.
  std::vector<Result<std::string>> script;
  awaitable<Result<PacketRead>> ReadFrom(std::span<std::byte> b) override {
    auto r = script.front();
    script.erase(script.begin());
    if (!r) co_return Fail(r.error());
    std::memcpy(b.data(), r->data(), r->size());
    co_return PacketRead{r->size(), MakeUdpAddr(AddrPort(IpAddr::V4(1, 2, 3, 4), 5))};
  }
  awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const AddrPtr&) override { co_return b.size(); }
  Status Close() override { return Ok(); }
  AddrPtr LocalAddr() const override { return nullptr; }
  Status SetReadDeadline(Time) override { return Ok(); }
  Status SetWriteDeadline(Time) override { return Ok(); }
};

TEST(EnhancePacketConn, LayersAndUnwrapping) {
  auto raw = std::make_shared<ScriptedPacketConn>();
  auto e = NewEnhancePacketConn(raw);
  // An already enhanced connection comes back as the same object, so repeated calls do not stack
  // adapters.
  EXPECT_EQ(NewEnhancePacketConn(e), e);
  EXPECT_EQ(e->Upstream(), raw.get());
  auto ref = std::make_shared<int>(1);
  auto r = NewRefPacketConn(e, ref);
  EXPECT_NE(r, e);
  // One reference is the local variable and the other is held by the wrapper; resetting the
  // wrapper below brings the count back to 1.
  EXPECT_EQ(ref.use_count(), 2);
  auto ts = NewThreadSafePacketConn(e);
  EXPECT_NE(ts, e);
  EXPECT_TRUE(ts->ReaderReplaceable());
  EXPECT_FALSE(ts->WriterReplaceable());
  EXPECT_TRUE(r->WriterReplaceable());
  r.reset();
  EXPECT_EQ(ref.use_count(), 1);
}

TEST(EnhancePacketConn, GenericReadsIntoPool) {
  asio::io_context io;
  auto raw = std::make_shared<ScriptedPacketConn>();
  // Three outcomes in order: data, an empty datagram that still has a sender, and an error.
  raw->script = {std::string("hello"), std::string(), Fail("boom")};
  auto e = NewEnhancePacketConn(raw);
  RunCo(io, [&]() -> awaitable<void> {
    auto a = co_await e->WaitReadFrom();
    EXPECT_TRUE(a);
    if (!a) co_return;
    EXPECT_EQ(a->data.View(), "hello");
    EXPECT_TRUE(a->data.Managed());
    auto z = co_await e->WaitReadFrom();
    EXPECT_TRUE(z && z->data.IsNull() && z->addr);
    auto f = co_await e->WaitReadFrom();
    EXPECT_FALSE(f);
  }());
}

TEST(EnhancePacketConn, UdpSocketPath) {
  asio::io_context io;
  RunCo(io, [&]() -> awaitable<void> {
    // Port 0 lets the system choose a free port, which LocalAddr then reports, so the test cannot
    // collide with a port in use.
    auto lo = AddrPort(IpAddr::V4(127, 0, 0, 1), 0);
    auto a = UdpConn::Listen(io.get_executor(), lo).value();
    auto b = UdpConn::Listen(io.get_executor(), lo).value();
    auto e = NewEnhancePacketConn(a);
    EXPECT_NE(e.get(), static_cast<net::PacketConn*>(a.get()));
    EXPECT_TRUE(co_await b->WriteTo(Bytes("datagram"), a->LocalAddr()));
    // UDP carries empty datagrams, so this one is really sent and must arrive as a separate read.
    EXPECT_TRUE(co_await b->WriteTo({}, a->LocalAddr()));
    auto d = co_await e->WaitReadFrom();
    EXPECT_TRUE(d);
    if (!d) co_return;
    EXPECT_EQ(d->data.View(), "datagram");
    EXPECT_EQ(d->addr->String(), b->LocalAddr()->String());
    // A zero-length datagram: no data, the sender, no error.
    auto z = co_await e->WaitReadFrom();
    EXPECT_TRUE(z && z->data.IsNull());
    if (z) {
      EXPECT_EQ(z->addr->String(), b->LocalAddr()->String());
    }
    // A read deadline wakes a waiting read.
    EXPECT_TRUE(e->SetReadDeadline(std::chrono::system_clock::now() - std::chrono::seconds(1)));
    // The deadline had already passed when this read began, so it fails at the expiry check,
    // before any receive.
    auto t = co_await e->WaitReadFrom();
    EXPECT_TRUE(!t && t.error().IsTimeout());
  }());
}

TEST(EnhancePacketConn, ScopeIdBecomesDecimalZone) {
  asio::ip::udp::endpoint plain(asio::ip::make_address_v6("fe80::1"), 53);
  // Scope 0 means that no zone is set and gives an empty string; scope 3 below gives "3".
  EXPECT_EQ(UdpSource(plain)->AddrPort()->Addr().Zone(), "");
  auto v6 = asio::ip::make_address_v6("fe80::1");
  v6.scope_id(3);
  EXPECT_EQ(UdpSource(asio::ip::udp::endpoint(v6, 53))->AddrPort()->Addr().Zone(), "3");
}

}  // namespace
}  // namespace bk::net::packet
