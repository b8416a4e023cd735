/*
 * Exercises cancellation, deadlines and values on small context trees. Cancellation is started in
 * the middle of a chain to show that it goes down and not up, and values are looked up across
 * several levels. The deadline test runs on a fake clock, where the order of the checks matters
 * because Err() itself triggers the cancellation.
 */
#include "engine/constant/context.h"

// The interface headers compile on their own.
#include "engine/constant/adapters.h"
#include "engine/constant/listener.h"
#include "engine/constant/rule.h"
#include "engine/constant/tunnel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace bk {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg->Err().has_value());
  EXPECT_FALSE(bg->Deadline().has_value());
  EXPECT_FALSE(bg->Done().stop_requested());
  EXPECT_EQ(bg->Value(&bg), nullptr);
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_gc] = Context::WithCancel(child);

  cancel_child();
  EXPECT_FALSE(parent->Err().has_value());
  ASSERT_TRUE(child->Err().has_value());
  EXPECT_TRUE(child->Err()->Is(net::ErrContextCanceled()));
  EXPECT_TRUE(grandchild->Done().stop_requested());
  EXPECT_TRUE(grandchild->Err()->Is(net::ErrContextCanceled()));

  // A second cancel and a later parent cancel change nothing.
  cancel_child();
  cancel_parent();
  EXPECT_TRUE(child->Err()->Is(net::ErrContextCanceled()));

  // A child of an already cancelled parent starts cancelled.
  auto [late, cancel_late] = Context::WithCancel(parent);
  // The parent's stop callback has already run inside WithCancel, so no waiting is needed.
  EXPECT_TRUE(late->Done().stop_requested());
  (void)cancel_late;
  (void)cancel_gc;
}

TEST(ContextTest, CancelFromAnotherThreadWakesStopCallbacks) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> woke{false};
  // Stop callbacks run on the thread that requests the stop, so the flag is set by the time join()
  // returns.
  std::stop_callback cb(ctx->Done(), [&] { woke = true; });
  std::thread t([c = cancel] { c(); });
  t.join();
  EXPECT_TRUE(woke.load());
}

TEST(ContextTest, DeadlineFollowsTheClock) {
  // Must be in place before the first WithTimeout, which computes its deadline from the default
  // clock.
  ScopedFakeClock clock;
  auto [parent, cancel_parent] = Context::WithTimeout(Context::Background(), 5s);
  auto [child, cancel_child] = Context::WithTimeout(parent, 60s);
  // The child never outlives its parent's deadline.
  EXPECT_EQ(child->Deadline(), parent->Deadline());
  auto [shorter, cancel_shorter] = Context::WithTimeout(parent, 1s);
  EXPECT_LT(*shorter->Deadline(), *parent->Deadline());

  clock->Advance(4s);
  // At 4s only the 1s context has expired; the child still has its parent's 5s.
  EXPECT_FALSE(child->Err().has_value());
  EXPECT_TRUE(shorter->Err().has_value());
  // Now exactly 5s have passed, and reaching the deadline already counts as expired.
  clock->Advance(1s);
  auto err = child->Err();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "context deadline exceeded");
  EXPECT_TRUE(err->IsTimeout());
  EXPECT_TRUE(parent->Err().has_value());
  // The stop request comes from the Err() calls above; advancing the clock does not cause it.
  EXPECT_TRUE(child->Done().stop_requested()) << "seen once, the deadline cancels";
  (void)cancel_parent;
  (void)cancel_child;
  (void)cancel_shorter;
}

TEST(ContextTest, ValuesAreFoundUpTheChain) {
  // Both hold 0 on purpose: keys are told apart by address, not by content.
  static const int kKeyA = 0, kKeyB = 0;
  auto a = Context::WithValue(Context::Background(), &kKeyA, std::string("a"));
  auto [mid, cancel] = Context::WithCancel(a);
  auto b = Context::WithValue(mid, &kKeyB, 42);
  ASSERT_NE(b->Value(&kKeyA), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*b->Value(&kKeyA)), "a");
  EXPECT_EQ(std::any_cast<int>(*b->Value(&kKeyB)), 42);
  // The lookup goes towards the root only, so a does not see what its descendant b stores.
  EXPECT_EQ(a->Value(&kKeyB), nullptr);
  cancel();
  // Cancelling mid reaches b, so a context made by WithValue also follows its parent's
  // cancellation.
  EXPECT_TRUE(b->Err().has_value());
}

}  // namespace
}  // namespace bk
