/*
 * Checks that retired objects are freed neither too early nor left behind, counting deleter calls
 * in g_freed, which both tests share.
 */
#include "engine/common/xsync/epoch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace bk::xsync::epoch {
namespace {

std::atomic<int> g_freed{0};

TEST(EpochTest, PinnedReaderDelaysFreeUntilItLeaves) {
  std::atomic<bool> pinned{false}, release{false};
  std::thread reader([&] {
    Guard g;
    pinned = true;
    while (!release) std::this_thread::yield();
  });
  while (!pinned) std::this_thread::yield();
  static int object;
  Retire(&object, [](void*) { g_freed.fetch_add(1); });
  // The reader's pin lets the epoch advance at most one step, short of the two needed.
  for (int i = 0; i < 10; ++i) Collect();
  EXPECT_EQ(g_freed.load(), 0);
  release = true;
  reader.join();
  for (int i = 0; i < 3; ++i) Collect();
  EXPECT_EQ(g_freed.load(), 1);
}

TEST(EpochTest, ExitedThreadsHandOverWhatTheyRetired) {
  int before = g_freed.load();
  std::thread t([] {
    static int objects[3];
    for (int& o : objects) Retire(&o, [](void*) { g_freed.fetch_add(1); });
  });
  // The thread's exit hands its retired objects to the shared orphan list.
  t.join();
  for (int i = 0; i < 3; ++i) Collect();
  EXPECT_EQ(g_freed.load(), before + 3);
}

}  // namespace
}  // namespace bk::xsync::epoch
