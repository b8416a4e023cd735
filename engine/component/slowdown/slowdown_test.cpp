/*
 * Checks the delay formula by itself and then the whole failure count, wait and reset cycle of Do.
 * The second test uses a fake clock, so waits end only when the test advances it, and it steps the
 * io_context by hand to look at the state in mid-wait.
 */
#include "engine/component/slowdown/slowdown.h"

#include "engine/common/net/test_util.h"

#include <gtest/gtest.h>

namespace bk::slowdown {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Backoff, ForAttempt) {
  // Zero settings select the defaults 100 ms, 10 s and factor 2, so attempt 3 is 100 * 8 = 800 ms.
  Backoff zero(Duration::zero(), Duration::zero(), 0, false);
  EXPECT_EQ(zero.ForAttempt(0), milliseconds(100));
  EXPECT_EQ(zero.ForAttempt(3), milliseconds(800));
  EXPECT_EQ(zero.ForAttempt(100), seconds(10));
  EXPECT_EQ(zero.ForAttempt(5000), seconds(10));  // beyond int64 nanoseconds
  Backoff same(seconds(2), seconds(2), 2, true);
  // Equal bounds return before the jitter, which makes the result exact.
  EXPECT_EQ(same.ForAttempt(7), seconds(2));
  Backoff jitter(milliseconds(10), seconds(1), 2, true);
  for (int n = 0; n < 10; ++n) {
    for (int i = 0; i < 50; ++i) {
      auto d = jitter.ForAttempt(n);
      EXPECT_GE(d, milliseconds(10));
      // The bound is the delay without jitter: 640 ms for n = 6, then 1 s from n = 7 on, where
      // 1280 ms exceeds the maximum.
      EXPECT_LE(d, std::min<Duration>(milliseconds(10) * (1 << n), seconds(1)));
    }
  }
}

// Eleven failures in a row go at once; from the twelfth on each attempt
// waits; a success resets both counters.
TEST(SlowDown, WaitsAfterElevenFailures) {
  ScopedFakeClock clock;
  boost::asio::io_context io;
  auto s = SlowDown::Default();
  int calls = 0;
  bool fail = true;
  std::function<awaitable<Result<int>>()> op = [&]() -> awaitable<Result<int>> {
    ++calls;
    if (fail) co_return Fail("refused");
    co_return 1;
  };
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(net::testing::RunCo(io, Do<int>(*s, Context::Background(), op)));
  EXPECT_EQ(calls, 11);
  // The eleventh call still saw a count of 10, which is not above the threshold, so no delay has
  // been taken yet.
  EXPECT_EQ(s->backoff().Attempt(), 0);

  std::optional<Result<int>> r;
  boost::asio::co_spawn(io, Do<int>(*s, Context::Background(), op), [&](std::exception_ptr, Result<int> v) { r.emplace(std::move(v)); });
  // An io_context that ran out of work stays stopped until restart; without it poll would return
  // at once.
  io.restart();
  io.poll();
  EXPECT_FALSE(r);  // waiting the first delay (10 ms)
  EXPECT_EQ(calls, 11);
  // Attempt 0 has no room for jitter, so exactly 10 ms is enough.
  clock->Advance(milliseconds(10));
  io.restart();
  io.run();
  ASSERT_TRUE(r);
  EXPECT_EQ(calls, 12);
  EXPECT_EQ(s->backoff().Attempt(), 1);

  fail = false;
  std::optional<Result<int>> ok;
  boost::asio::co_spawn(io, Do<int>(*s, Context::Background(), op), [&](std::exception_ptr, Result<int> v) { ok.emplace(std::move(v)); });
  io.restart();
  io.poll();
  // The second delay is random between 10 and 20 ms; one second covers it in any case.
  clock->Advance(seconds(1));
  io.restart();
  io.run();
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(s->errTimes.load(), 0);
  EXPECT_EQ(s->backoff().Attempt(), 0);

  // A cancelled context ends the wait without an attempt.
  s->errTimes = 20;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  calls = 0;
  auto cancelled = net::testing::RunCo(io, Do<int>(*s, ctx, op));
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace bk::slowdown
