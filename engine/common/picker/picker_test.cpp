/*
 * Runs pickers on a single-threaded io_context with a fake clock, so the order of tasks and the
 * passing of time are under the test's control. Tasks are started with Go, a coroutine awaits the
 * result, and io.run() drives both to the end. Tasks that must finish later either post themselves
 * once or poll the context until it is cancelled.
 */
#include "engine/common/picker/picker.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace bk::picker {
namespace {

namespace asio = boost::asio;
using async::awaitable;
using namespace std::chrono_literals;

struct Fixture : ::testing::Test {
  ScopedFakeClock clock;
  asio::io_context io;
  template <class F>
  void Start(F f) {
    // Rethrowing lets an exception from the coroutine come out of io.run() instead of being lost.
    asio::co_spawn(io, std::move(f), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
};

using PickerTest = Fixture;

// Waits until ctx is cancelled, then reports err.
awaitable<Result<int>> FailWhenDone(ContextPtr ctx, std::string err) {
  while (!ctx->Done().stop_requested()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return Fail(err);
}

TEST_F(PickerTest, FirstSuccessWinsAndCancelsOthers) {
  auto [p, ctx] = Picker<int>::WithTimeout(io.get_executor(), Context::Background(), 5s);
  bool slow_done = false;
  // Fails only after the second task has won and cancelled the context. Its error is still
  // recorded, because Go keeps the first failure whether or not there is a result.
  p->Go([ctx = ctx]() -> awaitable<Result<int>> { return FailWhenDone(ctx, "slow nameserver"); });
  p->Go([]() -> awaitable<Result<int>> { co_return 1; });
  p->Go([&]() -> awaitable<Result<int>> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    slow_done = true;
    co_return 2;  // a later success is dropped
  });
  int got = -1;
  Start([&, p = p]() -> awaitable<void> { got = co_await p->Wait(); });
  io.run();
  EXPECT_EQ(got, 1);
  EXPECT_TRUE(slow_done);  // Wait waited for it
  EXPECT_TRUE(ctx->Err().has_value());
  ASSERT_TRUE(p->Error());
  EXPECT_EQ(p->Error()->Message(), "slow nameserver");
}

TEST_F(PickerTest, AllFailGivesZeroAndFirstFailure) {
  auto [p, ctx] = Picker<std::string>::WithTimeout(io.get_executor(), Context::Background(), 5s);
  p->Go([]() -> awaitable<Result<std::string>> { co_return Fail("first"); });
  p->Go([]() -> awaitable<Result<std::string>> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return Fail("second");
  });
  // Starts as something other than the empty string, so the check proves that Wait really
  // delivered the zero value.
  std::string got = "unset";
  Start([&, p = p]() -> awaitable<void> { got = co_await p->Wait(); });
  io.run();
  EXPECT_EQ(got, "");
  ASSERT_TRUE(p->Error());
  EXPECT_EQ(p->Error()->Message(), "first");
}

TEST_F(PickerTest, NoTasksReturnsAtOnceAndCancels) {
  auto [p, ctx] = Picker<int>::WithTimeout(io.get_executor(), Context::Background(), 5s);
  EXPECT_EQ(p->WaitBlocking(), 0);
  EXPECT_TRUE(ctx->Done().stop_requested());
  p->Close();  // idempotent
  // WaitBlocking has posted the timer's stop signal to this executor; running it lets the signal
  // be delivered.
  io.run();
}

TEST_F(PickerTest, TimeoutEndsTheContextForEveryTask) {
  auto [p, ctx] = Picker<int>::WithTimeout(io.get_executor(), Context::Background(), 3s);
  for (int i = 0; i < 3; ++i) p->Go([ctx = ctx]() -> awaitable<Result<int>> { return FailWhenDone(ctx, "timeout"); });
  bool returned = false;
  Start([&, p = p]() -> awaitable<void> {
    co_await p->Wait();
    returned = true;
  });
  // Let the tasks and the timer start, then move time past the timeout.
  for (int i = 0; i < 100 && clock->Sleepers() == 0; ++i) io.poll_one();
  // The one sleeper is the picker's timer. The tasks repost themselves rather than sleep, which is
  // also why io.run() could not be used before time moves.
  ASSERT_EQ(clock->Sleepers(), 1u);
  EXPECT_FALSE(returned);
  // Wakes the timer, which asks the context for its error and so ends it; the tasks then see the
  // stop request, fail, and let Wait return.
  clock->Advance(3s);
  io.run();
  EXPECT_TRUE(returned);
  ASSERT_TRUE(ctx->Err());
  EXPECT_TRUE(ctx->Err()->IsTimeout());
}

}  // namespace
}  // namespace bk::picker
