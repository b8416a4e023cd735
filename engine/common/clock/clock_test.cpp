/*
 * Tests the fake clock's sleep, wake and cancel paths and the switching of the default clock.
 * Sleeping coroutines run on a local io_context: poll() runs what is ready and returns even while
 * a sleeper is pending, whereas run() goes on until no work is left. The advance test therefore
 * polls to let the task fall asleep, moves the clock, and polls again to deliver the wake-up.
 */
#include "engine/common/clock/clock.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace bk {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(FakeClock, SleepWakesOnlyWhenAdvancedPastDeadline) {
  FakeClock clock;
  asio::io_context io;
  int woke = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await clock.Sleep(std::chrono::hours(24)));
    ++woke;
  }, asio::detached);
  io.poll();
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(std::chrono::hours(23));
  io.poll();
  EXPECT_EQ(woke, 0);
  SysTime before = clock.Now();
  // 23 h + 1 h reaches the 24 h deadline exactly, which is enough to wake.
  clock.Advance(std::chrono::hours(1));
  // Advance only posts the wake-up; the coroutine resumes in this poll.
  io.poll();
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(clock.Now() - before, std::chrono::hours(1));
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(FakeClock, CancelledSleepReportsFalseAndUnregisters) {
  FakeClock clock;
  asio::io_context io;
  std::optional<bool> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer quick(io, std::chrono::milliseconds(1));
    // The fake clock is not advanced, so the real 1 ms timer finishes first and the operator
    // cancels the sleep.
    auto r = co_await (clock.Sleep(std::chrono::seconds(60)) ||
                       quick.async_wait(asio::as_tuple(asio::use_awaitable)));
    result = r.index() == 0 ? std::get<0>(r) : false;
  }, asio::detached);
  io.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(SystemClock, ZeroSleepReturnsAtOnce) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    done = co_await SystemClock().Sleep(Duration::zero());
  }, asio::detached);
  io.run();
  EXPECT_TRUE(done);
}

TEST(DefaultClock, ScopedFakeIsInstalledAndRemoved) {
  {
    ScopedFakeClock fake;
    EXPECT_EQ(&DefaultClock(), &*fake);
  }
  EXPECT_EQ(&DefaultClock(), &SystemClock());
}

}  // namespace
}  // namespace bk
