/*
 * Runs batches on a runtime worker and on a local io_context, checking the token limit, the
 * results kept per key and the first recorded failure. The tasks give way by reposting themselves,
 * so they interleave without timers.
 */
#include "engine/common/batch/batch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <thread>

namespace bk::batch {
namespace {

namespace asio = boost::asio;
using async::awaitable;

// Each round queues the coroutine behind the work already waiting on its executor.
awaitable<void> Yield(int times) {
  for (int i = 0; i < times; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(BatchTest, TokenLimitBoundsRunningFunctions) {
  async::Runtime rt(4, 1);
  // All tasks share this one worker's executor, so the peak comes from tasks interleaving in
  // Yield, not from parallel threads.
  auto [b, ctx] = Batch<bool>::New(rt.NextExecutor(), Context::Background(), {WithConcurrencyNum(50)});
  std::atomic<int> running{0}, peak{0}, started{0};
  for (int i = 0; i < 60; ++i) {
    b->Go("url-" + std::to_string(i), [&]() -> awaitable<Result<bool>> {
      int now = ++running;
      int p = peak.load();
      // Raises peak to now unless it is already as high; a failed exchange reloads p for the next
      // check.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      ++started;
      co_await Yield(50);
      --running;
      co_return true;
    });
  }
  b->WaitBlocking();
  EXPECT_EQ(started.load(), 60);
  EXPECT_LE(peak.load(), 50);
  EXPECT_GE(peak.load(), 2);
  EXPECT_EQ(b->Results().size(), 60u);
  EXPECT_FALSE(b->Err());
  EXPECT_FALSE(ctx->Err());
}

TEST(BatchTest, FirstFailureIsRecordedAndCancelsContext) {
  asio::io_context io;
  // Nothing runs before io.run(), and then on this thread alone, so the number of yields decides
  // the order in which tasks finish.
  auto [b, ctx] = Batch<int>::New(io.get_executor(), Context::Background());
  b->Go("a", []() -> awaitable<Result<int>> {
    co_await Yield(1);
    co_return Fail("a failed");
  });
  b->Go("b", []() -> awaitable<Result<int>> {
    co_await Yield(5);
    co_return Fail("b failed");
  });
  b->Go("c", []() -> awaitable<Result<int>> { co_return 3; });
  b->Go("c", []() -> awaitable<Result<int>> {
    co_await Yield(10);
    co_return 4;  // stores last, wins
  });
  io.run();
  auto err = b->Err();
  // The task under "a" fails after one yield and "b" after five, so "a" is recorded; the later
  // failure appears only in the results.
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Key, "a");
  EXPECT_EQ(err->Err.Message(), "a failed");
  EXPECT_TRUE(ctx->Done().stop_requested());
  auto results = b->Results();
  EXPECT_EQ(results.at("b").error().Message(), "b failed");
  EXPECT_EQ(results.at("a").error().Message(), "a failed");
  EXPECT_EQ(results.at("c"), 4);
}

}  // namespace
}  // namespace bk::batch
