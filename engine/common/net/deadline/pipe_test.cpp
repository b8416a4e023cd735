/*
 * Runs both ends of a pipe as coroutines on one io_context and checks how writes split over reads,
 * how deadlines and closing end a wait, and how read buffers are sized. Calls that need each other
 * are joined with &&, which finishes when both sides have, since a lone Write or Read would wait
 * for its peer. Time comes from a fake clock, but the timers run on their own thread. Tests
 * therefore poll for sleeping timers before they advance it.
 */
#include "engine/common/net/deadline/pipe.h"

#include "engine/common/net/test_util.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace bk::net::deadline {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using net::testing::Bytes;
using net::testing::RunCo;
namespace asio = boost::asio;

// Goes to the back of the executor's queue, so the other coroutines of a test can run up to their
// next wait.
asio::awaitable<void> Yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Waits until n timers sleep on the fake clock.
asio::awaitable<void> WaitSleepers(FakeClock& c, std::size_t n) {
  while (c.Sleepers() < n) co_await Yield();
}

class PipeTest : public ::testing::Test {
 protected:
  // Timers stopped by the pipe ends may still be finishing on the timer thread; draining here,
  // before the members are destroyed, keeps the fake clock alive for them.
  ~PipeTest() override { DrainTimers(); }
  ScopedFakeClock clock;
  asio::io_context io;
};

TEST_F(PipeTest, WriteSpreadsOverReads) {
  auto [a, b] = Pipe();
  // The lambda is a temporary that lives until RunCo returns, so the coroutine can use its
  // captures throughout.
  RunCo(io, [&]() -> net::awaitable<void> {
    std::vector<std::size_t> sizes;
    Result<std::size_t> wrote = 0;
    auto writer = [&]() -> net::awaitable<void> { wrote = co_await a->Write(Bytes("0123456789")); };
    auto reader = [&]() -> net::awaitable<void> {
      std::byte buf[4];
      std::string got;
      while (got.size() < 10) {
        auto r = co_await b->Read(buf);
        EXPECT_TRUE(r);
        // Leaves the loop on an error, as got would stop growing and the loop would never end.
        if (!r) co_return;
        sizes.push_back(*r);
        got.append(reinterpret_cast<char*>(buf), *r);
      }
      EXPECT_EQ(got, "0123456789");
    };
    co_await (writer() && reader());
    // One write of 10 bytes meets a 4-byte buffer: two full reads, then the last 2. The write
    // reports the sum, not its last piece.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 2}));
    EXPECT_EQ(wrote.value_or(0), 10u);
  }());
}

TEST_F(PipeTest, EmptyReadsAndWrites) {
  auto [a, b] = Pipe();
  RunCo(io, [&]() -> net::awaitable<void> {
    auto zero = [&]() -> net::awaitable<void> {
      auto w = co_await a->Write({});
      // The fallback 99 tells an error apart from a genuine count of 0.
      EXPECT_EQ(w.value_or(99), 0u);
    };
    auto take = [&]() -> net::awaitable<void> {
      std::byte one[1];
      auto r = co_await b->Read(one);
      EXPECT_EQ(r.value_or(99), 0u);
      // An empty buffer takes a piece and consumes nothing; the writer
      // offers the same bytes again.
      auto e = co_await b->Read({});
      EXPECT_EQ(e.value_or(99), 0u);
      auto x = co_await b->Read(one);
      EXPECT_EQ(x.value_or(0), 1u);
      EXPECT_EQ(one[0], std::byte{'z'});
    };
    auto later = [&]() -> net::awaitable<void> {
      // The two turns let the empty write claim the direction first; otherwise the first read
      // could get the z instead of the empty piece.
      co_await Yield();
      co_await Yield();
      EXPECT_TRUE(co_await a->Write(Bytes("z")));
    };
    co_await (zero() && take() && later());
  }());
}

TEST_F(PipeTest, ReadDeadlines) {
  auto [a, b] = Pipe();
  RunCo(io, [&]() -> net::awaitable<void> {
    std::byte buf[8];
    // Past deadline: fails at once, wrapped, and reports a time-out.
    EXPECT_TRUE(b->SetReadDeadline(clock->Now() - std::chrono::seconds(1)));
    auto r = co_await b->Read(buf);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().IsTimeout());
      EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
      // The time-out arrives wrapped, yet IsTimeout and Is still see through to the cause.
      EXPECT_NE(r.error().As<net::OpError>(), nullptr);
    }
    // Cleared after firing: reads block normally again.
    EXPECT_TRUE(b->SetReadDeadline(Time{}));
    auto rd = [&]() -> net::awaitable<void> {
      auto x = co_await b->Read(buf);
      EXPECT_EQ(x.value_or(0), 2u);
    };
    auto wr = [&]() -> net::awaitable<void> {
      // Lets the read start waiting first, so the write has to wake it through its registered
      // waker.
      co_await Yield();
      EXPECT_TRUE(co_await a->Write(Bytes("hi")));
    };
    co_await (rd() && wr());

    // A waiting read wakes when its deadline passes; moving the deadline
    // later keeps it waiting until the new time.
    EXPECT_TRUE(b->SetReadDeadline(clock->Now() + std::chrono::seconds(5)));
    bool done = false;
    auto waiting = [&]() -> net::awaitable<void> {
      auto x = co_await b->Read(buf);
      EXPECT_FALSE(x);
      if (!x) {
        EXPECT_TRUE(x.error().IsTimeout());
      }
      done = true;
    };
    auto driver = [&]() -> net::awaitable<void> {
      co_await WaitSleepers(*clock, 1);
      // With the start at 0 s, the deadline moves from 5 s to 10 s. Advancing to 6 s passes only
      // the old one, so the read must still be waiting; advancing to 11 s passes the new one.
      EXPECT_TRUE(b->SetReadDeadline(clock->Now() + std::chrono::seconds(10)));
      clock->Advance(std::chrono::seconds(6));
      // Gives a wrong wake-up time to show itself before done is checked.
      for (int i = 0; i < 20; i++) co_await Yield();
      EXPECT_FALSE(done);
      co_await WaitSleepers(*clock, 1);
      clock->Advance(std::chrono::seconds(5));
      while (!done) co_await Yield();
    };
    co_await (waiting() && driver());
  }());
}

