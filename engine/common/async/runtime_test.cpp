/*
 * Exercises the runtime, the async mutex and the channel on real worker threads. Each test starts
 * coroutines with Spawn that capture the test's locals by reference, then blocks on a future until
 * a coroutine sets the matching promise. A coroutine that never sets its promise therefore hangs
 * the test instead of failing it.
 */
#include "engine/common/async/channel.h"
#include <set>
#include "engine/common/async/mutex.h"
#include "engine/common/async/runtime.h"

#include <gtest/gtest.h>

#include <future>

namespace bk::async {
namespace {

TEST(Runtime, SpreadsOverWorkersAndRunsBlockingWork) {
  Runtime rt(3, 2);
  EXPECT_EQ(rt.Size(), 3u);
  std::set<asio::io_context*> seen;
  // Six calls over three workers make two full rounds, so the set ends up with each worker once.
  for (int i = 0; i < 6; ++i) seen.insert(&rt.Next());
  EXPECT_EQ(seen.size(), 3u);

  std::promise<std::pair<int, bool>> p;
  auto& worker = rt.Next();
  Spawn(worker, [&]() -> awaitable<void> {
    int v = co_await RunBlocking([] { return 41 + 1; }, rt.Blocking());
    // Resumed on the worker it started on, not on the blocking pool.
    p.set_value({v, worker.get_executor().running_in_this_thread()});
  });
  auto [v, same] = p.get_future().get();
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(same);
}

TEST(Runtime, BlockingExceptionReachesCaller) {
  Runtime rt(1, 1);
  std::promise<std::string> p;
  Spawn(rt.Next(), [&]() -> awaitable<void> {
    try {
      // The explicit int return type is needed because a lambda that only throws would otherwise
      // be deduced as void and take the other branch of RunBlocking.
      co_await RunBlocking([]() -> int { throw std::runtime_error("disk gone"); }, rt.Blocking());
      p.set_value("no exception");
    } catch (const std::exception& e) {
      p.set_value(e.what());
    }
  });
  EXPECT_EQ(p.get_future().get(), "disk gone");
}

TEST(AsyncMutex, HeldAcrossAwaitsExcludesOthers) {
  Runtime rt(4, 1);
  AsyncMutex mu(rt.Next().get_executor());
  std::atomic<int> inside{0}, maxInside{0}, done{0};
  std::promise<void> all;
  constexpr int kTasks = 64;
  for (int i = 0; i < kTasks; ++i) {
    Spawn(rt.Next(), [&]() -> awaitable<void> {
      auto g = co_await mu.Lock();
      int now = ++inside;
      maxInside = std::max(maxInside.load(), now);
      // Suspends the holder without blocking its worker, so the other tasks get a chance to enter
      // while the lock is held.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(50));
      co_await t.async_wait(asio::use_awaitable);
      --inside;
      g.Unlock();
      // The atomic increment yields 64 for one task only, so the promise is set once; a second
      // set_value would throw.
      if (++done == kTasks) all.set_value();
    });
  }
  all.get_future().wait();
  EXPECT_EQ(maxInside.load(), 1);
  EXPECT_TRUE(mu.TryLock().Owns());
}

TEST(Channel, DeliversInOrderAndEndsOnClose) {
  Runtime rt(2, 1);
  Channel<int> ch(rt.Next().get_executor(), 4);
  std::promise<std::vector<int>> got;
  Spawn(rt.Next(), [&]() -> awaitable<void> {
    std::vector<int> v;
    while (auto x = co_await ch.Receive()) v.push_back(*x);
    got.set_value(v);
  });
  Spawn(rt.Next(), [&]() -> awaitable<void> {
    for (int i = 0; i < 100; ++i) co_await ch.Send(i);
    // Values still queued at this point must reach the receiver, whose loop ends on the empty
    // result that follows them.
    ch.Close();
  });
  auto v = got.get_future().get();
  ASSERT_EQ(v.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(v[i], i);
  EXPECT_FALSE(ch.TrySend(1));
}

}  // namespace
}  // namespace bk::async
