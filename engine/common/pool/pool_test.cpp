/*
 * Checks class rounding, reuse and the return of dropped blocks, mostly against the process-wide
 * shared allocator. Since that state outlives each test, idle counts are compared with a value
 * read beforehand.
 */
#include "engine/common/pool/pool.h"

#include <gtest/gtest.h>

#include <thread>

namespace bk::pool {
namespace {

TEST(Pool, ClassChoice) {
  struct Case {
    std::size_t n, cap;
  } cases[] = {{1, 64}, {64, 64}, {65, 128}, {128, 128}, {4096, 4096}, {4097, 8192}, {65536, 65536}, {65537, 65537}};
  for (auto c : cases) {
    Block b = Get(c.n);
    EXPECT_EQ(b.size(), c.n) << c.n;
    EXPECT_EQ(b.capacity(), c.cap) << c.n;
  }
  EXPECT_FALSE(Get(0));
  EXPECT_EQ(msb(1), 0);
  EXPECT_EQ(msb(65536), 16);
  EXPECT_EQ(ClassOf(65), 1);
  // 4097 has msb 12, rounds up to 13, and 13 - 6 = 7.
  EXPECT_EQ(ClassOf(4097), 7);
}

TEST(Pool, BlocksAreReused) {
  Block a = Get(10);
  a.resize(10);
  std::byte* p = a.data();
  a.data()[0] = std::byte{0x5a};
  ASSERT_TRUE(Put(std::move(a)));
  EXPECT_FALSE(a);
  // The same thread gets the block back, not cleared.
  Block b = Get(4000);
  // 60 and 10 bytes both fall in class 0, and the thread's cache hands out the last block given
  // back.
  Block c = Get(60);
  EXPECT_EQ(c.data(), p);
  EXPECT_EQ(c.data()[0], std::byte{0x5a});
}

TEST(Pool, DroppedBlockReturnsToItsClass) {
  std::size_t before = IdleBlocks(8);
  { Block b = Get(16384); }
  EXPECT_EQ(IdleBlocks(8), before + 1);
  std::size_t top = IdleBlocks(10);
  { Block b = Get(65537); }  // oversized: freed, never kept
  EXPECT_EQ(IdleBlocks(10), top);
}

TEST(Pool, SeparateAllocatorAndThreads) {
  auto a = NewAllocator();
  Block b = a->Get(100);
  EXPECT_EQ(b.capacity(), 128u);
  // Put is called explicitly because a dropped Block would go to the shared allocator instead.
  EXPECT_TRUE(a->Put(std::move(b)));
  Block again = a->Get(128);
  EXPECT_EQ(again.capacity(), 128u);
  EXPECT_TRUE(a->Put(std::move(again)));

  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([] {
      std::vector<Block> held;
      for (int i = 0; i < 2000; i++) {
        held.push_back(Get(64u << (i % 11)));
        // Erasing from the front moves later blocks over earlier ones, which exercises Block's
        // move assignment.
        if (held.size() > 50) held.erase(held.begin(), held.begin() + 25);
      }
    });
  }
  for (auto& t : ts) t.join();
}

TEST(Pool, GrowBufferReuse) {
  auto b = GetBuffer();
  b->Write("hello");
  std::byte out[3];
  EXPECT_EQ(b->Read(out), 3u);
  EXPECT_EQ(b->Len(), 2u);
  PutBuffer(std::move(b));
  auto c = GetBuffer();
  EXPECT_EQ(c->Len(), 0u);
}

}  // namespace
}  // namespace bk::pool
