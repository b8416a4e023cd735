/*
 * Runs a real fan-out thread between a SourceQueue and its subscribers and checks order, ending
 * and what a full queue does to the others. The test thread sends and subscribes, while receivers
 * run as coroutines on the fixture's io_context thread and report back through futures. Sources
 * are closed at the end of the tests because the destructor of Observable joins a thread that
 * returns only when its source has ended.
 */
#include "engine/common/observable/observable.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <future>
#include <vector>

namespace bk::observable {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Subscribers' receivers run on an io_context of the test's own.
class ObservableTest : public ::testing::Test {
 protected:
  // The work guard keeps run() from returning while no receiver is active, for instance before the
  // first Read.
  ObservableTest() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~ObservableTest() override {
    guard_.reset();
    io_.stop();
    // The thread must have left run() before io_ is destroyed, and a joinable std::thread may not
    // be destroyed either.
    thread_.join();
  }

  // Reads n items (fewer when the subscription ends first).
  std::future<std::vector<int>> Read(Subscription<int> sub, std::size_t n) {
    // The coroutine holds its own reference to the subscription, so the caller may let go of its
    // handle.
    return asio::co_spawn(
        io_,
        [sub, n]() -> asio::awaitable<std::vector<int>> {
          std::vector<int> got;
          while (got.size() < n) {
            auto v = co_await sub->Receive();
            if (!v) break;
            got.push_back(*v);
          }
          co_return got;
        },
        asio::use_future);
  }
  std::vector<int> ReadNow(Subscription<int> sub, std::size_t n) {
    auto f = Read(std::move(sub), n);
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  // Declared last because members are initialised in this order: the thread uses io_ at once and
  // needs the guard in place.
  std::thread thread_;
};

// Both ends are included: Seq(4, 50) has 47 items.
std::vector<int> Seq(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST_F(ObservableTest, EachSubscriberGetsEveryLaterItemInOrder) {
  auto src = std::make_shared<SourceQueue<int>>(1);
  auto obs = NewObservable<int>(src);
  auto a = obs->Subscribe(io_.get_executor()).value();
  for (int i = 1; i <= 3; ++i) src->Send(i);
  // Item 3 may reach a before its delivery pass is over, but Subscribe needs mux_, which the pass
  // holds, so b still cannot receive it.
  EXPECT_EQ(ReadNow(a, 3), Seq(1, 3));

  // Items 1..3 were taken before b existed: b starts with 4.
  auto b = obs->Subscribe(io_.get_executor()).value();
  for (int i = 4; i <= 50; ++i) src->Send(i);
  EXPECT_EQ(ReadNow(a, 47), Seq(4, 50));
  EXPECT_EQ(ReadNow(b, 47), Seq(4, 50));
  src->Close();
}

TEST_F(ObservableTest, WithoutSubscribersItemsAreDiscarded) {
  // With room for one item, a thousand sends can finish only if the fan-out thread keeps taking
  // items that nobody wants.
  auto src = std::make_shared<SourceQueue<int>>(1);
  auto obs = NewObservable<int>(src);
  // Each send waits for the fan-out thread to take the previous item.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(src->Send(i));
  src->Close();
}

TEST_F(ObservableTest, UnSubscribeEndsTheQueueOnceAndIgnoresStrangers) {
  auto src = std::make_shared<SourceQueue<int>>(8);
  auto obs = NewObservable<int>(src);
  auto other_src = std::make_shared<SourceQueue<int>>(1);
  auto other = NewObservable<int>(other_src);
  auto a = obs->Subscribe(io_.get_executor()).value();
  auto b = obs->Subscribe(io_.get_executor()).value();
  src->Send(1);
  EXPECT_EQ(ReadNow(b, 1), Seq(1, 1));
  // Item 1 reaches a even if the pass that gave it to b is still running: Deliver tries the queue
  // before it looks at closing_, and UnSubscribe waits for mux_ before it closes the queue.
  obs->UnSubscribe(a);
  // The second call finds no entry in listener_ and returns.
  obs->UnSubscribe(a);
  obs->UnSubscribe(b);
  // Stopped by the owner_ check, before it could mark b as closing.
  other->UnSubscribe(b);
  obs->UnSubscribe(nullptr);
  // a still had item 1 queued, then its subscription ends.
  EXPECT_EQ(ReadNow(a, 5), Seq(1, 1));
  EXPECT_EQ(ReadNow(b, 5), std::vector<int>{});
  src->Close();
  other_src->Close();
}

TEST_F(ObservableTest, EndOfSourceDrainsThenEndsAndRefusesNewSubscribers) {
  auto src = std::make_shared<SourceQueue<int>>(16);
  auto obs = NewObservable<int>(src);
  auto a = obs->Subscribe(io_.get_executor()).value();
  for (int i = 1; i <= 5; ++i) src->Send(i);
  src->Close();
  EXPECT_FALSE(src->Send(6));
  // Asking for 100 items and getting five shows that the end of the subscription ended the read.
  EXPECT_EQ(ReadNow(a, 100), Seq(1, 5));
  // The fan-out thread has seen the end once a's queue ended.
  auto late = obs->Subscribe(io_.get_executor());
  // close() sets done_ before it ends the queues, all under mux_, so a reader that has seen the
  // end can rely on the refusal.
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "observable is closed");
  // The entry for a is still in listener_ after the end; its queue is closed a second time, which
  // call_once turns into nothing.
  obs->UnSubscribe(a);
}

TEST_F(ObservableTest, FullWaitingSubscriberHoldsUpTheOthers) {
  // Large enough for the whole run, so a stalled fan-out does not block the test thread in Send.
  auto src = std::make_shared<SourceQueue<int>>(1000);
  auto obs = NewObservable<int>(src);
  auto slow = obs->Subscribe(io_.get_executor(), Overflow::kWait).value();
  auto fast = obs->Subscribe(io_.get_executor(), Overflow::kWait).value();
  // Item 201 finds slow full, and delivery waits while holding mux_. Whether fast gets 201 first
  // depends on the order of the map.
  for (int i = 1; i <= 205; ++i) src->Send(i);

  auto fast_all = Read(fast, 205);
  // slow's queue holds 200 items; item 202 cannot reach fast until slow reads.
  EXPECT_EQ(fast_all.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(ReadNow(slow, 205), Seq(1, 205));
  ASSERT_EQ(fast_all.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fast_all.get(), Seq(1, 205));
  src->Close();
}

TEST_F(ObservableTest, UnSubscribeOfAStalledSubscriberReleasesDelivery) {
  auto src = std::make_shared<SourceQueue<int>>(1000);
  auto obs = NewObservable<int>(src);
  auto stalled = obs->Subscribe(io_.get_executor(), Overflow::kWait).value();
  auto fast = obs->Subscribe(io_.get_executor(), Overflow::kWait).value();
  for (int i = 1; i <= 300; ++i) src->Send(i);
  auto fast_all = Read(fast, 300);
  // The fan-out thread may be waiting for room on stalled with mux_ held. Nobody ever reads that
  // queue, so only the release inside UnSubscribe lets fast have the rest.
  obs->UnSubscribe(stalled);
  ASSERT_EQ(fast_all.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fast_all.get(), Seq(1, 300));
  src->Close();
}

TEST_F(ObservableTest, DroppingSubscriberNeverHoldsUpOthers) {
  auto src = std::make_shared<SourceQueue<int>>(1);
  auto obs = NewObservable<int>(src);
  auto idle = obs->Subscribe(io_.get_executor(), Overflow::kDrop).value();
  auto fast = obs->Subscribe(io_.get_executor(), Overflow::kWait).value();
  auto fast_all = Read(fast, 500);
  // The queue of idle is full after 200 items and loses the later ones, while fast makes delivery
  // wait if its reader lags and so misses none.
  for (int i = 1; i <= 500; ++i) src->Send(i);
  ASSERT_EQ(fast_all.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fast_all.get(), Seq(1, 500));
  EXPECT_EQ(idle->Dropped(), 300u);
  // The idle one kept the first 200, in order.
  std::vector<int> kept;
  while (auto v = idle->TryReceive()) kept.push_back(*v);
  EXPECT_EQ(kept, Seq(1, 200));
  src->Close();
}

}  // namespace
}  // namespace bk::observable
