/*
 * Exercises the stream Conn over connected socket pairs, in wrapper chains and over a connection
 * whose reads finish inline. The deadlines kept by Conn run on a fake clock, while the sockets
 * follow real time, so each test picks its time source to match the layer that should time out.
 * Coroutines share one io_context and wait for each other by yielding until a state becomes
 * visible, not by sleeping.
 */
#include "engine/common/net/deadline/conn.h"

#include "engine/common/net/deadline/pipe.h"
#include "engine/common/net/test_util.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace bk::net::deadline {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using net::testing::Bytes;
using net::testing::RunCo;
using net::testing::TcpPair;
namespace asio = boost::asio;

// Requeues the caller behind work already posted to the executor, so polling loops let the
// background read make progress.
asio::awaitable<void> Yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// A wrapper that admits bypassing for reads.
class PassConn : public net::testing::OpaqueConn {
 public:
  using OpaqueConn::OpaqueConn;
  bool ReaderReplaceable() const override { return true; }
};

class DeadlineConnTest : public ::testing::Test {
 protected:
  // The destructor body runs before the members are destroyed, so the timers are drained while the
  // clock and io still exist.
  ~DeadlineConnTest() override { DrainTimers(); }
  ScopedFakeClock clock;
  asio::io_context io;
};

TEST_F(DeadlineConnTest, NoDeadlineReadsDirectly) {
  RunCo(io, [&]() -> net::awaitable<void> {
    auto [a, b] = co_await TcpPair();
    auto c = std::make_shared<Conn>(a);
    EXPECT_TRUE(c->ReaderReplaceable());
    EXPECT_TRUE(co_await net::WriteAll(*b, Bytes("abc")));
    std::byte buf[8];
    auto r = co_await c->Read(buf);
    EXPECT_EQ(r.value_or(0), 3u);
    // With no deadline set, the read skips the slot and no task is started.
    EXPECT_FALSE(c->BackgroundReadRunning());
  }());
}

// The deadline fires while the peer is silent; bytes that arrive later
// are returned by the next read, before anything newer.
TEST_F(DeadlineConnTest, TimedOutReadKeepsLateDataOnRealTcp) {
  RunCo(io, [&]() -> net::awaitable<void> {
    auto [a, b] = co_await TcpPair();
    auto c = std::make_shared<Conn>(a);
    EXPECT_TRUE(c->SetReadDeadline(clock->Now() + std::chrono::seconds(3)));
    EXPECT_FALSE(c->ReaderReplaceable());
    std::byte buf[16];
    auto reader = [&]() -> net::awaitable<void> {
      auto r = co_await c->Read(buf);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_TRUE(r.error().IsTimeout());
        EXPECT_EQ(r.error().Message(), "i/o timeout");
      }
    };
    // Time moves only once something sleeps on the fake clock; the 3-second step then reaches the
    // deadline exactly.
    auto driver = [&]() -> net::awaitable<void> {
      while (clock->Sleepers() == 0) co_await Yield();
      clock->Advance(std::chrono::seconds(3));
    };
    co_await (reader() && driver());
    // The timeout ended the caller's wait, not the read on the socket, which is still there to
    // take the late bytes.
    EXPECT_TRUE(c->BackgroundReadRunning());
    EXPECT_TRUE(co_await net::WriteAll(*b, Bytes("late")));
    while (c->BackgroundReadRunning()) co_await Yield();
    // Written only after the first result is stored; sent earlier, both texts could fit the task's
    // 16-byte storage and arrive as one read.
    EXPECT_TRUE(co_await net::WriteAll(*b, Bytes("newer")));
    // Without a deadline a read would go directly to the socket, so getting "late" first shows
    // that the slot is looked at before the route is chosen.
    EXPECT_TRUE(c->SetReadDeadline(Time{}));
    auto r = co_await c->Read(buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.value_or(0)), "late");
    auto r2 = co_await c->Read(buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r2.value_or(0)), "newer");
  }());
}