TEST_F(PipeTest, WriteDeadlineReturnsPromptly) {
  auto [a, b] = Pipe();
  RunCo(io, [&]() -> net::awaitable<void> {
    // A deadline already passed fails the write before it offers anything, so no reader is needed.
    EXPECT_TRUE(a->SetWriteDeadline(clock->Now() - std::chrono::seconds(1)));
    auto w = co_await a->Write(Bytes("x"));
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_TRUE(w.error().IsTimeout());
    }
    EXPECT_TRUE(a->SetWriteDeadline(clock->Now() + std::chrono::seconds(1)));
    // Nobody reads from b, so this write can end only through its deadline: set 1 s ahead, then
    // passed by a 2 s step.
    auto blocked = [&]() -> net::awaitable<void> {
      auto x = co_await a->Write(Bytes("x"));
      EXPECT_FALSE(x);
    };
    auto driver = [&]() -> net::awaitable<void> {
      co_await WaitSleepers(*clock, 1);
      clock->Advance(std::chrono::seconds(2));
    };
    co_await (blocked() && driver());
  }());
}

TEST_F(PipeTest, CloseTable) {
  auto [a, b] = Pipe();
  RunCo(io, [&]() -> net::awaitable<void> {
    std::byte buf[4];
    bool woke = false;
    auto pending = [&]() -> net::awaitable<void> {
      auto r = co_await b->Read(buf);
      EXPECT_TRUE(!r && r.error().Is(ErrEOF()));
      woke = true;
    };
    auto closer = [&]() -> net::awaitable<void> {
      // Lets the read on b begin waiting, so the close has to wake it rather than be found on
      // entry.
      co_await Yield();
      EXPECT_TRUE(a->Close());
      // Closing twice is allowed and reports success again.
      EXPECT_TRUE(a->Close());
      co_return;
    };
    co_await (pending() && closer());
    EXPECT_TRUE(woke);
    // After a closes, its own read reports a closed pipe, while b reads end of stream. Writing
    // from b fails as closed, and neither end accepts a deadline, not even a clearing one.
    auto r1 = co_await a->Read(buf);
    EXPECT_EQ(r1.error().Message(), "io: read/write on closed pipe");
    EXPECT_EQ(r1.error().As<net::OpError>(), nullptr);
    auto r2 = co_await b->Read(buf);
    EXPECT_EQ(r2.error().Message(), "EOF");
    auto w2 = co_await b->Write(Bytes("x"));
    EXPECT_TRUE(w2.error().Is(ErrClosedPipe()));
    EXPECT_TRUE(a->SetDeadline(Time{}).error().Is(ErrClosedPipe()));
    EXPECT_TRUE(b->SetReadDeadline(Time{}).error().Is(ErrClosedPipe()));
  }());
  // The addresses do not depend on the pipe being open.
  EXPECT_EQ(a->LocalAddr()->Network(), "pipe");
  EXPECT_EQ(b->RemoteAddr()->String(), "pipe");
}

TEST_F(PipeTest, WaitReadBufferSizes) {
  auto [a, b] = Pipe();
  RunCo(io, [&]() -> net::awaitable<void> {
    std::vector<std::byte> big(40000, std::byte{7});
    std::vector<std::size_t> lens;
    auto w = [&]() -> net::awaitable<void> { EXPECT_TRUE(co_await a->Write(big)); };
    auto r = [&]() -> net::awaitable<void> {
      std::size_t got = 0;
      while (got < big.size()) {
        auto x = co_await b->WaitReadBuffer();
        EXPECT_TRUE(x);
        if (!x) co_return;
        // Capacity stays at the full default size even for the shorter second buffer.
        EXPECT_EQ(x->Cap(), 32768u);
        lens.push_back(x->Len());
        got += x->Len();
      }
    };
    co_await (w() && r());
    // 40000 bytes fill one buffer of 32768 and leave 7232 for the next.
    EXPECT_EQ(lens, (std::vector<std::size_t>{32768, 40000 - 32768}));

    // Capacity becomes 8 + 100 + 4 = 112, and data starts at offset 8. The 200 bytes written
    // arrive as two pieces of 100, so the rear 4 bytes stay free.
    b->InitializeReadWaiter({.front_headroom = 8, .rear_headroom = 4, .mtu = 100});
    auto w2 = [&]() -> net::awaitable<void> { EXPECT_TRUE(co_await a->Write(std::span(big).first(200))); };
    auto r2 = [&]() -> net::awaitable<void> {
      auto x = co_await b->WaitReadBuffer();
      EXPECT_TRUE(x);
      if (!x) co_return;
      EXPECT_EQ(x->Start(), 8u);
      EXPECT_EQ(x->Len(), 100u);
      EXPECT_EQ(x->Cap(), 112u);
      auto y = co_await b->WaitReadBuffer();
      EXPECT_EQ(y.value().Len(), 100u);
    };
    co_await (w2() && r2());
  }());
}

}  // namespace
}  // namespace bk::net::deadline
