/*
 * Checks deadlines, close and half-close on real loopback pairs. Within a test the steps share one
 * pair and build on the state left before, such as a deadline still in the past, so their order
 * matters.
 */
#include "engine/common/net/tcp_conn.h"

#include "engine/common/net/test_util.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace bk::net {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::Bytes;
using testing::RunCo;
using testing::TcpPair;
namespace asio = boost::asio;

// Posting puts the caller behind work already queued, which lets the other coroutine reach its
// pending read first.
asio::awaitable<void> Yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(TcpConn, DeadlinesActOnWaitingReads) {
  asio::io_context io;
  RunCo(io, [&]() -> awaitable<void> {
    auto [a, b] = co_await TcpPair();
    std::byte buf[8];
    // A far deadline moved into the past wakes the read that waits.
    EXPECT_TRUE(a->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::hours(1)));
    auto reader = [&]() -> awaitable<void> {
      auto r = co_await a->Read(buf);
      EXPECT_TRUE(!r && r.error().IsTimeout());
      if (!r) {
        // The timeout must still carry the operation's details, not just the bare deadline error.
        EXPECT_NE(r.error().As<OpError>(), nullptr);
      }
    };
    auto mover = [&]() -> awaitable<void> {
      co_await Yield();
      EXPECT_TRUE(a->SetReadDeadline(std::chrono::system_clock::now() - std::chrono::seconds(1)));
    };
    co_await (reader() && mover());
    // Still past: fails at once. Cleared: reads work and no data was lost.
    auto again = co_await a->Read(buf);
    // A passed deadline stays in force until it is changed, so this read fails before it touches
    // the socket.
    EXPECT_TRUE(!again && again.error().IsTimeout());
    EXPECT_TRUE(co_await WriteAll(*b, Bytes("kept")));
    EXPECT_TRUE(a->SetReadDeadline(Time{}));
    auto ok = co_await a->Read(buf);
    // The 4 bytes were sent while the deadline was past and stayed in the socket until it was
    // cleared.
    EXPECT_EQ(ok.value_or(0), 4u);
    // Close wakes a pending read with the closed error.
    auto closing = [&]() -> awaitable<void> {
      auto r = co_await a->Read(buf);
      EXPECT_TRUE(!r && r.error().Is(ErrNetClosed()));
    };
    auto closer = [&]() -> awaitable<void> {
      co_await Yield();
      (void)a->Close();
    };
    co_await (closing() && closer());
    // The peer sees the end of the stream.
    auto eof = co_await b->Read(buf);
    EXPECT_TRUE(!eof && eof.error().Is(ErrEOF()));
  }());
}

TEST(TcpConn, AddressesAndHalfClose) {
  asio::io_context io;
  RunCo(io, [&]() -> awaitable<void> {
    auto [a, b] = co_await TcpPair();
    EXPECT_EQ(a->LocalAddr()->String(), b->RemoteAddr()->String());
    EXPECT_EQ(a->RemoteAddr()->Network(), "tcp");
    auto cw = a->CloseWrite();
    // The outer check asks whether half-closing is supported, the inner one whether it succeeded.
    EXPECT_TRUE(cw.has_value() && cw->has_value());
    std::byte buf[4];
    auto eof = co_await b->Read(buf);
    EXPECT_TRUE(!eof && eof.error().Is(ErrEOF()));
    // Only a's sending side is shut, so b can still write to it.
    EXPECT_TRUE(co_await WriteAll(*b, Bytes("back")));
    auto r = co_await a->Read(buf);
    EXPECT_EQ(r.value_or(0), 4u);
  }());
}

}  // namespace
}  // namespace bk::net