TEST_F(DeadlineConnTest, StoredResultIsHandedOutInParts) {
  RunCo(io, [&]() -> net::awaitable<void> {
    auto [a, b] = co_await TcpPair();
    auto c = std::make_shared<Conn>(a);
    std::vector<std::byte> big(100, std::byte{1});
    std::vector<std::byte> buf(100);
    // A past deadline makes the read below start its 100-byte background read and then fail
    // without any step of the clock.
    EXPECT_TRUE(c->SetReadDeadline(clock->Now() - std::chrono::seconds(1)));
    auto r = co_await c->Read(buf);
    EXPECT_TRUE(!r && r.error().IsTimeout());
    EXPECT_TRUE(co_await net::WriteAll(*b, big));
    while (c->BackgroundReadRunning()) co_await Yield();
    // The task is done, but its 100 bytes are still in the slot and must not be bypassed.
    EXPECT_FALSE(c->ReaderReplaceable());
    EXPECT_TRUE(c->SetReadDeadline(Time{}));
    std::vector<std::size_t> sizes;
    std::byte small[40];
    for (int i = 0; i < 3; i++) sizes.push_back((co_await c->Read(small)).value_or(0));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{40, 40, 20}));
    // The third read took the last 20 bytes, which put the token back, and no deadline is set.
    EXPECT_TRUE(c->ReaderReplaceable());
    // A full buffer takes nothing and leaves the result stored.
    EXPECT_TRUE(c->SetReadDeadline(clock->Now() - std::chrono::seconds(1)));
    (void)co_await c->Read(small);
    // Taken by the background read that the timed-out call above left running.
    EXPECT_TRUE(co_await net::WriteAll(*b, Bytes("q")));
    while (c->BackgroundReadRunning()) co_await Yield();
    buf::Buffer full = buf::NewSize(1);
    full.Write(Bytes("x"));
    // Conn inherits ReadBuffer, which passes the buffer's free room to Read; with no room the copy
    // is min(0, 1) = 0 bytes and "q" stays stored.
    EXPECT_TRUE(co_await c->ReadBuffer(full));
    EXPECT_EQ(full.Len(), 1u);
    EXPECT_FALSE(c->ReaderReplaceable());
  }());
}

TEST_F(DeadlineConnTest, DeadlineDuringDirectReadTurnsToPassThrough) {
  RunCo(io, [&]() -> net::awaitable<void> {
    auto [a, b] = co_await TcpPair();
    auto c = std::make_shared<Conn>(a);
    std::byte buf[4];
    auto reader = [&]() -> net::awaitable<void> {
      auto r = co_await c->Read(buf);
      // The wrapped socket's own deadline ended the read.
      EXPECT_TRUE(!r && r.error().IsTimeout());
    };
    auto setter = [&]() -> net::awaitable<void> {
      // Lets the reader block in its direct read first, so that the deadline finds in_read_
      // raised.
      co_await Yield();
      // The socket runs on real time: a past deadline cancels at once.
      EXPECT_TRUE(c->SetReadDeadline(std::chrono::system_clock::now() - std::chrono::seconds(1)));
      co_return;
    };
    co_await (reader() && setter());
    // True because of the switch to pass-through, which is checked before the stored deadline.
    EXPECT_TRUE(c->ReaderReplaceable());
    // Goes to the socket now; without it the past deadline would still be in force there and fail
    // the next read.
    EXPECT_TRUE(c->SetReadDeadline(Time{}));
    EXPECT_TRUE(co_await net::WriteAll(*b, Bytes("ok")));
    auto r = co_await c->Read(buf);
    EXPECT_EQ(r.value_or(0), 2u);
    EXPECT_FALSE(c->BackgroundReadRunning());
  }());
}

TEST_F(DeadlineConnTest, ChainTests) {
  auto [p1, p2] = Pipe();
  net::ConnPtr wrapped_pipe = std::make_shared<PassConn>(p1);
  EXPECT_TRUE(IsPipe(p1.get()));
  EXPECT_TRUE(IsPipe(wrapped_pipe.get()));
  // This wrapper does not admit bypassing, so the search ends at it and never sees the pipe.
  EXPECT_FALSE(IsPipe(std::make_shared<net::testing::OpaqueConn>(p1).get()));

  auto c = std::make_shared<Conn>(p2);
  EXPECT_TRUE(IsConn(c.get()));
  auto around = std::make_shared<PassConn>(c);
  // An idle Conn without deadline lets the search pass through it.
  EXPECT_FALSE(IsConn(around.get()));
  EXPECT_TRUE(c->SetReadDeadline(clock->Now() + std::chrono::hours(1)));
  // The deadline makes c itself not replaceable, so the walk from the wrapper stops there.
  EXPECT_TRUE(IsConn(around.get()));
  EXPECT_TRUE(c->SetReadDeadline(Time{}));
}

}  // namespace
}  // namespace bk::net::deadline

namespace bk::net::deadline {
namespace {

// A connection whose reads complete at once, without suspending.
class ReadyConn : public net::Conn {
 public:
  net::awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override {
    // Writes without a size check, so callers must pass at least one byte of room.
    b[0] = std::byte{42};
    co_return 1;
  }
  net::awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Status Close() override { return Ok(); }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(Time) override { return Ok(); }
  Status SetWriteDeadline(Time) override { return Ok(); }
};

// The task may run to its end inside co_spawn, where Store locks the slot's mutex. That mutex is
// not recursive, so Read has to let go of it before starting the task.
TEST(DeadlineConnInline, BackgroundReadThatCompletesAtOnceDoesNotDeadlock) {
  ScopedFakeClock clock;
  asio::io_context io;
  auto c = NewConn(std::make_shared<ReadyConn>());
  ASSERT_TRUE(c->SetReadDeadline(clock->Now() + std::chrono::seconds(30)));
  std::byte b[4];
  auto r = RunCo(io, c->Read(b));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(b[0], std::byte{42});
  // The clock was never advanced to the 30-second deadline, so its timer is drained before the
  // local clock goes away.
  DrainTimers();
}

}  // namespace
}  // namespace bk::net::deadline
