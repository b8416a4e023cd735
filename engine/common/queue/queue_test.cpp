/*
 * Checks the queue's first-in first-out order, its zero-value answers when empty, and its length
 * under four concurrent writers.
 */
#include "engine/common/queue/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace bk::queue {
namespace {

TEST(QueueTest, FifoWithZeroValueWhenEmpty) {
  Queue<std::string> q(10);
  q.Put();
  EXPECT_EQ(q.Len(), 0);
  EXPECT_EQ(q.Last(), "");
  q.Put("a", "b", "c");
  EXPECT_EQ(q.Last(), "c");
  auto snap = q.Copy();
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(q.Pop(), "b");
  q.Put("d");
  EXPECT_EQ(q.Pop(), "c");
  EXPECT_EQ(q.Pop(), "d");
  EXPECT_EQ(q.Pop(), "");
  EXPECT_EQ(snap, (std::vector<std::string>{"a", "b", "c"}));  // unaffected
}

TEST(QueueTest, ConcurrentPutAndTrim) {
  Queue<int> q;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        q.Put(i);
        if (q.Len() > 10) q.Pop();
        (void)q.Copy();
      }
    });
  }
  for (auto& t : ts) t.join();
  // The length can exceed 10 only by values whose thread has put but not yet trimmed, at most one
  // for each of the 4 threads.
  EXPECT_LE(q.Len(), 14);
}

}  // namespace
}  // namespace bk::queue
