/*
 * Tests Group and the Latch it waits on. Several tests queue tasks on a one-thread loop: the first
 * task to ask for a key runs the function and stops at a closed Latch, later tasks join its call,
 * and a handler posted after them opens the latch. Counters in the functions show how often they
 * ran. The blocking and latch tests use real threads, where the order of arrival is open.
 */
#include "engine/common/singleflight/singleflight.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace bk::singleflight {
namespace {

namespace asio = boost::asio;
using async::awaitable;

// Runs tasks on one thread in the order they were started, so that every
// caller has joined before a posted gate opens.
struct Loop {
  asio::io_context io;
  template <class F>
  void Start(F f) {
    // Without the rethrow an exception that ends a task would be lost; with it, the exception
    // leaves Run.
    asio::co_spawn(io, std::move(f), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  // run leaves the context stopped when no work remains, so a test that calls Run twice must call
  // io.restart in between.
  void Run() { io.run(); }
};

TEST(GroupTest, ConcurrentCallersShareOneCall) {
  Loop loop;
  Group<int> g;
  Latch gate(1);
  int runs = 0;
  std::vector<Outcome<int>> got;
  auto fn = [&]() -> awaitable<Result<int>> {
    ++runs;
    co_await gate.Wait();
    co_return 42;
  };
  for (int i = 0; i < 5; ++i) {
    loop.Start([&]() -> awaitable<void> { got.push_back(co_await g.Do("k", fn)); });
  }
  asio::post(loop.io, [&] { gate.Done(); });
  loop.Run();
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(got.size(), 5u);
  for (auto& o : got) {
    EXPECT_EQ(o.value, 42);
    EXPECT_TRUE(o.shared);  // the leader too, since others joined
  }

  // Alone, the leader reports not shared, and the key is free again.
  loop.io.restart();
  loop.Start([&]() -> awaitable<void> {
    auto o = co_await g.Do("k", []() -> awaitable<Result<int>> { co_return 7; });
    EXPECT_EQ(o.value, 7);
    EXPECT_FALSE(o.shared);
  });
  loop.Run();
}

TEST(GroupTest, ErrorsReachEveryCallerUnchanged) {
  Loop loop;
  Group<int> g;
  Error boom("dial failed");
  Latch gate(1);
  int checked = 0;
  for (int i = 0; i < 3; ++i) {
    loop.Start([&]() -> awaitable<void> {
      auto o = co_await g.Do("k", [&]() -> awaitable<Result<int>> {
        co_await gate.Wait();
        co_return Fail(boom);
      });
      EXPECT_FALSE(o.value);
      // Each caller gets a copy of the one stored Result, so the error still matches boom.
      EXPECT_TRUE(o.value.error().Is(boom));
      ++checked;
    });
  }
  asio::post(loop.io, [&] { gate.Done(); });
  loop.Run();
  EXPECT_EQ(checked, 3);
}

TEST(GroupTest, StoreResultAnswersLaterCallers) {
  Loop loop;
  Group<std::string> g(true);
  int runs = 0;
  auto fn = [&]() -> awaitable<Result<std::string>> {
    ++runs;
    co_return std::string("geosite:cn");
  };
  loop.Start([&]() -> awaitable<void> {
    auto a = co_await g.Do("cn", fn);
    EXPECT_FALSE(a.shared);
    // The finished call is still in the map: this caller joins it, finds its latch open and
    // returns without running fn.
    auto b = co_await g.Do("cn", fn);
    EXPECT_TRUE(b.shared);
    EXPECT_EQ(b.value, "geosite:cn");
    g.Forget("cn");
    co_await g.Do("cn", fn);
    g.Reset();
    co_await g.Do("cn", fn);
  });
  loop.Run();
  // One run at the start, one after Forget and one after Reset.
  EXPECT_EQ(runs, 3);
}

TEST(GroupTest, ForgetDuringCallLeavesNewerCallInPlace) {
  Loop loop;
  Group<int> g;
  Latch first_gate(1), second_gate(1);
  int runs = 0;
  std::vector<int> got;
  loop.Start([&]() -> awaitable<void> {
    auto o = co_await g.Do("k", [&]() -> awaitable<Result<int>> {
      ++runs;
      co_await first_gate.Wait();
      co_return 1;
    });
    got.push_back(*o.value);
  });
  loop.Start([&]() -> awaitable<void> {  // joins the first call
    got.push_back(*(co_await g.Do("k", []() -> awaitable<Result<int>> { co_return -1; })).value);
  });
  // From here on the key is free, while the first two tasks still hold call 1 and wait for its
  // result.
  asio::post(loop.io, [&] { g.Forget("k"); });
  loop.Start([&]() -> awaitable<void> {  // starts a second call
    auto o = co_await g.Do("k", [&]() -> awaitable<Result<int>> {
      ++runs;
      co_await second_gate.Wait();
      co_return 2;
    });
    got.push_back(*o.value);
  });
  asio::post(loop.io, [&] { first_gate.Done(); });
  loop.Start([&]() -> awaitable<void> {  // the end of call 1 did not remove call 2
    got.push_back(*(co_await g.Do("k", []() -> awaitable<Result<int>> { co_return -1; })).value);
  });
  asio::post(loop.io, [&] { second_gate.Done(); });
  loop.Run();
  EXPECT_EQ(runs, 2);
  std::sort(got.begin(), got.end());
  // The first two tasks share call 1, the other two call 2; a -1 would mean that a joining task
  // ran its own function. Sorting removes the order of completion from the check.
  EXPECT_EQ(got, (std::vector<int>{1, 1, 2, 2}));
}

TEST(GroupTest, DoChanDeliversTheSameResultToEveryCaller) {
  Loop loop;
  Group<int> g;
  int runs = 0;
  Latch gate(1);
  std::vector<std::shared_ptr<Group<int>::ResultChannel>> chans;
  auto fn = [&]() -> awaitable<Result<int>> {
    ++runs;
    co_await gate.Wait();
    co_return 5;
  };
  // DoChan joins before it returns, so the second and third callers find the key taken although
  // the task of the first has not run yet.
  for (int i = 0; i < 3; ++i) chans.push_back(g.DoChan(loop.io.get_executor(), "q", fn));
  asio::post(loop.io, [&] { gate.Done(); });
  int received = 0;
  for (auto& ch : chans) {
    loop.Start([&, ch]() -> awaitable<void> {
      auto r = co_await ch->Receive();
      EXPECT_TRUE(r);
      EXPECT_EQ(r->value, 5);
      // Two callers joined, so dups is 2 and every channel gets shared = true, the first caller's
      // included.
      EXPECT_TRUE(r->shared);
      ++received;
    });
  }
  loop.Run();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(received, 3);
}

TEST(GroupTest, ExceptionBecomesPanicErrorForLeaderAndWaiters) {
  Loop loop;
  Group<int> g;
  Latch gate(1);
  int caught = 0;
  for (int i = 0; i < 2; ++i) {
    loop.Start([&]() -> awaitable<void> {
      try {
        // Both callers must use Do here: Finish aborts the process when an exception meets a call
        // that has channels waiting.
        co_await g.Do("k", [&]() -> awaitable<Result<int>> {
          co_await gate.Wait();
          throw std::runtime_error("boom");
        });
      } catch (const PanicError& e) {
        EXPECT_EQ(e.Value(), "boom");
        EXPECT_TRUE(std::string(e.what()).starts_with("boom\n\n"));
        // Unwrap returns the exception as thrown, so its own type can still be caught.
        EXPECT_THROW(std::rethrow_exception(e.Unwrap()), std::runtime_error);
        ++caught;
      }
    });
  }
  asio::post(loop.io, [&] { gate.Done(); });
  loop.Run();
  EXPECT_EQ(caught, 2);
}

TEST(GroupTest, BlockingCallersOnThreads) {
  Group<int> g;
  std::atomic<int> runs{0};
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      auto o = g.DoBlocking("k", [&]() -> Result<int> {
        ++runs;
        return 9;
      });
      if (o.value == 9) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 8);
  // A thread that arrives after a call has ended starts a new one, so runs can be anything from 1
  // to 8.
  EXPECT_GE(runs.load(), 1);
}

TEST(LatchTest, WakesTasksOnTheirExecutorsAndThreads) {
  async::Runtime rt(2, 1);
  Latch l(2);
  std::promise<bool> on_own;
  auto& worker = rt.Worker(1);
  async::Spawn(worker, [&]() -> awaitable<void> {
    co_await l.Wait();
    // Done is called on the test's thread, but the latch posts the wakeup to the waiting task's
    // own executor, so the task goes on in its worker's thread.
    on_own.set_value(worker.get_executor().running_in_this_thread());
  });
  std::thread blocked([&] { l.WaitBlocking(); });
  l.Done();
  // The count went from 2 to 1, so nobody is woken yet.
  EXPECT_FALSE(l.Ready());
  l.Done();
  // WaitBlocking checks the count before it sleeps, so this thread ends whether it got there
  // before or after the last Done.
  blocked.join();
  EXPECT_TRUE(on_own.get_future().get());
  EXPECT_TRUE(l.Ready());
}

}  // namespace
}  // namespace bk::singleflight
