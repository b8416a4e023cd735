/*
 * Checks over real loopback UDP sockets that a read which hits its deadline does not lose the
 * datagram that arrives afterwards. Each test sets a deadline already in the past, lets a read
 * time out, sends a datagram and then clears the deadline to collect it. The fake clock never has
 * to move. The first test uses plain reads into caller memory, the second the enhanced form, whose
 * reads return a buffer.
 */
#include "engine/common/net/deadline/conn.h"

#include "engine/common/net/packet/enhance.h"
#include "engine/common/net/packet/udp_conn.h"
#include "engine/common/net/test_util.h"

#include <gtest/gtest.h>

namespace bk::net::deadline {
namespace {

using net::testing::Bytes;
using net::testing::RunCo;
namespace asio = boost::asio;

// Reposts the coroutine to its own executor, so handlers already queued there get a turn before it
// resumes.
asio::awaitable<void> Yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

class PacketDeadlineTest : public ::testing::Test {
 protected:
  // The destructor body runs before the members go, so stopped timer coroutines are done with the
  // fake clock while it still exists.
  ~PacketDeadlineTest() override { DrainTimers(); }
  ScopedFakeClock clock;
  asio::io_context io;
  net::AddrPort lo{net::IpAddr::V4(127, 0, 0, 1), 0};
};

TEST_F(PacketDeadlineTest, TimedOutDatagramReachesNextRead) {
  RunCo(io, [&]() -> net::awaitable<void> {
    auto a = net::packet::UdpConn::Listen(io.get_executor(), lo).value();
    auto b = net::packet::UdpConn::Listen(io.get_executor(), lo).value();
    auto pc = std::make_shared<NetPacketConn>(a);
    // A fresh layer holds no pending read, so wrappers may still read past it.
    EXPECT_FALSE(pc->Enhanced());
    EXPECT_FALSE(pc->NeedAdditionalReadDeadline());
    EXPECT_TRUE(pc->ReaderReplaceable());
    EXPECT_TRUE(pc->SetReadDeadline(clock->Now() - std::chrono::seconds(1)));
    std::vector<std::byte> big(64);
    auto r = co_await pc->ReadFrom(big);
    EXPECT_TRUE(!r && r.error().IsTimeout());
    EXPECT_TRUE(co_await b->WriteTo(Bytes("0123456789"), a->LocalAddr()));
    // Let the background read finish and store the datagram.
    for (int i = 0; i < 50 && !pc->ReaderReplaceable(); i++) co_await Yield();
    EXPECT_TRUE(pc->SetReadDeadline(Time{}));
    EXPECT_FALSE(pc->ReaderReplaceable());
    std::byte small[4];
    // Four bytes of room for a ten-byte datagram: the result must report 4 and still carry the
    // sender's address.
    auto got = co_await pc->ReadFrom(small);
    EXPECT_TRUE(got);
    if (got) {
      // The rest of a longer datagram is dropped.
      EXPECT_EQ(got->n, 4u);
      EXPECT_EQ(got->addr->String(), b->LocalAddr()->String());
    }
    // With the stored datagram handed over, the layer is idle and can be bypassed again.
    EXPECT_TRUE(pc->ReaderReplaceable());
  }());
}

TEST_F(PacketDeadlineTest, EnhancedFormAndMixedReads) {
  RunCo(io, [&]() -> net::awaitable<void> {
    auto a = net::packet::UdpConn::Listen(io.get_executor(), lo).value();
    auto b = net::packet::UdpConn::Listen(io.get_executor(), lo).value();
    auto e = NewEnhancePacketConn(net::packet::NewEnhancePacketConn(a));
    auto* pc = dynamic_cast<NetPacketConn*>(e.get());
    EXPECT_TRUE(pc != nullptr && pc->Enhanced());
    // ASSERT macros contain a plain return, which a coroutine does not allow, so the test leaves
    // by hand.
    if (pc == nullptr) co_return;
    EXPECT_TRUE(pc->SetReadDeadline(clock->Now() - std::chrono::seconds(1)));
    auto r = co_await e->WaitReadFrom();
    EXPECT_TRUE(!r && r.error().IsTimeout());
    EXPECT_TRUE(co_await b->WriteTo(Bytes("pooled"), a->LocalAddr()));
    for (int i = 0; i < 50 && pc->ReaderReplaceable() == false; i++) co_await Yield();
    // A stored result of the other kind waits for its own reader; with
    // the deadline passed the other kind times out.
    std::byte buf[16];
    auto other = co_await e->ReadFrom(buf);
    EXPECT_TRUE(!other && other.error().IsTimeout());
    EXPECT_TRUE(pc->SetReadDeadline(Time{}));
    // The plain read above must not have used up the stored result, so this one gets it without a
    // second send.
    auto d = co_await e->WaitReadFrom();
    EXPECT_TRUE(d);
    if (d) {
      EXPECT_EQ(d->data.View(), "pooled");
      EXPECT_TRUE(d->data.Managed());
    }
  }());
}

}  // namespace
}  // namespace bk::net::deadline
