/*
 * Tests Single through both entry points: coroutine tasks on a one-thread event loop, and plain
 * functions through DoBlocking. In the loop tests a Latch holds the first call open while later
 * tasks join it, and a handler queued after those tasks opens it. Tests that depend on an
 * outcome's age advance a fake clock by hand, so the ages are exact.
 */
#include "engine/common/singledo/singledo.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace bk::singledo {
namespace {

namespace asio = boost::asio;
using async::awaitable;
using namespace std::chrono_literals;

// Queues tasks on one thread. An exception that leaves a task is rethrown in the completion
// handler and so comes out of Run.
struct Loop {
  asio::io_context io;
  template <class F>
  void Start(F f) {
    asio::co_spawn(io, std::move(f), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  void Run() {
    // run leaves the context stopped once the work is used up, so a second Run needs restart
    // first.
    io.restart();
    io.run();
  }
};

TEST(SingleTest, ZeroWindowStillSharesRunningCall) {
  Loop loop;
  Single<int> s(0s);
  singleflight::Latch gate(1);
  int runs = 0;
  std::vector<Outcome<int>> got;
  auto fn = [&]() -> awaitable<Result<int>> {
    ++runs;
    co_await gate.Wait();
    co_return runs;
  };
  for (int i = 0; i < 3; ++i) loop.Start([&]() -> awaitable<void> { got.push_back(co_await s.Do(fn)); });
  asio::post(loop.io, [&] { gate.Done(); });
  loop.Run();
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(got.size(), 3u);
  // The leader pushes its outcome before the posted wakeups of the waiters run, so it is got[0].
  EXPECT_FALSE(got[0].shared);
  EXPECT_TRUE(got[1].shared);
  EXPECT_TRUE(got[2].shared);
  loop.Start([&]() -> awaitable<void> { co_await s.Do(fn); });
  loop.Run();
  EXPECT_EQ(runs, 2);  // nothing remembered with a zero window
}

TEST(SingleTest, OutcomeIsReusedInsideTheWindowFailuresToo) {
  ScopedFakeClock clock;
  Single<int> s(10s);
  int runs = 0;
  auto fail = [&]() -> Result<int> {
    ++runs;
    return Fail("no interfaces");
  };
  auto a = s.DoBlocking(fail);
  EXPECT_FALSE(a.value);
  EXPECT_FALSE(a.shared);
  clock->Advance(9s);
  auto b = s.DoBlocking(fail);
  EXPECT_TRUE(b.shared);
  EXPECT_EQ(b.value.error().Message(), "no interfaces");
  EXPECT_EQ(runs, 1);
  // The age is now 9 s + 1 s = 10 s; the window check is a strict less-than, so the outcome has
  // expired.
  clock->Advance(1s);
  s.DoBlocking(fail);
  EXPECT_EQ(runs, 2);
}

TEST(SingleTest, ResetDuringRunningCall) {
  ScopedFakeClock clock;
  Loop loop;
  Single<int> s(1h);
  singleflight::Latch gate(1);
  int runs = 0;
  std::vector<int> got;
  auto fn = [&]() -> awaitable<Result<int>> {
    int mine = ++runs;
    if (mine == 1) co_await gate.Wait();
    co_return mine;
  };
  loop.Start([&]() -> awaitable<void> { got.push_back(*(co_await s.Do(fn)).value); });
  loop.Start([&]() -> awaitable<void> { got.push_back(*(co_await s.Do(fn)).value); });
  // Runs after both tasks have joined. Reset empties the slot, but the tasks hold the call itself
  // and still get 1.
  asio::post(loop.io, [&] {
    s.Reset();
    gate.Done();
  });
  loop.Run();
  EXPECT_EQ(got, (std::vector<int>{1, 1}));
  // The reset call's outcome was not remembered.
  auto o = s.DoBlocking([&]() -> Result<int> { return ++runs; });
  EXPECT_EQ(o.value, 2);
  EXPECT_FALSE(o.shared);
}

TEST(SingleTest, ForgetAfter) {
  ScopedFakeClock clock;
  Single<std::string> s(10s);
  int runs = 0;
  auto fn = [&]() -> Result<std::string> {
    ++runs;
    return std::string("fastest");
  };
  s.DoBlocking(fn);
  clock->Advance(500ms);
  s.ForgetAfter(1s, [](const std::string&) { return true; });  // too young
  s.DoBlocking(fn);
  EXPECT_EQ(runs, 1);
  clock->Advance(1s);
  // The outcome is now 0.5 s + 1 s = 1.5 s old, so the age check passes and the test function
  // decides.
  s.ForgetAfter(1s, [](const std::string&) { return false; });  // test says keep
  s.DoBlocking(fn);
  EXPECT_EQ(runs, 1);
  s.ForgetAfter(1s, [](const std::string& v) { return v == "fastest"; });
  s.DoBlocking(fn);
  EXPECT_EQ(runs, 2);
}

TEST(SingleTest, ThrowingFunctionReachesWaitersAndIsNotRemembered) {
  Loop loop;
  Single<int> s(1h);
  singleflight::Latch gate(1);
  int caught = 0;
  for (int i = 0; i < 2; ++i) {
    loop.Start([&]() -> awaitable<void> {
      try {
        co_await s.Do([&]() -> awaitable<Result<int>> {
          co_await gate.Wait();
          throw std::runtime_error("bad");
        });
      } catch (const std::runtime_error&) {
        ++caught;
      }
    });
  }
  asio::post(loop.io, [&] { gate.Done(); });
  loop.Run();
  EXPECT_EQ(caught, 2);
  // The failed call left neither a running call nor an outcome behind, so 3 comes from a fresh
  // run.
  EXPECT_EQ(s.DoBlocking([]() -> Result<int> { return 3; }).value, 3);
}

}  // namespace
}  // namespace bk::singledo
