/*
 * Tests the ring deque for its growth and shrink points, its error texts and its agreement with
 * std::deque over a long random run.
 */
#include "engine/common/deque/deque.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

namespace bk::deque {
namespace {

// The ring starts with no storage, takes 8 slots on the first push and then doubles only when a
// push finds it full.
TEST(DequeTest, GrowsAndShrinksByPowersOfTwo) {
  Deque<int> d;
  EXPECT_EQ(d.Cap(), 0);
  d.PushBack(0);
  EXPECT_EQ(d.Cap(), 8);
  for (int i = 1; i < 8; ++i) d.PushBack(i);
  EXPECT_EQ(d.Cap(), 8);
  d.PushBack(8);  // ninth
  EXPECT_EQ(d.Cap(), 16);
  for (int i = 9; i < 16; ++i) d.PushBack(i);
  d.PushBack(16);  // seventeenth
  EXPECT_EQ(d.Cap(), 32);
  while (d.Len() > 8) d.PopFront();
  // The pop that leaves 8 satisfies 8 * 4 == 32, so the ring is rebuilt with 16 slots; at 4 left,
  // 4 * 4 == 16 brings it to 8.
  EXPECT_EQ(d.Cap(), 16);  // 8 left in 32 slots
  while (d.Len() > 4) d.PopFront();
  EXPECT_EQ(d.Cap(), 8);
  while (d.Len() > 0) d.PopFront();
  EXPECT_EQ(d.Cap(), 8);  // never below the minimum
}

TEST(DequeTest, ClearKeepsRingAndRestartsAtSlotZero) {
  Deque<int> d;
  for (int i = 0; i < 20; ++i) d.PushBack(i);
  d.Clear();
  EXPECT_EQ(d.Len(), 0);
  // Twenty pushes grew the ring 8, 16, 32, and Clear leaves that length alone.
  EXPECT_EQ(d.Cap(), 32);
  d.PushBack(7);
  EXPECT_EQ(d.At(0), 7);
  EXPECT_EQ(d.PopBack(), 7);
}

TEST(DequeTest, MisuseMessages) {
  Deque<int> d;
  try {
    d.PopFront();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "deque: PopFront() called on empty queue");
  }
  try {
    d.PopBack();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "deque: PopBack() called on empty queue");
  }
  d.PushBack(1);
  d.PushBack(2);
  d.Swap(1, 1);
  EXPECT_EQ(d.At(1), 2);
  d.Swap(0, 1);
  EXPECT_EQ(d.At(0), 2);
  // Index 2 is one past the end. The exception is std::out_of_range, which derives from
  // std::logic_error, so this handler catches it.
  try {
    d.Swap(0, 2);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "deque: index out of range 2 with length 2");
  }
}

TEST(DequeTest, RandomOpsMatchStdDequeAcrossWrapAndResize) {
  Deque<std::shared_ptr<int>> d;
  std::deque<int> ref;
  std::weak_ptr<int> popped;
  std::mt19937 rng(3);
  for (int i = 0; i < 20000; ++i) {
    unsigned op = rng() % 5;
    // Three of five draws push, so the queue tends to grow while pops at both ends move head and
    // tail around the ring. An empty queue also pushes, which keeps the pops legal.
    if (op < 3 || ref.empty()) {
      d.PushBack(std::make_shared<int>(i));
      ref.push_back(i);
    } else if (op == 3) {
      auto v = d.PopFront();
      ASSERT_EQ(*v, ref.front());
      ref.pop_front();
      // The weak pointer outlives v, so after this branch it expires only if the ring slot was
      // reset too.
      popped = v;
    } else {
      auto v = d.PopBack();
      ASSERT_EQ(*v, ref.back());
      ref.pop_back();
      popped = v;
    }
    // A removed element is no longer referenced by the ring.
    ASSERT_TRUE(popped.expired());
    ASSERT_EQ(d.Len(), static_cast<int64_t>(ref.size()));
  }
  for (std::size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(*d.At(static_cast<int64_t>(i)), ref[i]);
}

}  // namespace
}  // namespace bk::deque
