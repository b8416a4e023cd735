/*
 * Checks delivery, closing and independence of listeners in Callback. Emit only posts tasks, so
 * the tests wait on a Sink for values that must arrive and call Drain before asserting that
 * nothing more came.
 */
#include "engine/common/utils/callback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace bk::utils {
namespace {

// Collects delivered values and lets the test wait for a count.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> values;

  void Add(int v) {
    std::lock_guard lock(mu);
    values.push_back(v);
    cv.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    // Values added before the wait starts count too, since the predicate is tested first. After 10
    // seconds it gives false, so a lost delivery fails the test instead of hanging it.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return values.size() >= n; });
  }
};

class CallbackTest : public ::testing::Test {
 protected:
  async::Runtime rt_{2, 1};
  // Runs everything queued on every worker before the test looks.
  void Drain() {
    for (std::size_t i = 0; i < rt_.Size(); ++i) {
      std::promise<void> done;
      boost::asio::post(rt_.Worker(i), [&] { done.set_value(); });
      // Waiting inside the loop keeps the promise in scope until the marker task, which holds it
      // by reference, has set it.
      done.get_future().wait();
    }
  }
};

TEST_F(CallbackTest, EmitWithoutListenersDoesNothing) {
  Callback<int> cb(rt_.NextExecutor());
  cb.Emit(1);
  Drain();
}

TEST_F(CallbackTest, EveryRegistrationIsCalledAndCloseStopsIt) {
  Callback<int> cb(rt_.NextExecutor());
  Sink sink;
  auto f = [&](const int& v) { sink.Add(v); };
  auto a = cb.Register(f);
  auto b = cb.Register(f);  // the same function twice is called twice
  cb.Emit(7);
  ASSERT_TRUE(sink.WaitFor(2));
  EXPECT_EQ(sink.values, (std::vector<int>{7, 7}));

  EXPECT_TRUE(a.Close());
  // The second Close finds the once flag already used and erases nothing.
  EXPECT_TRUE(a.Close());
  cb.Emit(8);
  ASSERT_TRUE(sink.WaitFor(3));
  Drain();
  EXPECT_EQ(sink.values, (std::vector<int>{7, 7, 8}));

  EXPECT_TRUE(b.Close());
  cb.Emit(9);
  Drain();
  EXPECT_EQ(sink.values.size(), 3u);
}

TEST_F(CallbackTest, SlowListenerDoesNotHoldUpTheSourceOrOthers) {
  Callback<int> cb;  // the process runtime
  std::promise<void> release;
  // The listener runs once per Emit, so both tasks need a copyable future they can wait on
  // together.
  auto released = release.get_future().share();
  Sink sink;
  auto slow = cb.Register([released](const int&) { released.wait(); });
  auto fast = cb.Register([&](const int& v) { sink.Add(v); });
  cb.Emit(1);  // returns while the slow listener is still blocked
  cb.Emit(2);
  ASSERT_TRUE(sink.WaitFor(2));
  // The two values may run on different workers and arrive in either order.
  std::sort(sink.values.begin(), sink.values.end());
  EXPECT_EQ(sink.values, (std::vector<int>{1, 2}));
  // Frees the two listener tasks still blocked on workers of the process runtime.
  release.set_value();
}

TEST_F(CallbackTest, CloserOutlivingRegistryIsHarmless) {
  std::optional<CallbackCloser<int>> closer;
  {
    Callback<int> cb(rt_.NextExecutor());
    closer = cb.Register([](const int&) {});
  }
  // The registry's state is gone, so the weak pointer yields nothing and the stale iterator is not
  // touched.
  EXPECT_TRUE(closer->Close());
}

}  // namespace
}  // namespace bk::utils
